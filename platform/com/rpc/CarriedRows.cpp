#include "platform/com/rpc/CarriedRows.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/com/rpc/Values.h"
#include "platform/win/sync.h"

namespace orvrpc {

namespace {

// How many bytes a value of a reader's [out] parameter takes on the wire;
// 0 for a type the rows block does not carry (strings are counted apart).
size_t FixedSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: return 2;
    case VT_I4: case VT_R4: return 4;
    case VT_R8: case VT_DATE: return 8;
    default: return 0;
  }
}

bool Carried(VARTYPE vt) { return vt == VT_BSTR || FixedSize(vt) != 0; }

bool IsReader(const orvcom::MemberInfo& m) {
  if (m.kind == orvcom::MemberKind::kPropPut || !m.invoke || m.paramCount == 0) return false;
  for (unsigned k = 0; k < m.paramCount; ++k) {
    const orvcom::ParamInfo& p = m.params[k];
    if ((p.flags & orvcom::kParamIn) || !(p.flags & orvcom::kParamOut) || !Carried(p.vt)) return false;
  }
  return true;
}

bool IsStep(const orvcom::MemberInfo& m) {
  return m.invoke && std::strcmp(m.name, "Next") == 0 && m.paramCount == 1 && m.params[0].vt == VT_BOOL &&
         (m.params[0].flags & orvcom::kParamRetval) && !(m.params[0].flags & orvcom::kParamIn);
}

// What a table carries: its step and its readers. None (step -1) when it
// has no step.
struct Plan {
  int step = -1;
  std::vector<uint16_t> readers;
  std::vector<int> readerOf;
  std::vector<int> fixed;  // per reader: the bytes of its values, -1 when a string is among them
};

const Plan& PlanOf(const orvcom::InterfaceInfo* info) {
  static orv::Mutex mu;
  static std::map<const orvcom::InterfaceInfo*, Plan> plans;
  orv::MutexLock lock(mu);
  auto it = plans.find(info);
  if (it != plans.end()) return it->second;
  Plan plan;
  plan.readerOf.assign(info->memberCount, -1);
  for (unsigned i = 0; i < info->memberCount; ++i) {
    const orvcom::MemberInfo& m = info->members[i];
    if (IsStep(m) && plan.step < 0) {
      plan.step = static_cast<int>(i);
    } else if (IsReader(m)) {
      plan.readerOf[i] = static_cast<int>(plan.readers.size());
      plan.readers.push_back(static_cast<uint16_t>(i));
      int fixed = 0;
      for (unsigned k = 0; k < m.paramCount && fixed >= 0; ++k)
        fixed = m.params[k].vt == VT_BSTR ? -1 : fixed + static_cast<int>(FixedSize(m.params[k].vt));
      plan.fixed.push_back(fixed);
    }
  }
  return plans.emplace(info, std::move(plan)).first->second;
}

void SkipValue(Reader& r, VARTYPE vt) {
  if (vt == VT_BSTR) {
    const uint8_t* units;
    uint32_t n;
    r.Str16Bytes(&units, &n);
    return;
  }
  r.Take(FixedSize(vt));
}

// Skips one reader's answer of a shown row (`fixed`: its values' bytes, -1
// when they hold a string).
void SkipAnswer(Reader& r, const orvcom::MemberInfo& m, int fixed) {
  const uint8_t ok = r.U8();
  if (ok == 0) {
    if (SUCCEEDED(r.I32())) throw DecodeError("carried failure that succeeds");
    return;
  }
  if (ok != 1) throw DecodeError("bad carried answer");
  if (fixed >= 0) {
    r.Take(static_cast<size_t>(fixed));
    return;
  }
  for (unsigned k = 0; k < m.paramCount; ++k) SkipValue(r, m.params[k].vt);
}

// Empties a slot whose value was written (so of a carried type): only a
// string holds anything to free.
void Empty(VARIANT& v) {
  if (v.vt == VT_BSTR) VariantClear(&v);
  else v.vt = VT_EMPTY;
}

// Writes the value of `v`, which must be of type `vt`; false when it is not.
bool WriteValue(Writer& w, VARTYPE vt, const VARIANT& v) {
  if (v.vt != vt) return false;
  switch (vt) {
    case VT_UI1: w.U8(v.bVal); return true;
    case VT_I2: w.I16(v.iVal); return true;
    case VT_BOOL: w.I16(v.boolVal); return true;
    case VT_I4: w.I32(v.lVal); return true;
    case VT_R4: w.F32(v.fltVal); return true;
    case VT_R8: w.F64(v.dblVal); return true;
    case VT_DATE: w.F64(v.date); return true;
    case VT_BSTR: w.Str16(v.bstrVal, v.bstrVal ? SysStringLen(v.bstrVal) : 0, v.bstrVal == nullptr); return true;
    default: return false;
  }
}

