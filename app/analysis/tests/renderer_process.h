// The page renderer's process as the view tests watch it.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>

#include "toolkit/html_view.h"

// Whether process pid has ended (gone, or a zombie that holds no memory).
inline bool ProcessGone(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close < 0 || line.mid(close + 2, 1) == "Z";
}

// Clicks `button` as soon as the view's page has a renderer, while the page
// is laid out, and keeps that renderer's pid and whether the page was still
// loading at the click.
class ClickWhileLaidOut {
 public:
  ClickWhileLaidOut(toolkit::WebEngineHtmlView& view, QPushButton* button) {
    QObject::connect(&poll_, &QTimer::timeout, [this, &view, button] {
      if (view.rendererPid() <= 0) return;
      poll_.stop();
      renderer = view.rendererPid();
      wasLoading = view.loading();
      QTest::mouseClick(button, Qt::LeftButton);
    });
    poll_.start(5);
  }

  qint64 renderer = 0;
  bool wasLoading = false;

 private:
  QTimer poll_;
};
