// WebView: the HTML result view's window, a thin shell over HtmlResult.
//
// A title, the page (toolkit::HtmlView over Qt WebEngine) and two buttons:
// "Открыть в браузере" and "Закрыть"; with a page shown in parts, the
// part's caption and the buttons to the previous and the next part. The frame's commands "Открыть
// Web-страницу...", "Сохранить как Web-страницу..." and "Печать" reach the
// view through WebViewServices while it is current. When the page widget is
// hidden by a switch to another view (not when the main window is
// minimised) the page file the program wrote is removed.
//
// Single-threaded: UI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "analysis/html_result.h"
#include "document/document_services.h"
#include "toolkit/view_hints.h"

class QPrinter;

class QLabel;
class QPushButton;

namespace toolkit {
class ProgressController;
class WebEngineHtmlView;
}

namespace analysis {

class WebView final : public shell::WebViewServices, public toolkit::ViewHintListener {
 public:
  WebView(QWidget* parent, toolkit::PrivatePageDir& pages, toolkit::PromptService& prompt, shell::Launcher& launcher);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Starts the web engine before the first view is made (see
  // toolkit::WebEngineHtmlView::startEngine).
  static void startEngine();

  QWidget* widget() const { return page_; }
  HtmlResult& result() { return *result_; }
  toolkit::HtmlView& html();
  toolkit::WebEngineHtmlView& engineView() { return *html_; }
  // The progress and abort keys of the waits for the page, and the steps of
  // a page handed over inside a command (HtmlResult).
  void setProgress(toolkit::ProgressController* progress);
  // The path of the temporary page, empty when the view holds none.
  QString tempPagePath() const { return result_->ownFile(); }

  // The printer "Печать" uses (the frame's, whose page set-up the user
  // edits); the view's own when none is set.
  void setPrinter(QPrinter* printer) { printer_ = printer; }
  // The print dialog; the system's when none is set.
  void setPrintPrompt(PrintPrompt* prompt) { printPrompt_ = prompt; }

  // WebViewServices
  void setHtml(const QString& body) override { result_->setHtml(body); }
  void showFile(const QString& path) override { result_->showFile(path); }
  void setSourceMode(int mode) override { result_->sourceMode = mode; }
  int sourceMode() const override { return result_->sourceMode; }
  void openFile() override { result_->openFile(); }
  void saveAsWebPage() override { result_->saveAsWebPage(); }
  void print() override;

  // ViewHintListener: a loaded register returns to the producing view.
  void onViewHint(toolkit::ViewHintListener* sender, unsigned hint) override;

 private:
  class HideWatcher;
  QPointer<QWidget> page_;
  void updateParts();
  std::unique_ptr<toolkit::WebEngineHtmlView> html_;
  QPointer<QLabel> partCaption_;
  QPointer<QPushButton> previousPart_;
  QPointer<QPushButton> nextPart_;
  std::unique_ptr<HtmlResult> result_;
  std::unique_ptr<QPrinter> ownPrinter_;
  QPrinter* printer_ = nullptr;
  PrintPrompt* printPrompt_ = nullptr;
  std::unique_ptr<DialogPrintPrompt> dialogPrint_;
};

}  // namespace analysis
