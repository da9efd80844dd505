#include "report_calculation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <cstring>

#include "com/com_error.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "report_statistics.h"

namespace tessel::report {
namespace {

bool batchWalk = true;

// One position of a plan: a link variable or a report variable.
struct Step {
  ReportVariable* var = nullptr;
  bool link = false;
  int slot = 0;                         // matrix slot of the variable's matrix
  int targetSlot = -1;                  // link: slot of its vector matrix
  FormulaMatrix* target = nullptr;      // link: its vector matrix
  int keyPos = -1;                      // key position of the report variable (of the chain's end for a link)
  int skipTo = -1;                      // link: index of the step of the report variable its chain leads to
  bool outEmpty = false;                // RF_OUT_EMPTY of keyPos
  bool text = false;                    // axis: a plain text variable (string table elements)
  bool gate = false;                    // axis: read ahead of the walk (see Pass::Gates)
  ValueKind kind = ValueKind::kNumber;  // statistics: how values count
  int cells = -1;                       // its CellRun (Pass::cellRuns_), -1: read cell by cell
};

// The cells of each combination met so far: for a complete key, the index
// of each of its 2^L total-subset cells in every result map, found once and
// reused by every later record with the same combination (one hash lookup
// per record and combination instead of 2^L). A map's indices are filled in
// when it first accumulates into the combination, so no cell is made that
// the calculation would not make. Bounded: past kMaxEntries indices, new
// combinations go the direct way; and when the first 4096 combinations were
// met fewer than 4096 times again, the cache stands aside.
class CombinationCache {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 23;

  void Reset(int subsets, std::size_t maps) {
    off_ = false;
    hits_ = 0;
    subsets_ = static_cast<std::size_t>(subsets);
    stride_ = subsets_ * maps;
    slots_.clear();
    keys_.clear();
    cells_.clear();
  }
  // The index block of a combination (stride entries: map-major), or null
  // when the cache is full or of no use (most combinations are met once).
  std::uint32_t* Block(const ReportKey& key) {
    const std::size_t at = Offset(key);
    return at == kNoBlock ? nullptr : &cells_[at];
  }
  // Block's answer as an offset that stays valid while the cache grows
  // (kNoBlock: none); At gives the block.
  static constexpr std::size_t kNoBlock = static_cast<std::size_t>(-1);
  std::size_t Offset(const ReportKey& key) {
    if (off_) return kNoBlock;
    const std::uint64_t hash = QuickHash(key);
    if (!slots_.empty()) {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const Slot& slot = slots_[s];
        if (slot.combo == 0) break;
        if (slot.hash == hash && keys_[slot.combo - 1] == key) {
          ++hits_;
          return (slot.combo - 1) * stride_;
        }
      }
    }
    if (cells_.size() + stride_ > kMaxEntries) return kNoBlock;
    if (keys_.size() == 4096 && hits_ < keys_.size()) {
      off_ = true;
      return kNoBlock;
    }
    if ((keys_.size() + 1) * 2 > slots_.size()) Grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash & mask;
    while (slots_[s].combo != 0) s = (s + 1) & mask;
    keys_.push_back(key);
    slots_[s] = Slot{hash, static_cast<std::uint32_t>(keys_.size())};
    cells_.resize(cells_.size() + stride_, kNone);
    return (keys_.size() - 1) * stride_;
  }
  std::uint32_t* At(std::size_t offset) { return &cells_[offset]; }
  // A lookup that found the combination without asking (the same as the
  // one before): counts as a hit.
  void Hit() { ++hits_; }
  std::size_t Subsets() const { return subsets_; }
  // A cheaper hash than the key's own: the cache only needs its low bits
  // spread.
  static std::uint64_t QuickHash(const ReportKey& key) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const KeyElement& e : key) {
      h = (h ^ std::bit_cast<std::uint64_t>(e.value) ^ (static_cast<std::uint64_t>(e.kind) << 56)) *
          0xbf58476d1ce4e5b9ULL;
      h ^= h >> 31;
    }
    return h ^ (h >> 29);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t combo = 0;  // combination index + 1; 0: free
  };
  void Grow() {
    std::vector<Slot> slots(slots_.empty() ? 1024 : slots_.size() * 2);
    const std::size_t mask = slots.size() - 1;
    for (const Slot& old : slots_) {
      if (old.combo == 0) continue;
      std::size_t s = old.hash & mask;
      while (slots[s].combo != 0) s = (s + 1) & mask;
      slots[s] = old;
    }
    slots_.swap(slots);
  }

  std::size_t subsets_ = 0, stride_ = 0;
  std::size_t hits_ = 0;
  bool off_ = false;
  std::vector<Slot> slots_;
  std::vector<ReportKey> keys_;
  std::vector<std::uint32_t> cells_;
};

// An open-addressing table of a power of two slots, linear probing, grown to
// twice its slots (or to its first size): every taken slot moved to its
// place in the larger table.
template <class Slot, class IsFree, class KeyOf>
void GrowOpenTable(std::vector<Slot>& slots, std::size_t firstSize, IsFree isFree, KeyOf keyOf) {
  std::vector<Slot> grown(slots.empty() ? firstSize : slots.size() * 2);
  const std::size_t mask = grown.size() - 1;
  for (const Slot& old : slots) {
    if (isFree(old)) continue;
    std::size_t s = MixHash(keyOf(old)) & mask;
    while (!isFree(grown[s])) s = (s + 1) & mask;
    grown[s] = old;
  }
  slots.swap(grown);
}

// The ordinal of every distinct value met at one key position, numbered
// from 0 in the order of first appearance: whole numbers from 0 to
// kDirect - 1 (dictionary codes, small counts, most dates) through a table
// indexed by the number, any other value through a small hash of its
// canonical bits. Two values get the same ordinal exactly when their key
// elements are equal (-0 and +0 alike, every NaN alike).
class ValueOrdinals {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint32_t kDirect = 1u << 16;

  std::uint32_t Ordinal(double x) {
    if (x >= 0 && x < kDirect) {
      const auto i = static_cast<std::uint32_t>(x);
      if (static_cast<double>(i) == x) {
        if (i >= direct_.size()) direct_.resize(std::max<std::size_t>(i + 1, direct_.size() * 2), kNone);
        std::uint32_t& o = direct_[i];
        if (o == kNone) o = count_++;
        return o;
      }
    }
    return Hashed(std::bit_cast<std::uint64_t>(CanonicalValue(x)));
  }

 private:
  struct Slot {
    std::uint64_t bits = 0;
    std::uint32_t ordinal = kNone;  // kNone: free
  };
  std::uint32_t Hashed(std::uint64_t bits) {
    if ((hashed_ + 1) * 2 > slots_.size()) Grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = MixHash(bits) & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.ordinal == kNone) {
        slot = Slot{bits, count_++};
        ++hashed_;
        return slot.ordinal;
      }
      if (slot.bits == bits) return slot.ordinal;
    }
  }
  void Grow() {
    GrowOpenTable(slots_, 64, [](const Slot& s) { return s.ordinal == kNone; }, [](const Slot& s) { return s.bits; });
  }

  std::vector<std::uint32_t> direct_;
  std::vector<Slot> slots_;
  std::size_t hashed_ = 0;
  std::uint32_t count_ = 0;
};

// The combinations of a pass whose row and column values are single numbers
// of the base record (every axis step a gate), found without hashing the
// key: each position's value becomes its ordinal, and the ordinals together
// index a table of the combinations met so far (position 0 in the lowest
// bits, each position as many bits as its ordinals need). A position that
// needs another bit lays the table out anew; past kMaxBits bits in all, or
// past the combinations allowed, a new combination is not taken (the record
// then goes the way of the key and its hash).
class DenseCombinations {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr int kMaxBits = 20;

  void Reset(int positions, std::size_t maxCombinations) {
    positions_ = positions;
    maxCombinations_ = maxCombinations;
    ordinals_.assign(static_cast<std::size_t>(positions), ValueOrdinals());
    bits_.assign(static_cast<std::size_t>(positions), 0);
    shift_.assign(static_cast<std::size_t>(positions), 0);
    table_.assign(1, 0);
    ords_.clear();
    count_ = 0;
  }
  // The combination of values[0 .. positions - 1], numbered from 0 in the
  // order of first appearance (*added when new), or kNone.
  std::uint32_t Find(const double* values, bool* added) {
    *added = false;
    std::size_t index = 0;
    for (int p = 0; p < positions_; ++p) {
      const std::uint32_t o = ordinals_[static_cast<std::size_t>(p)].Ordinal(values[p]);
      ord_[p] = o;
      if ((o >> bits_[static_cast<std::size_t>(p)]) != 0 && !Widen(p, o)) return kNone;
      // Widening moves only the positions after p.
      index |= std::size_t{o} << shift_[static_cast<std::size_t>(p)];
    }
    std::uint32_t& entry = table_[index];
    if (entry != 0) return entry - 1;
    if (count_ >= maxCombinations_) return kNone;
    ords_.insert(ords_.end(), ord_, ord_ + positions_);
    entry = static_cast<std::uint32_t>(++count_);
    *added = true;
    return entry - 1;
  }
  std::size_t Count() const { return count_; }
  // Which cells of the combinations combination c shares with others: for
  // a set m of positions (bit i: position i) the total, a number naming c's
  // values at the other positions and m, the same for every combination
  // with those values, until the layout changes (Layout() tells).
  std::uint64_t PartialKey(std::uint32_t c, unsigned m) const {
    std::uint64_t index = 0;
    const std::uint32_t* ords = &ords_[std::size_t{c} * static_cast<std::size_t>(positions_)];
    for (int q = 0; q < positions_; ++q)
      if (!((m >> q) & 1u)) index |= std::uint64_t{ords[q]} << shift_[static_cast<std::size_t>(q)];
    return (std::uint64_t{m} << kMaxBits) | index;
  }
  std::uint32_t Layout() const { return layout_; }

