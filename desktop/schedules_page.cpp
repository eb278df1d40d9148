/*
 * Edits a caller's list of schedules in place, through the pointer handed to edit(). The list on
 * the left chooses a row, show_schedule() copies that schedule into the fields, and commit()
 * copies the fields back. A change of row commits the old schedule before it shows the new one,
 * with m_current telling which schedule the fields belong to. While m_filling is set, changes come
 * from the code itself, and the row handler and commit() do nothing. The page also shows error
 * messages beside the fields they concern, and the report lines handed to it.
 */
#include "desktop/schedules_page.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "desktop/form.hpp"
#include "desktop/model.hpp"
#include "engine/text.hpp"

namespace skarvel::desktop {
namespace {

// The size is passed along because a string_view need not end in a null byte.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The combo box stores the enum value with each item, and reading and showing go by that value, so
// the order here affects nothing but the display.
constexpr std::array<std::pair<const char*, Frequency>, 3> frequencies = {{
    {"hourly", Frequency::hourly},
    {"daily", Frequency::daily},
    {"weekly", Frequency::weekly},
}};

} // namespace

SchedulesPage::SchedulesPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("schedules"));
  auto* layout = new QHBoxLayout(this);
  const form::Records records =
      form::records(this, QStringLiteral("schedule"), QStringLiteral("Add schedule"),
                    QStringLiteral("Remove schedule"));
  m_list = records.list;
  layout->addLayout(records.layout);
  // The order matters: commit() writes to the schedule at m_current, which must still be the old
  // row. Its message is dropped, so a time that cannot be read does not hold up the change of row;
  // the old schedule then keeps its former hour and minute.
  QObject::connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
    if (!m_filling) {
      (void)commit();
      m_current = row;
      show_schedule();
    }
  });
  QObject::connect(records.add, &QPushButton::clicked, this, [this] { add_schedule(); });
  QObject::connect(records.remove, &QPushButton::clicked, this, [this] { remove_schedule(); });

  auto* right = new QVBoxLayout();
  auto* page = new QWidget(this);
  m_form = new QFormLayout(page);
  m_name = new QLineEdit(page);
  m_name->setObjectName(QStringLiteral("schedule-name"));
  add_row(m_form, "name", QStringLiteral("Name"), m_name);
  m_target = new QComboBox(page);
  m_target->setObjectName(QStringLiteral("schedule-target"));
  add_row(m_form, "target", QStringLiteral("Back up"), m_target);
  m_frequency = new QComboBox(page);
  m_frequency->setObjectName(QStringLiteral("schedule-frequency"));
  for (const auto& [spelling, frequency] : frequencies) {
    m_frequency->addItem(QString::fromLatin1(spelling), static_cast<int>(frequency));
  }
  add_row(m_form, "frequency", QStringLiteral("How often"), m_frequency);
  m_time = new QLineEdit(page);
  m_time->setObjectName(QStringLiteral("schedule-time"));
  m_time->setPlaceholderText(QStringLiteral("HH:MM"));
  add_row(m_form, "time", QStringLiteral("At"), m_time);
  m_weekday = new QComboBox(page);
  m_weekday->setObjectName(QStringLiteral("schedule-weekday"));
  // An item's index is stored as the schedule's weekday, so these names must stay in the order of
  // the weekday numbers.
  for (const std::string_view day : model::weekday_names) {
    m_weekday->addItem(q(day));
  }
  add_row(m_form, "weekday", QStringLiteral("On"), m_weekday);
  m_enabled = new QCheckBox(QStringLiteral("Runs"), page);
  m_enabled->setObjectName(QStringLiteral("schedule-enabled"));
  add_row(m_form, "enabled", QStringLiteral("Enabled"), m_enabled);
  // Connected after the items and rows exist: the first addItem already changes the current index,
  // and update_fields() needs the weekday row.
  QObject::connect(m_frequency, &QComboBox::currentIndexChanged, this, [this] { update_fields(); });
  // textEdited reports typing but not setText, so filling the form leaves the list alone. The
  // schedule itself gets the name in commit().
  QObject::connect(m_name, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (auto* item = m_list->item(m_current)) {
      item->setText(text);
    }
  });
  right->addWidget(page);
  auto* applied = new QLabel(QStringLiteral("Scheduler entries made on the last save:"), this);
  right->addWidget(applied);
  m_report = new QListWidget(this);
  m_report->setObjectName(QStringLiteral("schedule-report"));
  right->addWidget(m_report, 1);
  layout->addLayout(right, 1);
  show_schedule();
}

