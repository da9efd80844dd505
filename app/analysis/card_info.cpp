// The card information mode without widgets (card_info.h).
#include "analysis/card_info.h"

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QSaveFile>
#include <QTemporaryFile>
#include <algorithm>
#include <climits>
#include <functional>
#include <optional>

#include "analysis/html_result.h"
#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "document/status_line.h"
#include "indicators/indicator_tree.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "server_link/status_codes.h"
#include "toolkit/html_view.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"
#include "toolkit/wait_cursor.h"

namespace analysis {

namespace {

constexpr LONG kPatients = RegisterCodes::MATRIX_PATIENTS;
constexpr LONG kYears = RegisterCodes::MATRIX_DYNAMICS;
constexpr LONG kCardYears = RegisterCodes::PAT_DYNAMICS;  // variable of matrix 1: the card's yearly records
constexpr LONG kYearValue = RegisterCodes::DYN_YEAR;      // variable of matrix 2: the observation year

const QString& NoData() {
  static const QString text = QStringLiteral("Нет данных");
  return text;
}

LONG CodeOf(IKSMatrix* matrix) {
  LONG code = 0;
  if (matrix) matrix->GetCode(&code);
  return code;
}

ComPtr<IKSMatrix> ParentOf(IKSVariable* variable) {
  ComPtr<IKSMatrix> m;
  if (variable && variable->GetParent(m.Put()) != S_OK) m.Reset();
  return m;
}

ComPtr<IKSVariable> LinkOf(IKSMatrix* matrix) {
  ComPtr<IKSVariable> link;
  if (matrix && matrix->GetLinkVariable(link.Put()) != S_OK) link.Reset();
  return link;
}

QString NameOf(IKSVariable* variable) {
  _bstr_t name;
  if (variable && variable->GetName(name.GetAddress()) == S_OK) return indicators::ToQString(name.GetBSTR());
  return {};
}

QString NameOf(IKSMatrix* matrix) {
  _bstr_t name;
  if (matrix && matrix->GetName(name.GetAddress()) == S_OK) return indicators::ToQString(name.GetBSTR());
  return {};
}

LONG DataCount(IKSVariable* variable, LONG record) {
  LONG count = 0;
  if (variable->GetDataCount(record, &count) != S_OK) return 0;
  return count;
}

// The stored value `index` of a cell as a record index (links), 0 when it
// is none.
LONG RecordValue(IKSVariable* variable, LONG record, LONG index) {
  _variant_t v;
  if (variable->GetDataByIndex(record, index, &v) != S_OK) return 0;
  if (v.vt == VT_I4) return v.lVal;
  _variant_t l;
  if (VariantChangeType(&l, &v, 0, VT_I4) != S_OK) return 0;
  return l.lVal;
}

// Value `index` of a cell as escaped text (a dictionary code as its value).
QString ValueTextAt(IKSVariable* variable, LONG record, LONG index) {
  _variant_t v;
  if (variable->GetDataByIndexByValue(record, index, &v) != S_OK) return {};
  try {
    return indicators::ValueText(v).toHtmlEscaped();
  } catch (const ks_client::ServerError&) {
    return {};
  }
}

// Every value of a cell, escaped, joined by ", "; empty for an empty cell.
void AppendValues(QString& out, IKSVariable* variable, LONG record) {
  const LONG count = DataCount(variable, record);
  for (LONG i = 1; i <= count; ++i) {
    if (i > 1) out += QLatin1String(", ");
    out += ValueTextAt(variable, record, i);
  }
}

// How the cell of a group is reached from a card.
enum GroupKind {
  KIND_CARD,         // an indicator of matrix 1
  KIND_YEARS,        // indicators of matrix 2: per kept year record
  KIND_BELOW_YEARS,  // a vector matrix below matrix 2: per kept year, its records
  KIND_BELOW_CARD,   // a vector matrix below matrix 1 other than matrix 2
  KIND_UNREACHABLE,  // no way from a card (no data)
};

struct ResolvedGroup {
  const OutputGroup* group = nullptr;
  GroupKind kind = KIND_CARD;
  // The links from the year record (or the card) down to the group's
  // matrix, top first.
  std::vector<ComPtr<IKSVariable>> chain;
  QString header;
  std::vector<QString> names;  // escaped names of the indicators
};

ResolvedGroup Resolve(const OutputGroup& g, CardLayout layout) {
  ResolvedGroup r;
  r.group = &g;
  for (IKSVariable* v : g.variables) r.names.push_back(NameOf(v).toHtmlEscaped());
  if (!g.link) {
    r.kind = KIND_CARD;
    r.header = r.names.empty() ? QString() : r.names.front();
  } else {
    ComPtr<IKSMatrix> matrix = g.variables.empty() ? ComPtr<IKSMatrix>() : ParentOf(g.variables.front());
    r.header = NameOf(matrix.Get()).toHtmlEscaped();
    if (g.variables.size() == 1 && (layout == LAYOUT_DOCS_BY_INDICATORS || !r.names.front().isEmpty()))
      r.header += " (" + r.names.front() + ")";
    r.kind = KIND_UNREACHABLE;
    ComPtr<IKSVariable> link(g.link);
    r.chain.push_back(link);
    // Up the chain of links to matrix 2 (or matrix 1); a bounded walk.
    for (int depth = 0; depth < 32; ++depth) {
      ComPtr<IKSMatrix> parent = ParentOf(link.Get());
      const LONG code = CodeOf(parent.Get());
      if (code == kPatients) {
        r.kind = CodeOf(matrix.Get()) == kYears && r.chain.size() == 1 ? KIND_YEARS : KIND_BELOW_CARD;
        break;
      }
      if (code == kYears) {
        r.kind = KIND_BELOW_YEARS;
        break;
      }
      link = LinkOf(parent.Get());
      if (!link) break;
      r.chain.insert(r.chain.begin(), link);
    }
  }
  if (r.header.isEmpty()) r.header = QStringLiteral("&nbsp;");
  return r;
}

// The page file: UTF-8 text, written as it is made.
class PageSink {
 public:
  explicit PageSink(QIODevice& out) : out_(out) {}
  void write(const QString& text) {
    if (failed_ || text.isEmpty()) return;
    const QByteArray bytes = text.toUtf8();
    if (out_.write(bytes) != bytes.size()) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  QIODevice& out_;
  bool failed_ = false;
};

// The steps of the status-line progress and the abort check before each.
class Steps {
 public:
  Steps(shell::StatusLine* status, toolkit::ProgressController* progress) : status_(status), progress_(progress) {}
  void setRange(long high) {
    const int h = high > INT_MAX ? INT_MAX : static_cast<int>(high);
    if (status_) {
      status_->setProgressRange(0, h);
    } else if (progress_) {
      progress_->setRange(0, h);
    }
  }
  // False when the user asked to stop; otherwise one step.
  bool next() {
    if (aborted()) return false;
    if (status_) {
      status_->stepProgress();
    } else if (progress_) {
      progress_->step();
    }
    return true;
  }
  bool aborted() const { return progress_ && progress_->aborted(); }
  // At the end: a key pressed during the last cards and not yet read counts.
  bool settle() { return progress_ ? progress_->settle() : false; }

