// The settings end to end: real widgets (offscreen), the real `skarvel` as their engine, a local
// disk on a tmpfs. Schedules are applied through stand-ins for systemctl and crontab, so no
// scheduler of this machine is touched.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/events.hpp"
#include "desktop/main_window.hpp"
#include "desktop/settings_dialog.hpp"
#include "desktop/snapshots_window.hpp"
#include "desktop/tests/window_setup.hpp"
#include "engine/backends.hpp"
#include "engine/config.hpp"
#include "engine/config_fields.hpp"
#include "engine/recommend.hpp"
#include "tests/support/console.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/scheduler_shims.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using skarvel::Config;
using skarvel::desktop::MainWindow;
using skarvel::desktop::SettingsDialog;
using skarvel::desktop::SnapshotsWindow;
using skarvel::desktop::test::long_wait;
using skarvel::desktop::test::takes_json;

namespace {

// The config, the descriptors and the helpers of the tests hold std::string, the widgets QString;
// QCOMPARE wants one type on both sides, so expected values pass through here. The bytes are read
// as UTF-8.
QString q(const std::string& text) { return QString::fromStdString(text); }

// The texts come in row order, so comparing the result with a list also checks the order of the
// rows.
QStringList texts_of(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) {
    texts << list->item(i)->text();
  }
  return texts;
}

// Whether the form shows the row of the field `key`.
bool shows(const SettingsDialog& settings, const std::string& key) {
  // Visibility is asked of the label's parent, which stands for the whole row. Qt calls a widget
  // visible when its ancestors are shown too, so the dialog has to be shown before this is asked;
  // otherwise each field reads as absent. A key without an error label counts as not shown.
  const QLabel* error = settings.error_label(key);
  return error != nullptr && error->parentWidget()->isVisible();
}

} // namespace

// Each private slot is a test that Qt Test runs by itself, with init() before and cleanup() after
// it, once for each row where a slot of the same name ending in _data supplies rows. The private
// base WindowSetup brings the folder below root(), the config file, the path of the program and
// the disk, made anew for each run. What the tests share beyond that is the environment of the
// process, which the windows and the programs they start read; a test that changes it relies on
// cleanup() to put it back.
class SettingsTest : public QObject, skarvel::desktop::test::WindowSetup {
  Q_OBJECT

private slots:
  void init();
  void cleanup();
  void schedules_are_applied_on_save();
  void the_window_shows_when_an_applied_schedule_runs();
  void schedules_without_a_user_manager_data();
  void schedules_without_a_user_manager();
  void invalid_schedules_show_the_message_at_the_field_and_save_nothing_data();
  void invalid_schedules_show_the_message_at_the_field_and_save_nothing();
  void every_backend_offers_the_fields_of_its_descriptor();
  void saving_changes_only_the_changed_bytes_and_keeps_the_old_file();
  void a_secret_moved_to_the_keyring_is_not_kept_in_the_copy();
  void new_targets_keep_what_can_be_read();
  void encrypted_target_backs_up_and_browses();
  void test_connection_lists_what_verify_found();
  void suggest_offers_what_recommend_finds();

private:
  // The stand-ins first on PATH, and the skarvel program beside them for the entries to run.
  fs::path scheduler_bin(bool with_crontab) const;
  // The folder lies below root(), so units are looked for in the home of the test and not in that
  // of the user running it.
  fs::path unit_dir() const { return root() / "home" / ".config" / "systemd" / "user"; }
  // The unit files of the schedule `name` (its name has no character systemd-escape changes).
  std::vector<std::string> units_of(const std::string& name) const;
  // One entry for each line of the tool's log, in the order written. A tool that was not called
  // may have left no log, which counts as no calls instead of failing the read.
  std::vector<std::string> calls(const std::string& tool) const {
    return skarvel::test::lines_of(fs::exists(root() / (tool + ".log"))
                                       ? skarvel::test::read_file(root() / (tool + ".log"))
                                       : std::string());
  }
  // The calls of systemctl that change something (the window itself asks for next runs).
  std::size_t systemctl_changes() const {
    // The words are looked for anywhere in the line, so "--user enable --now x.timer" counts
    // whatever stands around it. Callers compare the count before and after a save, or with zero,
    // and do not rely on how many calls one save takes.
    return static_cast<std::size_t>(std::ranges::count_if(calls("systemctl"), [](const auto& call) {
      return call.find("enable") != std::string::npos ||
             call.find("daemon-reload") != std::string::npos;
    }));
  }
  void set_time(SettingsDialog& settings, const QString& time) const;

  // PATH as it was before the test, kept by init() for cleanup() to restore.
  QByteArray m_path;
};

// PATH is saved before a test can change it. SHIM_DIR names root(), so it is set after make().
// With SHIM_MANAGER unset, a test starts with a user manager present unless it says otherwise.
void SettingsTest::init() {
  m_path = qgetenv("PATH");
  make();
  qputenv("SHIM_DIR", root().c_str());
  qunsetenv("SHIM_MANAGER");
}

