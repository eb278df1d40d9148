// The window end to end: real widgets (offscreen), the real `skarvel` as their engine, a local
// disk on a tmpfs as the destination.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <memory>

#include "desktop/main_window.hpp"
#include "desktop/settings_dialog.hpp"
#include "desktop/snapshots_window.hpp"
#include "desktop/tests/window_setup.hpp"
#include "engine/config.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using skarvel::Config;
using skarvel::desktop::MainWindow;
using skarvel::desktop::SettingsDialog;
using skarvel::desktop::SnapshotsWindow;

namespace {

using skarvel::desktop::test::long_wait;
using skarvel::desktop::test::takes_json;

// Reads the fifth column of the targets table: empty when idle, "running" for the window's own
// run, "busy" for one started elsewhere. The row must exist, as the cell is used without a null
// check; row 0 is "disk", the first target in the file.
QString state_of(const MainWindow& window, int row) {
  const auto* table = window.findChild<QTableWidget*>("targets");
  return table->item(row, 4)->text();
}

} // namespace

// Qt Test calls init() before and cleanup() after each test slot, and once per row for the slot
// with a `_data` partner, so each run starts from a new root, disk and configuration. Changes to
// PATH are not undone by these two; a test that makes one puts it back itself.
class WindowTest : public QObject, skarvel::desktop::test::WindowSetup {
  Q_OBJECT

private slots:
  void init();
  void cleanup();
  void backup_browse_restore();
  void invalid_edits_show_the_engine_message_at_the_field_and_save_nothing_data();
  void invalid_edits_show_the_engine_message_at_the_field_and_save_nothing();
  void saving_keeps_what_did_not_change();
  void busy_while_a_command_line_run_holds_the_lock();
  void stop_interrupts_the_run();
  void closing_the_window_leaves_the_run_going();
  void runs_at_once_have_a_progress_bar_each();
  void unknown_keys_are_named_before_a_save_drops_them();
  void remembers_its_size();
  void secrets_go_to_the_keyring_unless_kept_in_the_file();
  void without_a_configuration_it_writes_the_example();
};

void WindowTest::init() { make(); }

void WindowTest::cleanup() { clear(); }

