/*
 * Stands in, on this side of a Connection, for one object the peer exported. It holds that
 * object's reference count and a table of interface parts, made once per IID and kept until the
 * manager dies. Each part sends its IUnknown methods back to the manager, so all parts share one
 * identity and one count. Every other method becomes a request through Connection::Call whose
 * reply is decoded here. Out values reach the caller's variables only after the whole reply
 * decoded; a reply that does not decode closes the connection and fails the call with
 * RPC_E_DISCONNECTED. When the count reaches zero, the manager gives its remote references back
 * through ProxyGone and deletes itself along with its parts.
 */
#include "platform/com/rpc/ProxyManager.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/com/rpc/CallLimits.h"
#include "platform/com/rpc/CarriedRows.h"
#include "platform/com/rpc/Connection.h"
#include "platform/log/Log.h"

namespace orvrpc {

namespace {

// The IID's bytes as they lie in memory make the map key, so two IIDs share a key only when every
// byte matches.
std::string IidKey(const IID& iid) { return std::string(reinterpret_cast<const char*>(&iid), sizeof iid); }

struct FactoryTable {
  orv::Mutex mu;
  std::map<std::string, ProxyFactory> byIid ORV_GUARDED_BY(mu);
};

// Built on first use and never destroyed, so registrations made by static initializers in other
// translation units, and lookups made late in exit, do not depend on the order of static
// construction or destruction.
FactoryTable& Factories() {
  static FactoryTable* table = new FactoryTable();
  return *table;
}

// Copies the factory out, so the table's lock is held only for the lookup; null when nothing is
// registered for the IID.
ProxyFactory FindFactory(const IID& iid) {
  FactoryTable& t = Factories();
  orv::MutexLock lock(t.mu);
  auto it = t.byIid.find(IidKey(iid));
  return it == t.byIid.end() ? nullptr : it->second;
}

// IDispatch alone, for IID_IDispatch and for the event dispinterfaces.
class DispatchProxy final : public IDispatch, public ProxyPart {
 public:
  // Keeps the IID it was made for and sends it with GetIDsOfNames and Invoke, so the peer resolves
  // names and DISPIDs against that interface.
  DispatchProxy(ProxyManager* m, const IID& iid) : ProxyPart(m), iid_(iid) {}
  IUnknown* Unknown() override { return this; }
  // The three IUnknown methods go to the manager, so every part answers with one identity and
  // counts on one shared count.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return m_->QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return m_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_->Release(); }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override { return m_->RemoteGetTypeInfoCount(n); }
  // Type information is not carried: the out pointer is cleared and no request is sent.
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** t) override {
    if (t) *t = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return m_->RemoteGetIDsOfNames(iid_, riid, names, count, lcid, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) override {
    return m_->RemoteInvoke(iid_, id, riid, lcid, flags, params, result, excep, argErr);
  }

 private:
  IID iid_;
};

class ClassFactoryProxy final : public IClassFactory, public ProxyPart {
 public:
  using ProxyPart::ProxyPart;
  IUnknown* Unknown() override { return this; }
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return m_->QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return m_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_->Release(); }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused here, before any request goes out; *ppv is cleared first so every
    // failure leaves it null.
    if (outer) return CLASS_E_NOAGGREGATION;
    return m_->RemoteCreateInstance(riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL lock) override { return m_->RemoteLockServer(lock); }
};

class ConnectionPointContainerProxy final : public IConnectionPointContainer, public ProxyPart {
 public:
  using ProxyPart::ProxyPart;
  IUnknown* Unknown() override { return this; }
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return m_->QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return m_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_->Release(); }
  // Enumeration is not carried; the out pointer is cleared and E_NOTIMPL returned without a round
  // trip.
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** e) override {
    if (e) *e = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
    return m_->RemoteFindConnectionPoint(riid, cp);
  }
};

