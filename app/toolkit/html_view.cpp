#include "toolkit/html_view.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextBrowser>
#include <QUrl>

namespace toolkit {

TextBrowserHtmlView::TextBrowserHtmlView(QWidget* parent) : browser_(new QTextBrowser(parent)) {
  browser_->setObjectName("htmlView");
  browser_->setOpenExternalLinks(false);
  browser_->setOpenLinks(true);
}

TextBrowserHtmlView::~TextBrowserHtmlView() { delete browser_.data(); }

bool TextBrowserHtmlView::showFile(const QString& path) {
  QFileInfo info(path);
  if (!info.isFile() || !info.isReadable()) return false;
  file_ = info.absoluteFilePath();
  browser_->setSource(QUrl::fromLocalFile(file_), QTextDocument::HtmlResource);
  browser_->reload();
  return true;
}

QString TextBrowserHtmlView::plainText() const { return browser_->toPlainText(); }

void TextBrowserHtmlView::clear() {
  file_.clear();
  browser_->clear();
}

void TextBrowserHtmlView::print(QPagedPaintDevice* device) { browser_->print(device); }

QWidget* TextBrowserHtmlView::widget() { return browser_; }

PrivatePageDir::PrivatePageDir() : dir_(QDir::tempPath() + "/vantrel-pages-XXXXXX") {
  if (dir_.isValid()) {
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
}

QString PrivatePageDir::writePage(const QString& name, const QString& html) {
  if (!dir_.isValid()) return {};
  const QString path = dir_.filePath(name);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  file.write(html.toUtf8());
  if (!file.commit()) return {};
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  return path;
}

}  // namespace toolkit
