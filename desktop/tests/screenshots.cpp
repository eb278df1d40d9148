// Writes PNGs of the main window, the snapshot browser, the settings and their schedules of the
// configuration given, as scripts/screenshots.sh sets it up: screenshots DIR CONFIG SKARVEL.
#include <QApplication>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "desktop/main_window.hpp"
#include "desktop/settings_dialog.hpp"
#include "desktop/snapshots_window.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) {
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  skarvel::desktop::MainWindow window(argv[2], QString::fromLocal8Bit(argv[3]));
  window.resize(980, 560);
  window.show();
  // One backup from the window, so its log and outcome show.
  window.back_up(window.config().targets.front().name);
  if (!QTest::qWaitFor([&] { return !window.running(); }, 60000)) {
    return 1;
  }
  window.refresh();
  QTest::qWait(500);
  bool ok = window.grab().save(out + "/desktop-main.png");

  auto* snapshots = new skarvel::desktop::SnapshotsWindow(&window, window.config().targets.front());
  snapshots->show();
  auto* files = snapshots->findChild<QTreeWidget*>("files");
  if (!QTest::qWaitFor([&] { return files->topLevelItemCount() > 0; }, 20000)) {
    return 1;
  }
  snapshots->browse(files->topLevelItem(0)->data(0, Qt::UserRole).toString());
  QTest::qWait(1500);
  ok = snapshots->grab().save(out + "/desktop-snapshots.png") && ok;

  skarvel::desktop::SettingsDialog settings(&window);
  settings.show();
  QTest::qWait(500);
  ok = settings.grab().save(out + "/desktop-settings.png") && ok;
  settings.findChild<QTabWidget*>("settings-tabs")->setCurrentWidget(settings.schedules());
  QTest::qWait(500);
  ok = settings.grab().save(out + "/desktop-schedules.png") && ok;
  return ok ? 0 : 1;
}
