/*
 * Turns one or two search conditions into a formula, has the server select the matching cards
 * through a temporary context, and steps the card view through them. CardFinder::find drives this:
 * ConditionOf prepares each row, FindCardFormula builds the text, TempFindContext::apply puts it
 * into the current combination, and StepToNextHit moves to a card. Texts are checked while the
 * formula is built, so a refused one leaves the previous context standing. Repeating a search with
 * the same formula reuses the context and goes on from lastShown_.
 */
#include "card_entry/find_card.h"

#include <QRegularExpression>

#include "card_entry/card_controller.h"
#include "card_entry/card_values.h"
#include "common/modes_hints_rights.h"
#include "com/bstr.h"
#include "document/register_document.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "text/text.h"
#include "server_link/server_errors.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace {

QString NameOf(IKSVariable* v) {
  BSTR b = nullptr;
  v->GetName(&b);
  QString s = shell::FromBstr(b);
  SysFreeString(b);
  return s;
}

void ListMatrix(IKSMatrix* matrix, bool skipFixed, std::vector<FindIndicator>& out) {
  if (!matrix) return;
  com::LONG matrixCode = 0;
  matrix->GetCode(&matrixCode);
  ComPtr<IKSVariable> v;
  for (HRESULT hr = matrix->GetFirstVariable(v.Put()); hr == S_OK && v; hr = matrix->GetNextVariable(v.Put())) {
    com::LONG type = 0, flags = 0, code = 0;
    v->GetType(&type);
    v->GetFlags(&flags);
    v->GetCode(&code);
    // This test comes before the vector test, so a back link or function is never descended into.
    if (type & (VT_BACKLINK | VT_FUNCTION)) continue;
    // The whole mask is compared, so a type with only some of its bits is not taken for a vector.
    // skipFixed is applied to the indicators inside, not to the vector itself.
    if ((type & VT_VALUES_VECTOR) == VT_VALUES_VECTOR) {
      ComPtr<IKSMatrix> vector;
      if (v->GetVectorMatrix(vector.Put()) == S_OK && vector) ListMatrix(vector.Get(), skipFixed, out);
      continue;
    }
    if (skipFixed && (flags & VF_FIXED_VALUE)) continue;
    out.push_back({v, NameOf(v.Get()), IndicatorPath(v.Get()), type, flags, matrixCode, code});
  }
}

QString Closing(int k) { return QString(k, QLatin1Char(')')); }

}  // namespace

std::vector<FindIndicator> ListFindIndicators(IKSMatrix* patients, bool skipFixed) {
  std::vector<FindIndicator> out;
  ListMatrix(patients, skipFixed, out);
  return out;
}

QString IndicatorPath(IKSVariable* variable) {
  if (!variable) return {};
  com::LONG code = 0, flags = 0;
  variable->GetCode(&code);
  variable->GetFlags(&flags);
  QString path = QString::number(code);
  if (flags & VF_FROM_VECTOR) {
    ComPtr<IKSMatrix> matrix;
    ComPtr<IKSVariable> link;
    // The link's path goes in front of the own code, so 2 inside 2 inside 25 gives 25.2.2. The
    // comparison with variable stops endless recursion when an indicator is the link of its own
    // matrix.
    if (variable->GetParent(matrix.Put()) == S_OK && matrix && matrix->GetLinkVariable(link.Put()) == S_OK && link &&
        link.Get() != variable)
      path = IndicatorPath(link.Get()) + QLatin1Char('.') + path;
  }
  return path;
}

bool QuotedBounds(com::LONG type) { return type == VT_STRING || type == VT_DATETIME; }

QString QuotedTextProblem(const QString& text) {
  if (text.contains(QLatin1Char('"')))
    return QStringLiteral("Текст \"%1\" содержит кавычки и не может быть условием поиска.").arg(text);
  for (QChar c : text) {
    if (c.unicode() < 0x20 || text::Cp1251Byte(c.unicode()) < 0)
      return QStringLiteral("Текст \"%1\" содержит недопустимые символы и не может быть условием поиска.").arg(text);
  }
  return {};
}

