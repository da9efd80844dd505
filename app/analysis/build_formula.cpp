/*
 * Turns ticked indicator values into a selection formula and a matching Russian description.
 * CollectConditions groups the ticked rows of the tree by indicator, and BuildFormula has MakeTerm
 * write one term per condition. File gathers the terms in a map keyed by matrix code. BuildFormula
 * then folds that map from the deepest matrices upward, wrapping each entry in its link variable
 * and filing it under the parent matrix. A refused input stops the build with a message and no
 * formula.
 */
#include "analysis/build_formula.h"

#include <map>

#include "com/bstr.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "indicators/indicator_tree.h"
#include "indicators/indicator_tree_view.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"

namespace analysis {

namespace {

using indicators::IndicatorTree;

const QString kBadValues = QStringLiteral("Неправильно введены значения.");
const QString kQuoteInValue = QStringLiteral("Значение условия не может содержать кавычки (\").");

bool IsSign(long type, long code) {
  return (type & VT_FUNCTION) && !(type & VT_SELECT) && code >= RegisterCodes::DYN_CREATININE_HIGH &&
         code <= RegisterCodes::DYN_DIAGNOSIS_IN_YEAR;
}

QString NameOf(IKSVariable* v) {
  _bstr_t name;
  v->GetName(name.GetAddress());
  return indicators::ToQString(name.GetBSTR());
}

// Falls back to the code in digits when the value can't be read or turned into text, so a
// description never blocks the formula.
QString ValueTextOf(IKSVariable* v, long code) {
  _variant_t value;
  if (v->GetValue(code, &value) != S_OK) return QString::number(code);
  try {
    return indicators::ValueText(value);
  } catch (...) {
    return QString::number(code);
  }
}

long MatrixCode(IKSMatrix* m) {
  com::LONG code = 0;
  m->GetCode(&code);
  return code;
}

// The link variable that reaches m from its parent matrix, or null.
ComPtr<IKSVariable> LinkOf(IKSMatrix* m) {
  ComPtr<IKSVariable> link;
  if (m->GetLinkVariable(link.Put()) != S_OK) link.Reset();
  return link;
}

// Counts the links from a matrix up to one without a link variable, which has depth 0; a matrix
// linked directly from it has depth 1. The limit of 64 ends the walk even if the links form a
// cycle.
int DepthOf(IKSMatrix* matrix) {
  int depth = 0;
  ComPtr<IKSMatrix> m(matrix);
  while (m && depth < 64) {
    ComPtr<IKSVariable> link = LinkOf(m.Get());
    if (!link) break;
    ++depth;
    ComPtr<IKSMatrix> parent;
    if (link->GetParent(parent.Put()) != S_OK) break;
    m = parent;
  }
  return depth;
}

struct Term {
  QString formula;
  QString description;
};

// One indicator's term, or a refusal.
bool MakeTerm(const IndicatorCondition& c, Term* term, QString* refused) {
  IKSVariable* v = c.variable;
  com::LONG code = 0, type = 0;
  v->GetCode(&code);
  v->GetType(&type);
  const QString name = NameOf(v);
  const QString r = QStringLiteral("@%1").arg(code);
  const bool neg = c.negated;
  if (type & VT_SELECT) {
    QStringList codes, texts;
    for (const ConditionValue& row : c.values) {
      if (row.code == 0) {
        codes << QStringLiteral("#");
        texts << (neg ? QStringLiteral("не Нет данных") : QStringLiteral("Нет данных"));
      } else {
        codes << QString::number(row.code);
        texts << (neg ? QStringLiteral("не ") : QString()) + ValueTextOf(v, row.code);
      }
    }
    // One prefix negates the whole set: codes 3 and 0 of indicator 12 give "@12{3,#}", or
    // "^@12{3,#}" when negated.
    term->formula = (neg ? QStringLiteral("^") : QString()) + r + "{" + codes.join(',') + "}";
    term->description = name + "(" + texts.join(QStringLiteral(" или ")) + ")";
    return true;
  }
  // The low byte is the base type; flags such as VT_FUNCTION would break the comparisons below.
  const int base = type & 0xFF;
  const QString no = neg ? QStringLiteral("^") : QString();
  const QString ne = neg ? QStringLiteral(" не") : QString();
  QStringList pieces, texts;
  for (const ConditionValue& row : c.values) {
    QString p, q;
    if (row.code == 0) {
      if (IsSign(type, code)) {
        p = r + "{#}";
        q = name + QStringLiteral("(Нет)");
      } else {
        p = no + r + "{#}";
        q = name + (neg ? QStringLiteral("(не Нет данных)") : QStringLiteral("(Нет данных)"));
      }
      // "Нет данных" opens the term.
      pieces.clear();
      // Both lists are cleared together to keep each text matched with its piece. Rows before this
      // one are dropped, while later rows are still added.
      texts.clear();
    } else if (IsSign(type, code)) {
      p = "(" + r + " > 0)";
      q = name + QStringLiteral("(Да)");
    } else if (base == VT_STRING) {
      if (row.from.isEmpty()) {
        *refused = kBadValues;
        return false;
      }
      // A quotation mark would end the literal early and let the rest of the text be read as
      // formula.
      if (row.from.contains(QLatin1Char('"'))) {
        *refused = kQuoteInValue;
        return false;
      }
      p = no + "(" + r + " = \"" + row.from + "\")";
      q = name + (neg ? QStringLiteral(" не ") : QStringLiteral(" - ")) + row.from;
    } else {
      // Numbers and dates: the bounds must read as the indicator's type.
      auto bounds = indicators::CheckRange(type, row.from, row.to);
      if (!bounds) {
        *refused = kBadValues;
        return false;
      }
      const bool date = base == VT_DATETIME;
      const QString a = date ? "\"" + bounds->first + "\"" : bounds->first;
      const QString b = date ? "\"" + bounds->second + "\"" : bounds->second;
      if (!bounds->first.isEmpty() && !bounds->second.isEmpty()) {
        // For indicator 40 with bounds 5 and 10 this gives "((@40 >= 5) & (@40 <= 10))"; the outer
        // parentheses make a leading "^" cover both comparisons.
        p = no + "((" + r + " >= " + a + ") & (" + r + " <= " + b + "))";
        q = "(" + name + ne + " >= " + bounds->first + QStringLiteral(" и ") + name + ne + " <= " + bounds->second +
            ")";
      } else if (!bounds->first.isEmpty()) {
        p = no + "(" + r + " >= " + a + ")";
        q = name + ne + " >= " + bounds->first;
      } else {
        // Relies on CheckRange not returning two empty bounds, as the comparison would then have
        // no operand.
        p = no + "(" + r + " <= " + b + ")";
        q = name + ne + " <= " + bounds->second;
      }
    }
    pieces << p;
    texts << q;
  }
  if (pieces.isEmpty()) return false;
  // The description is grouped as the formula is, so that it reads the same.
  const bool grouped = pieces.size() > 1;
  // Texts "a" and "b" for indicator 7 give "((@7 = "a")|(@7 = "b"))".
  term->formula = grouped ? "(" + pieces.join('|') + ")" : pieces.front();
  term->description = grouped ? "(" + texts.join(QStringLiteral(" или ")) + ")" : texts.front();
  return true;
}

// The terms gathered so far for one matrix, with the depth that decides when they are folded.
struct Entry {
  QString formula;
  QString description;
  ComPtr<IKSMatrix> matrix;
  int depth = 0;
};

// Creates the matrix's entry, or joins the new term to the existing one with "and". Depth is
// computed only on creation, since it depends on the matrix alone.
void File(std::map<long, Entry>& entries, IKSMatrix* matrix, const QString& formula, const QString& description) {
  const long code = MatrixCode(matrix);
  auto it = entries.find(code);
  if (it == entries.end()) {
    entries.emplace(code, Entry{formula, description, ComPtr<IKSMatrix>(matrix), DepthOf(matrix)});
  } else {
    it->second.formula += " & " + formula;
    it->second.description += QStringLiteral(" и ") + description;
  }
}

}  // namespace

SelectionFormula BuildFormula(const std::vector<IndicatorCondition>& conditions) {
  SelectionFormula result;
  std::map<long, Entry> entries;
  for (const IndicatorCondition& c : conditions) {
    if (!c.variable || c.values.empty()) continue;
    Term term;
    if (!MakeTerm(c, &term, &result.refused)) {
      // A non-empty message marks a refusal and ends the build; a false result without one merely
      // skips the condition.
      if (!result.refused.isEmpty()) return result;
      continue;
    }
    ComPtr<IKSMatrix> matrix;
    if (c.variable->GetParent(matrix.Put()) != S_OK || !matrix) continue;
    File(entries, matrix.Get(), term.formula, term.description);
  }
  if (entries.empty()) return result;
  int deepest = 0;
  for (const auto& [code, e] : entries) deepest = std::max(deepest, e.depth);
  // Deepest first, so an entry has received the terms of all its children before it is wrapped
  // itself. Depth 0 has no link to fold through.
  for (int depth = deepest; depth >= 1; --depth) {
    // The codes are copied out first because File may insert parent entries into the map during
    // the folding.
    std::vector<long> level;
    for (const auto& [code, e] : entries)
      if (e.depth == depth) level.push_back(code);
    for (long code : level) {
      Entry& e = entries[code];
      ComPtr<IKSVariable> link = LinkOf(e.matrix.Get());
      ComPtr<IKSMatrix> parent;
      if (!link || link->GetParent(parent.Put()) != S_OK || !parent) continue;
      com::LONG linkCode = 0;
      link->GetCode(&linkCode);
      // The formula is substituted last, so a "%1" inside a typed string is not taken for a
      // placeholder. Link 3 around "@70{1}" gives "@3(@70{1})".
      const QString folded = QStringLiteral("@%1(%2)").arg(linkCode).arg(e.formula);
      const QString description = e.description;
      File(entries, parent.Get(), folded, description);
    }
  }
  // Folded entries stay in the map, so the result depends on the top matrix having the smallest
  // code.
  const Entry& lowest = entries.begin()->second;
  result.formula = lowest.formula;
  result.description = lowest.description;
  return result;
}

std::vector<IndicatorCondition> CollectConditions(const IndicatorTree& tree, const std::set<int>& negatedRows) {
  std::vector<IndicatorCondition> out;
  std::vector<int> ticked;
  for (int top : tree.children(-1)) tree.collectChecked(top, &ticked);
  // Accepted parents are 0 or more, so -2 matches none and the first accepted row always opens a
  // condition, which out.back() below needs.
  int lastParent = -2;
  for (int row : ticked) {
    const indicators::IndicatorItem& item = tree.item(row);
    if (item.kind != indicators::ITEM_VALUE) continue;
    const int parent = tree.row(row).parent;
    if (parent < 0 || tree.item(parent).kind != indicators::ITEM_INDICATOR) continue;
    // Only neighbouring rows are compared, so the rows of one indicator must come in succession to
    // share a condition.
    if (parent != lastParent) {
      out.push_back({tree.item(parent).variable(), negatedRows.count(parent) > 0, {}});
      lastParent = parent;
    }
    out.back().values.push_back({item.code(), item.from, item.to});
  }
  return out;
}

}  // namespace analysis
