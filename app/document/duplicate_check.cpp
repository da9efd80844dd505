#include "document/duplicate_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "com/safearray.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "ks_client/dataset_events.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "schema/register_codes.h"
#include "text/text.h"

namespace document {

namespace {

using ks_client::Variable;

// The phase of the data server's own steps (DuplicateCheckHost::BeginPhase).
constexpr int kServerPhase = 3;

constexpr com::LONG kVarInstitution = RegisterCodes::PAT_INSTITUTION_NAME;
constexpr com::LONG kVarNumber = RegisterCodes::PAT_REGISTER_NUMBER;
constexpr com::LONG kVarSurname = RegisterCodes::PAT_SURNAME;
constexpr com::LONG kVarName = RegisterCodes::PAT_FIRST_NAME;
constexpr com::LONG kVarPatronymic = RegisterCodes::PAT_PATRONYMIC;
constexpr com::LONG kVarBirthDate = RegisterCodes::PAT_BIRTH_DATE;

com::LONG CardCount(IKSMatrix* cards) { return ks_client::RecordCount(cards); }

void AppendRaw(std::string& out, const void* p, std::size_t size) {
  out.append(static_cast<const char*>(p), size);
}

// A byte string equal for two values exactly when they are the same type and
// value; the key of both the hash and the card-by-card comparison, so the two
// always agree. False for a kind of value the register does not keep in
// these fields: such a value equals nothing, so its card is never paired.
bool AppendKey(std::string& out, const VARIANT& v) {
  AppendRaw(out, &v.vt, sizeof v.vt);
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_I2: AppendRaw(out, &v.iVal, sizeof v.iVal); break;
    case VT_I4: AppendRaw(out, &v.lVal, sizeof v.lVal); break;
    case VT_R4: AppendRaw(out, &v.fltVal, sizeof v.fltVal); break;
    case VT_R8: AppendRaw(out, &v.dblVal, sizeof v.dblVal); break;
    case VT_DATE: AppendRaw(out, &v.date, sizeof v.date); break;
    case VT_BOOL: AppendRaw(out, &v.boolVal, sizeof v.boolVal); break;
    case VT_BSTR: {
      const std::string text = v.bstrVal ? ks_client::Utf8(v.bstrVal) : std::string();
      const std::size_t size = text.size();
      AppendRaw(out, &size, sizeof size);
      out += text;
      break;
    }
    default:
      if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray) return false;
      const com::ULONG count = v.parray->rgsabound[0].cElements;
      AppendRaw(out, &count, sizeof count);
      for (com::ULONG i = 0; i < count; ++i)
        if (!AppendKey(out, v.parray->pvData[i])) return false;
  }
  return true;
}

bool IsEmpty(const VARIANT& v) { return v.vt == VT_EMPTY || v.vt == VT_NULL; }

// The key fields of a card in the order they are compared; empty (never
// paired) when all of them are empty or one holds a value that equals nothing.
class CardKeys {
 public:
  explicit CardKeys(IKSMatrix* cards)
      : vars_{Variable(cards, kVarBirthDate), Variable(cards, kVarSurname), Variable(cards, kVarName),
              Variable(cards, kVarPatronymic)} {}

  // The key of card `index` into `key` (emptied first).
  void Key(com::LONG index, std::string& key) {
    key.clear();
    bool allEmpty = true;
    for (auto& var : vars_) {
      _variant_t value;
      KS_CHECK(var->GetData(index, &value));
      allEmpty = allEmpty && IsEmpty(value);
      if (!AppendKey(key, value)) {
        key.clear();
        return;
      }
    }
    if (allEmpty) key.clear();
  }
  std::string Key(com::LONG index) {
    std::string key;
    Key(index, key);
    return key;
  }

 private:
  ComPtr<IKSVariable> vars_[4];
};

// The key of a card's registration number into `key`; empty when the number
// equals nothing (a kind of value the register does not keep there).
void NumberKey(IKSVariable* number, com::LONG index, std::string& key) {
  _variant_t value;
  KS_CHECK(number->GetData(index, &value));
  key.clear();
  if (!AppendKey(key, value)) key.clear();
}