void WindowTest::backup_browse_restore() {
  MainWindow window(m_config, m_cli);
  window.show();
  if (takes_json("run")) {
    QTest::mouseClick(window.findChild<QPushButton*>("backup:disk"), Qt::LeftButton);
    // The click has to start the run before it returns. Without this check, the wait for the end
    // could pass before anything had begun.
    QVERIFY(window.running());
    QTRY_VERIFY_WITH_TIMEOUT(!window.running(), long_wait);
    const QString outcome = window.findChild<QLabel*>("outcome")->text();
    QVERIFY2(outcome.startsWith("disk: done in"), qPrintable(outcome));
    QVERIFY(window.findChild<QPlainTextEdit*>("log")->toPlainText().contains("rsync"));
  } else {
    // Until the command line reports its work as JSON lines, the snapshot is made by it.
    qWarning("skarvel run has no --json yet: the snapshot is made by the command line");
    QCOMPARE(QProcess::execute(m_cli, window.with_config({"-q", "run"})), 0);
  }
  window.refresh();
  QVERIFY(state_of(window, 0).isEmpty());
  const QString last = window.findChild<QTableWidget*>("targets")->item(0, 2)->text();
  QVERIFY2(last.startsWith("✓ "), qPrintable(last));

  QTest::mouseClick(window.findChild<QPushButton*>("open-snapshots"), Qt::LeftButton);
  auto* snapshots = window.findChild<SnapshotsWindow*>();
  QVERIFY(snapshots != nullptr);
  QTreeWidget* files = skarvel::desktop::test::files_of_the_one_snapshot(snapshots);
  QVERIFY(files != nullptr);
  auto* status = snapshots->findChild<QLabel*>("status");
  const fs::path into = root() / "restored";
  const fs::path report_copy = into / "Documents" / "report.txt";
  // Waits for the overwrite question, which need not be there yet when restore_to() returns. The
  // inner lambda takes the macro's plain return, so a time-out reaches the caller as null.
  const auto confirmation = [&]() -> QMessageBox* {
    QMessageBox* box = nullptr;
    [&] {
      QTRY_VERIFY_WITH_TIMEOUT((box = snapshots->findChild<QMessageBox*>("confirm-overwrite")),
                               long_wait);
    }();
    return box;
  };

  // The whole folder over a folder that holds one of its files already: the window names that
  // file (and only it), and Cancel restores nothing.
  skarvel::test::write_file(report_copy, "edited since\n");
  files->topLevelItem(0)->setSelected(true);
  snapshots->restore_to(QString::fromStdString(into.string()));
  QMessageBox* box = confirmation();
  QVERIFY(box != nullptr);
  QVERIFY2(box->text().contains(QString::fromStdString(report_copy.string())),
           qPrintable(box->text()));
  QVERIFY2(!box->text().contains("todo.txt"), qPrintable(box->text()));
  box->button(QMessageBox::Cancel)->click();
  QTRY_COMPARE(status->text(), QString("Nothing restored."));
  QCOMPARE(skarvel::test::read_file(report_copy), std::string("edited since\n"));
  // The snapshot holds "notes" but the target folder did not, so its absence shows that Cancel
  // also held back the files that would have overwritten nothing.
  QVERIFY(!fs::exists(into / "Documents" / "notes"));

  QTreeWidgetItem* report = skarvel::desktop::test::report_in_documents(files, status);
  QVERIFY(report != nullptr);
  // Ten characters of "the report" and the newline make 11 bytes.
  QCOMPARE(report->text(1), QString("11 B"));
  // The selection decides what is restored, so it is emptied before the report is picked. The
  // later check that "notes" is still absent relies on only this one file being selected.
  files->clearSelection();
  report->setSelected(true);

  if (!takes_json("restore")) {
    QSKIP("skarvel restore has no --json yet: restoring from the window waits for it");
  }
  // Confirmed, the one file is restored over the edited copy; into a new folder, without a
  // question.
  snapshots->restore_to(QString::fromStdString(into.string()));
  box = confirmation();
  QVERIFY(box != nullptr);
  box->findChild<QPushButton*>("overwrite")->click();
  QTRY_VERIFY_WITH_TIMEOUT(!snapshots->restoring() && status->text().startsWith("Restored into"),
                           long_wait);
  QCOMPARE(skarvel::test::read_file(report_copy), std::string("the report\n"));
  QVERIFY(!fs::exists(into / "Documents" / "notes"));

  const fs::path fresh = root() / "fresh";
  snapshots->restore_to(QString::fromStdString(fresh.string()));
  QTRY_VERIFY_WITH_TIMEOUT(!snapshots->restoring() && status->text().startsWith("Restored into"),
                           long_wait);
  QVERIFY(snapshots->findChild<QMessageBox*>("confirm-overwrite") == nullptr);
  QCOMPARE(skarvel::test::read_file(fresh / "Documents" / "report.txt"),
           std::string("the report\n"));
}

// Qt Test runs this before the test of the same name and then runs that test once per row. The
// column names must match the QFETCH names there. Each row breaks one field: "name", for example,
// gets "a/b", whose slash would not fit a folder name.
void WindowTest::invalid_edits_show_the_engine_message_at_the_field_and_save_nothing_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("message");
  QTest::newRow("healthcheck") << "healthcheck"
                               << "ftp://example.com/ping"
                               << "target 'disk': healthcheck must be an http:// or https:// URL";
  QTest::newRow("bwlimit") << "bwlimit"
                           << "fast"
                           << "target 'disk': bwlimit must be a rate like 2M or 500K (digits "
                              "with an optional K/M/G/T suffix)";
  QTest::newRow("dest") << "dest"
                        << "relative/folder"
                        << "target 'disk': dest 'relative/folder' of the local backend must be "
                           "an absolute path (like /media/usb or ~/backups)";
  QTest::newRow("name") << "name"
                        << "a/b"
                        << "target name 'a/b' is not allowed: it is used as a folder on the "
                           "destination, so it must not contain '/', '\\' or control "
                           "characters, and cannot be '.', '..' or 'latest'";
}

