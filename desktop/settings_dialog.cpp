/*
 * Edits the targets and schedules of a configuration file in a tabbed dialog, working on m_config,
 * a record in memory that reaches the disk at a save. load() fills the record, show_target()
 * copies the selected target into the widgets and commit() copies the widgets back. A commit has
 * to come before m_current moves on or the widgets are refilled, or what was typed is lost.
 * m_filling is set while code changes the widgets, so that their signals are not taken for edits
 * by the user. save() checks the record, then write() stores typed secrets, writes the file and
 * applies changed schedules, in that order.
 */
#include "desktop/settings_dialog.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "desktop/form.hpp"
#include "desktop/main_window.hpp"
#include "desktop/model.hpp"
#include "desktop/schedules/apply.hpp"
#include "engine/backends.hpp"
#include "engine/config_fields.hpp"
#include "engine/io.hpp"
#include "engine/recommend.hpp"
#include "engine/secrets.hpp"
#include "engine/text.hpp"

namespace skarvel::desktop {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string s(const QString& text) { return text.toStdString(); }

// What the form calls a field, where a backend has no word of its own for it; a check box has
// its text beside the box. A field missing here is called by its key.
struct FieldText {
  // The key as config_fields spells it; label_of() and the check box rows look it up by exact
  // match.
  std::string_view key;
  const char* label;
  // Null for a field that is no check box; build() then gives the box an empty text.
  const char* check = nullptr;
};
// The size has to match the number of entries: a larger one would compile and leave entries with
// an empty key and a null label at the end.
constexpr std::array<FieldText, 19> field_texts = {{
    {"name", "Name"},
    {"backend", "Backend"},
    {"host", "Host"},
    {"user", "User"},
    {"port", "Port"},
    {"key", "SSH key"},
    {"password", "Password"},
    {"strict_host_key", "Host key", "Only known host keys"},
    {"ssh_multiplex", "Connection", "One shared connection per run"},
    {"dest", "Destination folder"},
    {"region", "Region"},
    {"sources", "Sources"},
    {"exclude", "Leave out"},
    {"bwlimit", "Bandwidth limit"},
    {"vpn", "VPN connection"},
    {"healthcheck", "Health-check URL"},
    {"crypt_password", "Encryption password"},
    {"crypt_salt", "Encryption salt"},
    {"retention", "Keep"},
}};

// Gives a pointer into the static table, valid for the whole run, or null when the key has no
// entry.
const FieldText* text_of(std::string_view key) {
  const auto* found = std::ranges::find(field_texts, key, &FieldText::key);
  return found == field_texts.end() ? nullptr : found;
}

// The label of `key` on a target of `backend` (null: of none in particular).
QString label_of(const backends::Descriptor* backend, std::string_view key) {
  // The backend's own word wins over the general table, so one row can change its label as the
  // user switches backends.
  if (backend != nullptr) {
    for (const auto& [field, label] : backend->labels) {
      if (field == key) {
        return q(label);
      }
    }
  }
  if (const FieldText* text = text_of(key)) {
    return QString::fromUtf8(text->label);
  }
  // The last resort spells the key itself: "on_unreadable" would become "On unreadable". The key
  // must not be empty, since its first letter is indexed.
  QString spelled = q(key).replace(QLatin1Char('_'), QLatin1Char(' '));
  spelled[0] = spelled[0].toUpper();
  return spelled;
}

// Whether a target of `backend` reads the field `key`.
bool offered(const backends::Descriptor& backend, std::string_view key) {
  // The common fields count for whichever backend is asked about; the rest have to be in the
  // backend's own list. show_target() hides the rows this refuses and commit() does not read them.
  return std::ranges::find(backends::common_fields, key) != backends::common_fields.end() ||
         std::ranges::find(backend.fields, key) != backend.fields.end();
}

// Whether some backend reads `key`: the form has a row for it.
bool offered_by_any(std::string_view key) {
  return std::ranges::any_of(
      backends::all(), [&](const backends::Descriptor* backend) { return offered(*backend, key); });
}

// The fields the form edits with a widget of their kind (a line, a box, a number), where the
// others have widgets of their own.
bool plain(std::string_view key) {
  // backend_changed() resets just the fields this accepts, so the name, sources, exclude patterns
  // and retention of a target survive a change of backend.
  return key != "name" && key != "backend" && key != "sources" && key != "exclude" &&
         key != "retention";
}

// The name of the target a validation message is about: "target 'nas': …".
std::string target_of_message(std::string_view message) {
  // The leads are tried in turn, and one without a closing quote after it is passed over. For
  // "target 'nas': …" the lead is found at 0 and is 8 long, so the name runs from 8 up to the
  // quote at 11: "nas". A name that itself holds a quote is cut there.
  for (const std::string_view lead : {"target '", "target name '", "share the name '"}) {
    if (const auto at = message.find(lead); at != std::string_view::npos) {
      const auto start = at + lead.size();
      const auto end = message.find('\'', start);
      if (end != std::string_view::npos) {
        return std::string(message.substr(start, end - start));
      }
    }
  }
  // Empty means that the message names no target; show_error() then keeps the present selection.
  return "";
}

} // namespace

// build() has to come before load(), which fills the list, the rows and the schedules page that
// build() makes.
SettingsDialog::SettingsDialog(MainWindow* main) : QDialog(main), m_main(main) {
  setObjectName(QStringLiteral("settings"));
  setWindowTitle(QStringLiteral("Settings — %1").arg(q(main->config_path().string())));
  resize(900, 700);
  build();
  load();
}