std::string TextOf(IKSMatrix* m, com::LONG var, com::LONG index) {
  _variant_t value;
  KS_CHECK(Variable(m, var)->GetDataByValue(index, &value));
  return value.vt == VT_BSTR && value.bstrVal ? ks_client::Utf8(value.bstrVal) : std::string();
}

// The current combination of a matrix, put back on every exit: the
// contexts in their order, each with its AND or OR.
class CombinationKeeper {
 public:
  explicit CombinationKeeper(IKSContextManager* contexts)
      : contexts_(contexts), saved_(ks_client::ListContextsInCurrent(contexts)) {}
  ~CombinationKeeper() {
    if (!restored_) Restore(false);
  }
  CombinationKeeper(const CombinationKeeper&) = delete;
  CombinationKeeper& operator=(const CombinationKeeper&) = delete;

  // Throws on a failure when `check` is set.
  void Restore(bool check) {
    restored_ = true;
    HRESULT hr = contexts_->SetUniversalContext();
    if (check) KS_CHECK(hr);
    for (const ks_client::ContextItem& c : saved_) {
      hr = contexts_->AddContextToCurrent(c.code, c.flags & (CMF_INCURRENT_AND | CMF_INCURRENT_OR), nullptr);
      if (check) KS_CHECK(hr);
    }
  }

 private:
  IKSContextManager* contexts_;
  std::vector<ks_client::ContextItem> saved_;
  bool restored_ = false;
};

// While alive, the matrices of shared entries below the cards keep the
// entries the fold releases to no reference instead of removing each at
// once: a removal renumbers every entry behind it and every reference to
// them (the whole section, per entry), while the fold replaces entries by
// the thousand. Finish (or the destructor, on every other exit) lets the
// server remove them in one pass per matrix, which leaves each matrix as
// the removals one by one would have.
class KeepReleasedEntries {
 public:
  KeepReleasedEntries() = default;
  ~KeepReleasedEntries() {
    for (auto& m : held_) m->ResetFlags(MF_KEEP_RELEASED);
  }
  KeepReleasedEntries(const KeepReleasedEntries&) = delete;
  KeepReleasedEntries& operator=(const KeepReleasedEntries&) = delete;

  // Holds the matrices below `matrix`; the server readies each for the
  // run of changes (its search index), a long operation that the user may
  // stop: false then, the matrices held so far still held.
  bool Hold(IKSMatrix* matrix) {
    for (const ComPtr<IKSVariable>& v : ks_client::ListVariables(matrix)) {
      com::LONG type = 0;
      KS_CHECK(v->GetType(&type));
      if (!(type & VT_VALUES_VECTOR)) continue;
      ComPtr<IKSMatrix> below;
      if (v->GetVectorMatrix(below.Put()) != S_OK || !below) continue;
      com::LONG flags = 0;
      KS_CHECK(below->GetFlags(&flags));
      if ((flags & MF_UNIQUE_RECORD) && !(flags & MF_KEEP_RELEASED)) {
        const HRESULT hr = below->SetFlags(MF_KEEP_RELEASED);
        if (hr == KS_E_ABORTED) return false;
        if (hr == S_OK) held_.push_back(below);
      }
      if (!Hold(below.Get())) return false;
    }
    return true;
  }

  void Finish() {
    std::vector<ComPtr<IKSMatrix>> held;
    held.swap(held_);
    for (auto& m : held) KS_CHECK(m->ResetFlags(MF_KEEP_RELEASED));
  }

 private:
  std::vector<ComPtr<IKSMatrix>> held_;
};

