/*
 * Encodes and decodes GUIDs, BSTRs, the thread's error info and VARIANTs with Writer and Reader,
 * passing interface pointers on to Connection. Reading guards against the body: Count refuses
 * element counts the remaining bytes cannot hold, Charge accounts for the memory a decode will
 * take, and nesting depth is bounded. Arrays of plain numbers go as a single copied block; large
 * runs of string or array storage are lent to the Writer, with their block held until the frame is
 * written. Each reader consumes the fields in the order its writer wrote them.
 */
#include "platform/com/rpc/Values.h"

#include <climits>
#include <cstring>
#include <string>

#include "platform/com/rpc/Connection.h"
#include "platform/com/safearray_fill.h"
#include "platform/com/value_storage.h"

namespace orvrpc {

namespace {

// Nesting of VARIANT arrays within VARIANT arrays; the contract never goes
// past one level, a hostile peer could go on until the stack ends.
constexpr int kMaxVariantDepth = 8;

// The fewest bytes an array element takes on the wire, so that a count
// the body cannot hold is refused before the array is allocated.
size_t ElementWireSize(VARTYPE vt) {
  // A VARIANT element writes at least its 2-byte type tag and a BSTR its 4-byte length. 0 marks a
  // type ReadVariant refuses in an array.
  switch (vt) {
    case VT_UI1: case VT_UNKNOWN: case VT_DISPATCH: return 1;
    case VT_I2: case VT_BOOL: case VT_VARIANT: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_BSTR: return 4;
    case VT_R8: case VT_DATE: return 8;
    default: return 0;
  }
}

// Elements that are numbers of the same width in memory and on the wire,
// so that an array of them travels as one block; 0 for the others.
size_t PlainElementSize(VARTYPE vt) {
  // BSTR, VARIANT and interface elements are 0 here, so they are written and read one by one.
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: return 4;
    case VT_R8: case VT_DATE: return 8;
    default: return 0;
  }
}

// What an array element takes in memory, for the decoded-size bound.
size_t ElementMemorySize(VARTYPE vt) {
  // The default covers BSTR and interface pointers, each a pointer in memory.
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: return 4;
    case VT_R8: case VT_DATE: return 8;
    case VT_VARIANT: return sizeof(VARIANT);
    default: return sizeof(void*);
  }
}

// The release callback handed to Lend, ending the hold that WriteStored took.
void EndHold(const void* block) { orvcom::EndValueStorageHold(block); }

// The bytes of a string's or array's storage `block`: a large run goes out
// from where it lies, the block held until the frame is written, since a
// reply is written after the served call's values were freed.
void WriteStored(Writer& w, const void* p, size_t n, const void* block) {
  // Runs shorter than kLendFrom are copied into the writer; longer ones are referenced in place
  // and their block held until the frame is written.
  if (n < kLendFrom) {
    w.Bytes(p, n);
    return;
  }
  orvcom::HoldValueStorage(block);
  w.Lend(p, n, &EndHold, block);
}

}  // namespace

void WriteGuid(Writer& w, const GUID& g) { w.Bytes(&g, sizeof g); }

GUID ReadGuid(Reader& r) {
  GUID g;
  std::memcpy(&g, r.Take(sizeof g), sizeof g);
  return g;
}

// A null string goes through Str16 with its last flag set; ReadBstr gives nullptr when Str16Bytes
// reports no string.
void WriteBstr(Writer& w, BSTR b) {
  if (!b) {
    w.Str16(nullptr, 0, true);
    return;
  }
  const uint32_t units = SysStringLen(b);
  w.U32(units);
  // Its block starts with the length before the text.
  WriteStored(w, b, size_t(units) * sizeof(char16_t), reinterpret_cast<const char*>(b) - 4);
}

