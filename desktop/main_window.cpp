/*
 * Runs the main window: a table of the configured targets, with one command line job per running
 * backup. reload reads the configuration and rebuilds the rows; refresh, called on a timer and
 * when runs begin or end, fills in what changes. back_up puts a job into m_runs, its events pass
 * through on_event to the log, the bars and the outcome line, and on_finished takes it out again.
 * An entry in m_runs decides a target's buttons and "running" state, and whether closing ends the
 * program or only hides the window.
 */
#include "desktop/main_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QSettings>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "desktop/model.hpp"
#include "desktop/settings_dialog.hpp"
#include "desktop/snapshots_window.hpp"
#include "engine/history.hpp"
#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/process.hpp"

#ifdef SKARVEL_DESKTOP_SCHEDULES
#include <QDateTime>

#include "desktop/schedules/apply.hpp"
#endif

namespace skarvel::desktop {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// What the window remembers (its size), in "skarvel-desktop.conf" beside the user's
// configuration file, wherever the environment puts that now.
std::unique_ptr<QSettings> remembered() {
  // Without a user configuration path the file name stays relative, so it lands in the working
  // directory. QSettings cannot be copied or moved, hence the pointer.
  const auto user = paths::user_config_file();
  const std::filesystem::path file = user ? user->parent_path() / "skarvel-desktop.conf"
                                          : std::filesystem::path("skarvel-desktop.conf");
  return std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat);
}

// The order must match the header labels set in build, and the table is created with exactly these
// six columns.
enum Column { name_column, label_column, last_column, next_column, state_column, action_column };

} // namespace

// build has to come first, since reload writes to the pages, the table and the outcome label. With
// no stored geometry restoreGeometry gets an empty array and returns false, which leads to the
// default size.
MainWindow::MainWindow(std::filesystem::path config_path, QString cli)
    : m_config_path(std::move(config_path)), m_cli(std::move(cli)) {
  setWindowTitle(QStringLiteral("Skarvel backups"));
  build();
  if (!restoreGeometry(remembered()->value(QStringLiteral("main/geometry")).toByteArray())) {
    resize(900, 600);
  }
  reload();
  m_refresh.setInterval(2000);
  QObject::connect(&m_refresh, &QTimer::timeout, this, [this] { refresh(); });
  m_refresh.start();
}

MainWindow::~MainWindow() = default;