// The data server's own steps in the check's long server calls (the fold's
// preparation and clean-ups), given to the host as a phase of their own: a
// range per server operation, a step per server step. A stop the host
// reads there is kept (stopped()); the server is asked to end its
// operation only while `mayStop` (it is otherwise one that has to end).
//
// An operation may run another within it with a range of its own (a
// removal recalculates the current contexts of the matrices it changed),
// then go on with its own steps: those come after the inner range is used
// up, the bar standing full. They go on in a range of the outer
// operation's steps left, announced to the host as that operation again,
// so that each of them moves the bar.
class ServerSteps final : public ks_client::ProgressTarget {
 public:
  ServerSteps(IKSMatrix* cards, DuplicateCheckHost& host) : host_(host) {
    ComPtr<IKSDataset> dataset;
    if (cards->GetParent(dataset.Put()) != S_OK || !dataset) return;
    try {
      events_.emplace(dataset.Get(), this);
    } catch (const ks_client::ServerError&) {
      // Without the events the calls only show no progress.
    }
  }
  ServerSteps(const ServerSteps&) = delete;
  ServerSteps& operator=(const ServerSteps&) = delete;

  bool stopped() const { return stopped_; }
  bool mayStop = false;

  void ShowStatus(com::LONG processFlag) override {
    flag_ = processFlag;
    host_.ServerOperation(processFlag);
  }
  void SetRange(com::LONG count) override {
    // An operation begun before its range was used up: one within it.
    if (range_.done < range_.count) outer_.push_back(range_);
    range_ = {flag_, count, 0};
    host_.BeginPhase(kServerPhase, count);
  }
  void Step() override {
    if (range_.done >= range_.count && !outer_.empty()) {
      // The inner operation ended: the outer one goes on.
      const Range outer = outer_.back();
      outer_.pop_back();
      range_ = {outer.flag, outer.count - outer.done, 0};
      flag_ = outer.flag;
      host_.ServerOperation(outer.flag);
      host_.BeginPhase(kServerPhase, range_.count);
    }
    ++range_.done;
    if (!host_.Step()) stopped_ = true;
  }
  bool AbortRequested() override { return stopped_ && mayStop; }

 private:
  struct Range {
    com::LONG flag = 0;
    com::LONG count = 0;
    com::LONG done = 0;
  };

  DuplicateCheckHost& host_;
  std::optional<ks_client::DatasetEventsConnection> events_;
  bool stopped_ = false;
  com::LONG flag_ = 0;
  Range range_;
  std::vector<Range> outer_;  // operations that another interrupted, innermost last
};

// Removes the cards `indices` of matrix 1 in one removal of the data server.
// Removing them one by one moves every later card, and the yearly records of
// the matrix below, once per card: minutes for a few hundred duplicates of a
// large register. A temporary mark variable and a temporary context select
// them; both go again and the current combination is put back, on every
// exit. Nothing is removed unless the selection holds exactly those cards.
// The removal rebuilds the yearly records' links back to their cards.
// False when the user stopped it before its first card went (`steps` kept
// the stop): nothing is removed then.
bool RemoveCards(IKSMatrix* cards, const std::vector<com::LONG>& indices, ServerSteps& steps) {
  if (indices.empty()) return true;
  ComPtr<IKSContextManager> contexts;
  KS_CHECK_OK(cards->GetContextManager(contexts.Put()));
  CombinationKeeper keeper(contexts.Get());
  com::LONG markCode = 0, context = 0;
  ComPtr<IKSVariable> mark;
  KS_CHECK_OK(cards->AddVariable(&markCode, VT_LONG, nullptr, mark.Put()));
  auto cleanUp = [&](bool check) {
    steps.mayStop = false;
    HRESULT hr = context ? contexts->RemoveContext(context) : S_OK;
    if (check) KS_CHECK(hr);
    context = 0;
    mark = nullptr;
    hr = cards->RemoveVariable(markCode);
    if (check) KS_CHECK(hr);
  };
  HRESULT removal = S_OK;
  try {
    // Nothing changes until the first card goes: a stop until then leaves
    // every card.
    steps.mayStop = true;
    for (com::LONG index : indices) KS_CHECK(mark->SetData(index, ks_client::Long(1)));
    KS_CHECK(contexts->SetUniversalContext());
    com::LONG selected = 0;
    KS_CHECK_OK(contexts->AddContext(&context, ks_client::Bstr(std::string_view("Tmp context to remove doubles")),
                                     ks_client::Bstr("@" + std::to_string(markCode) + " = 1"), &selected));
    KS_CHECK(contexts->AddContextToCurrent(context, CMF_INCURRENT_AND, &selected));
    if (selected != static_cast<com::LONG>(indices.size())) ks_client::Raise(E_UNEXPECTED, {});
    // Stopped while the selection was made: nothing went.
    if (steps.stopped()) {
      removal = KS_E_ABORTED;
    } else {
      removal = cards->RemoveRecords(MF_REMOVE_IN_CONTEXT);
      if (removal != KS_E_ABORTED) KS_CHECK(removal);
    }
  } catch (const _com_error& e) {
    // The server ended the selection at the user's stop.
    if (e.Error() != KS_E_ABORTED || !steps.stopped()) {
      cleanUp(false);
      throw;
    }
    removal = KS_E_ABORTED;
  } catch (...) {
    cleanUp(false);
    throw;
  }
  cleanUp(true);
  keeper.Restore(true);
  return removal != KS_E_ABORTED;
}

}  // namespace

