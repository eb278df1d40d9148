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

#include "desktop/cli.hpp"
#include "engine/config.hpp"

namespace skarvel::desktop {

class MainWindow;

// The targets of the configuration file: added, edited and removed with the fields their
// backend uses, checked by the engine's validation (its message shown beside the field it is
// about) and written as the command line writes the file. Secrets typed in go to the keyring
// unless the user asks to keep them in the file.
class SettingsDialog : public QDialog {
public:
  explicit SettingsDialog(MainWindow* main);
  ~SettingsDialog() override;

  // Validates and writes the file; false (with the reason shown) when nothing was written.
  // Keys of the file that this version does not know are named first, and the save waits for
  // the user's yes.
  bool save();
  // Selects the target at `index` of the list.
  void select(int index);
  void add_target();
  void remove_target();
  // Adds the folder as a source of the selected target.
  void add_source(const QString& folder);
  // Runs `verify` (with `--probe` when asked) on the saved file and lists its checks.
  void test_connection();

  QLineEdit* line(const std::string& key) const;
  QLabel* error_label(const std::string& key) const;
  const Config& config() const { return m_config; }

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
  void add_row(QFormLayout* form, const std::string& key, const QString& label, QWidget* field);

  MainWindow* m_main;
  Config m_config;
  std::vector<std::string> m_unknown;
  int m_current = -1;
  bool m_filling = false;
  // Secrets typed in and not yet stored: (target name, field) → secret.
  std::map<std::pair<std::string, std::string>, std::string> m_typed;
  std::unique_ptr<Job> m_verify;

  QListWidget* m_targets = nullptr;
  QComboBox* m_backend = nullptr;
  QSpinBox* m_port = nullptr;
  QCheckBox* m_strict = nullptr;
  QCheckBox* m_multiplex = nullptr;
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
  std::map<std::string, QLabel*> m_errors;
  std::map<std::string, std::vector<QWidget*>> m_rows;
};

} // namespace skarvel::desktop
