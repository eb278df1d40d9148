#pragma once

// What the window tests start from: a private home, sources with files of known bytes, a tmpfs
// as the disk and a configuration with one local target "disk" on it; the real `skarvel` as
// the window's engine.
#include <QLabel>
#include <QString>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/disks.hpp"

namespace skarvel::desktop::test {

inline constexpr int long_wait = 60000;

// Whether the built command line has `--json` on `command`: the window's long work needs it.
bool takes_json(const QString& command);

// The file list of the one snapshot the window lists, once it shows "Documents/" at its top;
// null (the test failed) when it does not in time.
QTreeWidget* files_of_the_one_snapshot(const QWidget* snapshots);

// Opens the folder "Documents/" at the top of a snapshot's file list and finds its
// "report.txt": null (the test failed) when it does not show in time.
QTreeWidgetItem* report_in_documents(QTreeWidget* files, const QLabel* status);

class WindowSetup {
protected:
  // Call from the test class's init() and cleanup(); make() fails or skips the test (as
  // CI wants) when the tmpfs cannot be mounted.
  void make();
  void clear();

  // Writes `text` as the configuration file, 0600 as a hand-written file may be.
  void write_config(const std::string& text) const;

  std::filesystem::path root() const { return std::filesystem::path(m_root->path().toStdString()); }
  // A folder with an rsync first on PATH that touches `started`, then sleeps before it runs
  // the real one: a run that holds its lock for a while.
  std::filesystem::path slow_rsync(const std::filesystem::path& started) const;

  std::unique_ptr<QTemporaryDir> m_root;
  std::unique_ptr<skarvel::test::Disk> m_disk;
  std::filesystem::path m_config;
  QString m_cli;
};

} // namespace skarvel::desktop::test
