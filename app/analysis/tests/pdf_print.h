// The print dialog of the tests: prints to the PDF file it was given,
// without a dialog, in the orientation it was given; counts the times it
// was asked, keeps the last title and, with answer = false, declines as a
// user who cancels the dialog.
#pragma once

#include <QPageLayout>
#include <QPrinter>
#include <QString>
#include <utility>

#include "analysis/html_result.h"

class PdfPrint final : public analysis::PrintPrompt {
 public:
  explicit PdfPrint(QString path) : path_(std::move(path)) {}
  bool askPrint(QPrinter& printer, const QString& dialogTitle) override {
    ++asked;
    title = dialogTitle;
    if (!answer) return false;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path_);
    printer.setPageOrientation(orientation);
    return true;
  }
  bool answer = true;
  int asked = 0;
  QString title;
  QPageLayout::Orientation orientation = QPageLayout::Portrait;

 private:
  QString path_;
};
