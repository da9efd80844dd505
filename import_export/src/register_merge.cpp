#include "import_export/register_merge.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "com/bstr.h"
#include "com/safearray.h"
#include "com/unknown.h"
#include "ks_client/errors.h"
#include "ks_interfaces/ks_record_copy.h"
#include "ks_client/objects.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"

namespace import_export {

const char16_t kAddIndicatorsQuestion[] =
    u"В разделе дополнительных показателей обнаружены показатели, которых нет в вашей базе. Добавить эти "
    u"показатели в вашу базу?";

namespace {

using com::LONG;
using namespace RegisterCodes;

// Codes up to this one mean the same indicator in every register.
constexpr LONG kLastFixedCode = 25;
// The general data of a card that the fold combines (the yearly records,
// code 25, are folded apart).
constexpr LONG kLastGeneralCode = 24;

// Thrown inside the merge when the host asks to stop.
struct MergeAborted {};

LONG TypeOf(IKSVariable* v) {
  LONG t = 0;
  KS_CHECK(v->GetType(&t));
  return t;
}

LONG CodeOf(IKSVariable* v) {
  LONG c = 0;
  KS_CHECK(v->GetCode(&c));
  return c;
}

std::u16string NameOf(IKSVariable* v) {
  BSTR b = nullptr;
  HRESULT hr = v->GetName(&b);
  std::u16string name(BstrView(b));
  SysFreeString(b);
  KS_CHECK(hr);
  return name;
}

bool Skipped(LONG type) { return (type & (VT_BACKLINK | VT_FUNCTION)) != 0; }

bool IsEmpty(const VARIANT& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return true;
  if ((v.vt & VT_ARRAY) && SafeArrayCount(v.parray) == 0) return true;
  return false;
}

// The elements of a cell: one value, or each element of the array form.
std::vector<_variant_t> Elements(const VARIANT& v) {
  std::vector<_variant_t> out;
  if (IsEmpty(v)) return out;
  if (v.vt & VT_ARRAY) {
    const LONG n = static_cast<LONG>(SafeArrayCount(v.parray));
    out.reserve(static_cast<std::size_t>(n));
    for (LONG k = 0; k < n; ++k) {
      _variant_t e;
      KS_CHECK(SafeArrayGetElement(v.parray, &k, &e));
      out.push_back(std::move(e));
    }
    return out;
  }
  out.emplace_back(v);
  return out;
}

// A cell as a double number; empty reads as 0.
double AsDouble(const VARIANT& v) {
  if (IsEmpty(v)) return 0;
  _variant_t d;
  if (FAILED(VariantChangeType(&d, &v, 0, VT_R8))) return 0;
  return d.dblVal;
}

LONG AsLong(const VARIANT& v) {
  if (IsEmpty(v)) return 0;
  _variant_t d;
  if (FAILED(VariantChangeType(&d, &v, 0, VT_I4))) return 0;
  return d.lVal;
}

// The references of a vector cell into `out` (emptied first).
void Refs(const VARIANT& cell, std::vector<LONG>& out) {
  out.clear();
  // References come as VT_I4, alone or in the array form: read directly.
  if (cell.vt == VT_I4) {
    out.push_back(cell.lVal);
    return;
  }
  if ((cell.vt & VT_ARRAY) && cell.parray) {
    const LONG n = static_cast<LONG>(SafeArrayCount(cell.parray));
    LONG low = 0;
    if (SUCCEEDED(SafeArrayGetLBound(cell.parray, 1, &low))) {
      bool plain = true;
      out.reserve(static_cast<std::size_t>(n));
      for (LONG k = 0; plain && k < n; ++k) {
        LONG at = low + k;
        _variant_t e;
        plain = SafeArrayGetElement(cell.parray, &at, &e) == S_OK && e.vt == VT_I4;
        if (plain) out.push_back(e.lVal);
      }
      if (plain) return;
      out.clear();
    }
  }
  for (double d : ks_client::Numbers(cell)) out.push_back(static_cast<LONG>(d));
}

std::vector<LONG> Refs(const VARIANT& cell) {
  std::vector<LONG> out;
  Refs(cell, out);
  return out;
}

ComPtr<IKSRecord> NewRecord(IKSMatrix* m) {
  ComPtr<IKSRecord> r;
  KS_CHECK_OK(m->CreateRecord(r.Put()));
  return r;
}

void ReadRecord(IKSMatrix* m, LONG index, IKSRecord* into) {
  IKSRecord* p = into;
  KS_CHECK_OK(m->InitRecord(index, &p));
}

ComPtr<IKSMatrix> VectorMatrixOf(IKSVariable* v) {
  ComPtr<IKSMatrix> m;
  KS_CHECK(v->GetVectorMatrix(m.Put()));
  return m;
}

template <class F>
void ForEachVariable(IKSMatrix* m, F&& f) {
  ComPtr<IKSVariable> v;
  HRESULT hr = KS_CHECK(m->GetFirstVariable(v.Put()));
  while (hr == S_OK && v) {
    f(v.Get());
    v = nullptr;
    hr = KS_CHECK(m->GetNextVariable(v.Put()));
  }
}

// Name -> code of the first variable of that name (ascending code).
std::unordered_map<std::u16string, LONG> NameIndex(IKSMatrix* m) {
  std::unordered_map<std::u16string, LONG> index;
  ForEachVariable(m, [&](IKSVariable* v) { index.emplace(NameOf(v), CodeOf(v)); });
  return index;
}

// --- Copying records ----------------------------------------------------------------

// How one variable of a source matrix lands in the target matrix.
struct VarPlan {
  LONG code = 0;
  LONG type = 0;
  ComPtr<IKSVariable> source;
  ComPtr<IKSVariable> target;
  LONG targetCode = 0;
  LONG targetType = 0;
  ComPtr<IKSMatrix> sourceVectors, targetVectors;  // vector variables
  std::unordered_map<LONG, LONG> codes;           // source code -> target code
  std::vector<LONG> refs;                         // scratch of the copy
  LONG refsAt = -1;  // the place of its references among those read at once
};

struct MatrixPlan {
  ComPtr<IKSMatrix> source, target;
  std::vector<VarPlan> vars;
  ComPtr<IKSVariable> link;  // the target's link variable (vector matrices)
  // Detached records of the target, emptied after use: making one builds a
  // cell for every variable of the matrix, which costs more than the copy.
  // Each keeps the list of the codes a copy filled (its room reused).
  struct Spare {
    ComPtr<IKSRecord> record;
    std::vector<LONG> filled;
  };
  std::vector<Spare> spare;

  // The copy of many records at once (IKSRecordCopy), set up at its first
  // use: `bulk` 0 before, 1 when the server copies this plan's records, -1
  // when it cannot (a column it does not copy, or a matrix of shared records
  // with entries below its records): those go record by record.
  int bulk = 0;
  ComPtr<IKSRecordCopy> copier, reader;  // of the target and of the source
  bool unique = false;
  std::vector<KSCopyColumn> columns;
  std::vector<std::vector<LONG>> codes;  // per column: source code -> target code
  std::vector<std::size_t> vectors;      // the vector variables among vars
  // A matrix of shared records: the record each source record became.
  std::vector<LONG> known;

  // Inside one register, a matrix of shared records whose copies hold the
  // source records' cells (every variable copied by its own code, nothing
  // below the records): the server refers to the record a copy would find
  // without a detached record (IKSRecordShare). `share` 0 before the first
  // use, 1 when it does, -1 when the records go one by one.
  int share = 0;
  ComPtr<IKSRecordShare> sharer;

  // The references of the source's vector variables read without a
  // VARIANT (IKSRecordCopy::ReadVectorRefs): `refReading` 0 before the first
  // use, 1 when the source matrix reads them, -1 when GetData does.
  int refReading = 0;
  ComPtr<IKSRecordCopy> refReader;
  // The references of every vector variable of one source record, read in
  // one call (IKSRecordCopy::ReadManyVectorRefs): the codes, set up at the
  // first use (`manyReading` 1, or -1 where they are read one by one), and
  // the counts, starts and references of the record last read.
  int manyReading = 0;
  ComPtr<IKSRecordCopy> manyReader;
  std::vector<LONG> manyCodes, manyCounts, manyStarts, manyRefs;
};

// Copies records with everything below them. Between two registers values of
// dictionaries travel by text; inside one register (`same`) by code.
class Copier {
 public:
  // `share`: entries copied within one matrix of shared records are given
  // to their new parent by the server where it can (IKSRecordShare).
  explicit Copier(bool same, bool share = false) : same_(same), share_(share) {}

  LONG Copy(IKSRecord* source, IKSMatrix* target, LONG parent) {
    ComPtr<IKSMatrix> sourceMatrix;
    KS_CHECK(source->GetParent(sourceMatrix.Put()));
    if (!sourceMatrix || !target) return 0;
    return Copy(source, 0, Plan(sourceMatrix.Get(), target), parent);
  }

  // Copies record `index` of `source`.
  LONG Copy(IKSMatrix* source, LONG index, IKSMatrix* target, LONG parent) {
    return Copy(nullptr, index, Plan(source, target), parent);
  }

  // Appends records first .. first + count - 1 of `source` to `target` with
  // everything below them: the same records, in the same order and with the
  // same references, as copying them one by one; one matrix at a time,
  // many records per server call.
  void CopyRange(IKSMatrix* source, LONG first, LONG count, IKSMatrix* target) {
    std::vector<LONG> records(static_cast<std::size_t>(count));
    for (LONG i = 0; i < count; ++i) records[static_cast<std::size_t>(i)] = first + i;
    std::vector<LONG> placed;
    CopyLevel(Plan(source, target), records, nullptr, nullptr, placed);
  }