 private:
  bool Widen(int p, std::uint32_t o) {
    const int want = std::bit_width(o);
    int total = want;
    for (int q = 0; q < positions_; ++q)
      if (q != p) total += bits_[static_cast<std::size_t>(q)];
    if (total > kMaxBits) return false;
    bits_[static_cast<std::size_t>(p)] = want;
    int shift = 0;
    for (int q = 0; q < positions_; ++q) {
      shift_[static_cast<std::size_t>(q)] = shift;
      shift += bits_[static_cast<std::size_t>(q)];
    }
    table_.assign(std::size_t{1} << total, 0);
    ++layout_;
    for (std::size_t c = 0; c < count_; ++c) {
      std::size_t index = 0;
      for (int q = 0; q < positions_; ++q)
        index |= std::size_t{ords_[c * static_cast<std::size_t>(positions_) + static_cast<std::size_t>(q)]}
                 << shift_[static_cast<std::size_t>(q)];
      table_[index] = static_cast<std::uint32_t>(c + 1);
    }
    return true;
  }

  int positions_ = 0;
  std::size_t maxCombinations_ = 0;
  std::vector<ValueOrdinals> ordinals_;
  std::vector<int> bits_, shift_;
  std::vector<std::uint32_t> table_;  // combination + 1; 0: none
  std::vector<std::uint32_t> ords_;   // the ordinals of each combination
  std::uint32_t ord_[kMaxKeyLength] = {};
  std::size_t count_ = 0;
  std::uint32_t layout_ = 0;
};