com::LONG FindEqualCard(IKSMatrix* cards, com::LONG n) {
  if (n <= 1 || n > CardCount(cards)) return 0;
  CardKeys keys(cards);
  const std::string key = keys.Key(n);
  if (key.empty()) return 0;
  for (com::LONG k = n - 1; k >= 1; --k)
    if (keys.Key(k) == key) return k;
  return 0;
}

namespace {

// The cards' keys, each with the card noted last for it, in a few large
// blocks rather than a node and a string per key: the bytes of the keys one
// after the other in one text, an entry per key, and a table of slots (open
// addressing, linear probing) holding entry numbers. A million keys are then
// dropped at once, as the search ends or is stopped; a map of nodes takes a
// second and more to free them, with no step between.
class KeyTable {
 public:
  // Room for `keys` keys; more are taken too.
  explicit KeyTable(std::size_t keys) {
    entries_.reserve(keys);
    text_.reserve(keys * 32);
    Rehash(SlotsFor(keys));
  }

  // Notes `card` for `key`; the card noted for it before, 0 for a new key.
  com::LONG Note(std::string_view key, com::LONG card) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    std::size_t at = Find(key, hash);
    if (slots_[at] != 0) return std::exchange(entries_[slots_[at] - 1].card, card);
    if (2 * (entries_.size() + 1) > slotCount_) {
      Rehash(SlotsFor(2 * (entries_.size() + 1)));
      at = Find(key, hash);
    }
    entries_.push_back({hash, text_.size(), key.size(), card});
    text_.append(key);
    slots_[at] = static_cast<std::uint32_t>(entries_.size());
    return 0;
  }

 private:
  struct Entry {
    std::size_t hash;
    std::size_t offset;  // in text_
    std::size_t size;
    com::LONG card;
  };

  // A power of two at least twice `keys`.
  static std::size_t SlotsFor(std::size_t keys) {
    std::size_t slots = 16;
    while (slots < 2 * keys) slots *= 2;
    return slots;
  }

  // The slot of `key`, or the free slot where it goes.
  std::size_t Find(std::string_view key, std::size_t hash) const {
    const std::size_t mask = slotCount_ - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return at;
      const Entry& e = entries_[slot - 1];
      if (e.hash == hash && std::string_view(text_).substr(e.offset, e.size) == key) return at;
    }
  }

  // A table of `slots` free slots, then the entries in it. The table comes
  // zeroed from the system (calloc), its pages touched only as slots are
  // used: no pass writes its megabytes before the first key.
  void Rehash(std::size_t slots) {
    auto* table = static_cast<std::uint32_t*>(std::calloc(slots, sizeof(std::uint32_t)));
    if (!table) throw std::bad_alloc();
    slots_.reset(table);
    slotCount_ = slots;
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t at = entries_[i].hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }

  struct Free {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };

  std::string text_;
  std::vector<Entry> entries_;
  std::unique_ptr<std::uint32_t[], Free> slots_;  // entry number + 1, 0 for a free slot
  std::size_t slotCount_ = 0;
};

}  // namespace