SettingsDialog::~SettingsDialog() = default;

// Files the widgets of a row under the field's key: the label for renaming by backend, the error
// label for show_error(), the box for hiding and disabling. The object names follow the key too,
// as in "label:host" and "error:host".
void SettingsDialog::add_row(QFormLayout* form, const std::string& key, const QString& label,
                             QWidget* field) {
  const form::Row row = form::add_row(form, label, field, q("label:" + key), q("error:" + key));
  // A row may come without a label; show_target() looks labels up with find() and leaves such a
  // row alone.
  if (row.label != nullptr) {
    m_labels[key] = row.label;
  }
  m_errors[key] = row.error;
  m_rows[key] = {row.box};
}

void SettingsDialog::build() {
  auto* outer = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName(QStringLiteral("settings-tabs"));
  outer->addWidget(m_tabs, 1);
  auto* targets_page = new QWidget(m_tabs);
  m_tabs->addTab(targets_page, QStringLiteral("Targets"));
  m_schedules = new SchedulesPage(m_tabs);
  m_tabs->addTab(m_schedules, QStringLiteral("Schedules"));
  // Connected after both pages are added, so the tab widget's first choice of a page does not run
  // it. Both commits come before set_targets(), which shows the schedule fields again from the
  // record and would drop an edit not yet written there.
  QObject::connect(m_tabs, &QTabWidget::currentChanged, this, [this] {
    (void)m_schedules->commit();
    commit();
    m_schedules->set_targets(target_names());
  });
  auto* layout = new QHBoxLayout(targets_page);
  const form::Records records =
      form::records(this, QStringLiteral("target"), QStringLiteral("Add target"),
                    QStringLiteral("Remove target"));
  m_targets = records.list;
  layout->addLayout(records.layout);
  // The widgets still hold the old target when the row changes, so commit() runs while m_current
  // points at it; moving m_current first would write the old target's fields into the new one.
  QObject::connect(m_targets, &QListWidget::currentRowChanged, this, [this](int row) {
    if (!m_filling) {
      commit();
      m_current = row;
      show_target();
    }
  });
  QObject::connect(records.add, &QPushButton::clicked, this, [this] { add_target(); });
  QObject::connect(records.remove, &QPushButton::clicked, this, [this] { remove_target(); });

  auto* right = new QVBoxLayout();
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* page = new QWidget(scroll);
  auto* form = new QFormLayout(page);
  scroll->setWidget(page);
  right->addWidget(scroll, 1);

  // Puts the line in two maps: m_fields, which show_target() and commit() walk by member type, and
  // m_lines, where the secrets are looked up by name.
  const auto text_row = [&](const std::string& key, bool secret) {
    auto* edit = new QLineEdit(page);
    edit->setObjectName(q(key));
    if (secret) {
      edit->setEchoMode(QLineEdit::Password);
    }
    m_lines[key] = edit;
    m_fields[key] = edit;
    add_row(form, key, label_of(nullptr, key), edit);
  };
  // The rows in file order: one for each field some backend reads.
  for (const auto& field : config_fields::target_fields) {
    const std::string key(field.key);
    if (key == "name") {
      text_row(key, false);
    } else if (key == "backend") {
      m_backend = new QComboBox(page);
      m_backend->setObjectName(QStringLiteral("backend"));
      for (const backends::Descriptor* backend : backends::all()) {
        // The item carries the backend's enum value as data, so show_target() and
        // backend_changed() do not depend on the order of the entries.
        m_backend->addItem(q(backend->spelling), static_cast<int>(backend->backend));
      }
      add_row(form, key, label_of(nullptr, key), m_backend);
      // show_target() sets this box as well; without the check on m_filling, merely selecting a
      // target would run the reset meant for a real change of backend.
      QObject::connect(m_backend, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_filling) {
          backend_changed();
        }
      });
    } else if (key == "sources") {
      auto* sources = new QWidget(page);
      auto* sources_layout = new QVBoxLayout(sources);
      sources_layout->setContentsMargins(0, 0, 0, 0);
      m_sources = new QListWidget(sources);
      m_sources->setObjectName(QStringLiteral("sources"));
      m_sources->setMaximumHeight(110);
      auto* source_buttons = new QHBoxLayout();
      auto* add_folder = new QPushButton(QStringLiteral("Add folder…"), sources);
      auto* suggest_button = new QPushButton(QStringLiteral("Suggest"), sources);
      suggest_button->setObjectName(QStringLiteral("suggest"));
      auto* remove_source = new QPushButton(QStringLiteral("Remove"), sources);
      source_buttons->addWidget(add_folder);
      source_buttons->addWidget(suggest_button);
      source_buttons->addWidget(remove_source);
      source_buttons->addStretch();
      sources_layout->addWidget(m_sources);
      sources_layout->addLayout(source_buttons);
      add_row(form, key, label_of(nullptr, key), sources);
      QObject::connect(add_folder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Back up"));
        // A cancelled folder dialog gives an empty string, which must not become a source.
        if (!folder.isEmpty()) {
          add_source(folder);
        }
      });
      QObject::connect(suggest_button, &QPushButton::clicked, this, [this] { suggest(); });
      // Deleting an item takes it out of its list, and deleting null when nothing is selected does
      // nothing. The record follows at the next commit(), which reads the whole list anew.
      QObject::connect(remove_source, &QPushButton::clicked, this,
                       [this] { delete m_sources->currentItem(); });

    } else if (key == "exclude") {
      m_exclude = new QPlainTextEdit(page);
      m_exclude->setObjectName(QStringLiteral("exclude"));
      m_exclude->setPlaceholderText(
          QStringLiteral("one pattern a line, like *.tmp or node_modules"));
      m_exclude->setMaximumHeight(80);
      add_row(form, key, label_of(nullptr, key), m_exclude);
    } else if (key == "retention") {
      auto* retention = new QWidget(page);
      auto* retention_layout = new QGridLayout(retention);
      retention_layout->setContentsMargins(0, 0, 0, 0);
      const std::array<const char*, 4> tiers = {"keep_last", "keep_daily", "keep_weekly",
                                                "keep_monthly"};
      const std::array<QString, 4> tier_labels = {QStringLiteral("last"), QStringLiteral("daily"),
                                                  QStringLiteral("weekly"),
                                                  QStringLiteral("monthly")};
      // The index fixes the order for the rest of the class: 0 last, 1 daily, 2 weekly, 3 monthly.
      // show_target(), commit() and update_preview() read m_keep by these positions.
      for (std::size_t i = 0; i < tiers.size(); ++i) {
        m_keep[i] = new QSpinBox(retention);
        m_keep[i]->setObjectName(QString::fromLatin1(tiers[i]));
        m_keep[i]->setRange(0, 100000);
        retention_layout->addWidget(new QLabel(tier_labels[i], retention), 0, static_cast<int>(i));
        retention_layout->addWidget(m_keep[i], 1, static_cast<int>(i));
        // update_preview() writes to m_preview and reads all four boxes, which exist only after
        // this loop, so nothing in the loop may change a value once its box is connected.
        QObject::connect(m_keep[i], &QSpinBox::valueChanged, this, [this] { update_preview(); });
      }
      m_preview = new QLabel(retention);
      m_preview->setObjectName(QStringLiteral("retention-preview"));
      retention_layout->addWidget(m_preview, 2, 0, 1, 4);
      add_row(form, key, label_of(nullptr, key), retention);

    } else if (offered_by_any(key)) {
      // The type of the member behind the key picks the widget: text a line, bool a check box, a
      // number a spin box. show_target() and commit() branch on the same types and cast to the
      // same widgets, so a change here needs its match in both. A member of another type gets no
      // row.
      std::visit(
          [&](auto member) {
            using Value = std::remove_cvref_t<decltype(std::declval<Target&>().*member)>;
            if constexpr (std::is_same_v<Value, std::string> ||
                          std::is_same_v<Value, std::optional<std::string>>) {
              text_row(key, std::ranges::find(backends::secret_fields(), field.key) !=
                                backends::secret_fields().end());
            } else if constexpr (std::is_same_v<Value, bool>) {
              const FieldText* text = text_of(key);
              auto* box = new QCheckBox(text != nullptr && text->check != nullptr
                                            ? QString::fromUtf8(text->check)
                                            : QString(),
                                        page);
              box->setObjectName(q(key));
              m_fields[key] = box;
              add_row(form, key, label_of(nullptr, key), box);
            } else if constexpr (config_fields::Number<Value>) {
              auto* number = new QSpinBox(page);
              number->setObjectName(q(key));
              // QSpinBox counts in int, so the top is the smaller of the two limits: a 16-bit
              // unsigned field goes up to 65535, while a 32-bit unsigned one stops at 2147483647
              // instead of 4294967295. The comparison is made in 64 bits so that neither limit
              // wraps.
              number->setRange(
                  0, static_cast<int>(std::min<std::uint64_t>(std::numeric_limits<Value>::max(),
                                                              std::numeric_limits<int>::max())));
              m_fields[key] = number;
              add_row(form, key, label_of(nullptr, key), number);
            }
          },
          field.member);
    }
  }

  m_plaintext = new QCheckBox(QStringLiteral("Keep typed secrets in the file as plain text"), page);
  m_plaintext->setObjectName(QStringLiteral("plaintext"));
  m_plaintext_warning = new QLabel(
      QStringLiteral("A secret kept in the file can be read by anyone who can read the file, "
                     "and by anyone who can read a backup of it. The keyring keeps it "
                     "encrypted."),
      page);
  m_plaintext_warning->setObjectName(QStringLiteral("plaintext-warning"));
  m_plaintext_warning->setWordWrap(true);
  m_plaintext_warning->setStyleSheet(QStringLiteral("color: #8a5300"));
  m_plaintext_warning->hide();
  form->addRow(QString(), m_plaintext);
  form->addRow(QString(), m_plaintext_warning);
  // This follows the user's clicks; show_target() sets the visibility again, because the warning
  // also has to go when the backend has no secret field.
  QObject::connect(m_plaintext, &QCheckBox::toggled, m_plaintext_warning, &QWidget::setVisible);

  auto* test_bar = new QHBoxLayout();
  auto* test = new QPushButton(QStringLiteral("Test connection"), this);
  test->setObjectName(QStringLiteral("test-connection"));
  m_probe = new QCheckBox(QStringLiteral("Also probe what the destination can do"), this);
  m_probe->setObjectName(QStringLiteral("probe"));
  test_bar->addWidget(test);
  test_bar->addWidget(m_probe);
  test_bar->addStretch();
  right->addLayout(test_bar);
  QObject::connect(test, &QPushButton::clicked, this, [this] { test_connection(); });
  m_checks = new QListWidget(this);
  m_checks->setObjectName(QStringLiteral("checks"));
  m_checks->setMaximumHeight(120);
  right->addWidget(m_checks);
  layout->addLayout(right, 1);
  m_status = new QLabel(this);
  m_status->setObjectName(QStringLiteral("settings-status"));
  m_status->setWordWrap(true);
  outer->addWidget(m_status);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("save"));
  // Save is wired to its own click and the box's accepted signal is left unconnected, so the
  // dialog stays open after a save. Close arrives as rejected and ends the dialog without saving.
  QObject::connect(buttons->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
                   [this] { save(); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);
}