 private:
  MatrixPlan& Plan(IKSMatrix* source, IKSMatrix* target) {
    auto key = std::make_pair(source, target);
    auto it = plans_.find(key);
    if (it != plans_.end()) return *it->second;
    auto plan = std::make_unique<MatrixPlan>();
    plan->source = source;
    plan->target = target;
    KS_CHECK(target->GetLinkVariable(plan->link.Put()));
    std::unordered_map<std::u16string, LONG> names = NameIndex(target);
    ForEachVariable(source, [&](IKSVariable* v) {
      VarPlan p;
      p.code = CodeOf(v);
      p.type = TypeOf(v);
      if (Skipped(p.type)) return;
      p.source = v;
      if (p.code <= kLastFixedCode) {
        p.targetCode = p.code;
      } else {
        auto found = names.find(NameOf(v));
        if (found == names.end()) return;  // the target has no such indicator: its values are dropped
        p.targetCode = found->second;
      }
      if (target->GetVariable(p.targetCode, p.target.Put()) != S_OK || !p.target) return;
      p.targetType = TypeOf(p.target.Get());
      if (Skipped(p.targetType)) return;
      if (p.type & VT_VALUES_VECTOR) {
        if (!(p.targetType & VT_VALUES_VECTOR)) return;
        p.sourceVectors = VectorMatrixOf(v);
        p.targetVectors = VectorMatrixOf(p.target.Get());
        if (!p.sourceVectors || !p.targetVectors) return;
      } else if (p.targetType & VT_VALUES_VECTOR) {
        return;
      }
      plan->vars.push_back(std::move(p));
    });
    return *plans_.emplace(key, std::move(plan)).first->second;
  }

  // Whether the entries of a plan within one matrix are given to their new
  // parent by the server (IKSRecordShare).
  bool CanShare(MatrixPlan& plan) {
    if (plan.share != 0) return plan.share > 0;
    plan.share = -1;
    if (!share_ || !same_ || plan.source.Get() != plan.target.Get() || !plan.link) return false;
    LONG compared = 0;
    ForEachVariable(plan.target.Get(), [&](IKSVariable* v) {
      if (!Skipped(TypeOf(v))) ++compared;
    });
    if (static_cast<LONG>(plan.vars.size()) != compared) return false;
    for (const VarPlan& p : plan.vars)
      if (p.targetCode != p.code || (p.type & VT_VALUES_VECTOR)) return false;
    if (plan.target->QueryInterface(IKSRecordShare::kIid, reinterpret_cast<void**>(plan.sharer.Put())) != S_OK ||
        !plan.sharer)
      return false;
    plan.share = 1;
    return true;
  }

  // Copies records `refs` of the plan's matrix as entries of record `parent`
  // of the parent matrix: the server refers to the records the copies would
  // find; a record it leaves is copied here.
  void Share(MatrixPlan& plan, const std::vector<LONG>& refs, LONG parent) {
    const std::size_t n = refs.size();
    std::vector<LONG> placed(n, 0);
    std::size_t at = 0;
    while (at < n) {
      LONG done = 0;
      const HRESULT hr = plan.sharer->ShareRecords(plan.link.Get(), parent, static_cast<LONG>(n - at), refs.data() + at,
                                                   KS_SHARE_AS_COPY, placed.data() + at, &done);
      if (hr == E_NOTIMPL && at == 0 && done == 0) {
        plan.share = -1;
        for (LONG ref : refs) Copy(nullptr, ref, plan, parent);
        return;
      }
      KS_CHECK_OK(hr);
      at += static_cast<std::size_t>(done);
      if (at < n) Copy(nullptr, refs[at++], plan, parent);
    }
  }

  // Sets up the copy of many records for a plan; false when its records go
  // one by one.
  bool CanCopyMany(MatrixPlan& plan) {
    if (plan.bulk != 0) return plan.bulk > 0;
    plan.bulk = -1;
    if (same_) return false;
    IKSMatrix* target = plan.target.Get();
    if (target->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(plan.copier.Put())) != S_OK ||
        !plan.copier)
      return false;
    if (plan.source->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(plan.reader.Put())) != S_OK ||
        !plan.reader)
      return false;
    LONG flags = 0;
    KS_CHECK(target->GetFlags(&flags));
    plan.unique = (flags & MF_UNIQUE_RECORD) != 0;
    for (std::size_t k = 0; k < plan.vars.size(); ++k) {
      VarPlan& p = plan.vars[k];
      if (p.type & VT_VALUES_VECTOR) {
        plan.vectors.push_back(k);
        continue;
      }
      const bool fromDictionary = (p.type & VT_SELECT) != 0;
      const bool toDictionary = (p.targetType & VT_SELECT) != 0;
      if (fromDictionary != toDictionary) return false;
      std::vector<LONG> table;
      if (fromDictionary) {
        // Room for every code of the source dictionary, none translated yet.
        LONG code = 0, top = 0;
        HRESULT hr = KS_CHECK(p.source->GetFirstValue(&code, nullptr, nullptr));
        while (hr == S_OK && code != 0) {
          top = std::max(top, code);
          hr = KS_CHECK(p.source->GetNextValue(&code, nullptr, nullptr));
        }
        table.assign(static_cast<std::size_t>(top) + 1, KS_CODE_UNKNOWN);
      }
      plan.codes.push_back(std::move(table));
      KSCopyColumn column;
      column.sourceCode = p.code;
      column.targetCode = p.targetCode;
      plan.columns.push_back(column);
    }
    // Where a record with entries below it is stored in a matrix of shared
    // records depends on the cells set after its entries.
    if (plan.unique && !plan.vectors.empty()) return false;
    for (std::size_t k = 0; k < plan.columns.size(); ++k) {
      if (plan.codes[k].empty()) continue;
      plan.columns[k].codes = plan.codes[k].data();
      plan.columns[k].codeCount = static_cast<LONG>(plan.codes[k].size());
    }
    if (plan.unique) plan.known.assign(static_cast<std::size_t>(ks_client::RecordCount(plan.source.Get())) + 1, 0);
    plan.bulk = 1;
    return true;
  }

