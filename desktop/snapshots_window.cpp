/*
 * Shows the snapshots of one target in a dialog with views of files, search results, differences
 * and space use, and restores what is selected in the files view. The data comes from running the
 * command line and parsing its JSON output in callbacks, so a method that starts a query returns
 * before its view is filled. Choosing a snapshot row drives the folder listing and the comparison
 * with the next row down. A restore goes through a chain: the selection becomes a plan of folders
 * and paths, existing files are looked up, the user confirms overwrites, and then one job per
 * folder runs in turn. The job member is set while a restore runs and keeps a second one from
 * starting.
 */
#include "desktop/snapshots_window.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

#include "desktop/main_window.hpp"
#include "desktop/model.hpp"
#include "engine/text.hpp"

namespace skarvel::desktop {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Both roles sit on column 0 of an item. Navigation and restore read them instead of the visible
// text, which may be relative to the open folder and ends in a slash for folders.
constexpr int path_role = Qt::UserRole;
constexpr int dir_role = Qt::UserRole + 1;

// An unknown size gives an empty cell, which keeps it apart from a real size of zero.
QString size_text(const std::optional<std::uint64_t>& size) {
  return size ? q(text::byte_size(*size)) : QString();
}

// The item is created without a parent, so the caller has to hand it to a tree or a parent item,
// which then owns it. The shown name and the stored path are separate because a folder listing
// displays relative names while later commands need the path from the snapshot's root.
QTreeWidgetItem* entry_item(const events::Entry& entry, const QString& shown) {
  auto* item = new QTreeWidgetItem({shown, size_text(entry.size), q(entry.mtime), q(entry.mode)});
  item->setData(0, path_role, q(entry.path));
  item->setData(0, dir_role, entry.is_dir());
  // The slash is for display only; the stored path stays as the entry gave it.
  if (entry.is_dir()) {
    item->setText(0, shown + QLatin1Char('/'));
  }
  return item;
}

// A path of a listing, which names its entries from the folder listed.
std::string joined(const std::string& folder, const std::string& path) {
  return folder.empty() ? path : folder + "/" + path;
}

// How many of the files a confirmation names before it says how many more.
constexpr qsizetype named_at_most = 20;

} // namespace

