// Keys for the tests that drive the card view as a user does: each goes to
// the widget with the focus.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>
#include <QtTest>

struct Keyboard {
  static QWidget* focus() {
    QWidget* w = QApplication::focusWidget();
    if (!w) qFatal("no widget has the focus");
    return w;
  }
  static void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(focus(), k, m); }
  // Types a text into the current cell (the first key opens the editor).
  static void typeText(const QString& text) {
    for (QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(focus(), &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(focus(), &release);
    }
  }
};
