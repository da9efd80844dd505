/*
 * Works on one dataset held by a local data server session, cutting it down step by step and
 * writing the result to a new place. load() opens the session, keeps the dataset in dataset_ and
 * fills lists_; restrict() and reset() then change the server's current selection and refill the
 * lists to match. configure() reads both that selection and lists_ to decide what to delete,
 * saves, and releases the dataset, so another run has to begin with load() again. Helpers let
 * _com_error pass up to these four methods, which turn it into a message. Server events arrive
 * through ShowStatus, SetRange and Step.
 */
#include "region_setup.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "toolkit/prompt_service.h"

namespace brindle {

using com::LONG;
using ks_client::Bstr;

namespace {

constexpr LONG kTerritories = 1;
constexpr LONG kCodeVariable = 26;
// The type a dictionary variable is given again after a pass through plain VT_STRING; that pair of
// SetType calls is what rebuilds its dictionary.
constexpr LONG kSelectString = VT_SELECT | VT_STRING;

// Indexed by the numeric value of ListKind, as is kReduceTexts, so the order must follow the enum.
const char16_t* const kFillTexts[] = {u"Инициализация списка субъектов федерации",
                                      u"Инициализация списка населенных пунктов",
                                      u"Инициализация списка районов (округов)"};
const char16_t* const kReduceTexts[] = {u"Настройка на субъекты федерации", u"Настройка на населенные пункты",
                                        u"Настройка на районы (округа)"};

QString Q(const char16_t* text) { return QString::fromUtf16(text); }
QString Q(const _bstr_t& text) {
  const BSTR b = text.GetBSTR();
  return b ? QString::fromUtf16(reinterpret_cast<const char16_t*>(b)) : QString();
}
// The text of a value (strings as they are, numbers in decimal).
QString TextOf(const _variant_t& v) {
  if (v.vt == VT_BSTR) return v.bstrVal ? QString::fromUtf16(reinterpret_cast<const char16_t*>(v.bstrVal)) : QString();
  if (v.vt == VT_I4) return QString::number(v.lVal);
  return {};
}
// A value code held in a cell (VT_I4 or another number), 0 for an empty cell.
LONG CodeOf(const _variant_t& v) {
  // An empty variant falls to the default and gives 0, which callers read as "no value in this
  // cell". A double is cut toward zero, so 12.0 gives 12.
  switch (v.vt) {
    case VT_I4: return v.lVal;
    case VT_I2: return v.iVal;
    case VT_R8: return static_cast<LONG>(v.dblVal);
    default: return 0;
  }
}

// Compares UTF-16 code units, not by locale: case matters, and "Ё" (U+0401) comes before "А"
// (U+0410). Items with equal text keep the order they were added in.
void SortList(std::vector<ListItem>& list) {
  std::stable_sort(list.begin(), list.end(), [](const ListItem& a, const ListItem& b) { return a.text < b.text; });
}

}  // namespace

// Depends on the enum values: Subjects is 0 and gives 13, Districts is 2 and gives 15. Loops below
// that count k from 0 to 2 use the same 13 + k, so both must change together.
LONG VariableOf(ListKind kind) { return 13 + static_cast<LONG>(kind); }

QString ProcessText(LONG code) {
  switch (code) {
    case 1: return Q(u"Загрузка справочника...");
    case 2: return Q(u"Сохранение справочника...");
    case 4: return Q(u"Пересчитываются показатели...");
    case 8: return Q(u"Пересчитывается выборка...");
    case 16: return Q(u"Пересчитывается отчет...");
    case 128: return Q(u"Экспорт регистра...");
    case 130: return Q(u"Загрузка регистра .dbf...");
    case 161: return Q(u"Идет пролонгация...");
    case 162: return Q(u"Пролонгация закончена...");
    case 242: return Q(u"Загрузка регистра .ksd...");
    case 243: return Q(u"Создание нового справочника...");
    case 246: return Q(u"Вывод документов...");
    case 247: return Q(u"Вывод документов закончен...");
    case 248: return Q(u"Расчет закончен...");
    case 249: return Q(u"Обработка значений...");
    case 250: return Q(u"Перекодировка значений...");
    default: return {};
  }
}

bool ClosesProgress(LONG code) { return code == 129 || code == 241 || code == 244 || code == 245; }

RegionSetup::RegionSetup(toolkit::PromptService& prompt, ProgressSink* progress)
    : prompt_(prompt), progress_(progress) {}

RegionSetup::~RegionSetup() { close(); }

// Called by the server's events during a load, a context build or a save, and directly with 241
// after each of these to hide the window. A code that has no text and is not a closing one still
// shows the window, with an empty text.
void RegionSetup::ShowStatus(LONG processFlag) {
  if (!progress_) return;
  if (ClosesProgress(processFlag))
    progress_->windowHide();
  else
    progress_->windowShow(ProcessText(processFlag));
}

void RegionSetup::SetRange(LONG count) {
  if (progress_) progress_->windowRange(static_cast<int>(count));
}

void RegionSetup::Step() {
  if (progress_) progress_->windowStep();
}

void RegionSetup::fail(const QString& what, HRESULT hr) {
  prompt_.message(what + "\n" + QString::fromStdU16String(ks_client::ServerErrorText(hr)),
                  toolkit::MessageKind::Error);
}

// Needs dataset_ to be set; the public methods test it before they get here.
ComPtr<IKSMatrix> RegionSetup::territories() const {
  ComPtr<IKSMatrix> matrix;
  KS_CHECK_OK(dataset_->GetMatrix(kTerritories, matrix.Put()));
  return matrix;
}

ComPtr<IKSVariable> RegionSetup::variable(LONG code) const {
  ComPtr<IKSVariable> v;
  KS_CHECK_OK(territories()->GetVariable(code, v.Put()));
  return v;
}

bool RegionSetup::load(const QString& path) {
  // Released before the file is even looked for, so a failed load leaves no earlier dataset or
  // list items behind.
  close();
  const QString name = QFileInfo(path).fileName();
  const QString failed = QString("Не удалось загрузить %1. Региональная настройка невозможна.").arg(name);
  if (!QFileInfo::exists(path)) {
    prompt_.message(failed + "\n" + QString("Файл не найден: %1").arg(path), toolkit::MessageKind::Error);
    return false;
  }
  try {
    session_ = ks_client::CreateSession();
    ComPtr<IKSDataset> dataset;
    KS_CHECK_OK(session_->AddDataset(Bstr(name.toStdU16String()), dataset.Put()));
    dataset->SetBootSize(0);
    HRESULT hr;
    {
      // The inner block limits the events connection to the Load call; it is gone before the
      // window is hidden below.
      ks_client::DatasetEventsConnection events(dataset.Get(), this);
      hr = dataset->Load(Bstr(path.toStdU16String()));
    }
    ShowStatus(241);
    // Anything but S_OK counts as a failed load. dataset_ is not assigned yet, so close() would
    // not find this dataset and it has to be removed from the session here.
    if (hr != S_OK) {
      session_->RemoveDataset(dataset.Get());
      fail(failed, hr);
      return false;
    }
    dataset_ = dataset;
    // The dataset must carry the territories with their three dictionaries.
    for (LONG code : {13, 14, 15, kCodeVariable}) variable(code);
    fillLists();
    return true;
  } catch (const _com_error& e) {
    // From the assignment of dataset_ onwards close() does the whole clean-up, including lists
    // that were already filled, so loaded() is false again.
    close();
    fail(failed, e.Error());
    return false;
  }
}

// The dataset is taken out of the session while both pointers are still held, then they are
// dropped. The context codes mean nothing without that dataset, so they go too. Repeated calls do
// no harm, which load(), configure() and the destructor rely on.
void RegionSetup::close() {
  for (auto& list : lists_) list.clear();
  if (dataset_ && session_) session_->RemoveDataset(dataset_.Get());
  dataset_ = nullptr;
  session_ = nullptr;
  contexts_.clear();
}

void RegionSetup::fillFromDictionary(ListKind kind) {
  std::vector<ListItem>& list = lists_[static_cast<int>(kind)];
  list.clear();
  const std::vector<ks_client::ValueItem> values = ks_client::ListValues(variable(VariableOf(kind)).Get());
  // Leaves before the progress window is shown, so there is nothing to hide on this path.
  if (values.empty()) return;
  if (progress_) {
    progress_->windowShow(Q(kFillTexts[static_cast<int>(kind)]));
    progress_->windowRange(static_cast<int>(values.size()));
  }
  list.reserve(values.size());
  for (const ks_client::ValueItem& v : values) {
    if (progress_) progress_->windowStep();
    list.push_back(ListItem{TextOf(v.value), v.code});
  }
  SortList(list);
  if (progress_) progress_->windowHide();
}

void RegionSetup::fillLists() {
  for (ListKind kind : {ListKind::Subjects, ListKind::Settlements, ListKind::Districts}) fillFromDictionary(kind);
}

// Builds the lists from the records in the current selection rather than from the dictionaries.
// Each record's three codes are turned into texts through the maps, so a value that no selected
// record uses drops out of its list.
void RegionSetup::refillLists() {
  for (auto& list : lists_) list.clear();
  ComPtr<IKSMatrix> matrix = territories();
  ComPtr<IKSContextManager> contexts;
  KS_CHECK_OK(matrix->GetContextManager(contexts.Put()));
  ComPtr<IKSVariable> vars[3];
  std::unordered_map<LONG, QString> texts[3];
  for (int k = 0; k < 3; ++k) {
    vars[k] = variable(13 + k);
    for (const ks_client::ValueItem& v : ks_client::ListValues(vars[k].Get())) texts[k].emplace(v.code, TextOf(v.value));
  }
  LONG count = 0;
  KS_CHECK(contexts->GetRecordsCountInCurrent(&count));
  if (progress_) progress_->barStart(Q(u"Переустановка списков"), static_cast<int>(count));
  // One item per text (letter case ignored), as the list's own search would.
  QSet<QString> seen[3];
  LONG index = 0;
  for (;;) {
    // The walk starts from index 0, before the first record, and each call gives the next selected
    // one. It ends on a result other than S_OK or an index that is not positive.
    LONG next = 0;
    if (contexts->GetNextRecordInCurrent(index, &next) != S_OK || next <= 0) break;
    index = next;
    if (progress_) progress_->barStep();
    LONG codes[3];
    for (int k = 0; k < 3; ++k) {
      // Declared inside the loop so that each variable starts with an empty cell and cannot pick
      // up the value read for the one before.
      _variant_t cell;
      vars[k]->GetData(index, &cell);
      codes[k] = CodeOf(cell);
    }
    if (codes[1] == 0 && codes[2] == 0) continue;  // a subject's own row brings nothing
    for (int k = 0; k < 3; ++k) {
      if (codes[k] == 0) continue;
      const auto text = texts[k].find(codes[k]);
      if (text == texts[k].end()) continue;
      // The first record to bring a text decides the code: if code 5 is "Abc" and a later record
      // has code 9 with "ABC", only the item with code 5 is listed.
      if (seen[k].contains(text->second.toCaseFolded())) continue;
      seen[k].insert(text->second.toCaseFolded());
      lists_[k].push_back(ListItem{text->second, codes[k]});
    }
  }
  for (auto& list : lists_) SortList(list);
  if (progress_) progress_->barHide();
}

// Settlements with codes 5 and 9 give "@14{5,9}|@14{#}", while subjects get the first part alone.
// Codes are written as unsigned numbers, so a negative one never puts a minus sign in the formula.
QString RegionSetup::RestrictFormula(ListKind kind, const std::vector<LONG>& codes) {
  QStringList parts;
  for (LONG code : codes) parts << QString::number(static_cast<com::ULONG>(code));
  const QString var = QString::number(VariableOf(kind));
  QString formula = "@" + var + "{" + parts.join(',') + "}";
  if (kind != ListKind::Subjects) formula += "|@" + var + "{#}";
  return formula;
}

bool RegionSetup::restrict(ListKind kind, const std::vector<LONG>& codes) {
  if (!dataset_ || codes.empty()) return true;
  try {
    ComPtr<IKSContextManager> contexts;
    KS_CHECK_OK(territories()->GetContextManager(contexts.Put()));
    // Starts at -1 so that a call which hands back no code adds nothing to contexts_.
    LONG code = -1;
    HRESULT hr;
    {
      ks_client::DatasetEventsConnection events(dataset_.Get(), this);
      hr = contexts->AddContext(&code, Bstr(std::u16string_view(u"Context on current regions")),
                                Bstr(RestrictFormula(kind, codes).toStdU16String()), nullptr);
    }
    ShowStatus(241);
    // A context whose formula failed is still added: it is removed with the
    // others before the reduction.
    if (code > 0) contexts_.push_back(code);
    // Comes after the code is stored, since a failure here jumps to the handler. The current
    // selection and the lists are then still as they were.
    KS_CHECK_OK(hr);
    KS_CHECK(contexts->AddContextToCurrent(code, CMF_INCURRENT_AND, nullptr));
    refillLists();
    return true;
  } catch (const _com_error& e) {
    fail(QString("Не удалось установить ограничение."), e.Error());
    return false;
  }
}

// Only the selection is widened to all records. The contexts made by restrict() stay on the server
// and in contexts_ until configure() removes them or close() drops the dataset.
void RegionSetup::reset() {
  if (!dataset_) return;
  try {
    ComPtr<IKSContextManager> contexts;
    KS_CHECK_OK(territories()->GetContextManager(contexts.Put()));
    KS_CHECK(contexts->SetUniversalContext());
    fillLists();
  } catch (const _com_error& e) {
    fail(QString("Не удалось отменить ограничения."), e.Error());
  }
}

// Gives 0 both for an empty selection and when no dataset is loaded.
LONG RegionSetup::recordsInCurrent() const {
  if (!dataset_) return 0;
  ComPtr<IKSContextManager> contexts;
  if (territories()->GetContextManager(contexts.Put()) != S_OK) return 0;
  LONG count = 0;
  contexts->GetRecordsCountInCurrent(&count);
  return count;
}

void RegionSetup::reduceDictionary(ListKind kind) {
  ComPtr<IKSVariable> var = variable(VariableOf(kind));
  // Through strings and back: the dictionary is rebuilt from the data, so
  // only values that records still use remain, numbered in record order.
  KS_CHECK_OK(var->SetType(VT_STRING));
  KS_CHECK_OK(var->SetType(kSelectString));
  // The codes are copied out first, so the removals below do not change the sequence being walked.
  const std::vector<LONG> codes = [&] {
    std::vector<LONG> all;
    for (const ks_client::ValueItem& v : ks_client::ListValues(var.Get())) all.push_back(v.code);
    return all;
  }();
  const std::vector<ListItem>& list = lists_[static_cast<int>(kind)];
  std::unordered_set<LONG> kept;
  for (const ListItem& item : list) {
    LONG code = 0;
    // Matched by text because the rebuild has renumbered the values: the codes stored in the list
    // items date from before it. An item whose text is no longer in the dictionary keeps nothing.
    if (var->FindValue(ks_client::Text(item.text.toStdU16String()), &code) == S_OK && code > 0) kept.insert(code);
  }
  // With 5 values in the dictionary and 3 of them kept, the bar gets 2 steps, one for each
  // RemoveValue call.
  const int removals = static_cast<int>(codes.size()) - static_cast<int>(kept.size());
  if (progress_) progress_->barStart(Q(kReduceTexts[static_cast<int>(kind)]), std::max(removals, 0));
  for (LONG code : codes) {
    if (kept.count(code)) continue;
    KS_CHECK_OK(var->RemoveValue(code));
    if (progress_) progress_->barStep();
  }
  if (progress_) progress_->barHide();
}

bool RegionSetup::configure(const QString& outPath) {
  if (!dataset_) return false;
  bool saved = false;
  try {
    ComPtr<IKSMatrix> matrix = territories();
    ComPtr<IKSContextManager> contexts;
    KS_CHECK_OK(matrix->GetContextManager(contexts.Put()));
    // Records outside the selection go in one call.
    KS_CHECK(matrix->RemoveRecords(MF_REMOVE_OUT_CONTEXT));
    KS_CHECK(contexts->SetUniversalContext());
    // The restriction contexts use the three variables, and a variable in
    // use keeps its type: they go before the dictionaries are rebuilt.
    for (LONG code : contexts_) KS_CHECK(contexts->RemoveContext(code));
    contexts_.clear();
    for (ListKind kind : {ListKind::Subjects, ListKind::Settlements, ListKind::Districts}) reduceDictionary(kind);
    // Records left with no subject, settlement or district: walked from the
    // end, so a removal never moves a record still to be looked at.
    ComPtr<IKSVariable> vars[3] = {variable(13), variable(14), variable(15)};
    LONG count = 0;
    KS_CHECK_OK(matrix->GetRecordsCount(&count));
    // With 5 records, removing number 4 can only shift number 5, which has been looked at already.
    for (LONG index = count; index >= 1; --index) {
      bool empty = true;
      for (auto& v : vars) {
        _variant_t cell;
        v->GetData(index, &cell);
        if (CodeOf(cell) != 0) {
          empty = false;
          break;
        }
      }
      if (empty) KS_CHECK_OK(matrix->RemoveRecord(index));
    }
    // The territory codes: their dictionary rebuilt from the records left.
    ComPtr<IKSVariable> codes = variable(kCodeVariable);
    // Done after the empty records are gone, so codes that only they used do not stay in the
    // dictionary. No values are removed by hand here, as this variable has no list.
    KS_CHECK_OK(codes->SetType(VT_STRING));
    KS_CHECK_OK(codes->SetType(kSelectString));
    HRESULT hr;
    {
      ks_client::DatasetEventsConnection events(dataset_.Get(), this);
      // The server writes a new file beside the target and renames it over
      // the target, so an existing "Helpers.ks" survives a failed save.
      hr = dataset_->Save(Bstr(outPath.toStdU16String()));
    }
    ShowStatus(241);
    // Written and in place, but not confirmed on the disk: saved, and said.
    if (hr == KS_S_NOT_CONFIRMED) {
      prompt_.message(QString("Файл %1 записан, но система не подтвердила его сохранение на диске.").arg(outPath),
                      toolkit::MessageKind::Warning);
      // Lets the check below pass, so this case is reported as saved.
      hr = S_OK;
    }
    KS_CHECK_OK(hr);
    saved = true;
  } catch (const _com_error& e) {
    fail(QString("Не удалось сохранить %1.").arg(outPath), e.Error());
  }
  // Runs after success and failure alike: the loaded dataset has been cut down in place and no
  // longer matches its source file or the lists.
  close();
  return saved;
}

}  // namespace brindle