// Builds the widgets first and asks for data last. The row signal is connected before the other
// views exist, which works because the list stays empty until the reload at the end.
SnapshotsWindow::SnapshotsWindow(MainWindow* main, Target target)
    : QDialog(main), m_main(main), m_target(std::move(target)) {
  setObjectName(QStringLiteral("snapshots"));
  // The title reads the member because the parameter has already been moved from.
  setWindowTitle(QStringLiteral("Snapshots of %1").arg(q(m_target.name)));
  resize(1000, 620);
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  m_snapshots = new QListWidget(splitter);
  m_snapshots->setObjectName(QStringLiteral("snapshot-list"));
  m_snapshots->setMaximumWidth(260);
  QObject::connect(m_snapshots, &QListWidget::currentRowChanged, this,
                   [this](int) { snapshot_changed(); });

  auto* tabs = new QTabWidget(splitter);
  tabs->setObjectName(QStringLiteral("views"));
  const QStringList columns = {QStringLiteral("Name"), QStringLiteral("Size"),
                               QStringLiteral("Modified"), QStringLiteral("Mode")};

  auto* files_page = new QWidget(tabs);
  auto* files_layout = new QVBoxLayout(files_page);
  auto* where_bar = new QHBoxLayout();
  auto* up = new QPushButton(QStringLiteral("Up"), files_page);
  up->setObjectName(QStringLiteral("up"));
  m_where = new QLabel(files_page);
  m_where->setObjectName(QStringLiteral("where"));
  where_bar->addWidget(up);
  where_bar->addWidget(m_where, 1);
  files_layout->addLayout(where_bar);
  m_files = new QTreeWidget(files_page);
  m_files->setObjectName(QStringLiteral("files"));
  m_files->setHeaderLabels(columns);
  m_files->setRootIsDecorated(false);
  // Several rows can be selected at once, and a restore takes all of them.
  m_files->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_files->header()->setStretchLastSection(false);
  m_files->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (const int column : {1, 2, 3}) {
    m_files->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  files_layout->addWidget(m_files);
  // Going up cuts the path at its last slash: "docs/old" becomes "docs", and "docs", having no
  // slash, becomes the empty path that stands for the root. At the root this lists the root again.
  QObject::connect(up, &QPushButton::clicked, this, [this] {
    const qsizetype slash = m_path.lastIndexOf(QLatin1Char('/'));
    browse(slash < 0 ? QString() : m_path.left(slash));
  });
  QObject::connect(m_files, &QTreeWidget::itemDoubleClicked, this,
                   [this](QTreeWidgetItem* item, int) {
                     if (item->data(0, dir_role).toBool()) {
                       browse(item->data(0, path_role).toString());
                     }
                   });
  tabs->addTab(files_page, QStringLiteral("Files"));

  auto* search_page = new QWidget(tabs);
  auto* search_layout = new QVBoxLayout(search_page);
  auto* search_bar = new QHBoxLayout();
  m_pattern = new QLineEdit(search_page);
  m_pattern->setObjectName(QStringLiteral("pattern"));
  m_pattern->setPlaceholderText(QStringLiteral("a name or pattern, like *.odt or report*"));
  auto* go = new QPushButton(QStringLiteral("Search"), search_page);
  go->setObjectName(QStringLiteral("search"));
  search_bar->addWidget(m_pattern, 1);
  search_bar->addWidget(go);
  search_layout->addLayout(search_bar);
  m_found = new QTreeWidget(search_page);
  m_found->setObjectName(QStringLiteral("found"));
  m_found->setHeaderLabels(columns);
  search_layout->addWidget(m_found);
  // The button and the Enter key share one handler, so both search for the text as it is at that
  // moment.
  const auto start_search = [this] { search(m_pattern->text()); };
  QObject::connect(go, &QPushButton::clicked, this, start_search);
  QObject::connect(m_pattern, &QLineEdit::returnPressed, this, start_search);
  tabs->addTab(search_page, QStringLiteral("Search"));

  m_changes = new QTreeWidget(tabs);
  m_changes->setObjectName(QStringLiteral("changes"));
  m_changes->setHeaderLabels(
      {QStringLiteral("Change"), QStringLiteral("Path"), QStringLiteral("What differs")});
  m_changes->setRootIsDecorated(false);
  tabs->addTab(m_changes, QStringLiteral("Changes"));

  m_space = new QTableWidget(0, 3, tabs);
  m_space->setObjectName(QStringLiteral("space"));
  m_space->setHorizontalHeaderLabels(
      {QStringLiteral("Snapshot"), QStringLiteral("Size"), QStringLiteral("Own space")});
  m_space->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_space->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  tabs->addTab(m_space, QStringLiteral("Space"));
  splitter->addWidget(m_snapshots);
  splitter->addWidget(tabs);
  layout->addWidget(splitter, 1);

  auto* actions = new QHBoxLayout();
  auto* restore = new QPushButton(QStringLiteral("Restore to…"), this);
  restore->setObjectName(QStringLiteral("restore-to"));
  auto* original = new QPushButton(QStringLiteral("Restore to original place"), this);
  original->setObjectName(QStringLiteral("restore-original"));
  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("status"));
  m_status->setWordWrap(true);
  actions->addWidget(restore);
  actions->addWidget(original);
  actions->addWidget(m_status, 1);
  layout->addLayout(actions);
  m_log = new QPlainTextEdit(this);
  m_log->setObjectName(QStringLiteral("restore-log"));
  m_log->setReadOnly(true);
  m_log->setMaximumHeight(120);
  layout->addWidget(m_log);
  // The selection is checked before the folder dialog opens, so the user is not asked for a folder
  // with nothing to put in it. restore_to makes the same check again, without a message.
  QObject::connect(restore, &QPushButton::clicked, this, [this] {
    if (selected_paths().isEmpty()) {
      say(QStringLiteral("Select the files or folders to restore first."));
      return;
    }
    const QString folder =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Restore into"), QDir::homePath());
    // The dialog returns an empty string when the user cancels.
    if (!folder.isEmpty()) {
      restore_to(folder);
    }
  });
  QObject::connect(original, &QPushButton::clicked, this, [this] { restore_to_original(); });
  // Must stay last: the answer fills the snapshot list, and selecting a row there uses the widgets
  // made above.
  reload();
}