class ConnectionPointProxy final : public IConnectionPoint, public ProxyPart {
 public:
  using ProxyPart::ProxyPart;
  IUnknown* Unknown() override { return this; }
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return m_->QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return m_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_->Release(); }
  STDMETHODIMP GetConnectionInterface(IID* iid) override { return m_->RemoteGetConnectionInterface(iid); }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** c) override {
    // Answered locally: the container is not fetched from the peer.
    if (!c) return E_POINTER;
    *c = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override { return m_->RemoteAdvise(sink, cookie); }
  STDMETHODIMP Unadvise(DWORD cookie) override { return m_->RemoteUnadvise(cookie); }
  STDMETHODIMP EnumConnections(IEnumConnections** e) override {
    if (e) *e = nullptr;
    return E_NOTIMPL;
  }
};

class SupportErrorInfoProxy final : public ISupportErrorInfo, public ProxyPart {
 public:
  using ProxyPart::ProxyPart;
  IUnknown* Unknown() override { return this; }
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return m_->QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return m_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return m_->Release(); }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override { return m_->RemoteSupportsErrorInfo(riid); }
};

template <class P>
ProxyPart* Make(ProxyManager* m) {
  // A ProxyFactory for each part type. The part it makes goes into the manager's parts_ table,
  // which deletes it in the destructor.
  return new P(m);
}

// Runs at static initialization. Each registration returns true, so the && chain runs all four.
[[maybe_unused]] const bool kStandard = RegisterProxyFactory(IID_IClassFactory, &Make<ClassFactoryProxy>) &&
                                        RegisterProxyFactory(IID_IConnectionPointContainer,
                                                             &Make<ConnectionPointContainerProxy>) &&
                                        RegisterProxyFactory(IID_IConnectionPoint, &Make<ConnectionPointProxy>) &&
                                        RegisterProxyFactory(IID_ISupportErrorInfo, &Make<SupportErrorInfoProxy>);

// Replaces what a by-reference argument points at, freeing the old value.
void StoreByRef(VARIANT* arg, VARIANT* v) {
  // A by-reference VARIANT: the old one is cleared, the new one is moved in, and `v` is reset so
  // that later freeing of `v` does not free what the target now owns.
  if (arg->vt == (VT_BYREF | VT_VARIANT)) {
    VariantClear(arg->pvarVal);
    *arg->pvarVal = *v;
    VariantInit(v);
    return;
  }
  // For other by-reference types the previous value is gathered into `old`, tagged with the
  // pointed-at type, so that one VariantClear frees a replaced BSTR, interface or array.
  VARIANT old;
  VariantInit(&old);
  old.vt = VARTYPE(arg->vt & ~VT_BYREF);
  std::memcpy(&old.lVal, arg->byref, sizeof(double));
  switch (old.vt) {
    case VT_BSTR: old.bstrVal = *arg->pbstrVal; *arg->pbstrVal = v->bstrVal; break;
    case VT_UNKNOWN: case VT_DISPATCH: old.punkVal = *arg->ppunkVal; *arg->ppunkVal = v->punkVal; break;
    default:
      // Arrays are swapped by pointer, like BSTRs and interfaces: the target takes the new one and
      // `old` frees the previous.
      if (old.vt & VT_ARRAY) {
        old.parray = *arg->pparray;
        *arg->pparray = v->parray;
        break;
      }
      // Scalars own nothing to free, so `old` becomes empty. The new value is written by its own
      // type; a type not listed leaves the target unchanged.
      old.vt = VT_EMPTY;
      switch (v->vt) {
        case VT_UI1: *arg->pbVal = v->bVal; break;
        case VT_I2: *arg->piVal = v->iVal; break;
        case VT_BOOL: *arg->pboolVal = v->boolVal; break;
        case VT_I4: *arg->plVal = v->lVal; break;
        case VT_ERROR: *arg->pscode = v->scode; break;
        case VT_R4: *arg->pfltVal = v->fltVal; break;
        case VT_R8: *arg->pdblVal = v->dblVal; break;
        case VT_DATE: *arg->pdate = v->date; break;
        default: break;
      }
  }
  // The replaced value is freed. `v` is reset because its contents now belong to the target.
  VariantClear(&old);
  VariantInit(v);
}