std::optional<QString> FormulaNumber(const QString& text) {
  // Digits are required on both sides of a decimal mark, so "5." and ".5" are no numbers. A comma
  // is written as a point: -1,5 becomes (0-1.5), and +3 becomes 3.
  static const QRegularExpression number(QStringLiteral("^([-+]?)([0-9]+)(?:[.,]([0-9]+))?$"));
  const QRegularExpressionMatch m = number.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  QString out = m.captured(2);
  if (!m.captured(3).isEmpty()) out += QLatin1Char('.') + m.captured(3);
  // A negative bound is written as a difference, which the grammar reads
  // as one term wherever a number stands.
  if (m.captured(1) == QLatin1String("-")) out = QStringLiteral("(0-") + out + QLatin1Char(')');
  return out;
}

BuiltFormula FindRowCondition(const FindCondition& row) {
  static const QRegularExpression codes(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
  if (!codes.match(row.path).hasMatch()) return {{}, QStringLiteral("Не выбран показатель для поиска.")};
  QString p = row.path;
  const int k = static_cast<int>(p.count(QLatin1Char('.')));
  // Each dot opens a bracket that Closing(k) shuts at the end, so k is counted before the dots are
  // replaced. 25.2.2 gives k = 2 and 25(@2(@2, and with dictionary code 7 the result is
  // @25(@2(@2{7})).
  p.replace(QLatin1Char('.'), QStringLiteral("(@"));
  const QString value = row.value.trimmed();
  const QString from = row.from.trimmed();
  const QString to = row.to.trimmed();

  QString condition;
  if (row.useValue) {
    if (value.isEmpty()) {
      condition = QStringLiteral("@%1{#}").arg(p);
    } else if (row.code > 0) {
      condition = QStringLiteral("@%1{%2}").arg(p).arg(row.code);
    } else {
      if (QString problem = QuotedTextProblem(value); !problem.isEmpty()) return {{}, problem};
      condition = QStringLiteral("@%1{\"%2\"}").arg(p, value);
    }
    return {condition + Closing(k), {}};
  }
  if (from.isEmpty() && to.isEmpty()) return {QStringLiteral("@%1{#}").arg(p) + Closing(k), {}};

  // The bounds as they go into the formula.
  const bool quoted = QuotedBounds(row.type);
  auto bound = [quoted](const QString& text, QString* out) -> QString {
    if (quoted) {
      if (QString problem = QuotedTextProblem(text); !problem.isEmpty()) return problem;
      *out = QLatin1Char('"') + text + QLatin1Char('"');
      return {};
    }
    std::optional<QString> n = FormulaNumber(text);
    if (!n) return QStringLiteral("Значение \"%1\" не является числом.").arg(text);
    *out = *n;
    return {};
  };
  QString f, t;
  if (!from.isEmpty())
    if (QString problem = bound(from, &f); !problem.isEmpty()) return {{}, problem};
  if (!to.isEmpty())
    if (QString problem = bound(to, &t); !problem.isEmpty()) return {{}, problem};

  if (to.isEmpty()) {
    condition = QStringLiteral("(@%1>=%2)").arg(p, f);
  } else if (from.isEmpty()) {
    condition = QStringLiteral("(@%1<=%2)").arg(p, t);
  } else if (k == 0) {
    // One arg call with several arguments fills all places in a single pass, so a %3 typed in the
    // lower bound stays text; chained calls would put the upper bound there.
    condition = QStringLiteral("(@%1>=%2)&(@%1<=%3)").arg(p, f, t);
  } else {
    // H: the path up to the last "@", c: the indicator's own code.
    const qsizetype at = p.lastIndexOf(QLatin1Char('@'));
    // For 25.2.2 from 1 to 5, h is 25(@2( and c is 2, which with the closing brackets gives
    // (@25(@2((@2>=1)&(@2<=5)))). Both limits stand inside the same inner bracket instead of each
    // repeating the path.
    const QString h = p.left(at);
    const QString c = p.mid(at + 1);
    condition = QStringLiteral("(@%1(@%2>=%3)&(@%2<=%4))").arg(h, c, f, t);
  }
  return {condition + Closing(k), {}};
}

BuiltFormula FindCardFormula(const FindCondition* row1, const FindCondition* row2, bool andJoin) {
  BuiltFormula out;
  if (row1) {
    out = FindRowCondition(*row1);
    if (!out.ok()) return out;
  }
  if (row2) {
    BuiltFormula second = FindRowCondition(*row2);
    if (!second.ok()) return second;
    // A second condition with no first one is the whole formula.
    if (!out.formula.isEmpty()) out.formula += andJoin ? QLatin1Char('&') : QLatin1Char('|');
    out.formula += second.formula;
  }
  return out;
}

// --- The temporary context ------------------------------------------------------

TempFindContext::TempFindContext(IKSMatrix* patients, toolkit::PromptService& prompt) : prompt_(prompt) {
  if (patients) patients->GetContextManager(contexts_.Put());
}

TempFindContext::~TempFindContext() { remove(); }

void TempFindContext::remove() {
  // code_ is -1 while no context stands, so a repeated call does nothing on the server. The
  // context leaves the current combination before it is removed.
  if (code_ > 0 && contexts_) {
    com::LONG in = 0;
    contexts_->IsContextInCurrent(code_, &in);
    if (in) contexts_->RemoveContextFromCurrent(code_, nullptr);
    contexts_->RemoveContext(code_);
  }
  code_ = -1;
  formula_.clear();
}

TempFindContext::Result TempFindContext::apply(const QString& formula) {
  if (!contexts_) return Result::Failed;
  if (code_ > 0 && formula == formula_) return Result::Ready;
  // The old context goes before the new one is made, so a failed or empty search leaves none of
  // this object's contexts in the combination.
  remove();
  com::LONG code = 0, count = 0;
  _bstr_t name = shell::ToBstr(QString::fromUtf16(kFinderContextName));
  _bstr_t text = shell::ToBstr(formula);
  HRESULT hr = contexts_->AddContext(&code, name.GetBSTR(), text.GetBSTR(), &count);
  if (hr != S_OK) {
    // A context whose formula failed stays under its code: it goes again.
    if (code > 0) contexts_->RemoveContext(code);
    if (hr == KS_S_EMPTY_ARGUMENT) {
      prompt_.message(QStringLiteral("Документов не найдено."));
      return Result::NoCards;
    }
    prompt_.message(shell::GetServerErrorText(hr), toolkit::MessageKind::Error);
    return Result::Failed;
  }
  if (count == 0) {
    contexts_->RemoveContext(code);
    prompt_.message(QStringLiteral("Документов не найдено."));
    return Result::NoCards;
  }
  hr = contexts_->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr);
  if (hr != S_OK) {
    contexts_->RemoveContext(code);
    prompt_.message(shell::GetServerErrorText(hr), toolkit::MessageKind::Error);
    return Result::Failed;
  }
  // Recorded only after the server steps have succeeded, so a code_ above 0 means the context was
  // joined to the combination and formula_ describes it.
  code_ = code;
  formula_ = formula;
  return Result::Ready;
}