BSTR ReadBstr(Reader& r) {
  // Straight from the body into the string: the wire holds its code units
  // as they are in memory.
  const uint8_t* units = nullptr;
  uint32_t n = 0;
  if (!r.Str16Bytes(&units, &n)) return nullptr;
  // The length word plus the units and a terminator: n = 3 charges 4 + 4 * 2 = 12 bytes.
  r.Charge(sizeof(uint32_t) + (uint64_t(n) + 1) * sizeof(char16_t));
  BSTR b = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(units), UINT(n * sizeof(char16_t)));
  if (!b) throw DecodeError("out of memory for a string");
  return b;
}

// A flag byte comes first: 0 when the thread has no error info, 1 followed by the GUID, three
// strings and the help context. The strings are freed after writing; runs that went as loans are
// covered by the hold WriteStored took.
void WriteErrorInfo(Writer& w) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) {
    w.U8(0);
    return;
  }
  GUID g = GUID_NULL;
  BSTR source = nullptr, description = nullptr, helpFile = nullptr;
  DWORD context = 0;
  info->GetGUID(&g);
  info->GetSource(&source);
  info->GetDescription(&description);
  info->GetHelpFile(&helpFile);
  info->GetHelpContext(&context);
  info->Release();
  w.U8(1);
  WriteGuid(w, g);
  WriteBstr(w, source);
  WriteBstr(w, description);
  WriteBstr(w, helpFile);
  w.U32(context);
  SysFreeString(source);
  SysFreeString(description);
  SysFreeString(helpFile);
}