void WindowTest::invalid_edits_show_the_engine_message_at_the_field_and_save_nothing() {
  QFETCH(QString, field);
  QFETCH(QString, value);
  QFETCH(QString, message);
  // The bytes are read before the dialog opens, so that a refused save can be shown to have left
  // the file untouched, not merely still loadable.
  const std::string before = skarvel::test::read_file(m_config);
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  settings.line(field.toStdString())->setText(value);
  QVERIFY(!settings.save());
  QLabel* error = settings.error_label(field.toStdString());
  QVERIFY(error != nullptr);
  QVERIFY(error->isVisible());
  QCOMPARE(error->text(), message);
  QCOMPARE(skarvel::test::read_file(m_config), before);

  // Mended, it saves, and the message goes.
  settings.line(field.toStdString())->setText(field == "name" ? "disk" : "");
  if (field == "dest") {
    settings.line("dest")->setText(QString::fromStdString((root() / "disk" / "other").string()));
  }
  QVERIFY(settings.save());
  QVERIFY(!error->isVisible());
}

void WindowTest::saving_keeps_what_did_not_change() {
  // A file as the command line writes it, with a second target and a schedule.
  auto config = Config::load(m_config);
  QVERIFY(config);
  skarvel::Target other;
  other.name = "nas";
  other.host = "nas.example.com";
  other.user = "backup";
  other.dest = "/volume1/backups";
  other.sources = {"~/Pictures", "~/Music"};
  other.exclude = {"*.tmp"};
  // The four numbers come back in the preview in this order: 7 last ones, 14 days, 8 weeks and 12
  // months.
  other.retention = skarvel::Retention{7, 14, 8, 12};
  config->targets.push_back(other);
  config->schedules.push_back({"night", "nas", skarvel::Frequency::daily, 30, 2, 0, true});
  QVERIFY(config->save(m_config));
  const std::string before = skarvel::test::read_file(m_config);

  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  // Index 1 is "nas", appended after "disk" at index 0. The host is compared first, to be sure
  // that the edit lands in the right target.
  settings.select(1);
  QCOMPARE(settings.line("host")->text(), QString("nas.example.com"));
  QCOMPARE(settings.findChild<QLabel*>("retention-preview")->text(),
           QString("keeps the last 7, one a day for 14 days, one a week for 8 weeks and one a "
                   "month for 12 months"));
  settings.line("bwlimit")->setText("2M");
  QVERIFY(settings.save());
  const std::string after = skarvel::test::read_file(m_config);
  // Only the one line is new; everything else is as it was, byte for byte.
  const std::string added = "bwlimit = \"2M\"\n";
  const auto at = after.find(added);
  QVERIFY2(at != std::string::npos, after.c_str());
  // Cuts the added line out of the new text and joins what is left on both sides. Equality with
  // the old text then proves that no other line was moved, reformatted or dropped, the first
  // target and the schedule included.
  QCOMPARE(after.substr(0, at) + after.substr(at + added.size()), before);
  QCOMPARE(skarvel::test::mode_of(m_config), 0600u);

  // Saved again without a change, the file stays as it is.
  QVERIFY(settings.save());
  QCOMPARE(skarvel::test::read_file(m_config), after);
}

void WindowTest::busy_while_a_command_line_run_holds_the_lock() {
  const fs::path started = root() / "started";
  const fs::path bin = slow_rsync(started);
  MainWindow window(m_config, m_cli);
  window.show();
  // Idle to begin with, so that the "busy" seen later can only come from the run started below.
  QCOMPARE(state_of(window, 0), QString());

  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Only the child gets the slow rsync: the changed PATH is in the environment handed to this
  // process, and the test's own stays as it was.
  env.insert("PATH", QString::fromStdString(bin.string()) + ":" + env.value("PATH"));
  run.setProcessEnvironment(env);
  run.start(m_cli, window.with_config({"-q", "run"}));
  QVERIFY(run.waitForStarted());
  // The marker appears when the script starts, just before its sleep of four seconds. From here
  // the run is known to be under way and has that long at least before the real rsync starts.
  QTRY_VERIFY_WITH_TIMEOUT(fs::exists(started), long_wait);
  // The comma expression refreshes the window at each poll and then reads the state; without the
  // refresh the poll could keep reading an old table.
  QTRY_COMPARE_WITH_TIMEOUT((window.refresh(), state_of(window, 0)), QString("busy"), 10000);
  QVERIFY(run.waitForFinished(long_wait));
  QCOMPARE(run.exitCode(), 0);
  window.refresh();
  QCOMPARE(state_of(window, 0), QString());
}

