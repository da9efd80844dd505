// The object model: IUnknown with reference counting, interface identities,
// the counted smart pointer ComPtr and the ComObject base that implements
// IUnknown for a class and the interfaces it lists.
//
// Every interface is an abstract struct that derives from its base interface
// and names its identity and base:
//
//   struct IKSSession : IDispatch {
//     COM_INTERFACE(IKSSession, IDispatch, "CC54E9EE-475B-11D4-8ED7-CB94B4F93259")
//     virtual HRESULT GetDatasetsCount(LONG* pnCount) = 0;
//   };
//
// Objects are single-threaded: reference counts are plain integers and every
// call comes from the thread that made the object.
#pragma once

#include <type_traits>
#include <utility>

#include "com/guid.h"
#include "com/hresult.h"
#include "com/types.h"

#define COM_INTERFACE(Name, BaseInterface, iidText)        \
  using ComBase = BaseInterface;                           \
  static constexpr GUID kIid = ::MakeGuid(iidText);

struct IUnknown {
  using ComBase = void;
  static constexpr GUID kIid = MakeGuid("00000000-0000-0000-C000-000000000046");

  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual com::ULONG AddRef() = 0;
  virtual com::ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// The identity of an interface type.
template <class I>
constexpr const IID& uuidof() {
  return I::kIid;
}

struct IClassFactory : IUnknown {
  COM_INTERFACE(IClassFactory, IUnknown, "00000001-0000-0000-C000-000000000046")
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
#pragma push_macro("BOOL")  // a C header may have made BOOL a macro
#undef BOOL
  virtual HRESULT LockServer(com::BOOL fLock) = 0;
#pragma pop_macro("BOOL")
};

struct ISupportErrorInfo : IUnknown {
  COM_INTERFACE(ISupportErrorInfo, IUnknown, "DF0B3D60-548F-101B-8E65-08002B2BF9B2")
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;
inline constexpr IID IID_IClassFactory = IClassFactory::kIid;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIid;

// A counted reference. Copying adds a reference, destruction releases it.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(T* p) : p_(p) {  // NOLINT: implicit like the platform's smart pointers
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) {
    ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Takes over a reference the caller already owns.
  static ComPtr Adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  [[nodiscard]] T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Releases what is held and gives the address for an out parameter.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  operator T*() const { return p_; }  // NOLINT: passes as an in parameter

  // QueryInterface for another interface; empty when it is not supported.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(uuidof<U>(), r.PutVoid());
    return r;
  }
  // Hands out an extra reference through an out parameter.
  HRESULT CopyTo(T** pp) const {
    if (!pp) return E_POINTER;
    *pp = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }
  void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

 private:
  T* p_ = nullptr;
};

namespace com_detail {
// Walks the base chain of interface I and answers whether riid names I or
// one of its bases (IUnknown excluded: identity is decided by the object).
template <class I>
bool InterfaceMatches(REFIID riid) {
  if constexpr (std::is_same_v<I, IUnknown>) {
    return false;
  } else {
    return riid == I::kIid || InterfaceMatches<typename I::ComBase>(riid);
  }
}
template <class Obj, class First, class... Rest>
void* FindInterface(Obj* self, REFIID riid) {
  if (InterfaceMatches<First>(riid)) return static_cast<First*>(self);
  if constexpr (sizeof...(Rest) > 0) return FindInterface<Obj, Rest...>(self, riid);
  return nullptr;
}
}  // namespace com_detail

// Implements IUnknown for Derived and the interfaces listed. Objects start
// with a count of 0: MakeObject hands out the first reference. A class may
// extend QueryInterface by overriding QueryExtraInterface.
template <class Derived, class FirstInterface, class... Interfaces>
class ComObject : public FirstInterface, public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    void* found = nullptr;
    if (riid == IID_IUnknown)
      found = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
    else
      found = com_detail::FindInterface<ComObject, FirstInterface, Interfaces...>(this, riid);
    if (!found) found = QueryExtraInterface(riid);
    if (!found) return E_NOINTERFACE;
    AddRef();
    *ppv = found;
    return S_OK;
  }
  com::ULONG AddRef() override { return ++refs_; }
  com::ULONG Release() override {
    com::ULONG r = --refs_;
    if (r == 0) {
      refs_ = 1;  // a release during destruction must not destroy twice
      delete static_cast<Derived*>(this);
    }
    return r;
  }
  // IUnknown identity of the object.
  IUnknown* GetUnknown() { return static_cast<IUnknown*>(static_cast<FirstInterface*>(this)); }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual void* QueryExtraInterface(REFIID) { return nullptr; }
  com::ULONG RefCount() const { return refs_; }

 private:
  com::ULONG refs_ = 0;
};

// Makes an object and hands out its first counted reference.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}