  // Copies source records `records` of the plan (as entries of `parents`
  // through `link`, or as records of their own without `link`) with
  // everything below them; placed[i] receives where each went (0: nowhere).
  void CopyLevel(MatrixPlan& plan, const std::vector<LONG>& records, const std::vector<LONG>* parents,
                 IKSVariable* link, std::vector<LONG>& placed) {
    const std::size_t n = records.size();
    placed.assign(n, 0);
    if (n == 0) return;
    if (CanCopyMany(plan)) {
      // The entries below each record: whether it is kept although empty,
      // and what is copied next.
      struct Below {
        std::vector<LONG> counts, refs;
      };
      std::vector<Below> below(plan.vectors.size());
      std::vector<LONG> keep;
      for (std::size_t v = 0; v < plan.vectors.size(); ++v) {
        Below& b = below[v];
        b.counts.assign(n, 0);
        const LONG code = plan.vars[plan.vectors[v]].code;
        LONG total = 0;
        // Room for four references a record, read again with room for all
        // when there are more.
        b.refs.resize(4 * n);
        HRESULT hr = KS_CHECK(plan.reader->ReadVectorRefs(code, static_cast<LONG>(n), records.data(), b.counts.data(),
                                                          b.refs.data(), static_cast<LONG>(b.refs.size()), &total));
        if (hr == S_FALSE) {
          b.refs.resize(static_cast<std::size_t>(total));
          hr = KS_CHECK(plan.reader->ReadVectorRefs(code, static_cast<LONG>(n), records.data(), b.counts.data(),
                                                    b.refs.data(), total, &total));
        }
        KS_CHECK_OK(hr);
        b.refs.resize(static_cast<std::size_t>(total));
        if (keep.empty()) keep.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i)
          if (b.counts[i] > 0) keep[i] = 1;
      }
      KSRecordCopy copy;
      copy.source = plan.source.Get();
      copy.count = static_cast<LONG>(n);
      copy.records = records.data();
      copy.link = link;
      copy.parents = parents ? parents->data() : nullptr;
      copy.keep = keep.empty() ? nullptr : keep.data();
      copy.columnCount = static_cast<LONG>(plan.columns.size());
      copy.columns = plan.columns.data();
      copy.known = plan.known.empty() ? nullptr : plan.known.data();
      copy.knownCount = static_cast<LONG>(plan.known.size());
      copy.placed = placed.data();
      HRESULT hr = plan.copier->CopyRecords(&copy);
      if (hr != E_NOTIMPL) {
        KS_CHECK_OK(hr);
        for (std::size_t v = 0; v < plan.vectors.size(); ++v) {
          VarPlan& p = plan.vars[plan.vectors[v]];
          const Below& b = below[v];
          std::vector<LONG> children, under, done;
          const std::vector<LONG>& refs = b.refs;
          std::size_t at = 0;
          for (std::size_t i = 0; i < n; ++i) {
            for (LONG k = 0; k < b.counts[i]; ++k, ++at) {
              if (placed[i] <= 0) continue;
              children.push_back(refs[at]);
              under.push_back(placed[i]);
            }
          }
          CopyLevel(Plan(p.sourceVectors.Get(), p.targetVectors.Get()), children, &under, p.target.Get(), done);
        }
        return;
      }
      plan.bulk = -1;
    }
    for (std::size_t i = 0; i < n; ++i) placed[i] = Copy(nullptr, records[i], plan, parents ? (*parents)[i] : 0);
  }

  // The target's code for source dictionary code `code`; 0 when the value
  // has no text to carry.
  LONG Translate(VarPlan& p, LONG code) {
    if (same_ && p.targetCode == p.code) return code;
    auto it = p.codes.find(code);
    if (it != p.codes.end()) return it->second;
    _variant_t text;
    KS_CHECK(p.source->GetValue(code, &text));
    LONG out = 0;
    if (!IsEmpty(text)) {
      KS_CHECK(p.target->FindValue(text, &out));
      if (out == 0) KS_CHECK(p.target->AddValue(text, &out));
    }
    p.codes.emplace(code, out);
    return out;
  }

  // The values of the source cell in the form the target variable takes:
  // codes of its dictionary, or texts / plain values.
  std::vector<_variant_t> Values(VarPlan& p, const VARIANT& cell) {
    std::vector<_variant_t> values = Elements(cell);
    const bool fromDictionary = (p.type & VT_SELECT) != 0;
    const bool toDictionary = (p.targetType & VT_SELECT) != 0;
    if (!fromDictionary) return values;
    std::vector<_variant_t> out;
    out.reserve(values.size());
    for (const _variant_t& v : values) {
      const LONG code = AsLong(v);
      if (code <= 0) continue;
      if (toDictionary) {
        const LONG mapped = Translate(p, code);
        if (mapped > 0) out.push_back(ks_client::Long(mapped));
      } else {
        _variant_t text;
        KS_CHECK(p.source->GetValue(code, &text));
        if (!IsEmpty(text)) out.push_back(std::move(text));
      }
    }
    return out;
  }

  // Copies the record read into `source`, or, without one, record
  // `sourceIndex` of the plan's source matrix read cell by cell (computed
  // cells are never asked for).
  LONG Copy(IKSRecord* source, LONG sourceIndex, MatrixPlan& plan, LONG parent) {
    IKSMatrix* target = plan.target.Get();
    ComPtr<IKSRecord> copy;
    // The codes whose cells of `copy` received values: emptied again (and
    // the record forgets where it was stored) before it goes back to the
    // plan's spare records, so the next copy starts from an empty record.
    std::vector<LONG> filled;
    if (plan.spare.empty()) {
      copy = NewRecord(target);
    } else {
      copy = std::move(plan.spare.back().record);
      filled = std::move(plan.spare.back().filled);
      filled.clear();
      plan.spare.pop_back();
    }
    LONG index = 0;
    // Puts the copy in place; `early` when entries are to be hung under it.
    auto place = [&](bool early) {
      if (index) return;
      if (parent == 0) {
        KS_CHECK(target->AddRecord(copy.Get()));
        KS_CHECK(copy->GetInitRecord(&index));
        if (!index) index = ks_client::RecordCount(target);
        return;
      }
      if (!plan.link) ks_client::Raise(KS_E_BROKEN_LINK, {}, __FILE__, __LINE__);
      HRESULT hr = plan.link->SetVectorRecord(parent, copy.Get());
      if (hr == KS_S_EMPTY_ARGUMENT) {
        if (!early) return;  // an entry without any value: nothing to keep
        // A record whose own values are all empty but that has entries below
        // it: an empty record hung by reference keeps them.
        KS_CHECK_OK(target->AddNewRecord());
        index = ks_client::RecordCount(target);
        KS_CHECK(plan.link->AddData(parent, ks_client::Long(index)));
        return;
      }
      KS_CHECK_OK(hr);
      KS_CHECK(copy->GetInitRecord(&index));
    };
    // The references of all vector variables of the record at once where
    // the matrix reads them so (nothing below changes the source record).
    const bool manyRead = !source && ReadAllSourceRefs(plan, sourceIndex);
    for (VarPlan& p : plan.vars) {
      _variant_t cell;
      // The references of a record of the matrix come without a VARIANT
      // where the matrix reads them (the list's room is kept in the
      // variable's plan between records).
      std::vector<LONG> refs = std::move(p.refs);
      bool refsRead = false;
      if (!source && (p.type & VT_VALUES_VECTOR)) {
        if (manyRead && p.refsAt >= 0) {
          const auto at = static_cast<std::size_t>(p.refsAt);
          const auto from = plan.manyRefs.begin() + plan.manyStarts[at];
          refs.assign(from, from + plan.manyCounts[at]);
          refsRead = true;
        } else {
          refsRead = ReadSourceRefs(plan, p.code, sourceIndex, refs);
        }
      }
      if (!refsRead) {
        KS_CHECK(source ? source->GetData(p.code, &cell) : p.source->GetData(sourceIndex, &cell));
        if (IsEmpty(cell)) {
          p.refs = std::move(refs);
          continue;
        }
      }
      if (p.type & VT_VALUES_VECTOR) {
        if (!refsRead) Refs(cell, refs);
        if (!refs.empty()) {
          MatrixPlan& sub = Plan(p.sourceVectors.Get(), p.targetVectors.Get());
          place(true);
          if (CanShare(sub)) {
            Share(sub, refs, index);
          } else {
            for (LONG ref : refs) {
              Copy(nullptr, ref, sub, index);
            }
          }
        }
        p.refs = std::move(refs);
        continue;
      }
      p.refs = std::move(refs);
      const bool multi = (p.targetType & VT_MULTI_DATA) != 0;
      const bool byValue = !(p.type & VT_SELECT) && (p.targetType & VT_SELECT);
      // Stores one value: a single-valued target takes the first value only.
      bool stored = false;
      auto store = [&](const VARIANT& v) {
        if (stored && !multi) return;
        if (!index) {
          if (!stored) filled.push_back(p.targetCode);
          if (!multi) {
            KS_CHECK(byValue ? copy->SetDataByValue(p.targetCode, v) : copy->SetData(p.targetCode, v));
          } else {
            KS_CHECK(byValue ? copy->AddDataByValue(p.targetCode, v) : copy->AddData(p.targetCode, v));
          }
        } else {
          // The copy stands in the matrix already: its later values go there.
          if (!multi) {
            KS_CHECK(byValue ? p.target->SetDataByValue(index, v) : p.target->SetData(index, v));
          } else {
            KS_CHECK(byValue ? p.target->AddDataByValue(index, v) : p.target->AddData(index, v));
          }
        }
        stored = true;
      };
      if (!(cell.vt & VT_ARRAY)) {
        // One value (most cells): stored as Values would give it, without
        // building the list.
        if (!(p.type & VT_SELECT)) {
          store(cell);
        } else {
          const LONG code = cell.vt == VT_I4 ? cell.lVal : AsLong(cell);
          if (code <= 0) continue;
          if (p.targetType & VT_SELECT) {
            const LONG mapped = Translate(p, code);
            if (mapped > 0) store(ks_client::Long(mapped));
          } else {
            _variant_t text;
            KS_CHECK(p.source->GetValue(code, &text));
            if (!IsEmpty(text)) store(text);
          }
        }
        continue;
      }
      for (const _variant_t& v : Values(p, cell)) store(v);
    }
    place(false);
    for (LONG code : filled) KS_CHECK(copy->DataClear(code));
    KS_CHECK(copy->SetInitRecord(0));
    plan.spare.push_back({std::move(copy), std::move(filled)});
    return index;
  }

  // The references of every vector variable of the plan in source record
  // `index` into the plan's lists (ReadManyVectorRefs); false, with nothing
  // read, where the source matrix does not read them this way or the plan
  // has fewer than two.
  bool ReadAllSourceRefs(MatrixPlan& plan, LONG index) {
    if (plan.manyReading == 0) {
      plan.manyReading = -1;
      for (VarPlan& p : plan.vars) {
        if (!(p.type & VT_VALUES_VECTOR)) continue;
        p.refsAt = static_cast<LONG>(plan.manyCodes.size());
        plan.manyCodes.push_back(p.code);
      }
      if (plan.manyCodes.size() >= 2 &&
          plan.source->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(plan.manyReader.Put())) == S_OK &&
          plan.manyReader)
        plan.manyReading = 1;
    }
    if (plan.manyReading < 0) return false;
    const LONG n = static_cast<LONG>(plan.manyCodes.size());
    plan.manyCounts.resize(plan.manyCodes.size());
    if (plan.manyRefs.size() < 64) plan.manyRefs.resize(64);
    LONG total = 0;
    HRESULT hr = plan.manyReader->ReadManyVectorRefs(n, plan.manyCodes.data(), 1, &index, plan.manyCounts.data(),
                                                    plan.manyRefs.data(), static_cast<LONG>(plan.manyRefs.size()),
                                                    &total);
    if (hr == S_FALSE) {
      plan.manyRefs.resize(static_cast<std::size_t>(total));
      hr = plan.manyReader->ReadManyVectorRefs(n, plan.manyCodes.data(), 1, &index, plan.manyCounts.data(),
                                              plan.manyRefs.data(), total, &total);
    }
    if (hr != S_OK) {
      if (FAILED(hr)) KS_CHECK_OK(hr);
      return false;
    }
    plan.manyStarts.resize(plan.manyCodes.size());
    LONG start = 0;
    for (std::size_t k = 0; k < plan.manyCodes.size(); ++k) {
      plan.manyStarts[k] = start;
      start += plan.manyCounts[k];
    }
    return true;
  }

  // The references of vector variable `code` in source record `index` into
  // `out` (emptied first); false, with nothing read, where the source
  // matrix does not read them this way.
  bool ReadSourceRefs(MatrixPlan& plan, LONG code, LONG index, std::vector<LONG>& out) {
    if (plan.refReading == 0) {
      plan.refReading = -1;
      if (plan.source->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(plan.refReader.Put())) == S_OK &&
          plan.refReader)
        plan.refReading = 1;
    }
    if (plan.refReading < 0) return false;
    LONG count = 0, total = 0;
    if (out.size() < 16) out.resize(16);
    HRESULT hr = plan.refReader->ReadVectorRefs(code, 1, &index, &count, out.data(), static_cast<LONG>(out.size()), &total);
    if (hr == S_FALSE) {
      out.resize(static_cast<std::size_t>(total));
      hr = plan.refReader->ReadVectorRefs(code, 1, &index, &count, out.data(), total, &total);
    }
    if (hr != S_OK) {
      if (FAILED(hr)) KS_CHECK_OK(hr);
      return false;
    }
    out.resize(static_cast<std::size_t>(total));
    return true;
  }

  bool same_;
  bool share_;
  std::map<std::pair<IKSMatrix*, IKSMatrix*>, std::unique_ptr<MatrixPlan>> plans_;
};

// --- Taking a merge back ---------------------------------------------------------------

// What the merge may change in the current register, taken before it starts.
class MergeUndo {
 public:
  explicit MergeUndo(IKSDataset* dataset) : dataset_(dataset) {
    patients_ = ks_client::Matrix(dataset, MATRIX_PATIENTS);
    cards_ = ks_client::RecordCount(patients_.Get());
    ForEachVariable(patients_.Get(), [&](IKSVariable* v) { patientVariables_.insert(CodeOf(v)); });
    ForEachMatrix([&](IKSMatrix* m) {
      LONG code = 0;
      KS_CHECK(m->GetCode(&code));
      counts_[code] = ks_client::RecordCount(m);
      ForEachVariable(m, [&](IKSVariable* v) {
        LONG flags = 0;
        KS_CHECK(v->GetFlags(&flags));
        if (!(flags & VF_OPTIMIZATION)) unoptimized_.emplace_back(v);
        if (!(TypeOf(v) & VT_SELECT)) return;
        Dictionary d;
        d.variable = v;
        d.codes = Codes(v);
        dictionaries_.push_back(std::move(d));
      });
    });
    ComPtr<IKSMatrix> population;
    if (dataset->GetMatrix(MATRIX_POPULATION, population.Put()) == S_OK && population &&
        ks_client::RecordCount(population.Get()) > 0) {
      population_ = population;
      populationRecord_ = NewRecord(population.Get());
      ReadRecord(population.Get(), 1, populationRecord_.Get());
    }
  }

