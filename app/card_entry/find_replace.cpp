/*
 * Finds and replaces indicator values, in one card or over the current selection of cards. A
 * search turns the text into a formula, applies it through a temporary context and steps to the
 * next matching card. A replacement removes the found value and adds the new one, either in a
 * card's own cell or in a vector record reached through link indicators, where shared records are
 * copied instead of changed. Change does this writing and keeps the converted values for a run.
 * FindReplacer ends its replacements with changedCards(), after which canReplace_ stays false
 * until another successful find().
 */
#include "card_entry/find_replace.h"

#include <QRegularExpression>
#include <unordered_map>
#include <vector>

#include "card_entry/card_checks.h"
#include "card_entry/card_controller.h"
#include "card_entry/card_values.h"
#include "card_entry/dictionary_text.h"
#include "card_entry/entry_helpers.h"
#include "common/modes_hints_rights.h"
#include "document/register_document.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_context_manager.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_record.h"
#include "ks_interfaces/ks_results.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/register_codes.h"
#include "server_link/server_errors.h"
#include "toolkit/progress_controller.h"
#include "toolkit/prompt_service.h"

namespace card_entry {

namespace RC = RegisterCodes;

namespace {

// Serves as a message and as a marker: find() compares an error with it to choose Information
// instead of Warning.
const QString kNothingFound = QStringLiteral("Документов не найдено.");

com::LONG TypeOf(IKSVariable* v) {
  com::LONG t = 0;
  if (v) v->GetType(&t);
  return t;
}

com::LONG MatrixCodeOf(IKSMatrix* m) {
  com::LONG c = 0;
  if (m) m->GetCode(&c);
  return c;
}

ComPtr<IKSMatrix> ParentOf(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  if (v) v->GetParent(m.Put());
  return m;
}

com::LONG FlagsOf(IKSMatrix* m) {
  com::LONG f = 0;
  if (m) m->GetFlags(&f);
  return f;
}

// Positions count from 1. A failed read or a value that is not VT_I4 gives 0, which callers take
// as no record.
com::LONG LinkAt(IKSVariable* link, com::LONG record, com::LONG position) {
  _variant_t v;
  if (link->GetDataByIndex(record, position, &v) != S_OK) return 0;
  return v.vt == VT_I4 ? v.lVal : 0;
}

com::LONG CountOf(IKSVariable* v, com::LONG record) {
  com::LONG n = 0;
  v->GetDataCount(record, &n);
  return n;
}

// What a cell is looked for: a dictionary code, a value, or no data.
struct Wanted {
  bool none = false;  // the find text is empty: cells without data
  _variant_t value;   // the value or the dictionary code
  bool valid = true;  // false: no cell can hold it
};

// Looks dictionary texts up without adding them, so a search leaves the dictionary unchanged. A
// text without a code, or one that does not convert, gives valid = false.
Wanted WantedOf(IKSVariable* v, const QString& find) {
  Wanted w;
  if (find.trimmed().isEmpty()) {
    w.none = true;
    return w;
  }
  const com::LONG type = TypeOf(v);
  if (type & VT_SELECT) {
    const com::LONG code = DictionaryCodeOf(v, find, false);
    w.valid = code > 0;
    w.value = ks_client::Long(code);
    return w;
  }
  std::optional<_variant_t> value = ValueOfText(type, find);
  w.valid = value.has_value();
  if (value) w.value = *value;
  return w;
}

// An empty search is answered by the cell's data count alone; a text that no cell can hold is
// answered without asking the indicator.
bool Holds(IKSVariable* v, com::LONG record, const Wanted& w) {
  if (w.none) return CountOf(v, record) == 0;
  if (!w.valid) return false;
  com::LONG have = 0;
  v->HaveData(record, w.value, &have);
  return have != 0;
}

// What replace-all tells when it ends: the number of documents changed.
QString ReplacedMessage(bool aborted, long changed) {
  return (aborted ? QStringLiteral("Замена прервана. Изменено %1 документов.")
                  : QStringLiteral("Замена произведена. Изменено %1 документов."))
      .arg(changed);
}

// Whether the two texts are the same value of the indicator.
bool SameValue(IKSVariable* v, const QString& f, const QString& r) {
  const QString a = f.trimmed(), b = r.trimmed();
  if (a == b) return true;
  if (a.isEmpty() || b.isEmpty()) return false;
  const com::LONG type = TypeOf(v);
  if (type & VT_SELECT) {
    // If just one text has a code, the texts differ. If neither has one, the comparison falls
    // through to the converted values.
    const com::LONG ca = DictionaryCodeOf(v, a, false), cb = DictionaryCodeOf(v, b, false);
    if (ca > 0 || cb > 0) return ca == cb;
  }
  std::optional<_variant_t> x = ValueOfText(type, a), y = ValueOfText(type, b);
  // Compares the formatted values, so for a VT_DOUBLE indicator "1,50" and "1.5" both become 1.5
  // and count as the same.
  return x && y && ValueText(*x) == ValueText(*y);
}

// The records of `matrix` that belong to card `card` of matrix 1.
std::vector<com::LONG> RecordsOfCard(IKSMatrix* matrix, com::LONG card) {
  if (!matrix) return {};
  if (MatrixCodeOf(matrix) == RC::MATRIX_PATIENTS) return {card};
  ComPtr<IKSVariable> link;
  if (matrix->GetLinkVariable(link.Put()) != S_OK || !link) return {};
  std::vector<com::LONG> out;
  // Climbs recursively to the card matrix, then expands the links of each parent on the way back.
  // The result follows parent order and link position, which decides what replace() meets first.
  for (com::LONG parent : RecordsOfCard(ParentOf(link.Get()).Get(), card))
    for (com::LONG j = 1, n = CountOf(link.Get(), parent); j <= n; ++j)
      if (com::LONG r = LinkAt(link.Get(), parent, j); r > 0) out.push_back(r);
  return out;
}

// The owning card of every record of `matrix` (index 0 unused; 0: none):
// through the matrix's back link where it has one, otherwise one walk of the
// link indicator over the parent's records.
std::vector<com::LONG> OwningCards(IKSMatrix* matrix) {
  com::LONG count = 0;
  matrix->GetRecordsCount(&count);
  // One slot more than there are records lets record numbers index the vector directly: 3 records
  // give 4 slots.
  std::vector<com::LONG> owner(static_cast<std::size_t>(count) + 1, 0);
  if (MatrixCodeOf(matrix) == RC::MATRIX_PATIENTS) {
    for (com::LONG i = 1; i <= count; ++i) owner[static_cast<std::size_t>(i)] = i;
    return owner;
  }
  ComPtr<IKSVariable> link;
  if (matrix->GetLinkVariable(link.Put()) != S_OK || !link) return owner;
  ComPtr<IKSMatrix> parent = ParentOf(link.Get());
  if (!parent) return owner;
  // The parent's owners are already card numbers, so a chain of several matrices resolves one
  // level per call.
  const std::vector<com::LONG> parentOwner = OwningCards(parent.Get());
  ComPtr<IKSVariable> back;
  if (matrix->GetBackLinkVariable(back.Put()) == S_OK && back) {
    for (com::LONG i = 1; i <= count; ++i) {
      _variant_t p;
      if (back->GetData(i, &p) != S_OK || p.vt != VT_I4) continue;
      // A back link that points outside the parent matrix leaves the record without an owner.
      if (p.lVal > 0 && static_cast<std::size_t>(p.lVal) < parentOwner.size())
        owner[static_cast<std::size_t>(i)] = parentOwner[static_cast<std::size_t>(p.lVal)];
    }
    return owner;
  }
  for (std::size_t p = 1; p < parentOwner.size(); ++p)
    for (com::LONG j = 1, n = CountOf(link.Get(), static_cast<com::LONG>(p)); j <= n; ++j)
      if (com::LONG r = LinkAt(link.Get(), static_cast<com::LONG>(p), j); r > 0 && r <= count)
        owner[static_cast<std::size_t>(r)] = parentOwner[p];
  return owner;
}

// Keeps released records of a matrix that merges equal records in place for
// a run of changes (no renumbering per removal), and removes them at the end.
class KeepReleased {
 public:
  // Sets the flag only where it is not set yet, so one that was there before stays at the end. The
  // matrix pointer is not owned and must outlive this object.
  explicit KeepReleased(IKSMatrix* m) : m_(m) {
    if (m_ && (FlagsOf(m_) & MF_UNIQUE_RECORD) && !(FlagsOf(m_) & MF_KEEP_RELEASED))
      on_ = m_->SetFlags(MF_KEEP_RELEASED) == S_OK;
  }
  ~KeepReleased() {
    if (on_) m_->ResetFlags(MF_KEEP_RELEASED);
  }

