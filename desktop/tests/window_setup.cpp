/*
 * Builds a throwaway world under one temporary folder: make() points the home and XDG variables
 * into it, writes the sources, mounts a tmpfs and saves a configuration, and clear() takes it down
 * again. The variables are set in the test process itself, so windows and command lines started
 * afterwards inherit them. The free functions probe the command line's help and steer the
 * snapshots window through the files that make() wrote.
 */
#include "desktop/tests/window_setup.hpp"

#include <QListWidget>
#include <QProcess>
#include <QTest>

#include "engine/config.hpp"
#include "tests/support/support.hpp"

namespace skarvel::desktop::test {

namespace fs = std::filesystem;

bool takes_json(const QString& command) {
  QProcess help;
  help.start(QString::fromStdString(skarvel::test::skarvel_binary()), {command, "--help"});
  help.waitForFinished();
  return help.readAllStandardOutput().contains("--json");
}

QTreeWidget* files_of_the_one_snapshot(const QWidget* snapshots) {
  auto* list = snapshots->findChild<QListWidget*>("snapshot-list");
  auto* files = snapshots->findChild<QTreeWidget*>("files");
  // The QTRY and QCOMPARE macros leave with a plain return, which a function returning a pointer
  // cannot have; the lambda takes it, and currentTestFailed() then tells the outcome.
  [&] {
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, long_wait);
    QTRY_COMPARE_WITH_TIMEOUT(files->topLevelItemCount(), 1, long_wait);
    QCOMPARE(files->topLevelItem(0)->text(0), QString("Documents/"));
  }();
  return QTest::currentTestFailed() ? nullptr : files;
}

QTreeWidgetItem* report_in_documents(QTreeWidget* files, const QLabel* status) {
  emit files->itemDoubleClicked(files->topLevelItem(0), 0);
  [&] {
    // Two entries because make() put the folder "notes" and "report.txt" into Documents; until the
    // folder opens, the list holds one.
    QTRY_VERIFY2_WITH_TIMEOUT(files->topLevelItemCount() == 2, qPrintable(status->text()),
                              long_wait);
  }();
  for (int i = 0; i < files->topLevelItemCount(); ++i) {
    if (files->topLevelItem(i)->text(0) == "report.txt") {
      return files->topLevelItem(i);
    }
  }
  return nullptr;
}

void WindowSetup::make() {
  m_cli = QString::fromStdString(skarvel::test::skarvel_binary());
  m_root = std::make_unique<QTemporaryDir>();
  QVERIFY(m_root->isValid());
  fs::permissions(root(), fs::perms::owner_all, fs::perm_options::replace);
  const fs::path home = root() / "home";
  fs::create_directories(home / ".config");
  qputenv("HOME", home.c_str());
  qputenv("XDG_CONFIG_HOME", (home / ".config").c_str());
  qputenv("XDG_CACHE_HOME", (home / ".cache").c_str());
  qunsetenv("XDG_RUNTIME_DIR");
  qunsetenv("SKARVEL_CONFIG");
  skarvel::test::write_file(root() / "src" / "Documents" / "report.txt", "the report\n");
  skarvel::test::write_file(root() / "src" / "Documents" / "notes" / "todo.txt", "milk\n");
  m_disk = std::make_unique<skarvel::test::Disk>(root() / "disk", skarvel::test::Disk::Kind::tmpfs);
  if (!m_disk->ok()) {
    if (skarvel::test::in_ci()) {
      QFAIL(
          qPrintable("service could not start: tmpfs: " + QString::fromStdString(m_disk->error())));
    }
    QSKIP(qPrintable("service could not start: tmpfs: " + QString::fromStdString(m_disk->error())));
  }
  // Made after the mount, since a folder made before would lie hidden under the tmpfs.
  fs::create_directories(root() / "disk" / "backups");
  Config config;
  skarvel::Target target;
  target.name = "disk";
  target.backend = skarvel::Backend::local;
  target.dest = (root() / "disk" / "backups").string();
  target.sources = {(root() / "src" / "Documents").string()};
  config.targets.push_back(target);
  m_config = root() / "skarvel.toml";
  const auto saved = config.save(m_config);
  QVERIFY2(saved, saved ? "" : saved.error().message().c_str());
}

void WindowSetup::write_config(const std::string& text) const {
  skarvel::test::write_file(m_config, text);
  fs::permissions(m_config, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
}

void WindowSetup::clear() {
  // The disk goes first: it is mounted inside the folder that m_root deletes.
  m_disk.reset();
  m_root.reset();
}

fs::path WindowSetup::slow_rsync(const fs::path& started) const {
  const fs::path bin = root() / "slow-bin";
  // The script calls the link "rsync-real", as "rsync" would find the script itself again. The
  // caller puts the folder on PATH. Call it once per make(): the link cannot be created twice.
  skarvel::test::write_file(bin / "rsync", "#!/bin/sh\n: > '" + started.string() +
                                               "'\nsleep 4\nexec rsync-real \"$@\"\n");
  fs::permissions(bin / "rsync", fs::perms::owner_all);
  fs::create_symlink("/usr/bin/rsync", bin / "rsync-real");
  return bin;
}

} // namespace skarvel::desktop::test