 private:
  shell::StatusLine* status_;
  toolkit::ProgressController* progress_;
};

// What every writer reads of the register for one run.
class CardCells {
 public:
  CardCells(IKSVariable* cardYears, IKSVariable* yearValue, IKSContextManager* yearContexts, bool selectionOnly)
      : cardYears_(cardYears), yearValue_(yearValue), yearContexts_(yearContexts), selectionOnly_(selectionOnly) {}

  // The kept year records of card R with their labels.
  void loadYears(LONG card) {
    years_.clear();
    labels_.clear();
    const LONG count = DataCount(cardYears_, card);
    for (LONG i = 1; i <= count; ++i) {
      const LONG y = RecordValue(cardYears_, card, i);
      if (y <= 0) continue;
      if (selectionOnly_) {
        LONG in = 0;
        if (yearContexts_->IsRecordInCurrent(y, &in) != S_OK || !in) continue;
      }
      QString year = DataCount(yearValue_, y) > 0 ? ValueTextAt(yearValue_, y, 1) : QString();
      if (year.isEmpty()) year = NoData();
      years_.push_back(y);
      labels_.push_back("<b><u>" + year + "</u></b>");
    }
  }

  // The cell of a group for the card whose years are loaded.
  void appendCell(QString& out, const ResolvedGroup& g, LONG card) {
    const qsizetype start = out.size();
    switch (g.kind) {
      case KIND_CARD:
        if (!g.group->variables.empty()) AppendValues(out, g.group->variables.front(), card);
        break;
      case KIND_YEARS:
      case KIND_BELOW_YEARS:
        if (years_.empty()) {
          out += NoData();
          break;
        }
        for (size_t k = 0; k < years_.size(); ++k) {
          if (k > 0) out += QLatin1String("<br>");
          out += labels_[k];
          out += QLatin1Char(' ');
          if (g.kind == KIND_YEARS) {
            appendIndicators(out, g, years_[k]);
            continue;
          }
          const std::vector<LONG>& records = follow(g.chain, years_[k]);
          if (records.empty()) out += NoData();
          for (LONG z : records) {
            out += QLatin1String("<br>");
            appendIndicators(out, g, z);
          }
        }
        break;
      case KIND_BELOW_CARD: {
        const std::vector<LONG>& records = follow(g.chain, card);
        for (size_t k = 0; k < records.size(); ++k) {
          if (k > 0) out += QLatin1String("<br>");
          appendIndicators(out, g, records[k]);
        }
        break;
      }
      case KIND_UNREACHABLE:
        break;
    }
    if (out.size() == start) out += NoData();
  }

