// Smart pointers and value wrappers of the template library: CComPtr,
// CComQIPtr, CComBSTR, CComVariant.
#pragma once

#include <utility>

#include "platform/com/oleauto.h"

// CComPtr<T>: owns one reference. operator& is for out-parameters and
// requires an empty pointer (it would leak otherwise).
template <class T>
class CComPtr {
 public:
  CComPtr() : p(nullptr) {}
  // Takes a reference of its own, so the caller keeps the one it holds; a null pointer is stored
  // without any call.
  CComPtr(T* lp) : p(lp) {  // NOLINT: implicit, as callers write it
    if (p) p->AddRef();
  }
  // Goes through the raw-pointer constructor, so each copy adds one reference.
  CComPtr(const CComPtr& other) : CComPtr(other.p) {}
  // Moves the reference without AddRef or Release; the source is left null.
  CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~CComPtr() {
    if (p) p->Release();
  }
  CComPtr& operator=(T* lp) {
    // AddRef comes before releasing the old pointer, so assigning the pointer already held at
    // count 1 never drops it to 0 and destroys the object first.
    if (lp) lp->AddRef();
    T* old = p;
    p = lp;
    if (old) old->Release();
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) { return *this = other.p; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    // Without this check a self-move would null p and then release the only reference, destroying
    // the object.
    if (this != &other) {
      T* old = p;
      p = other.p;
      other.p = nullptr;
      if (old) old->Release();
    }
    return *this;
  }

  operator T*() const { return p; }
  T* operator->() const { return p; }
  T& operator*() const { return *p; }
  T** operator&() { return &p; }
  bool operator!() const { return p == nullptr; }

  void Release() {
    // p is cleared before the object's Release runs, so anything that release triggers finds this
    // pointer empty.
    T* old = p;
    p = nullptr;
    if (old) old->Release();
  }
  void Attach(T* lp) {
    // The new pointer is adopted without AddRef: the caller's reference passes to this pointer.
    if (p) p->Release();
    p = lp;
  }
  T* Detach() {
    // Hands the reference to the caller, who must release it.
    T* old = p;
    p = nullptr;
    return old;
  }
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p;
    // The caller gets a reference of its own; an empty pointer gives *out null and still S_OK.
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!p) return E_POINTER;
    return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(out));
  }

  T* p;
};

// CComQIPtr<T>: assigning any interface asks it for T.
template <class T, const IID* piid = nullptr>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  CComQIPtr(T* lp) : CComPtr<T>(lp) {}  // NOLINT
  // Asks lp for T through Assign; a null lp or a refused query leaves this empty.
  CComQIPtr(IUnknown* lp) { Assign(lp); }  // NOLINT
  CComQIPtr(const CComQIPtr& other) : CComPtr<T>(other.p) {}
  CComQIPtr& operator=(T* lp) {
    CComPtr<T>::operator=(lp);
    return *this;
  }
  CComQIPtr& operator=(IUnknown* lp) {
    Assign(lp);
    return *this;
  }
  CComQIPtr& operator=(const CComQIPtr& other) {
    CComPtr<T>::operator=(other.p);
    return *this;
  }

 private:
  static const IID& Iid() {
    if constexpr (piid == nullptr) {
      return __uuidof(T);
    } else {
      return *piid;
    }
  }
  // The reference that QueryInterface returns is adopted by Attach with no extra AddRef, and any
  // previously held pointer is released.
  void Assign(IUnknown* lp) {
    T* q = nullptr;
    if (lp) lp->QueryInterface(Iid(), reinterpret_cast<void**>(&q));
    CComPtr<T>::Attach(q);
  }
};

// IUnknown itself needs no query.
template <>
class CComQIPtr<IUnknown, nullptr> : public CComPtr<IUnknown> {
 public:
  CComQIPtr() = default;
  // No query is needed for IUnknown, so the pointer is stored with a plain AddRef.
  CComQIPtr(IUnknown* lp) : CComPtr<IUnknown>(lp) {}  // NOLINT
};

