// The about box "Информация о программе" and its register line.
#pragma once

#include <QDialog>
#include <QString>

namespace shell {

// The register line of the about box: the file, the number of cards and the
// observation period (one year when both are equal); without a register
// "Glebe не создан или не загружен".
QString AboutRegisterText(bool loaded, const QString& name, long cards, int periodStart, int periodEnd);

class AboutDialog final : public QDialog {
  Q_OBJECT
 public:
  AboutDialog(QWidget* parent, const QString& registerText);
};

}  // namespace shell