 private:
  // The indicators of a group for one record of its matrix.
  static void appendIndicators(QString& out, const ResolvedGroup& g, LONG record) {
    const auto& vars = g.group->variables;
    for (size_t i = 0; i < vars.size(); ++i) {
      if (i > 0) out += QLatin1String("; ");
      if (vars.size() > 1) out += "<b>" + g.names[i] + " - </b>";
      const qsizetype start = out.size();
      AppendValues(out, vars[i], record);
      if (out.size() == start) out += NoData();
    }
  }

  // The records reached from `from` through the links of the chain.
  const std::vector<LONG>& follow(const std::vector<ComPtr<IKSVariable>>& chain, LONG from) {
    level_.assign(1, from);
    for (const ComPtr<IKSVariable>& link : chain) {
      next_.clear();
      for (LONG r : level_) {
        const LONG count = DataCount(link.Get(), r);
        for (LONG j = 1; j <= count; ++j) {
          const LONG z = RecordValue(link.Get(), r, j);
          if (z > 0) next_.push_back(z);
        }
      }
      level_.swap(next_);
    }
    return level_;
  }

  IKSVariable* cardYears_;
  IKSVariable* yearValue_;
  IKSContextManager* yearContexts_;
  bool selectionOnly_;
  std::vector<LONG> years_;
  std::vector<QString> labels_;
  std::vector<LONG> level_;
  std::vector<LONG> next_;
};

const char* const kTableOpen = "<table cellspacing=\"0\" class=\"clsReportTable\">";
// A block of a table (with a card's number before it) kept whole on a
// printed page where it fits, so no number or heading row stands alone at
// the foot of a page.
const char* const kBlockOpen = "<div class=\"clsTableBlock\">";

// The page up to its body.
QString PageHead() {
  return "<html>\n<head>\n<meta charset=\"utf-8\">\n" + ReportStyleBlock() + "</head>\n<body>\n";
}

// The piece of a page copied at a time when it is rewritten.
constexpr qint64 kCopyChunk = 4 << 20;

// Puts `line` into the page file after its head `head` (the page is
// rewritten beside itself and replaces itself only when whole); `copied`
// is called after each piece of kCopyChunk bytes. Returns why it failed
// (the file does not begin with the head, or cannot be read or rewritten);
// empty on success.
QString InsertAfterHead(const QString& path, const QString& head, const QString& line,
                        const std::function<void()>& copied) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return in.errorString();
  const QByteArray headBytes = head.toUtf8();
  const QString damaged = QStringLiteral("Страница записана с ошибкой.");
  if (in.read(headBytes.size()) != headBytes) return in.error() != QFileDevice::NoError ? in.errorString() : damaged;
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return out.errorString();
  out.write(headBytes);
  out.write(line.toUtf8());
  while (!in.atEnd()) {
    const QByteArray chunk = in.read(kCopyChunk);
    if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
      const QString error = chunk.isEmpty() ? in.errorString() : out.errorString();
      out.cancelWriting();
      return error.isEmpty() ? damaged : error;
    }
    if (copied) copied();
  }
  // A failed write is remembered by the file: the commit then fails.
  if (!out.commit()) return out.errorString();
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return {};
}

// The most cards, and about the most characters of cells, in one table of
// the layout with a column per card.
constexpr size_t kTableCards = 100;
constexpr qsizetype kTableChars = 1 << 20;

}  // namespace

