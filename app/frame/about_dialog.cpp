/*
 * Formats the register's figures as plain text and shows a ready-made text in a box under fixed
 * program labels. The dialog takes the finished string, so it needs no register or document of its
 * own.
 */
#include "frame/about_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace shell {

QString AboutRegisterText(bool loaded, const QString& name, long cards, int periodStart, int periodEnd) {
  if (!loaded) return QStringLiteral("Glebe не создан или не загружен");
  QString text = QStringLiteral("Характеристики регистра:\nФайл: %1\nКоличество документов: %2\nПериод наблюдения: %3")
                     .arg(name)
                     .arg(cards)
                     .arg(periodStart);
  // A one-year period prints once: 2020 and 2020 give "2020", while 2019 and 2021 give "2019 -
  // 2021".
  if (periodStart != periodEnd) text += QStringLiteral(" - %1").arg(periodEnd);
  return text;
}

AboutDialog::AboutDialog(QWidget* parent, const QString& registerText) : QDialog(parent) {
  setObjectName("about");
  setWindowTitle(QStringLiteral("Информация о программе"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  auto* name = new QLabel(QStringLiteral("<b>VantrelRegister</b><br>Регистр больных сахарным диабетом"), this);
  auto* server = new QLabel(QStringLiteral("Сервер данных Tessel"), this);
  auto* info = new QLabel(registerText, this);
  info->setObjectName("registerInfo");
  // QLabel's default format guesses, so a name holding tags could be rendered as markup; the label
  // above relies on that guess for its bold text.
  info->setTextFormat(Qt::PlainText);  // the register's name as given
  info->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  info->setMargin(6);
  layout->addWidget(name);
  layout->addWidget(server);
  layout->addWidget(info);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setText("OK");
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

}  // namespace shell