// Cell indices by a 64-bit key (open addressing): the partial totals of the
// dense combinations, per map.
class CellsByKey {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  void Clear() {
    slots_.clear();
    size_ = 0;
  }
  std::uint32_t Find(std::uint64_t key) const {
    if (slots_.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = MixHash(key) & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.cell == kNone) return kNone;
      if (slot.key == key) return slot.cell;
    }
  }
  void Add(std::uint64_t key, std::uint32_t cell) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = MixHash(key) & mask;
    while (slots_[s].cell != kNone) s = (s + 1) & mask;
    slots_[s] = Slot{key, cell};
    ++size_;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t cell = kNone;
  };
  void Grow() {
    GrowOpenTable(slots_, 256, [](const Slot& s) { return s.cell == kNone; }, [](const Slot& s) { return s.key; });
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

class Pass {
 public:
  Pass(ReportDefinition& def, ReportMatrix* base, Results& results) : def_(def), base_(base), results_(results) {}

  HRESULT BuildPlans();
  void Run(FormulaProgress* progress, LONG count);

 private:
  // The links from the base matrix down to v (top first), each with the
  // vector matrix it leads to.
  HRESULT Chain(ReportVariable* v, std::vector<std::pair<ReportVariable*, FormulaMatrix*>>* links);
  int SlotOf(FormulaMatrix* m);
  static bool HasLink(const std::vector<Step>& steps, const ReportVariable* v);
  HRESULT AddToPlan(ReportVariable* v, std::vector<Step>* steps, const std::vector<Step>* exclude, int keyPos,
                    bool outEmpty);

  // Reads the values of a step's variable at record r into buf.
  void Read(const Step& st, LONG r, std::vector<double>& buf, bool stringIndex);
  // The values of record r from the step's run of cells, into buf; false
  // when the run does not serve r (then the cell is read on its own).
  bool ReadFromRun(const Step& st, LONG r, std::vector<double>& buf);
  void Fill(const FormulaCell& cell, std::vector<double>& buf, bool stringIndex);
  bool Gates(LONG record);
  bool SingleValues() const {
    for (const std::vector<double>& values : axisBuf_)
      if (values.size() != 1) return false;
    return true;
  }
  void WalkAxis(std::size_t p, int k);
  void WalkStatistics();
  void WalkStatistic(std::size_t s, std::size_t p);
  void AccumulateTotals(std::size_t s, const double* value, ValueKind kind);
  // The 2^L cells of key_ in `map` (index i of the key with the positions
  // of the bits of i replaced by the total), made when missing.
  void MakeCells(ResultMap& map, std::uint32_t* cells);
  // A base record through the dense combinations (every axis step a gate):
  // false when the record is left to the gates and the walk (a gate that
  // reads no run, a combination the table does not take).
  bool DenseRecord(LONG record);
  // Adds the counts held back by DenseRecord to their cells.
  void FlushDense();
  // The statistic variable s of a dense record of combination c, held
  // back (see deferred_); false when its values cannot be (then it is no
  // longer held back, and the caller walks it).
  bool DeferStatistic(std::size_t s, std::uint32_t c, LONG record);
  // Adds what is held back for map s to its cells and holds nothing back
  // for it from then on.
  void FlushDeferred(std::size_t s);
  void StopDeferring() {
    for (std::size_t s = 0; s < deferOn_.size(); ++s)
      if (deferOn_[s]) FlushDeferred(s);
    deferring_ = false;
  }
  // Accumulates a value (null: no data) of map s into the cells of the
  // combination `key` for the base record `serial`; `block` is the
  // combination's cache block, or null.
  void Accumulate(std::size_t s, const KeyElement* key, std::uint32_t* block, std::uint32_t serial,
                  const double* value, ValueKind kind);

  // The walk a batch of base records at a time (see RunBatches).
  //
  // Rows: the paths of the walk so far, in the walk's order, as parallel
  // arrays: the base record's place in the batch (for a statistic: the
  // leaf's), the step each row goes on with, the current record of every
  // matrix slot and the key elements set so far.
  struct Rows {
    std::size_t slots = 0, keys = 0, n = 0;
    std::vector<std::uint32_t> origin;
    std::vector<std::int32_t> next;
    std::vector<LONG> cur;
    std::vector<KeyElement> key;
    std::size_t size() const { return n; }
    void Shape(std::size_t s, std::size_t k) {
      slots = s;
      keys = k;
      n = 0;
    }
    // Room for `rows` rows; the rows below n stay.
    void Reserve(std::size_t rows) {
      const std::size_t m = rows + rows / 2 + 64;
      if (origin.size() < rows) origin.resize(m), next.resize(m);
      if (cur.size() < rows * slots) cur.resize(m * slots);
      if (key.size() < rows * keys) key.resize(m * keys);
    }
    // Row `to` becomes a copy of row i of `from` (which may be this, with
    // to <= i), going on with step `step`.
    void Copy(std::size_t to, const Rows& from, std::size_t i, std::int32_t step) {
      origin[to] = from.origin[i];
      next[to] = step;
      if (&from == this && to == i) return;
      // Forwards, element by element: right also when to < i in one array.
      LONG* c = cur.data() + to * slots;
      const LONG* fc = from.cur.data() + i * slots;
      for (std::size_t k = 0; k < slots; ++k) c[k] = fc[k];
      KeyElement* e = key.data() + to * keys;
      const KeyElement* fe = from.key.data() + i * keys;
      for (std::size_t k = 0; k < keys; ++k) e[k] = fe[k];
    }
    LONG& Cur(std::size_t i, int slot) { return cur[i * slots + static_cast<std::size_t>(slot)]; }
    KeyElement& Key(std::size_t i, int pos) { return key[i * keys + static_cast<std::size_t>(pos)]; }
  };
  // How a step's cells are read in a batch: whole runs in place
  // (ReadColumn, ReadLinks) or cell by cell; found on the first read.
  struct StepReader {
    enum Mode : std::uint8_t { kTry, kColumn, kLinks, kCells };
    Mode mode = kTry;
    LONG records = 0;  // of the step's matrix
  };
  // Whether the vector records of a link step are in the current
  // combination of its matrix, asked once per batch and step.
  struct Membership {
    bool all = false;
    const std::uint32_t* words = nullptr;
    LONG records = 0;
    FormulaMatrix* matrix = nullptr;
    bool Has(LONG record) const {
      if (all) return true;
      if (words) {
        if (record < 1 || record > records) return false;
        const auto i = static_cast<std::size_t>(record - 1);
        return (words[i / 32] >> (i % 32)) & 1u;
      }
      return matrix->IsRecordInCurrent(record);
    }
  };
  Membership MembershipOf(const Step& st);
  bool Batchable() const;
  void RunBatches(FormulaProgress* progress, LONG count);
  // One progress step; an abort asked for ends the pass.
  static void StepOrAbort(FormulaProgress* progress);
  // After a record of `count`: a step after records 100, 200, ... (with the
  // last one the events add up to the announced count), after each one below
  // 100 records.
  static void RecordDone(FormulaProgress* progress, LONG count, LONG* toStep);
  void WalkBatch();
  void BatchStatistic(std::size_t s);
  // The rows after step st (the rows at `step`; a row that stands elsewhere
  // stays as it is): a row's values give its children, in order, going on
  // with step + 1 (a link's on each of its vector records in the current
  // combination); a row without values goes on with emptyNext (with the
  // empty element at its key position when emptyKey), or drops out when
  // emptyNext is kDrop.
  static constexpr std::int32_t kDrop = -2, kNoData = -1;
  void Expand(const Step& st, std::int32_t step, std::int32_t emptyNext, bool emptyKey);
  std::vector<std::uint32_t> emitRow_;
  std::vector<std::int32_t> emitNext_;
  enum : std::uint8_t { kAsItWas, kEmpty, kValue };
  std::vector<std::uint8_t> emitKind_;
  std::vector<double> emitValue_;
  // Reads the cells of step st at records want_ (0: none) into
  // counts_/offsets_/values_.
  // For a link step (`in` given) only the vector records in the current
  // combination are kept: counts_ tells how many the cell has, kept_ how
  // many of them are in values_.
  void ReadBatch(const Step& st, StepReader& reader, bool stringIndex, const Membership* in = nullptr);
  std::vector<StepReader> axisReaders_;
  // Per statistic variable: its links are those of the one before (the
  // same link variables to the same matrices), so it walks from its paths.
  std::vector<bool> sharesPath_;
  std::vector<std::vector<StepReader>> statReaders_;
  std::vector<LONG> batchRecords_;
  std::vector<std::uint32_t> batchSerials_;
  Rows rows_, spare_, leaves_;
  std::vector<std::size_t> leafBlocks_;
  std::vector<LONG> want_;
  std::vector<std::uint32_t> counts_, offsets_, kept_;
  std::vector<double> values_, cellValues_;
  std::uint32_t maxCount_ = 0;  // the most values of a cell in the last ReadBatch
  std::vector<ReportMatrix*> reportTargets_;  // per slot: the slot's matrix as a ReportMatrix, or null

  ReportDefinition& def_;
  ReportMatrix* base_;
  Results& results_;
  std::vector<FormulaMatrix*> matrices_;  // slot -> matrix; slot 0 is the base matrix
  std::vector<LONG> current_;             // slot -> current record (0: none)
  std::vector<Step> axis_;
  std::vector<std::vector<double>> axisBuf_;
  std::vector<std::vector<Step>> stats_;
  std::vector<std::vector<std::vector<double>>> statBuf_;
  ReportKey key_;
  int keyLength_ = 0;
  CombinationCache combos_;
  std::uint32_t* block_ = nullptr;  // the cache block of key_ during a leaf
  // Scratch of the 2^L total-subset keys of a combination.
  std::vector<ReportKey> subKeys_;
  std::vector<std::uint64_t> subHashes_;
  std::vector<std::uint32_t> cellScratch_;
  bool withStatVars_ = false;
  LONG mask_ = 0;
  // The gates: the axis steps of variables of the base matrix itself (no
  // link on the way, not text, RF_OUT_EMPTY off). A base record whose cell
  // of any of them has no data gives no combination at all, wherever the
  // step stands in the walk; so these cells are read first, the one that
  // most often had no data so far first, and a record stops at the first
  // empty one without reading the others. A read has no effect on the
  // result (the string table is only touched for text, which is never a
  // gate), so the order changes nothing but the work done. Only the steps
  // at the head of the plan are gates: a gate behind a link would be read
  // for records that the link drops before the walk reaches it.
  //
  // A gate whose cells are single numbers or dates is read a run of records
  // at a time (FormulaVariable::ReadColumn), copied here: the run's pointers
  // last only until the next call on the variable, and the walk may read the
  // same variable (or, with block loading, move its block). Values exactly
  // as ReadCell gives them, so a record that the gate drops costs a look at
  // one flag. A run is read only when a record outside the last one reaches
  // the gate, so a computed variable is recalculated exactly when reading
  // that record's cell would recalculate it; a failed run leaves the record
  // to the walk, as a failed cell does.
  struct Gate {
    std::size_t step = 0;
    std::uint64_t empties = 0;
    std::size_t run = 0;  // index in runs_
  };
  // Cells of single numbers or dates of records first .. end - 1, copied
  // from a ReadColumn (the flags as they are, a block copy).
  struct NumberRun {
    LONG first = 0, end = 0;
    std::uint8_t dataMask = 0, dataValue = 0;  // as FormulaColumn's
    bool isLong = true;
    std::vector<std::uint8_t> flags;
    std::vector<LONG> longs;
    std::vector<double> doubles;
    bool Has(std::size_t i) const { return (flags[i] & dataMask) == dataValue; }
    double Value(std::size_t i) const { return isLong ? longs[i] : doubles[i]; }
    void Take(const FormulaColumn& column, LONG record) {
      const std::uint32_t n = column.count;
      flags.assign(column.flags, column.flags + n);
      dataMask = column.dataMask;
      dataValue = column.dataValue;
      isLong = column.kind == FormulaCell::kLong;
      if (isLong)
        longs.assign(column.longs, column.longs + n);
      else
        doubles.assign(column.doubles, column.doubles + n);
      first = record;
      end = record + static_cast<LONG>(n);
    }
  };
  struct GateRun : NumberRun {
    bool columns = true;  // ReadColumn serves the variable
  };
  bool LoadRun(const Step& st, GateRun& run, LONG record);
  std::vector<Gate> gates_;
  // The runs of cells of the other steps (not text): the cells of a run of
  // consecutive records read in place with one call (ReadColumn for single
  // numbers and dates, ReadLinks for vectors of longs such as links and
  // multiple codes) and copied here, values exactly as ReadCell gives them.
  // A run is read when a record at or just after the last run is reached
  // (the walk goes through the records of most matrices in order); a record
  // elsewhere is read on its own, and a step whose runs serve too few
  // records goes back to reading cell by cell. As with the gates, a run is
  // read only when one of its records is reached, so a stale computed
  // variable is recalculated when reading that cell would recalculate it,
  // and a failed run leaves the cell to ReadCell, which fails (or not) as
  // ever.
  // kNumbers holds a NumberRun; kLinks the elements of the links in longs,
  // with their starts and lengths.
  struct CellRun : NumberRun {
    enum Mode : std::uint8_t { kTry, kNumbers, kLinks, kOff };
    Mode mode = kTry;
    LONG records = 0;  // of the step's matrix
    std::uint64_t loads = 0, served = 0;
    std::vector<std::uint32_t> starts, lengths;  // kLinks
  };
  static constexpr LONG kCellRun = 512;
  // Base records per batch: at first kBatch, fewer while a batch makes more
  // than kManyRows paths (records with very many vector records), so that
  // the paths in hand stay few.
  static constexpr std::size_t kBatch = 512, kManyRows = std::size_t{1} << 18;
  std::size_t batchSize_ = kBatch;
  std::size_t peakRows_ = 0;
  bool LoadCellRun(const Step& st, CellRun& run, LONG record);
  void AssignCellRuns(std::vector<Step>& steps);
  std::vector<CellRun> cellRuns_;
  std::vector<GateRun> runs_;
  LONG records_ = 0;   // the base matrix's records during Run
  LONG runSize_ = 0;   // records per run: many when every record is current
  bool gated_ = false;  // the gates' values of the current record are in axisBuf_
  bool allGates_ = false;  // every axis step is a gate (then step p gives key position p)
  // Every axis step a gate: the combinations met by DenseRecord, each with
  // its cells in every map (stride entries, as the CombinationCache's
  // blocks) and, without statistic variables, the records counted into it
  // and not yet added to its cells. Without statistic variables a record
  // adds exactly 1 to STAT_COUNT of each of its combination's 2^L cells
  // (one combination, distinct cells), so those additions are summed per
  // combination and made once after the walk: the counts are whole numbers,
  // exact in any order.
  DenseCombinations dense_;
  std::vector<std::uint32_t> denseCells_;
  std::vector<std::uint32_t> densePending_;
  double denseValues_[kMaxKeyLength] = {};
  // The combination DenseRecord is counting (kNone elsewhere), and the
  // cells of partial totals met so far, per map (for the layout
  // densePartialLayout_ of the dense table).
  std::uint32_t denseCombo_ = DenseCombinations::kNone;
  std::vector<CellsByKey> densePartial_;
  std::uint32_t densePartialLayout_ = 0;
  // A statistic variable of numbers of the base record itself (no link on
  // the way), in a map without cells when the pass starts: the dense
  // records' values are summed per combination and added to the cells
  // after the walk, as long as every value is a whole number small enough
  // for every sum, square and product below to be exact (|x| <= 2^25,
  // n * max|x|^2 < 2^48, no -0):
  // then the cells' statistics, the sums of the values shifted by a cell's
  // first value included, are exactly those of adding value by value in
  // record order, whatever the order of the additions. Counts are whole
  // numbers too. The first value that is not such a number, and any record
  // that goes the way of the walk, ends it: what is held back is added then,
  // and the rest goes value by value.
  struct Deferred {
    std::uint32_t records = 0, with = 0, without = 0, values = 0;
    LONG firstRecord = 0;  // the record of the first value; 0: none yet
    double first = 0, sum = 0, sqSum = 0, min = 0, max = 0;
  };
  std::vector<char> deferOn_;         // per map
  std::vector<Deferred> deferred_;    // per combination and map
  bool deferring_ = false;            // some map is held back
  double deferMax_ = 0;               // the largest |value| held back
  double deferValues_ = 0;            // the values held back
};

int Pass::SlotOf(FormulaMatrix* m) {
  for (std::size_t i = 0; i < matrices_.size(); ++i)
    if (matrices_[i] == m) return static_cast<int>(i);
  matrices_.push_back(m);
  return static_cast<int>(matrices_.size() - 1);
}

HRESULT Pass::Chain(ReportVariable* v, std::vector<std::pair<ReportVariable*, FormulaMatrix*>>* links) {
  links->clear();
  ReportVariable* cur = v;
  FormulaMatrix* base = base_;
  // A chain longer than this has a loop in it.
  for (int depth = 0; depth < 64; ++depth) {
    FormulaMatrix* m = cur->Matrix();
    if (!m) return KS_E_NO_PARENT;
    if (m == base) return S_OK;
    // Only the variables of vector matrices have a way up; anything else
    // (a variable of an unrelated matrix, a back link of another matrix) is
    // not reachable from the base matrix.
    if (!(cur->Flags() & VF_FROM_VECTOR)) return KS_S_NOT_LINKED;
    auto* link = dynamic_cast<ReportVariable*>(m->LinkVariable());
    if (!link) return KS_E_BROKEN_LINK;
    links->insert(links->begin(), {link, m});
    cur = link;
  }
  return KS_E_BROKEN_LINK;
}

bool Pass::HasLink(const std::vector<Step>& steps, const ReportVariable* v) {
  return std::any_of(steps.begin(), steps.end(), [v](const Step& s) { return s.link && s.var == v; });
}

HRESULT Pass::AddToPlan(ReportVariable* v, std::vector<Step>* steps, const std::vector<Step>* exclude, int keyPos,
                        bool outEmpty) {
  std::vector<std::pair<ReportVariable*, FormulaMatrix*>> links;
  HRESULT hr = Chain(v, &links);
  if (hr != S_OK) return hr;
  const std::size_t first = steps->size();
  for (auto& [link, target] : links) {
    if (HasLink(*steps, link) || (exclude && HasLink(*exclude, link))) continue;
    FormulaMatrix* own = link->Matrix();
    if (!own) return KS_E_NO_PARENT;
    Step st;
    st.var = link;
    st.link = true;
    st.slot = SlotOf(own);
    st.targetSlot = SlotOf(target);
    st.target = target;
    st.keyPos = keyPos;
    st.outEmpty = outEmpty;
    steps->push_back(st);
  }
  FormulaMatrix* own = v->Matrix();
  if (!own) return KS_E_NO_PARENT;
  Step st;
  st.var = v;
  st.slot = SlotOf(own);
  st.keyPos = keyPos;
  st.outEmpty = outEmpty;
  const LONG type = v->Type();
  st.kind = ValueKindOfType(type);
  st.text = st.kind == ValueKind::kText;
  steps->push_back(st);
  for (std::size_t i = first; i + 1 < steps->size(); ++i) (*steps)[i].skipTo = static_cast<int>(steps->size() - 1);
  return S_OK;
}

HRESULT Pass::BuildPlans() {
  matrices_.assign(1, base_);
  for (int i = 0; i < def_.AxisCount(); ++i) {
    const AxisVariable& a = def_.vars[i];
    HRESULT hr = AddToPlan(a.host, &axis_, nullptr, i, (a.flags & RF_OUT_EMPTY) != 0);
    if (hr != S_OK) return hr;
  }
  stats_.resize(def_.statVars.size());
  for (std::size_t s = 0; s < def_.statVars.size(); ++s) {
    HRESULT hr = AddToPlan(def_.statVars[s].host, &stats_[s], &axis_, static_cast<int>(s), false);
    if (hr != S_OK) return hr;
  }
  current_.assign(matrices_.size(), 0);
  axisBuf_.resize(axis_.size());
  statBuf_.resize(stats_.size());
  for (std::size_t s = 0; s < stats_.size(); ++s) statBuf_[s].resize(stats_[s].size());
  keyLength_ = def_.AxisCount();
  key_ = ReportKey(keyLength_ == 0 ? 1 : keyLength_);
  if (keyLength_ == 0) key_[0] = KeyElement::Total();
  withStatVars_ = !def_.statVars.empty();
  mask_ = def_.statMask;
  bool head = true;
  for (std::size_t p = 0; p < axis_.size(); ++p) {
    Step& st = axis_[p];
    st.gate = head && st.slot == 0 && !st.link && !st.outEmpty && !st.text;
    head = st.gate;
    if (st.gate) {
      gates_.push_back(Gate{p, 0, runs_.size()});
      runs_.emplace_back();
    }
  }
  allGates_ = !axis_.empty() && gates_.size() == axis_.size();
  reportTargets_.resize(matrices_.size());
  for (std::size_t i = 0; i < matrices_.size(); ++i) reportTargets_[i] = dynamic_cast<ReportMatrix*>(matrices_[i]);
  auto readers = [&](const std::vector<Step>& steps) {
    std::vector<StepReader> out(steps.size());
    for (std::size_t p = 0; p < steps.size(); ++p)
      out[p].records = matrices_[static_cast<std::size_t>(steps[p].slot)]->RecordCount();
    return out;
  };
  axisReaders_ = readers(axis_);
  for (const std::vector<Step>& steps : stats_) statReaders_.push_back(readers(steps));
  sharesPath_.assign(stats_.size(), false);
  for (std::size_t s = 1; s < stats_.size(); ++s) {
    const std::vector<Step>& a = stats_[s - 1];
    const std::vector<Step>& b = stats_[s];
    bool same = a.size() == b.size();
    for (std::size_t p = 0; same && p + 1 < b.size(); ++p)
      same = a[p].var == b[p].var && a[p].slot == b[p].slot && a[p].targetSlot == b[p].targetSlot;
    sharesPath_[s] = same;
  }
  AssignCellRuns(axis_);
  for (std::vector<Step>& steps : stats_) AssignCellRuns(steps);
  combos_.Reset(1 << keyLength_, results_.maps.size());
  densePartial_.resize(results_.maps.size());
  if (allGates_)
    dense_.Reset(keyLength_, CombinationCache::kMaxEntries / ((std::size_t{1} << keyLength_) * results_.maps.size()));
  subKeys_.resize(std::size_t{1} << keyLength_);
  subHashes_.resize(subKeys_.size());
  cellScratch_.resize(subKeys_.size());
  return S_OK;
}

void Pass::AssignCellRuns(std::vector<Step>& steps) {
  for (Step& st : steps) {
    if (st.text || st.gate) continue;
    st.cells = static_cast<int>(cellRuns_.size());
    CellRun run;
    run.records = matrices_[static_cast<std::size_t>(st.slot)]->RecordCount();
    cellRuns_.push_back(std::move(run));
  }
}

bool Pass::LoadCellRun(const Step& st, CellRun& run, LONG record) {
  run.first = run.end = 0;
  if (record < 1 || record > run.records) return false;
  const LONG want = std::min(kCellRun, run.records - record + 1);
  if (run.mode != CellRun::kLinks) {
    FormulaColumn column;
    const HRESULT hr = st.var->ReadColumn(record, want, &column);
    if (hr == S_OK && column.count > 0) {
      run.mode = CellRun::kNumbers;
      run.Take(column, record);
      ++run.loads;
      return true;
    }
    if (hr != S_FALSE || run.mode == CellRun::kNumbers) return false;
  }
  run.starts.resize(static_cast<std::size_t>(want));
  run.lengths.resize(static_cast<std::size_t>(want));
  FormulaLinks links;
  const HRESULT hr = st.var->ReadLinks(record, want, &links);
  if (hr == S_FALSE) run.mode = CellRun::kOff;
  if (hr != S_OK || links.count == 0) return false;
  const std::uint32_t n = links.count;
  run.mode = CellRun::kLinks;
  // The elements of the run, from the first record's on.
  std::uint32_t lo = 0, hi = 0;
  bool any = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (links.Length(i) == 0) continue;
    const std::uint32_t a = links.Start(i), b = a + links.Length(i);
    lo = any ? std::min(lo, a) : a;
    hi = any ? std::max(hi, b) : b;
    any = true;
  }
  run.longs.assign(links.elements + lo, links.elements + hi);
  for (std::uint32_t i = 0; i < n; ++i) {
    run.lengths[i] = links.Length(i);
    run.starts[i] = run.lengths[i] ? links.Start(i) - lo : 0;
  }
  run.first = record;
  run.end = record + static_cast<LONG>(n);
  ++run.loads;
  return true;
}

