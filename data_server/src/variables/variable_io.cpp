// CKSVariable: loading, saving and rereading its storage element
// "m<matrix>v<variable>" (layouts in variable_storage.h). The cells' own
// stream work ("data", "ind", "newdata") is in block_window.cpp.
//
// Every count read here is checked against the bytes left in its stream
// before anything is sized by it (stream_io.h); a short or inconsistent
// stream is a format error (ks_format::kFormatError).
#include <algorithm>
#include <unordered_map>

#include "ks_interfaces/ks_results.h"
#include "streams/storage_elements.h"
#include "variables/variable.h"
#include "text/text.h"

namespace tessel {
namespace {

// The smallest "values" entry: code, flags, a null formula and a one-byte
// VARIANT.
constexpr std::size_t kMinValueEntryBytes = 4 + 4 + 4 + 2 + 1;

CVariableDesc ReadDesc(IStorage* stg) {
  ComPtr<IStream> d = OpenStreamOf(stg, ks_format::kDescStream);
  CStreamIO in(d, ks_format::kDescStream);
  CVariableDesc desc;
  desc.Read(in);
  return desc;
}

// The stored dictionary entries in their order. An entry whose code
// is not positive or repeats is dropped, and one whose value is empty or
// does not convert to the base type is kept as a zero value, so that one
// bad entry never fails the load of a register. `dropped` tells whether an
// entry was left out, so that the caller has the smaller dictionary written
// again: a "desc" saved later with the smaller count must never stand
// beside the longer "values" it counts.
std::vector<CValueEntry> ReadValues(IStorage* stg, LONG count, LONG baseType, bool* dropped = nullptr) {
  std::vector<CValueEntry> entries;
  if (count <= 0) return entries;
  ComPtr<IStream> s = OpenStreamOf(stg, ks_format::kValuesStream);
  CStreamIO in(s, ks_format::kValuesStream);
  if (static_cast<ULONGLONG>(count) > in.Remaining() / kMinValueEntryBytes)
    in.Fail(std::to_string(count) + " dictionary entries do not fit in the stream");
  entries.reserve(static_cast<std::size_t>(count));
  std::unordered_map<LONG, bool> seen;
  for (LONG i = 0; i < count; ++i) {
    CValueEntry e;
    e.code = in.ReadI4();
    e.flags = in.ReadI4();
    e.formula = in.ReadBstr();
    _variant_t stored;
    in.ReadVariant(&stored);
    if (e.code <= 0 || !seen.emplace(e.code, true).second) {
      if (dropped) *dropped = true;
      continue;
    }
    if (stored.vt == VT_EMPTY || FAILED(CValueDictionary::Convert(baseType, stored, &e.value)))
      CValueDictionary::Convert(baseType, _variant_t(), &e.value);
    if (e.formula.length() == 0) e.formula = _bstr_t();
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

void CKSVariable::Load(IStorage* work) { Load(work, {}); }

void CKSVariable::Load(IStorage* work, const std::function<void(double share)>& read) {
  ComPtr<IStorage> stg = OpenStorageOf(work, storageName_.c_str());
  CVariableDesc desc = ReadDesc(stg);
  const LONG base = desc.type & VT_TYPE_MASK;
  CValueDictionary dict;
  bool dropped = false;
  if ((desc.type & VT_SELECT) && CValueDictionary::VarTypeOf(base) != VT_EMPTY)
    for (CValueEntry& e : ReadValues(stg, desc.valuesCount, base, &dropped)) dict.Insert(std::move(e));

  const LONG blockSize = cells_.BlockSize();
  desc_ = std::move(desc);
  dict_ = std::move(dict);
  enumerating_ = false;
  FollowType();
  cells_.Reset(desc_.recordCount, (desc_.flags & VF_FULL_LOADING) ? 0 : blockSize, stg);
  desc_.flags &= ~(VF_MODIFIED_DESC | VF_MODIFIED_VALUES | VF_MODIFIED_DATA);
  // Entries were left out: the dictionary and its count are written anew
  // with the next save.
  if (dropped) desc_.flags |= VF_MODIFIED_VALUES | VF_MODIFIED_DESC;
  // Computed data are never current after a load.
  if (IsComputed()) desc_.flags |= VF_RECALCULATE;
  calcFailure_ = S_OK;
  resultKept_ = false;
  unsaved_ = false;
  invalidatedUsers_ = 0;

  const LONG n = desc_.recordCount;
  if (n > 0) {
    const LONG cellType = CellType();
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    if (cellType == 0) in.Fail("records of a type that has no cells");
    const std::size_t w = FixedSlotWidth(cellType);
    if (static_cast<ULONGLONG>(n) > in.Remaining() / (w ? w : 1))
      in.Fail(std::to_string(n) + " records do not fit in the stream");
    data = nullptr;
    if (IsWhole())
      LoadAll(read);
    else
      cells_.CheckStored(read);
  }
}

ULONGLONG CKSVariable::LoadCost(IStorage* work, const char16_t* storageName) {
  const ULONGLONG bytes = ElementBytes(work, storageName);
  ComPtr<IStorage> stg;
  if (FAILED(work->OpenStorage(storageName, nullptr, ks_format::kElementMode, nullptr, 0, stg.Put()))) return bytes;
  try {
    const CVariableDesc desc = ReadDesc(stg);
    const LONG cellType = CellTypeOf(desc.type);
    if (cellType != 0 && FixedSlotWidth(cellType) == 0 && desc.recordCount > 0)
      return bytes + static_cast<ULONGLONG>(desc.recordCount) * kVaryingCellCost;
  } catch (const CFormatError&) {
  } catch (const _com_error&) {
  }
  return bytes;
}

void CKSVariable::Save(IStorage* work) {
  if (!IsModified() && !cells_.IndexStale()) {
    ReleaseStorage();
    return;
  }
  if (!cells_.HasStorage()) cells_.UseStorage(OpenOrCreateStorage(work, storageName_.c_str()));
  IStorage* stg = Storage();
  try {
    // Leftovers of a rewrite that failed half way hold old records, which
    // must not survive in a saved file.
    stg->DestroyElement(ks_format::kOldDataStream);
    stg->DestroyElement(ks_format::kNewDataStream);
    cells_.Flush();
    if (desc_.flags & VF_MODIFIED_VALUES) {
      DestroyIfPresent(stg, ks_format::kValuesStream);
      if ((desc_.type & VT_SELECT) && !dict_.Empty()) {
        ComPtr<IStream> s;
        COM_CHECK(stg->CreateStream(ks_format::kValuesStream, ks_format::kElementMode, 0, 0, s.Put()));
        CStreamIO out(s, ks_format::kValuesStream);
        for (LONG code : dict_.Codes()) {
          const CValueEntry* e = dict_.Find(code);
          out.WriteI4(e->code);
          out.WriteI4(e->flags);
          out.WriteBstr(e->formula.GetBSTR());
          // Dates are stored as their doubles.
          if (e->value.vt == VT_DATE) {
            out.WriteVariant(_variant_t(e->value.dblVal));
          } else {
            out.WriteVariant(e->value);
          }
        }
        out.Finish();
      }
      desc_.flags &= ~VF_MODIFIED_VALUES;
    }
    if (desc_.flags & VF_MODIFIED_DESC) {
      desc_.flags &= ~VF_MODIFIED_DESC;
      desc_.users = UsersCount();
      desc_.recordCount = cells_.Records();
      desc_.valuesCount = (desc_.type & VT_SELECT) ? static_cast<LONG>(dict_.Count()) : 0;
      DestroyIfPresent(stg, ks_format::kDescStream);
      ComPtr<IStream> d;
      COM_CHECK(stg->CreateStream(ks_format::kDescStream, ks_format::kElementMode, 0, 0, d.Put()));
      CStreamIO out(d, ks_format::kDescStream);
      desc_.Write(out);
      out.Finish();
    }
  } catch (...) {
    desc_.flags |= VF_MODIFIED_DESC;
    ReleaseStorage();
    throw;
  }
  ReleaseStorage();
  cells_.ClearWritten();
  unsaved_ = false;
}

void CKSVariable::DestroyStorage(IStorage* work) {
  ReleaseStorage();
  cells_.Forget();
  HRESULT hr = work->DestroyElement(storageName_.c_str());
  if (FAILED(hr) && hr != STG_E_FILENOTFOUND) COM_THROW(hr);
}

void CKSVariable::ReadForReload(IStorage* work, Reloaded* staged) {
  staged->active = false;
  if (IsComputed()) return;
  ComPtr<IStorage> stg = OpenStorageOf(work, storageName_.c_str());
  CVariableDesc stored = ReadDesc(stg);
  staged->recordCount = stored.recordCount;
  staged->flagsEx = stored.flagsEx;
  staged->dictionary = dict_;
  staged->stateBits = 0;
  // The stored dictionary merges into the current one: each stored value
  // gets the code the current dictionary has for it (added when missing),
  // and the cells are translated through the map of stored to current codes.
  std::unordered_map<LONG, LONG> map;
  const LONG base = desc_.type & VT_TYPE_MASK;
  const bool select = (desc_.type & VT_SELECT) && CValueDictionary::VarTypeOf(base) != VT_EMPTY;
  // The fresh copy gets this variable's dictionary (its "desc" is written
  // with this dictionary's count), whatever the file's "values" hold.
  if (select) staged->stateBits |= VF_MODIFIED_VALUES;
  if (select && (stored.type & VT_SELECT)) {
    const bool unique = !(desc_.flags & VF_NOT_UNIQUE_VALUE);
    for (const CValueEntry& e : ReadValues(stg, stored.valuesCount, stored.type & VT_TYPE_MASK)) {
      LONG code = 0;
      _variant_t value;
      if (!CValueDictionary::IsZero(e.value) &&
          SUCCEEDED(CValueDictionary::Convert(base, e.value, &value)) && !CValueDictionary::IsZero(value)) {
        code = unique ? staged->dictionary.FindEqual(value) : 0;
        if (code == 0) {
          CValueEntry added;
          added.code = staged->dictionary.NextFreeCode();
          added.value = std::move(value);
          code = added.code;
          staged->dictionary.Insert(std::move(added));
          staged->stateBits |= VF_MODIFIED_VALUES;
        }
      }
      if (code != e.code) map[e.code] = code;
    }
  }
  const LONG cellType = CellType();
  std::unique_ptr<CColumn> column = MakeColumn(cellType);
  if (!column) COM_THROW(KS_E_BAD_TYPE);
  if (stored.recordCount > 0) {
    if (CellTypeOf(stored.type) != cellType) COM_THROW(KS_E_STRUCTURE_CHANGED);
    ComPtr<IStream> data = OpenStreamOf(stg, ks_format::kDataStream);
    CStreamIO in(data, ks_format::kDataStream);
    column->Read(in, static_cast<std::size_t>(stored.recordCount));
    if (!map.empty() && (cellType == CT_LONG || cellType == CT_LONG_VECTOR)) {
      CCellValue cell;
      for (std::size_t i = 0; i < column->Size(); ++i) {
        column->Get(i, &cell);
        if (cell.State() & CF_EMPTY) continue;
        std::vector<LONG> codes = cell.Type() == CT_LONG ? std::vector<LONG>{cell.LongValue()} : cell.LongVector();
        bool changed = false;
        std::vector<LONG> out;
        for (LONG c : codes) {
          auto it = map.find(c);
          const LONG n = it == map.end() ? c : it->second;
          changed = changed || n != c;
          if (n > 0 && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
        }
        if (!changed) continue;
        if (out.empty())
          cell.Clear();
        else if (cell.Type() == CT_LONG)
          cell.SetLong(out.front());
        else
          cell.SetLongs(out.data(), out.size());
        column->Set(i, cell);
      }
    }
  }
  // The reread cells, every record in memory, are laid out in blocks when
  // they are next written.
  staged->cells = CBlockWindow{};
  staged->cells.SetCellType(cellType);
  staged->cells.Reset(0, cells_.BlockSize(), nullptr);
  staged->cells.Adopt(std::move(column));
  staged->unsaved = true;
  staged->active = true;
}

void CKSVariable::CheckReferences(LONG limit, LONG* counts, const std::function<void(double share)>& checked) {
  const std::u16string where = storageName_ + u"/" + ks_format::kDataStream;
  const double records = static_cast<double>(cells_.Records());
  std::function<void(LONG)> part;
  if (checked) part = [&](LONG r) { checked(static_cast<double>(r) / records); };
  cells_.VisitStoredLongs(
      [&](LONG r, const LONG* refs, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
          const LONG v = refs[i];
          if (v < 1 || v > limit)
            throw CFormatError("stream \"" + text::Utf16ToUtf8(where) + "\": record " + std::to_string(r) +
                                   " refers to record " + std::to_string(v) + " of a matrix of " +
                                   std::to_string(limit) + " records",
                               __FILE__, __LINE__);
          if (counts) ++counts[v - 1];
        }
      },
      part);
}

void CKSVariable::CommitReload(Reloaded& staged) {
  if (!staged.active) {
    if (IsComputed()) MarkRecalculate();
    return;
  }
  std::swap(desc_.flagsEx, staged.flagsEx);
  std::swap(dict_, staged.dictionary);
  // The window goes with its cells and record count; each keeps opening
  // this variable's storage element.
  std::swap(cells_, staged.cells);
  cells_.SetStorageSource([this] { return OpenOwnStorage(); });
  staged.cells.SetStorageSource([this] { return OpenOwnStorage(); });
  cells_.SetCopiesSource([this] { return CopiesPool(); });
  staged.cells.SetCopiesSource([this] { return CopiesPool(); });
  std::swap(unsaved_, staged.unsaved);
  const LONG bits = VF_MODIFIED_VALUES;
  const LONG mine = desc_.flags & bits;
  desc_.flags = (desc_.flags & ~bits) | (staged.stateBits & bits);
  staged.stateBits = mine;
  if (parent_) parent_->DropRecordIndex();
  InvalidateUsers();
}

}  // namespace tessel
