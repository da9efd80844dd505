// CKSReport: the HTML table, header keys and cells.
#include "com/safearray.h"
#include "ks_interfaces/ks_enums.h"
#include "ks_interfaces/ks_results.h"
#include "report.h"
#include "report_cell.h"
#include "report_html.h"
#include "report_text.h"

namespace tessel {

using report::KeyElement;
using report::ReportKey;

namespace {

// The report as the HTML writer's source of user statistics: a cell object
// per key, announced to the client, read back after the event.
class CellAnnouncer : public report::UserStatisticSource {
 public:
  explicit CellAnnouncer(CKSReport* report) : report_(report) {}
  // Gives the writer the statistics of one cell after the client has had the chance to change
  // them. The changes reach the HTML through values; the stored cell is only read.
  HRESULT Fetch(std::size_t statVar, const ReportKey& key, report::StatValues* values) override {
    const report::Results& results = report_->GetResults();
    // A map that does not exist, as before any calculation, is treated like a missing cell.
    const report::ResultCell* cell = statVar < results.maps.size() ? results.maps[statVar].Lookup(key) : nullptr;
    if (!cell) {
      // Without a cell no event is sent, and the writer gets empty statistics with S_OK.
      values->Clear();
      return S_OK;
    }
    ComPtr<IKSReportsCell> object;
    // The object works on a copy of the statistics, so what a handler sets on it does not alter
    // results_.
    HRESULT hr = report_->MakeCell(statVar, key, cell->stats, object.Put());
    if (FAILED(hr)) return hr;
    report_->FireUserStatistic(object.Get());
    *values = static_cast<CKSReportsCell*>(object.Get())->Statistics();
    return S_OK;
  }