// Page 0 is the one for a missing configuration and page 1 the table with the log. reload and
// show_missing switch by these numbers, so the order of the two addWidget calls on m_pages
// matters.
void MainWindow::build() {
  m_pages = new QStackedWidget(this);
  setCentralWidget(m_pages);

  auto* missing_page = new QWidget(m_pages);
  auto* missing_layout = new QVBoxLayout(missing_page);
  m_missing = new QLabel(missing_page);
  m_missing->setObjectName(QStringLiteral("missing"));
  m_missing->setWordWrap(true);
  auto* example = new QPushButton(QStringLiteral("Write the example configuration"), missing_page);
  example->setObjectName(QStringLiteral("write-example"));
  QObject::connect(example, &QPushButton::clicked, this, [this] { write_example(); });
  missing_layout->addStretch();
  missing_layout->addWidget(m_missing);
  missing_layout->addWidget(example, 0, Qt::AlignHCenter);
  missing_layout->addStretch();
  m_pages->addWidget(missing_page);

  auto* main_page = new QWidget(m_pages);
  auto* layout = new QVBoxLayout(main_page);
  auto* bar = new QHBoxLayout();
  // Adds a button at the end of the bar, so the order of the calls is the order on screen; the
  // stretch between them pushes the later buttons to the right. Only the "Stop all" pointer is
  // kept, because update_row_buttons enables and disables it.
  const auto button = [&](const QString& text, const QString& name, auto slot) {
    auto* b = new QPushButton(text, main_page);
    b->setObjectName(name);
    QObject::connect(b, &QPushButton::clicked, this, slot);
    bar->addWidget(b);
    return b;
  };
  button(QStringLiteral("Back up all"), QStringLiteral("backup-all"), [this] { back_up_all(); });
  m_stop_all =
      button(QStringLiteral("Stop all"), QStringLiteral("stop-all"), [this] { stop_all(); });
  bar->addStretch();
  button(QStringLiteral("Snapshots…"), QStringLiteral("open-snapshots"),
         [this] { open_snapshots(); });
  button(QStringLiteral("Settings…"), QStringLiteral("open-settings"), [this] { open_settings(); });
  button(QStringLiteral("Reload"), QStringLiteral("reload"), [this] { reload(); });
  layout->addLayout(bar);

  auto* splitter = new QSplitter(Qt::Vertical, main_page);
  m_table = new QTableWidget(0, 6, splitter);
  m_table->setObjectName(QStringLiteral("targets"));
  m_table->setHorizontalHeaderLabels({QStringLiteral("Target"), QStringLiteral("Destination"),
                                      QStringLiteral("Last backup"), QStringLiteral("Next run"),
                                      QStringLiteral("State"), QString()});
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->verticalHeader()->hide();
  for (const int column : {name_column, label_column, next_column, state_column, action_column}) {
    m_table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  m_table->horizontalHeader()->setSectionResizeMode(last_column, QHeaderView::Stretch);
  QObject::connect(m_table, &QTableWidget::cellDoubleClicked, this,
                   [this](int, int) { open_snapshots(); });

  auto* bottom = new QWidget(splitter);
  auto* bottom_layout = new QVBoxLayout(bottom);
  bottom_layout->setContentsMargins(0, 0, 0, 0);
  m_bars = new QWidget(bottom);
  m_bars->setObjectName(QStringLiteral("progress"));
  auto* bars_layout = new QVBoxLayout(m_bars);
  bars_layout->setContentsMargins(0, 0, 0, 0);
  bars_layout->setSpacing(2);
  // This bar belongs to no target and is not in m_bars_of. The first back_up clears it away with
  // the rest of the layout.
  bars_layout->addWidget(new QProgressBar(m_bars));
  m_outcome = new QLabel(bottom);
  m_outcome->setObjectName(QStringLiteral("outcome"));
  m_outcome->setWordWrap(true);
  m_outcome->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_log = new QPlainTextEdit(bottom);
  m_log->setObjectName(QStringLiteral("log"));
  m_log->setReadOnly(true);
  // Beyond this many lines the oldest are dropped, so long runs with much tool output do not grow
  // the log without limit.
  m_log->setMaximumBlockCount(20000);
  m_log->setFont(QFont(QStringLiteral("monospace")));
  bottom_layout->addWidget(m_bars);
  bottom_layout->addWidget(m_outcome);
  bottom_layout->addWidget(m_log);
  splitter->addWidget(m_table);
  splitter->addWidget(bottom);
  layout->addWidget(splitter);
  m_pages->addWidget(main_page);
}

// The option goes before the subcommand, and naming the file each time makes the command use the
// configuration this window shows rather than look for one itself.
QStringList MainWindow::with_config(const QStringList& arguments) const {
  QStringList out{QStringLiteral("-c"), QString::fromStdString(m_config_path.string())};
  out += arguments;
  return out;
}

// Ends in one of three states: the missing page, the main page with an empty table and the error
// as outcome, or the main page with the loaded targets. Runs under way are not touched, since
// m_runs is keyed by target name and not by row.
void MainWindow::reload() {
  if (m_config_path.empty()) {
    auto found = paths::find_config();
    if (!found) {
      show_missing(q(found.error().message()));
      return;
    }
    // The found path is kept, so later reloads read the same file instead of searching again.
    m_config_path = std::filesystem::absolute(*found);
  }
  auto loaded = Config::load(m_config_path);
  if (!loaded) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as present
    // and its load error is shown on the main page. Only a path with nothing at it leads to the
    // offer of an example.
    if (!std::filesystem::exists(std::filesystem::symlink_status(m_config_path, ec))) {
      show_missing(q(loaded.error().message()));
      return;
    }
    m_pages->setCurrentIndex(1);
    m_config = Config{};
    rebuild_rows();
    m_outcome->setText(q(loaded.error().message()));
    return;
  }
  m_config = std::move(*loaded);
  m_pages->setCurrentIndex(1);
  setWindowTitle(QStringLiteral("Skarvel backups — %1").arg(q(m_config_path.string())));
  rebuild_rows();
}

