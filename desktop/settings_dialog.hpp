#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTabWidget>

#include "desktop/cli.hpp"
#include "desktop/schedules_page.hpp"
#include "engine/config.hpp"

namespace skarvel::desktop {

class MainWindow;

// The targets and schedules of the configuration file: added, edited and removed with the
// fields their backend uses, checked by the engine's validation (its message shown beside the
// field it is about) and written as the command line writes the file. Secrets typed in go to the
// keyring unless the user asks to keep them in the file. Schedules changed since the file was
// read are made scheduler entries once the file is saved.
class SettingsDialog : public QDialog {
public:
  explicit SettingsDialog(MainWindow* main);
  ~SettingsDialog() override;

  // Validates and writes the file; false (with the reason shown) when nothing was written.
  // Keys of the file that this version does not know are named first, and the save waits for
  // the user's yes. Once written, changed schedules are applied; a failed apply is shown and
  // the saved file stays.
  bool save();
  // Selects the target at `index` of the list.
  void select(int index);
  // A new local target with a free name; it keeps the snapshot of what could be read when a
  // source file cannot be (on_unreadable = "keep").
  void add_target();
  void remove_target();
  // Adds the folder as a source of the selected target.
  void add_source(const QString& folder);
  // Runs `verify` (with `--probe` when asked) on the saved file and lists its checks.
  void test_connection();

  QLineEdit* line(const std::string& key) const;
  QLabel* error_label(const std::string& key) const;
  const Config& config() const { return m_config; }
  SchedulesPage* schedules() const { return m_schedules; }

private:
  void build();
  void load();
  void show_target();
  void commit();
  void backend_changed();
  void show_error(const QString& message);
  void clear_errors();
  void update_preview();
  void suggest();
  bool write();
  // The file with the records written into it: only the values that changed where the text
  // allows it, else the whole file; the file as it was kept as `{file}.bak`. Nothing is written
  // when the text would stay the same.
  Result<void> write_file();
  // Makes the scheduler entries match the saved schedules, its lines shown on the schedules'
  // page; false (with the reason shown) when it could not.
  bool apply_schedules();
  std::vector<std::string> target_names() const;
  void add_row(QFormLayout* form, const std::string& key, const QString& label, QWidget* field);

  MainWindow* m_main;
  Config m_config;
  std::vector<std::string> m_unknown;
  // The user agreed that the next save drops the keys this version does not know.
  bool m_drop_unknown = false;
  int m_current = -1;
  bool m_filling = false;
  // Secrets typed in and not yet stored: (target name, field) → secret.
  std::map<std::pair<std::string, std::string>, std::string> m_typed;
  std::unique_ptr<Job> m_verify;
  std::unique_ptr<Job> m_verified;
  // The schedules as the scheduler has them: as loaded, then as last applied.
  std::vector<Schedule> m_applied;

  QTabWidget* m_tabs = nullptr;
  SchedulesPage* m_schedules = nullptr;
  QListWidget* m_targets = nullptr;
  QComboBox* m_backend = nullptr;
  QListWidget* m_sources = nullptr;
  QPlainTextEdit* m_exclude = nullptr;
  std::array<QSpinBox*, 4> m_keep{};
  QLabel* m_preview = nullptr;
  QCheckBox* m_plaintext = nullptr;
  QLabel* m_plaintext_warning = nullptr;
  QCheckBox* m_probe = nullptr;
  QListWidget* m_checks = nullptr;
  QLabel* m_status = nullptr;
  std::map<std::string, QLineEdit*> m_lines;
  // The editor of each field by its key, and its label.
  std::map<std::string, QWidget*> m_fields;
  std::map<std::string, QLabel*> m_labels;
  std::map<std::string, QLabel*> m_errors;
  std::map<std::string, std::vector<QWidget*>> m_rows;
};

} // namespace skarvel::desktop