// A failed QVERIFY or QCOMPARE returns from the test at once, so what a test put into the
// environment is undone here and not at its end; otherwise the next test would inherit it. The
// folder goes last.
void SettingsTest::cleanup() {
  qputenv("PATH", m_path);
  qunsetenv("SHIM_DIR");
  qunsetenv("SHIM_MANAGER");
  qunsetenv("SHIM_NEXT_ELAPSE");
  clear();
}

// Returns the folder to put on PATH. The two variants have folders of their own. Making the same
// variant twice below one root would throw at the symlink, as the link is there already, so a test
// calls this once.
fs::path SettingsTest::scheduler_bin(bool with_crontab) const {
  const fs::path bin = root() / (with_crontab ? "bin" : "bin-without-crontab");
  skarvel::test::write_scheduler_shims(bin);
  if (!with_crontab) {
    fs::remove(bin / "crontab");
  }
  // canonical() gives an absolute path, so the link holds from whatever folder it is followed, and
  // it throws when the program does not exist, which ends the test before it can look like a
  // scheduler problem.
  fs::create_symlink(fs::canonical(m_cli.toStdString()), bin / "skarvel");
  return bin;
}

// Finds units by the start of their names, as the tests do not fix what follows the schedule's
// name. The hyphen after it ends the name: "nightly" does not match a unit of "nightlyx". With no
// unit folder yet, the result is empty.
std::vector<std::string> SettingsTest::units_of(const std::string& name) const {
  std::vector<std::string> found;
  if (fs::exists(unit_dir())) {
    for (const auto& unit : skarvel::test::entries_of(unit_dir())) {
      if (unit.starts_with("skarvel-schedule-" + name + "-")) {
        found.push_back(unit);
      }
    }
  }
  // A folder lists its entries in no fixed order. Sorted, ".service" comes before ".timer" for the
  // same stem, and callers take index 0 as the service and index 1 as the timer.
  std::ranges::sort(found);
  return found;
}

// The text goes in as typed, malformed or not; the page judges it when the settings are saved.
void SettingsTest::set_time(SettingsDialog& settings, const QString& time) const {
  settings.schedules()->findChild<QLineEdit*>("schedule-time")->setText(time);
}

