// The print dialog of the tests: prints to the PDF file it was given,
// without a dialog; counts the times it was asked and, with answer = false,
// declines as a user who cancels the dialog.
#pragma once

#include <QPrinter>
#include <QString>
#include <utility>

#include "analysis/html_result.h"

class PdfPrint final : public analysis::PrintPrompt {
 public:
  explicit PdfPrint(QString path) : path_(std::move(path)) {}
  bool askPrint(QPrinter& printer) override {
    ++asked;
    if (!answer) return false;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path_);
    return true;
  }
  bool answer = true;
  int asked = 0;

 private:
  QString path_;
};