std::vector<OutputGroup> GroupIndicators(const std::vector<IKSVariable*>& indicators) {
  std::vector<OutputGroup> groups;
  OutputGroup open;
  ComPtr<IKSMatrix> openMatrix;
  auto close = [&] {
    if (!open.variables.empty()) groups.push_back(std::move(open));
    open = OutputGroup{};
  };
  for (IKSVariable* v : indicators) {
    ComPtr<IKSMatrix> matrix = ParentOf(v);
    if (!matrix) continue;
    if (matrix.Get() != openMatrix.Get()) {
      close();
      openMatrix = matrix;
      open.link = LinkOf(matrix.Get()).Get();  // borrowed: the matrix keeps its link
    } else if (!open.link) {
      close();
    }
    open.variables.push_back(v);
  }
  close();
  return groups;
}

CardInfoController::CardInfoController(toolkit::PromptService& prompt, CardInfoHost host)
    : prompt_(prompt), host_(std::move(host)) {}

void CardInfoController::reset() {
  allIndicators = false;
  scope_ = SCOPE_SELECTION;
  layout_ = LAYOUT_DOCS_BY_INDICATORS;
  documentNumber.clear();
  refreshSelection();
}

void CardInfoController::chooseScope(CardScope scope) {
  scope_ = scope;
  if (scope == SCOPE_ONE) layout_ = LAYOUT_LIST;
}

void CardInfoController::chooseLayout(CardLayout layout) {
  if (scope_ == SCOPE_ONE && layout != LAYOUT_LIST) return;
  layout_ = layout;
}

void CardInfoController::setDocumentNumber(unsigned n) {
  documentNumber = QString::number(n);
  chooseScope(SCOPE_ONE);
}

void CardInfoController::refreshSelection() {
  selectionCaption_.clear();
  countCaption_.clear();
  if (!host_.dataset || !host_.dataset() || !host_.recalcSelection) return;
  long inSelection = 0, total = 0;
  host_.recalcSelection(&selectionCaption_, &inSelection, &total);
  countCaption_ = QStringLiteral("Количество: %1 из %2").arg(inSelection).arg(total);
}

