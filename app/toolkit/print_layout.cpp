#include "toolkit/print_layout.h"

#include <QFile>

// The script lives in this static library's resources: registered on first
// use.
static void InitPrintLayoutResources() { Q_INIT_RESOURCE(print_layout); }

namespace toolkit {

namespace {

// The functions of the print layout (print_layout.js): vantrelPrintUndo and
// vantrelPrintLayout.
const QString& LayoutFunctions() {
  static const QString script = [] {
    InitPrintLayoutResources();
    QFile file(QStringLiteral(":/vantrel/print_layout.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }();
  return script;
}

}  // namespace

QString PrintLayoutScript(double width, double height, double minFontPx) {
  return LayoutFunctions() + QStringLiteral("window.vantrelPrintState = null; vantrelPrintLayout(%1, %2, %3);")
                                 .arg(width, 0, 'f', 1)
                                 .arg(minFontPx, 0, 'f', 2)
                                 .arg(height, 0, 'f', 1);
}

namespace {

// The state of the layout started last, as an object; null when none.
const char* const kState =
    "(function () { var s = window.vantrelPrintState; if (!s) return null;%1"
    " return {done: s.done, cancelled: s.cancelled, progress: s.progress, tables: s.tables,"
    " elements: s.elements, worked: s.worked}; })()";

}  // namespace

QString PrintLayoutStepScript() {
  return QString::fromLatin1(kState).arg(QStringLiteral(" if (!s.done && !s.cancelled) s.step();"));
}

QString PrintLayoutStateScript() { return QString::fromLatin1(kState).arg(QString()); }

QString PrintLayoutUndoScript() {
  return LayoutFunctions() + QStringLiteral("vantrelPrintUndo(document); 1;");
}

}  // namespace toolkit