SnapshotsWindow::~SnapshotsWindow() = default;

// Turns {"find", "--json", "--", "*.odt"} into find, -t, the target's name, --json, --, *.odt and
// passes that to the main window's with_config. Expects the command's name as the first element;
// anything placed after "--" would be read as an operand and not as an option.
QStringList SnapshotsWindow::arguments(const QStringList& command) const {
  // The target goes right after the command's name, before any "--".
  QStringList out = command.mid(0, 1);
  out << QStringLiteral("-t") << q(m_target.name);
  out += command.mid(1);
  return m_main->with_config(out);
}

void SnapshotsWindow::say(const QString& text) { m_status->setText(text); }

// Fills the snapshot list, and through it the other views. When listing fails, the rows already in
// the list stay and the reason goes to the status line.
void SnapshotsWindow::reload() {
  say(QStringLiteral("Listing snapshots…"));
  query(this, m_main->cli(), arguments({QStringLiteral("list"), QStringLiteral("--json")}),
        [this](const QueryResult& result) {
          auto listed = events::read_list(result.out.toStdString());
          // The output is parsed whatever the exit status was. Output that cannot be parsed
          // reports the parser's message, and output that parses to no target at all reports the
          // error of the command itself.
          if (!listed || listed->empty()) {
            say(listed ? result.error_text() : q(listed.error().message()));
            return;
          }
          // The command names one target with -t, so the first element is the one wanted. It can
          // carry an error of its own even though the output parsed well.
          const auto& mine = listed->front();
          if (mine.error) {
            say(q(*mine.error));
            return;
          }
          m_snapshots->clear();
          for (const auto& name : mine.snapshots) {
            m_snapshots->addItem(q(name));
          }
          // An empty text also takes away the "Listing snapshots…" message.
          say(mine.snapshots.empty() ? QStringLiteral("No snapshots yet.") : QString());
          if (!mine.snapshots.empty()) {
            // Making the first row current fires the row signal, which loads the files and changes
            // of that snapshot; no separate call is needed.
            m_snapshots->setCurrentRow(0);
          }
          // Space use covers the whole target, so it is loaded with the list and not each time
          // another row is chosen.
          show_space();
        });
}

// An empty result means that no row is current; browse relies on this to do nothing.
QString SnapshotsWindow::selected_snapshot() const {
  const auto* item = m_snapshots->currentItem();
  return item == nullptr ? QString() : item->text();
}

// Starts again at the root, because the folder open before may not exist in the newly chosen
// snapshot.
void SnapshotsWindow::snapshot_changed() {
  browse(QString());
  show_changes();
}