CardInfoController::WriteResult CardInfoController::writePage(const std::vector<OutputGroup>& groups,
                                                              QIODevice& out) {
  written_ = 0;
  inScope_ = 0;
  oneCard_ = 0;
  PageSink page(out);
  page.write(PageHead());
  const QString pageEnd = QStringLiteral("</body>\n</html>\n");
  IKSDataset* ds = host_.dataset ? host_.dataset() : nullptr;
  if (!ds) {
    page.write(pageEnd);
    return WRITE_FAILED;
  }

  // The cards in scope.
  ComPtr<IKSMatrix> patients;
  ComPtr<IKSContextManager> patientContexts;
  if (ds->GetMatrix(kPatients, patients.Put()) != S_OK || !patients ||
      patients->GetContextManager(patientContexts.Put()) != S_OK || !patientContexts) {
    page.write(pageEnd);
    return WRITE_FAILED;
  }
  LONG total = 0;
  patients->GetRecordsCount(&total);
  std::vector<LONG> cards;
  const bool selectionOnly = scope_ == SCOPE_SELECTION;
  if (selectionOnly) {
    LONG count = 0;
    patientContexts->GetRecordsCountInCurrent(&count);
    cards.reserve(static_cast<size_t>(std::max<LONG>(count, 0)));
    LONG current = 0, next = 0;
    while (patientContexts->GetNextRecordInCurrent(current, &next) == S_OK && next > 0 && next > current) {
      cards.push_back(next);
      current = next;
    }
  } else if (total > 0) {
    cards.reserve(static_cast<size_t>(total));
    for (LONG r = 1; r <= total; ++r) cards.push_back(r);
  }
  if (cards.empty()) return WRITE_NO_CARDS;

  // What the cells read.
  ComPtr<IKSMatrix> years;
  ComPtr<IKSContextManager> yearContexts;
  ComPtr<IKSVariable> cardYears, yearValue;
  if (ds->GetMatrix(kYears, years.Put()) != S_OK || !years || years->GetContextManager(yearContexts.Put()) != S_OK ||
      !yearContexts || patients->GetVariable(kCardYears, cardYears.Put()) != S_OK || !cardYears ||
      years->GetVariable(kYearValue, yearValue.Put()) != S_OK || !yearValue) {
    page.write(pageEnd);
    return WRITE_FAILED;
  }

  CardLayout layout = layout_;
  if (scope_ == SCOPE_ONE) {
    bool ok = false;
    const qlonglong n = documentNumber.trimmed().toLongLong(&ok);
    if (!ok || n < 1 || n > total) return WRITE_BAD_NUMBER;
    cards.assign(1, static_cast<LONG>(n));
    layout = LAYOUT_LIST;
    oneCard_ = static_cast<long>(n);
  }
  inScope_ = static_cast<long>(cards.size());

  std::vector<ResolvedGroup> resolved;
  resolved.reserve(groups.size());
  bool anyLink = false;
  for (const OutputGroup& g : groups) {
    resolved.push_back(Resolve(g, layout));
    anyLink = anyLink || g.link;
  }
  CardCells cells(cardYears.Get(), yearValue.Get(), yearContexts.Get(), selectionOnly);
  auto loadYears = [&](LONG card) {
    if (anyLink) cells.loadYears(card);
  };

  if (host_.status) host_.status->showStatus(shell::STATUS_OUTPUT_CARDS);
  Steps steps(host_.status, host_.progress);
  QString text;
  bool tableOpen = false;
  // Each card (a row or a block) is marked as a unit of the page, so that
  // the result view can show a large page in parts of whole cards.
  const QString unitMark = QString::fromLatin1(toolkit::PageParts::kUnitMark);
  bool marked = false;

  switch (layout) {
    case LAYOUT_DOCS_BY_INDICATORS: {
      // The heading row heads every printed page of the table.
      text = QString::fromLatin1(kTableOpen) + "\n<thead><tr>\n<td class = \"clsVarName\">Номер карты</td>\n";
      for (const ResolvedGroup& g : resolved) text += "<td class = \"clsVarName\">" + g.header + "</td>\n";
      text += QLatin1String("</tr></thead>\n<tbody>\n");
      page.write(text);
      tableOpen = true;
      marked = true;
      steps.setRange(static_cast<long>(cards.size()) + 1);
      for (LONG card : cards) {
        if (page.failed() || !steps.next()) break;
        loadYears(card);
        text = unitMark + "<tr>\n<td class = \"clsDataName\">" + QString::number(card) + "</td>";
        for (const ResolvedGroup& g : resolved) {
          text += QLatin1String("<td class = \"clsOutDocData\">");
          cells.appendCell(text, g, card);
          text += QLatin1String("</td>\n");
        }
        text += QLatin1String("</tr>\n");
        page.write(text);
        ++written_;
      }
      break;
    }
    case LAYOUT_INDICATORS_BY_DOCS: {
      // Tables of consecutive cards, one column per card: a table as wide
      // as a whole register cannot be laid out by a view. A table holds at
      // most kTableCards cards and about kTableChars characters of cells;
      // each is a unit of the page when there is more than one.
      steps.setRange(static_cast<long>(cards.size()) + 1);
      std::vector<std::vector<QString>> block;  // the cells of each card of the table
      bool stopped = false;
      for (size_t from = 0; from < cards.size() && !stopped && !page.failed();) {
        block.clear();
        qsizetype chars = 0;
        while (from + block.size() < cards.size() && block.size() < kTableCards && chars < kTableChars) {
          if (!steps.next()) {
            stopped = true;
            break;
          }
          const LONG card = cards[from + block.size()];
          loadYears(card);
          std::vector<QString>& column = block.emplace_back(resolved.size());
          for (size_t g = 0; g < resolved.size(); ++g) {
            cells.appendCell(column[g], resolved[g], card);
            chars += column[g].size();
          }
        }
        if (block.empty()) break;
        // One table alone is written as it is, without marks.
        if (from == 0) marked = !stopped && block.size() < cards.size();
        // The row of card numbers heads every printed page of the table.
        text = (marked ? toolkit::PageParts::UnitMark(static_cast<int>(block.size())) : QString()) +
               QLatin1String(kBlockOpen) + QString::fromLatin1(kTableOpen) + "\n<thead><tr>\n<td class = \"clsVarName\">Номер карты</td>\n";
        for (size_t i = 0; i < block.size(); ++i)
          text += "<td class = \"clsDataName\">" + QString::number(cards[from + i]) + "</td>";
        text += QLatin1String("</tr></thead>\n<tbody>");
        for (size_t g = 0; g < resolved.size(); ++g) {
          text += "<tr><td class = \"clsVarName\">" + resolved[g].header + "</td>\n";
          for (const std::vector<QString>& column : block) {
            text += QLatin1String("<td class = \"clsOutDocData\">");
            text += column[g];
            text += QLatin1String("</td>\n");
          }
          text += QLatin1String("</tr>");
        }
        text += QLatin1String("</tbody></table></div>\n");
        page.write(text);
        from += block.size();
        written_ = static_cast<long>(from);
      }
      break;
    }
    case LAYOUT_LIST: {
      const bool one = scope_ == SCOPE_ONE;
      marked = !one;
      steps.setRange(static_cast<long>(one ? resolved.size() : cards.size()) + 1);
      for (LONG card : cards) {
        if (page.failed() || (!one && !steps.next())) break;
        loadYears(card);
        text = (marked ? unitMark : QString()) + QLatin1String(kBlockOpen) + "<p class=clsOutDocNumber>Карта " +
               QString::number(card) + "</p>" + QString::fromLatin1(kTableOpen);
        bool stopped = false;
        for (const ResolvedGroup& g : resolved) {
          if (one && !steps.next()) {
            stopped = true;
            break;
          }
          text += "<tr><td class = \"clsVarName\">" + g.header + "</td>\n<td class = \"clsOutDocData\">";
          cells.appendCell(text, g, card);
          text += QLatin1String("</td>\n</tr>");
        }
        text += QLatin1String("</table></div>\n");
        page.write(text);
        if (stopped) break;
        ++written_;
      }
      break;
    }
  }

  // A key read once every card is written stops nothing: the output is
  // complete.
  const bool aborted = steps.settle() && written_ < inScope_;
  if (host_.status) host_.status->showStatus(aborted ? shell::STATUS_ABORTED : shell::STATUS_OUTPUT_DONE);
  if (marked) page.write(QString::fromLatin1(toolkit::PageParts::kUnitsEnd));
  // The table is closed after a stop too, so that the page stays well formed.
  if (tableOpen) page.write(QStringLiteral("</tbody>\n</table>\n"));
  page.write(pageEnd);
  if (host_.status) host_.status->hideProgress();
  if (page.failed()) return WRITE_FAILED;
  return aborted ? WRITE_ABORTED : WRITE_DONE;
}