// What a failing transport call answers after the connection was closed
// over a reply that did not decode.
HRESULT BadReply(Connection* c, const char* what) {
  // The same code a Call returns when the connection closes before the reply, so callers see a
  // decoding failure as a lost connection.
  ORV_LOG(orvlog::kWarn, "transport connection " << c->Name() << ": bad reply: " << what << "; closing it");
  c->Close();
  return RPC_E_DISCONNECTED;
}

}  // namespace

// A later registration for an IID replaces the earlier one. It always returns true so that it can
// initialize a static bool such as kStandard.
bool RegisterProxyFactory(const IID& iid, ProxyFactory factory) {
  FactoryTable& t = Factories();
  orv::MutexLock lock(t.mu);
  t.byIid[IidKey(iid)] = factory;
  return true;
}

// ---- identity and counting --------------------------------------------------------

ProxyManager::ProxyManager(std::shared_ptr<Connection> connection, uint64_t objectId)
    : conn_(std::move(connection)), id_(objectId) {}

ProxyManager::~ProxyManager() {
  // Reached only from Release at zero; every part made by PartLocked is deleted here.
  for (auto& p : parts_) delete p.second;
}

// Takes a reference only while the count is above zero, so a manager whose count already fell to
// zero, and which is on its way through ProxyGone to deletion, is never brought back.
// compare_exchange_weak reloads `n` on failure, and the loop retries until it wins or sees zero.
bool ProxyManager::TryAddRef() {
  ULONG n = refs_.load();
  while (n != 0)
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

ULONG ProxyManager::AddRef() { return ++refs_; }

ULONG ProxyManager::Release() {
  // remoteRefs_ is swapped to zero so the peer's references are handed back exactly once.
  // ProxyGone runs before the delete because the table entry is compared with this pointer.
  ULONG n = --refs_;
  if (n == 0) {
    conn_->ProxyGone(this, id_, remoteRefs_.exchange(0));
    delete this;
  }
  return n;
}

// Under mu_. Lookup order: a part already made, then a registered factory, then IDispatch, then an
// interface known to be a dispinterface. It returns null for any other IID, and nothing is stored
// for it.
ProxyPart* ProxyManager::PartLocked(REFIID iid) {
  auto it = parts_.find(IidKey(iid));
  if (it != parts_.end()) return it->second;
  ProxyPart* part = nullptr;
  if (ProxyFactory f = FindFactory(iid)) {
    part = f(this);
  } else if (iid == IID_IDispatch) {
    part = new DispatchProxy(this, iid);
  } else if (const orvcom::InterfaceInfo* info = orvcom::FindInterfaceInfo(iid)) {
    if (info->dispinterface) part = new DispatchProxy(this, iid);
  }
  if (part) parts_.emplace(IidKey(iid), part);
  return part;
}

IUnknown* ProxyManager::InterfaceFor(REFIID iid) {
  // IUnknown is the manager itself. For other IIDs a reference is taken only when a part exists or
  // can be made; otherwise null is returned and the count is unchanged.
  if (iid == IID_IUnknown) {
    AddRef();
    return this;
  }
  orv::MutexLock lock(mu_);
  ProxyPart* part = PartLocked(iid);
  if (!part) return nullptr;
  AddRef();
  return part->Unknown();
}

void ProxyManager::Answers(REFIID iid) {
  orv::MutexLock lock(mu_);
  // Records an IID the peer said the object serves. The list is capped at kMaxAnswered and holds
  // no duplicates; an IID left out only costs a round trip in QueryInterface.
  if (answered_.size() < kMaxAnswered && std::find(answered_.begin(), answered_.end(), iid) == answered_.end())
    answered_.push_back(iid);
}

HRESULT ProxyManager::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Answered in three stages: IUnknown locally, then a part already made or makeable for an
  // answered IID, and only then a request to the peer.
  if (iid == IID_IUnknown) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  {
    orv::MutexLock lock(mu_);
    auto it = parts_.find(IidKey(iid));
    ProxyPart* part = it != parts_.end() ? it->second : nullptr;
    // A named interface that no proxy type is known for is asked of the
    // peer as any other.
    if (!part && std::find(answered_.begin(), answered_.end(), iid) != answered_.end()) part = PartLocked(iid);
    if (part) {
      AddRef();
      *ppv = part->Unknown();
      return S_OK;
    }
  }
  Writer w;
  // Nothing local serves this IID, so the peer is asked.
  msg::QueryInterface::WriteRequest(w, Op::kQueryInterface, id_, iid);
  Reply reply;
  // Asking for an interface is no call of the object's: a refusal leaves
  // the error information of the caller's last failing call where it is.
  HRESULT hr = conn_->Call(w, &reply, false);
  if (FAILED(hr)) return hr;
  try {
    // A refusal is returned before any payload is read, so a failing reply need not carry a
    // reference.
    if (FAILED(reply.hr)) return reply.hr;
    Reader r = reply.Payload();
    IUnknown* p = msg::QueryInterface::ReadReply(r, *conn_, iid);
    // The peer answered with a null reference: the object does not serve the interface.
    if (!p) return E_NOINTERFACE;
    *ppv = p;
    return S_OK;
  } catch (const DecodeError& e) {
    return BadReply(conn_.get(), e.what());
  }
}