bool Pass::ReadFromRun(const Step& st, LONG r, std::vector<double>& buf) {
  CellRun& run = cellRuns_[static_cast<std::size_t>(st.cells)];
  if (run.mode == CellRun::kOff) return false;
  if (r < run.first || r >= run.end) {
    // Only a record at or just after the last run reads a run; one whose
    // runs serve fewer than eight records each goes cell by cell.
    if (run.mode != CellRun::kTry && (r < run.end || r >= run.end + kCellRun)) return false;
    if (run.loads >= 16 && run.served < run.loads * 8) {
      run.mode = CellRun::kOff;
      return false;
    }
    if (!LoadCellRun(st, run, r)) return false;
  }
  ++run.served;
  const auto i = static_cast<std::size_t>(r - run.first);
  buf.clear();
  if (run.mode == CellRun::kNumbers) {
    if ((run.flags[i] & run.dataMask) == run.dataValue) buf.push_back(run.isLong ? run.longs[i] : run.doubles[i]);
    return true;
  }
  const LONG* p = run.longs.data() + run.starts[i];
  for (std::uint32_t k = 0; k < run.lengths[i]; ++k) buf.push_back(p[k]);
  return true;
}

void Pass::Read(const Step& st, LONG r, std::vector<double>& buf, bool stringIndex) {
  if (st.cells >= 0 && ReadFromRun(st, r, buf)) return;
  FormulaCell cell;
  HRESULT hr = st.var->ReadCell(r, &cell);
  if (FAILED(hr)) COM_THROW(hr);
  Fill(cell, buf, stringIndex);
}

void Pass::Fill(const FormulaCell& cell, std::vector<double>& buf, bool stringIndex) {
  buf.clear();
  if (cell.count == 0) return;
  switch (cell.kind) {
    case FormulaCell::kLong:
      for (std::uint32_t i = 0; i < cell.count; ++i) buf.push_back(cell.longs[i]);
      break;
    case FormulaCell::kDouble:
    case FormulaCell::kDate:
      for (std::uint32_t i = 0; i < cell.count; ++i) buf.push_back(cell.doubles[i]);
      break;
    case FormulaCell::kString:
      if (cell.count > 0) buf.push_back(stringIndex ? static_cast<double>(results_.StringIndex(cell.text)) : 0.0);
      break;
  }
}

void Pass::WalkAxis(std::size_t p, int k) {
  if (p == axis_.size()) {
    WalkStatistics();
    return;
  }
  const Step& st = axis_[p];
  const LONG r = current_[st.slot];
  std::vector<double>& values = axisBuf_[p];
  if (!(gated_ && st.gate)) {
    values.clear();
    if (r > 0) Read(st, r, values, st.text);
  }
  if (values.empty()) {
    if (!st.outEmpty) return;  // the combination drops out
    key_[k] = KeyElement::Empty();
    // An empty link leaves its whole chain empty: go on after the variable
    // it leads to.
    const std::size_t next = st.link ? static_cast<std::size_t>(st.skipTo) + 1 : p + 1;
    WalkAxis(next, k + 1);
    return;
  }
  if (st.link) {
    for (double x : values) {
      const auto rec = static_cast<LONG>(x);
      if (!st.target->IsRecordInCurrent(rec)) continue;
      current_[st.targetSlot] = rec;
      WalkAxis(p + 1, k);
      current_[st.targetSlot] = 0;
    }
    return;
  }
  for (double x : values) {
    key_[k] = st.text ? KeyElement::String(static_cast<std::size_t>(x)) : KeyElement::Number(x);
    WalkAxis(p + 1, k + 1);
  }
}