std::vector<com::LONG> FindEqualCards(IKSMatrix* cards, const std::function<bool()>& step) {
  const com::LONG n = CardCount(cards);
  std::vector<com::LONG> equal(static_cast<std::size_t>(n) + 1, 0);
  // Room for every card at once: no table grows during the walk.
  KeyTable latest(static_cast<std::size_t>(n));
  CardKeys keys(cards);
  std::string key;
  for (com::LONG i = 1; i <= n; ++i) {
    if (step && !step()) return {};
    keys.Key(i, key);
    if (!key.empty()) equal[i] = latest.Note(key, i);
  }
  return equal;
}

std::vector<com::LONG> FindSharedNumbers(IKSMatrix* cards, const std::function<bool()>& step) {
  const com::LONG n = CardCount(cards);
  std::vector<com::LONG> shared(static_cast<std::size_t>(n) + 1, 0);
  KeyTable nearest(static_cast<std::size_t>(n));
  ComPtr<IKSVariable> number = Variable(cards, kVarNumber);
  std::string key;
  for (com::LONG j = n; j >= 1; --j) {
    if (step && !step()) return {};
    NumberKey(number.Get(), j, key);
    if (!key.empty()) shared[j] = nearest.Note(key, j);
  }
  return shared;
}

std::string DoublesLogPath(const std::string& registerPath) {
  return registerPath.substr(0, registerPath.size() >= 3 ? registerPath.size() - 3 : 0) + "_Doubles.log";
}

std::string CardLogLine(IKSMatrix* cards, com::LONG index) {
  std::string line = TextOf(cards, kVarNumber, index) + " ";
  for (com::LONG var : {kVarSurname, kVarName, kVarPatronymic, kVarInstitution})
    if (std::string text = TextOf(cards, var, index); !text.empty()) line += text + " ";
  return line;
}

namespace {

// The text gathered before it goes to the file: large enough for few calls,
// small enough that one write is never a long wait.
constexpr std::size_t kLogChunk = 256 * 1024;

}  // namespace

DoublesLog::DoublesLog(std::string path, std::optional<unsigned> mode) : path_(std::move(path)), mode_(mode) {}

DoublesLog::~DoublesLog() { Discard(); }

void DoublesLog::Discard() { file_.Discard(); }

void DoublesLog::Line(const std::string& utf8) {
  Append(text::Utf16ToCp1251(text::Utf8ToUtf16(utf8)) + "\r\n");
}

void DoublesLog::Append(const std::string& bytes) {
  size_ += bytes.size();
  if (error_) return;
  pending_ += bytes;
  if (pending_.size() >= kLogChunk) Flush();
}

void DoublesLog::Flush() {
  if (error_ || pending_.empty()) return;
  if (!file_.IsOpen()) {
    if (mode_) file_.SetPlacedMode(*mode_);
    if (const int error = file_.Open(path_)) {
      error_ = error;
      pending_.clear();
      return;
    }
  }
  error_ = file_.Write(pending_.data(), pending_.size());
  if (!error_) {
    // The disk starts on the part written now, without a wait (on a busy
    // disk a wait would hold the check's steps): the flush when the log is
    // put in place finds less left.
    ::sync_file_range(file_.Descriptor(), static_cast<off_t>(written_), static_cast<off_t>(pending_.size()),
                      SYNC_FILE_RANGE_WRITE);
    written_ += pending_.size();
  }
  pending_.clear();
}

void DoublesLog::BeginDuplicates() {
  Line("Протокол обнаруженных сдублированных записей");
  Line("Номер в регистре - Фамилия - Имя - Отчество - Название учреждения");
}