QString CardInfoController::stoppedLine() const {
  const QString text =
      oneCard_ > 0
          ? QStringLiteral("Вывод карты %1 прерван пользователем: выведены не все показатели.").arg(oneCard_)
          : QStringLiteral("Вывод карт прерван пользователем: выведено %1 из %2.").arg(written_).arg(inScope_);
  return "<p class=\"clsStopped\">" + text + "</p>\n";
}

QString CardInfoController::execute(const std::vector<IKSVariable*>& indicators) {
  toolkit::WaitCursor wait;
  // The output and the hand-over of its page are one command: the keys
  // pressed in either belong to it.
  std::optional<toolkit::BusyScope> command;
  if (host_.progress) command.emplace(*host_.progress);
  const std::vector<OutputGroup> groups = GroupIndicators(indicators);
  if (groups.empty()) {
    prompt_.message(NoIndicatorsText());
    return {};
  }
  if (!host_.dataset || !host_.dataset()) return {};
  if (!host_.pages || !host_.pages->isValid()) {
    prompt_.message(QStringLiteral("Не удалось создать файл страницы."), toolkit::MessageKind::Error);
    return {};
  }
  QTemporaryFile file(QDir(host_.pages->path()).filePath(QStringLiteral("stgXXXXXX.htm")));
  file.setAutoRemove(false);
  if (!file.open()) {
    prompt_.message(QStringLiteral("Не удалось создать файл страницы.\n") + file.errorString(),
                    toolkit::MessageKind::Error);
    return {};
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const QString path = file.fileName();
  const WriteResult result = writePage(groups, file);
  const bool flushed = file.flush();
  const QString error = file.errorString();
  file.close();
  if (result != WRITE_DONE && result != WRITE_ABORTED) {
    QFile::remove(path);
    if (result == WRITE_NO_CARDS) {
      prompt_.message(NoRecordsText());
    } else if (result == WRITE_BAD_NUMBER) {
      prompt_.message(BadCardNumberText());
    } else if (file.error() != QFileDevice::NoError || !flushed) {
      prompt_.message(QStringLiteral("Не удалось записать страницу ") + QDir::toNativeSeparators(path) + ".\n" + error,
                      toolkit::MessageKind::Error);
    }
    return {};
  }
  if (!flushed) {
    QFile::remove(path);
    prompt_.message(QStringLiteral("Не удалось записать страницу ") + QDir::toNativeSeparators(path) + ".\n" + error,
                    toolkit::MessageKind::Error);
    return {};
  }
  // A stopped run's page says so at its top: on the screen, in every part
  // of a large page, in print and in the saved page.
  if (result == WRITE_ABORTED) {
    // The whole page is copied, the window answering between its pieces
    // (the stop is told: the status says so, and the bar is gone).
    toolkit::ProgressController* progress = host_.progress;
    const QString failed = InsertAfterHead(path, PageHead(), stoppedLine(), [progress] {
      if (progress) progress->pump();
    });
    if (!failed.isEmpty()) {
      QFile::remove(path);
      prompt_.message(
          QStringLiteral("Не удалось записать страницу ") + QDir::toNativeSeparators(path) + ".\n" + failed,
          toolkit::MessageKind::Error);
      return {};
    }
  }
  if (!host_.showFile || !host_.showFile(path)) {
    QFile::remove(path);
    return {};
  }
  return path;
}

}  // namespace analysis
