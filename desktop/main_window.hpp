#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>

#include "desktop/cli.hpp"
#include "engine/config.hpp"

namespace skarvel::desktop {

// The main window: one row per target (destination, last backup, next run, state) with
// "Back up now" and "Stop", the same for all targets, a progress bar for each run that goes, the
// log and the outcome. The configuration is the one the command line would use, or the file given;
// without one the window offers to write the example that `skarvel init` writes.
class MainWindow : public QMainWindow {
public:
  // `config_path` empty: looked up as the command line looks it up. `cli`: the `skarvel`
  // program that does the work.
  MainWindow(std::filesystem::path config_path, QString cli);
  ~MainWindow() override;

  // Reads the configuration again and rebuilds the rows.
  void reload();
  // The rows' history and lock states, read again.
  void refresh();

  // "Back up now" of one target, and of all.
  void back_up(const std::string& target);
  void back_up_all();
  // SIGINT to the run of one target, and of all.
  void stop(const std::string& target);
  void stop_all();

  bool running() const;
  const std::filesystem::path& config_path() const { return m_config_path; }
  const Config& config() const { return m_config; }
  const QString& cli() const { return m_cli; }

  // The arguments that start with `-c FILE` for a child command.
  QStringList with_config(const QStringList& arguments) const;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  struct Running {
    std::unique_ptr<Job> job;
    bool done_seen = false;
    QString last_error;
  };

  void build();
  void show_missing(const QString& reason);
  void write_example();
  void open_snapshots();
  void open_settings();
  void rebuild_rows();
  void read_next_runs();
  void update_row_buttons();
  void on_event(const std::string& target, const events::Event& event);
  void on_finished(const std::string& target, int exit_code, bool crashed);
  void log(const QString& line);
  // The progress bar of the target's run, made when it has none.
  QProgressBar* progress_bar(const std::string& target);
  std::string selected_target() const;

  std::filesystem::path m_config_path;
  QString m_cli;
  Config m_config;
  std::map<std::string, Running> m_runs;
  std::unique_ptr<Job> m_finished;
  // The next scheduled run of each target, as the scheduler has it ("" when none).
  std::map<std::string, QString> m_next;
  bool m_closing = false;

  QStackedWidget* m_pages = nullptr;
  QLabel* m_missing = nullptr;
  QTableWidget* m_table = nullptr;
  // One progress bar per target that runs, kept after its run until one starts alone again.
  QWidget* m_bars = nullptr;
  std::map<std::string, QProgressBar*> m_bars_of;
  QLabel* m_outcome = nullptr;
  QPlainTextEdit* m_log = nullptr;
  QPushButton* m_stop_all = nullptr;
  QTimer m_refresh;
};

} // namespace skarvel::desktop
