// Plain user texts in labels and tool tips (plain_text.h).
#include "toolkit/plain_text.h"

#include <QTextDocument>

namespace toolkit {

QString PlainToolTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

}  // namespace toolkit