void DoublesLog::BeginSharedNumbers() {
  if (!Empty()) Append("\r\n");
  Line("Протокол обнаруженных записей с одинаковыми регистрационными номерами");
  Line("Номер в регистре - Фамилия - Имя - Отчество - Название учреждения");
}

void DoublesLog::AddPair(const std::string& earlierLine, const std::string& laterLine) {
  Line(earlierLine);
  Line(laterLine);
  Line("");
}

void DoublesLog::DuplicatesTotal(unsigned pairs) {
  Append(text::Utf16ToCp1251(text::Utf8ToUtf16("Общее количество дублей - " + std::to_string(pairs))));
}

int DoublesLog::Finish(const std::function<bool()>& step, bool* stopped, const std::function<void()>& onStop) {
  Flush();
  // Nothing was logged: the log before stays as it is.
  if (!file_.IsOpen() && !error_) return 0;
  int error = error_;
  if (error) {
    Discard();
  } else if (!step) {
    error = file_.Commit();
    notSafe_ = file_.NotSafe();
  } else {
    // The flush and the rename run on a thread of their own (on a busy disk
    // they take long) while the check steps and reads the abort keys; a
    // stop before the rename leaves the log before as it was.
    const auto commit = files::BackgroundCommit::Start(std::move(file_));
    if (files::WaitForCommit(*commit, [&step](double) { return !step(); }) == files::CommitWaitEnd::kStopped) {
      if (stopped) *stopped = true;
      if (onStop) onStop();
      while (!commit->WaitFinished(std::chrono::seconds(1))) {
      }
      return 0;
    }
    error = commit->Error();
    notSafe_ = commit->NotSafe();
  }
  error_ = error;
  return error;
}

int DoublesLog::FinishSections() {
  // Nothing whole to keep: no new log, any earlier one stays.
  if (finished_ == 0) {
    Discard();
    return 0;
  }
  // What follows the last whole section goes, from the text gathered or
  // from the new file.
  if (!error_) {
    if (finished_ >= written_) {
      pending_.resize(finished_ - written_);
    } else {
      pending_.clear();
      if (::ftruncate(file_.Descriptor(), static_cast<off_t>(finished_)) != 0) {
        error_ = errno;
      } else {
        written_ = finished_;
      }
    }
  }
  return Finish();
}