// One dialog goes through four saves: a schedule added, changed, left alone and removed. Each step
// builds on what the one before left on disk, so they cannot be reordered.
void SettingsTest::schedules_are_applied_on_save() {
  const fs::path bin = scheduler_bin(true);
  qputenv("PATH", QByteArray(bin.c_str()) + ":/usr/bin:/bin");
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  auto* tabs = settings.findChild<QTabWidget*>("settings-tabs");
  // The page has to be the current tab: widgets on a hidden tab report themselves as not visible,
  // and the check of the weekday box below would pass for the wrong reason.
  tabs->setCurrentWidget(settings.schedules());
  auto* page = settings.schedules();
  QTest::mouseClick(page->findChild<QPushButton*>("add-schedule"), Qt::LeftButton);
  page->findChild<QLineEdit*>("schedule-name")->setText("nightly");
  // The target was not chosen by the test: a new schedule starts with the target of the config.
  QCOMPARE(page->findChild<QComboBox*>("schedule-target")->currentText(), QString("disk"));
  page->findChild<QComboBox*>("schedule-frequency")->setCurrentText("daily");
  QVERIFY(!page->findChild<QComboBox*>("schedule-weekday")->isVisible());
  set_time(settings, "02:30");
  // The checks below read the files and logs without waiting, so save() has to have applied the
  // schedules by the time it returns.
  QVERIFY(settings.save());
  auto status = [&] { return settings.findChild<QLabel*>("settings-status")->text(); };
  QCOMPARE(status(), QString("Saved %1; the schedules are applied.").arg(q(m_config.string())));

  // The file holds the schedule, and its units are there, running the target.
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  QCOMPARE(saved->schedules.size(), std::size_t{1});
  // The minute stands before the hour: "02:30" is stored as 30, 2. The weekday stays 0 for a daily
  // schedule.
  QCOMPARE(saved->schedules[0],
           (skarvel::Schedule{"nightly", "disk", skarvel::Frequency::daily, 30, 2, 0, true}));
  auto units = units_of("nightly");
  QCOMPARE(units.size(), std::size_t{2});
  const std::string service = units[0];
  const std::string timer = units[1];
  QVERIFY(service.ends_with(".service") && timer.ends_with(".timer"));
  const std::string timer_text = skarvel::test::read_file(unit_dir() / timer);
  // With the newlines on both sides the text matches a whole line, so a longer calendar expression
  // would not pass.
  QVERIFY2(timer_text.find("\nOnCalendar=*-*-* 02:30:00\n") != std::string::npos,
           timer_text.c_str());
  const std::string service_text = skarvel::test::read_file(unit_dir() / service);
  // The unit names the config file with -c, so the run at night reads this file and not one at a
  // default place. The path of the program before it is left open.
  QVERIFY2(service_text.find(" -c " + m_config.string() + " -q run -t disk\n") != std::string::npos,
           service_text.c_str());
  QCOMPARE(skarvel::test::mode_of(unit_dir() / timer), 0600u);
  const QStringList report = texts_of(page->findChild<QListWidget*>("schedule-report"));
  QVERIFY2(report.contains(q("enabled " + timer)), qPrintable(report.join('\n')));
  QVERIFY2(report.contains(q("wrote " + (unit_dir() / timer).string())),
           qPrintable(report.join('\n')));
  auto systemctl = calls("systemctl");
  // A logged call is compared whole, so the options and their order count too.
  QVERIFY(std::ranges::find(systemctl, "--user enable --now " + timer) != systemctl.end());

  // Changed to weekly, the same timer is rewritten for Sundays.
  page->findChild<QComboBox*>("schedule-frequency")->setCurrentText("weekly");
  QVERIFY(page->findChild<QComboBox*>("schedule-weekday")->isVisible());
  page->findChild<QComboBox*>("schedule-weekday")->setCurrentText("Sunday");
  set_time(settings, "12:05");
  QVERIFY(settings.save());
  // The same two names as before: the change went into the existing units and left no second pair
  // that would run the backup twice.
  QCOMPARE(units_of("nightly"), units);
  const std::string weekly = skarvel::test::read_file(unit_dir() / timer);
  QVERIFY2(weekly.find("\nOnCalendar=Sun *-*-* 12:05:00\n") != std::string::npos, weekly.c_str());

  // A save that changes no schedule leaves the scheduler alone.
  const std::size_t changes_before = systemctl_changes();
  // The bandwidth limit belongs to the target and not to a schedule, so the file changes while the
  // schedules stay as they are.
  settings.line("bwlimit")->setText("4M");
  QVERIFY(settings.save());
  QCOMPARE(systemctl_changes(), changes_before);

  // Removed, its timer is stopped and its units go; so does the table of the file.
  QTest::mouseClick(page->findChild<QPushButton*>("remove-schedule"), Qt::LeftButton);
  // The click changes just the form; the units and the table in the file go with the save.
  QVERIFY(settings.save());
  QVERIFY(units_of("nightly").empty());
  // The list read earlier is a copy from before this save, so the log is read again.
  systemctl = calls("systemctl");
  QVERIFY(std::ranges::find(systemctl, "--user disable --now " + timer) != systemctl.end());
  // Searched as text, since parsing would show that no schedule is left but not that its header
  // has gone.
  QVERIFY(skarvel::test::read_file(m_config).find("[[schedule]]") == std::string::npos);
  QVERIFY(texts_of(page->findChild<QListWidget*>("schedule-report"))
              .contains(q("removed " + (unit_dir() / timer).string())));
}