void ReadValue(Reader& r, VARTYPE vt, VARIANT* v) {
  switch (vt) {
    case VT_UI1: v->bVal = r.U8(); break;
    case VT_I2: v->iVal = r.I16(); break;
    case VT_BOOL: v->boolVal = r.I16(); break;
    case VT_I4: v->lVal = r.I32(); break;
    case VT_R4: v->fltVal = r.F32(); break;
    case VT_R8: v->dblVal = r.F64(); break;
    case VT_DATE: v->date = r.F64(); break;
    case VT_BSTR: v->bstrVal = ReadBstr(r); break;
    default: throw DecodeError("carried value of a type not carried");
  }
  v->vt = vt;
}

// Hands a value to the caller's [out] variable.
void Store(VARTYPE vt, VARIANT* v, void* out) {
  switch (vt) {
    case VT_UI1: *static_cast<BYTE*>(out) = v->bVal; break;
    case VT_I2: *static_cast<SHORT*>(out) = v->iVal; break;
    case VT_BOOL: *static_cast<VARIANT_BOOL*>(out) = v->boolVal; break;
    case VT_I4: *static_cast<LONG*>(out) = v->lVal; break;
    case VT_R4: *static_cast<FLOAT*>(out) = v->fltVal; break;
    case VT_R8: *static_cast<DOUBLE*>(out) = v->dblVal; break;
    case VT_DATE: *static_cast<DATE*>(out) = v->date; break;
    case VT_BSTR: *static_cast<BSTR*>(out) = v->bstrVal; break;
    default: return;
  }
  VariantInit(v);  // handed over
}

// The row source shows its rows until this goes.
struct Showing {
  orvcom::RowSource* source;
  ~Showing() { source->EndRows(); }
};

}  // namespace

const orvcom::InterfaceInfo* CarriedTable(IUnknown* p, REFIID itf) {
  if (!p || !dynamic_cast<orvcom::RowSource*>(p)) return nullptr;
  auto* owner = dynamic_cast<const orvcom::DispatchTableOwner*>(p);
  if (!owner) return nullptr;
  const orvcom::InterfaceInfo* info = owner->DispatchTable();
  if (!info || info->dispinterface) return nullptr;
  if (*info->iid != itf && itf != IID_IDispatch && itf != IID_IUnknown) return nullptr;
  if (PlanOf(info).step < 0) return nullptr;
  return info;
}

bool WriteCarriedRows(Writer& w, IUnknown* p, const orvcom::InterfaceInfo* info) {
  auto* source = dynamic_cast<orvcom::RowSource*>(p);
  const Plan& plan = PlanOf(info);
  if (!source || plan.step < 0) return false;
  IUnknown* itf = nullptr;
  if (FAILED(p->QueryInterface(*info->iid, reinterpret_cast<void**>(&itf))) || !itf) return false;
  struct Releaser {
    IUnknown* p;
    ~Releaser() { p->Release(); }
  } holdItf{itf};

  const size_t start = w.BodySize();
  ULONG rows = 0, position = 0;
  source->BeginRows(&rows, &position);
  Showing showing{source};
  WriteGuid(w, *info->iid);
  w.U32(rows);
  w.U32(position);
  w.U16(static_cast<uint16_t>(plan.step));
  w.U16(static_cast<uint16_t>(plan.readers.size()));
  for (uint16_t index : plan.readers) w.U16(index);

  // One set of argument slots per reader, made once for every row.
  struct Slots {
    std::vector<VARIANT> args, outs;
    VARIANT result;
  };
  std::vector<Slots> slots(plan.readers.size());
  for (size_t i = 0; i < plan.readers.size(); ++i) {
    const orvcom::MemberInfo& m = info->members[plan.readers[i]];
    Slots& s = slots[i];
    s.outs.resize(m.paramCount);
    for (auto& v : s.outs) VariantInit(&v);
    VariantInit(&s.result);
    unsigned n = 0;
    for (unsigned k = 0; k < m.paramCount; ++k)
      if (!(m.params[k].flags & orvcom::kParamRetval)) ++n;
    s.args.resize(n);
    for (unsigned k = 0; k < m.paramCount; ++k) {
      if (m.params[k].flags & orvcom::kParamRetval) continue;
      VARIANT& slot = s.args[n - 1 - k];  // last parameter first
      slot.vt = VT_BYREF | VT_VARIANT;
      slot.pvarVal = &s.outs[k];
    }
  }
  auto clear = [&slots] {
    for (Slots& s : slots) {
      for (auto& v : s.outs) VariantClear(&v);
      VariantClear(&s.result);
    }
  };
  const ULONG shown = std::max<ULONG>(rows, 1);
  for (ULONG row = 0; row < shown; ++row) {
    // The first row tells what the others take: the buffer grows once.
    if (row == 1) w.Reserve(std::min<size_t>((w.BodySize() - start) * shown, kMaxCarriedBytes));
    if (w.BodySize() - start > kMaxCarriedBytes) {
      clear();
      w.Truncate(start);
      return false;
    }
    if (rows != 0) source->ShowRow(row);
    for (size_t i = 0; i < plan.readers.size(); ++i) {
      const orvcom::MemberInfo& m = info->members[plan.readers[i]];
      Slots& s = slots[i];
      DISPPARAMS dp{s.args.empty() ? nullptr : s.args.data(), nullptr, static_cast<UINT>(s.args.size()), 0};
      UINT argErr = 0;
      const HRESULT hr = m.invoke(itf, &dp, &s.result, &argErr);
      if (FAILED(hr)) {
        w.U8(0);
        w.I32(hr);
        continue;
      }
      w.U8(1);
      for (unsigned k = 0; k < m.paramCount; ++k) {
        const orvcom::ParamInfo& param = m.params[k];
        const VARIANT& v = (param.flags & orvcom::kParamRetval) ? s.result : s.outs[k];
        if (!WriteValue(w, param.vt, v)) {
          clear();
          w.Truncate(start);
          return false;
        }
      }
      for (auto& v : s.outs) Empty(v);
      Empty(s.result);
    }
  }
  clear();
  return true;
}