std::vector<std::string> SettingsDialog::target_names() const {
  std::vector<std::string> names;
  names.reserve(m_config.targets.size());
  for (const Target& target : m_config.targets) {
    names.push_back(target.name);
  }
  return names;
}

// Replaces the record with what the file holds. When the file cannot be loaded the dialog shows
// the reason and starts from an empty record.
void SettingsDialog::load() {
  m_unknown.clear();
  // The lines about unknown keys are kept for save(), which asks before writing a file without
  // them.
  auto loaded = Config::load(m_main->config_path(),
                             [this](std::string_view line) { m_unknown.emplace_back(line); });
  if (!loaded) {
    m_status->setText(q(loaded.error().message()));
    m_config = Config{};
  } else {
    m_config = std::move(*loaded);
  }
  // Clearing and filling the list can move its current row; with the flag set the handler does not
  // commit the old widgets into the newly loaded record.
  m_filling = true;
  m_targets->clear();
  for (const Target& target : m_config.targets) {
    m_targets->addItem(q(target.name));
  }
  m_filling = false;
  // With no current target the commit() on the way through select() does nothing, so what the
  // widgets held before cannot land in the first target.
  m_current = -1;
  select(m_config.targets.empty() ? -1 : 0);
  // The schedules as loaded are the base that write() compares with: nothing is applied until they
  // differ from it.
  m_applied = m_config.schedules;
  m_schedules->set_targets(target_names());
  // The page keeps a pointer to this vector and edits it in place, so m_config may be assigned to,
  // but the vector must stay the same object for as long as the page uses it.
  m_schedules->edit(&m_config.schedules);
}

