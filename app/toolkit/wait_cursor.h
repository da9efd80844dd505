// The wait cursor for the length of a scope (a long synchronous operation);
// nothing without a GUI application (tools and tests on the core
// application).
#pragma once

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>

namespace toolkit {

class WaitCursor {
 public:
  WaitCursor() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      QGuiApplication::setOverrideCursor(Qt::WaitCursor);
      set_ = true;
    }
  }
  ~WaitCursor() {
    if (set_) QGuiApplication::restoreOverrideCursor();
  }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  bool set_ = false;
};

}  // namespace toolkit