// Lists one folder of the current snapshot, the empty path being its root. The current folder, its
// label and the rows change together and only after a good answer, so after a failure the view
// still shows the folder that "Up" starts from.
void SnapshotsWindow::browse(const QString& path) {
  const QString snapshot = selected_snapshot();
  if (snapshot.isEmpty()) {
    return;
  }
  QStringList command = {QStringLiteral("ls"), QStringLiteral("-s"), snapshot,
                         QStringLiteral("--json")};
  // The "--" lets a path that begins with a dash pass as a path. For the root no path is given at
  // all.
  if (!path.isEmpty()) {
    command << QStringLiteral("--") << path;
  }
  // The path and snapshot are captured by value, so the label names what was asked for even if the
  // selection has moved on by then.
  query(this, m_main->cli(), arguments(command), [this, path, snapshot](const QueryResult& result) {
    if (!result.ok()) {
      say(result.error_text());
      return;
    }
    auto listing = events::read_listing(result.out.toStdString());
    if (!listing) {
      say(q(listing.error().message()));
      return;
    }
    m_path = path;
    m_where->setText(QStringLiteral("%1:/%2").arg(snapshot, path));
    m_files->clear();
    // Copies each entry because its path is rewritten: in the folder "docs/old" an entry "a.txt"
    // keeps that as its shown name and stores "docs/old/a.txt", which is what opening a subfolder
    // and restoring use.
    for (events::Entry entry : listing->entries) {
      const QString shown = q(entry.path);
      entry.path = joined(listing->path, entry.path);
      m_files->addTopLevelItem(entry_item(entry, shown));
    }
  });
}

// Looks through the target's snapshots, not just the selected one, as no -s is passed. A blank
// pattern is ignored, but the spaces around any other pattern are kept.
void SnapshotsWindow::search(const QString& pattern) {
  if (pattern.trimmed().isEmpty()) {
    return;
  }
  query(
      this, m_main->cli(),
      arguments({QStringLiteral("find"), QStringLiteral("--json"), QStringLiteral("--"), pattern}),
      [this](const QueryResult& result) {
        auto found = events::read_find(result.out.toStdString());
        // When the command succeeded, this branch can only mean that parsing failed, so reading
        // the parser's error is valid. A failed command reports its own error instead, even if its
        // output parsed. show_changes and plan_restore choose their message in the same way.
        if (!result.ok() || !found) {
          say(result.ok() ? q(found.error().message()) : result.error_text());
          return;
        }
        m_found->clear();
        std::size_t count = 0;
        for (const auto& snapshot : *found) {
          // Snapshots without a match get no heading; if none has one, the tree stays empty and
          // the status says "0 matches".
          if (snapshot.matches.empty()) {
            continue;
          }
          auto* top = new QTreeWidgetItem({q(snapshot.snapshot)});
          for (const auto& entry : snapshot.matches) {
            top->addChild(entry_item(entry, q(entry.path)));
            ++count;
          }
          m_found->addTopLevelItem(top);
          top->setExpanded(true);
        }
        say(QStringLiteral("%1 matches").arg(count));
      });
}

// Compares the current snapshot with the one in the row below it, the list being treated as newest
// first. With three snapshots, row 0 is compared with row 1, while row 2 is the last and has
// nothing to be compared with.
void SnapshotsWindow::show_changes() {
  const int row = m_snapshots->currentRow();
  // Cleared at once so that the changes of the snapshot selected before are not shown next to the
  // new one while the query runs.
  m_changes->clear();
  if (row < 0 || row + 1 >= m_snapshots->count()) {
    m_changes->addTopLevelItem(new QTreeWidgetItem(
        {QString(), QStringLiteral("(the oldest snapshot: nothing before it)")}));
    return;
  }
  const QString newer = m_snapshots->item(row)->text();
  const QString older = m_snapshots->item(row + 1)->text();
  // The older name goes first, so that "added" means present only in the newer snapshot.
  query(
      this, m_main->cli(),
      arguments({QStringLiteral("diff"), QStringLiteral("--json"), older, newer}),
      [this](const QueryResult& result) {
        auto changes = events::read_diff(result.out.toStdString());
        if (!result.ok() || !changes) {
          say(result.ok() ? q(changes.error().message()) : result.error_text());
          return;
        }
        // Cleared again because another answer may have filled the tree since the query began;
        // without this, the rows of two comparisons would add up.
        m_changes->clear();
        for (const auto& entry : changes->added) {
          m_changes->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("added"), q(entry.path)}));
        }
        for (const auto& entry : changes->removed) {
          m_changes->addTopLevelItem(
              new QTreeWidgetItem({QStringLiteral("removed"), q(entry.path)}));
        }
        for (const auto& changed : changes->changed) {
          QStringList what;
          for (const auto& word : changed.differs) {
            what << q(word);
          }
          m_changes->addTopLevelItem(new QTreeWidgetItem(
              {QStringLiteral("changed"), q(changed.path), what.join(QStringLiteral(", "))}));
        }
      });
}