void WindowTest::stop_interrupts_the_run() {
  if (!takes_json("run")) {
    QSKIP("skarvel run has no --json yet: the window's own runs wait for it");
  }
  const fs::path started = root() / "started";
  const fs::path bin = slow_rsync(started);
  const QByteArray path = qgetenv("PATH");
  // The window starts its runs itself, so the slow rsync has to be on this process's own PATH. It
  // is put back right after the click, when the run has its copy, and before a failing check can
  // leave the function early and pass the change on to later tests.
  qputenv("PATH", QByteArray(bin.c_str()) + ":" + path);
  MainWindow window(m_config, m_cli);
  window.show();
  QTest::mouseClick(window.findChild<QPushButton*>("backup:disk"), Qt::LeftButton);
  qputenv("PATH", path);
  QTRY_VERIFY_WITH_TIMEOUT(fs::exists(started), long_wait);
  window.refresh();
  // "running" and not "busy": the window must tell its own run from one that another process
  // holds.
  QCOMPARE(state_of(window, 0), QString("running"));
  QVERIFY(!window.findChild<QPushButton*>("backup:disk")->isEnabled());
  QTest::mouseClick(window.findChild<QPushButton*>("stop:disk"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!window.running(), long_wait);
  const QString outcome = window.findChild<QLabel*>("outcome")->text();
  QVERIFY2(outcome.startsWith("disk: ") && outcome.contains("interrupted"), qPrintable(outcome));
  QCOMPARE(state_of(window, 0), QString());
  // Nothing is listed as a snapshot of the interrupted run.
  QProcess list;
  list.start(m_cli, window.with_config({"list", "-t", "disk", "--json"}));
  QVERIFY(list.waitForFinished());
  // The target is still listed, with no snapshots. Comparing the whole output also rules out a
  // half-made one being shown.
  QCOMPARE(list.readAllStandardOutput().trimmed(),
           QByteArray(R"([{"target":"disk","snapshots":[]}])"));
}

void WindowTest::closing_the_window_leaves_the_run_going() {
  if (!takes_json("run")) {
    QSKIP("skarvel run has no --json yet: the window's own runs wait for it");
  }
  const fs::path started = root() / "started";
  const fs::path bin = slow_rsync(started);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray(bin.c_str()) + ":" + path);
  MainWindow window(m_config, m_cli);
  window.show();
  window.back_up("disk");
  qputenv("PATH", path);
  QTRY_VERIFY_WITH_TIMEOUT(fs::exists(started), long_wait);
  // With a run going, close() reports false, yet the window is hidden. The object lives on and
  // still follows the run, which is why running() is true after it and can be waited on.
  QVERIFY(!window.close());
  QVERIFY(!window.isVisible());
  QVERIFY(window.running());
  QTRY_VERIFY_WITH_TIMEOUT(!window.running(), long_wait);
  QProcess list;
  list.start(m_cli, window.with_config({"list", "-t", "disk", "--json"}));
  QVERIFY(list.waitForFinished());
  const auto listed =
      skarvel::desktop::events::read_list(list.readAllStandardOutput().toStdString());
  QVERIFY(listed && listed->size() == 1);
  // One finished snapshot is the proof that the run was carried through and not cut off by the
  // close.
  QCOMPARE(listed->front().snapshots.size(), std::size_t{1});
}