// ---- typed calls -------------------------------------------------------------------

void ProxyManager::Carry(std::unique_ptr<CarriedRows> rows) {
  orv::MutexLock lock(rowsMu_);
  // Replaces the carried rows; the previous set is freed with its unique_ptr.
  rows_ = std::move(rows);
}

HRESULT ProxyManager::LeaveRows() {
  const orvcom::InterfaceInfo* info = nullptr;
  unsigned step = 0;
  uint32_t steps = 0;
  {
    orv::MutexLock lock(rowsMu_);
    // Forwarding is claimed once, under the lock. The step count is taken and zeroed so that only
    // this thread sends those steps, and later calls return S_OK at once.
    if (!rows_ || rows_->forwarding) return S_OK;
    rows_->forwarding = true;
    info = rows_->info;
    step = rows_->step;
    steps = rows_->unsentSteps;
    rows_->unsentSteps = 0;
  }
  // The calls run outside rowsMu_ because CallRemote blocks on the round trip. With 3 unsent
  // steps, member `step` is called three times with more = VARIANT_FALSE. The first failure stops
  // the loop and the steps left are not sent again, since their count was already cleared.
  for (uint32_t i = 0; i < steps; ++i) {
    VARIANT_BOOL more = VARIANT_FALSE;
    void* argv[1] = {&more};
    const HRESULT hr = CallRemote(info, step, argv);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ProxyManager::CallMember(const orvcom::InterfaceInfo* info, unsigned memberIndex, void** argv) {
  const orvcom::MemberInfo& m = info->members[memberIndex];
  // A null pointer for any out parameter fails with E_POINTER before the rows are consulted or
  // anything is sent.
  for (unsigned k = 0; k < m.paramCount; ++k)
    if ((m.params[k].flags & orvcom::kParamOut) && !argv[k]) return E_POINTER;
  bool catchUp = false;
  {
    orv::MutexLock lock(rowsMu_);
    if (rows_) {
      // kHere answers from the carried rows without a round trip. kCatchUp first sends the unsent
      // steps so the peer is where the caller thinks it is. Any other answer goes straight to the
      // peer.
      const CarriedAnswer answer = ClassifyCall(*rows_, info, memberIndex);
      if (answer == CarriedAnswer::kHere) return AnswerFromRows(*rows_, memberIndex, argv);
      catchUp = answer == CarriedAnswer::kCatchUp;
    }
  }
  if (catchUp) {
    if (const HRESULT hr = LeaveRows(); FAILED(hr)) return hr;
  }
  return CallRemote(info, memberIndex, argv);
}

HRESULT ProxyManager::CallRemote(const orvcom::InterfaceInfo* info, unsigned memberIndex, void** argv) {
  const orvcom::MemberInfo& m = info->members[memberIndex];
  Writer w;
  try {
    msg::Call::WriteRequest(w, *conn_, id_, info, memberIndex, argv);
  } catch (const std::invalid_argument& e) {
    ORV_LOG(orvlog::kWarn, "transport: " << info->name << "." << m.name << ": argument cannot be sent: "
                                         << e.what());
    return DISP_E_BADVARTYPE;
  }
  Reply reply;
  HRESULT hr = conn_->Call(w, &reply);
  if (FAILED(hr)) return hr;
  // A failing reply is returned with the caller's out parameters left as they were.
  if (FAILED(reply.hr)) return reply.hr;
  Reader r = reply.Payload();
  VariantVector outs(m.paramCount);
  try {
    msg::Call::ReadReply(r, *conn_, m, outs.v.data());
  } catch (const DecodeError& e) {
    return BadReply(conn_.get(), e.what());
  }
  // Every value arrived whole: only now are the caller's variables written.
  for (unsigned k = 0; k < m.paramCount; ++k)
    if (m.params[k].flags & orvcom::kParamOut) msg::Call::Store(m.params[k], &outs.v[k], argv[k]);
  // Returns reply.hr itself, which may be a success code other than S_OK.
  return reply.hr;
}

// ---- IDispatch --------------------------------------------------------------------

HRESULT ProxyManager::RemoteGetTypeInfoCount(UINT* count) {
  // A null count fails without a request.
  if (!count) return E_INVALIDARG;
  Writer w;
  msg::GetTypeInfoCount::WriteRequest(w, id_);
  Reply reply;
  HRESULT hr = conn_->Call(w, &reply);
  if (FAILED(hr)) return hr;
  try {
    Reader r = reply.Payload();
    // The payload is decoded before reply.hr is checked, so even a failing reply must carry a
    // well-formed count. *count is written only on success.
    UINT n = msg::GetTypeInfoCount::ReadReply(r);
    if (FAILED(reply.hr)) return reply.hr;
    *count = n;
    return reply.hr;
  } catch (const DecodeError& e) {
    return BadReply(conn_.get(), e.what());
  }
}

HRESULT ProxyManager::RemoteGetIDsOfNames(REFIID itf, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) {
  // A zero count needs neither array.
  if ((count && (!names || !ids))) return E_INVALIDARG;
  Writer w;
  // When WriteRequest refuses the names, the result is E_INVALIDARG and no request is sent.
  if (!msg::GetIDsOfNames::WriteRequest(w, id_, itf, riid, lcid, names, count)) return E_INVALIDARG;
  Reply reply;
  HRESULT hr = conn_->Call(w, &reply);
  if (FAILED(hr)) return hr;
  try {
    Reader r = reply.Payload();
    // ReadReply gets the ids array whatever reply.hr is, and reply.hr is returned after it.
    msg::GetIDsOfNames::ReadReply(r, count, ids);
    return reply.hr;
  } catch (const DecodeError& e) {
    return BadReply(conn_.get(), e.what());
  }
}

HRESULT ProxyManager::RemoteInvoke(REFIID itf, DISPID dispid, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  static DISPPARAMS kNone{nullptr, nullptr, 0, 0};
  // A null DISPPARAMS is read as no arguments, through a shared empty instance.
  if (!params) params = &kNone;
  // Carried rows are forwarded before any dispatch call, whatever it is.
  if (const HRESULT hr = LeaveRows(); FAILED(hr)) return hr;
  if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs) ||
      params->cNamedArgs > params->cArgs)
    return E_INVALIDARG;
  Writer w;
  try {
    msg::Invoke::WriteRequest(w, *conn_, id_, itf, dispid, riid, lcid, flags, *params, result != nullptr,
                              excepInfo != nullptr);
  } catch (const std::invalid_argument& e) {
    ORV_LOG(orvlog::kWarn, "transport: DISPID " << dispid << ": argument cannot be sent: " << e.what());
    return DISP_E_BADVARTYPE;
  }
  Reply reply;
  HRESULT hr = conn_->Call(w, &reply);
  if (FAILED(hr)) return hr;

  // The reply is decoded into locals: exception info, result and by-reference values. `clear` then
  // frees whatever was not handed to the caller, whether decoding succeeded or not.
  Reader r = reply.Payload();
  EXCEPINFO ei;
  std::memset(&ei, 0, sizeof ei);
  VARIANT res;
  VariantInit(&res);
  std::vector<VARIANT> refs;
  auto clear = [&] {
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrHelpFile);
    VariantClear(&res);
    for (auto& v : refs) VariantClear(&v);
  };
  UINT err = 0;
  try {
    msg::Invoke::ReadReply(r, *conn_, reply.hr, *params, &ei, &err, &res, &refs);
  } catch (const DecodeError& e) {
    clear();
    return BadReply(conn_.get(), e.what());
  }
  // The argument error index is passed on whatever reply.hr is.
  if (argErr) *argErr = err;
  // Exception info is handed over only for DISP_E_EXCEPTION and only when the caller asked for it.
  // Zeroing `ei` keeps `clear` from freeing the strings the caller now owns.
  if (excepInfo && reply.hr == DISP_E_EXCEPTION) {
    *excepInfo = ei;
    std::memset(&ei, 0, sizeof ei);
  }
  if (SUCCEEDED(reply.hr)) {
    if (result) {
      *result = res;
      VariantInit(&res);
    }
    // By-reference values are stored in order of rgvarg. With rgvarg[0] by-ref, [1] by value and
    // [2] by-ref, refs[0] goes to argument 0 and refs[1] to argument 2. On failure no argument is
    // touched.
    size_t k = 0;
    for (UINT i = 0; i < params->cArgs; ++i)
      if (params->rgvarg[i].vt & VT_BYREF) StoreByRef(&params->rgvarg[i], &refs[k++]);
  }
  clear();
  return reply.hr;
}