DuplicateCheckResult CheckDuplicates(IKSMatrix* cards, const std::string& logPath, DuplicateCheckHost& host,
                                     std::optional<unsigned> logMode) {
  DuplicateCheckResult result;
  auto step = [&host] { return host.Step(); };
  DoublesLog log(logPath, logMode);

  com::LONG n = CardCount(cards);
  host.BeginPhase(0, n);
  const std::vector<com::LONG> equal = FindEqualCards(cards, step);
  if (equal.empty() && n > 0) {
    result.aborted = true;
    return result;
  }
  // The cards to delete in descending order: each card is the earlier twin
  // of one later card at most, so marks give the order without a sort.
  {
    std::vector<char> twin(static_cast<std::size_t>(n) + 1, 0);
    for (com::LONG i = 1; i <= n; ++i) twin[static_cast<std::size_t>(equal[i])] = 1;
    for (com::LONG k = n; k >= 1; --k)
      if (twin[static_cast<std::size_t>(k)]) result.deleted.push_back(k);
  }
  if (!result.deleted.empty()) {
    log.BeginDuplicates();
    auto stopFold = [&](KeepReleasedEntries* keep) {
      host.Stopped(false);
      if (keep) keep->Finish();
      result.aborted = true;
      result.deleted.clear();
      result.logError = log.FinishSections();
      if (result.logError) host.ReportLogFailure(logPath, result.logError);
      return result;
    };
    const bool remove = host.AskDeleteDuplicates(static_cast<unsigned>(result.deleted.size()));
    // A stop that closed the question stops the check before the phase
    // that the answer starts.
    if (!host.Settle()) return stopFold(nullptr);
    // The pairs go one step each, folded or only logged (reading the lines of
    // a large register's pairs takes seconds); a stop comes between two
    // pairs, so every card is either folded whole or untouched, nothing is
    // removed, and no new log is written (an earlier one stays whole). The
    // fold's own server work before the first pair and after the last one
    // steps too: a stop there leaves the same (the removal of the duplicates
    // once begun, which the server ends, apart).
    std::optional<KeepReleasedEntries> keep;
    if (remove) {
      keep.emplace();
      ServerSteps steps(cards, host);
      steps.mayStop = true;
      if (!keep->Hold(cards) || steps.stopped()) return stopFold(&*keep);
    }
    host.BeginPhase(2, static_cast<com::LONG>(result.deleted.size()));
    for (com::LONG j = 1; j <= n; ++j) {
      if (!equal[j]) continue;
      if (!host.Step()) return stopFold(keep ? &*keep : nullptr);
      if (remove) host.MergeCards(equal[j], j);
      log.AddPair(CardLogLine(cards, equal[j]), CardLogLine(cards, j));
    }
    if (remove) {
      ServerSteps steps(cards, host);
      keep->Finish();
      if (steps.stopped()) return stopFold(nullptr);
      log.DuplicatesTotal(static_cast<unsigned>(result.deleted.size()));
      if (!RemoveCards(cards, result.deleted, steps)) return stopFold(nullptr);
      // Stopped while the server ended the removal: the duplicates went and
      // their log is whole; the check stops there.
      if (steps.stopped()) {
        host.Stopped(true);
        log.EndSection();
        result.aborted = true;
        result.logError = log.FinishSections();
        if (result.logError) host.ReportLogFailure(logPath, result.logError);
        return result;
      }
    } else {
      result.deleted.clear();
    }
    log.EndSection();
  }

  // A stop in the numbers' phase: the log of the sections ended before it
  // (the duplicate cards) alone, none of the cards sharing a number
  // reported.
  auto stopInTheNumbers = [&] {
    host.Stopped(!result.deleted.empty());
    result.aborted = true;
    result.sharedNumbers = 0;
    result.logError = log.FinishSections();
    if (result.logError) host.ReportLogFailure(logPath, result.logError);
    return result;
  };
  n = CardCount(cards);
  host.BeginPhase(1, n);
  const std::vector<com::LONG> shared = FindSharedNumbers(cards, step);
  if (shared.empty() && n > 0) return stopInTheNumbers();
  // The cards sharing a number are logged a step each, as the pairs above
  // (a merge brings in as many as it brings cards); a stop between two of
  // them writes the log of the duplicate cards alone, and nothing is
  // reported.
  const auto sharing =
      static_cast<com::LONG>(std::count_if(shared.begin(), shared.end(), [](com::LONG k) { return k != 0; }));
  if (sharing > 0) host.BeginPhase(4, sharing);
  for (com::LONG j = 1; j < n; ++j) {
    if (!shared[j]) continue;
    if (!host.Step()) return stopInTheNumbers();
    if (result.sharedNumbers++ == 0) log.BeginSharedNumbers();
    log.AddPair(CardLogLine(cards, j), CardLogLine(cards, shared[j]));
  }
  // A key pressed after the phase's last look at the keys stops it as well,
  // before its log is written and its cards are reported.
  if (!host.Settle()) return stopInTheNumbers();
  if (!log.Empty()) {
    bool stopped = false;
    result.logError = log.Finish(step, &stopped, [&] { host.Stopped(!result.deleted.empty()); });
    if (stopped) {
      // Stopped while the log was put in place: no new log, nothing
      // reported.
      result.aborted = true;
      return result;
    }
    if (result.logError) host.ReportLogFailure(logPath, result.logError);
    if (!result.logError && log.NotSafe()) host.ReportLogNotSafe(logPath, log.NotSafe());
  }
  if (result.sharedNumbers) host.ReportSharedNumbers(result.sharedNumbers);
  return result;
}

}  // namespace document
