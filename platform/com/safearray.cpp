/*
 * Implements one-dimensional SAFEARRAYs for a fixed set of element types. Each descriptor sits
 * inside a Block just after its VARTYPE, so BlockOf recovers the type of any array made here.
 * Element storage comes from the value-storage allocator. Elements that own something (strings,
 * interfaces, VARIANTs) always start zeroed, are deep-copied on put and get, and are released on
 * destroy. Numbers move as raw bytes. The cLocks count, raised by SafeArrayAccessData, stops
 * SafeArrayDestroy from freeing data in use.
 */
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/oleauto.h"
#include "platform/com/safearray_fill.h"
#include "platform/com/value_storage.h"

namespace {

// The element type travels with the array, ahead of the descriptor.
struct Block {
  VARTYPE vt;
  SAFEARRAY sa;
};

// Valid only for a descriptor made by Create here: it steps back from the descriptor to the
// enclosing Block.
Block* BlockOf(SAFEARRAY* psa) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(psa) - offsetof(Block, sa));
}

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I2: case VT_BOOL: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: return 4;
    case VT_R8: case VT_DATE: return 8;
    case VT_UI1: return 1;
    case VT_BSTR: return sizeof(BSTR);
    case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    // A size of 0 marks an unsupported type, which Create refuses.
    default: return 0;
  }
}

USHORT Features(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  return f;
}

// The element of a one-dimensional array at index, or null outside the
// bounds (compared in 64 bits, so no bound can wrap).
void* Element(SAFEARRAY* psa, LONG index) {
  // Example: with lower bound -5 and 3 elements, index -3 gives offset 2, the last element, and
  // index -2 gives offset 3 and null.
  int64_t offset = int64_t(index) - int64_t(psa->rgsabound[0].lLbound);
  if (offset < 0 || offset >= int64_t(psa->rgsabound[0].cElements)) return nullptr;
  return static_cast<char*>(psa->pvData) + size_t(offset) * psa->cbElements;
}

// Numbers own nothing.
bool OwnsNothing(VARTYPE vt) { return vt != VT_BSTR && vt != VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_VARIANT; }

void ClearElements(SAFEARRAY* psa, VARTYPE vt) {
  if (OwnsNothing(vt)) return;
  ULONG n = psa->rgsabound[0].cElements;
  char* data = static_cast<char*>(psa->pvData);
  // Each slot is reset to null or empty after its release, so a later clear releases nothing
  // twice.
  for (ULONG i = 0; i < n; ++i) {
    void* e = data + size_t(i) * psa->cbElements;
    switch (vt) {
      case VT_BSTR:
        SysFreeString(*static_cast<BSTR*>(e));
        *static_cast<BSTR*>(e) = nullptr;
        break;
      case VT_DISPATCH:
      case VT_UNKNOWN: {
        IUnknown*& p = *static_cast<IUnknown**>(e);
        if (p) p->Release();
        p = nullptr;
        break;
      }
      case VT_VARIANT: VariantClear(static_cast<VARIANT*>(e)); break;
      default: break;
    }
  }
}

SAFEARRAY* Create(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds, bool zeroed) {
  // Arrays have one dimension only, and the element type must have a size in ElementSize.
  if (dims != 1 || !bounds) return nullptr;
  ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  ULONG count = bounds[0].cElements;
  // The upper bound, lLbound + count - 1, must itself be a LONG.
  if (int64_t(bounds[0].lLbound) + int64_t(count) - 1 > std::numeric_limits<LONG>::max())
    return nullptr;
  // Example for the bound check above: a lower bound of LONG max with one element passes, but with
  // two it fails. The byte total must also fit in 32 bits.
  if (uint64_t(count) * size > std::numeric_limits<uint32_t>::max()) return nullptr;
  Block* block = new (std::nothrow) Block();
  if (!block) return nullptr;
  // An empty array still gets one element's worth of storage, so pvData is never null.
  const size_t bytes = size_t(count ? count : 1) * size;
  // Owning types are always zeroed, so ClearElements and the put functions see null slots. Only
  // numeric arrays skip zeroing when zeroed is false.
  void* data = zeroed || !OwnsNothing(vt) ? orvcom::AllocValueStorageZeroed(bytes) : orvcom::AllocValueStorage(bytes);
  if (!data) {
    delete block;
    return nullptr;
  }
  block->vt = vt;
  SAFEARRAY* psa = &block->sa;
  psa->cDims = 1;
  psa->fFeatures = Features(vt);
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->pvData = data;
  psa->rgsabound[0] = bounds[0];
  // A zeroed VARIANT is VT_EMPTY and a zeroed pointer is null, so zeroed
  // storage leaves every element in its empty state.
  return psa;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) { return Create(vt, dims, bounds, true); }

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND bound = {elements, lowerBound};
  return Create(vt, 1, &bound, true);
}