// Reads the gates of a base record; false when one has no data (the record
// gives no combination). A failed read leaves the record to the walk, which
// reads in the plan's order and so fails (or not) exactly where it would
// without the gates.
bool Pass::Gates(LONG record) {
  gated_ = false;
  if (gates_.empty()) return true;
  for (Gate& g : gates_) {
    GateRun& run = runs_[g.run];
    if (run.columns) {
      if ((record >= run.first && record < run.end) || LoadRun(axis_[g.step], run, record)) {
        const auto i = static_cast<std::size_t>(record - run.first);
        if (!run.Has(i)) {
          ++g.empties;
          return false;
        }
        std::vector<double>& values = axisBuf_[g.step];
        values.clear();
        values.push_back(run.Value(i));
        continue;
      }
      if (run.columns) return true;  // the run failed: the walk reads the cell
    }
    FormulaCell cell;
    if (FAILED(axis_[g.step].var->ReadCell(record, &cell))) return true;
    if (cell.count == 0) {
      ++g.empties;
      return false;
    }
    std::vector<double>& values = axisBuf_[g.step];
    if (cell.count == 1 && cell.kind != FormulaCell::kString) {
      values.clear();
      values.push_back(cell.kind == FormulaCell::kLong ? cell.longs[0] : cell.doubles[0]);
    } else {
      Fill(cell, values, false);
    }
  }
  gated_ = true;
  return true;
}

// Reads the run of gate cells from `record` on; false when the variable's
// cells come no run at a time (then run.columns goes off) or the read
// failed.
bool Pass::LoadRun(const Step& st, GateRun& run, LONG record) {
  run.first = run.end = 0;
  if (record < 1 || record > records_) {
    run.columns = false;
    return false;
  }
  const LONG want = std::min(runSize_, records_ - record + 1);
  FormulaColumn column;
  const HRESULT hr = st.var->ReadColumn(record, want, &column);
  if (hr == S_FALSE) run.columns = false;
  if (hr != S_OK) return false;
  run.Take(column, record);
  return true;
}

void Pass::WalkStatistics() {
  block_ = keyLength_ > 0 ? combos_.Block(key_) : nullptr;
  if (!withStatVars_) {
    AccumulateTotals(0, nullptr, ValueKind::kNumber);
    return;
  }
  for (std::size_t s = 0; s < stats_.size(); ++s) WalkStatistic(s, 0);
}

void Pass::WalkStatistic(std::size_t s, std::size_t p) {
  const Step& st = stats_[s][p];
  const LONG r = current_[st.slot];
  std::vector<double>& values = statBuf_[s][p];
  values.clear();
  if (r > 0 && st.cells >= 0 && ReadFromRun(st, r, values)) {
    if (!st.link && values.size() == 1) {
      double x = values[0];
      const bool none = st.kind == ValueKind::kNumber && !std::isfinite(x);
      AccumulateTotals(s, none ? nullptr : &x, st.kind);
      return;
    }
  } else if (r > 0) {
    FormulaCell cell;
    HRESULT hr = st.var->ReadCell(r, &cell);
    if (FAILED(hr)) COM_THROW(hr);
    if (!st.link && cell.count == 1 && cell.kind != FormulaCell::kString) {
      // The common case, one number: straight to the cells.
      double x = cell.kind == FormulaCell::kLong ? cell.longs[0] : cell.doubles[0];
      const bool none = st.kind == ValueKind::kNumber && !std::isfinite(x);
      AccumulateTotals(s, none ? nullptr : &x, st.kind);
      return;
    }
    Fill(cell, values, false);
  }
  if (!st.link && st.kind == ValueKind::kNumber) {
    // A value that is no finite number counts as no data.
    std::erase_if(values, [](double x) { return !std::isfinite(x); });
  }
  if (values.empty()) {
    AccumulateTotals(s, nullptr, st.kind);
    return;
  }
  if (st.link) {
    for (double x : values) {
      const auto rec = static_cast<LONG>(x);
      if (!st.target->IsRecordInCurrent(rec)) continue;
      current_[st.targetSlot] = rec;
      WalkStatistic(s, p + 1);
      current_[st.targetSlot] = 0;
    }
    return;
  }
  for (double x : values) AccumulateTotals(s, &x, st.kind);
}

void Pass::AccumulateTotals(std::size_t s, const double* value, ValueKind kind) {
  if (withStatVars_ && !value && !(mask_ & (STAT_COUNT | STAT_WITHOUT_DATA))) return;
  ResultMap& map = results_.maps[s];
  const std::uint32_t serial = results_.serial;
  if (keyLength_ == 0) {
    AccumulateCell(map.Acc(map.FindOrAdd(key_, key_.Hash())), mask_, withStatVars_, serial, value, kind);
    return;
  }
  // Every subset of positions replaced by the total: the cell itself, every
  // partial total and the grand total.
  const unsigned subsets = 1u << keyLength_;
  std::uint32_t* block = block_ ? block_ + s * subsets : nullptr;
  if (!block || block[0] == CombinationCache::kNone) {
    std::uint32_t* cells = block ? block : cellScratch_.data();
    MakeCells(map, cells);
    block = cells;
  }
  for (unsigned m = 0; m < subsets; ++m) AccumulateCell(map.Acc(block[m]), mask_, withStatVars_, serial, value, kind);
}

void Pass::Accumulate(std::size_t s, const KeyElement* key, std::uint32_t* cache, std::uint32_t serial,
                      const double* value, ValueKind kind) {
  if (withStatVars_ && !value && !(mask_ & (STAT_COUNT | STAT_WITHOUT_DATA))) return;
  ResultMap& map = results_.maps[s];
  if (keyLength_ == 0) {
    // The one cell, keyed by the total.
    AccumulateCell(map.Acc(map.FindOrAdd(key_, key_.Hash())), mask_, withStatVars_, serial, value, kind);
    return;
  }
  // As AccumulateTotals, for the combination `key`.
  const unsigned subsets = 1u << keyLength_;
  std::uint32_t* block = cache ? cache + s * subsets : nullptr;
  if (!block || block[0] == CombinationCache::kNone) {
    std::uint32_t* cells = block ? block : cellScratch_.data();
    for (unsigned m = 0; m < subsets; ++m) {
      ReportKey& sub = subKeys_[m];
      sub = key_;
      for (int i = 0; i < keyLength_; ++i) sub[i] = (m >> i) & 1u ? KeyElement::Total() : key[i];
      subHashes_[m] = sub.Hash();
    }
    map.FindOrAddBatch(subKeys_.data(), subHashes_.data(), subsets, cells);
    block = cells;
  }
  for (unsigned m = 0; m < subsets; ++m) AccumulateCell(map.Acc(block[m]), mask_, withStatVars_, serial, value, kind);
}

void Pass::MakeCells(ResultMap& map, std::uint32_t* cells) {
  const unsigned subsets = 1u << keyLength_;
  if (denseCombo_ == DenseCombinations::kNone) {
    for (unsigned m = 0; m < subsets; ++m) {
      ReportKey& sub = subKeys_[m];
      sub = key_;
      for (int i = 0; i < keyLength_; ++i)
        if ((m >> i) & 1u) sub[i] = KeyElement::Total();
      subHashes_[m] = sub.Hash();
    }
    map.FindOrAddBatch(subKeys_.data(), subHashes_.data(), subsets, cells);
    return;
  }
  // A dense combination: the partial totals it shares with combinations met
  // before are known by their ordinals; only the others are looked up by
  // key, in the same order, so cells are made in the same order as ever.
  const auto s = static_cast<std::size_t>(&map - results_.maps.data());
  if (densePartialLayout_ != dense_.Layout()) {
    for (CellsByKey& partial : densePartial_) partial.Clear();
    densePartialLayout_ = dense_.Layout();
  }
  CellsByKey& partial = densePartial_[s];
  unsigned n = 0;
  for (unsigned m = 0; m < subsets; ++m) {
    cells[m] = m == 0 ? CellsByKey::kNone : partial.Find(dense_.PartialKey(denseCombo_, m));
    if (cells[m] != CellsByKey::kNone) continue;
    ReportKey& sub = subKeys_[n];
    sub = key_;
    for (int i = 0; i < keyLength_; ++i)
      if ((m >> i) & 1u) sub[i] = KeyElement::Total();
    subHashes_[n] = sub.Hash();
    ++n;
  }
  map.FindOrAddBatch(subKeys_.data(), subHashes_.data(), n, cellScratch_.data());
  unsigned j = 0;
  for (unsigned m = 0; m < subsets; ++m) {
    if (cells[m] != CellsByKey::kNone) continue;
    cells[m] = cellScratch_[j++];
    if (m != 0) partial.Add(dense_.PartialKey(denseCombo_, m), cells[m]);
  }
}

bool Pass::DenseRecord(LONG record) {
  for (Gate& g : gates_) {
    GateRun& run = runs_[g.run];
    if (record < run.first || record >= run.end) {
      if (!run.columns || !LoadRun(axis_[g.step], run, record)) return false;
    }
    const auto i = static_cast<std::size_t>(record - run.first);
    if (!run.Has(i)) {
      ++g.empties;
      return true;  // no combination
    }
    denseValues_[g.step] = run.Value(i);
  }
  bool added = false;
  const std::uint32_t c = dense_.Find(denseValues_, &added);
  if (c == DenseCombinations::kNone) return false;
  denseCombo_ = c;
  // The key, for the cells made below or by the statistics' walk.
  if (added || withStatVars_)
    for (int p = 0; p < keyLength_; ++p) key_[p] = KeyElement::Number(denseValues_[p]);
  const std::size_t stride = (std::size_t{1} << keyLength_) * results_.maps.size();
  if (added) {
    denseCells_.resize(denseCells_.size() + stride, CombinationCache::kNone);
    densePending_.push_back(0);
    if (deferring_) deferred_.resize(deferred_.size() + results_.maps.size());
    // The cells are made when the combination is first met, as the walk
    // makes them.
    if (!withStatVars_) MakeCells(results_.maps[0], &denseCells_[c * stride]);
  }
  if (!withStatVars_) {
    denseCombo_ = DenseCombinations::kNone;
    ++densePending_[c];
    return true;
  }
  block_ = &denseCells_[c * stride];
  current_[0] = record;
  for (std::size_t s = 0; s < stats_.size(); ++s)
    if (!(deferring_ && deferOn_[s] && DeferStatistic(s, c, record))) WalkStatistic(s, 0);
  denseCombo_ = DenseCombinations::kNone;
  return true;
}