void MainWindow::show_missing(const QString& reason) {
  m_missing->setText(
      QStringLiteral("%1\n\nThe example configuration that `skarvel init` writes can be put at "
                     "%2, to edit in Settings.")
          .arg(reason, q(model::default_config_path().string())));
  m_pages->setCurrentIndex(0);
}

// Creates the directory, then lets the command line's own `init` write the file. A failure at
// either step replaces the text of the missing page and leaves the page open for another try.
void MainWindow::write_example() {
  const std::filesystem::path path = m_config_path.empty()
                                         ? std::filesystem::absolute(model::default_config_path())
                                         : m_config_path;
  if (auto made = io::make_private_dirs(path.parent_path()); !made) {
    m_missing->setText(q(std::move(made)
                             .error()
                             .context("could not create {}", path.parent_path().string())
                             .message()));
    return;
  }
  query(this, m_cli, {QStringLiteral("-c"), q(path.string()), QStringLiteral("init")},
        [this, path](const QueryResult& result) {
          if (!result.ok()) {
            m_missing->setText(result.error_text());
            return;
          }
          // The path is adopted only once `init` has succeeded, so a failed attempt leaves
          // m_config_path as it was. It is captured by value because the callback must not rely on
          // this function's locals.
          m_config_path = path;
          reload();
        });
}

// Fills m_next with the soonest run of each target as display text. It is called when the rows are
// rebuilt, not on the timer, as each schedule is looked up through the process runner; refresh
// only shows the kept text. In a build without schedules the map just stays empty.
void MainWindow::read_next_runs() {
  m_next.clear();
#ifdef SKARVEL_DESKTOP_SCHEDULES
  const auto found = schedules::setup_for(m_config_path);
  if (!found) {
    return;
  }
  const schedules::Setup& setup = found->setup;
  const std::time_t now = std::time(nullptr);
  std::map<std::string, std::time_t> soonest;
  for (const Schedule& schedule : m_config.schedules) {
    auto next = schedules::next_run(setup, schedule, process::default_runner(), now);
    // A lookup that fails and a schedule with no coming run are both passed over, so one of them
    // does not hide the target's other schedules.
    if (!next || !*next) {
      continue;
    }
    // emplace leaves an existing entry alone and returns it. With times 100 and then 50 for one
    // target, the second call adds nothing and the comparison lowers the entry to 50.
    auto [at, added] = soonest.emplace(schedule.target, **next);
    if (!added && **next < at->second) {
      at->second = **next;
    }
  }
  for (const auto& [target, when] : soonest) {
    m_next[target] =
        QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
#endif
}

// Creates every item and button that refresh and update_row_buttons later look up, so it must run
// whenever m_config is replaced. The texts other than the name start empty and are filled by the
// refresh at the end.
void MainWindow::rebuild_rows() {
  m_table->setRowCount(static_cast<int>(m_config.targets.size()));
  for (int row = 0; row < m_table->rowCount(); ++row) {
    // A copy, because the button handlers outlive this m_config: a reload replaces the targets,
    // and a reference into them would dangle.
    const std::string name = m_config.targets[static_cast<std::size_t>(row)].name;
    m_table->setItem(row, name_column, new QTableWidgetItem(q(name)));
    for (int column : {label_column, last_column, next_column, state_column}) {
      m_table->setItem(row, column, new QTableWidgetItem());
    }
    auto* actions = new QWidget(m_table);
    auto* layout = new QHBoxLayout(actions);
    layout->setContentsMargins(2, 0, 2, 0);
    auto* start = new QPushButton(QStringLiteral("Back up now"), actions);
    // update_row_buttons finds the buttons by these names, so the prefixes must be the same in
    // both places.
    start->setObjectName(q("backup:" + name));
    auto* halt = new QPushButton(QStringLiteral("Stop"), actions);
    halt->setObjectName(q("stop:" + name));
    QObject::connect(start, &QPushButton::clicked, this, [this, name] { back_up(name); });
    QObject::connect(halt, &QPushButton::clicked, this, [this, name] { stop(name); });
    layout->addWidget(start);
    layout->addWidget(halt);
    m_table->setCellWidget(row, action_column, actions);
  }
  read_next_runs();
  // Gives the selection a starting row without moving one the user has already made.
  if (m_table->rowCount() > 0 && m_table->currentRow() < 0) {
    m_table->selectRow(0);
  }
  refresh();
}

// Rewrites the changing cells in place, leaving the items, the buttons and the selection as they
// are. The items must exist already, since item() gives null for a cell never set.
void MainWindow::refresh() {
  if (m_config_path.empty()) {
    return;
  }
  const auto history = history::read(m_config_path);
  // A history that cannot be read counts as empty, so the targets stay listed. Row i of the model
  // is written to table row i, which relies on both following the order of m_config.targets.
  const auto rows = model::rows(m_config, history ? *history : history::History{});
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(m_table->rowCount());
       ++i) {
    const auto& row = rows[i];
    const int r = static_cast<int>(i);
    m_table->item(r, label_column)->setText(q(row.label));
    m_table->item(r, last_column)->setText(q(model::last_result(row.last)));
    m_table->item(r, last_column)->setToolTip(row.last ? q(row.last->detail) : QString());
    const auto next = m_next.find(row.name);
    m_table->item(r, next_column)->setText(next == m_next.end() ? QString() : next->second);
    QString state;
    // A run of this window takes precedence: "busy" is shown only when the model reports the
    // target busy and m_runs has no entry for it.
    if (m_runs.contains(row.name)) {
      state = QStringLiteral("running");
    } else if (row.busy) {
      state = QStringLiteral("busy");
    }
    m_table->item(r, state_column)->setText(state);
  }
  update_row_buttons();
}

