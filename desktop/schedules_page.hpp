#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QWidget>

#include "engine/config.hpp"

namespace skarvel::desktop {

// The [[schedule]] tables of the file being edited: added, changed and removed one at a time
// (name, target, frequency, time, weekday, enabled), with the messages of the rules shown beside
// the field they are about, and the lines of the last apply below.
class SchedulesPage : public QWidget {
public:
  explicit SchedulesPage(QWidget* parent);

  // Edits `schedules` from now on (the dialog's record); the first one is selected.
  void edit(std::vector<Schedule>* schedules);
  // The names of the targets a schedule can run, in file order; the fields are shown again from
  // the record (commit first what is to be kept).
  void set_targets(const std::vector<std::string>& names);
  // Writes the fields into the selected schedule. A time that is not written as "HH:MM" (or
  // "MM" for an hourly one) is left as it was and its message returned:
  // "schedule '{name}': the time must be written as HH:MM, like 02:30".
  std::optional<std::string> commit();

  void add_schedule();
  void remove_schedule();
  void select(int index);
  // Shows `message` beside the field of the schedule it names ("schedule 'x' …", "two schedules
  // are named 'x'"), selecting that schedule; false when the message is about no schedule.
  bool show_error(const std::string& message);
  void clear_errors();
  // The lines of an apply, replacing those of the one before.
  void clear_report();
  void report(const QString& line);

private:
  void show_schedule();
  void update_fields();
  void add_row(QFormLayout* form, const std::string& key, const QString& label, QWidget* field);

  std::vector<Schedule>* m_schedules = nullptr;
  std::vector<std::string> m_target_names;
  int m_current = -1;
  bool m_filling = false;

  QListWidget* m_list = nullptr;
  QLineEdit* m_name = nullptr;
  QComboBox* m_target = nullptr;
  QComboBox* m_frequency = nullptr;
  QLineEdit* m_time = nullptr;
  QComboBox* m_weekday = nullptr;
  QCheckBox* m_enabled = nullptr;
  QListWidget* m_report = nullptr;
  QFormLayout* m_form = nullptr;
  std::map<std::string, QWidget*> m_rows;
  std::map<std::string, QLabel*> m_errors;
};

} // namespace skarvel::desktop