// A failure here is silent and leaves the table as it was, since the other views work without it.
void SnapshotsWindow::show_space() {
  query(this, m_main->cli(), arguments({QStringLiteral("stats"), QStringLiteral("--json")}),
        [this](const QueryResult& result) {
          auto stats = events::read_stats(result.out.toStdString());
          if (!result.ok() || !stats) {
            return;
          }
          // One row more than there are snapshots, for the total. With three snapshots there are
          // four rows, and the counter ends the loop at 3, the index of the last one.
          m_space->setRowCount(static_cast<int>(stats->snapshots.size()) + 1);
          int row = 0;
          for (const auto& usage : stats->snapshots) {
            m_space->setItem(row, 0, new QTableWidgetItem(q(usage.snapshot)));
            m_space->setItem(row, 1, new QTableWidgetItem(q(text::byte_size(usage.size))));
            m_space->setItem(row, 2, new QTableWidgetItem(q(text::byte_size(usage.own))));
            ++row;
          }
          m_space->setItem(row, 0, new QTableWidgetItem(QStringLiteral("Total")));
          // The total belongs to the "Own space" column and stays blank when it is not known; the
          // size column of this row has no item.
          m_space->setItem(row, 2, new QTableWidgetItem(size_text(stats->total)));
        });
}

// Reads the files view only, so selected search results take no part in a restore.
QStringList SnapshotsWindow::selected_paths() const {
  QStringList paths;
  for (const auto* item : m_files->selectedItems()) {
    paths << item->data(0, path_role).toString();
  }
  return paths;
}

// Does nothing while another restore runs or when nothing is selected. The chosen folder becomes a
// plan with a single step.
void SnapshotsWindow::restore_to(const QString& folder) {
  const QStringList paths = selected_paths();
  if (paths.isEmpty() || m_job) {
    return;
  }
  plan_restore({{folder, paths}});
}

// Works out for each path which folder it came from and groups paths by that folder, so each
// folder needs one restore command. Three paths, two of them from one source folder and one from
// another, make a plan of two steps.
void SnapshotsWindow::restore_to_original() {
  const QStringList paths = selected_paths();
  if (paths.isEmpty() || m_job) {
    say(paths.isEmpty() ? QStringLiteral("Select the files or folders to restore first.")
                        : QString());
    return;
  }
  std::vector<Planned> plan;
  for (const QString& path : paths) {
    const auto folder = model::original_folder(m_target, path.toStdString());
    // One path without a source ends the whole request. The plan is only collected in this loop,
    // so nothing has been written at that point.
    if (!folder) {
      say(QStringLiteral("'%1' is from no source of this target: use Restore to…").arg(path));
      return;
    }
    const QString where = q(folder->string());
    auto group = std::find_if(plan.begin(), plan.end(),
                              [&](const Planned& planned) { return planned.folder == where; });
    if (group == plan.end()) {
      plan.push_back({where, {path}});
    } else {
      group->paths << path;
    }
  }
  plan_restore(std::move(plan));
}