bool Pass::DeferStatistic(std::size_t s, std::uint32_t c, LONG record) {
  const Step& st = stats_[s][0];
  std::vector<double>& values = statBuf_[s][0];
  values.clear();
  if (!(st.cells >= 0 && ReadFromRun(st, record, values))) {
    FormulaCell cell;
    HRESULT hr = st.var->ReadCell(record, &cell);
    if (FAILED(hr)) COM_THROW(hr);
    Fill(cell, values, false);
  }
  // A value that is no finite number counts as no data.
  std::erase_if(values, [](double x) { return !std::isfinite(x); });
  double largest = deferMax_;
  for (double x : values) {
    if (x != std::trunc(x) || std::fabs(x) > 33554432.0 || (x == 0 && std::signbit(x))) {
      FlushDeferred(s);
      return false;
    }
    largest = std::max(largest, std::fabs(x));
  }
  const double n = deferValues_ + static_cast<double>(values.size());
  if (n * largest * largest >= 281474976710656.0) {
    FlushDeferred(s);
    return false;
  }
  deferMax_ = largest;
  deferValues_ = n;
  // As AccumulateTotals: a record without values counts nowhere unless
  // counted or counted without data; the cells are made when first needed.
  if (values.empty() && !(mask_ & (STAT_COUNT | STAT_WITHOUT_DATA))) return true;
  const std::size_t subsets = std::size_t{1} << keyLength_;
  std::uint32_t* cells = block_ + s * subsets;
  if (cells[0] == CombinationCache::kNone) MakeCells(results_.maps[s], cells);
  Deferred& d = deferred_[std::size_t{c} * results_.maps.size() + s];
  ++d.records;
  if (values.empty()) {
    ++d.without;
    return true;
  }
  ++d.with;
  if (d.firstRecord == 0) {
    d.firstRecord = record;
    d.first = d.min = d.max = values[0];
  }
  for (double x : values) {
    ++d.values;
    d.sum += x;
    d.sqSum += x * x;
    d.min = std::min(d.min, x);
    d.max = std::max(d.max, x);
  }
  return true;
}

void Pass::FlushDeferred(std::size_t s) {
  using namespace accumulator_bits;
  deferOn_[s] = 0;
  const std::size_t maps = results_.maps.size();
  const std::size_t subsets = std::size_t{1} << keyLength_;
  const std::size_t stride = subsets * maps;
  // In the order of their first values, so that each cell's first value
  // comes first.
  std::vector<std::uint32_t> order;
  for (std::size_t c = 0; c < deferred_.size() / maps; ++c)
    if (deferred_[c * maps + s].records > 0) order.push_back(static_cast<std::uint32_t>(c));
  const auto firstOf = [&](std::uint32_t c) {
    const LONG r = deferred_[std::size_t{c} * maps + s].firstRecord;
    return r == 0 ? std::numeric_limits<LONG>::max() : r;
  };
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return firstOf(a) < firstOf(b); });
  ResultMap& map = results_.maps[s];
  for (std::uint32_t c : order) {
    Deferred& d = deferred_[std::size_t{c} * maps + s];
    const std::uint32_t* cells = &denseCells_[std::size_t{c} * stride + s * subsets];
    for (std::size_t m = 0; m < subsets; ++m) {
      Accumulator& a = map.Acc(cells[m]);
      if (mask_ & STAT_COUNT) a.Slot(kCount) += d.records;
      if (d.without && (mask_ & STAT_WITHOUT_DATA)) a.Slot(kWithout) += d.without;
      if (d.values == 0) continue;
      if (mask_ & STAT_WITH_DATA) a.Slot(kWithData) += d.with;
      if (mask_ & STAT_DATA_COUNT) a.Slot(kDataCount) += d.values;
      if (mask_ & STAT_MIN)
        if (!a.Has(kMin) || d.min < a.value[kMin]) a.Slot(kMin) = d.min;
      if (mask_ & STAT_MAX)
        if (!a.Has(kMax) || d.max > a.value[kMax]) a.Slot(kMax) = d.max;
      if (mask_ & STAT_SUM) a.Slot(kSum) += d.sum;
      if (mask_ & STAT_SQSUM) a.Slot(kSqSum) += d.sqSum;
      if (a.runCount == 0) a.shift = d.first;
      a.runCount += d.values;
      const double n = d.values;
      a.shiftedSum += d.sum - n * a.shift;
      a.shiftedSqSum += d.sqSum - 2 * a.shift * d.sum + n * a.shift * a.shift;
    }
    d = Deferred();
  }
}

void Pass::FlushDense() {
  if (!(mask_ & STAT_COUNT)) return;
  const std::size_t subsets = std::size_t{1} << keyLength_;
  const std::size_t stride = subsets * results_.maps.size();
  ResultMap& map = results_.maps[0];
  for (std::size_t c = 0; c < densePending_.size(); ++c) {
    const std::uint32_t n = densePending_[c];
    if (n == 0) continue;
    densePending_[c] = 0;
    const std::uint32_t* cells = &denseCells_[c * stride];
    for (std::size_t m = 0; m < subsets; ++m) map.Acc(cells[m]).Slot(accumulator_bits::kCount) += n;
  }
}

// ---- The walk a batch of base records at a time ----------------------------
//
// The same walk as WalkAxis and WalkStatistic, step by step over a batch of
// base records instead of record by record: each step's cells are read for
// every path of the batch that reached it (runs of records in place, no copy),
// and each path's values make its children right where it stood, so the
// paths stay in the order the depth-first walk meets them. The leaves then
// accumulate in that order, each statistic variable on its own (its map takes
// its values in the walk's order), so sums, shifts and the cells' order of
// making are those of the record-by-record walk. A read has no effect on the
// results but through the string table, which takes the texts in the order of
// their first reading: with more than one text variable on the axes the
// batch would read them in another order, so such a report walks record by
// record; so does a plan whose axis steps are all gates (single values of
// the base record), which DenseRecord counts without a walk.

bool Pass::Batchable() const {
  // Every axis step a gate: the dense combinations count the records.
  if (!batchWalk || allGates_) return false;
  int texts = 0;
  for (const Step& st : axis_) texts += st.text ? 1 : 0;
  if (texts > 1) return false;
  // A batch reads each step's cells for all its paths at once, in the order
  // the paths reached them: for a variable loaded block by block that would
  // move its window back and forth, where record by record reads it in order.
  auto inMemory = [](const std::vector<Step>& steps) {
    for (const Step& st : steps)
      if (st.var && !st.var->CellsInMemory()) return false;
    return true;
  };
  if (!inMemory(axis_)) return false;
  for (const std::vector<Step>& steps : stats_)
    if (!inMemory(steps)) return false;
  return true;
}

Pass::Membership Pass::MembershipOf(const Step& st) {
  Membership m;
  m.matrix = st.target;
  m.all = st.target->AllRecordsInCurrent();
  if (!m.all) {
    ReportMatrix* rm = reportTargets_[static_cast<std::size_t>(st.targetSlot)];
    if (rm) m.words = rm->CurrentBits(&m.records);
  }
  return m;
}

void Pass::ReadBatch(const Step& st, StepReader& reader, bool stringIndex, const Membership* in) {
  const std::size_t n = want_.size();
  if (counts_.size() < n) counts_.resize(n), offsets_.resize(n), kept_.resize(n);
  std::uint32_t* kept = kept_.data();
  if (values_.size() < n + 16) values_.resize(n + n / 2 + 16);
  const LONG* want = want_.data();
  std::uint32_t* counts = counts_.data();
  std::uint32_t* offsets = offsets_.data();
  double* values = values_.data();
  std::size_t used = 0;  // of values_
  std::uint32_t most = 0;
  auto room = [&](std::size_t more) {
    if (used + more > values_.size()) {
      values_.resize((used + more) * 2);
      values = values_.data();
    }
  };
  LONG last = 0;
  for (std::size_t j = 0; j < n; ++j) last = std::max(last, want[j]);
  last = std::min(last, reader.records);
  // The run in hand: records first .. end - 1, valid until the next call on
  // the variable.
  LONG first = 0, end = 0;
  FormulaColumn column;
  FormulaLinks links;
  for (std::size_t j = 0; j < n; ++j) {
    const LONG r = want[j];
    offsets[j] = static_cast<std::uint32_t>(used);
    counts[j] = 0;
    kept[j] = 0;
    if (r <= 0) continue;
    if (reader.mode != StepReader::kCells && r <= reader.records) {
      if (r < first || r >= end) {
        first = end = 0;
        const LONG count = last - r + 1;
        if (reader.mode == StepReader::kTry || reader.mode == StepReader::kColumn) {
          const HRESULT hr = st.var->ReadColumn(r, count, &column);
          if (hr == S_OK && column.count > 0) {
            reader.mode = StepReader::kColumn;
            first = r;
            end = r + static_cast<LONG>(column.count);
          } else if (hr == S_FALSE && reader.mode == StepReader::kTry) {
            reader.mode = StepReader::kLinks;
          }
        }
        if (end == 0 && reader.mode == StepReader::kLinks) {
          const HRESULT hr = st.var->ReadLinks(r, count, &links);
          if (hr == S_OK && links.count > 0) {
            first = r;
            end = r + static_cast<LONG>(links.count);
          } else if (hr == S_FALSE) {
            reader.mode = StepReader::kCells;
          }
        }
      }
      if (r >= first && r < end) {
        if (reader.mode == StepReader::kColumn) {
          // This record and the ones after it in the run, in one loop.
          const std::uint8_t* flags = column.flags;
          const std::uint8_t dataMask = column.dataMask, dataValue = column.dataValue;
          const bool isLong = column.kind == FormulaCell::kLong;
          room(n - j);
          for (;;) {
            const auto i = static_cast<std::uint32_t>(want[j] - first);
            offsets[j] = static_cast<std::uint32_t>(used);
            const bool has = (flags[i] & dataMask) == dataValue;
            values[used] = isLong ? column.longs[i] : column.doubles[i];
            counts[j] = has ? 1 : 0;
            kept[j] = counts[j];
            used += has ? 1 : 0;
            most = std::max<std::uint32_t>(most, has ? 1 : 0);
            if (j + 1 == n || want[j + 1] < first || want[j + 1] >= end) break;
            ++j;
          }
        } else {
          const auto i = static_cast<std::uint32_t>(r - first);
          const std::uint32_t len = links.Length(i);
          room(len);
          const LONG* p = links.elements + links.Start(i);
          std::uint32_t keep = 0;
          if (!in || in->all) {
            for (std::uint32_t k = 0; k < len; ++k) values[used + k] = p[k];
            keep = len;
          } else if (in->words) {
            // Every vector record written, kept when in the combination.
            const auto records = static_cast<std::uint32_t>(in->records);
            for (std::uint32_t k = 0; k < len; ++k) {
              const auto bit = static_cast<std::uint32_t>(p[k] - 1);
              const bool inside = bit < records;
              const std::uint32_t word = in->words[inside ? bit / 32 : 0];
              values[used + keep] = p[k];
              keep += inside & ((word >> (bit % 32)) & 1u);
            }
          } else {
            for (std::uint32_t k = 0; k < len; ++k)
              if (in->Has(p[k])) values[used + keep++] = p[k];
          }
          used += keep;
          counts[j] = len;
          kept[j] = keep;
          most = std::max(most, len);
        }
        continue;
      }
    }
    // On its own: the run failed, or the cells come no run at a time.
    FormulaCell cell;
    const HRESULT hr = st.var->ReadCell(r, &cell);
    if (FAILED(hr)) COM_THROW(hr);
    first = end = 0;
    Fill(cell, cellValues_, stringIndex);
    const auto len = static_cast<std::uint32_t>(cellValues_.size());
    room(len);
    std::uint32_t keep = 0;
    for (double x : cellValues_)
      if (!in || in->Has(static_cast<LONG>(x))) values[used + keep++] = x;
    used += keep;
    counts[j] = len;
    kept[j] = keep;
    most = std::max(most, len);
  }
  maxCount_ = most;
}