 private:
  IKSMatrix* m_;
  bool on_ = false;
};

// One replacement (find text f, replacement r) of one indicator, with the
// codes and values converted once for a whole run.
class Change {
 public:
  // Converts the texts at once, except a dictionary replacement: its value may have to be added to
  // the dictionary, so prepare() looks it up at the first real change. The caller keeps the
  // indicator alive.
  Change(IKSVariable* v, const QString& f, const QString& r) : v_(v), f_(f.trimmed()), r_(r.trimmed()) {
    type_ = TypeOf(v);
    v->GetCode(&code_);
    dictionary_ = (type_ & VT_SELECT) != 0;
    if (!f_.isEmpty()) {
      if (dictionary_) {
        if (com::LONG c = DictionaryCodeOf(v, f_, false); c > 0) find_ = ks_client::Long(c);
      } else {
        find_ = ValueOfText(type_, f_);
        if (!find_) findBad_ = true;
      }
    }
    if (!r_.isEmpty() && !dictionary_) replacement_ = ValueOfText(type_, r_);
  }

  // In the cell of `record` of the indicator itself.
  HRESULT inCell(com::LONG record) {
    // The replacement is settled before the removal, so an unsuitable one leaves the cell as it
    // was.
    _variant_t r;
    HRESULT hr = prepare(&r);
    if (hr != S_OK) return hr;
    // Any result but S_OK, S_FALSE included, ends the step before the new value is added.
    if (find_ && (hr = v_->RemoveData(record, *find_)) != S_OK) return hr;
    return r.vt == VT_EMPTY ? S_OK : v_->AddData(record, r);
  }
  // In a detached record of the indicator's matrix.
  HRESULT inRecord(IKSRecord* record) {
    // Same order as in inCell(), but the value is addressed by the indicator's code because the
    // record is detached.
    _variant_t r;
    HRESULT hr = prepare(&r);
    if (hr != S_OK) return hr;
    if (find_ && (hr = record->RemoveData(code_, *find_)) != S_OK) return hr;
    return r.vt == VT_EMPTY ? S_OK : record->AddData(code_, r);
  }