  // Takes the changes back; true when every matrix holds as many records as
  // before.
  bool Restore() {
    if (!RemoveAppendedCards()) {
      for (LONG n = ks_client::RecordCount(patients_.Get()); n > cards_; --n)
        KS_CHECK_OK(patients_->RemoveRecord(n));
    }
    // The merge only adds values: a dictionary of as many values as before
    // has none to take back (the large ones, names and addresses of a
    // million cards, are then not walked again).
    for (Dictionary& d : dictionaries_) {
      LONG values = 0;
      if (d.variable->GetValuesCount(&values) == S_OK && static_cast<std::size_t>(values) == d.codes.size()) continue;
      for (LONG code : Codes(d.variable.Get()))
        if (!d.codes.count(code)) KS_CHECK(d.variable->RemoveValue(code));
    }
    std::vector<LONG> added;
    ForEachVariable(patients_.Get(), [&](IKSVariable* v) {
      const LONG code = CodeOf(v);
      if (!patientVariables_.count(code)) added.push_back(code);
    });
    for (LONG code : added) KS_CHECK_OK(patients_->RemoveVariable(code));
    if (population_) KS_CHECK(population_->SetRecord(1, populationRecord_.Get()));
    bool same = true;
    ForEachMatrix([&](IKSMatrix* m) {
      LONG code = 0;
      KS_CHECK(m->GetCode(&code));
      auto it = counts_.find(code);
      if (it != counts_.end() && it->second != ks_client::RecordCount(m)) same = false;
    });
    if (!same) return false;
    // Hanging the copies under their parents (and taking them off again)
    // marks the vector variables as awaiting a reordering of their links;
    // the links are as they were, so the mark goes where there was none.
    for (ComPtr<IKSVariable>& v : unoptimized_) {
      LONG flags = 0;
      KS_CHECK(v->GetFlags(&flags));
      if (flags & VF_OPTIMIZATION) KS_CHECK(v->ResetFlags(VF_OPTIMIZATION));
    }
    return true;
  }

  LONG Cards() const { return cards_; }

 private:
  // Removes the cards behind the first cards_ in one bulk removal (one pass
  // over each matrix, where removing them one by one renumbers the links
  // once per record): a temporary mark on the appended cards, a temporary
  // context of the marked cards as the only one in the current combination,
  // then the previous combination again. False, with the cards still there,
  // when the removal could not be set up.
  bool RemoveAppendedCards() {
    const LONG count = ks_client::RecordCount(patients_.Get());
    if (count <= cards_) return true;
    ComPtr<IKSContextManager> contexts;
    if (patients_->GetContextManager(contexts.Put()) != S_OK || !contexts) return false;
    std::vector<std::pair<LONG, LONG>> combination;  // code, AND/OR
    {
      LONG code = 0, flags = 0;
      HRESULT hr = contexts->GetFirstContextInCurrent(&code, nullptr, nullptr, &flags, nullptr);
      while (hr == S_OK) {
        combination.emplace_back(code, flags & (CMF_INCURRENT_AND | CMF_INCURRENT_OR));
        hr = contexts->GetNextContextInCurrent(&code, nullptr, nullptr, &flags, nullptr);
      }
      if (FAILED(hr)) return false;
    }
    LONG markCode = 0;
    ComPtr<IKSVariable> mark;
    if (patients_->AddVariable(&markCode, VT_LONG, ks_client::Bstr(u"~merge"), mark.Put()) != S_OK || !mark)
      return false;
    LONG context = 0;
    bool removed = false;
    bool ok = true;
    for (LONG i = cards_ + 1; ok && i <= count; ++i) ok = mark->SetData(i, ks_client::Long(1)) == S_OK;
    if (ok) {
      const std::u16string formula = u"@" + ks_client::Utf16(std::to_string(markCode)) + u" = 1";
      ok = contexts->AddContext(&context, ks_client::Bstr(u"Tmp"), ks_client::Bstr(formula), nullptr) == S_OK;
    }
    if (ok) ok = contexts->SetUniversalContext() == S_OK;
    if (ok) ok = contexts->AddContextToCurrent(context, CMF_INCURRENT_AND, nullptr) == S_OK;
    if (ok) removed = patients_->RemoveRecords(MF_REMOVE_IN_CONTEXT) == S_OK;
    if (context > 0) contexts->RemoveContext(context);
    patients_->RemoveVariable(markCode);
    contexts->SetUniversalContext();
    for (auto [code, flags] : combination) contexts->AddContextToCurrent(code, flags ? flags : CMF_INCURRENT_AND, nullptr);
    return removed && ks_client::RecordCount(patients_.Get()) == cards_;
  }

  struct Dictionary {
    ComPtr<IKSVariable> variable;
    std::unordered_set<LONG> codes;
  };

  template <class F>
  void ForEachMatrix(F&& f) {
    ComPtr<IKSMatrix> m;
    HRESULT hr = KS_CHECK(dataset_->GetFirstMatrix(m.Put()));
    while (hr == S_OK && m) {
      f(m.Get());
      m = nullptr;
      hr = KS_CHECK(dataset_->GetNextMatrix(m.Put()));
    }
  }

  static std::unordered_set<LONG> Codes(IKSVariable* v) {
    std::unordered_set<LONG> codes;
    LONG code = 0;
    HRESULT hr = KS_CHECK(v->GetFirstValue(&code, nullptr, nullptr));
    while (hr == S_OK && code != 0) {
      codes.insert(code);
      hr = KS_CHECK(v->GetNextValue(&code, nullptr, nullptr));
    }
    return codes;
  }

  IKSDataset* dataset_;
  ComPtr<IKSMatrix> patients_;
  LONG cards_ = 0;
  std::unordered_set<LONG> patientVariables_;
  std::map<LONG, LONG> counts_;
  std::vector<Dictionary> dictionaries_;
  // The variables without VF_OPTIMIZATION before the merge.
  std::vector<ComPtr<IKSVariable>> unoptimized_;
  ComPtr<IKSMatrix> population_;
  ComPtr<IKSRecord> populationRecord_;
};

// Whether any of codes 2..n of the record holds a value.
bool HasFigures(IKSRecord* record, LONG n) {
  for (LONG code = 2; code <= n; ++code) {
    _variant_t v;
    if (record->GetData(code, &v) == S_OK && !IsEmpty(v)) return true;
  }
  return false;
}

// Entries first..last of section `section` in yearly record ys, each read
// and stored under yearly record yt.
void StoreEntries(IKSVariable* section, LONG ys, LONG yt, LONG first, LONG last) {
  ComPtr<IKSRecord> entry;
  for (LONG k = first; k <= last; ++k) {
    entry = nullptr;
    KS_CHECK_OK(section->GetVectorRecord(ys, k, entry.Put()));
    HRESULT hr = section->SetVectorRecord(yt, entry.Get());
    if (hr != KS_S_EMPTY_ARGUMENT) KS_CHECK_OK(hr);
  }
}

// How the entries of a section of the yearly records are matched, chosen
// by the section's name.
enum class SectionKind { Drugs, Complications, Disability, Other };

SectionKind SectionKindOf(const std::u16string& name) {
  return name == u"Инсулины" || name == u"Сахароснижающие таблетки" ? SectionKind::Drugs
         : name == u"Осложнения"                                   ? SectionKind::Complications
         : name == u"Инвалидность"                                 ? SectionKind::Disability
                                                                   : SectionKind::Other;
}

// The card registered later wins: when the target is the later one it only
// takes what it lacks. A card without a date counts as the earlier one
// (the other's date is the better guess); with both missing the source
// wins, as on the same day.
bool TargetLater(const VARIANT& fromDate, const VARIANT& intoDate) {
  if (IsEmpty(fromDate) || IsEmpty(intoDate)) return IsEmpty(fromDate) && !IsEmpty(intoDate);
  return AsDouble(intoDate) > AsDouble(fromDate);
}

// A general datum of the target card (`mine`) takes the source's value
// (`theirs`): a list of values takes every value of the other card, a single
// value replaces the target's unless the target is the later card and has one.
void TakeGeneral(IKSVariable* v, LONG type, LONG target, const VARIANT& mine, const VARIANT& theirs,
                 bool targetLater) {
  if (IsEmpty(theirs)) return;
  if (type & VT_MULTI_DATA) {
    for (const _variant_t& e : Elements(theirs)) KS_CHECK(v->AddData(target, e));
    return;
  }
  if (targetLater && !IsEmpty(mine)) return;
  if (ks_client::SameValue(mine, theirs)) return;
  KS_CHECK(v->SetData(target, theirs));
}

// Record `into` of variable v (of type `type`) keeps its own value and takes
// what it lacks from record `from`: every value of a list, a single value
// only where it has none.
void TakeMissing(IKSVariable* v, LONG type, LONG from, LONG into) {
  _variant_t mine, theirs;
  KS_CHECK(v->GetData(from, &theirs));
  if (IsEmpty(theirs)) return;
  KS_CHECK(v->GetData(into, &mine));
  if (type & VT_MULTI_DATA) {
    for (const _variant_t& e : Elements(theirs)) KS_CHECK(v->AddData(into, e));
  } else if (IsEmpty(mine)) {
    KS_CHECK(v->SetData(into, theirs));
  }
}

// Which of the n entries of the target year a source entry replaces
// (`found`, 0 for none) and whether the source entry is stored at all.
struct SectionMatch {
  LONG found = 0;
  bool append = true;
};

