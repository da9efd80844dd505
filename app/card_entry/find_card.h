// Find card ("Найти карту..."): the search for cards by one or two conditions
// on indicators of the card, without widgets. The dialog (find_card_dialog.h)
// is a thin window over CardFinder; tests drive CardFinder and the formula
// builders directly.
//
// A search turns the conditions into a formula of the data server's formula
// language, makes it the temporary context "Tmp context to finder dialog" of
// matrix 1 ANDed into the current combination, moves the card view to the
// next matching card and asks the view to show the searched field. The
// temporary context is removed, and the combination is as before, whenever
// the finder ends (closing, a failure, destruction).
//
// User texts go into the formula only where they cannot change its shape: a
// text that would stand inside quotation marks must not hold '"' (the formula
// language has no escapes) and must be writable in code page 1251 (the
// server reads formulas in it); a bound written without quotes must be a
// number, and is written in the formula's own number form. Anything else is
// refused with a message before a formula is made.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "com/types.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class PromptService;
}

namespace card_entry {

class CardController;

// One indicator offered by the find dialogs: every indicator of matrix 1 in
// its order and, in place of each vector indicator, the indicators of its
// vector matrix (recursively); back links and computed indicators are left
// out.
struct FindIndicator {
  ComPtr<IKSVariable> variable;
  QString name;
  QString path;  // "25.2.2": the codes from matrix 1 down to the indicator
  com::LONG type = 0;
  com::LONG flags = 0;
  com::LONG matrix = 0;  // the code of its matrix
  com::LONG code = 0;
};
// skipFixed: also leaves out indicators with VF_FIXED_VALUE (find and
// replace).
std::vector<FindIndicator> ListFindIndicators(IKSMatrix* patients, bool skipFixed = false);

// The path of an indicator: the path of the link indicator of its matrix
// first when it belongs to a vector matrix; codes joined by ".".
QString IndicatorPath(IKSVariable* variable);

// Whether a value text is a string value (its type holds VT_STRING): then
// the dialog offers a value, otherwise a range.
inline bool IsStringType(com::LONG type) { return (type & 0x8) != 0; }
// Whether range bounds of this type are written in quotation marks (exactly
// a string or a date indicator).
bool QuotedBounds(com::LONG type);

// The refusal of a user text for a place inside quotation marks; empty when
// it may go there.
QString QuotedTextProblem(const QString& text);
// A bound written without quotation marks: the number in the formula's form
// ("-1.5" from "-1,5"); nullopt when the text is no number.
std::optional<QString> FormulaNumber(const QString& text);

// One condition of the find-card dialog.
struct FindCondition {
  QString path;             // "25.2.2"
  com::LONG type = 0;       // the indicator's type word
  bool useValue = false;    // the value combo is in use (string indicators)
  QString value;            // the value text (trimmed by the builder)
  com::LONG code = 0;       // its dictionary code, 0 when not in the dictionary
  QString from, to;         // the range texts (trimmed by the builder)
};

// The condition of one row, or the refusal of one of its texts.
struct BuiltFormula {
  QString formula;
  QString error;  // non-empty: nothing was built
  bool ok() const { return error.isEmpty(); }
};
BuiltFormula FindRowCondition(const FindCondition& row);
// Two rows: row 1's condition, then "&" (andJoin) or "|" and row 2's. A
// missing row (null) adds nothing.
BuiltFormula FindCardFormula(const FindCondition* row1, const FindCondition* row2, bool andJoin);

// What the card view keeps of the conditions between openings.
struct FindRowState {
  ComPtr<IKSVariable> indicator;  // null: none
  QString value;
  QString from, to;
};
struct FindState {
  FindRowState rows[2];
  bool andJoin = true;
  QString replacement;  // the find-and-replace dialog's replacement text
};

// The temporary context of the find dialogs on matrix 1.
class TempFindContext {
 public:
  TempFindContext(IKSMatrix* patients, toolkit::PromptService& prompt);
  ~TempFindContext();  // removes the context
  TempFindContext(const TempFindContext&) = delete;
  TempFindContext& operator=(const TempFindContext&) = delete;

  enum class Result { Ready, NoCards, Failed };
  // Makes `formula` the context in the current combination (kept when it is
  // the one already standing); "Документов не найдено." when it selects no
  // card, the server's text when it fails.
  Result apply(const QString& formula);
  // Takes the context out of the combination and removes it.
  void remove();
  com::LONG code() const { return code_; }
  const QString& formula() const { return formula_; }

 private:
  ComPtr<IKSContextManager> contexts_;
  toolkit::PromptService& prompt_;
  com::LONG code_ = -1;
  QString formula_;
};

inline const char16_t* kFinderContextName = u"Tmp context to finder dialog";

// The card step shared by both find dialogs after the context stands: moves
// the card view to the next card of the combination unless the current card
// is a fresh hit; at the end asks whether to start again from the first
// card. *lastShown is the card shown after the previous search; it becomes
// the card now shown. Returns false when no card could be shown.
bool StepToNextHit(CardController& cards, com::LONG* lastShown);

// The find-card search.
class CardFinder {
 public:
  // cards: the card view's controller (its moves and its selection);
  // showIndicator: the card view's placing of the cursor on an indicator
  // with a value text (may be unset).
  CardFinder(CardController& cards, std::function<void(IKSVariable*, const QString&)> showIndicator);
  ~CardFinder();

  // "Найти" with the conditions of `state`: false when nothing was found or
  // a text was refused.
  bool find(const FindState& state);
  // "Выйти" (and every other end): the context goes.
  void close();
  // The formula behind the current temporary context (empty when none).
  QString formula() const { return context_ ? context_->formula() : QString(); }
  com::LONG contextCode() const { return context_ ? context_->code() : -1; }

  // The search condition of a row state (the dictionary lookup of a value).
  static std::optional<FindCondition> ConditionOf(const FindRowState& row);

 private:
  CardController& cards_;
  std::function<void(IKSVariable*, const QString&)> showIndicator_;
  std::unique_ptr<TempFindContext> context_;
  com::LONG lastShown_ = 0;
};

}  // namespace card_entry