void ReadErrorInfo(Reader& r) {
  // Flag 0 clears the thread's error info, so an earlier error is not reported for this call.
  if (r.U8() == 0) {
    SetErrorInfo(0, nullptr);
    return;
  }
  GUID g = ReadGuid(r);
  std::u16string source, description, helpFile;
  bool hasSource = r.Str16(&source);
  bool hasDescription = r.Str16(&description);
  bool hasHelp = r.Str16(&helpFile);
  // Every field is read before CreateErrorInfo, so the reader stays in step with the body even
  // when creating the object fails.
  DWORD context = r.U32();
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  create->SetGUID(g);
  if (hasSource) create->SetSource(&source[0]);
  if (hasDescription) create->SetDescription(&description[0]);
  if (hasHelp) create->SetHelpFile(&helpFile[0]);
  create->SetHelpContext(context);
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

// Chains of VT_BYREF|VT_VARIANT are followed to the innermost VARIANT, and the type is written
// without VT_BYREF, so a reference travels as its value; ReadVariant refuses references. A null
// reference throws invalid_argument.
void WriteVariant(Writer& w, Connection& c, const VARIANT& in) {
  const VARIANT* v = &in;
  while (v->vt == (VT_BYREF | VT_VARIANT)) {
    if (!v->pvarVal) throw std::invalid_argument("null VARIANT reference");
    v = v->pvarVal;
  }
  VARTYPE vt = v->vt;
  bool byref = (vt & VT_BYREF) != 0;
  VARTYPE base = VARTYPE(vt & ~VT_BYREF);
  if (byref && !v->byref) throw std::invalid_argument("null reference");
  w.U16(base);
  // After the type, a presence byte: 0 for a null array, otherwise 1, the lower bound and the
  // count. Only one-dimensional arrays whose stored element type matches the VARIANT's are sent.
  if (base & VT_ARRAY) {
    SAFEARRAY* sa = byref ? *v->pparray : v->parray;
    VARTYPE elem = VARTYPE(base & VT_TYPEMASK);
    if (!sa) {
      w.U8(0);
      return;
    }
    VARTYPE actual = VT_EMPTY;
    if (SafeArrayGetDim(sa) != 1 || FAILED(SafeArrayGetVartype(sa, &actual)) || actual != elem)
      throw std::invalid_argument("array that cannot be sent");
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(sa, 1, &lb);
    SafeArrayGetUBound(sa, 1, &ub);
    // Computed in 64 bits: bounds 1..0 give 0 elements, and 0..-1 are the values used if the bound
    // calls fail.
    uint32_t count = uint32_t(int64_t(ub) - int64_t(lb) + 1);
    w.U8(1);
    w.I32(lb);
    w.U32(count);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(sa, &data))) throw std::invalid_argument("array locked");
    // Unlocks the data on every exit, including exceptions thrown from nested writes.
    struct Unaccess {
      SAFEARRAY* sa;
      ~Unaccess() { SafeArrayUnaccessData(sa); }
    } unaccess{sa};
    // Numbers go as one block: the wire is little-endian and packed, as
    // the array's memory is.
    if (size_t width = PlainElementSize(elem)) {
      // The array's data pointer is the block that is held while the run is lent.
      WriteStored(w, data, size_t(count) * width, data);
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      switch (elem) {
        case VT_UI1: w.U8(static_cast<BYTE*>(data)[i]); break;
        case VT_I2: w.I16(static_cast<SHORT*>(data)[i]); break;
        case VT_BOOL: w.I16(static_cast<VARIANT_BOOL*>(data)[i]); break;
        case VT_I4: w.I32(static_cast<LONG*>(data)[i]); break;
        case VT_ERROR: w.I32(static_cast<SCODE*>(data)[i]); break;
        case VT_R4: w.F32(static_cast<FLOAT*>(data)[i]); break;
        case VT_R8: w.F64(static_cast<DOUBLE*>(data)[i]); break;
        case VT_DATE: w.F64(static_cast<DATE*>(data)[i]); break;
        case VT_BSTR: WriteBstr(w, static_cast<BSTR*>(data)[i]); break;
        case VT_VARIANT: WriteVariant(w, c, static_cast<VARIANT*>(data)[i]); break;
        case VT_UNKNOWN: c.WriteInterface(w, static_cast<IUnknown**>(data)[i], IID_IUnknown); break;
        case VT_DISPATCH: c.WriteInterface(w, static_cast<IDispatch**>(data)[i], IID_IDispatch); break;
        default: throw std::invalid_argument("array of a type that cannot be sent");
      }
    }
    return;
  }
  switch (base) {
    case VT_EMPTY: case VT_NULL: return;
    case VT_UI1: w.U8(byref ? *v->pbVal : v->bVal); return;
    case VT_I2: w.I16(byref ? *v->piVal : v->iVal); return;
    case VT_BOOL: w.I16(byref ? *v->pboolVal : v->boolVal); return;
    case VT_I4: w.I32(byref ? *v->plVal : v->lVal); return;
    case VT_ERROR: w.I32(byref ? *v->pscode : v->scode); return;
    case VT_R4: w.F32(byref ? *v->pfltVal : v->fltVal); return;
    case VT_R8: w.F64(byref ? *v->pdblVal : v->dblVal); return;
    case VT_DATE: w.F64(byref ? *v->pdate : v->date); return;
    case VT_BSTR: WriteBstr(w, byref ? *v->pbstrVal : v->bstrVal); return;
    case VT_UNKNOWN: c.WriteInterface(w, byref ? *v->ppunkVal : v->punkVal, IID_IUnknown); return;
    case VT_DISPATCH: c.WriteInterface(w, byref ? *v->ppdispVal : v->pdispVal, IID_IDispatch); return;
    default: throw std::invalid_argument("VARIANT of a type that cannot be sent");
  }
}