  // One replacement in the vector record at `position` of `parent`'s link:
  // in place for a matrix whose records belong to one parent, as a changed
  // copy linked in place of the old one where equal records are shared (the
  // copy of each old record is made once; later links to the same old
  // record are pointed at it). *advance: the next link to look at stands at
  // the next position (else at this one).
  HRESULT linked(IKSVariable* link, IKSMatrix* matrix, com::LONG parent, com::LONG position, bool* advance) {
    *advance = true;
    const com::LONG record = LinkAt(link, parent, position);
    if (record <= 0) return E_FAIL;
    if (!(FlagsOf(matrix) & MF_UNIQUE_RECORD)) return inCell(record);
    // A copy made earlier for this record is reused. A stored 0 means that the copy came out
    // empty, so the link is just removed.
    if (auto it = copies_.find(record); it != copies_.end()) {
      const com::LONG before = CountOf(link, parent);
      HRESULT hr = it->second > 0 ? link->ReplaceData(parent, ks_client::Long(record), ks_client::Long(it->second))
                                  : link->RemoveDataByIndex(parent, position);
      // Fewer links than before mean that the next one has moved into this position.
      if (hr == S_OK && CountOf(link, parent) < before) *advance = false;
      return hr;
    }
    ComPtr<IKSRecord> copy;
    HRESULT hr = matrix->CreateRecord(copy.Put());
    if (hr != S_OK) return hr;
    // raw lends the record to InitRecord(), while copy keeps the reference.
    IKSRecord* raw = copy.Get();
    if ((hr = matrix->InitRecord(record, &raw)) != S_OK) return hr;
    // The change is made on the detached copy first; if it fails, the parent's links are still
    // untouched.
    if ((hr = inRecord(copy.Get())) != S_OK) return hr;
    // The copy is a new record for the parent: the old one stays for the
    // other records that link it.
    copy->SetInitRecord(0);
    if ((hr = link->RemoveDataByIndex(parent, position)) != S_OK) return hr;
    *advance = false;
    com::LONG empty = 0;
    copy->IsEmpty(&empty);
    // Nothing is linked for a copy without data, and the 0 tells later links to the same record to
    // go as well.
    if (empty) {
      copies_[record] = 0;
      return S_OK;
    }
    if ((hr = link->SetVectorRecord(parent, copy.Get())) != S_OK) return hr;
    com::LONG now = 0;
    copy->GetInitRecord(&now);
    // If the copy reports no number, the parent's last link is taken, as the new record is
    // appended at the end.
    if (now <= 0) now = LinkAt(link, parent, CountOf(link, parent));
    copies_[record] = now;
    return S_OK;
  }