void SettingsTest::the_window_shows_when_an_applied_schedule_runs() {
  const fs::path bin = scheduler_bin(true);
  qputenv("PATH", QByteArray(bin.c_str()) + ":/usr/bin:/bin");
  const qint64 at = 1893456000;
  // The "@" marks seconds since the epoch, the way systemd writes a timestamp as a plain number.
  // 1893456000 is 2030-01-01 00:00 UTC.
  qputenv("SHIM_NEXT_ELAPSE", QByteArray("@") + QByteArray::number(at));
  // The file by a longer way: its entries are those of the file, however it was named.
  fs::create_directories(root() / "sub");
  // The path root/sub/../name leads to the same file as m_config but differs as a string. The
  // folder "sub" has to exist for the ".." to resolve.
  const fs::path spelled = root() / "sub" / ".." / m_config.filename();
  MainWindow window(spelled, m_cli);
  auto* table = window.findChild<QTableWidget*>("targets");
  // Empty before any schedule exists, so the text found later can come from nothing but the save.
  QCOMPARE(table->item(0, 3)->text(), QString());
  {
    // The block ends the dialog before the table is read, as when a user closes the settings and
    // looks at the window again.
    SettingsDialog settings(&window);
    settings.show();
    settings.schedules()->add_schedule();
    settings.schedules()->findChild<QLineEdit*>("schedule-name")->setText("nightly");
    set_time(settings, "02:30");
    QVERIFY(settings.save());
  }
  qunsetenv("SHIM_NEXT_ELAPSE");
  QCOMPARE(units_of("nightly").size(), std::size_t{2});
  // The expected text is made from the same seconds in local time, so the test holds in any time
  // zone.
  QCOMPARE(table->item(0, 3)->text(),
           QDateTime::fromSecsSinceEpoch(at).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

void SettingsTest::schedules_without_a_user_manager_data() {
  QTest::addColumn<bool>("crontab");
  QTest::newRow("crontab") << true;
  QTest::newRow("no scheduler") << false;
}

// Each row saves the same schedule on a machine without a user manager: once with crontab to fall
// back on, once with no scheduler at all. The save succeeds in both, and the status line tells
// them apart.
void SettingsTest::schedules_without_a_user_manager() {
  QFETCH(bool, crontab);
  const fs::path bin = scheduler_bin(crontab);
  // Without a crontab program, nothing else may be found on PATH either.
  qputenv("PATH", crontab ? QByteArray(bin.c_str()) + ":/usr/bin:/bin" : QByteArray(bin.c_str()));
  qputenv("SHIM_MANAGER", "no");
  const std::string foreign = "# mine\n15 4 * * * /usr/local/bin/rotate-logs\n";
  skarvel::test::write_file(root() / "crontab", foreign);
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  auto* page = settings.schedules();
  page->add_schedule();
  page->findChild<QLineEdit*>("schedule-name")->setText("nightly");
  set_time(settings, "02:30");
  // A missing scheduler does not fail the save; it is reported in the status instead.
  QVERIFY(settings.save());
  const QString status = settings.findChild<QLabel*>("settings-status")->text();
  const std::string table = skarvel::test::read_file(root() / "crontab");
  if (crontab) {
    QCOMPARE(status, QString("Saved %1; the schedules are applied.").arg(q(m_config.string())));
    // The foreign lines stay first and byte for byte, and the new entry comes after them.
    QVERIFY2(table.starts_with(foreign), table.c_str());
    // In a crontab line the minute comes first, so 02:30 reads "30 2". The arguments are quoted
    // one by one here, unlike in the unit file.
    QVERIFY2(table.find("30 2 * * * ") != std::string::npos &&
                 table.find(" '-q' 'run' '-t' 'disk'\n") != std::string::npos,
             table.c_str());
  } else {
    // The file is saved all the same; the scheduler is named as missing, and nothing of it
    // was touched.
    const QString lead =
        QString("Saved %1, but the schedules were not applied: no scheduler found — ")
            .arg(q(m_config.string()));
    // The start and the end are fixed; the explanation between them is left open.
    QVERIFY2(status.startsWith(lead) && status.endsWith("; nothing was written"),
             qPrintable(status));
    QCOMPARE(table, foreign);
    QVERIFY(units_of("nightly").empty());
  }
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  QCOMPARE(saved->schedules.size(), std::size_t{1});
}

// "twice" adds the same schedule two times. "field" is the last part of the name of the label that
// has to show the message: "time" stands for "error:schedule-time".
void SettingsTest::invalid_schedules_show_the_message_at_the_field_and_save_nothing_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("time");
  QTest::addColumn<bool>("twice");
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("message");
  // 25 lies above the last hour, 23. The text reads as HH:MM, so the complaint is about the range,
  // as it is for minute 60 in the next row; "noon" fails earlier, at the form, and gets another
  // message.
  QTest::newRow("hour out of range")
      << "nightly"
      << "25:00" << false << "time"
      << "schedule 'nightly' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)";
  QTest::newRow("minute out of range")
      << "nightly"
      << "02:60" << false << "time"
      << "schedule 'nightly' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)";
  QTest::newRow("not a time") << "nightly"
                              << "noon" << false << "time"
                              << "schedule 'nightly': the time must be written as HH:MM, like "
                                 "02:30";
  QTest::newRow("no name") << ""
                           << "02:30" << false << "name"
                           << "schedule '' needs a name without control characters";
  QTest::newRow("a name twice") << "nightly"
                                << "02:30" << true << "name"
                                << "two schedules are named 'nightly'";
}

// First the save has to be refused, with the file and the scheduler as they were; then the same
// dialog, mended, has to save.
void SettingsTest::invalid_schedules_show_the_message_at_the_field_and_save_nothing() {
  QFETCH(QString, name);
  QFETCH(QString, time);
  QFETCH(bool, twice);
  QFETCH(QString, field);
  QFETCH(QString, message);
  const fs::path bin = scheduler_bin(true);
  qputenv("PATH", QByteArray(bin.c_str()) + ":/usr/bin:/bin");
  const std::string before = skarvel::test::read_file(m_config);
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  auto* page = settings.schedules();
  auto* tabs = settings.findChild<QTabWidget*>("settings-tabs");
  // The fields of the page edit the schedule just added, so the second round fills a second one
  // and leaves the first as it is.
  for (int i = 0; i < (twice ? 2 : 1); ++i) {
    page->add_schedule();
    page->findChild<QLineEdit*>("schedule-name")->setText(name);
    set_time(settings, time);
  }
  // The message waits where the user is not looking: the save brings it into view.
  tabs->setCurrentIndex(0);
  QVERIFY(!settings.save());
  // The cast gives both sides the type QWidget*, which QCOMPARE needs to compare the pointers.
  QCOMPARE(tabs->currentWidget(), static_cast<QWidget*>(page));
  auto* error = page->findChild<QLabel*>("error:schedule-" + field);
  QVERIFY(error->isVisible());
  QCOMPARE(error->text(), message);
  // Compared with the bytes read before the window opened. A refused save must stop before it
  // writes anything, or the file and the timers would disagree.
  QCOMPARE(skarvel::test::read_file(m_config), before);
  QCOMPARE(systemctl_changes(), std::size_t{0});

  // Mended, it saves, and the message goes.
  page->findChild<QLineEdit*>("schedule-name")->setText(twice ? "nightly-2" : "nightly");
  set_time(settings, "02:30");
  QVERIFY(settings.save());
  QVERIFY(!error->isVisible());
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  QCOMPARE(saved->schedules.size(), std::size_t{twice ? 2U : 1U});
}

// The form is held against the table of backends itself, so a backend or field added there is
// checked here without a change to this test. After that, one target is saved as s3 and again as
// local.
void SettingsTest::every_backend_offers_the_fields_of_its_descriptor() {
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  // The backends are tried on a new target, so the one in the config is not altered.
  settings.add_target();
  auto* backend_box = settings.findChild<QComboBox*>("backend");
  QCOMPARE(backend_box->count(), static_cast<int>(skarvel::backends::all().size()));
  for (const skarvel::backends::Descriptor* backend : skarvel::backends::all()) {
    const std::string spelling(backend->spelling);
    const int index = backend_box->findText(q(spelling));
    QVERIFY2(index >= 0, spelling.c_str());
    backend_box->setCurrentIndex(index);
    for (const auto& field : skarvel::config_fields::target_fields) {
      const std::string key(field.key);
      // A field belongs in the form when it is common to the backends or listed by this one. The
      // comparison below goes both ways: a row too many fails like a row missing.
      const bool wanted = std::ranges::find(skarvel::backends::common_fields, field.key) !=
                              skarvel::backends::common_fields.end() ||
                          std::ranges::find(backend->fields, field.key) != backend->fields.end();
      QVERIFY2(shows(settings, key) == wanted, qPrintable(q(spelling + ": " + key)));
      // Not every field is a line of text; for one edited otherwise, line() gives null and there
      // is no echo mode to check.
      if (wanted && settings.line(key) != nullptr) {
        // Typed text is hidden for the secrets of the backend and for nothing else, so a field can
        // be masked for one backend and plain for another.
        const bool secret =
            std::ranges::find(backend->secrets, field.key) != backend->secrets.end();
        QVERIFY2((settings.line(key)->echoMode() == QLineEdit::Password) == secret,
                 qPrintable(q(spelling + ": " + key)));
      }
    }
    // A backend may name a field in its own words; the label of the row has to follow when the
    // backend changes, as with "Endpoint" for the host of s3 below.
    for (const auto& [key, label] : backend->labels) {
      QCOMPARE(settings.findChild<QLabel*>(q("label:" + std::string(key)))->text(),
               q(std::string(label)));
    }
  }

  // An s3 target made in the window is the one the file reads.
  backend_box->setCurrentText("s3");
  QCOMPARE(settings.findChild<QLabel*>("label:host")->text(), QString("Endpoint"));
  settings.line("name")->setText("bucket");
  settings.line("host")->setText("https://s3.example.com");
  settings.line("user")->setText("AKIDEXAMPLE");
  settings.line("password")->setText("env:S3_SECRET");
  settings.line("dest")->setText("photos/laptop");
  settings.line("region")->setText("eu-central-1");
  settings.add_source(q((root() / "src" / "Documents").string()));
  settings.findChild<QCheckBox*>("plaintext")->setChecked(true);
  QVERIFY2(settings.save(), qPrintable(settings.findChild<QLabel*>("settings-status")->text()));
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  // The pointer leads into "saved" and ends with it: once the file is loaded again below, the
  // target has to be looked up anew.
  const skarvel::Target* s3 = saved->target("bucket");
  QVERIFY(s3 != nullptr);
  QCOMPARE(s3->backend, skarvel::Backend::s3);
  QCOMPARE(s3->host, std::string("https://s3.example.com"));
  QCOMPARE(s3->user, std::string("AKIDEXAMPLE"));
  QCOMPARE(s3->password, std::string("env:S3_SECRET"));
  QCOMPARE(s3->dest, std::string("photos/laptop"));
  QCOMPARE(s3->region, std::string("eu-central-1"));

  // Moved to a local disk, it keeps none of the fields a local disk does not read.
  backend_box->setCurrentText("local");
  QCOMPARE(settings.findChild<QLabel*>("label:dest")->text(), QString("Destination folder"));
  // The folder in the bucket means nothing on a disk, so the destination is filled in again for
  // the new backend.
  settings.line("dest")->setText(q((root() / "disk" / "other").string()));
  QVERIFY2(settings.save(), qPrintable(settings.findChild<QLabel*>("settings-status")->text()));
  saved = Config::load(m_config);
  QVERIFY(saved);
  const skarvel::Target* local = saved->target("bucket");
  QVERIFY(local != nullptr);
  QCOMPARE(local->host, std::string());
  QCOMPARE(local->user, std::string());
  QCOMPARE(local->password, std::string());
  QCOMPARE(local->region, std::string());
}

// Two ways of writing the file, one after the other: a changed value is put in place with
// everything around it kept, and a change that does not fit this is written out anew.
void SettingsTest::saving_changes_only_the_changed_bytes_and_keeps_the_old_file() {
  const std::string dest = (root() / "disk" / "backups").string();
  const std::string source = (root() / "src" / "Documents").string();
  // Comments, aligned columns, both kinds of quotes and a list over several lines: a save that
  // reformatted anything would show in the comparison of the whole text.
  const std::string before = "# The backups of this laptop.\n"
                             "\n"
                             "[[target]]\n"
                             "name    = \"disk\"          # the tmpfs\n"
                             "backend = 'local'\n"
                             "dest    = \"" +
                             dest +
                             "\"\n"
                             "sources = [\n"
                             "  \"" +
                             source +
                             "\",   # the one that matters\n"
                             "]\n"
                             "bwlimit = \"1M\"   # the disk is slow\n";
  // Written before the window is made, so the window and the dialog start from this text.
  write_config(before);
  const fs::path backup = m_config.string() + ".bak";
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  QCOMPARE(settings.line("bwlimit")->text(), QString("1M"));
  settings.line("bwlimit")->setText("20M");
  QVERIFY(settings.save());
  std::string expected = before;
  // The four characters replaced are "1M" with its quotes. The comment after it has to stay, one
  // character further right.
  expected.replace(expected.find("\"1M\""), 4, "\"20M\"");
  const std::string after = skarvel::test::read_file(m_config);
  QCOMPARE(after, expected);
  QCOMPARE(skarvel::test::read_file(backup), before);
  QCOMPARE(skarvel::test::mode_of(m_config), 0600u);
  QCOMPARE(skarvel::test::mode_of(backup), 0600u);

  // A change the text cannot take in place (a second source) rewrites the file, the one before
  // it kept.
  settings.add_source(q((root() / "src").string()));
  QVERIFY(settings.save());
  const std::string rewritten = skarvel::test::read_file(m_config);
  // There is one copy, of the file just before the last save: it now holds the text with 20M, and
  // the one with 1M is gone.
  QCOMPARE(skarvel::test::read_file(backup), after);
  auto parsed = Config::parse(rewritten);
  QVERIFY(parsed);
  QCOMPARE(parsed->targets[0].sources,
           (std::vector<std::string>{source, (root() / "src").string()}));
  QCOMPARE(parsed->targets[0].bwlimit, std::string("20M"));
  // The rewritten text is what render() makes of its own content, so it is in the renderer's form
  // and the layout of the old file is not carried over.
  QCOMPARE(rewritten, *parsed->render());
}

void SettingsTest::a_secret_moved_to_the_keyring_is_not_kept_in_the_copy() {
  // Without a Secret Service there is nothing to test. On a developer's machine that skips the
  // test; in CI it fails, so a service that does not start there is noticed.
  if (!skarvel::test::keyring_available()) {
    if (skarvel::test::in_ci()) {
      QFAIL("service could not start: the Secret Service");
    }
    QSKIP("service could not start: the Secret Service");
  }
  // The keyring finds a secret by the name of its target, and its entries do not lie below root().
  // A name used once cannot meet an entry of another run.
  const std::string name = skarvel::test::unique_name("moved");
  // The new target is put after the text already there, which makes it the second one: index 1 in
  // select() below.
  const std::string known = skarvel::test::read_file(m_config);
  const std::string before = known +
                             "\n# the box in the hall\n"
                             "[[target]]\n"
                             "name = \"" +
                             name +
                             "\"\n"
                             "backend = \"ftp\"\n"
                             "host = \"127.0.0.1\"\n"
                             "user = \"bob\"\n"
                             "password = \"hunter2\"   # until it goes to the keyring\n"
                             "dest = \"/backups\"\n"
                             "sources = [\"~/Documents\"]\n";
  write_config(before);
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  settings.select(1);
  settings.line("password")->setText("a better one");
  QVERIFY(settings.save());
  std::string expected = before;
  // The nine characters replaced are "hunter2" with its quotes. The new password is nowhere in the
  // file, just the word that sends the reader to the keyring, and the comment beside it stays.
  expected.replace(expected.find("\"hunter2\""), 9, "\"keyring:\"");
  QCOMPARE(skarvel::test::read_file(m_config), expected);
  // The copy is the file as it was, but for the secret that left it.
  QCOMPARE(skarvel::test::read_file(m_config.string() + ".bak"), expected);
  // An entry is named after the target and the field, with a slash between them.
  QCOMPARE(skarvel::test::secret_tool_lookup(name + "/password"),
           std::optional<std::string>("a better one"));
}

void SettingsTest::new_targets_keep_what_can_be_read() {
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  QTest::mouseClick(settings.findChild<QPushButton*>("add-target"), Qt::LeftButton);
  settings.line("name")->setText("usb");
  settings.line("dest")->setText(q((root() / "disk" / "usb").string()));
  settings.add_source(q((root() / "src" / "Documents").string()));
  QVERIFY(settings.save());
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  // The test did not set this: "keep" is what the dialog gives a target it creates.
  QCOMPARE(saved->target("usb")->on_unreadable, std::string("keep"));
  // The targets that were there keep what the file says.
  QCOMPARE(saved->target("disk")->on_unreadable, std::string("fail"));
}

// Goes the whole way with an encrypted target: made in the dialog, backed up, browsed and
// restored, with the password coming from the keyring each time the program needs it.
void SettingsTest::encrypted_target_backs_up_and_browses() {
  if (!skarvel::test::keyring_available()) {
    if (skarvel::test::in_ci()) {
      QFAIL("service could not start: the Secret Service");
    }
    QSKIP("service could not start: the Secret Service");
  }
  if (!takes_json("run") || !takes_json("restore")) {
    QSKIP("the window's own runs need --json");
  }
  // rclone's own local backend as the remote, on the tmpfs.
  qputenv("RCLONE_CONFIG_TMPDISK_TYPE", "local");
  const std::string name = skarvel::test::unique_name("crypt");
  const fs::path dest = root() / "disk" / "sealed";
  MainWindow window(m_config, m_cli);
  {
    SettingsDialog settings(&window);
    settings.show();
    settings.add_target();
    settings.findChild<QComboBox*>("backend")->setCurrentText("rclone");
    QVERIFY(shows(settings, "crypt_password"));
    settings.line("name")->setText(q(name));
    // The remote exists just through the variable set above: rclone reads
    // RCLONE_CONFIG_TMPDISK_TYPE as the type of a remote called "tmpdisk", and the programs
    // started from here inherit it.
    settings.line("host")->setText("tmpdisk");
    settings.line("dest")->setText(q(dest.string()));
    settings.add_source(q((root() / "src" / "Documents").string()));
    settings.line("crypt_password")->setText("correct horse battery");
    QVERIFY2(settings.save(), qPrintable(settings.findChild<QLabel*>("settings-status")->text()));
  }
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  // The file holds the marker and the keyring the password; the search for one word of it further
  // down covers the rest of the file, comments included.
  QCOMPARE(saved->target(name)->crypt_password, std::string("keyring:"));
  QCOMPARE(skarvel::test::secret_tool_lookup(name + "/crypt_password"),
           std::optional<std::string>("correct horse battery"));
  QVERIFY(skarvel::test::read_file(m_config).find("horse") == std::string::npos);

  window.show();
  window.back_up(name);
  // The wait keeps the event loop turning, which the window needs to hear of the end of the run.
  QTRY_VERIFY_WITH_TIMEOUT(!window.running(), long_wait);
  const QString outcome = window.findChild<QLabel*>("outcome")->text();
  // How long the run took differs each time, so the text is compared up to that point.
  QVERIFY2(outcome.startsWith(q(name + ": done in")), qPrintable(outcome));
  // The destination holds no name of the sources.
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    // Files and folders are both visited, at any depth, so a folder name left in the clear would
    // be found as well.
    const std::string file = entry.path().filename().string();
    QVERIFY2(file != "report.txt" && file != "Documents", entry.path().c_str());
  }

  auto* snapshots = new SnapshotsWindow(&window, *window.config().target(name));
  snapshots->show();
  QTreeWidget* files = skarvel::desktop::test::files_of_the_one_snapshot(snapshots);
  QVERIFY(files != nullptr);
  auto* status = snapshots->findChild<QLabel*>("status");
  QTreeWidgetItem* report = skarvel::desktop::test::report_in_documents(files, status);
  QVERIFY(report != nullptr);
  // The size is that of the content, not of the encrypted file: "the report" and a newline are 11
  // bytes.
  QCOMPARE(report->text(1), QString("11 B"));

  // Restored through the window, the bytes are the source's.
  files->clearSelection();
  report->setSelected(true);
  const fs::path into = root() / "restored";
  snapshots->restore_to(q(into.string()));
  // Both halves are needed: no job is running before the restore has started either, and the
  // status text tells that it has come to its end.
  QTRY_VERIFY_WITH_TIMEOUT(!snapshots->restoring() && status->text().startsWith("Restored into"),
                           long_wait);
  // The file comes back below its source folder's name, not directly in the chosen folder.
  QCOMPARE(skarvel::test::read_file(into / "Documents" / "report.txt"),
           std::string("the report\n"));
}