SAFEARRAY* orvcom::SafeArrayCreateVectorToFill(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND bound = {elements, lowerBound};
  // For a numeric type the elements start with undefined contents, for the caller to fill.
  return Create(vt, 1, &bound, false);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // A locked array is left untouched.
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  Block* block = BlockOf(psa);
  ClearElements(psa, block->vt);
  orvcom::FreeValueStorage(psa->pvData);
  delete block;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // A null source gives a null copy and S_OK.
  if (!psa) return S_OK;
  VARTYPE vt = BlockOf(psa)->vt;
  // Numbers are written over whole below: not zeroed first.
  SAFEARRAY* copy = Create(vt, 1, psa->rgsabound, false);
  if (!copy) return E_OUTOFMEMORY;
  if (OwnsNothing(vt)) {
    // One block copies them all.
    if (psa->rgsabound[0].cElements)
      std::memcpy(copy->pvData, psa->pvData, size_t(psa->rgsabound[0].cElements) * psa->cbElements);
    *out = copy;
    return S_OK;
  }
  // Owning elements go through SafeArrayPutElement: each string is copied, each interface gets a
  // reference and each VARIANT is VariantCopied. The index cannot wrap because creation kept the
  // upper bound within LONG.
  LONG lb = psa->rgsabound[0].lLbound;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    LONG index = LONG(int64_t(lb) + i);
    void* from = Element(psa, index);
    HRESULT hr = SafeArrayPutElement(copy, &index,
                                     vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN
                                         ? *static_cast<void**>(from)
                                         : from);
    if (FAILED(hr)) {
      // Destroying the partial copy releases whatever was already put into it.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  // Only dimension 1 exists.
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound) {
  if (!psa || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  // An empty array's upper bound is one below its lower bound; creation
  // made sure that this fits (a lower bound of LONG_MIN with no element
  // aside, which wraps as it does for every client).
  *bound = LONG(int64_t(psa->rgsabound[0].lLbound) + int64_t(psa->rgsabound[0].cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = BlockOf(psa)->vt;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  // Each access must be paired with SafeArrayUnaccessData before the array can be destroyed.
  ++psa->cLocks;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value) {
  if (!psa || !indices || !value) return E_INVALIDARG;
  void* e = Element(psa, indices[0]);
  if (!e) return DISP_E_BADINDEX;
  VARTYPE vt = BlockOf(psa)->vt;
  switch (vt) {
    case VT_BSTR: {
      BSTR s = *static_cast<BSTR*>(e);
      BSTR copy = nullptr;
      // A null element stays null. Otherwise the caller receives a copy of its own, to free with
      // SysFreeString.
      if (s && !(copy = SysAllocStringLen(s, SysStringLen(s)))) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(value) = copy;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* p = *static_cast<IUnknown**>(e);
      // The caller receives a reference of its own.
      if (p) p->AddRef();
      *static_cast<IUnknown**>(value) = p;
      return S_OK;
    }
    case VT_VARIANT: {
      VARIANT* v = static_cast<VARIANT*>(value);
      // value is initialized first, so VariantCopy has an empty destination to overwrite.
      VariantInit(v);
      return VariantCopy(v, static_cast<VARIANT*>(e));
    }
    default:
      // Copies cbElements bytes, so value must point at storage of the element's size.
      std::memcpy(value, e, psa->cbElements);
      return S_OK;
  }
}

// value is the element itself for numbers and VARIANTs, and the pointer
// (BSTR, interface) for strings and objects, as SafeArrayPutElement takes it.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value) {
  if (!psa || !indices) return E_INVALIDARG;
  void* e = Element(psa, indices[0]);
  if (!e) return DISP_E_BADINDEX;
  VARTYPE vt = BlockOf(psa)->vt;
  switch (vt) {
    case VT_BSTR: {
      BSTR s = static_cast<BSTR>(value);
      BSTR copy = nullptr;
      // The copy is made before the old string is freed, so on E_OUTOFMEMORY the element keeps its
      // value.
      if (s && !(copy = SysAllocStringLen(s, SysStringLen(s)))) return E_OUTOFMEMORY;
      SysFreeString(*static_cast<BSTR*>(e));
      *static_cast<BSTR*>(e) = copy;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* p = static_cast<IUnknown*>(value);
      // AddRef comes before Release, so storing the pointer already in the slot never drops its
      // count to zero.
      if (p) p->AddRef();
      IUnknown*& slot = *static_cast<IUnknown**>(e);
      if (slot) slot->Release();
      slot = p;
      return S_OK;
    }
    case VT_VARIANT:
      if (!value) return E_INVALIDARG;
      // VariantCopy frees the element's previous contents before copying.
      return VariantCopy(static_cast<VARIANT*>(e), static_cast<VARIANT*>(value));
    default:
      if (!value) return E_INVALIDARG;
      std::memcpy(e, value, psa->cbElements);
      return S_OK;
  }
}
