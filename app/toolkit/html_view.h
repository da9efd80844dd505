// HtmlView: shows HTML pages (reports, tables, card documents, help) behind a
// small interface, so that a later engine can stand in for QTextBrowser.
//
// Pages that the program makes are written into a PrivatePageDir: a
// directory of this user only (mode 0700) with files of mode 0600, removed
// with its owner, because the pages hold patient data.
#pragma once

#include <QPointer>
#include <QString>
#include <QTextBrowser>
#include <QTemporaryDir>

class QPagedPaintDevice;
class QWidget;

namespace toolkit {

class HtmlView {
 public:
  virtual ~HtmlView() = default;
  // Shows the file at path (an HTML page); false when it cannot be read.
  virtual bool showFile(const QString& path) = 0;
  // The file shown, empty when none.
  virtual QString currentFile() const = 0;
  // The text of the page shown, without markup (tests, the screenshot tool).
  virtual QString plainText() const = 0;
  virtual void clear() = 0;
  // Prints the page shown on the device (a printer or a PDF writer).
  virtual void print(QPagedPaintDevice* device) = 0;
  virtual QWidget* widget() = 0;
};

// Owns its QTextBrowser: destroying the view destroys the widget (unless
// its parent widget went first).
class TextBrowserHtmlView final : public HtmlView {
 public:
  explicit TextBrowserHtmlView(QWidget* parent = nullptr);
  ~TextBrowserHtmlView() override;
  TextBrowserHtmlView(const TextBrowserHtmlView&) = delete;
  TextBrowserHtmlView& operator=(const TextBrowserHtmlView&) = delete;
  bool showFile(const QString& path) override;
  QString currentFile() const override { return file_; }
  QString plainText() const override;
  void clear() override;
  void print(QPagedPaintDevice* device) override;
  QWidget* widget() override;

 private:
  QPointer<QTextBrowser> browser_;
  QString file_;
};

class PrivatePageDir {
 public:
  PrivatePageDir();
  bool isValid() const { return dir_.isValid(); }
  QString path() const { return dir_.path(); }
  // Writes html (UTF-8) as file name in the directory, mode 0600; returns
  // its path, or an empty string when it cannot be written.
  QString writePage(const QString& name, const QString& html);

 private:
  QTemporaryDir dir_;
};

}  // namespace toolkit