void SettingsTest::test_connection_lists_what_verify_found() {
  if (!takes_json("verify")) {
    QSKIP("skarvel verify has no --json yet");
  }
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  auto* checks = settings.findChild<QListWidget*>("checks");
  auto* status = settings.findChild<QLabel*>("settings-status");
  // Runs the program itself and formats its events with the functions of the desktop. The expected
  // list is thus not written down here and can change with the checks of the program.
  const auto verified = [&](bool probe) {
    // What the command line reports of the same target, as the window lists it.
    QProcess verify;
    QStringList arguments = window.with_config({"verify", "-t", "disk", "--json"});
    if (probe) {
      arguments << "--probe";
    }
    verify.start(m_cli, arguments);
    verify.waitForFinished(long_wait);
    QStringList lines;
    for (const auto& line : skarvel::test::lines_of(verify.readAllStandardOutput().toStdString())) {
      // A line that is no event is passed over, and so are events other than checks and findings.
      const auto event = skarvel::desktop::events::read_event(line);
      if (!event) {
        continue;
      }
      if (const auto* check = std::get_if<skarvel::desktop::events::Check>(&*event)) {
        lines << q(skarvel::desktop::events::check_line(*check));
      } else if (const auto* finding = std::get_if<skarvel::desktop::events::Finding>(&*event)) {
        lines << q(skarvel::desktop::events::finding_line(*finding));
      }
    }
    return lines;
  };
  for (const bool probe : {false, true}) {
    settings.findChild<QCheckBox*>("probe")->setChecked(probe);
    QTest::mouseClick(settings.findChild<QPushButton*>("test-connection"), Qt::LeftButton);
    // The window runs the check in the background, so the test waits for the final text before it
    // reads the list.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("The connection works."), long_wait);
    const QStringList listed = texts_of(checks);
    QCOMPARE(listed, verified(probe));
    // Two equal lists could both be empty; this makes sure that there is something in them and
    // that the first check passed.
    QVERIFY2(listed.size() >= 2 && listed.front().startsWith("✓ "), qPrintable(listed.join('\n')));
    if (probe) {
      // The probe's own findings are among them.
      QVERIFY2(listed.size() > verified(false).size(), qPrintable(listed.join('\n')));
    }
    // Cleared, or the wait of the next round would be met by the text of this one and read the
    // list too early.
    status->clear();
  }

  // A destination that is not there: the failed check, and the command's reason.
  m_disk.reset();
  QTest::mouseClick(settings.findChild<QPushButton*>("test-connection"), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("error: some checks failed"), long_wait);
  const QStringList listed = texts_of(checks);
  // The probe box is still ticked from the last round of the loop, so the command is run with
  // --probe as well.
  QCOMPARE(listed, verified(true));
  QVERIFY2(std::ranges::any_of(listed, [](const QString& line) { return line.startsWith("✗ "); }),
           qPrintable(listed.join('\n')));
}