void MainWindow::update_row_buttons() {
  for (const Target& target : m_config.targets) {
    // Only runs started here count. A target shown as "busy" keeps its start button enabled and
    // its stop button disabled, as there is no job here to stop.
    const bool ours = m_runs.contains(target.name);
    if (auto* start = findChild<QPushButton*>(q("backup:" + target.name))) {
      start->setEnabled(!ours);
    }
    if (auto* halt = findChild<QPushButton*>(q("stop:" + target.name))) {
      halt->setEnabled(ours);
    }
  }
  m_stop_all->setEnabled(!m_runs.empty());
}

// Starts one backup, or does nothing if this window already runs one for the target. The entry in
// m_runs is made before the job starts, because the handlers look it up by name.
void MainWindow::back_up(const std::string& target) {
  if (m_runs.contains(target)) {
    return;
  }
  const QStringList arguments = with_config(
      {QStringLiteral("run"), QStringLiteral("-t"), q(target), QStringLiteral("--json")});
  log(QStringLiteral("$ skarvel %1").arg(arguments.join(QLatin1Char(' '))));
  Running& running = m_runs[target];
  running.job = std::make_unique<Job>(
      m_cli, arguments,
      Job::Handlers{
          [this, target](const events::Event& event) { on_event(target, event); },
          [this, target](const QString& line) {
            log(QStringLiteral("[%1] %2").arg(q(target), line));
            // Only the latest such line is kept; on_finished uses it as the reason when the run
            // ends without a "done" event.
            if (auto it = m_runs.find(target); it != m_runs.end()) {
              it->second.last_error = line;
            }
          },
          [this, target](int code, bool crashed) { on_finished(target, code, crashed); }});
  // The entry of this run is already in the map, so a size of one means no other run is active. A
  // layout item does not own its widget, so both are deleted, and m_bars_of is cleared with them
  // because it points to the same bars.
  if (m_runs.size() == 1) {
    // Nothing else runs: the bars of the runs before make way for this one.
    while (QLayoutItem* item = m_bars->layout()->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    m_bars_of.clear();
  }
  QProgressBar* bar = progress_bar(target);
  bar->setRange(0, 100);
  bar->setValue(0);
  m_outcome->setText(QStringLiteral("%1: backing up…").arg(q(target)));
  // Started last, when the bar and the outcome text are in place, so that early events are not
  // overwritten by the initial state.
  running.job->start();
  refresh();
}

// Returns the target's bar, making it on first use. A reference to the map's slot is taken, so
// assigning the new bar also stores it; a slot just added holds null.
QProgressBar* MainWindow::progress_bar(const std::string& target) {
  auto* layout = m_bars->layout();
  QProgressBar*& bar = m_bars_of[target];
  if (bar == nullptr) {
    bar = new QProgressBar(m_bars);
    bar->setObjectName(q("progress:" + target));
    // Qt replaces %p with the percentage, so a target "nas" at 25 shows "nas: 25%".
    bar->setFormat(QStringLiteral("%1: %p%").arg(q(target)));
    layout->addWidget(bar);
  }
  return bar;
}

// The backups run side by side. Targets already running are skipped by the check in back_up.
void MainWindow::back_up_all() {
  for (const Target& target : m_config.targets) {
    back_up(target.name);
  }
}

// Only asks the job to stop. The entry stays in m_runs, and the target counts as running, until
// on_finished is called.
void MainWindow::stop(const std::string& target) {
  if (auto it = m_runs.find(target); it != m_runs.end()) {
    log(QStringLiteral("[%1] stopping…").arg(q(target)));
    it->second.job->stop();
  }
}

void MainWindow::stop_all() {
  for (auto& [name, running] : m_runs) {
    running.job->stop();
  }
}

bool MainWindow::running() const { return !m_runs.empty(); }

// Handles one event of a run. The lambda is instantiated for each alternative of the variant, and
// the final branch takes those not named before it, which therefore must have a `text` member: a
// new event type without one does not compile until it gets its own branch.
void MainWindow::on_event(const std::string& target, const events::Event& event) {
  const QString who = q(target);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::TargetStarted>) {
          log(QStringLiteral("[%1] → %2").arg(q(e.target), q(e.label)));
        } else if constexpr (std::is_same_v<E, events::ToolStarted>) {
          QStringList argv;
          for (const auto& word : e.argv) {
            argv << q(word);
          }
          log(QStringLiteral("[%1] $ %2").arg(who, argv.join(QLatin1Char(' '))));
        } else if constexpr (std::is_same_v<E, events::ToolOutput>) {
          // Both values go into a single arg call, so a "%1" or "%2" inside the tool's line is
          // printed as it stands.
          log(QStringLiteral("[%1] %2").arg(who, q(e.line)));
        } else if constexpr (std::is_same_v<E, events::Progress>) {
          QProgressBar* bar = progress_bar(target);
          // The tool's own percentage is preferred. Otherwise it is worked out from the bytes, 50
          // of 200 giving 25, and capped at 100 for a transfer that exceeds its announced total.
          // With neither, or a total of zero, the range 0 to 0 makes Qt show a busy bar.
          if (e.percent) {
            bar->setRange(0, 100);
            bar->setValue(static_cast<int>(*e.percent));
          } else if (e.total && *e.total > 0) {
            bar->setRange(0, 100);
            bar->setValue(static_cast<int>(std::min<std::uint64_t>(100, e.bytes * 100 / *e.total)));
          } else {
            bar->setRange(0, 0);
          }
        } else if constexpr (std::is_same_v<E, events::Check>) {
          log(QStringLiteral("[%1] %2").arg(who, q(events::check_line(e))));
        } else if constexpr (std::is_same_v<E, events::SnapshotMade>) {
          log(QStringLiteral("[%1] snapshot %2").arg(who, q(e.name)));
        } else if constexpr (std::is_same_v<E, events::PrunePlan>) {
          QStringList deleted;
          for (const auto& name : e.deleted) {
            deleted << q(name);
          }
          log(QStringLiteral("[%1] retention keeps %2 snapshot(s), %3 %4")
                  .arg(who)
                  .arg(e.kept.size())
                  .arg(e.dry_run ? QStringLiteral("would delete") : QStringLiteral("deletes"))
                  .arg(deleted.isEmpty() ? QStringLiteral("none") : deleted.join(", ")));
        } else if constexpr (std::is_same_v<E, events::Pruned>) {
          for (const auto& name : e.deleted) {
            log(QStringLiteral("[%1] pruned %2").arg(who, q(name)));
          }
        } else if constexpr (std::is_same_v<E, events::Restored>) {
          log(QStringLiteral("[%1] restored %2 into %3").arg(who, q(e.snapshot), q(e.to)));
        } else if constexpr (std::is_same_v<E, events::Warning>) {
          log(QStringLiteral("[%1] warning: %2").arg(who, q(e.message)));
        } else if constexpr (std::is_same_v<E, events::Done>) {
          const QString text = QStringLiteral("%1: %2").arg(who, q(events::summary(e)));
          log(QStringLiteral("[%1] %2").arg(who, q(events::summary(e))));
          m_outcome->setText(text);
          QProgressBar* bar = progress_bar(target);
          // The range is restored first, in case the bar was in its busy state. Success fills the
          // bar, while a failed run does not.
          bar->setRange(0, 100);
          bar->setValue(e.ok ? 100 : bar->value());
          if (auto it = m_runs.find(target); it != m_runs.end()) {
            // Tells on_finished that the outcome line already holds the summary and must not be
            // replaced by a fallback reason.
            it->second.done_seen = true;
          }
        } else {
          // A finding of a probe, or a line that is no event.
          log(QStringLiteral("[%1] %2").arg(who, q(e.text)));
        }
      },
      event);
}