// Finds the existing files that the plan would overwrite, then hands both to confirm_and_restore.
// Selected files are checked right away; selected folders need a recursive listing first, one
// query each.
void SnapshotsWindow::plan_restore(std::vector<Planned> plan) {
  // The files a restore writes are what the snapshot holds at and under each selected path;
  // those that exist in the folder already are the ones it overwrites.
  const QString snapshot = selected_snapshot();
  // The plan holds paths without their kind, so the kinds are taken from the selected rows.
  std::set<QString> folders_selected;
  for (const auto* item : m_files->selectedItems()) {
    if (item->data(0, dir_role).toBool()) {
      folders_selected.insert(item->data(0, path_role).toString());
    }
  }
  // Shared pointers, because the query callbacks use these values after this function has
  // returned.
  auto overwritten = std::make_shared<QStringList>();
  const auto check = [overwritten](const QString& folder, const QString& file) {
    // A path keeps its folders below the restore folder: "docs/a.txt" restored into "/tmp/out" is
    // looked for at "/tmp/out/docs/a.txt". Existing directories do not count as overwritten.
    const QFileInfo existing(folder + QLatin1Char('/') + file);
    if (existing.exists() && !existing.isDir()) {
      *overwritten << existing.filePath();
    }
  };
  std::vector<std::pair<QString, QString>> listed; // (restore folder, folder of the snapshot)
  for (const Planned& planned : plan) {
    for (const QString& path : planned.paths) {
      if (folders_selected.contains(path)) {
        listed.emplace_back(planned.folder, path);
      } else {
        check(planned.folder, path);
      }
    }
  }
  // Counts the listings still awaited plus one for this function itself, so the confirmation
  // cannot come before the last query is started. With two folders it starts at 3: the call at the
  // end makes it 2 and the two answers bring it to 0. With files only it starts at 1, and the call
  // at the end goes straight on.
  auto pending = std::make_shared<std::size_t>(listed.size() + 1);
  auto failed = std::make_shared<QString>();
  auto shared_plan = std::make_shared<std::vector<Planned>>(std::move(plan));
  const auto finish = [this, pending, overwritten, failed, shared_plan] {
    if (--*pending > 0) {
      return;
    }
    // A recorded failure stops the restore, because the list of overwritten files would be
    // incomplete. If several listings fail, the last one to answer gives the message.
    if (!failed->isEmpty()) {
      say(*failed);
      return;
    }
    // The count and the names shown to the user are of distinct files.
    overwritten->removeDuplicates();
    confirm_and_restore(*shared_plan, *overwritten);
  };
  say(QStringLiteral("Looking at what the restore would write…"));
  for (const auto& [folder, path] : listed) {
    query(this, m_main->cli(),
          arguments({QStringLiteral("ls"), QStringLiteral("-s"), snapshot, QStringLiteral("-R"),
                     QStringLiteral("--json"), QStringLiteral("--"), path}),
          [folder, check, failed, finish](const QueryResult& result) {
            auto listing = events::read_listing(result.out.toStdString());
            if (!result.ok() || !listing) {
              *failed = result.ok() ? q(listing.error().message()) : result.error_text();
            } else {
              for (const auto& entry : listing->entries) {
                if (!entry.is_dir()) {
                  check(folder, q(joined(listing->path, entry.path)));
                }
              }
            }
            // Called after a failure too; otherwise the count would never reach zero and the
            // restore would hang without a message.
            finish();
          });
  }
  finish();
}

// Goes straight to the restore when nothing would be overwritten; otherwise only the "Overwrite"
// button leads there.
void SnapshotsWindow::confirm_and_restore(std::vector<Planned> plan,
                                          const QStringList& overwritten) {
  if (overwritten.isEmpty()) {
    run_restore(std::move(plan));
    return;
  }
  QStringList named = overwritten.mid(0, named_at_most);
  // With 23 files, 20 are named and the last line reads "… and 3 more".
  if (overwritten.size() > named_at_most) {
    named << QStringLiteral("… and %1 more").arg(overwritten.size() - named_at_most);
  }
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Overwrite files?"),
                              QStringLiteral("Restoring overwrites %1 existing file(s):\n\n%2")
                                  .arg(overwritten.size())
                                  .arg(named.join(QLatin1Char('\n'))),
                              QMessageBox::Cancel, this);
  box->setObjectName(QStringLiteral("confirm-overwrite"));
  auto* overwrite = box->addButton(QStringLiteral("Overwrite"), QMessageBox::DestructiveRole);
  overwrite->setObjectName(QStringLiteral("overwrite"));
  // Pressing Enter without choosing a button cancels, so files are not overwritten by accident.
  box->setDefaultButton(QMessageBox::Cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The box does not block, so the plan is copied into the handler, which runs after this function
  // has returned. Closing the box in any way other than "Overwrite" restores nothing.
  QObject::connect(box, &QMessageBox::finished, this, [this, box, overwrite, plan](int) {
    if (box->clickedButton() == overwrite) {
      run_restore(plan);
    } else {
      say(QStringLiteral("Nothing restored."));
    }
  });
  box->open();
}