// depth counts VARIANT arrays nested inside VARIANT arrays; past kMaxVariantDepth the read is
// refused.
void ReadVariant(Reader& r, Connection& c, VARIANT* v, int depth) {
  if (depth > kMaxVariantDepth) throw DecodeError("VARIANT arrays nested too deep");
  VARTYPE vt = r.U16();
  if (vt & VT_BYREF) throw DecodeError("reference in a VARIANT value");
  if (vt & VT_ARRAY) {
    VARTYPE elem = VARTYPE(vt & VT_TYPEMASK);
    size_t minSize = ElementWireSize(elem);
    // Only the VT_ARRAY bit and an element type with a nonzero wire size may be set.
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || minSize == 0) throw DecodeError("bad array type");
    if (r.U8() == 0) {
      v->vt = vt;
      v->parray = nullptr;
      return;
    }
    LONG lb = r.I32();
    // Count(minSize) refuses a count the body cannot hold: 1000 VT_R8 elements need 8000 bytes
    // left.
    uint32_t count = r.Count(minSize);
    // The upper bound must fit a LONG: lower bound INT32_MAX with count 2 is refused; a count of 0
    // skips the check.
    if (count && int64_t(lb) + int64_t(count) - 1 > INT32_MAX) throw DecodeError("array bounds overflow");
    // Charged by the memory the decoded elements will take: 100 VARIANT elements charge 100 *
    // sizeof(VARIANT).
    r.Charge(uint64_t(count) * ElementMemorySize(elem));
    // Numbers are written over whole from the body: not zeroed first.
    SAFEARRAY* sa = orvcom::SafeArrayCreateVectorToFill(elem, lb, count);
    if (!sa) throw DecodeError("cannot make an array of that shape");
    void* data = nullptr;
    SafeArrayAccessData(sa, &data);
    if (size_t width = PlainElementSize(elem)) {
      // Checked by Count above: the body holds count * width bytes.
      if (count) std::memcpy(data, r.Take(size_t(count) * width), size_t(count) * width);
      SafeArrayUnaccessData(sa);
      v->vt = vt;
      v->parray = sa;
      return;
    }
    // On any exception the partly filled array is unlocked and destroyed before the error
    // propagates.
    try {
      for (uint32_t i = 0; i < count; ++i) {
        switch (elem) {
          case VT_UI1: static_cast<BYTE*>(data)[i] = r.U8(); break;
          case VT_I2: static_cast<SHORT*>(data)[i] = r.I16(); break;
          case VT_BOOL: static_cast<VARIANT_BOOL*>(data)[i] = r.I16(); break;
          case VT_I4: static_cast<LONG*>(data)[i] = r.I32(); break;
          case VT_ERROR: static_cast<SCODE*>(data)[i] = r.I32(); break;
          case VT_R4: static_cast<FLOAT*>(data)[i] = r.F32(); break;
          case VT_R8: static_cast<DOUBLE*>(data)[i] = r.F64(); break;
          case VT_DATE: static_cast<DATE*>(data)[i] = r.F64(); break;
          case VT_BSTR: static_cast<BSTR*>(data)[i] = ReadBstr(r); break;
          // A nested VARIANT is read one level deeper.
          case VT_VARIANT: ReadVariant(r, c, &static_cast<VARIANT*>(data)[i], depth + 1); break;
          case VT_UNKNOWN: static_cast<IUnknown**>(data)[i] = c.ReadInterface(r); break;
          case VT_DISPATCH: static_cast<IDispatch**>(data)[i] = c.ReadDispatch(r); break;
          default: throw DecodeError("bad array type");
        }
      }
    } catch (...) {
      SafeArrayUnaccessData(sa);
      SafeArrayDestroy(sa);
      throw;
    }
    SafeArrayUnaccessData(sa);
    v->vt = vt;
    v->parray = sa;
    return;
  }
  // vt is set only after the value has been read, here and for arrays, so a read that throws
  // leaves v's type as it was.
  switch (vt) {
    case VT_EMPTY: case VT_NULL: break;
    case VT_UI1: v->bVal = r.U8(); break;
    case VT_I2: v->iVal = r.I16(); break;
    case VT_BOOL: v->boolVal = r.I16(); break;
    case VT_I4: v->lVal = r.I32(); break;
    case VT_ERROR: v->scode = r.I32(); break;
    case VT_R4: v->fltVal = r.F32(); break;
    case VT_R8: v->dblVal = r.F64(); break;
    case VT_DATE: v->date = r.F64(); break;
    case VT_BSTR: v->bstrVal = ReadBstr(r); break;
    case VT_UNKNOWN: v->punkVal = c.ReadInterface(r); break;
    case VT_DISPATCH: v->pdispVal = c.ReadDispatch(r); break;
    default: throw DecodeError("VARIANT of unknown type " + std::to_string(vt));
  }
  v->vt = vt;
}

}  // namespace orvrpc