void Pass::WalkBatch() {
  Rows& rows = rows_;
  const std::size_t slots = matrices_.size();
  const auto keys = static_cast<std::size_t>(keyLength_);
  rows.Shape(slots, keys);
  rows.Reserve(batchRecords_.size());
  for (std::size_t j = 0; j < batchRecords_.size(); ++j) {
    rows.origin[j] = static_cast<std::uint32_t>(j);
    rows.next[j] = 0;
    LONG* cur = &rows.cur[j * slots];
    cur[0] = batchRecords_[j];
    for (std::size_t k = 1; k < slots; ++k) cur[k] = 0;
  }
  rows.n = batchRecords_.size();
  for (std::size_t p = 0; p < axis_.size() && rows.size() > 0; ++p) {
    const Step& st = axis_[p];
    const auto step = static_cast<std::int32_t>(p);
    want_.clear();
    for (std::size_t i = 0; i < rows.n; ++i)
      if (rows.next[i] == step) want_.push_back(rows.Cur(i, st.slot));
    if (want_.empty()) continue;
    Membership in;
    if (st.link) in = MembershipOf(st);
    ReadBatch(st, axisReaders_[p], st.text, st.link ? &in : nullptr);
    // An empty link leaves its whole chain empty: its rows go on after the
    // variable it leads to.
    const std::int32_t afterEmpty = st.link ? st.skipTo + 1 : step + 1;
    if (!st.link && maxCount_ <= 1) {
      // At most one value a row: the rows change in place.
      std::size_t w = 0, j = 0;
      for (std::size_t i = 0; i < rows.n; ++i) {
        if (rows.next[i] != step) {
          rows.Copy(w++, rows, i, rows.next[i]);
          continue;
        }
        const std::uint32_t count = counts_[j];
        const double x = count ? values_[offsets_[j]] : 0.0;
        ++j;
        if (count == 0) {
          if (!st.outEmpty) continue;  // the combination drops out
          rows.Copy(w, rows, i, afterEmpty);
          rows.Key(w++, st.keyPos) = KeyElement::Empty();
          continue;
        }
        rows.Copy(w, rows, i, step + 1);
        rows.Key(w++, st.keyPos) = st.text ? KeyElement::String(static_cast<std::size_t>(x)) : KeyElement::Number(x);
      }
      rows.n = w;
      continue;
    }
    Expand(st, step, st.outEmpty ? afterEmpty : kDrop, st.outEmpty);
  }
  const std::size_t leaves = rows_.size();
  if (leaves == 0) return;
  // The cache block of each leaf's combination, in the walk's order.
  if (leafBlocks_.size() < leaves) leafBlocks_.resize(leaves);
  ReportKey key = key_;
  for (std::size_t i = 0; i < leaves; ++i) {
    if (keyLength_ == 0) {
      leafBlocks_[i] = CombinationCache::kNoBlock;
      continue;
    }
    const KeyElement* elements = &rows_.Key(i, 0);
    if (i > 0 && std::equal(elements, elements + keyLength_, elements - keyLength_) &&
        leafBlocks_[i - 1] != CombinationCache::kNoBlock) {
      // The combination of the leaf before: found again.
      leafBlocks_[i] = leafBlocks_[i - 1];
      combos_.Hit();
      continue;
    }
    for (int k = 0; k < keyLength_; ++k) key[k] = elements[k];
    leafBlocks_[i] = combos_.Offset(key);
  }
  if (!withStatVars_) {
    for (std::size_t i = 0; i < leaves; ++i) {
      std::uint32_t* block = leafBlocks_[i] == CombinationCache::kNoBlock ? nullptr : combos_.At(leafBlocks_[i]);
      Accumulate(0, keyLength_ ? &rows_.Key(i, 0) : nullptr, block, batchSerials_[rows_.origin[i]], nullptr,
                 ValueKind::kNumber);
    }
    return;
  }
  std::swap(rows_, leaves_);
  for (std::size_t s = 0; s < stats_.size(); ++s) BatchStatistic(s);
}

void Pass::BatchStatistic(std::size_t s) {
  const std::vector<Step>& steps = stats_[s];
  const Rows& leaves = leaves_;
  const std::size_t slots = leaves.slots;
  Rows& rows = rows_;
  // A statistic variable on the path of the one before starts from its
  // paths, which the last step leaves as they are.
  const bool samePath = s > 0 && sharesPath_[s];
  if (!samePath) {
    rows.Shape(slots, 0);
    rows.Reserve(leaves.n);
    // Origin: the leaf. Next: the step, or -1 for a path that ended
    // without data.
    for (std::size_t i = 0; i < leaves.n; ++i) {
      rows.origin[i] = static_cast<std::uint32_t>(i);
      rows.next[i] = 0;
    }
    std::copy_n(leaves.cur.begin(), leaves.n * slots, rows.cur.begin());
    rows.n = leaves.n;
  }
  const std::uint32_t* serials = batchSerials_.data();
  auto accumulate = [&](std::size_t leaf, const double* value, ValueKind kind) {
    std::uint32_t* block = leafBlocks_[leaf] == CombinationCache::kNoBlock ? nullptr : combos_.At(leafBlocks_[leaf]);
    Accumulate(s, leaves.keys ? &leaves.key[leaf * leaves.keys] : nullptr, block, serials[leaves.origin[leaf]], value,
               kind);
  };
  for (std::size_t p = samePath ? steps.size() - 1 : 0; p < steps.size(); ++p) {
    const Step& st = steps[p];
    const auto step = static_cast<std::int32_t>(p);
    want_.clear();
    for (std::size_t i = 0; i < rows.n; ++i)
      if (rows.next[i] == step) want_.push_back(rows.Cur(i, st.slot));
    Membership in;
    if (st.link) in = MembershipOf(st);
    if (!want_.empty()) ReadBatch(st, statReaders_[s][p], false, st.link ? &in : nullptr);
    if (p + 1 == steps.size()) {
      // The variable: its values, in the walk's order.
      std::size_t j = 0;
      for (std::size_t i = 0; i < rows.n; ++i) {
        const std::size_t leaf = rows.origin[i];
        if (rows.next[i] < 0) {
          accumulate(leaf, nullptr, st.kind);
          continue;
        }
        const std::uint32_t count = counts_[j];
        const double* values = values_.data() + offsets_[j];
        ++j;
        bool any = false;
        for (std::uint32_t v = 0; v < count; ++v) {
          double x = values[v];
          // A value that is no finite number counts as no data.
          if (!st.link && st.kind == ValueKind::kNumber && !std::isfinite(x)) continue;
          any = true;
          accumulate(leaf, &x, st.kind);
        }
        if (!any) accumulate(leaf, nullptr, st.kind);
      }
      return;
    }
    // A link on the way; a row without vector records ends without data.
    Expand(st, step, kNoData, false);
  }
}

