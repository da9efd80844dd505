// CCellValue: one cell's value as a self-contained object: a typed value, or
// a set of values for the vector cell types, with its empty and missing
// state. Detached records (CKSRecord) hold one per variable, and variables
// use one as a scratch cell for a single record's operations; the matrix
// itself keeps its cells in typed columns (column.h), never as CCellValue.
//
// Types (CELL_TYPE) and the VARIANT types they take and give:
//   CT_LONG, CT_LONG_VECTOR elements          VT_I4
//   CT_DOUBLE, CT_DOUBLE_VECTOR elements      VT_R8
//   CT_DATE, CT_DATE_VECTOR elements          VT_DATE
//   CT_STRING                                 VT_BSTR
// Values given in other VARIANT types are converted with VariantChangeType;
// values are compared exactly (doubles by ==, strings code unit by code
// unit). The elements of a vector are unique, in order of first addition.
// Several values cross the interface as a VARIANT of type exactly VT_ARRAY
// (0x2000) holding a one-dimensional SAFEARRAY of VARIANT, lower bound 0.
//
// State: CF_EMPTY (no value) and CF_MISSING (marked missing by the client;
// the value stays). A new cell has no type and is CF_EMPTY.
//
// Results follow the data server's conventions: S_OK, KS_S_ codes for
// refused arguments, failure codes of conversions. Nothing throws except
// std::bad_alloc.
#pragma once

#include <vector>

#include "com/bstr.h"
#include "com/variant.h"
#include "ks_interfaces/ks_enums.h"

namespace tessel {

class CCellValue {
 public:
  CCellValue() = default;
  explicit CCellValue(LONG cellType) { SetType(cellType); }
  CCellValue(const CCellValue& o) { CopyFrom(o); }
  CCellValue& operator=(const CCellValue& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }
  virtual ~CCellValue() = default;

  // The VARIANT type of the values of a cell type (VT_EMPTY for 0 or an
  // unknown type).
  static VARTYPE VarTypeOf(LONG cellType);
  // Same type and value (strings code unit by code unit).
  static bool SameVariant(const VARIANT& a, const VARIANT& b);
  static bool IsVectorType(LONG cellType) { return cellType & (CT_LONG_VECTOR | CT_DOUBLE_VECTOR | CT_DATE_VECTOR); }

  LONG Type() const { return type_; }
  BYTE State() const { return state_; }
  // Sets the type; the cell becomes CF_EMPTY with a zero value.
  void SetType(LONG cellType);
  // Empties the value (CF_EMPTY); CF_MISSING stays. Nothing when empty.
  void Clear();
  bool IsEmpty() const { return state_ & (CF_EMPTY | CF_MISSING); }
  bool IsMissing() const { return state_ & CF_MISSING; }
  void SetMissing(bool missing) { state_ = missing ? (state_ | CF_MISSING) : (state_ & ~CF_MISSING); }
  // 0 with CF_EMPTY, the element count of a vector, else 1.
  LONG GetCount() const;

  // Value n (1-based). S_OK with VT_EMPTY for an empty or untyped cell;
  // KS_E_BAD_INDEX outside 1..GetCount.
  HRESULT GetAt(LONG n, VARIANT* out) const;
  // All values: VT_EMPTY, the single value, or the VT_ARRAY form.
  HRESULT GetAll(VARIANT* out) const;
  // Adds a value (a scalar cell takes it in place of the old one).
  HRESULT PutValue(const VARIANT& v);
  // Replaces the content by one value or by the elements of a VT_ARRAY.
  HRESULT SetArray(const VARIANT& v);
  bool HasValue(const VARIANT& v) const;
  HRESULT RemoveValue(const VARIANT& v);
  HRESULT RemoveAt(LONG n);
  HRESULT ReplaceValue(const VARIANT& oldValue, const VARIANT& newValue);
  HRESULT MoveValue(LONG from, LONG before);
  // Becomes a copy of `other` (state, type and value).
  void CopyFrom(const CCellValue& other);
  bool IsEqual(const CCellValue& other) const;

  // Direct access for the typed columns. Setting a value clears CF_EMPTY.
  LONG LongValue() const { return long_; }
  double DoubleValue() const { return double_; }
  BSTR StringValue() const { return string_.GetBSTR(); }
  const std::vector<LONG>& LongVector() const { return longs_; }
  const std::vector<double>& DoubleVector() const { return doubles_; }
  void SetState(BYTE state) { state_ = state; }
  void SetLong(LONG v) {
    long_ = v;
    state_ &= ~CF_EMPTY;
  }
  void SetDouble(double v) {
    double_ = v;
    state_ &= ~CF_EMPTY;
  }
  void SetString(_bstr_t s) {
    string_ = std::move(s);
    state_ &= ~CF_EMPTY;
  }
  // Vector content for the typed columns (elements taken as they are).
  void SetLongs(const LONG* p, std::size_t n) {
    longs_.assign(p, p + n);
    state_ &= ~CF_EMPTY;
  }
  void SetDoubles(const double* p, std::size_t n) {
    doubles_.assign(p, p + n);
    state_ &= ~CF_EMPTY;
  }
  // A hash that agrees with IsEqual: equal cells hash alike (vectors as
  // sets, -0 as 0).
  std::size_t Hash() const;
  // Hash() of a cell of type CT_LONG, CT_DOUBLE or CT_DATE with this state
  // and value, without making the cell.
  static std::size_t ScalarHash(LONG cellType, BYTE state, LONG longValue, double doubleValue);

 private:
  // The value converted to the cell's VARIANT type, in `out`.
  HRESULT Convert(const VARIANT& v, _variant_t* out) const;
  bool ScalarEquals(const VARIANT& converted) const;
  // Index of an equal vector element, or -1.
  long FindElement(const VARIANT& converted) const;
  void ResetValue();

  BYTE state_ = CF_EMPTY;
  LONG type_ = 0;
  LONG long_ = 0;
  double double_ = 0;
  _bstr_t string_;
  std::vector<LONG> longs_;
  std::vector<double> doubles_;
};

}  // namespace tessel