 private:
  // A plain pointer is enough: the announcer is a local of GetHTMLReport, a method of this same
  // report.
  CKSReport* report_;
};

}  // namespace

HRESULT CKSReport::MakeCell(std::size_t statVar, const ReportKey& key, const report::StatValues& stats,
                            IKSReportsCell** cell) {
  *cell = nullptr;
  return ComMethodEdge([&]() -> HRESULT {
    // The smart pointer owns the object until Detach hands its reference to the caller; if
    // construction throws, the output stays null.
    ComPtr<CKSReportsCell> object = MakeObject<CKSReportsCell>(this, statVar, key, stats);
    *cell = static_cast<IKSReportsCell*>(object.Detach());
    return S_OK;
  });
}

HRESULT CKSReport::GetHTMLReport(BSTR* pbstrHTML) {
  if (!pbstrHTML) return KS_E_NULL_POINTER;
  *pbstrHTML = nullptr;
  if (def_.AxisCount() == 0 && def_.statVars.empty()) return KS_S_EMPTY_ARGUMENT;
  // A call nested through an event handler is refused here, before its own guard exists, so it
  // cannot reset the flag of the outer call.
  if (writing_) return KS_S_FORBIDDEN;
  writing_ = true;
  // The destructor resets writing_ on every way out, failures included. Were the flag to stay set,
  // the report could never be calculated or written again.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{writing_};
  return ComMethodEdge([&]() -> HRESULT {
    std::u16string html;
    CellAnnouncer users(this);
    // The layout rules of a calculation, also for a report never calculated
    // or changed since (on a copy: only a calculation changes the report).
    report::ReportDefinition layout = def_;
    layout.NormalizeSettings();
    report::WriteHtml(layout, results_, headers_, &users, &html);
    *pbstrHTML = SysAllocStringView(html);
    if (!*pbstrHTML) return E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CKSReport::GetRowCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(headers_.rowKeys.size());
  return S_OK;
}

HRESULT CKSReport::GetColCount(LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = static_cast<LONG>(headers_.colKeys.size());
  return S_OK;
}

// Here first is the place in def_.vars of the axis's first variable: 0 for rows, rowCount for
// columns. The element at position i of a key therefore belongs to variable first + i.
HRESULT CKSReport::HeaderText(const std::vector<ReportKey>& keys, int first, LONG nIndex, BSTR* out) {
  if (!out) return KS_E_NULL_POINTER;
  *out = nullptr;
  if (nIndex < 1 || nIndex > static_cast<LONG>(keys.size())) return KS_E_BAD_INDEX;
  return ComMethodEdge([&]() -> HRESULT {
    const ReportKey& key = keys[nIndex - 1];
    std::u16string joined, text;
    for (int i = 0; i < key.size(); ++i) {
      bool isTotal = false;
      HRESULT hr = report::ElementText(def_, results_, first + i, key[i], &text, &isTotal);
      if (FAILED(hr)) return hr;
      // The separator depends on the text so far, not on the position: an empty text followed by A
      // gives just A, while A followed by an empty text gives A with a trailing separator.
      if (!joined.empty()) joined.append(u"; ");
      joined.append(text);
    }
    *out = SysAllocStringView(joined);
    return *out ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CKSReport::GetRowHeader(LONG nIndex, BSTR* pbstrHeader) {
  return HeaderText(headers_.rowKeys, 0, nIndex, pbstrHeader);
}

HRESULT CKSReport::GetColHeader(LONG nIndex, BSTR* pbstrHeader) {
  return HeaderText(headers_.colKeys, def_.rowCount, nIndex, pbstrHeader);
}

HRESULT CKSReport::AxisKey(const std::vector<ReportKey>& keys, int first, int count, LONG nIndex, LONG nVarIndex,
                           LONG* pnFlag, VARIANT* pvtKey) {
  if (!pnFlag || !pvtKey) return KS_E_NULL_POINTER;
  *pnFlag = 0;
  // This releases whatever the variant held, so the caller must pass an initialised one. It
  // happens before the index checks, so a bad index also leaves it empty.
  VariantClear(pvtKey);
  if (nIndex < 1 || nIndex > static_cast<LONG>(keys.size())) return KS_E_BAD_INDEX;
  const ReportKey& key = keys[nIndex - 1];
  // Both limits are needed: count keeps the lookup in def_.vars on the right axis, and key.size()
  // protects the read from the key.
  if (nVarIndex < 1 || nVarIndex > count || nVarIndex > key.size()) return KS_E_BAD_INDEX;
  const KeyElement& e = key[nVarIndex - 1];
  return ComMethodEdge([&]() -> HRESULT {
    // With two row variables, the first column variable reads key[0] but takes its host from
    // def_.vars[2]. StringAt is called for numeric elements too, so it has to accept values that
    // are no string index.
    return report::ElementToVariant(e, def_.vars[first + nVarIndex - 1].host, results_.StringAt(e.value), pnFlag,
                                    pvtKey);
  });
}

HRESULT CKSReport::GetRowKey(LONG nIndex, LONG nVarIndex, LONG* pnFlag, VARIANT* pvtKey) {
  return AxisKey(headers_.rowKeys, 0, def_.rowCount, nIndex, nVarIndex, pnFlag, pvtKey);
}

HRESULT CKSReport::GetColKey(LONG nIndex, LONG nVarIndex, LONG* pnFlag, VARIANT* pvtKey) {
  return AxisKey(headers_.colKeys, def_.rowCount, def_.colCount, nIndex, nVarIndex, pnFlag, pvtKey);
}

// Starts the one enumeration a report has; its position lives in headers_, so starting on another
// variable abandons the one in progress.
HRESULT CKSReport::GetFirstVarsHeaderKey(LONG nVarsIndex, LONG* pnFlag, VARIANT* pvtKey) {
  if (!pnFlag || !pvtKey) return KS_E_NULL_POINTER;
  *pnFlag = 0;
  VariantClear(pvtKey);
  if (nVarsIndex < 1 || nVarsIndex > def_.AxisCount()) return KS_E_BAD_INDEX;
  const int v = nVarsIndex - 1;
  // The sets can be fewer than the variables, for instance while no headers have been built.
  if (v >= static_cast<int>(headers_.sets.size()) || headers_.sets[v].empty()) {
    headers_.enumVar = -1;
    return KS_S_NO_MORE_ITEMS;
  }
  headers_.enumVar = v;
  // Element 0 is returned by this call, so the next one continues at 1.
  headers_.enumPos = 1;
  const KeyElement& e = headers_.sets[v][0];
  return ComMethodEdge(
      [&]() { return report::ElementToVariant(e, def_.vars[v].host, results_.StringAt(e.value), pnFlag, pvtKey); });
}

HRESULT CKSReport::GetNextVarsHeaderKey(LONG nVarsIndex, LONG* pnFlag, VARIANT* pvtKey) {
  if (!pnFlag || !pvtKey) return KS_E_NULL_POINTER;
  *pnFlag = 0;
  VariantClear(pvtKey);
  if (headers_.enumVar < 0) return KS_S_NOT_ENUMERATING;
  if (nVarsIndex < 1 || nVarsIndex > def_.AxisCount()) return KS_E_BAD_INDEX;
  // The position belongs to the variable of the last GetFirstVarsHeaderKey.
  if (nVarsIndex - 1 != headers_.enumVar) return KS_E_BAD_INDEX;
  const auto& set = headers_.sets[headers_.enumVar];
  // For a set of three, the first call gives element 0 and the next two give 1 and 2. The one
  // after answers KS_S_NO_MORE_ITEMS and ends the enumeration, so a further one gets
  // KS_S_NOT_ENUMERATING.
  if (headers_.enumPos >= set.size()) {
    headers_.enumVar = -1;
    return KS_S_NO_MORE_ITEMS;
  }
  // The position moves on before the conversion, so an element whose conversion fails is not
  // offered again.
  const KeyElement& e = set[headers_.enumPos++];
  const int v = headers_.enumVar;
  return ComMethodEdge(
      [&]() { return report::ElementToVariant(e, def_.vars[v].host, results_.StringAt(e.value), pnFlag, pvtKey); });
}

// Tells how many keys an enumeration of this variable would give, without disturbing one in
// progress.
HRESULT CKSReport::GetVarsHeaderCount(LONG nVarsIndex, LONG* pnCount) {
  if (!pnCount) return KS_E_NULL_POINTER;
  *pnCount = 0;
  if (nVarsIndex < 1 || nVarsIndex > def_.AxisCount()) return KS_E_BAD_INDEX;
  const auto v = static_cast<std::size_t>(nVarsIndex - 1);
  *pnCount = v < headers_.sets.size() ? static_cast<LONG>(headers_.sets[v].size()) : 0;
  return S_OK;
}

HRESULT CKSReport::MapIndex(LONG nStatIndex, std::size_t* map) const {
  const auto statVars = static_cast<LONG>(def_.statVars.size());
  // Without statistic variables there is one map and only index 0 is accepted. With three, 1 to 3
  // lead to maps 0 to 2, and 0 is a bad index.
  if (statVars == 0 ? nStatIndex != 0 : (nStatIndex < 1 || nStatIndex > statVars)) return KS_E_BAD_INDEX;
  *map = statVars == 0 ? 0 : static_cast<std::size_t>(nStatIndex - 1);
  return S_OK;
}

// A combination without a cell is no error: the answer is S_OK and the output is left alone, so
// callers must have set it to null.
HRESULT CKSReport::CellOfKey(const ReportKey& key, std::size_t map, IKSReportsCell** cell) {
  if (map >= results_.maps.size()) return S_OK;
  const report::ResultCell* rc = results_.maps[map].Lookup(key);
  if (!rc) return S_OK;
  return MakeCell(map, key, rc->stats, cell);
}

HRESULT CKSReport::GetReportsCell(LONG nRow, LONG nCol, LONG nStatIndex, IKSReportsCell** ppiKSReportsCell) {
  if (!ppiKSReportsCell) return KS_E_NULL_POINTER;
  *ppiKSReportsCell = nullptr;
  auto indexOk = [](LONG i, std::size_t count) {
    // An axis without header keys is addressed by 0, any other from 1. With four row keys and no
    // column keys, row 4 and column 0 are valid, but column 1 is not.
    return count == 0 ? i == 0 : (i >= 1 && i <= static_cast<LONG>(count));
  };
  if (!indexOk(nRow, headers_.rowKeys.size()) || !indexOk(nCol, headers_.colKeys.size())) return KS_E_BAD_INDEX;
  std::size_t map = 0;
  if (HRESULT hr = MapIndex(nStatIndex, &map); FAILED(hr)) return hr;
  ReportKey key;
  // Row elements go in before column elements, the order of def_.vars in which the pass built the
  // keys.
  if (nRow > 0)
    for (const KeyElement& e : headers_.rowKeys[nRow - 1]) key.push_back(e);
  if (nCol > 0)
    for (const KeyElement& e : headers_.colKeys[nCol - 1]) key.push_back(e);
  // Without header keys on either axis the lookup uses a single total, the key under which a
  // report without row and column variables keeps its one cell.
  if (key.empty()) key.push_back(KeyElement::Total());
  return CellOfKey(key, map, ppiKSReportsCell);
}

HRESULT CKSReport::GetReportsCellByKeys(const VARIANT& vtFlags, const VARIANT& vtKeys, LONG nStatIndex,
                                        IKSReportsCell** ppiKSReportsCell) {
  if (!ppiKSReportsCell) return KS_E_NULL_POINTER;
  *ppiKSReportsCell = nullptr;
  if (vtFlags.vt == VT_EMPTY || vtKeys.vt == VT_EMPTY) return KS_S_NOT_FOUND;
  std::size_t map = 0;
  if (HRESULT hr = MapIndex(nStatIndex, &map); FAILED(hr)) return hr;
  return ComMethodEdge([&]() -> HRESULT {
    ReportKey key;
    auto element = [&](const VARIANT& flag, const VARIANT& value) -> bool {
      // The types must match exactly, a long flag and a double value; nothing is converted, and
      // any other pair ends as KS_S_NOT_FOUND.
      if (flag.vt != VT_I4 || value.vt != VT_R8) return false;
      if (!report::IsElementKind(flag.lVal)) return false;
      // Stored keys hold canonical values, so the client's number needs the same treatment:
      // otherwise -0 would miss a cell kept under 0.
      return key.push_back(KeyElement{flag.lVal, report::CanonicalValue(value.dblVal)});
    };
    if (vtFlags.vt == VT_ARRAY && vtKeys.vt == VT_ARRAY) {
      SAFEARRAY* flags = vtFlags.parray;
      SAFEARRAY* keys = vtKeys.parray;
      if (!flags || !keys || SafeArrayGetDim(flags) != 1 || SafeArrayGetDim(keys) != 1) return KS_S_NOT_FOUND;
      const ULONG count = SafeArrayCount(flags);
      if (count == 0 || count != SafeArrayCount(keys)) return KS_S_NOT_FOUND;
      // The arrays may start at different indices: with flags from 1 and keys from 0, the first
      // pair is flags 1 and keys 0.
      LONG flagsLow = 0, keysLow = 0;
      COM_CHECK(SafeArrayGetLBound(flags, 1, &flagsLow));
      COM_CHECK(SafeArrayGetLBound(keys, 1, &keysLow));
      for (ULONG i = 0; i < count; ++i) {
        _variant_t f, k;
        const LONG fi = flagsLow + static_cast<LONG>(i), ki = keysLow + static_cast<LONG>(i);
        COM_CHECK(SafeArrayGetElement(flags, &fi, f.GetAddress()));
        COM_CHECK(SafeArrayGetElement(keys, &ki, k.GetAddress()));
        if (!element(f, k)) return KS_S_NOT_FOUND;
      }
    } else if (def_.AxisCount() == 1) {
      // A lone flag and value make up a whole key only when the report has a single row or column
      // variable.
      if (!element(vtFlags, vtKeys)) return KS_S_NOT_FOUND;
    }
    return CellOfKey(key, map, ppiKSReportsCell);
  });
}

}  // namespace tessel
