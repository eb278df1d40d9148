#pragma once

#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

// The pieces the settings' pages are built of.
namespace skarvel::desktop::form {

// One row of a form: the field with its error line under it (hidden until a message is shown,
// named `error_name`), and the label of the row (named `label_name`).
struct Row {
  QWidget* box = nullptr;
  QLabel* label = nullptr;
  QLabel* error = nullptr;
};
Row add_row(QFormLayout* form, const QString& label, QWidget* field, const QString& label_name,
            const QString& error_name);

// The list of the records a page edits, with the buttons that add and remove one under it,
// each named: "{name}-list", "add-{name}", "remove-{name}".
struct Records {
  QVBoxLayout* layout = nullptr;
  QListWidget* list = nullptr;
  QPushButton* add = nullptr;
  QPushButton* remove = nullptr;
};
Records records(QWidget* parent, const QString& name, const QString& add_text,
                const QString& remove_text);

} // namespace skarvel::desktop::form