// ---- the standard interfaces --------------------------------------------------------

// The caller gets the pointer as `iid`, so the reference must have been
// written as exactly that interface.
IUnknown* ReadInterfaceAs(Connection* c, Reader& r, REFIID iid) {
  // A null reference passes through. A reference written as another interface is released and
  // refused, since the caller uses the pointer as `iid` without asking.
  IID got;
  IUnknown* p = c->ReadInterface(r, &got);
  if (p && got != iid) {
    p->Release();
    throw DecodeError("reference of another interface than asked for");
  }
  return p;
}

namespace {
// A call whose payload on success is one interface reference of `iid`.
HRESULT CallForInterface(Connection* c, Writer& w, REFIID iid, void** ppv) {
  Reply reply;
  HRESULT hr = c->Call(w, &reply);
  // A transport failure or a failing reply leaves *ppv as it is, and each caller clears it first.
  // A null reference on success becomes E_NOINTERFACE.
  if (FAILED(hr)) return hr;
  try {
    if (FAILED(reply.hr)) return reply.hr;
    Reader r = reply.Payload();
    IUnknown* p = msg::InterfaceReply::Read(r, *c, iid);
    if (!p) return E_NOINTERFACE;
    *ppv = p;
    return reply.hr;
  } catch (const DecodeError& e) {
    return BadReply(c, e.what());
  }
}

// A call whose payload is at most a 32-bit value (kAdvise's cookie).
HRESULT CallForU32(Connection* c, Writer& w, DWORD* out) {
  Reply reply;
  HRESULT hr = c->Call(w, &reply);
  if (FAILED(hr)) return hr;
  try {
    Reader r = reply.Payload();
    DWORD v = 0;
    // With `out`, the payload is decoded as a cookie whatever the result, but the cookie is
    // written only on success. Without `out`, the payload must be empty.
    if (out)
      v = msg::Advise::ReadReply(r);
    else
      msg::ReadEmptyReply(r);
    if (out && SUCCEEDED(reply.hr)) *out = v;
    return reply.hr;
  } catch (const DecodeError& e) {
    return BadReply(c, e.what());
  }
}
}  // namespace