// Compares one source entry with the target year's entries by the rule of
// the section's kind. readTarget(i) makes target entry i the one that
// tValue(code) and tText(code) read; sValue(code) and sText(code) read the
// source entry; fill(code) gives the source the target's value where it has
// none, addAll(code) adds every value of the target's list to it. `columns`
// are the section's variables beyond the fill date, and which are
// multi-valued.
SectionMatch MatchSectionEntry(SectionKind kind, const std::vector<std::pair<LONG, bool>>& columns, LONG n,
                               auto&& readTarget, auto&& tValue, auto&& tText, auto&& sValue, auto&& sText,
                               auto&& fill, auto&& addAll) {
  const std::u16string noDisability = u"Нет инвалидности";
  auto groupText = [&](const _variant_t& v) {
    if (IsEmpty(v)) return noDisability;
    if (v.vt != VT_BSTR) return std::u16string(u"?");
    return std::u16string(BstrView(v.bstrVal));
  };
  const _variant_t date = sValue(1);
  SectionMatch m;
  switch (kind) {
    case SectionKind::Drugs:
      if (n >= 1) {
        readTarget(1);
        if (AsDouble(tValue(1)) == AsDouble(date) && ks_client::SameValue(tValue(3), sValue(3))) {
          m.found = 1;
          fill(4);
          fill(5);
        }
      }
      break;
    case SectionKind::Complications:
      for (LONG i = 1; i <= n; ++i) {
        readTarget(i);
        if (!ks_client::SameValue(tValue(2), sValue(2)) || !ks_client::SameValue(tValue(3), sValue(3))) continue;
        const LONG mine = AsLong(sValue(4)), theirs = AsLong(tValue(4));
        if (mine <= theirs) {
          m.found = i;
        } else {
          m.append = false;
        }
        break;
      }
      break;
    case SectionKind::Disability:
      for (LONG i = 1; i <= n; ++i) {
        readTarget(i);
        const bool sameDate = AsDouble(tValue(1)) == AsDouble(date);
        if (ks_client::SameValue(tValue(2), sValue(2))) {
          if (!sameDate) continue;
          m.found = i;
          addAll(3);
          fill(4);
          fill(5);
          break;
        }
        const std::u16string mine = groupText(sText(2)), theirs = groupText(tText(2));
        if (mine == noDisability) {
          m.found = sameDate ? i : 0;
          break;
        }
        if (theirs == noDisability && sameDate) {
          m.found = i;
          break;
        }
      }
      break;
    case SectionKind::Other:
      for (LONG i = 1; i <= n; ++i) {
        readTarget(i);
        if (!ks_client::SameValue(tValue(1), date)) continue;
        m.found = i;
        for (auto [code, multi] : columns) {
          if (multi) {
            addAll(code);
          } else {
            fill(code);
          }
        }
        break;
      }
      break;
  }
  return m;
}

}  // namespace

// --- Public steps ------------------------------------------------------------------------

LONG FindVariableByName(IKSVariable* variable, IKSMatrix* matrix) {
  if (!variable || !matrix) return 0;
  const std::u16string name = NameOf(variable);
  LONG found = 0;
  ForEachVariable(matrix, [&](IKSVariable* v) {
    if (!found && NameOf(v) == name) found = CodeOf(v);
  });
  return found;
}

LONG CopyCardRecord(IKSRecord* source, IKSMatrix* target, LONG parentIndex) {
  if (!source || !target) return 0;
  ComPtr<IKSMatrix> sourceMatrix;
  KS_CHECK(source->GetParent(sourceMatrix.Put()));
  if (!sourceMatrix) return 0;
  ComPtr<IKSDataset> a, b;
  KS_CHECK(sourceMatrix->GetParent(a.Put()));
  KS_CHECK(target->GetParent(b.Put()));
  Copier copier(a.Get() == b.Get());
  return copier.Copy(source, target, parentIndex);
}

bool MergeDemography(IKSDataset* added, IKSDataset* current, MergeHost& host) {
  ComPtr<IKSMatrix> from, into;
  if (added->GetMatrix(MATRIX_POPULATION, from.Put()) != S_OK || !from) return false;
  if (current->GetMatrix(MATRIX_POPULATION, into.Put()) != S_OK || !into) return false;
  if (ks_client::RecordCount(from.Get()) == 0) return false;
  ComPtr<IKSRecord> other = NewRecord(from.Get());
  ReadRecord(from.Get(), 1, other.Get());
  LONG n = 0;
  KS_CHECK(other->GetRecordsSize(&n));
  if (!HasFigures(other.Get(), n)) return false;
  const bool currentHasRecord = ks_client::RecordCount(into.Get()) > 0;
  ComPtr<IKSRecord> mine = NewRecord(into.Get());
  if (currentHasRecord) ReadRecord(into.Get(), 1, mine.Get());
  LONG mineSize = 0;
  KS_CHECK(mine->GetRecordsSize(&mineSize));
  // Both tables hold figures: the user chooses between the sum and the
  // current figures.
  const bool both = currentHasRecord && HasFigures(mine.Get(), mineSize);
  if (both && !host.AskSumPopulation()) return false;
  // Walk the other table's cells by code; a code the current table lacks is
  // left out. The code of a demographic selection names a selection of the
  // other register and is never carried over.
  constexpr LONG kSelectionCode = 71;
  LONG code = 0;
  _variant_t value;
  HRESULT hr = KS_CHECK(other->GetFirstDataByValue(&code, &value));
  while (hr == S_OK && code != 0) {
    if (code != kSelectionCode && !IsEmpty(value)) {
      _variant_t have;
      const bool present = mine->GetDataByValue(code, &have) == S_OK;
      if (present) {
        if (!both || value.vt == VT_BSTR || IsEmpty(have)) {
          KS_CHECK(mine->SetDataByValue(code, value));
        } else {
          KS_CHECK(mine->SetData(code, ks_client::Double(AsDouble(have) + AsDouble(value))));
        }
      }
    }
    value.Clear();
    hr = KS_CHECK(other->GetNextDataByValue(&code, &value));
  }
  if (currentHasRecord) {
    KS_CHECK(into->SetRecord(1, mine.Get()));
  } else {
    KS_CHECK(into->AddRecord(mine.Get()));
  }
  return true;
}

LONG MergeAdditionalIndicators(IKSDataset* added, IKSDataset* current, MergeHost& host, LONG* cards) {
  if (cards) *cards = 0;
  ComPtr<IKSMatrix> from = ks_client::Matrix(added, MATRIX_PATIENTS);
  ComPtr<IKSMatrix> into = ks_client::Matrix(current, MATRIX_PATIENTS);
  std::unordered_map<std::u16string, LONG> names = NameIndex(into.Get());
  std::vector<ComPtr<IKSVariable>> missing;
  ForEachVariable(from.Get(), [&](IKSVariable* v) {
    if (CodeOf(v) <= kLastFixedCode || Skipped(TypeOf(v))) return;
    // Two added indicators of one name: only the first is added, as a
    // lookup by name at each would find the first one by then.
    if (!names.emplace(NameOf(v), 0).second) return;
    missing.emplace_back(v);
  });
  LONG indicators = 0;
  if (!missing.empty() && host.AskAddIndicators(kAddIndicatorsQuestion)) {
    ComPtr<IKSPartition> additional;
    if (into->GetPartition(PAT_PARTITION_ADDITIONAL, additional.Put()) != S_OK) additional = nullptr;
    for (ComPtr<IKSVariable>& v : missing) {
      LONG code = 0;
      ComPtr<IKSVariable> made;
      const LONG type = TypeOf(v.Get());
      KS_CHECK_OK(into->AddVariable(&code, type, ks_client::Bstr(NameOf(v.Get())), made.Put()));
      ++indicators;
      if (additional) KS_CHECK(additional->AddVariable(code));
      if (type & VT_SELECT) {
        LONG valueCode = 0;
        _variant_t value;
        HRESULT hr = KS_CHECK(v->GetFirstValue(&valueCode, &value, nullptr));
        while (hr == S_OK && valueCode != 0) {
          LONG given = valueCode;
          KS_CHECK(made->AddValue(value, &given));
          value.Clear();
          hr = KS_CHECK(v->GetNextValue(&valueCode, &value, nullptr));
        }
      }
    }
  }
  const LONG count = ks_client::RecordCount(from.Get());
  host.SetRange(count);
  Copier copier(false);
  // Cards go in groups, each with everything below it, so that the server
  // copies many records per call; a stop asked for while a group is copied
  // is honoured when it is done, or by the server itself while a call makes
  // room for its records or builds its indexes (see MergeHost::CopyingCards).
  constexpr LONG kGroup = 256;
  if (count > 0 && host.Aborted()) throw MergeAborted{};
  for (LONG first = 1; first <= count; first += kGroup) {
    const LONG n = std::min(kGroup, count - first + 1);
    {
      struct Copying {
        MergeHost& host;
        explicit Copying(MergeHost& h) : host(h) { host.CopyingCards(true); }
        ~Copying() { host.CopyingCards(false); }
      } copying(host);
      copier.CopyRange(from.Get(), first, n, into.Get());
    }
    for (LONG i = first; i < first + n; ++i) {
      if (cards) *cards = i;
      host.Step();
    }
    if (host.Aborted()) throw MergeAborted{};
  }
  return indicators;
}

MergeResult MergeRegisters(IKSDataset* added, IKSDataset* current, MergeHost& host) {
  MergeResult result;
  if (!added || !current) {
    result.outcome = MergeOutcome::Failed;
    result.error = E_POINTER;
    return result;
  }
  std::unique_ptr<MergeUndo> undo;
  try {
    undo = std::make_unique<MergeUndo>(current);
  } catch (const _com_error& e) {
    result.outcome = MergeOutcome::Failed;
    result.error = e.Error();
    return result;
  } catch (const std::bad_alloc&) {
    result.outcome = MergeOutcome::Failed;
    result.error = E_OUTOFMEMORY;
    return result;
  }
  try {
    result.populationChanged = MergeDemography(added, current, host);
    result.indicators = MergeAdditionalIndicators(added, current, host, &result.cards);
    return result;
  } catch (const MergeAborted&) {
    result.outcome = MergeOutcome::Aborted;
  } catch (const _com_error& e) {
    // The server ended a copy at the user's stop.
    if (e.Error() == KS_E_ABORTED) {
      result.outcome = MergeOutcome::Aborted;
    } else {
      result.outcome = MergeOutcome::Failed;
      result.error = e.Error();
    }
  } catch (const std::bad_alloc&) {
    result.outcome = MergeOutcome::Failed;
    result.error = E_OUTOFMEMORY;
  }
  if (result.outcome == MergeOutcome::Aborted) host.Stopped();
  bool restored = false;
  try {
    restored = undo->Restore();
  } catch (...) {
    restored = false;
  }
  if (restored) {
    result.cards = 0;
    result.indicators = 0;
    result.populationChanged = false;
    return result;
  }
  if (result.error == S_OK) result.error = E_FAIL;
  result.outcome = MergeOutcome::Partial;
  ComPtr<IKSMatrix> patients;
  LONG now = 0;
  if (current->GetMatrix(MATRIX_PATIENTS, patients.Put()) == S_OK && patients &&
      SUCCEEDED(patients->GetRecordsCount(&now)))
    result.cards = now > undo->Cards() ? now - undo->Cards() : 0;
  return result;
}