// Closes the books on a run once its process has ended. Without a "done" event the outcome is, in
// this order, the last line kept as error, a note on the crash, or the exit status.
void MainWindow::on_finished(const std::string& target, int exit_code, bool crashed) {
  auto it = m_runs.find(target);
  if (it == m_runs.end()) {
    return;
  }
  if (!it->second.done_seen) {
    QString reason = it->second.last_error;
    // The prefix is seven characters long, so "error: no such target" becomes "no such target".
    if (reason.startsWith(QStringLiteral("error: "))) {
      reason = reason.mid(7);
    }
    if (reason.isEmpty()) {
      reason = crashed ? QStringLiteral("skarvel stopped unexpectedly")
                       : QStringLiteral("skarvel exited with status %1").arg(exit_code);
    }
    m_outcome->setText(QStringLiteral("%1: %2").arg(q(target), reason));
  }
  // A maximum of zero is the busy state from on_event; left so, the bar would keep moving after
  // the run has ended.
  if (QProgressBar* bar = progress_bar(target); bar->maximum() == 0) {
    bar->setRange(0, 100);
  }
  // The job's handlers are on the stack of its own signal: it goes when the next run ends or
  // with the window, never by a timer that the end of the program would leave pending.
  m_finished = std::move(it->second.job);
  // The entry must be gone before refresh, which would otherwise still show the target as running,
  // and before the test below, which waits for the last run.
  m_runs.erase(it);
  refresh();
  if (m_closing && m_runs.empty()) {
    // The window is gone already; the program ends with the last run it started.
    QCoreApplication::quit();
  }
}