std::unique_ptr<CarriedRows> ReadCarriedRows(Reader& r) {
  const IID iid = ReadGuid(r);
  const orvcom::InterfaceInfo* info = orvcom::FindInterfaceInfo(iid);
  if (!info || info->dispinterface) throw DecodeError("rows of an unknown interface");
  const Plan& plan = PlanOf(info);
  auto rows = std::make_unique<CarriedRows>();
  rows->info = info;
  rows->rows = r.U32();
  rows->position = r.U32();
  if (rows->position > rows->rows) throw DecodeError("carried position past the rows");
  rows->step = r.U16();
  if (plan.step < 0 || rows->step != plan.step) throw DecodeError("carried rows without their step");
  const uint16_t readers = r.U16();
  if (readers != plan.readers.size()) throw DecodeError("carried readers that are not the table's");
  for (uint16_t i = 0; i < readers; ++i)
    if (r.U16() != plan.readers[i]) throw DecodeError("carried readers that are not the table's");
  rows->readers = plan.readers;
  rows->readerOf = plan.readerOf;
  rows->fixed = plan.fixed;
  // Every reader's answer of a row takes a byte at least.
  const uint64_t shown = std::max<uint32_t>(rows->rows, 1);
  if (readers != 0 && shown > r.Remaining() / readers) throw DecodeError("more carried rows than the body holds");
  // A place per answer (and a row's worth at least, so that a table
  // without readers cannot claim rows without bound).
  r.Charge(shown * std::max<uint64_t>(readers, 1) * sizeof(uint32_t));
  rows->answerAt.reserve(shown * readers);
  const size_t before = r.Remaining();
  const uint8_t* begin = r.Take(0);
  for (uint64_t row = 0; row < shown; ++row) {
    for (size_t i = 0; i < plan.readers.size(); ++i) {
      rows->answerAt.push_back(static_cast<uint32_t>(before - r.Remaining()));
      SkipAnswer(r, info->members[plan.readers[i]], plan.fixed[i]);
    }
  }
  const size_t size = before - r.Remaining();
  r.Charge(size);
  rows->bytes.assign(reinterpret_cast<const char*>(begin), size);
  return rows;
}

CarriedAnswer ClassifyCall(const CarriedRows& rows, const orvcom::InterfaceInfo* info, unsigned index) {
  if (rows.forwarding) return CarriedAnswer::kObject;
  if (info != rows.info || index >= rows.readerOf.size()) return CarriedAnswer::kCatchUp;
  if (index == rows.step || rows.readerOf[index] >= 0) return CarriedAnswer::kHere;
  return CarriedAnswer::kCatchUp;
}

HRESULT AnswerFromRows(CarriedRows& rows, unsigned index, void** argv) {
  if (index == rows.step) {
    // As the object's Next: the position stops one past the end.
    if (rows.position < rows.rows) {
      ++rows.position;
      ++rows.unsentSteps;
    }
    *static_cast<VARIANT_BOOL*>(argv[0]) = rows.position < rows.rows ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  const uint32_t row = rows.rows == 0 ? 0 : std::min(rows.position, rows.rows - 1);
  const size_t at = rows.answerAt[size_t(row) * rows.readers.size() + static_cast<size_t>(rows.readerOf[index])];
  Reader r(rows.bytes.data() + at, rows.bytes.size() - at);
  const orvcom::MemberInfo& m = rows.info->members[index];
  if (r.U8() == 0) return r.I32();
  // Values go to the caller only once all of them are read. Readers have a
  // few dozen values at most: their slots are on the stack.
  constexpr unsigned kOnStack = 64;
  VARIANT onStack[kOnStack];
  std::unique_ptr<VariantVector> onHeap;
  VARIANT* outs = onStack;
  if (m.paramCount > kOnStack) {
    onHeap = std::make_unique<VariantVector>(m.paramCount);
    outs = onHeap->v.data();
  }
  unsigned read = 0;
  try {
    for (; read < m.paramCount; ++read) ReadValue(r, m.params[read].vt, &outs[read]);
  } catch (const DecodeError&) {
    // The bytes were read whole on arrival: only a string can fail here.
    if (!onHeap)
      for (unsigned k = 0; k < read; ++k) VariantClear(&outs[k]);
    return E_OUTOFMEMORY;
  }
  for (unsigned k = 0; k < m.paramCount; ++k) Store(m.params[k].vt, &outs[k], argv[k]);
  return S_OK;
}

}  // namespace orvrpc