bool DisconnectPeerOf(IUnknown* object) {
  if (!object) return false;
  IUnknown* identity = nullptr;
  // The object's identity decides the case: only one of our proxy managers has a connection to
  // close, and closing it cuts every proxy on that connection. For a local object nothing is
  // closed and the result is false.
  if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) return false;
  auto* pm = dynamic_cast<ProxyManager*>(identity);
  if (pm) pm->Conn()->Close();
  identity->Release();
  return pm != nullptr;
}

HRESULT ProxyManager::RemoteCreateInstance(REFIID riid, void** ppv) {
  Writer w;
  // The reply must carry a reference of exactly `riid`. CreateInstance in the class factory proxy
  // has already refused aggregation and cleared *ppv.
  msg::CreateInstance::WriteRequest(w, id_, riid);
  return CallForInterface(conn_.get(), w, riid, ppv);
}

HRESULT ProxyManager::RemoteLockServer(BOOL lock) {
  Writer w;
  // The peer counts these per connection, so its locks end when the connection does. The reply
  // carries no payload.
  msg::LockServer::WriteRequest(w, id_, lock);
  return CallForU32(conn_.get(), w, nullptr);
}

HRESULT ProxyManager::RemoteFindConnectionPoint(REFIID riid, IConnectionPoint** cp) {
  // *cp is cleared first, so it stays null on every failure.
  if (!cp) return E_POINTER;
  *cp = nullptr;
  Writer w;
  msg::FindConnectionPoint::WriteRequest(w, id_, riid);
  return CallForInterface(conn_.get(), w, IID_IConnectionPoint, reinterpret_cast<void**>(cp));
}