// --- The card fold ------------------------------------------------------------------------

void AppendMissingVectorValues(const VARIANT& source, const VARIANT& target, std::vector<LONG>& out) {
  std::vector<_variant_t> theirs = Elements(target);
  for (const _variant_t& s : Elements(source)) {
    bool present = false;
    for (const _variant_t& t : theirs)
      if (ks_client::SameValue(s, t)) {
        present = true;
        break;
      }
    if (!present) out.push_back(AsLong(s));
  }
}

void CompareVectorSections(IKSVariable* section, LONG targetYear, const std::vector<LONG>& entries) {
  if (!section || entries.empty()) return;
  ComPtr<IKSMatrix> vm = VectorMatrixOf(section);
  if (!vm) return;
  const SectionKind kind = SectionKindOf(NameOf(section));
  // The section's variables beyond the fill date, and which are multi-valued.
  std::vector<std::pair<LONG, bool>> columns;
  ForEachVariable(vm.Get(), [&](IKSVariable* v) {
    const LONG code = CodeOf(v), type = TypeOf(v);
    if (code >= 2 && !Skipped(type)) columns.emplace_back(code, (type & VT_MULTI_DATA) != 0);
  });
  // Every entry is read before anything changes: removing a target entry may
  // renumber the records behind it. A read entry forgets where it came from,
  // so storing it finds its record by value.
  std::vector<ComPtr<IKSRecord>> sources;
  for (LONG e : entries) {
    ComPtr<IKSRecord> r = NewRecord(vm.Get());
    ReadRecord(vm.Get(), e, r.Get());
    KS_CHECK(r->SetInitRecord(0));
    sources.push_back(r);
  }
  ComPtr<IKSRecord> t = NewRecord(vm.Get());
  auto value = [](IKSRecord* r, LONG code) {
    _variant_t v;
    KS_CHECK(r->GetData(code, &v));
    return v;
  };
  auto text = [](IKSRecord* r, LONG code) {
    _variant_t v;
    KS_CHECK(r->GetDataByValue(code, &v));
    return v;
  };
  auto readTarget = [&](LONG i) {
    _variant_t ref;
    KS_CHECK(section->GetDataByIndex(targetYear, i, &ref));
    ReadRecord(vm.Get(), AsLong(ref), t.Get());
  };
  for (ComPtr<IKSRecord>& sp : sources) {
    IKSRecord* s = sp.Get();
    LONG n = 0;
    KS_CHECK(section->GetDataCount(targetYear, &n));
    const auto [found, append] = MatchSectionEntry(
        kind, columns, n, readTarget, [&](LONG code) { return value(t.Get(), code); },
        [&](LONG code) { return text(t.Get(), code); }, [&](LONG code) { return value(s, code); },
        [&](LONG code) { return text(s, code); },
        // S takes T's value of `code` when it has none.
        [&](LONG code) {
          if (!IsEmpty(value(s, code))) return;
          _variant_t v = value(t.Get(), code);
          if (!IsEmpty(v)) KS_CHECK(s->SetData(code, v));
        },
        [&](LONG code) {
          for (const _variant_t& v : Elements(value(t.Get(), code))) KS_CHECK(s->AddData(code, v));
        });
    if (found) KS_CHECK_OK(section->RemoveDataByIndex(targetYear, found));
    if (append) {
      HRESULT hr = section->SetVectorRecord(targetYear, s);
      if (hr != KS_S_EMPTY_ARGUMENT) KS_CHECK_OK(hr);
    }
  }
}

void MergeCardRecords(IKSMatrix* patients, LONG source, LONG target) {
  if (!patients || source == target) return;
  ComPtr<IKSRecord> from = NewRecord(patients);
  ComPtr<IKSRecord> into = NewRecord(patients);
  ReadRecord(patients, source, from.Get());
  ReadRecord(patients, target, into.Get());
  auto cell = [](IKSRecord* r, LONG code, _variant_t* v) { return r->GetData(code, v); };
  _variant_t fromDate, intoDate;
  KS_CHECK(cell(from.Get(), PAT_REGISTRATION_DATE, &fromDate));
  KS_CHECK(cell(into.Get(), PAT_REGISTRATION_DATE, &intoDate));
  const bool targetLater = TargetLater(fromDate, intoDate);
  std::map<LONG, ComPtr<IKSVariable>> variables;
  for (LONG code = 1; code <= kLastGeneralCode; ++code) {
    ComPtr<IKSVariable> v;
    if (patients->GetVariable(code, v.Put()) == S_OK && v) variables[code] = v;
  }
  for (auto& [code, v] : variables) {
    const LONG type = TypeOf(v.Get());
    if (Skipped(type) || (type & VT_VALUES_VECTOR)) continue;
    if (targetLater && code == PAT_REGISTRATION_DATE) continue;
    _variant_t mine, theirs;
    if (FAILED(cell(into.Get(), code, &mine))) {
      if (!targetLater) break;
      continue;
    }
    KS_CHECK(cell(from.Get(), code, &theirs));
    TakeGeneral(v.Get(), type, target, mine, theirs, targetLater);
  }

  // The card's further indicators (the benefit category, indicators users
  // added): the target keeps its own values and takes those it lacks, so the
  // source card can be deleted without losing any.
  ForEachVariable(patients, [&](IKSVariable* v) {
    const LONG code = CodeOf(v), type = TypeOf(v);
    if (code <= kLastFixedCode || Skipped(type) || (type & VT_VALUES_VECTOR)) return;
    TakeMissing(v, type, source, target);
  });

  // Yearly records.
  ComPtr<IKSVariable> years = ks_client::Variable(patients, PAT_DYNAMICS);
  _variant_t fromYears, intoYears;
  KS_CHECK(years->GetData(source, &fromYears));
  KS_CHECK(years->GetData(target, &intoYears));
  std::vector<LONG> sourceYears = Refs(fromYears), targetYears = Refs(intoYears);
  if (sourceYears.empty()) return;
  ComPtr<IKSMatrix> dynamics = VectorMatrixOf(years.Get());
  if (!dynamics) ks_client::Raise(KS_E_BROKEN_LINK, {}, __FILE__, __LINE__);
  // A year the target lacks is copied under it whole (the copy has entries of
  // its own, so the source card can go without taking them along).
  Copier copier(true);
  ComPtr<IKSVariable> yearVariable = ks_client::Variable(dynamics.Get(), DYN_YEAR);
  auto yearOf = [&](LONG record) {
    _variant_t v;
    KS_CHECK(yearVariable->GetData(record, &v));
    return v;
  };
  std::vector<std::pair<LONG, LONG>> pairs;  // (source year, equal target year)
  for (LONG ys : sourceYears) {
    const _variant_t y = yearOf(ys);
    bool matched = false;
    for (LONG yt : targetYears)
      if (ks_client::SameValue(yearOf(yt), y)) {
        matched = true;
        pairs.emplace_back(ys, yt);
      }
    if (!matched) {
      copier.Copy(dynamics.Get(), ys, dynamics.Get(), target);
    }
  }
  if (pairs.empty()) return;
  std::vector<ComPtr<IKSVariable>> sections, plain;
  ForEachVariable(dynamics.Get(), [&](IKSVariable* v) {
    const LONG code = CodeOf(v), type = TypeOf(v);
    if (code == DYN_YEAR || Skipped(type)) return;
    if (type & VT_VALUES_VECTOR) {
      sections.emplace_back(v);
    } else {
      plain.emplace_back(v);
    }
  });
  for (auto [ys, yt] : pairs) {
    for (ComPtr<IKSVariable>& section : sections) {
      _variant_t mine, theirs;
      KS_CHECK(section->GetData(ys, &theirs));
      if (IsEmpty(theirs)) continue;
      KS_CHECK(section->GetData(yt, &mine));
      if (IsEmpty(mine)) {
        StoreEntries(section.Get(), ys, yt, 1, static_cast<LONG>(Refs(theirs).size()));
        continue;
      }
      std::vector<LONG> entries;
      AppendMissingVectorValues(theirs, mine, entries);
      CompareVectorSections(section.Get(), yt, entries);
    }
    // Plain values of the year: the target keeps its own and takes what it
    // lacks, so nothing of the source year is lost.
    for (ComPtr<IKSVariable>& v : plain) TakeMissing(v.Get(), TypeOf(v.Get()), ys, yt);
  }
}

// --- The fold of many cards ---------------------------------------------------------------

namespace {

// One section (a vector variable of the yearly records) as the fold merges
// its entries, looked up once for many folds.
struct SectionFold {
  using Kind = SectionKind;

  explicit SectionFold(IKSVariable* v) : section(v), code(CodeOf(v)) {
    vm = VectorMatrixOf(v);
    if (!vm) return;
    kind = SectionKindOf(NameOf(v));
    // The section's variables beyond the fill date, and which are
    // multi-valued.
    std::map<LONG, LONG> types;
    ForEachVariable(vm.Get(), [&](IKSVariable* var) {
      const LONG code = CodeOf(var), type = TypeOf(var);
      types.emplace(code, type);
      vars.emplace(code, var);
      if (code >= 2 && !Skipped(type)) columns.emplace_back(code, (type & VT_MULTI_DATA) != 0);
    });
    // The cells of a target entry are read from the variables, and the
    // records the source entries are read into serve again, when every
    // variable the rule reads or fills is there and is neither computed nor
    // a back link: a record read whole leaves a computed cell it does not
    // recalculate as it was, so only cells the read sets may be looked at
    // or filled.
    std::vector<LONG> used;
    switch (kind) {
      case Kind::Drugs: used = {1, 3, 4, 5}; break;
      case Kind::Complications: used = {2, 3, 4}; break;
      case Kind::Disability: used = {1, 2, 3, 4, 5}; break;
      case Kind::Other:
        used = {1};
        for (auto [code, multi] : columns) used.push_back(code);
        break;
    }
    direct = std::all_of(used.begin(), used.end(), [&](LONG code) {
      auto it = types.find(code);
      return it != types.end() && !Skipped(it->second);
    });
    if (vm->QueryInterface(IKSRecordShare::kIid, reinterpret_cast<void**>(sharer.Put())) != S_OK) sharer = nullptr;
    // The cells every comparison reads, fetched ahead for the entries of
    // one merge.
    switch (kind) {
      case Kind::Drugs: compared = {1, 3}; break;
      case Kind::Complications: compared = {2, 3, 4}; break;
      case Kind::Disability: compared = {1, 2}; break;
      case Kind::Other: compared = {1}; break;
    }
    if (vm->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(fetcher.Put())) != S_OK) fetcher = nullptr;
  }