void WindowTest::runs_at_once_have_a_progress_bar_each() {
  if (!takes_json("run")) {
    QSKIP("skarvel run has no --json yet: the window's own runs wait for it");
  }
  auto config = Config::load(m_config);
  QVERIFY(config);
  // A copy of "disk" that differs in name only. Both write to the same destination, where the name
  // serves as the folder, so the two runs do not share one.
  skarvel::Target second = config->targets.front();
  second.name = "disk2";
  config->targets.push_back(second);
  QVERIFY(config->save(m_config));
  const fs::path started = root() / "started";
  const QByteArray path = qgetenv("PATH");
  // The sleep in the slow rsync keeps both runs at 0% long enough for their bars to be seen and
  // compared before either moves on.
  qputenv("PATH", QByteArray(slow_rsync(started).c_str()) + ":" + path);
  MainWindow window(m_config, m_cli);
  window.show();
  window.back_up_all();
  qputenv("PATH", path);
  auto* first = window.findChild<QProgressBar*>("progress:disk");
  auto* other = window.findChild<QProgressBar*>("progress:disk2");
  QVERIFY(first != nullptr && other != nullptr && first != other);
  QTRY_VERIFY(first->isVisible() && other->isVisible());
  QCOMPARE(first->text(), QString("disk: 0%"));
  QCOMPARE(other->text(), QString("disk2: 0%"));
  // running() has to stay true until the last of the two runs has ended, or a bar could be read
  // before it reached 100.
  QTRY_VERIFY_WITH_TIMEOUT(!window.running(), long_wait);
  QCOMPARE(first->value(), 100);
  QCOMPARE(other->value(), 100);

  // A run of one alone has the one bar.
  window.back_up("disk2");
  QTRY_VERIFY_WITH_TIMEOUT(!window.running(), long_wait);
  // The bars of the earlier pair must be gone, not just hidden, since findChildren() returns
  // hidden widgets too.
  QCOMPARE(window.findChildren<QProgressBar*>().size(), 1);
  QCOMPARE(window.findChildren<QProgressBar*>().front()->objectName(), QString("progress:disk2"));
}