// The key ties a field to its row and its error label. show_error() looks labels up by the field
// that model::schedule_of_message gives, so the keys must match those names.
void SchedulesPage::add_row(QFormLayout* form, const std::string& key, const QString& label,
                            QWidget* field) {
  const form::Row row =
      form::add_row(form, label, field, q("label:schedule-" + key), q("error:schedule-" + key));
  m_errors[key] = row.error;
  m_rows[key] = row.box;
}

// The page keeps the pointer and does not copy the vector, which therefore has to stay alive while
// the page uses it.
void SchedulesPage::edit(std::vector<Schedule>* schedules) {
  m_schedules = schedules;
  m_filling = true;
  m_list->clear();
  for (const Schedule& schedule : *m_schedules) {
    m_list->addItem(q(schedule.name));
  }
  m_filling = false;
  // The fields still show a schedule of the previous vector. With no current schedule, the
  // commit() that select() sets off cannot write them into the new one.
  m_current = -1;
  select(m_schedules->empty() ? -1 : 0);
}

// The form is filled again from the stored schedule, so commit() has to come first if typed text
// is to be kept.
void SchedulesPage::set_targets(const std::vector<std::string>& names) {
  m_target_names = names;
  show_schedule();
}

void SchedulesPage::select(int index) {
  // setCurrentRow sends no signal when the row stays the same, as with -1 on an empty list, so the
  // handler's steps are done here directly.
  if (index == m_list->currentRow()) {
    (void)commit();
    m_current = index;
    show_schedule();
    return;
  }
  m_list->setCurrentRow(index);
}

void SchedulesPage::show_schedule() {
  const bool have =
      m_schedules != nullptr && m_current >= 0 && m_current < static_cast<int>(m_schedules->size());
  for (auto& [key, row] : m_rows) {
    row->setEnabled(have);
  }
  m_filling = true;
  // Rebuilt before the check below, so the choice of targets is current even with no schedule to
  // show.
  m_target->clear();
  for (const auto& name : m_target_names) {
    m_target->addItem(q(name));
  }
  if (!have) {
    m_name->clear();
    m_time->clear();
    m_filling = false;
    return;
  }
  const Schedule& schedule = (*m_schedules)[static_cast<std::size_t>(m_current)];
  m_name->setText(q(schedule.name));
  // A target the file names and does not have stays visible, so its message has a place.
  if (m_target->findText(q(schedule.target)) < 0) {
    m_target->addItem(q(schedule.target));
  }
  m_target->setCurrentText(q(schedule.target));
  m_frequency->setCurrentIndex(m_frequency->findData(static_cast<int>(schedule.frequency)));
  m_time->setText(q(model::time_text(schedule)));
  // A weekday above 6 has no item and is shown as the last one: 9 gives index 6, and committing it
  // as a weekly schedule stores 6.
  m_weekday->setCurrentIndex(std::min<int>(schedule.weekday, 6));
  m_enabled->setChecked(schedule.enabled);
  m_filling = false;
  // Called directly because going from one daily schedule to another leaves the frequency's index
  // unchanged and sends no signal.
  update_fields();
}

void SchedulesPage::update_fields() {
  const auto frequency = static_cast<Frequency>(m_frequency->currentData().toInt());
  m_form->setRowVisible(m_rows["weekday"], frequency == Frequency::weekly);
  m_time->setToolTip(frequency == Frequency::hourly
                         ? QStringLiteral("Hourly: at this minute past each hour")
                         : QString());
}

