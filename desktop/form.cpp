/*
 * Builds two groups of widgets for the settings pages, a form row with a hidden error line and a
 * record list with its buttons, and hands their pointers back for the caller to fill and connect.
 */
#include "desktop/form.hpp"

namespace skarvel::desktop::form {

Row add_row(QFormLayout* form, const QString& label, QWidget* field, const QString& label_name,
            const QString& error_name) {
  Row row;
  row.box = new QWidget(form->parentWidget());
  auto* layout = new QVBoxLayout(row.box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  layout->addWidget(field);
  row.error = new QLabel(row.box);
  row.error->setObjectName(error_name);
  row.error->setStyleSheet(QStringLiteral("color: #b00020"));
  row.error->setWordWrap(true);
  row.error->hide();
  layout->addWidget(row.error);
  form->addRow(label, row.box);
  // The form makes the label itself in addRow, so it can be fetched only afterwards, by the box
  // rather than the inner field. An empty label text makes none and leaves this null.
  row.label = qobject_cast<QLabel*>(form->labelForField(row.box));
  if (row.label != nullptr) {
    row.label->setObjectName(label_name);
  }
  return row;
}

// The layout is returned without a parent, so the caller has to place it.
Records records(QWidget* parent, const QString& name, const QString& add_text,
                const QString& remove_text) {
  Records records;
  records.layout = new QVBoxLayout();
  records.list = new QListWidget(parent);
  records.list->setObjectName(name + QStringLiteral("-list"));
  records.list->setMaximumWidth(220);
  records.layout->addWidget(records.list);
  records.add = new QPushButton(add_text, parent);
  records.add->setObjectName(QStringLiteral("add-") + name);
  records.remove = new QPushButton(remove_text, parent);
  records.remove->setObjectName(QStringLiteral("remove-") + name);
  records.layout->addWidget(records.add);
  records.layout->addWidget(records.remove);
  return records;
}

} // namespace skarvel::desktop::form