// Makes `index` the current target, with -1 for none. QListWidget sends no signal when the row
// stays the same, as after a removal or on an empty list, so that case does here what the row
// handler in build() does otherwise.
void SettingsDialog::select(int index) {
  if (index == m_targets->currentRow()) {
    commit();
    m_current = index;
    show_target();
    return;
  }
  m_targets->setCurrentRow(index);
}

QLineEdit* SettingsDialog::line(const std::string& key) const {
  const auto found = m_lines.find(key);
  return found == m_lines.end() ? nullptr : found->second;
}

// Looks with find() so that an unknown key adds no null entry to m_errors, which clear_errors()
// walks without checking. show_error() takes null as the sign to use the status line.
QLabel* SettingsDialog::error_label(const std::string& key) const {
  const auto found = m_errors.find(key);
  return found == m_errors.end() ? nullptr : found->second;
}

// Copies the record into the widgets without committing first; callers that want to keep what was
// typed commit beforehand. With no target selected the rows are disabled and the rest is left as
// it is.
void SettingsDialog::show_target() {
  const bool have = m_current >= 0 && m_current < static_cast<int>(m_config.targets.size());
  for (auto& [key, widgets] : m_rows) {
    for (QWidget* widget : widgets) {
      widget->setEnabled(have);
    }
  }
  if (!have) {
    return;
  }
  m_filling = true;
  const Target& target = m_config.targets[static_cast<std::size_t>(m_current)];
  const backends::Descriptor& backend = backends::of(target.backend);
  for (const auto& field : config_fields::target_fields) {
    const auto widget = m_fields.find(std::string(field.key));
    // Passes over the fields that have widgets of their own, which are not in m_fields, and the
    // secrets, whose stored text must not appear in a line.
    if (widget == m_fields.end() || secrets::field_text(target, field.key) != nullptr) {
      continue;
    }
    std::visit(
        [&](auto member) {
          using Value = std::remove_cvref_t<decltype(target.*member)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            qobject_cast<QLineEdit*>(widget->second)->setText(q(target.*member));
          } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            qobject_cast<QLineEdit*>(widget->second)->setText(q((target.*member).value_or("")));
          } else if constexpr (std::is_same_v<Value, bool>) {
            qobject_cast<QCheckBox*>(widget->second)->setChecked(target.*member);
          } else if constexpr (config_fields::Number<Value>) {
            qobject_cast<QSpinBox*>(widget->second)->setValue(static_cast<int>(target.*member));
          }
        },
        field.member);
  }
  // A secret line shows just what was typed since the last save; the placeholder tells whether and
  // where one is already kept. The text in the line therefore means a new secret to commit(), and
  // an empty line means no change typed.
  for (const std::string_view field : secrets::field_names()) {
    // Relies on build() having made a line for each secret field, since operator[] would otherwise
    // give a null pointer.
    QLineEdit* edit = m_lines[std::string(field)];
    const auto typed = m_typed.find({target.name, std::string(field)});
    edit->setText(typed == m_typed.end() ? QString() : q(typed->second));
    const std::string& text = *secrets::field_text(target, field);
    edit->setPlaceholderText(
        secrets::is_set(text)
            ? QStringLiteral("kept in %1 — type to replace").arg(q(secrets::source_of(text)))
            : QStringLiteral("not set"));
  }
  m_backend->setCurrentIndex(m_backend->findData(static_cast<int>(target.backend)));
  m_sources->clear();
  for (const auto& source : target.sources) {
    m_sources->addItem(q(source));
  }
  QStringList exclude;
  for (const auto& pattern : target.exclude) {
    exclude << q(pattern);
  }
  m_exclude->setPlainText(exclude.join(QLatin1Char('\n')));
  // A target without a retention shows the default numbers; commit() leaves it without one as long
  // as they are not changed.
  const Retention tiers = target.retention.value_or(Retention{});
  m_keep[0]->setValue(static_cast<int>(tiers.keep_last));
  m_keep[1]->setValue(static_cast<int>(tiers.keep_daily));
  m_keep[2]->setValue(static_cast<int>(tiers.keep_weekly));
  m_keep[3]->setValue(static_cast<int>(tiers.keep_monthly));
  m_filling = false;
  // The spin boxes signal only when their value changes, so a target with the same numbers as the
  // widgets already hold would otherwise get no fresh preview.
  update_preview();
  // Only the fields of this backend are shown, by the names it gives them.
  auto* form = qobject_cast<QFormLayout*>(m_rows["name"].front()->parentWidget()->layout());
  bool secret_offered = false;
  for (auto& [key, widgets] : m_rows) {
    const bool shown = offered(backend, key);
    if (form != nullptr) {
      form->setRowVisible(widgets.front(), shown);
    }
    if (const auto label = m_labels.find(key); label != m_labels.end()) {
      label->second->setText(label_of(&backend, key));
    }
    // The choice about plain text is offered when at least one visible field is a secret, and
    // hidden along with its warning otherwise.
    secret_offered = secret_offered || (shown && secrets::field_text(target, key) != nullptr);
  }
  if (form != nullptr) {
    form->setRowVisible(m_plaintext, secret_offered);
    form->setRowVisible(m_plaintext_warning, secret_offered && m_plaintext->isChecked());
  }
}