// Returns a message when the time cannot be read, and nothing both on success and when there is no
// schedule to store. The other fields are stored before the time is looked at, so a message does
// not mean that nothing changed.
std::optional<std::string> SchedulesPage::commit() {
  if (m_filling || m_schedules == nullptr || m_current < 0 ||
      m_current >= static_cast<int>(m_schedules->size())) {
    return std::nullopt;
  }
  Schedule& schedule = (*m_schedules)[static_cast<std::size_t>(m_current)];
  schedule.name = m_name->text().toStdString();
  schedule.target = m_target->currentText().toStdString();
  schedule.frequency = static_cast<Frequency>(m_frequency->currentData().toInt());
  // A weekday only a weekly schedule reads is kept as the file had it otherwise.
  if (schedule.frequency == Frequency::weekly) {
    schedule.weekday = static_cast<std::uint8_t>(m_weekday->currentIndex());
  }
  schedule.enabled = m_enabled->isChecked();
  if (auto* item = m_list->item(m_current)) {
    item->setText(q(schedule.name));
  }
  const auto time = model::parse_time(m_time->text().trimmed().toStdString());
  if (!time) {
    return fmt::format("schedule '{}': the time must be written as HH:MM, like 02:30",
                       text::escape_name(schedule.name));
  }
  // "02:30" gives the pair 2 and 30. Both are set together, after parsing succeeded.
  schedule.hour = time->first;
  schedule.minute = time->second;
  return std::nullopt;
}

void SchedulesPage::add_schedule() {
  if (m_schedules == nullptr) {
    return;
  }
  (void)commit();
  Schedule schedule;
  // With two schedules the first try is "schedule3", then "schedule4" and so on until a name is
  // free. The commit() above makes a name just typed count as taken.
  int n = static_cast<int>(m_schedules->size()) + 1;
  const auto taken = [this](const std::string& name) {
    return std::ranges::any_of(*m_schedules,
                               [&](const Schedule& other) { return other.name == name; });
  };
  do {
    schedule.name = "schedule" + std::to_string(n++);
  } while (taken(schedule.name));
  schedule.target = m_target_names.empty() ? std::string() : m_target_names.front();
  schedule.frequency = Frequency::daily;
  m_schedules->push_back(schedule);
  m_filling = true;
  m_list->addItem(q(schedule.name));
  m_filling = false;
  // The old fields were committed above; without this, select() would commit them a second time.
  m_current = -1;
  select(m_list->count() - 1);
}

void SchedulesPage::remove_schedule() {
  if (m_schedules == nullptr || m_current < 0 ||
      m_current >= static_cast<int>(m_schedules->size())) {
    return;
  }
  m_schedules->erase(m_schedules->begin() + m_current);
  // Taking the item can move the current row and signal it. The vector has already shrunk, so a
  // commit() at that moment would write the removed schedule's fields over the one that took its
  // place.
  m_filling = true;
  // takeItem hands the item over to the caller, who has to delete it.
  delete m_list->takeItem(m_current);
  m_filling = false;
  m_current = -1;
  select(m_schedules->empty() ? -1 : 0);
}

// Returns false, with nothing shown, when the message is not about a schedule, so the caller still
// has it to show.
bool SchedulesPage::show_error(const std::string& message) {
  const auto about = model::schedule_of_message(message);
  if (!about || m_schedules == nullptr) {
    return false;
  }
  // Of two schedules with one name, the later one is the one to rename.
  for (int i = static_cast<int>(m_schedules->size()) - 1; i >= 0; --i) {
    const std::string& name = (*m_schedules)[static_cast<std::size_t>(i)].name;
    // A message may carry the name in escaped form, so both spellings are compared.
    if (name == about->schedule || text::escape_name(name) == about->schedule) {
      if (i != m_current) {
        select(i);
      }
      break;
    }
  }
  // The field has to be a key that add_row() was given; operator[] would yield a null label for
  // another one.
  QLabel* label = m_errors[about->field];
  label->setText(q(message));
  label->show();
  return true;
}

// Changing rows does not clear the labels, so a message stays until this is called.
void SchedulesPage::clear_errors() {
  for (auto& [key, label] : m_errors) {
    label->clear();
    label->hide();
  }
}

void SchedulesPage::clear_report() { m_report->clear(); }

// Lines add up until clear_report() is called.
void SchedulesPage::report(const QString& line) { m_report->addItem(line); }

} // namespace skarvel::desktop