 private:
  // Gives the value to add, or leaves it VT_EMPTY when the replacement only erases. A search text
  // that does not convert fails here, before data is touched.
  HRESULT prepare(_variant_t* r) {
    if (findBad_) return DISP_E_TYPEMISMATCH;
    if (r_.isEmpty()) return S_OK;
    if (dictionary_) {
      // 0 means that no code is known yet. Once found or added, the code is reused for the rest of
      // the run.
      if (replacementCode_ == 0) replacementCode_ = DictionaryCodeOf(v_, r_, true);
      if (replacementCode_ <= 0) return E_FAIL;
      *r = ks_client::Long(replacementCode_);
      return S_OK;
    }
    if (!replacement_) return DISP_E_TYPEMISMATCH;
    *r = *replacement_;
    return S_OK;
  }

  IKSVariable* v_;
  QString f_, r_;
  com::LONG type_ = 0, code_ = 0;
  bool dictionary_ = false;
  bool findBad_ = false;
  std::optional<_variant_t> find_, replacement_;
  com::LONG replacementCode_ = 0;
  // Maps an old record to its copy, with 0 for an empty copy. The record numbers must hold for the
  // whole run, so a KeepReleased has to surround the Change.
  std::unordered_map<com::LONG, com::LONG> copies_;
};

}  // namespace

// Empty input gives an empty variant, which is a result and not a failure; nullopt means that the
// text is no value of this type.
std::optional<_variant_t> ValueOfText(com::LONG type, const QString& input) {
  const QString text = input.trimmed();
  if (text.isEmpty()) return _variant_t();
  switch (type & VT_TYPE_MASK) {
    case VT_STRING:
      return TextVariant(text);
    case VT_LONG: {
      static const QRegularExpression whole(QStringLiteral("^[-+]?[0-9]+$"));
      if (!whole.match(text).hasMatch()) return std::nullopt;
      bool ok = false;
      // The pattern lets through any count of digits; toInt() then refuses what does not fit an
      // int, such as 2147483648.
      const int n = text.toInt(&ok);
      if (!ok) return std::nullopt;
      return ks_client::Long(n);
    }
    case VT_DOUBLE: {
      // Takes a comma or a point, so "2,5" gives 2.5, but refuses ".5", "2." and "1e3".
      static const QRegularExpression number(QStringLiteral("^[-+]?[0-9]+([.,][0-9]+)?$"));
      if (!number.match(text).hasMatch()) return std::nullopt;
      QString t = text;
      t.replace(QLatin1Char(','), QLatin1Char('.'));
      bool ok = false;
      const double d = t.toDouble(&ok);
      if (!ok) return std::nullopt;
      return ks_client::Double(d);
    }
    case VT_DATETIME: {
      com::DATE d = 0;
      if (!ParseCardDate(text, &d)) return std::nullopt;
      return ks_client::Date(d);
    }
    default:
      return std::nullopt;
  }
}

// Returns either a formula or an error text for the user. `code` is used just for a dictionary
// type with a non-empty text, and the caller must have looked it up.
BuiltFormula FindReplaceFormula(const QString& path, com::LONG type, const QString& input, com::LONG code) {
  // A path is groups of digits joined by dots; an empty path fails and is reported as no indicator
  // chosen.
  static const QRegularExpression codes(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
  if (!codes.match(path).hasMatch()) return {{}, QStringLiteral("Не выбран показатель для поиска.")};
  const QString text = input.trimmed();
  // An empty text asks for cells without data, as in WantedOf(), and needs neither a code nor a
  // conversion.
  if (text.isEmpty()) return {QStringLiteral("@%1{#}").arg(path), {}};
  if (type & VT_SELECT) {
    if (code <= 0) return {{}, kNothingFound};
    return {QStringLiteral("@%1{%2}").arg(path).arg(code), {}};
  }
  const com::LONG base = type & VT_TYPE_MASK;
  if (base == VT_STRING || base == VT_DATETIME) {
    if (QString problem = QuotedTextProblem(text); !problem.isEmpty()) return {{}, problem};
    if (base == VT_DATETIME && !ValueOfText(type, text))
      return {{}, QStringLiteral("Значение \"%1\" не является датой.").arg(text)};
    // Both arguments go into one arg() call, so a "%1" inside the user's text is not taken for a
    // placeholder.
    return {QStringLiteral("@%1{\"%2\"}").arg(path, text), {}};
  }
  std::optional<_variant_t> value = ValueOfText(type, text);
  if (!value) return {{}, QStringLiteral("Значение \"%1\" не является числом.").arg(text)};
  // Writes the converted number instead of the text, so "+007" becomes {7}.
  if (base == VT_LONG && value->lVal >= 0) return {QStringLiteral("@%1{%2}").arg(path).arg(value->lVal), {}};
  // Fractions and negative numbers are compared as numbers (a set holds
  // whole codes only).
  QString nested = path;
  // Each dot opens a nested condition that needs its own closing bracket. Path 12.5 has one dot
  // and becomes 12(@5, so with a number N the result is (@12(@5=N)).
  const int k = static_cast<int>(nested.count(QLatin1Char('.')));
  nested.replace(QLatin1Char('.'), QStringLiteral("(@"));
  std::optional<QString> number = FormulaNumber(text);
  if (!number) return {{}, QStringLiteral("Значение \"%1\" не является числом.").arg(text)};
  return {QStringLiteral("(@%1=%2)").arg(nested, *number) + QString(k, QLatin1Char(')')), {}};
}

// Returns 0 when the text has no code. With `add`, a missing value is put into the dictionary and
// its new code returned.
com::LONG DictionaryCodeOf(IKSVariable* variable, const QString& input, bool add) {
  const QString text = input.trimmed();
  if (!variable || text.isEmpty()) return 0;
  const com::LONG type = TypeOf(variable);
  if ((type & VT_TYPE_MASK) == VT_STRING) {
    if (add) return FindOrAddText(variable, text).code;
    com::LONG code = 0;
    variable->FindValue(TextVariant(text), &code);
    return code;
  }
  // The conversion uses the type without its dictionary flag; a text that does not convert gets 0
  // and is not added, even with `add`.
  std::optional<_variant_t> value = ValueOfText(type & ~VT_SELECT, text);
  if (!value) return 0;
  com::LONG code = 0;
  variable->FindValue(*value, &code);
  if (code == 0 && add) {
    com::LONG added = 0;
    if (variable->AddValue(*value, &added) == S_OK) code = added;
  }
  return code;
}

HRESULT ReplaceInCard(IKSVariable* v, const QString& f, const QString& r, com::LONG card) {
  if (!v) return E_POINTER;
  return Change(v, f, r).inCell(card);
}

HRESULT ReplaceInRecord(IKSRecord* record, const QString& f, const QString& r, com::LONG code) {
  ComPtr<IKSVariable> v;
  HRESULT hr = record->GetVariable(code, v.Put());
  // A success code that is not S_OK, or a missing variable, becomes E_FAIL, so it cannot pass for
  // a replacement.
  if (hr != S_OK || !v) return FAILED(hr) ? hr : E_FAIL;
  return Change(v.Get(), f, r).inRecord(record);
}

// --- FindReplacer -------------------------------------------------------------------

FindReplacer::FindReplacer(CardController& cards, std::function<void(IKSVariable*, const QString&)> showIndicator,
                           toolkit::ProgressController* progress)
    : cards_(cards), showIndicator_(std::move(showIndicator)), progress_(progress) {
  ComPtr<IKSMatrix> patients = cards_.patients();
  indicators_ = ListFindIndicators(patients.Get(), true);
  context_ = std::make_unique<TempFindContext>(patients.Get(), cards_.prompt());
  // Starts one before the current card, for example 4 on card 5, so the card on screen still lies
  // ahead of the mark that find() hands to StepToNextHit().
  lastShown_ = cards_.currentCard() - 1;
}

FindReplacer::~FindReplacer() { close(); }

// Removes the temporary context if there is one and tells the views about the selection. The
// destructor runs it too, so the controller must outlive this object.
void FindReplacer::close() {
  if (context_ && context_->code() > 0) {
    context_->remove();
    cards_.onViewHint(shell::HINT_CURRENT_SELECTION);
  }
  canReplace_ = false;
}

// Moves to the next matching card and shows the indicator there. canReplace_ is false on every
// early return and becomes true only after a hit.
bool FindReplacer::find(IKSVariable* v, const QString& input) {
  canReplace_ = false;
  toolkit::PromptService& prompt = cards_.prompt();
  if (!v) {
    prompt.message(QStringLiteral("Не выбран показатель для поиска."));
    return false;
  }
  const QString text = input.trimmed();
  const com::LONG type = TypeOf(v);
  com::LONG code = 0;
  if ((type & VT_SELECT) && !text.isEmpty()) {
    code = DictionaryCodeOf(v, text, false);
    if (code <= 0) {
      prompt.message(kNothingFound);
      return false;
    }
  }
  BuiltFormula built = FindReplaceFormula(IndicatorPath(v), type, text, code);
  if (!built.ok()) {
    prompt.message(built.error, built.error == kNothingFound ? toolkit::MessageKind::Information
                                                              : toolkit::MessageKind::Warning);
    return false;
  }
  // Taken before apply() receives the new formula. Repeating an unchanged search sends no
  // selection hint and just steps on from lastShown_.
  const bool same = context_->code() > 0 && context_->formula() == built.formula;
  if (context_->apply(built.formula) != TempFindContext::Result::Ready) {
    cards_.onViewHint(shell::HINT_CURRENT_SELECTION);
    return false;
  }
  if (!same) cards_.onViewHint(shell::HINT_CURRENT_SELECTION);
  if (!StepToNextHit(cards_, &lastShown_)) return false;
  if (showIndicator_) showIndicator_(v, text);
  canReplace_ = true;
  return true;
}

// Written values can change which cards match, so the current context is updated. canReplace_
// drops because the card found before may no longer hold the text.
void FindReplacer::changedCards() {
  ComPtr<IKSMatrix> patients = cards_.patients();
  ComPtr<IKSContextManager> contexts;
  if (patients && patients->GetContextManager(contexts.Put()) == S_OK && contexts) contexts->UpdateCurrentContext();
  canReplace_ = false;
}

// Changes the current card in one place: its own cell, the record at the yearly grid's cursor, or
// the first vector record that holds the text. Returns true only for a real replacement.
bool FindReplacer::replace(IKSVariable* v, const QString& f, const QString& r) {
  if (!v) {
    cards_.prompt().message(QStringLiteral("Не выбран показатель для замены."));
    return false;
  }
  const com::LONG card = cards_.currentCard();
  if (card <= 0) return false;
  if (const QString why = cards_.storeRefusal(); !why.isEmpty()) {
    cards_.prompt().message(why);
    return false;
  }
  ComPtr<IKSMatrix> matrix = ParentOf(v);
  // S_FALSE stands for nothing replaced. It shows no error message, and the search loops below go
  // on only while it lasts.
  HRESULT hr = S_FALSE;
  bool identity = false, territory = false;
  if (MatrixCodeOf(matrix.Get()) == RC::MATRIX_PATIENTS) {
    hr = ReplaceInCard(v, f, r, card);
    com::LONG code = 0;
    v->GetCode(&code);
    identity = code == RC::PAT_SURNAME || code == RC::PAT_FIRST_NAME || code == RC::PAT_PATRONYMIC ||
               code == RC::PAT_BIRTH_DATE;
    territory = code == RC::PAT_FEDERAL_SUBJECT || code == RC::PAT_SETTLEMENT || code == RC::PAT_DISTRICT;
  } else {
    ComPtr<IKSVariable> link;
    // Without a callback or a cell from it, the card's vector records are searched in order. A
    // cell whose yearly or ref is 0 replaces nothing and does not fall back to that search.
    const std::optional<DynamicRecordRef> cell = yearlyCell ? yearlyCell(matrix.Get()) : std::nullopt;
    if (cell && matrix->GetLinkVariable(link.Put()) == S_OK && link) {
      // The record of the yearly grid's current cell.
      if (cell->yearly > 0 && cell->ref > 0) {
        const Wanted wanted = WantedOf(v, f);
        // Its scope ends before changedCards() below, so the flag is reset by the time the context
        // is updated.
        KeepReleased keep(matrix.Get());
        Change change(v, f, r);
        const com::LONG record = LinkAt(link.Get(), cell->yearly, cell->ref);
        bool advance = true;
        if (record > 0 && Holds(v, record, wanted))
          hr = change.linked(link.Get(), matrix.Get(), cell->yearly, cell->ref, &advance);
      }
    } else if (matrix->GetLinkVariable(link.Put()) == S_OK && link) {
      // The first vector record of the card that holds the value.
      const Wanted wanted = WantedOf(v, f);
      KeepReleased keep(matrix.Get());
      Change change(v, f, r);
      for (com::LONG parent : RecordsOfCard(ParentOf(link.Get()).Get(), card)) {
        for (com::LONG j = 1, n = CountOf(link.Get(), parent); j <= n && hr == S_FALSE; ++j) {
          const com::LONG record = LinkAt(link.Get(), parent, j);
          bool advance = true;
          if (record > 0 && Holds(v, record, wanted)) hr = change.linked(link.Get(), matrix.Get(), parent, j, &advance);
        }
        // Leaves the outer loop after the first replacement and also after an error.
        if (hr != S_FALSE) break;
      }
    }
  }
  if (FAILED(hr)) cards_.prompt().message(shell::GetServerErrorText(hr), toolkit::MessageKind::Error);
  // Runs whatever the result was, while cardWritten() follows a real replacement only.
  changedCards();
  if (hr == S_OK) cards_.cardWritten(identity, territory);
  cards_.onViewHint(shell::HINT_CARD_CHANGED);
  return hr == S_OK;
}

bool FindReplacer::mayReplace() const { return cards_.mayStore(); }

bool FindReplacer::mayReplaceAll() const { return CardActionAllowed(cards_.rights(), CardAction::Store); }

// Checks the rights, asks the user and validates both texts before the first write. `ran` stays
// false when it stops at one of these steps.
ReplaceAllResult FindReplacer::replaceAll(IKSVariable* v, const QString& f, const QString& r) {
  ReplaceAllResult result;
  toolkit::PromptService& prompt = cards_.prompt();
  if (!v) {
    prompt.message(QStringLiteral("Не выбран показатель для замены."));
    return result;
  }
  // Every card of the selection may change: the correction rights.
  if (const QString why = CardActionRefusal(cards_.rights(), CardAction::Store); !why.isEmpty()) {
    prompt.message(why);
    return result;
  }
  if (SameValue(v, f, r)) {
    // Every value found would stay as it is: nothing to ask, none replaced.
    prompt.message(ReplacedMessage(false, 0));
    return result;
  }
  QString name;
  for (const FindIndicator& i : indicators_)
    if (i.variable.Get() == v) name = i.name;
  QString question;
  // Both texts cannot be empty here, because SameValue() has already caught equal texts. The last
  // wording therefore means an empty search text with a filled replacement.
  if (!f.trimmed().isEmpty() && !r.trimmed().isEmpty())
    question = QStringLiteral("Вы действительно хотите заменить в показателе \"%1\" все значения \"%2\" на значение \"%3\" ?")
                   .arg(name, f.trimmed(), r.trimmed());
  else if (!f.trimmed().isEmpty())
    question = QStringLiteral("Вы действительно хотите стереть в показателе \"%1\" все значения \"%2\" ?").arg(name, f.trimmed());
  else
    question = QStringLiteral("Вы действительно хотите заменить в показателе \"%1\" все незаполненные значения на значение \"%2\" ?")
                   .arg(name, r.trimmed());
  if (prompt.ask(question, toolkit::Buttons::YesNo) != toolkit::Answer::Yes) return result;
  // A text that is no value of the indicator is refused before anything changes.
  for (const QString& t : {f, r}) {
    if (!t.trimmed().isEmpty() && !ValueOfText(TypeOf(v) & ~VT_SELECT, t)) {
      prompt.message(QStringLiteral("Значение \"%1\" не подходит показателю \"%2\".").arg(t.trimmed(), name),
                     toolkit::MessageKind::Warning);
      return result;
    }
  }
  result.ran = true;
  ComPtr<IKSMatrix> matrix = ParentOf(v);
  // An indicator of a vector matrix is reached through links, so it needs the walk over parent
  // records; others are written in the card's own cell.
  result.changed = (FlagsOf(matrix.Get()) & MF_VECTOR) ? replaceAllRecords(v, f, r, &result.aborted)
                                                      : replaceAllCards(v, f, r, &result.aborted);
  if (progress_) progress_->hide();
  changedCards();
  prompt.message(ReplacedMessage(result.aborted, result.changed));
  if (result.changed > 0) cards_.cardWritten(false, false);
  cards_.onViewHint(shell::HINT_CARD_CHANGED);
  return result;
}

// Walks the current selection and writes straight into card cells. An abort keeps the changes made
// so far and returns their count.
long FindReplacer::replaceAllCards(IKSVariable* v, const QString& f, const QString& r, bool* aborted) {
  ComPtr<IKSMatrix> patients = cards_.patients();
  ComPtr<IKSContextManager> contexts;
  if (!patients || patients->GetContextManager(contexts.Put()) != S_OK || !contexts) return 0;
  const Wanted wanted = WantedOf(v, f);
  if (!wanted.valid) return 0;
  com::LONG count = 0;
  patients->GetRecordsCount(&count);
  if (progress_) progress_->setRange(0, static_cast<int>(count));
  long changed = 0;
  Change change(v, f, r);
  for (com::LONG i = 0;;) {
    com::LONG next = 0;
    // Each call gives the next selected record after i, starting from 0; a result of 0 or less
    // ends the walk.
    contexts->GetNextRecordInCurrent(i, &next);
    if (next <= 0 || next > count) break;
    i = next;
    if (Holds(v, i, wanted) && change.inCell(i) == S_OK) ++changed;
    if (progress_) {
      progress_->step();
      if (progress_->aborted()) {
        *aborted = true;
        break;
      }
    }
  }
  return changed;
}

// Visits the records of the parent matrix, skips those whose card is not selected and replaces
// links to vector records that held the value at the start.
long FindReplacer::replaceAllRecords(IKSVariable* v, const QString& f, const QString& r, bool* aborted) {
  ComPtr<IKSMatrix> matrix = ParentOf(v);
  ComPtr<IKSVariable> link;
  if (!matrix || matrix->GetLinkVariable(link.Put()) != S_OK || !link) return 0;
  ComPtr<IKSMatrix> parent = ParentOf(link.Get());
  ComPtr<IKSMatrix> patients = cards_.patients();
  ComPtr<IKSContextManager> contexts;
  if (!parent || !patients || patients->GetContextManager(contexts.Put()) != S_OK || !contexts) return 0;
  const Wanted wanted = WantedOf(v, f);
  if (!wanted.valid) return 0;

  // Which vector records hold the value, found once per record of the
  // vector matrix; records that the replacement adds never do.
  com::LONG records = 0;
  matrix->GetRecordsCount(&records);
  // Indexed by record number and filled before the first change, so the numbers must not shift
  // during the run; the KeepReleased below sees to that where equal records are merged.
  std::vector<char> holds(static_cast<std::size_t>(records) + 1, 0);
  for (com::LONG k = 1; k <= records; ++k) holds[static_cast<std::size_t>(k)] = Holds(v, k, wanted) ? 1 : 0;
  // Gives the card of each parent record, so the main loop can test the selection without climbing
  // the links every time.
  const std::vector<com::LONG> owner = OwningCards(parent.Get());
  // The selection of cards, read once.
  std::vector<char> selected(owner.empty() ? 1 : static_cast<std::size_t>(cards_.cardCount()) + 1, 0);
  for (com::LONG i = 0;;) {
    com::LONG next = 0;
    contexts->GetNextRecordInCurrent(i, &next);
    // The selection is copied into flags because the main loop goes by parent record, not by card.
    // A number beyond the table ends the copying.
    if (next <= 0 || static_cast<std::size_t>(next) >= selected.size()) break;
    selected[static_cast<std::size_t>(next)] = 1;
    i = next;
  }

  KeepReleased keep(matrix.Get());
  Change change(v, f, r);
  const com::LONG parents = static_cast<com::LONG>(owner.size()) - 1;
  if (progress_) progress_->setRange(0, static_cast<int>(parents));
  long changed = 0;
  for (com::LONG i = 1; i <= parents; ++i) {
    const com::LONG card = owner[static_cast<std::size_t>(i)];
    if (card > 0 && static_cast<std::size_t>(card) < selected.size() && selected[static_cast<std::size_t>(card)]) {
      // Each link that stood here at the start is looked at once: a replaced
      // one is unlinked (the next moves into its place) and its copy is
      // appended behind the links still to be seen.
      const com::LONG start = CountOf(link.Get(), i);
      com::LONG position = 1;
      // With links A, B, C and a hit on B, A moves the position to 2, B is replaced and the links
      // become A, C, B'. The position stays at 2 for C, and after three links seen the loop ends
      // before B'. The count test covers links that vanished on the way.
      for (com::LONG seen = 0; seen < start && position <= CountOf(link.Get(), i); ++seen) {
        const com::LONG record = LinkAt(link.Get(), i, position);
        const bool hit = record > 0 && static_cast<std::size_t>(record) < holds.size() &&
                         holds[static_cast<std::size_t>(record)];
        if (!hit) {
          ++position;
          continue;
        }
        bool advance = true;
        // A replacement that does not succeed is passed over and not counted, and the run goes on.
        if (change.linked(link.Get(), matrix.Get(), i, position, &advance) != S_OK) {
          ++position;
          continue;
        }
        ++changed;
        if (advance) ++position;
      }
    }
    if (progress_) {
      progress_->step();
      // Asked between parent records, so an abort does not stop halfway through the links of one
      // parent.
      if (progress_->aborted()) {
        *aborted = true;
        break;
      }
    }
  }
  return changed;
}

}  // namespace card_entry