// The scan is run here too, and the dialog has to offer the same candidates in the same order.
void SettingsTest::suggest_offers_what_recommend_finds() {
  const fs::path home = root() / "home";
  // The folders are made before the scan and before the dialog opens, so both see the same home.
  // ".ssh" provides the candidate that holds keys.
  fs::create_directories(home / "Pictures");
  fs::create_directories(home / "Music");
  fs::create_directories(home / ".ssh");
  const auto found = skarvel::recommend::scan();
  QVERIFY(found.size() >= 3);
  QVERIFY(skarvel::recommend::has_sensitive(found));
  MainWindow window(m_config, m_cli);
  SettingsDialog settings(&window);
  settings.show();
  QTest::mouseClick(settings.findChild<QPushButton*>("suggest"), Qt::LeftButton);
  QDialog* dialog = nullptr;
  // The assignment is part of the condition: it is tried again until the dialog exists, and leaves
  // the pointer for the lines below.
  QTRY_VERIFY((dialog = settings.findChild<QDialog*>("suggestions")) != nullptr);
  auto* list = dialog->findChild<QListWidget*>();
  QCOMPARE(list->count(), static_cast<int>(found.size()));
  // The source already in the target stays first; what is ticked is added after it.
  QStringList wanted = {q((root() / "src" / "Documents").string())};
  for (int i = 0; i < list->count(); ++i) {
    const auto& candidate = found[static_cast<std::size_t>(i)].candidate;
    QCOMPARE(list->item(i)->data(Qt::UserRole).toString(), q(std::string(candidate.path)));
    // What holds keys is offered, never taken without the user's tick.
    QCOMPARE(list->item(i)->checkState(), candidate.sensitive ? Qt::Unchecked : Qt::Checked);
    QVERIFY2(list->item(i)->text().endsWith(" (holds keys or credentials)") == candidate.sensitive,
             qPrintable(list->item(i)->text()));
    if (!candidate.sensitive) {
      wanted << q(std::string(candidate.path));
    }
  }
  // Nothing was ticked or unticked by the test, so this accepts the choice the dialog opened with.
  dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  QCOMPARE(texts_of(settings.findChild<QListWidget*>("sources")), wanted);
  QVERIFY(settings.save());
  auto saved = Config::load(m_config);
  QVERIFY(saved);
  // The number is compared and not the paths, whose order and text the list of the form was
  // checked for above.
  QCOMPARE(static_cast<qsizetype>(saved->target("disk")->sources.size()), wanted.size());
}

// Makes a main() with a QApplication, which the widgets need, and runs the slots. The class with
// Q_OBJECT stands in a .cpp, so the output of moc has to be included after it.
QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