void MainWindow::log(const QString& line) { m_log->appendPlainText(line); }

// Falls back to the first target when no valid row is current, and to an empty name when no
// targets are configured.
std::string MainWindow::selected_target() const {
  const int row = m_table->currentRow();
  if (row < 0 || row >= static_cast<int>(m_config.targets.size())) {
    return m_config.targets.empty() ? std::string() : m_config.targets.front().name;
  }
  return m_config.targets[static_cast<std::size_t>(row)].name;
}

void MainWindow::open_snapshots() {
  const std::string name = selected_target();
  const Target* target = m_config.target(name);
  // Covers a name the configuration does not know, as with an empty table, where a double click is
  // impossible but the button can still be pressed.
  if (target == nullptr) {
    return;
  }
  auto* window = new SnapshotsWindow(this, *target);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
}

void MainWindow::open_settings() {
  auto* dialog = new SettingsDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The signal comes however the dialog is left, so the configuration is read again after a cancel
  // too. show returns at once, which is why the reload hangs on the signal instead of following
  // the call.
  QObject::connect(dialog, &QDialog::finished, this, [this] { reload(); });
  dialog->show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  const auto settings = remembered();
  settings->setValue(QStringLiteral("main/geometry"), saveGeometry());
  // Writes the file out now, so that it is there when its permissions are set.
  settings->sync();
  // Like every file of ours, private.
  QFile::setPermissions(settings->fileName(), QFile::ReadOwner | QFile::WriteOwner);
  // The geometry is saved before this test, as the later end through on_finished quits without
  // saving it. Ignoring the event keeps the window object, and with it the jobs and their
  // handlers, alive while hidden.
  if (!m_runs.empty()) {
    // The runs go on: the window goes, the program stays until they end.
    m_closing = true;
    hide();
    event->ignore();
    return;
  }
  event->accept();
}

} // namespace skarvel::desktop