// CComBSTR: owns one BSTR (m_str, null when empty-constructed).
class CComBSTR {
 public:
  CComBSTR() : m_str(nullptr) {}
  // A null text gives a null m_str, not an empty BSTR.
  CComBSTR(LPCOLESTR text) : m_str(text ? SysAllocString(text) : nullptr) {}  // NOLINT
  CComBSTR(int length, LPCOLESTR text) : m_str(SysAllocStringLen(text, UINT(length))) {}
  CComBSTR(LPCSTR text);  // NOLINT: 8-bit text
  // Copy keeps null as null.
  CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
  CComBSTR(CComBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
  ~CComBSTR() { SysFreeString(m_str); }
  CComBSTR& operator=(const CComBSTR& other) {
    if (this != &other) {
      BSTR copy = other.Copy();
      SysFreeString(m_str);
      m_str = copy;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& other) noexcept {
    // The old string goes to other and is freed when other is destroyed.
    std::swap(m_str, other.m_str);
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR text) {
    // The copy is made before the old string is freed, so text that points into m_str is read
    // while it still exists.
    BSTR copy = text ? SysAllocString(text) : nullptr;
    SysFreeString(m_str);
    m_str = copy;
    return *this;
  }

  operator BSTR() const { return m_str; }
  BSTR* operator&() { return &m_str; }
  bool operator!() const { return m_str == nullptr; }
  unsigned int Length() const { return SysStringLen(m_str); }
  // The length comes from SysStringLen, so embedded null characters are copied as well.
  BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
  HRESULT CopyTo(BSTR* out) const {
    if (!out) return E_POINTER;
    *out = Copy();
    // E_OUTOFMEMORY only when there was a string and its copy failed; a null source gives *out
    // null and S_OK.
    return (m_str && !*out) ? E_OUTOFMEMORY : S_OK;
  }
  void Attach(BSTR s) {
    // Attaching the string already held keeps it rather than freeing it.
    if (s != m_str) SysFreeString(m_str);
    m_str = s;
  }
  BSTR Detach() {
    BSTR s = m_str;
    m_str = nullptr;
    return s;
  }
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  HRESULT Append(LPCOLESTR text, int length);
  HRESULT Append(LPCOLESTR text);
  HRESULT Append(const CComBSTR& other) { return Append(other.m_str, int(other.Length())); }
  bool operator==(const CComBSTR& other) const;
  bool operator!=(const CComBSTR& other) const { return !(*this == other); }
  bool operator<(const CComBSTR& other) const;

  BSTR m_str;
};

// CComVariant: a VARIANT that clears itself.
class CComVariant : public tagVARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(const VARIANT& other) {  // NOLINT
    VariantInit(this);
    // VariantCopy duplicates a BSTR and adds a reference to an interface, so this variant owns its
    // own copy.
    VariantCopy(this, &other);
  }
  CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
  CComVariant(LONG v) { Set(VT_I4); lVal = v; }  // NOLINT
  CComVariant(SHORT v) { Set(VT_I2); iVal = v; }  // NOLINT
  CComVariant(FLOAT v) { Set(VT_R4); fltVal = v; }  // NOLINT
  // Any vt other than VT_DATE gives VT_R8; for example, (2.5, VT_I4) is stored as VT_R8 2.5.
  CComVariant(DOUBLE v, VARTYPE vt = VT_R8) { Set(vt == VT_DATE ? VT_DATE : VT_R8); dblVal = v; }  // NOLINT
  // VARIANT_TRUE is -1, not 1.
  CComVariant(bool v) { Set(VT_BOOL); boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }  // NOLINT
  CComVariant(LPCOLESTR text) { Set(VT_BSTR); bstrVal = SysAllocString(text); }  // NOLINT
  CComVariant(LPCSTR text);  // NOLINT
  CComVariant(IDispatch* p) {  // NOLINT
    Set(VT_DISPATCH);
    pdispVal = p;
    // The variant holds its own reference, which VariantClear in the destructor releases.
    if (p) p->AddRef();
  }
  CComVariant(IUnknown* p) {  // NOLINT
    Set(VT_UNKNOWN);
    punkVal = p;
    if (p) p->AddRef();
  }
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const CComVariant& other) {
    // The self check keeps VariantCopy from clearing the destination, which is also the source,
    // before copying it.
    if (this != &other) Copy(&other);
    return *this;
  }
  CComVariant& operator=(const VARIANT& other) {
    if (this != &other) Copy(&other);
    return *this;
  }
  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
  HRESULT Detach(VARIANT* dest);

 private:
  void Set(VARTYPE t) {
    // Used only by constructors, where nothing is held yet, so there is nothing to clear before vt
    // is set.
    VariantInit(this);
    vt = t;
  }
};