void Pass::Expand(const Step& st, std::int32_t step, std::int32_t emptyNext, bool emptyKey) {
  Rows& rows = rows_;
  const std::uint32_t* counts = counts_.data();
  const std::uint32_t* offsets = offsets_.data();
  const double* values = values_.data();
  // Where each row of the result comes from, in order: the row, its next
  // step, what changes in it (nothing, the empty element, or the value: a
  // link's vector record or the key element) and the value.
  std::size_t most = 0, j = 0;
  for (std::size_t i = 0; i < rows.n; ++i) most += rows.next[i] != step ? 1 : std::max<std::uint32_t>(counts[j++], 1);
  if (emitRow_.size() < most) {
    const std::size_t m = most + most / 2;
    emitRow_.resize(m), emitNext_.resize(m), emitKind_.resize(m), emitValue_.resize(m);
  }
  std::uint32_t* emitRow = emitRow_.data();
  std::uint8_t* emitKind = emitKind_.data();
  std::int32_t* emitNext = emitNext_.data();
  double* emitValue = emitValue_.data();
  std::size_t k = 0;
  j = 0;
  // A link's values are its vector records in the current combination.
  const std::uint32_t* kept = kept_.data();
  for (std::size_t i = 0; i < rows.n; ++i) {
    if (rows.next[i] != step) {
      emitRow[k] = static_cast<std::uint32_t>(i);
      emitKind[k] = kAsItWas;
      emitNext[k++] = rows.next[i];
      continue;
    }
    const std::uint32_t count = counts[j], keep = kept[j];
    const double* v = values + offsets[j];
    ++j;
    if (count == 0) {
      if (emptyNext == kDrop) continue;  // the combination drops out
      emitRow[k] = static_cast<std::uint32_t>(i);
      emitKind[k] = emptyKey ? kEmpty : kAsItWas;
      emitNext[k++] = emptyNext;
      continue;
    }
    for (std::uint32_t x = 0; x < keep; ++x) {
      emitRow[k] = static_cast<std::uint32_t>(i);
      emitKind[k] = kValue;
      emitNext[k] = step + 1;
      emitValue[k++] = v[x];
    }
  }
  Rows& out = spare_;
  out.Shape(rows.slots, rows.keys);
  out.Reserve(k);
  for (std::size_t w = 0; w < k; ++w) {
    out.Copy(w, rows, emitRow[w], emitNext[w]);
    if (emitKind[w] != kValue) {
      if (emitKind[w] == kEmpty) out.Key(w, st.keyPos) = KeyElement::Empty();
      continue;
    }
    const double x = emitValue[w];
    if (st.link)
      out.Cur(w, st.targetSlot) = static_cast<LONG>(x);
    else
      out.Key(w, st.keyPos) = st.text ? KeyElement::String(static_cast<std::size_t>(x)) : KeyElement::Number(x);
  }
  out.n = k;
  peakRows_ = std::max(peakRows_, k);
  std::swap(rows_, spare_);
}

void Pass::StepOrAbort(FormulaProgress* progress) {
  progress->StepOver();
  if (progress->AbortRequested()) {
    progress->ClearAbort();
    COM_THROW(KS_E_ABORTED);
  }
}

void Pass::RecordDone(FormulaProgress* progress, LONG count, LONG* toStep) {
  if (count >= 100) {
    if (--*toStep == 0) {
      *toStep = 100;
      StepOrAbort(progress);
    }
  } else {
    StepOrAbort(progress);
  }
}

void Pass::RunBatches(FormulaProgress* progress, LONG count) {
  LONG record = 0;
  LONG toStep = 100;
  const bool all = count == base_->RecordCount();
  LONG i = 0;
  bool ended = false;
  while (i < count && !ended) {
    batchRecords_.clear();
    batchSerials_.clear();
    while (i < count && batchRecords_.size() < batchSize_) {
      record = all ? record + 1 : base_->NextInCurrent(record);
      if (record < 1) {
        ended = true;
        break;
      }
      batchRecords_.push_back(record);
      batchSerials_.push_back(++results_.serial);
      ++i;
    }
    peakRows_ = 0;
    WalkBatch();
    if (peakRows_ > kManyRows && batchSize_ > 1) batchSize_ /= 2;
    // The progress of the batch's records, as the walk record by record
    // gives it.
    for (std::size_t j = 0; j < batchRecords_.size(); ++j) RecordDone(progress, count, &toStep);
  }
  progress->StepOver();
}

void Pass::Run(FormulaProgress* progress, LONG count) {
  progress->ClearAbort();
  progress->ProcessFlag(PF_CALC_REPORT);
  progress->StepsCount((count < 100 ? count : count / 100) + 1);
  if (Batchable()) {
    RunBatches(progress, count);
    return;
  }
  auto step = [progress] { StepOrAbort(progress); };
  LONG record = 0;
  LONG toStep = 100;  // records left before the next step, from 100 records on
  LONG i = 0;         // records done
  // After each record: now and then the gate that most often had no data
  // goes first, and the progress steps.
  auto done = [&] {
    if ((i & 1023) == 1023 && gates_.size() > 1)
      std::stable_sort(gates_.begin(), gates_.end(),
                       [](const Gate& a, const Gate& b) { return a.empties > b.empties; });
    ++i;
    RecordDone(progress, count, &toStep);
  };
  auto one = [&] {
    ++results_.serial;
    if (allGates_ && DenseRecord(record)) {
      done();  // counted or dropped
      return;
    }
    // The walk adds value by value: what is held back goes to the cells
    // first.
    if (deferring_) StopDeferring();
    if (Gates(record)) {
      std::fill(current_.begin(), current_.end(), 0);
      current_[0] = record;
      if (gated_ && allGates_ && SingleValues()) {
        // One combination: the key straight from the gates' values, as the
        // walk would make it.
        for (std::size_t p = 0; p < axis_.size(); ++p)
          key_[static_cast<int>(p)] = KeyElement::Number(axisBuf_[p][0]);
        WalkStatistics();
      } else {
        WalkAxis(0, 0);
      }
    }
    done();
  };
  // When every record of the matrix is current, the current records are
  // simply 1, 2, ..., count: no need to ask for each next one.
  const bool all = count == base_->RecordCount();
  // A selection reads short runs, so that scattered records do not copy
  // cells nobody looks at.
  records_ = base_->RecordCount();
  runSize_ = all ? 1024 : 64;
  for (GateRun& run : runs_) run.first = run.end = 0;
  deferOn_.assign(results_.maps.size(), 0);
  if (allGates_ && withStatVars_) {
    for (std::size_t s = 0; s < stats_.size(); ++s) {
      const std::vector<Step>& plan = stats_[s];
      deferOn_[s] = plan.size() == 1 && !plan[0].link && plan[0].slot == 0 && plan[0].kind == ValueKind::kNumber &&
                    results_.maps[s].Size() == 0;
      deferring_ = deferring_ || deferOn_[s];
    }
  }
  std::vector<std::uint32_t> withData;
  while (i < count) {
    if (all && count >= 100 && !gates_.empty()) {
      // Where the first gate's run is read for the records ahead, those it
      // drops give nothing: the records with data are listed without a
      // branch per record, and the others only get their serials and steps
      // (as the gate dropping them one by one would give).
      const std::size_t r0 = gates_.front().run;
      if (runs_[r0].columns && record + 1 >= runs_[r0].first && record + 1 < runs_[r0].end) {
        const GateRun& run = runs_[r0];
        const auto from = static_cast<std::size_t>(record + 1 - run.first);
        const auto n = static_cast<std::uint32_t>(
            std::min(static_cast<LONG>(run.end - record - 1), static_cast<LONG>(count - i)));
        withData.resize(std::size_t{n} + 1);
        const std::uint8_t* flags = run.flags.data() + from;
        std::uint32_t listed = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
          withData[listed] = k;
          listed += (flags[k] & run.dataMask) == run.dataValue ? 1u : 0u;
        }
        std::uint64_t dropped = 0;
        std::uint32_t next = 0;  // window records passed
        auto passOver = [&](std::uint32_t upTo) {
          if (upTo == next) return;
          const LONG k = static_cast<LONG>(upTo - next);
          next = upTo;
          record += k;
          results_.serial += static_cast<std::uint32_t>(k);
          dropped += static_cast<std::uint64_t>(k);
          // As done() after each of them (count >= 100 here).
          const bool sort = ((i + k) >> 10) != (i >> 10);  // past a record 1023 mod 1024
          i += k;
          LONG left = k;
          while (left >= toStep) {
            left -= toStep;
            toStep = 100;
            step();
          }
          toStep -= left;
          if (sort && gates_.size() > 1)
            std::stable_sort(gates_.begin(), gates_.end(),
                             [](const Gate& a, const Gate& b) { return a.empties > b.empties; });
        };
        for (std::uint32_t j = 0; j < listed; ++j) {
          passOver(withData[j]);
          ++record;
          ++next;
          one();
        }
        passOver(n);
        for (Gate& g : gates_)
          if (g.run == r0) g.empties += dropped;
        continue;
      }
    }
    record = all ? record + 1 : base_->NextInCurrent(record);
    if (record < 1) break;
    one();
  }
  if (allGates_ && !withStatVars_) FlushDense();
  if (deferring_) StopDeferring();
  progress->StepOver();
}

}  // namespace

LONG BeginCollect(ReportDefinition& def, ReportMatrix* base, Results& results) {
  if (!base) COM_THROW(KS_E_NO_PARENT);
  LONG count = 0;
  HRESULT hr = base->CurrentCount(&count);
  if (FAILED(hr)) COM_THROW(hr);
  def.NormalizeSettings();

  const int keyLength = def.AxisCount() == 0 ? 1 : def.AxisCount();
  if (results.HasResults() && results.keyLength != keyLength) results.Clear();  // keys of another shape
  results.keyLength = keyLength;
  const std::size_t mapCount = def.statVars.empty() ? 1 : def.statVars.size();
  if (results.maps.size() < mapCount) results.maps.resize(mapCount);
  return count;
}

void CalculateStaleVariables(const ReportDefinition& def, LONG count) {
  if (count < 1) return;
  auto calculate = [](ReportVariable* v) {
    if (!v || !(v->Flags() & VF_RECALCULATE)) return;
    if (v->Calculate() == KS_E_ABORTED) COM_THROW(KS_E_ABORTED);
  };
  for (const AxisVariable& a : def.vars) calculate(a.host);
  for (const StatVariable& s : def.statVars) calculate(s.host);
}

HRESULT CollectData(ReportDefinition& def, ReportMatrix* base, Results& results) {
  const LONG count = BeginCollect(def, base, results);
  Pass pass(def, base, results);
  HRESULT hr = pass.BuildPlans();
  if (hr != S_OK) {
    if (FAILED(hr)) COM_THROW(hr);
    return hr;
  }
  CalculateStaleVariables(def, count);
  RunCollect(base, results, [&](FormulaProgress* progress) { pass.Run(progress, count); });
  return S_OK;
}

void SetBatchWalk(bool on) { batchWalk = on; }

void FinishStatistics(const ReportDefinition& def, Results& results) {
  if (!HasDerivedStatistics(def.statIds)) return;
  for (ResultMap& map : results.maps)
    for (std::size_t i = 0; i < map.Size(); ++i) DeriveStatistics(map.Cell(i), map.Acc(i), def.statIds);
}

}  // namespace tessel::report