bool StepToNextHit(CardController& cards, com::LONG* lastShown) {
  const com::LONG current = cards.currentCard();
  // The view stays where it is only if the current card is a hit not yet shown. Otherwise it moves
  // on, so a second find with the same card on display goes to the next one.
  if (current <= 0 || current == *lastShown || !cards.inSelection(current)) {
    ComPtr<IKSMatrix> patients = cards.patients();
    ComPtr<IKSContextManager> contexts;
    if (patients) patients->GetContextManager(contexts.Put());
    com::LONG next = 0;
    // Looks for a following hit without moving the view, so the user can be asked about restarting
    // before the card changes.
    if (contexts) contexts->GetNextRecordInCurrent(current > 0 ? current : 0, &next);
    if (next > 0) {
      cards.nextCard();
    } else {
      if (cards.prompt().ask(QStringLiteral("При поиске обнаружена последняя карта. Начать новый поиск с первой карты?"),
                             toolkit::Buttons::YesNo) != toolkit::Answer::Yes) {
        *lastShown = cards.currentCard();
        return cards.currentCard() > 0 && cards.inSelection(cards.currentCard());
      }
      if (cards.firstCard() <= 0) {
        cards.prompt().message(QStringLiteral("Документов не найдено."));
        *lastShown = cards.currentCard();
        return false;
      }
    }
  }
  *lastShown = cards.currentCard();
  return *lastShown > 0 && cards.inSelection(*lastShown);
}