HRESULT ProxyManager::RemoteGetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  Writer w;
  msg::GetConnectionInterface::WriteRequest(w, id_);
  Reply reply;
  HRESULT hr = conn_->Call(w, &reply);
  if (FAILED(hr)) return hr;
  try {
    Reader r = reply.Payload();
    IID got = msg::GetConnectionInterface::ReadReply(r);
    // The IID is decoded whatever the result but written only on success.
    if (SUCCEEDED(reply.hr)) *iid = got;
    return reply.hr;
  } catch (const DecodeError& e) {
    return BadReply(conn_.get(), e.what());
  }
}

HRESULT ProxyManager::RemoteAdvise(IUnknown* sink, DWORD* cookie) {
  // Both the sink and the cookie are required. A sink that cannot be written as a reference fails
  // with E_INVALIDARG before anything is sent.
  if (!sink || !cookie) return E_POINTER;
  Writer w;
  try {
    msg::Advise::WriteRequest(w, *conn_, id_, sink);
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  }
  return CallForU32(conn_.get(), w, cookie);
}

HRESULT ProxyManager::RemoteSupportsErrorInfo(REFIID riid) {
  Writer w;
  // The peer's answer is only the result code, S_OK or a refusal, with no payload.
  msg::SupportsErrorInfo::WriteRequest(w, id_, riid);
  return CallForU32(conn_.get(), w, nullptr);
}

HRESULT ProxyManager::RemoteUnadvise(DWORD cookie) {
  Writer w;
  // Only the cookie is sent. The result is the peer's, and no payload comes back.
  msg::Unadvise::WriteRequest(w, id_, cookie);
  return CallForU32(conn_.get(), w, nullptr);
}

}  // namespace orvrpc