void WindowTest::unknown_keys_are_named_before_a_save_drops_them() {
  const std::string known = skarvel::test::read_file(m_config);
  skarvel::test::write_file(m_config, known + "colour = \"blue\"\n");
  fs::permissions(m_config, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const std::string before = skarvel::test::read_file(m_config);
  MainWindow window(m_config, m_cli);
  // Cancel comes first because it leaves the unknown key in the file for the second round; after
  // Save there would be nothing left to ask about. Each round opens a new dialog.
  for (const bool yes : {false, true}) {
    SettingsDialog settings(&window);
    settings.show();
    // False here means that the save is waiting for an answer, not that a field was refused. The
    // writing happens after the click on Save, hence the polling of the file below.
    QVERIFY(!settings.save());
    auto* box = settings.findChild<QMessageBox*>("confirm-unknown");
    QVERIFY(box != nullptr);
    QVERIFY2(box->text().contains("unknown key 'colour'"), qPrintable(box->text()));
    QCOMPARE(skarvel::test::read_file(m_config), before);
    box->button(yes ? QMessageBox::Save : QMessageBox::Cancel)->click();
    if (yes) {
      // Saving gives back the text from before the key was appended, byte for byte: the key is all
      // that is lost.
      QTRY_COMPARE(skarvel::test::read_file(m_config), known);
    } else {
      QTRY_COMPARE(settings.findChild<QLabel*>("settings-status")->text(),
                   QString("Nothing saved."));
      QCOMPARE(skarvel::test::read_file(m_config), before);
    }
  }
}

void WindowTest::remembers_its_size() {
  {
    MainWindow window(m_config, m_cli);
    window.show();
    window.resize(733, 457);
    QTRY_COMPARE(window.size(), QSize(733, 457));
    // Without a run going, close() is accepted. The block then destroys the first window, so the
    // second can know the size only from the file.
    QVERIFY(window.close());
  }
  // Lies under the XDG_CONFIG_HOME that make() set, so the settings of whoever runs the tests are
  // not touched.
  const fs::path kept = root() / "home" / ".config" / "skarvel" / "skarvel-desktop.conf";
  QVERIFY(fs::exists(kept));
  QCOMPARE(skarvel::test::mode_of(kept), 0600u);
  MainWindow again(m_config, m_cli);
  again.show();
  QTRY_COMPARE(again.size(), QSize(733, 457));
}

void WindowTest::secrets_go_to_the_keyring_unless_kept_in_the_file() {
  if (!skarvel::test::keyring_available()) {
    if (skarvel::test::in_ci()) {
      QFAIL("service could not start: the Secret Service");
    }
    QSKIP("service could not start: the Secret Service");
  }
  // The keyring is a service outside the temporary folder and keeps its entries after cleanup(). A
  // name of its own keeps this run from meeting an entry of another.
  const std::string name = skarvel::test::unique_name("desk");
  auto config = Config::load(m_config);
  QVERIFY(config);
  skarvel::Target ftp;
  ftp.name = name;
  ftp.backend = skarvel::Backend::ftp;
  ftp.host = "127.0.0.1";
  ftp.user = "bob";
  ftp.port = 21;
  ftp.dest = "/backups";
  ftp.sources = {"~/Documents"};
  config->targets.push_back(ftp);
  QVERIFY(config->save(m_config));

  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  settings.select(1);
  QVERIFY(settings.line("password")->isVisible());
  QCOMPARE(settings.line("password")->echoMode(), QLineEdit::Password);
  // The fields shown follow the backend: an ftp target has a password and no key.
  QVERIFY(!settings.line("key")->isVisible());
  settings.line("password")->setText("s3cret pass");
  QVERIFY(settings.save());
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  // The file holds only the reference "keyring:", while the secret lies in the keyring under the
  // target's name and "/password". The search of the raw text makes sure that it was not written
  // elsewhere in the file either.
  QCOMPARE(saved->targets[1].password, std::string("keyring:"));
  QCOMPARE(skarvel::test::secret_tool_lookup(name + "/password"),
           std::optional<std::string>("s3cret pass"));
  QVERIFY(skarvel::test::read_file(m_config).find("s3cret") == std::string::npos);

  // Kept in the file only when asked, and then with the warning in view.
  auto* plaintext = settings.findChild<QCheckBox*>("plaintext");
  auto* warning = settings.findChild<QLabel*>("plaintext-warning");
  QVERIFY(!warning->isVisible());
  plaintext->setChecked(true);
  QVERIFY(warning->isVisible());
  settings.line("password")->setText("in the file");
  QVERIFY(settings.save());
  saved = Config::load(m_config);
  QVERIFY(saved);
  QCOMPARE(saved->targets[1].password, std::string("in the file"));
  // The keyring still has the first password: the second went to the file alone, and the switch
  // does not delete the older entry.
  QCOMPARE(skarvel::test::secret_tool_lookup(name + "/password"),
           std::optional<std::string>("s3cret pass"));
}

void WindowTest::without_a_configuration_it_writes_the_example() {
  const fs::path home = root() / "bare";
  fs::create_directories(home);
  // Moves the home again, to a folder without any configuration. This must come before the window
  // is made, which is given no path and has to look for a file by itself.
  qputenv("HOME", home.c_str());
  qputenv("XDG_CONFIG_HOME", (home / ".config").c_str());
  MainWindow window({}, m_cli);
  window.show();
  auto* missing = window.findChild<QLabel*>("missing");
  QVERIFY(missing->isVisible());
  QVERIFY2(missing->text().contains("no config file found"), qPrintable(missing->text()));
  QTest::mouseClick(window.findChild<QPushButton*>("write-example"), Qt::LeftButton);
  const fs::path written = home / ".config" / "skarvel" / "skarvel.toml";
  QTRY_VERIFY_WITH_TIMEOUT(!missing->isVisible(), long_wait);
  // The window takes up the file that it has just had written: its path, its targets and the rows
  // of its table all come from there, without a restart.
  QCOMPARE(window.config_path(), written);
  QCOMPARE(skarvel::test::mode_of(written), 0600u);
  QVERIFY(!window.config().targets.empty());
  QCOMPARE(window.findChild<QTableWidget*>("targets")->rowCount(),
           static_cast<int>(window.config().targets.size()));
}

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