// --- The find-card search ---------------------------------------------------------

CardFinder::CardFinder(CardController& cards, std::function<void(IKSVariable*, const QString&)> showIndicator)
    : cards_(cards), showIndicator_(std::move(showIndicator)) {
  ComPtr<IKSMatrix> patients = cards_.patients();
  context_ = std::make_unique<TempFindContext>(patients.Get(), cards_.prompt());
  // One less than the current card, so the two differ: with card 7 open lastShown_ is 6, and card
  // 7 itself counts as a fresh hit when it matches.
  lastShown_ = cards_.currentCard() - 1;
}

// Goes through close because the destructor of TempFindContext would remove the context without
// sending the selection hint. The controller must therefore outlive the finder.
CardFinder::~CardFinder() { close(); }

std::optional<FindCondition> CardFinder::ConditionOf(const FindRowState& row) {
  if (!row.indicator) return std::nullopt;
  FindCondition condition;
  condition.path = IndicatorPath(row.indicator.Get());
  row.indicator->GetType(&condition.type);
  condition.useValue = IsStringType(condition.type);
  condition.value = row.value.trimmed();
  condition.from = row.from;
  condition.to = row.to;
  // A value found in the dictionary is searched by its code; otherwise code stays 0 and
  // FindRowCondition puts the text in quotes. Text that cannot be quoted is not looked up, so it
  // is refused there with a message.
  if (condition.useValue && !condition.value.isEmpty() && QuotedTextProblem(condition.value).isEmpty()) {
    com::LONG code = 0;
    if (row.indicator->FindValue(TextVariant(condition.value), &code) == S_OK) condition.code = code;
  }
  return condition;
}

bool CardFinder::find(const FindState& state) {
  std::optional<FindCondition> r1 = ConditionOf(state.rows[0]);
  std::optional<FindCondition> r2 = ConditionOf(state.rows[1]);
  BuiltFormula built = FindCardFormula(r1 ? &*r1 : nullptr, r2 ? &*r2 : nullptr, state.andJoin);
  if (!built.ok()) {
    cards_.prompt().message(built.error, toolkit::MessageKind::Warning);
    return false;
  }
  // Taken before apply, which overwrites both the code and the formula.
  const bool sameContext = context_->code() > 0 && context_->formula() == built.formula;
  if (context_->apply(built.formula) != TempFindContext::Result::Ready) {
    // apply may have removed the earlier context before it failed, so the view is told of the
    // selection here too.
    cards_.onViewHint(shell::HINT_CURRENT_SELECTION);
    return false;
  }
  if (!sameContext) cards_.onViewHint(shell::HINT_CURRENT_SELECTION);
  if (!StepToNextHit(cards_, &lastShown_)) return false;
  const FindRowState* last = state.rows[1].indicator ? &state.rows[1] : (state.rows[0].indicator ? &state.rows[0] : nullptr);
  if (last && showIndicator_) showIndicator_(last->indicator.Get(), last->value.trimmed());
  return true;
}

void CardFinder::close() {
  // The hint is sent only when there was a context to remove; after an explicit close the
  // destructor's call does nothing.
  if (context_ && context_->code() > 0) {
    context_->remove();
    cards_.onViewHint(shell::HINT_CURRENT_SELECTION);
  }
}

}  // namespace card_entry
