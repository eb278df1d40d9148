/*
 * Reads the arguments, then shows the main window and runs the event loop; help, bad arguments and
 * the schedules mode return before a QApplication is made here.
 */
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <QApplication>

#include "desktop/cli.hpp"
#include "desktop/main_window.hpp"

#ifdef SKARVEL_DESKTOP_SCHEDULES
#include "desktop/schedules/apply_main.hpp"
#endif

namespace {

constexpr std::string_view usage = "usage: skarvel-desktop [-c FILE]\n"
#ifdef SKARVEL_DESKTOP_SCHEDULES
                                   "       skarvel-desktop --apply-schedules [-c FILE]\n"
#endif
    ;

} // namespace

int main(int argc, char** argv) {
  std::filesystem::path config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
#ifdef SKARVEL_DESKTOP_SCHEDULES
    // The mode gets the full argument list, including what this loop has already read.
    if (arg == "--apply-schedules") {
      return skarvel::schedules::apply_schedules(argc, argv);
    }
#endif
    // A trailing "-c" without a file falls through to the unknown argument error and status 2.
    if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      config = std::filesystem::absolute(argv[++i]);
    } else if (arg.starts_with("--config=")) {
      // The prefix is nine characters long: "--config=a.toml" leaves "a.toml", resolved against
      // the current directory.
      config = std::filesystem::absolute(std::string(arg.substr(9)));
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(usage.data(), stdout);
      return 0;
    } else {
      std::fprintf(stderr, "error: unknown argument '%s'\n%s", argv[i], usage.data());
      return 2;
    }
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("skarvel"));
  QApplication::setApplicationName(QStringLiteral("skarvel-desktop"));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.skarvel.desktop"));
  skarvel::desktop::MainWindow window(config, skarvel::desktop::locate_cli());
  window.show();
  return QApplication::exec();
}
