#pragma once

#include <memory>
#include <string>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>

#include "desktop/cli.hpp"
#include "engine/config.hpp"

namespace skarvel::desktop {

class MainWindow;

// The snapshots of one target, newest first, and what is in them: a browser of one snapshot,
// a search across all, what changed since the one before, the space each takes; and restoring
// what is selected into a chosen folder or where it came from. Restoring over existing files
// asks first, naming them.
class SnapshotsWindow : public QDialog {
public:
  SnapshotsWindow(MainWindow* main, Target target);
  ~SnapshotsWindow() override;

  // Lists the snapshots again.
  void reload();
  // Shows the folder `path` ("" for the top) of the selected snapshot.
  void browse(const QString& path);
  void search(const QString& pattern);
  // Restores the selected files and folders of the browser into `folder`, or each to the
  // folder it came from; asks first when that would overwrite files.
  void restore_to(const QString& folder);
  void restore_to_original();

  QString selected_snapshot() const;
  bool restoring() const { return m_job != nullptr; }

private:
  struct Planned {
    QString folder;
    QStringList paths;
  };

  void snapshot_changed();
  void show_changes();
  void show_space();
  void plan_restore(std::vector<Planned> plan);
  void confirm_and_restore(std::vector<Planned> plan, const QStringList& overwritten);
  void run_restore(std::vector<Planned> plan);
  QStringList selected_paths() const;
  QStringList arguments(const QStringList& command) const;
  void say(const QString& text);

  MainWindow* m_main;
  Target m_target;
  QString m_path;
  std::unique_ptr<Job> m_job;

  QListWidget* m_snapshots = nullptr;
  QLabel* m_where = nullptr;
  QTreeWidget* m_files = nullptr;
  QLineEdit* m_pattern = nullptr;
  QTreeWidget* m_found = nullptr;
  QTreeWidget* m_changes = nullptr;
  QTableWidget* m_space = nullptr;
  QLabel* m_status = nullptr;
  QPlainTextEdit* m_log = nullptr;
};

} // namespace skarvel::desktop
