// Find and replace ("Найти и заменить..."), without widgets: the search for
// cards holding a value of one indicator (a temporary context of matrix 1, as
// the find-card search), the replacement in the field shown, and the
// replacement in the whole selection, in the cards' general data or in their
// yearly records. The dialog (find_replace_dialog.h) is a thin window over
// FindReplacer.
//
// Values: a text becomes a value of the indicator's type with the cards'
// fixed conventions: texts as they are, whole numbers for long indicators,
// numbers with "," or "." for double indicators, "dd.mm.yyyy" for dates.
// Dictionary indicators compare and store codes; a replacement text that
// the dictionary lacks is added under the first free code from 100, as the
// card grids add texts.
//
// Replace-all compares converted values ("5" and "05" of a long indicator
// are the same value: nothing to do), visits each yearly record's links once
// from the next position on, bounded by the count it started with, so it
// ends for every input; it steps the progress once per record and stops when
// the user aborts, keeping what it replaced so far. Vector records of a
// matrix that merges equal records are never changed in place (other years
// may link them): the changed copy is linked instead. The owning card of a
// yearly record is read from the back link of the yearly matrix, not looked
// up over all cards.
//
// Single-threaded: UI thread only.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "card_entry/dynamic_records.h"
#include "card_entry/find_card.h"
#include "com/types.h"
#include "com/unknown.h"
#include "com/variant.h"
#include "ks_interfaces/ks_fwd.h"

namespace toolkit {
class ProgressController;
}

namespace card_entry {

class CardController;

// The value of `text` for an indicator of type `type`; VT_EMPTY for an empty
// text; nullopt for a text that does not convert.
std::optional<_variant_t> ValueOfText(com::LONG type, const QString& text);

// The search formula of find and replace for an indicator with path `path`
// (dots kept) and find text `text`; `code` is the text's dictionary code for
// dictionary indicators (0: not in the dictionary, nothing can be found).
BuiltFormula FindReplaceFormula(const QString& path, com::LONG type, const QString& text, com::LONG code);

// The dictionary code of `text` for a dictionary indicator: found, or added
// when `add` (strings under the first free code from 100); 0 when none.
com::LONG DictionaryCodeOf(IKSVariable* variable, const QString& text, bool add);

// One replacement in the general data of card `card` of matrix 1.
HRESULT ReplaceInCard(IKSVariable* variable, const QString& find, const QString& replacement, com::LONG card);
// The same in a detached record of a vector matrix, indicator `code`.
HRESULT ReplaceInRecord(IKSRecord* record, const QString& find, const QString& replacement, com::LONG code);

struct ReplaceAllResult {
  long changed = 0;      // documents (cards or vector records) changed
  bool aborted = false;  // the user stopped it; what was changed stays
  bool ran = false;      // false: nothing to do, or the question was answered No
};

class FindReplacer {
 public:
  // progress may be null (no progress, no abort).
  FindReplacer(CardController& cards, std::function<void(IKSVariable*, const QString&)> showIndicator,
               toolkit::ProgressController* progress = nullptr);
  ~FindReplacer();

  // The indicators offered (no back links, computed or fixed-value ones).
  const std::vector<FindIndicator>& indicators() const { return indicators_; }

  // "Найти": true when a card was shown (the replace buttons are enabled).
  bool find(IKSVariable* indicator, const QString& text);
  // "Заменить": in the current card. For an indicator of a yearly record's
  // vector matrix: in the record of the yearly grid's current cell when the
  // grid shows that matrix (nothing when that record does not hold the
  // value), else in the first vector record of the card that holds it.
  bool replace(IKSVariable* indicator, const QString& find, const QString& replacement);
  // The record of the yearly grid's current cell when the grid shows
  // records of `matrix` (its typed data written first; a new record not yet
  // written is (0, 0)); nullopt when it does not show them (set by the
  // dialog).
  std::function<std::optional<DynamicRecordRef>(IKSMatrix* matrix)> yearlyCell;
  // "Заменить все" (asks first).
  ReplaceAllResult replaceAll(IKSVariable* indicator, const QString& find, const QString& replacement);
  // "Выйти" (and every other end): the context goes.
  void close();
  bool canReplace() const { return canReplace_; }
  // What the user's rights allow: a replacement in the current card, in all
  // cards.
  bool mayReplace() const;
  bool mayReplaceAll() const;
  QString formula() const { return context_ ? context_->formula() : QString(); }

 private:
  long replaceAllCards(IKSVariable* v, const QString& f, const QString& r, bool* aborted);
  long replaceAllRecords(IKSVariable* v, const QString& f, const QString& r, bool* aborted);
  void changedCards();

  CardController& cards_;
  std::function<void(IKSVariable*, const QString&)> showIndicator_;
  toolkit::ProgressController* progress_;
  std::vector<FindIndicator> indicators_;
  std::unique_ptr<TempFindContext> context_;
  com::LONG lastShown_ = 0;
  bool canReplace_ = false;
};

}  // namespace card_entry