  // Starts fetching the compared cells of the target entries `targets` and
  // of the source entries `entries` (a hint: nothing is read or changed).
  void Prefetch(const std::vector<LONG>& targets, const std::vector<LONG>& entries) {
    if (!fetcher || compared.empty()) return;
    const auto codes = static_cast<LONG>(compared.size());
    fetcher->PrefetchCells(codes, compared.data(), static_cast<LONG>(targets.size()), targets.data());
    fetcher->PrefetchCells(codes, compared.data(), static_cast<LONG>(entries.size()), entries.data());
  }

  // A detached record of the section's matrix for the k-th source entry of
  // one merge: made once and read over again (a read sets every cell the
  // fold looks at or stores).
  IKSRecord* Spare(std::size_t k) {
    if (!direct) {
      if (fresh.size() <= k) fresh.resize(k + 1);
      fresh[k] = NewRecord(vm.Get());
      return fresh[k].Get();
    }
    while (spare.size() <= k) spare.push_back(NewRecord(vm.Get()));
    return spare[k].Get();
  }

  ComPtr<IKSVariable> section;
  LONG code = 0;  // the section's code among the yearly records' variables
  ComPtr<IKSMatrix> vm;
  Kind kind = Kind::Other;
  bool direct = false;
  std::vector<std::pair<LONG, bool>> columns;
  std::map<LONG, ComPtr<IKSVariable>> vars;
  std::vector<ComPtr<IKSRecord>> spare, fresh;
  ComPtr<IKSRecordShare> sharer;  // null once the server said it cannot
  std::vector<LONG> compared;
  ComPtr<IKSRecordCopy> fetcher;  // null where the matrix fetches no cells ahead
  // The source entries of one merge: the record, and the detached record it
  // was read into (null while its cells are read from the variables). Kept
  // for its room.
  struct Source {
    LONG record = 0;
    IKSRecord* read = nullptr;
  };
  std::vector<Source> sources;
};

void MergeSectionEntries(SectionFold& f, LONG targetYear, const std::vector<LONG>& entries) {
  if (entries.empty() || !f.vm) return;
  IKSVariable* section = f.section.Get();
  IKSMatrix* vm = f.vm.Get();
  // Every entry is read before anything changes: removing a target entry may
  // renumber the records behind it. A read entry forgets where it came from,
  // so storing it finds its record by value. While the section's matrix
  // holds back the entries the fold releases (the duplicate check), no
  // record moves or changes: an entry is read into a detached record only
  // when a value of the target is added to it, its values are read from the
  // variables until then, and one stored as it was read is referred to by
  // the server as the detached record would be (IKSRecordShare).
  LONG flags = 0;
  KS_CHECK(vm->GetFlags(&flags));
  const bool lazy = f.direct && f.sharer && (flags & MF_KEEP_RELEASED);
  std::vector<SectionFold::Source>& sources = f.sources;
  sources.assign(entries.size(), {});
  auto read = [&](std::size_t k) {
    SectionFold::Source& src = sources[k];
    if (src.read) return src.read;
    src.read = f.Spare(k);
    ReadRecord(vm, src.record, src.read);
    KS_CHECK(src.read->SetInitRecord(0));
    return src.read;
  };
  for (std::size_t k = 0; k < entries.size(); ++k) {
    sources[k].record = entries[k];
    if (!lazy) read(k);
  }
  auto cellOf = [&](LONG record, LONG code, bool byValue) {
    _variant_t v;
    auto it = f.vars.find(code);
    if (it != f.vars.end()) KS_CHECK(byValue ? it->second->GetDataByValue(record, &v) : it->second->GetData(record, &v));
    return v;
  };
  auto sValue = [&](std::size_t k, LONG code) {
    if (!sources[k].read) return cellOf(sources[k].record, code, false);
    _variant_t v;
    KS_CHECK(sources[k].read->GetData(code, &v));
    return v;
  };
  auto sText = [&](std::size_t k, LONG code) {
    if (!sources[k].read) return cellOf(sources[k].record, code, true);
    _variant_t v;
    KS_CHECK(sources[k].read->GetDataByValue(code, &v));
    return v;
  };
  // The target entry being compared: its record number, read whole into `t`
  // only for a section whose cells are not read from the variables.
  ComPtr<IKSRecord> t = f.direct ? nullptr : NewRecord(vm);
  LONG tRecord = 0;
  auto readTarget = [&](LONG i) {
    _variant_t ref;
    KS_CHECK(section->GetDataByIndex(targetYear, i, &ref));
    tRecord = AsLong(ref);
    if (!f.direct) ReadRecord(vm, tRecord, t.Get());
  };
  auto tValue = [&](LONG code) {
    if (f.direct) return cellOf(tRecord, code, false);
    _variant_t v;
    KS_CHECK(t->GetData(code, &v));
    return v;
  };
  auto tText = [&](LONG code) {
    if (f.direct) return cellOf(tRecord, code, true);
    _variant_t v;
    KS_CHECK(t->GetDataByValue(code, &v));
    return v;
  };
  for (std::size_t k = 0; k < sources.size(); ++k) {
    LONG n = 0;
    KS_CHECK(section->GetDataCount(targetYear, &n));
    const auto [found, append] = MatchSectionEntry(
        f.kind, f.columns, n, readTarget, tValue, tText, [&](LONG code) { return sValue(k, code); },
        [&](LONG code) { return sText(k, code); },
        // S takes T's value of `code` when it has none.
        [&](LONG code) {
          if (!IsEmpty(sValue(k, code))) return;
          _variant_t v = tValue(code);
          if (!IsEmpty(v)) KS_CHECK(read(k)->SetData(code, v));
        },
        [&](LONG code) {
          for (const _variant_t& v : Elements(tValue(code))) KS_CHECK(read(k)->AddData(code, v));
        });
    if (found) KS_CHECK_OK(section->RemoveDataByIndex(targetYear, found));
    if (!append) continue;
    if (!sources[k].read && f.sharer) {
      LONG placed = 0, done = 0;
      const HRESULT hr =
          f.sharer->ShareRecords(section, targetYear, 1, &sources[k].record, KS_SHARE_AS_NEW, &placed, &done);
      if (hr == E_NOTIMPL) {
        f.sharer = nullptr;
      } else {
        KS_CHECK_OK(hr);
        if (done == 1) continue;
      }
    }
    HRESULT hr = section->SetVectorRecord(targetYear, read(k));
    if (hr != KS_S_EMPTY_ARGUMENT) KS_CHECK_OK(hr);
  }
}

}  // namespace