// Copies the widgets into the current target. It does nothing while the widgets are being filled,
// when they hold a mix of two targets, or when m_current points at no target, which other methods
// use to switch it off.
void SettingsDialog::commit() {
  if (m_filling || m_current < 0 || m_current >= static_cast<int>(m_config.targets.size())) {
    return;
  }
  Target& target = m_config.targets[static_cast<std::size_t>(m_current)];
  // Taken before the loop below, which may write a new name; the schedules and typed secrets are
  // still filed under the old one.
  const std::string old_name = target.name;
  const backends::Descriptor& backend = backends::of(target.backend);
  const auto is_offered = [&](std::string_view key) { return offered(backend, key); };
  for (const auto& field : config_fields::target_fields) {
    const auto widget = m_fields.find(std::string(field.key));
    // The row of a field this backend does not read is hidden and its widget may hold leftovers,
    // so the record keeps its own value there.
    if (widget == m_fields.end() || !is_offered(field.key) ||
        secrets::field_text(target, field.key) != nullptr) {
      continue;
    }
    std::visit(
        [&](auto member) {
          using Value = std::remove_cvref_t<decltype(target.*member)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            target.*member = s(qobject_cast<QLineEdit*>(widget->second)->text());
          } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            // An empty line is no value, unless the file had an empty one.
            const std::string text = s(qobject_cast<QLineEdit*>(widget->second)->text());
            if (!(text.empty() && !(target.*member))) {
              target.*member = text.empty() ? std::nullopt : std::optional(text);
            }
          } else if constexpr (std::is_same_v<Value, bool>) {
            target.*member = qobject_cast<QCheckBox*>(widget->second)->isChecked();
          } else if constexpr (config_fields::Number<Value>) {
            target.*member = static_cast<Value>(qobject_cast<QSpinBox*>(widget->second)->value());
          }
        },
        field.member);
  }
  std::vector<std::string> sources;
  sources.reserve(static_cast<std::size_t>(m_sources->count()));
  for (int i = 0; i < m_sources->count(); ++i) {
    sources.push_back(s(m_sources->item(i)->text()));
  }
  target.sources = std::move(sources);
  std::vector<std::string> exclude;
  // Empty lines go in the split and lines of blanks in the test below, while a pattern kept is not
  // trimmed: "*.tmp", "", "  ", "cache" become the two patterns "*.tmp" and "cache".
  for (const QString& pattern :
       m_exclude->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (!pattern.trimmed().isEmpty()) {
      exclude.push_back(s(pattern));
    }
  }
  target.exclude = std::move(exclude);
  const Retention tiers{static_cast<std::uint32_t>(m_keep[0]->value()),
                        static_cast<std::uint32_t>(m_keep[1]->value()),
                        static_cast<std::uint32_t>(m_keep[2]->value()),
                        static_cast<std::uint32_t>(m_keep[3]->value())};
  // A target that had no retention gets one only when the numbers differ from the defaults, so
  // looking at a target adds nothing to it. One that had a retention keeps having one, even at the
  // defaults.
  if (target.retention || tiers != Retention{}) {
    target.retention = tiers;
  }
  // A secret typed in is kept aside until the save stores it; the record names where it goes.
  for (const std::string_view field : secrets::field_names()) {
    const std::string typed = s(m_lines[std::string(field)]->text());
    const std::pair<std::string, std::string> slot{old_name, std::string(field)};
    // Clearing the line, or moving to a backend without this field, forgets the typed text, so
    // that write() does not store it.
    if (typed.empty() || !is_offered(field)) {
      m_typed.erase(slot);
      continue;
    }
    // The text waits here under the target's name until write() stores it. The record gets the
    // text itself when plain text is chosen, and otherwise the mark "keyring:", so the check box
    // has to be read again at each commit.
    m_typed[slot] = typed;
    *secrets::field_text(target, field) = m_plaintext->isChecked() ? typed : "keyring:";
  }
  // The page's pending fields are committed first because they may still name the old target, and
  // set_targets() then shows them again from the corrected record.
  if (old_name != target.name) {
    // The schedules of the target follow it to its new name.
    (void)m_schedules->commit();
    for (Schedule& schedule : m_config.schedules) {
      if (schedule.target == old_name) {
        schedule.target = target.name;
      }
    }
    m_schedules->set_targets(target_names());
    // Typed secrets are stored under the target's name, so {"target1", "password"} has to become
    // {"nas", "password"} on a rename. Inserting during the walk needs a container whose iterators
    // survive it, as those of std::map do.
    for (auto it = m_typed.begin(); it != m_typed.end();) {
      if (it->first.first == old_name) {
        m_typed[{target.name, it->first.second}] = it->second;
        it = m_typed.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (auto* item = m_targets->item(m_current)) {
    item->setText(q(target.name));
  }
}

void SettingsDialog::backend_changed() {
  if (m_current < 0 || m_current >= static_cast<int>(m_config.targets.size())) {
    return;
  }
  // Runs while the record still has the old backend, so the fields read are the ones that were on
  // the form. Setting the new backend first would read its hidden rows instead.
  commit();
  Target& target = m_config.targets[static_cast<std::size_t>(m_current)];
  const auto chosen = static_cast<Backend>(m_backend->currentData().toInt());
  // What the new backend has no use for goes, so the file holds no field of another backend.
  const Target defaults;
  for (const auto& field : config_fields::target_fields) {
    // A field that no backend reads has no row on the form and is left as the file had it; the
    // user could not see it being reset.
    if (plain(field.key) && !offered(backends::of(chosen), field.key) &&
        offered_by_any(field.key)) {
      // Copies one member from a default target, whatever its type, through the pointer to member.
      std::visit([&](auto member) { target.*member = defaults.*member; }, field.member);
    }
  }
  target.backend = chosen;
  show_target();
}

void SettingsDialog::update_preview() {
  // The braces fill the record by position, so the boxes have to be listed in the order of its
  // fields: last, daily, weekly, monthly.
  const Retention tiers{static_cast<std::uint32_t>(m_keep[0]->value()),
                        static_cast<std::uint32_t>(m_keep[1]->value()),
                        static_cast<std::uint32_t>(m_keep[2]->value()),
                        static_cast<std::uint32_t>(m_keep[3]->value())};
  m_preview->setText(q(model::retention_preview(tiers)));
}

// Empties the messages in all three places show_error() can put one: beside the target fields, on
// the schedules page and in the status line.
void SettingsDialog::clear_errors() {
  for (auto& [key, label] : m_errors) {
    label->clear();
    label->hide();
  }
  m_schedules->clear_errors();
  m_status->clear();
}

// Puts a message as near as it can to its cause. The schedules page is asked first; otherwise the
// target named is selected, and the text goes beside the field it is about, or to the status line
// when no field of the form matches.
void SettingsDialog::show_error(const QString& message) {
  const std::string text = s(message);
  if (m_schedules->show_error(text)) {
    m_tabs->setCurrentWidget(m_schedules);
    return;
  }
  const std::string target = target_of_message(text);
  if (!target.empty()) {
    for (int i = 0; i < static_cast<int>(m_config.targets.size()); ++i) {
      // The trimmed name is compared too, since a message may quote a name without its blanks: a
      // target entered as "nas " is still found for 'nas'.
      if (m_config.targets[static_cast<std::size_t>(i)].name == target ||
          std::string(text::trim(m_config.targets[static_cast<std::size_t>(i)].name)) == target) {
        if (i != m_current) {
          select(i);
        }
        break;
      }
    }
  }
  const std::string field = model::field_of_message(text);
  if (QLabel* label = error_label(field)) {
    // Index 0 is the targets page, which build() adds first.
    m_tabs->setCurrentIndex(0);
    label->setText(message);
    label->show();
  } else {
    m_status->setText(message);
  }
}

// True means the file has been written. False covers a failed check and also the open question
// about unknown keys, whose answer comes later and calls write() by itself; test_connection() then
// does not go on.
bool SettingsDialog::save() {
  // Both commits have to precede the checks, which look at the record and not at the widgets. The
  // old messages are cleared in between so that what is shown belongs to this save.
  commit();
  clear_errors();
  const auto time = m_schedules->commit();
  if (time) {
    show_error(q(*time));
    return false;
  }
  if (auto valid = m_config.validate(); !valid) {
    show_error(q(valid.error().message()));
    return false;
  }
  // The path is made absolute and its dots resolved without touching the disk: "a/../b.toml"
  // opened in /etc is checked as "/etc/b.toml".
  if (auto valid = schedules::check(
          m_config, std::filesystem::absolute(m_main->config_path()).lexically_normal());
      !valid) {
    show_error(q(valid.error().message()));
    return false;
  }
  if (!m_unknown.empty()) {
    QStringList lines;
    for (const auto& line : m_unknown) {
      lines << q(line);
    }
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Keys this version does not know"),
        QStringLiteral("The file holds keys this version of skarvel does not know. Saving "
                       "writes the file without them:\n\n%1")
            .arg(lines.join(QLatin1Char('\n'))),
        QMessageBox::Save | QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("confirm-unknown"));
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the save goes on from here when the box closes. That is why the
    // box lives on the heap and deletes itself on closing.
    QObject::connect(box, &QMessageBox::finished, this, [this](int result) {
      if (result == QMessageBox::Save) {
        m_unknown.clear();
        // Stays set until write_file() has chosen its text, so a secret that could not be stored
        // does not undo the user's consent at the next try.
        m_drop_unknown = true;
        (void)write();
      } else {
        m_status->setText(QStringLiteral("Nothing saved."));
      }
    });
    box->open();
    return false;
  }
  return write();
}

// Secrets go first: if one cannot be stored, the file is not written and does not point to a
// keyring entry that was not made.
bool SettingsDialog::write() {
  if (!m_plaintext->isChecked()) {
    for (auto it = m_typed.begin(); it != m_typed.end();) {
      const auto& [target, field] = it->first;
      if (auto stored = secrets::store_verified(target, field, it->second); !stored) {
        show_error(
            q(std::move(stored).error().context("target '{}': {}", target, field).message()));
        return false;
      }
      // Each secret leaves m_typed once it is stored, so a retry after a failure goes on with the
      // one that failed instead of storing the earlier ones again.
      it = m_typed.erase(it);
    }
  }
  // Matters when plain text is chosen and the loop was skipped: the record already holds the typed
  // texts, so the copies are no longer needed.
  m_typed.clear();
  if (auto saved = write_file(); !saved) {
    m_status->setText(q(saved.error().message()));
    return false;
  }
  m_status->setText(QStringLiteral("Saved %1.").arg(q(m_main->config_path().string())));
  // The file is already written here, so a failure to apply does not make the save fail; it is
  // told in the status line and tried again at the next save.
  if (m_config.schedules != m_applied) {
    (void)apply_schedules();
  }
  const int current = m_current;
  m_filling = true;
  m_current = -1;
  m_filling = false;
  m_current = current;
  // m_typed is empty now, so this blanks the secret lines and renews their placeholders. Without
  // it the next commit() would take the text still standing there for a newly typed secret.
  show_target();
  m_main->reload();
  return true;
}

// Starts from the whole record rendered as text and prefers the version spliced into the file's
// present text when there is one. A file that cannot be read counts as having no previous text.
Result<void> SettingsDialog::write_file() {
  const std::filesystem::path& path = m_main->config_path();
  SKARVEL_TRY_ASSIGN(std::string text, m_config.render());
  std::optional<std::string> previous;
  if (auto read = io::read_file(path)) {
    previous = std::move(*read);
  }
  // Keys the user agreed to drop are dropped by writing the whole file.
  if (previous && !m_drop_unknown) {
    if (auto kept = model::spliced(*previous, m_config)) {
      text = std::move(*kept);
    }
  }
  // The consent holds for one write; later saves splice again.
  m_drop_unknown = false;
  // Nothing changed, so neither the file nor its backup is touched. A missing previous text equals
  // no string, so a new file is written.
  if (previous == text) {
    return {};
  }
  // A secret the file held in the clear and the keyring holds now is not kept in the clear in
  // the copy either.
  std::vector<std::pair<std::string, std::string>> moved;
  if (previous) {
    // If the old text does not parse, `moved` stays empty and the backup function below is not
    // set.
    if (auto old = Config::parse(*previous)) {
      moved = model::moved_to_keyring(*old, m_config);
    }
  }
  std::function<std::string(std::string_view)> kept;
  if (!moved.empty()) {
    // Captures `moved` and `text` by reference, so it must not be kept beyond this function.
    kept = [&](std::string_view old_text) { return secrets::without_moved(old_text, moved, text); };
  }
  SKARVEL_TRY(io::write_private_keeping_backup(path, text, kept), "could not write {}",
              path.string());
  return {};
}

bool SettingsDialog::apply_schedules() {
  m_schedules->clear_report();
  const auto report = [this](std::string_view line) { m_schedules->report(q(line)); };
  // The steps run in a lambda called on the spot, because the macro returns a Result on failure
  // and this method returns a bool.
  const auto applied = [&]() -> Result<void> {
    SKARVEL_TRY_ASSIGN(const schedules::Found found, schedules::setup_for(m_main->config_path()));
    report(fmt::format("skarvel program: {} ({})", found.setup.program.string(), found.where));
    return schedules::apply(m_config, found.setup, process::default_runner(), report);
  }();
  if (!applied) {
    m_status->setText(QStringLiteral("Saved %1, but the schedules were not applied: %2")
                          .arg(q(m_main->config_path().string()), q(applied.error().message())));
    return false;
  }
  // Moves the base only after success: following a failure the schedules still differ from
  // m_applied, and the next save applies them again even without a new edit.
  m_applied = m_config.schedules;
  m_status->setText(QStringLiteral("Saved %1; the schedules are applied.")
                        .arg(q(m_main->config_path().string())));
  return true;
}

void SettingsDialog::add_target() {
  commit();
  Target target;
  // Counts on from the number of targets until a name is free: with two targets, one of them
  // called "target3", it tries "target3", finds it taken and settles on "target4".
  int n = static_cast<int>(m_config.targets.size()) + 1;
  do {
    target.name = "target" + std::to_string(n++);
  } while (m_config.target(target.name) != nullptr);
  target.backend = Backend::local;
  // A file that cannot be read costs the backup of that file, not of everything else.
  target.on_unreadable = "keep";
  m_config.targets.push_back(target);
  m_filling = true;
  m_targets->addItem(q(target.name));
  m_filling = false;
  // The edits were committed at the top, so the commit() inside select() is switched off and the
  // form is simply filled from the new target.
  m_current = -1;
  select(m_targets->count() - 1);
}

// Does not commit, as the edits belong to the target that goes. Its typed secrets go with it, or
// write() would store them under a name no longer in the file.
void SettingsDialog::remove_target() {
  if (m_current < 0 || m_current >= static_cast<int>(m_config.targets.size())) {
    return;
  }
  const std::string name = m_config.targets[static_cast<std::size_t>(m_current)].name;
  m_config.targets.erase(m_config.targets.begin() + m_current);
  for (auto it = m_typed.begin(); it != m_typed.end();) {
    it = it->first.first == name ? m_typed.erase(it) : std::next(it);
  }
  // Taking the item moves the list's current row while m_current still has the old index. Removing
  // target 1 of 0 to 2 puts the former 2 at index 1, and a commit() from the row handler would
  // overwrite it with the removed target's fields.
  m_filling = true;
  // takeItem() hands the item over to the caller, who has to delete it.
  delete m_targets->takeItem(m_current);
  m_filling = false;
  m_current = -1;
  select(m_config.targets.empty() ? -1 : 0);
}

// Serves the folder dialog and the suggestions alike; a folder already listed is not added twice.
void SettingsDialog::add_source(const QString& folder) {
  if (m_sources->findItems(folder, Qt::MatchExactly).isEmpty()) {
    m_sources->addItem(folder);
  }
  commit();
}

void SettingsDialog::suggest() {
  const auto found = recommend::scan();
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("suggestions"));
  dialog->setWindowTitle(QStringLiteral("Suggested sources"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(dialog);
  auto* list = new QListWidget(dialog);
  for (const auto& place : found) {
    auto* item = new QListWidgetItem(QStringLiteral("%1 — %2%3")
                                         .arg(q(place.candidate.label), q(place.candidate.path),
                                              place.candidate.sensitive
                                                  ? QStringLiteral(" (holds keys or credentials)")
                                                  : QString()),
                                     list);
    // The visible text joins label, path and remark, so the bare path is kept as data for the
    // accepted handler.
    item->setData(Qt::UserRole, q(place.candidate.path));
    // Places marked as sensitive start unticked, so they become sources only when the user ticks
    // them.
    item->setCheckState(place.candidate.sensitive ? Qt::Unchecked : Qt::Checked);
  }
  if (found.empty()) {
    // This line gets no check state and so counts as unticked; pressing OK on it adds nothing.
    list->addItem(QStringLiteral("Nothing of the usual places is on this machine."));
  }
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, list] {
    for (int i = 0; i < list->count(); ++i) {
      const auto* item = list->item(i);
      if (item->checkState() == Qt::Checked) {
        add_source(item->data(Qt::UserRole).toString());
      }
    }
    dialog->accept();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // Returns at once, so the dialog is on the heap and deletes itself when closed.
  dialog->open();
}

void SettingsDialog::test_connection() {
  // A job in m_verify means a test is still running, and a second click is ignored. The finish
  // handler empties m_verify by moving the job out, which allows the next test.
  if (m_verify || m_current < 0 || m_current >= static_cast<int>(m_config.targets.size())) {
    return;
  }
  // The command is run with the configuration file, so what is on the form has to be saved first
  // or the test would check older settings.
  if (!save()) {
    return;
  }
  m_checks->clear();
  QStringList command = {QStringLiteral("verify"), QStringLiteral("-t"),
                         q(m_config.targets[static_cast<std::size_t>(m_current)].name),
                         QStringLiteral("--json")};
  if (m_probe->isChecked()) {
    command << QStringLiteral("--probe");
  }
  // Shared by two handlers that outlive this call: one overwrites it with each line it gets, the
  // other shows what was last kept when the job ends.
  auto last_error = std::make_shared<QString>();
  m_verify = std::make_unique<Job>(
      m_main->cli(), m_main->with_config(command),
      Job::Handlers{[this](const events::Event& event) {
                      // An event of a kind not named in this chain adds no row to the list.
                      if (const auto* check = std::get_if<events::Check>(&event)) {
                        m_checks->addItem(q(events::check_line(*check)));
                      } else if (const auto* finding = std::get_if<events::Finding>(&event)) {
                        m_checks->addItem(q(events::finding_line(*finding)));
                      } else if (const auto* warning = std::get_if<events::Warning>(&event)) {
                        m_checks->addItem(QStringLiteral("⚠ %1").arg(q(warning->message)));
                      } else if (const auto* other = std::get_if<events::Other>(&event)) {
                        m_checks->addItem(q(other->text));
                      }
                    },
                    [last_error](const QString& line) { *last_error = line; },
                    [this, last_error](int code, bool) {
                      // Its handlers are on the stack of its own signal: it goes with the next test
                      // or with the dialog, never while a timer of it is still pending.
                      m_verified = std::move(m_verify);
                      // An exit code of 0 counts as a working connection; otherwise the last line
                      // kept is shown, which is blank if none came.
                      m_status->setText(code == 0 ? QStringLiteral("The connection works.")
                                                  : *last_error);
                    }});
  // Started only after m_verify holds the job, since the finish handler moves it out of there.
  m_verify->start();
}

} // namespace skarvel::desktop