// Runs the first step of the plan and keeps the rest for the job's finish handler, which calls
// this function again. An empty plan ends the chain.
void SnapshotsWindow::run_restore(std::vector<Planned> plan) {
  if (plan.empty()) {
    return;
  }
  const Planned next = plan.front();
  plan.erase(plan.begin());
  QStringList command = {QStringLiteral("restore"), QStringLiteral("-s"), selected_snapshot(),
                         QStringLiteral("--to"),    next.folder,          QStringLiteral("--json")};
  // Added only for a folder that exists and holds something. By this point the files to be
  // overwritten have been looked up and, if there were any, agreed to.
  if (QDir(next.folder).exists() && !QDir(next.folder).isEmpty()) {
    command << QStringLiteral("--force");
  }
  for (const QString& path : next.paths) {
    command << QStringLiteral("--path") << path;
  }
  const QStringList args = arguments(command);
  m_log->appendPlainText(QStringLiteral("$ skarvel %1").arg(args.join(QLatin1Char(' '))));
  say(QStringLiteral("Restoring into %1…").arg(next.folder));
  // Keeps the latest line given to the job's second handler, to serve as the reason if the job
  // fails.
  auto last_error = std::make_shared<QString>();
  m_job = std::make_unique<Job>(
      m_main->cli(), args,
      Job::Handlers{[this](const events::Event& event) {
                      if (const auto* done = std::get_if<events::Done>(&event)) {
                        say(q(events::summary(*done)));
                      } else if (const auto* output = std::get_if<events::ToolOutput>(&event)) {
                        m_log->appendPlainText(q(output->line));
                      } else if (const auto* other = std::get_if<events::Other>(&event)) {
                        m_log->appendPlainText(q(other->text));
                      }
                    },
                    [this, last_error](const QString& line) {
                      m_log->appendPlainText(line);
                      *last_error = line;
                    },
                    [this, plan, next, last_error](int code, bool) {
                      // The handler belongs to the job that is calling it, so deleting the job
                      // here would destroy the running closure and its captured plan. The job is
                      // released, which also marks the window as free for the next restore, and is
                      // deleted once control is back in the event loop.
                      Job* finished = m_job.release();
                      QTimer::singleShot(0, [finished] { delete finished; });
                      // A failure drops the remaining steps; folders restored earlier in the plan
                      // stay as they are.
                      if (code != 0) {
                        QString reason = *last_error;
                        if (reason.startsWith(QStringLiteral("error: "))) {
                          // The prefix is seven characters long with its space, so "error: disk
                          // full" is shown as "Restore failed: disk full".
                          reason = reason.mid(7);
                        }
                        say(QStringLiteral("Restore failed: %1")
                                .arg(reason.isEmpty()
                                         ? QStringLiteral("skarvel exited with status %1").arg(code)
                                         : reason));
                        return;
                      }
                      say(QStringLiteral("Restored into %1.").arg(next.folder));
                      // The job member is already empty here, so the next step can put its own job
                      // there. After the last step the plan is empty and the call returns at once,
                      // leaving the success message in place.
                      run_restore(plan);
                    }});
  m_job->start();
}

} // namespace skarvel::desktop