// What the folds of one register look up once: the variables of the cards
// and of the yearly records, the sections, the copier's plans and the
// detached records.
struct CardFolder::State {
  explicit State(IKSMatrix* m) : patients(m), copier(true, true) {
    for (LONG code = 1; code <= kLastGeneralCode; ++code) {
      ComPtr<IKSVariable> v;
      if (m->GetVariable(code, v.Put()) == S_OK && v) {
        general.push_back({code, TypeOf(v.Get()), v});
        if (code == PAT_REGISTRATION_DATE) registrationDate = v;
      }
    }
    ForEachVariable(m, [&](IKSVariable* v) {
      const LONG code = CodeOf(v), type = TypeOf(v);
      if (code <= kLastFixedCode || Skipped(type) || (type & VT_VALUES_VECTOR)) return;
      further.push_back({code, type, v});
    });
    years = ks_client::Variable(m, PAT_DYNAMICS);
    if (m->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(cardRefs.Put())) != S_OK) cardRefs = nullptr;
    for (const Var& g : general)
      if (!Skipped(g.type) && !(g.type & VT_VALUES_VECTOR)) cardCodes.push_back(g.code);
    for (const Var& f : further) cardCodes.push_back(f.code);
    cardCodes.push_back(PAT_DYNAMICS);
  }

  // The references of vector variable `v` (code `code`) of `matrix` in
  // records a and b, into refsA and refsB: in one call without VARIANTs
  // through `reader` where the matrix gives one, else through GetData.
  void ReadRefs(IKSRecordCopy* reader, IKSVariable* v, LONG code, LONG a, LONG b, std::vector<LONG>& refsA,
                std::vector<LONG>& refsB) {
    if (reader) {
      const LONG records[2] = {a, b};
      LONG counts[2] = {0, 0}, total = 0;
      if (refBuffer.size() < 64) refBuffer.resize(64);
      HRESULT hr = reader->ReadVectorRefs(code, 2, records, counts, refBuffer.data(),
                                          static_cast<LONG>(refBuffer.size()), &total);
      if (hr == S_FALSE) {
        refBuffer.resize(static_cast<std::size_t>(total));
        hr = reader->ReadVectorRefs(code, 2, records, counts, refBuffer.data(), static_cast<LONG>(refBuffer.size()),
                                    &total);
      }
      if (hr == S_OK) {
        refsA.assign(refBuffer.begin(), refBuffer.begin() + counts[0]);
        refsB.assign(refBuffer.begin() + counts[0], refBuffer.begin() + counts[0] + counts[1]);
        return;
      }
      if (FAILED(hr)) KS_CHECK_OK(hr);
    }
    _variant_t va, vb;
    KS_CHECK(v->GetData(a, &va));
    KS_CHECK(v->GetData(b, &vb));
    Refs(va, refsA);
    Refs(vb, refsB);
  }

  // The references of every section in yearly records a and b into
  // sectionRefs (per section those of a, then those of b; sectionCounts and
  // sectionStarts per section), in one call; false, with nothing read,
  // where the yearly records do not read them so.
  bool ReadSectionRefs(LONG a, LONG b) {
    if (!yearRefs || sections.empty() || sectionsApart < 0) return false;
    if (sectionsApart == 0) {
      sectionsApart = -1;
      // Read ahead only where every section has a matrix of its own: a
      // record that one section's merge removes moves the records behind
      // it, and the references to them, in its own matrix alone.
      std::vector<IKSMatrix*> matrices;
      for (const std::unique_ptr<SectionFold>& f : sections) {
        if (!f->vm || std::find(matrices.begin(), matrices.end(), f->vm.Get()) != matrices.end()) return false;
        matrices.push_back(f->vm.Get());
      }
      for (const std::unique_ptr<SectionFold>& f : sections) sectionCodes.push_back(f->code);
      sectionsApart = 1;
    }
    const LONG records[2] = {a, b};
    const LONG n = static_cast<LONG>(sectionCodes.size());
    sectionCounts.resize(2 * sectionCodes.size());
    if (sectionRefs.size() < 256) sectionRefs.resize(256);
    LONG total = 0;
    HRESULT hr = yearRefs->ReadManyVectorRefs(n, sectionCodes.data(), 2, records, sectionCounts.data(),
                                              sectionRefs.data(), static_cast<LONG>(sectionRefs.size()), &total);
    if (hr == S_FALSE) {
      sectionRefs.resize(static_cast<std::size_t>(total));
      hr = yearRefs->ReadManyVectorRefs(n, sectionCodes.data(), 2, records, sectionCounts.data(), sectionRefs.data(),
                                        total, &total);
    }
    if (hr != S_OK) {
      if (FAILED(hr)) KS_CHECK_OK(hr);
      return false;
    }
    sectionStarts.resize(sectionCodes.size());
    LONG start = 0;
    for (std::size_t k = 0; k < sectionCodes.size(); ++k) {
      sectionStarts[k] = start;
      start += sectionCounts[2 * k] + sectionCounts[2 * k + 1];
    }
    return true;
  }

  // The yearly records' side, at the first card that has yearly records.
  void Years() {
    if (yearsReady) return;
    dynamics = VectorMatrixOf(years.Get());
    if (!dynamics) ks_client::Raise(KS_E_BROKEN_LINK, {}, __FILE__, __LINE__);
    yearVariable = ks_client::Variable(dynamics.Get(), DYN_YEAR);
    if (dynamics->QueryInterface(IKSRecordCopy::kIid, reinterpret_cast<void**>(yearRefs.Put())) != S_OK)
      yearRefs = nullptr;
    ForEachVariable(dynamics.Get(), [&](IKSVariable* v) {
      const LONG code = CodeOf(v), type = TypeOf(v);
      if (code == DYN_YEAR || Skipped(type)) return;
      if (type & VT_VALUES_VECTOR) {
        sections.push_back(std::make_unique<SectionFold>(v));
      } else {
        plain.push_back({code, type, v});
      }
    });
    yearsReady = true;
  }

  struct Var {
    LONG code;
    LONG type;
    ComPtr<IKSVariable> v;
  };
  IKSMatrix* patients;
  Copier copier;
  ComPtr<IKSVariable> registrationDate;
  std::vector<Var> general, further, plain;
  ComPtr<IKSVariable> years, yearVariable;
  ComPtr<IKSMatrix> dynamics;
  std::vector<std::unique_ptr<SectionFold>> sections;
  bool yearsReady = false;
  // The references of the cards' and of the yearly records' vector
  // variables read without VARIANTs (null where the matrix gives none).
  ComPtr<IKSRecordCopy> cardRefs, yearRefs;
  std::vector<LONG> refBuffer, theirRefs, myRefs;
  // The codes of the cards' cells every fold reads (fetched ahead).
  std::vector<LONG> cardCodes;
  // The references of every section of two yearly records read at once.
  // `sectionsApart` 0 before the first read, 1 when every section has a
  // matrix of its own, -1 when not (each section's read just before its
  // merge).
  int sectionsApart = 0;
  std::vector<LONG> sectionCodes, sectionCounts, sectionStarts, sectionRefs;
  // Lists of one fold, kept for their room.
  std::vector<LONG> sourceYears, targetYears, placed, entries;
  std::vector<_variant_t> theirYears;
  std::vector<std::pair<LONG, LONG>> yearPairs;
};

CardFolder::CardFolder(IKSMatrix* patients) {
  if (patients) state_ = std::make_unique<State>(patients);
}

CardFolder::~CardFolder() = default;

void CardFolder::Fold(LONG source, LONG target) {
  if (!state_ || source == target) return;
  State& s = *state_;
  // The general data are read from the variables, not from the cards read
  // whole: the same cells (none of them is computed).
  if (source < 1 || source > ks_client::RecordCount(s.patients) || target < 1 ||
      target > ks_client::RecordCount(s.patients))
    ks_client::Raise(KS_E_BAD_INDEX, {}, __FILE__, __LINE__);
  // The cells of both cards read below, fetched ahead together.
  if (s.cardRefs && !s.cardCodes.empty()) {
    const LONG cards[2] = {source, target};
    s.cardRefs->PrefetchCells(static_cast<LONG>(s.cardCodes.size()), s.cardCodes.data(), 2, cards);
  }
  _variant_t fromDate, intoDate;
  if (s.registrationDate) {
    KS_CHECK(s.registrationDate->GetData(source, &fromDate));
    KS_CHECK(s.registrationDate->GetData(target, &intoDate));
  }
  const bool targetLater = TargetLater(fromDate, intoDate);
  for (State::Var& g : s.general) {
    const LONG code = g.code, type = g.type;
    IKSVariable* v = g.v.Get();
    if (Skipped(type) || (type & VT_VALUES_VECTOR)) continue;
    if (targetLater && code == PAT_REGISTRATION_DATE) continue;
    _variant_t mine, theirs;
    KS_CHECK(v->GetData(target, &mine));
    KS_CHECK(v->GetData(source, &theirs));
    TakeGeneral(v, type, target, mine, theirs, targetLater);
  }

  // The card's further indicators (the benefit category, indicators users
  // added): the target keeps its own values and takes those it lacks, so the
  // source card can be deleted without losing any.
  for (State::Var& f : s.further) TakeMissing(f.v.Get(), f.type, source, target);

  // Yearly records. The lists are the folder's, their room kept from one
  // pair to the next.
  std::vector<LONG>& sourceYears = s.sourceYears;
  std::vector<LONG>& targetYears = s.targetYears;
  s.ReadRefs(s.cardRefs.Get(), s.years.Get(), PAT_DYNAMICS, source, target, sourceYears, targetYears);
  if (sourceYears.empty()) return;
  s.Years();
  IKSMatrix* dynamics = s.dynamics.Get();
  // A year the target lacks is copied under it whole (the copy has entries of
  // its own, so the source card can go without taking them along).
  auto yearOf = [&](LONG record) {
    _variant_t v;
    KS_CHECK(s.yearVariable->GetData(record, &v));
    return v;
  };
  std::vector<_variant_t>& theirYears = s.theirYears;
  theirYears.clear();
  for (LONG yt : targetYears) theirYears.push_back(yearOf(yt));
  std::vector<std::pair<LONG, LONG>>& pairs = s.yearPairs;  // (source year, equal target year)
  pairs.clear();
  for (LONG ys : sourceYears) {
    const _variant_t y = yearOf(ys);
    bool matched = false;
    for (std::size_t k = 0; k < targetYears.size(); ++k)
      if (ks_client::SameValue(theirYears[k], y)) {
        matched = true;
        pairs.emplace_back(ys, targetYears[k]);
      }
    if (!matched) {
      s.copier.Copy(dynamics, ys, dynamics, target);
    }
  }
  if (pairs.empty()) return;
  for (auto [ys, yt] : pairs) {
    // The references of every section of both years in one call where the
    // yearly records read them so: a section's merge changes no other
    // section's references, nor the source year's.
    const bool allRead = s.ReadSectionRefs(ys, yt);
    for (std::size_t k = 0; k < s.sections.size(); ++k) {
      std::unique_ptr<SectionFold>& f = s.sections[k];
      IKSVariable* section = f->section.Get();
      std::vector<LONG>& theirs = s.theirRefs;
      std::vector<LONG>& mine = s.myRefs;
      if (allRead) {
        const LONG* at = s.sectionRefs.data() + s.sectionStarts[k];
        theirs.assign(at, at + s.sectionCounts[2 * k]);
        mine.assign(at + s.sectionCounts[2 * k], at + s.sectionCounts[2 * k] + s.sectionCounts[2 * k + 1]);
      } else {
        s.ReadRefs(s.yearRefs.Get(), section, f->code, ys, yt, theirs, mine);
      }
      if (theirs.empty()) continue;
      if (mine.empty()) {
        // Each entry read and stored under the target year: the server
        // refers to the same records (those it leaves go one by one).
        const std::vector<LONG>& refs = theirs;
        const LONG count = static_cast<LONG>(refs.size());
        LONG k = 1;
        if (f->sharer) {
          std::vector<LONG>& placed = s.placed;
          placed.assign(refs.size(), 0);
          LONG done = 0;
          const HRESULT hr =
              f->sharer->ShareRecords(section, yt, count, refs.data(), KS_SHARE_AS_READ, placed.data(), &done);
          if (hr == E_NOTIMPL && done == 0) {
            f->sharer = nullptr;
          } else {
            KS_CHECK_OK(hr);
            k = done + 1;
          }
        }
        StoreEntries(section, ys, yt, k, count);
        continue;
      }
      // The source entries the target year does not refer to already.
      std::vector<LONG>& entries = s.entries;
      entries.clear();
      for (LONG e : theirs)
        if (std::find(mine.begin(), mine.end(), e) == mine.end()) entries.push_back(e);
      if (!entries.empty()) f->Prefetch(mine, entries);
      MergeSectionEntries(*f, yt, entries);
    }
    // Plain values of the year: the target keeps its own and takes what it
    // lacks, so nothing of the source year is lost.
    for (State::Var& p : s.plain) TakeMissing(p.v.Get(), p.type, ys, yt);
  }
}

}  // namespace import_export
