// Objects of the test library, used on both sides of the transport tests:
// in one process over a socket pair and in the small test server. Every
// object counts itself in Live(), so a test sees when the peer's references
// are gone.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TransportLib.h"
#include "platform/com/com.h"
#include "platform/win/sync.h"

namespace tobj {

// Objects alive now. Each Object constructor adds one and its destructor takes one away, so
// get_Live counts cursors, probes and callbacks alike. EventSink and ProbeFactory do not derive
// from Object, so they are never counted.
inline std::atomic<long>& Live() {
  static std::atomic<long> n{0};
  return n;
}
// Objects made since the process started, for the server to see that a
// client has been served even when the objects came and went between two of
// its looks.
inline std::atomic<long>& Made() {
  static std::atomic<long> n{0};
  return n;
}
// Net LockServer count: ProbeFactory::LockServer adds one for TRUE and takes one away for FALSE.
inline std::atomic<long>& ServerLocks() {
  static std::atomic<long> n{0};
  return n;
}

// Widens the narrow string into a new BSTR. The caller owns the result and frees it, or passes it
// out as an [out] value that the receiver frees.
inline BSTR Bstr(const char* s) {
  std::u16string w = orvcom::Widen(s);
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

// Reference counting and the IDispatch side over the generated table.
template <class Itf>
class Object : public Itf, public orvcom::DispatchTableOwner {
 public:
  // Made only grows, while Live falls again in the destructor. After one object comes and goes,
  // Made is 1 and Live is back to 0.
  Object() {
    ++Made();
    ++Live();
  }
  virtual ~Object() { --Live(); }
  const orvcom::InterfaceInfo* DispatchTable() const override { return orvcom::InterfaceInfoOf<Itf>::Get(); }
  // refs_ starts at 1, so a new object is already owned by whoever called new. AddRef returns the
  // count after the increment.
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // The thread whose decrement reaches zero deletes the object. n is a local, so returning it
  // after delete reads no member.
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // IUnknown, IDispatch and Itf all answer with the same Itf pointer, which keeps IUnknown
  // identity stable. Any other IID goes to Extra, and a hit gains one reference for the caller.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(Itf)) {
      *ppv = static_cast<Itf*>(this);
    } else {
      *ppv = Extra(iid);
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // No type info is offered. Names and calls go through the generated table instead.
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** t) override {
    *t = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return orvcom::TableGetIDsOfNames(orvcom::InterfaceInfoOf<Itf>::Get(), riid, names, count, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) override {
    // The table gets the interface pointer to call through, and this as the DispatchTableOwner.
    return orvcom::TableInvoke(orvcom::InterfaceInfoOf<Itf>::Get(), static_cast<Itf*>(this), this, id, riid,
                               flags, params, result, excep, argErr);
  }

 protected:
  // Hook for further interfaces. Return a pointer already cast to the requested interface, or null
  // for E_NOINTERFACE. QueryInterface does the AddRef.
  virtual void* Extra(REFIID) { return nullptr; }

 private:
  std::atomic<ULONG> refs_{1};
};

// The symbol, price and side are fixed at construction, and no method changes them.
class Cursor final : public Object<ICursor> {
 public:
  Cursor(const std::string& symbol, double price, SideEnum side) : symbol_(symbol), price_(price), side_(side) {}
  // Each call allocates a new BSTR, which the caller frees.
  STDMETHODIMP get_Symbol(BSTR* v) override {
    *v = Bstr(symbol_.c_str());
    return S_OK;
  }
  STDMETHODIMP get_Price(DOUBLE* v) override {
    *v = price_;
    return S_OK;
  }
  STDMETHODIMP get_Side(SideEnum* v) override {
    *v = side_;
    return S_OK;
  }

 private:
  std::string symbol_;
  double price_;
  SideEnum side_;
};

// What Fail answers, with its error information.
constexpr HRESULT kProbeError = MAKE_HRESULT(1, FACILITY_ITF, 0x201);

class Probe;

// The probe's one connection point; its life is the probe's.
class EventPoint final : public IConnectionPoint {
 public:
  // owner_ holds no reference. The point is a member of its owner, so the owner always outlives
  // it.
  explicit EventPoint(IUnknown* owner) : owner_(owner) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  // References to the point are references to the probe. Holding the point keeps the whole probe
  // alive, and the point is never deleted on its own.
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
  STDMETHODIMP GetConnectionInterface(IID* iid) override {
    *iid = DIID__IProbeEvents;
    return S_OK;
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  // Only sinks that answer DIID__IProbeEvents are accepted, and the reference from that
  // QueryInterface is the one stored. The cookie is the slot's 1-based index; for example, the
  // third Advise gets cookie 3.
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
    IDispatch* d = nullptr;
    if (FAILED(sink->QueryInterface(DIID__IProbeEvents, reinterpret_cast<void**>(&d)))) return CONNECT_E_CANNOTCONNECT;
    orv::MutexLock lock(mu_);
    sinks_.push_back(d);
    *cookie = DWORD(sinks_.size());
    return S_OK;
  }
  // Slots are nulled, never erased, so the other cookies keep naming their own sinks. A second
  // Unadvise of the same cookie finds null and fails. The Release runs after the lock is dropped.
  STDMETHODIMP Unadvise(DWORD cookie) override {
    IDispatch* d = nullptr;
    {
      orv::MutexLock lock(mu_);
      if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1]) return CONNECT_E_NOCONNECTION;
      std::swap(d, sinks_[cookie - 1]);
    }
    d->Release();
    return S_OK;
  }
  STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  // Takes a snapshot under the lock with one extra reference per sink. Fire can then call the
  // sinks without holding mu_, and a concurrent Unadvise cannot free a sink mid-call. The caller
  // releases each entry.
  std::vector<IDispatch*> Sinks() {
    orv::MutexLock lock(mu_);
    std::vector<IDispatch*> out;
    for (IDispatch* d : sinks_)
      if (d) {
        d->AddRef();
        out.push_back(d);
      }
    return out;
  }
  // Takes the whole list under the lock and releases it outside. Afterwards every earlier cookie
  // is out of range, so Unadvise fails for it.
  void Clear() {
    std::vector<IDispatch*> gone;
    {
      orv::MutexLock lock(mu_);
      gone.swap(sinks_);
    }
    for (IDispatch* d : gone)
      if (d) d->Release();
  }

 private:
  IUnknown* owner_;
  orv::Mutex mu_;
  // Cookie minus one indexes this vector, and null marks a slot that was unadvised.
  std::vector<IDispatch*> sinks_ ORV_GUARDED_BY(mu_);
};

class Probe final : public Object<IProbe>, public IConnectionPointContainer, public ISupportErrorInfo {
 public:
  // The point's owner is this probe seen as IProbe, so the point's AddRef and Release change the
  // probe's own count.
  Probe() : point_(static_cast<IProbe*>(this)) {}
  // First the sinks are dropped. Then each cached cursor loses the reference it got from new in
  // OpenCursor.
  ~Probe() override {
    point_.Clear();
    for (auto& c : cursors_) c.second->Release();
  }
  // These are overridden again because the class has three IUnknown bases. Each one forwards to
  // the single count in Object<IProbe>.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return Object<IProbe>::QueryInterface(iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return Object<IProbe>::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return Object<IProbe>::Release(); }

  // Only IProbe answers S_OK, matching the GUID that Fail sets on its error object.
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IID_IProbe ? S_OK : S_FALSE; }
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  // There is one point, for DIID__IProbeEvents. The AddRef reaches the probe through the point.
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** cp) override {
    *cp = nullptr;
    if (iid != DIID__IProbeEvents) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *cp = &point_;
    return S_OK;
  }

  // A null BSTR and an empty one are told apart: wasNull is true only for null, and null gives a
  // null copy. The copy takes the input's length, so embedded nulls survive.
  STDMETHODIMP Echo(BSTR text, VARIANT_BOOL* wasNull, BSTR* copy) override {
    *wasNull = text ? VARIANT_FALSE : VARIANT_TRUE;
    *copy = text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
    return S_OK;
  }
  // Fills twenty outs from seed in a fixed pattern. For example, seed 7 gives "s7", 7, 7.5,
  // 45007.25, 7 and cursor "C7" priced 14. The second half mixes negatives, zero, a null BSTR and
  // a null interface.
  STDMETHODIMP Twenty(LONG seed, BSTR* s1, LONG* l1, DOUBLE* d1, DATE* t1, SHORT* i1, VARIANT_BOOL* b1, FLOAT* f1,
                      SideEnum* e1, VARIANT* v1, ICursor** c1, BSTR* s2, LONG* l2, DOUBLE* d2, DATE* t2, SHORT* i2,
                      VARIANT_BOOL* b2, FLOAT* f2, SideEnum* e2, VARIANT* v2, ICursor** c2) override {
    *s1 = Bstr(("s" + std::to_string(seed)).c_str());
    *l1 = seed;
    *d1 = seed + 0.5;
    *t1 = 45000.25 + seed;
    *i1 = SHORT(seed % 1000);
    *b1 = VARIANT_TRUE;
    *f1 = 1.25f;
    *e1 = enAsk;
    // The out VARIANT has no defined content on entry, so it is initialised before vt is set.
    VariantInit(v1);
    v1->vt = VT_BSTR;
    v1->bstrVal = Bstr("variant");
    *c1 = new Cursor("C" + std::to_string(seed), seed * 2.0, enBid);
    *s2 = nullptr;
    *l2 = -seed;
    *d2 = -0.125;
    *t2 = 0;
    *i2 = -1;
    *b2 = VARIANT_FALSE;
    *f2 = -2.5f;
    *e2 = enBid;
    VariantInit(v2);
    v2->vt = VT_I4;
    v2->lVal = seed * 3;
    *c2 = nullptr;
    return S_OK;
  }
  // untouched is set to 99 although the call fails. An error object naming IProbe, source "Probe"
  // and the caller's description goes on the thread. SetErrorInfo keeps its own reference, so both
  // local ones are released.
  STDMETHODIMP Fail(BSTR description, LONG* untouched) override {
    *untouched = 99;
    ICreateErrorInfo* create = nullptr;
    CreateErrorInfo(&create);
    create->SetGUID(IID_IProbe);
    std::u16string source = u"Probe";
    // SetSource takes a non-const pointer, hence the buffer of a local string.
    create->SetSource(&source[0]);
    create->SetDescription(description);
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    return kProbeError;
  }
  // Accepts only a non-null BSTR array. It reads dimension 1 and returns a new vector with the
  // same lower bound, reversed. For example, with bounds 5 to 7, element 5 lands at 7, 6 stays at
  // 6 and 7 lands at 5.
  STDMETHODIMP Reverse(VARIANT list, VARIANT* reversed) override {
    if (list.vt != (VT_ARRAY | VT_BSTR) || !list.parray) return E_INVALIDARG;
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(list.parray, 1, &lb);
    SafeArrayGetUBound(list.parray, 1, &ub);
    SAFEARRAY* out = SafeArrayCreateVector(VT_BSTR, lb, ULONG(ub - lb + 1));
    for (LONG i = lb; i <= ub; ++i) {
      BSTR s = nullptr;
      // GetElement hands back a copy of the string and PutElement stores another copy, so this one
      // is freed.
      SafeArrayGetElement(list.parray, &i, &s);
      LONG j = ub - (i - lb);
      SafeArrayPutElement(out, &j, s);
      SysFreeString(s);
    }
    VariantInit(reversed);
    reversed->vt = VT_ARRAY | VT_BSTR;
    reversed->parray = out;
    return S_OK;
  }
  // The same symbol gives the same cursor, as a server's cache would.
  STDMETHODIMP OpenCursor(BSTR symbol, DOUBLE price, SideEnum side, ICursor** cursor) override {
    // A null symbol counts as "" and shares its cached cursor.
    std::string key = orvcom::Narrow(symbol ? symbol : u"");
    orv::MutexLock lock(mu_);
    // operator[] inserts null for a new key, and the next line fills it. Price and side from later
    // calls with the same symbol are ignored.
    Cursor*& c = cursors_[key];
    if (!c) c = new Cursor(key, price, side);
    // The cache keeps the reference from new; this AddRef is the caller's.
    c->AddRef();
    *cursor = c;
    return S_OK;
  }
  // Compares raw pointers, so only the very pointer that the cache holds answers true.
  STDMETHODIMP IsMine(ICursor* cursor, VARIANT_BOOL* mine) override {
    orv::MutexLock lock(mu_);
    *mine = VARIANT_FALSE;
    for (auto& c : cursors_)
      if (static_cast<ICursor*>(c.second) == cursor) *mine = VARIANT_TRUE;
    return S_OK;
  }
  // Recurses mutually with Callback::Back; each side lowers depth by one, and the side at zero
  // answers 1, so calls is depth + 1. Depth 2: Nest calls Back(1), Back calls Nest(0), which gives
  // 1, then Back gives 2 and Nest gives 3.
  STDMETHODIMP Nest(ICallback* callback, LONG depth, LONG* calls) override {
    if (depth <= 0) {
      *calls = 1;
      return S_OK;
    }
    LONG n = 0;
    HRESULT hr = callback->Back(this, depth - 1, &n);
    if (FAILED(hr)) return hr;
    *calls = n + 1;
    return S_OK;
  }
  STDMETHODIMP Hold(LONG ms) override {
    // Blocks the serving thread for ms, keeping a call in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return S_OK;
  }
  STDMETHODIMP get_Pid(LONG* pid) override {
    *pid = LONG(::getpid());
    return S_OK;
  }
  STDMETHODIMP get_Live(LONG* n) override {
    *n = LONG(Live().load());
    return S_OK;
  }
  // Each sink gets OnTick with a fresh cursor; a handler may call back into
  // it while this call waits.
  STDMETHODIMP Fire(LONG count, LONG* handled) override {
    *handled = 0;
    // For each of count rounds, every sink advised at that moment gets OnTick(i, cursor). Sinks()
    // is taken again each round, so a mid-fire Advise or Unadvise counts from the next round.
    for (LONG i = 0; i < count; ++i) {
      for (IDispatch* sink : point_.Sinks()) {
        Cursor* c = new Cursor("T" + std::to_string(i), i, enBid);
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        // DISPPARAMS lists arguments right to left, so the cursor is the second parameter and i
        // the first.
        args[0].vt = VT_DISPATCH;  // last parameter first
        args[0].pdispVal = c;
        args[1].vt = VT_I4;
        args[1].lVal = i;
        DISPPARAMS dp{args, nullptr, 2, 0};
        HRESULT hr = sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
        // Counts successful invokes over all rounds and sinks; 3 rounds with 2 sinks give up to 6.
        if (SUCCEEDED(hr)) ++*handled;
        // The cursor started with one reference, ours. After this it lives on only if the sink
        // kept a reference.
        c->Release();
        sink->Release();
      }
    }
    return S_OK;
  }
  // Makes a cursor, then takes its time handing it over.
  STDMETHODIMP Later(LONG ms, ICursor** cursor) override {
    // The cursor exists and counts in Live throughout the sleep, before the caller holds it. Its
    // reference from new becomes the caller's.
    Cursor* c = new Cursor("later", 0, enBid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    *cursor = c;
    return S_OK;
  }
  STDMETHODIMP Stamp(DATE when, DATE* dayAfter) override {
    *dayAfter = when + 1;
    return S_OK;
  }
  STDMETHODIMP EchoValue(VARIANT value, VARIANT* copy) override {
    VariantInit(copy);
    // VariantCopy makes a deep copy owned by the caller, and its HRESULT is returned as is.
    return VariantCopy(copy, &value);
  }

 protected:
  // Each cast yields that base's own subobject address, not the IProbe one.
  void* Extra(REFIID iid) override {
    if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
  }

 private:
  EventPoint point_;
  orv::Mutex mu_;
  // Maps each symbol to one cursor, and each entry owns one reference.
  std::map<std::string, Cursor*> cursors_ ORV_GUARDED_BY(mu_);
};

// Kept out of Live and Made. refs_ starts at 1 for the creator.
class ProbeFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Aggregation is refused. An ICursor request throws a std::runtime_error, and an ICallback
  // request throws a plain int; neither returns an HRESULT.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // A served object that breaks: the transport must answer for it.
    if (iid == IID_ICursor) throw std::runtime_error("no cursor without a probe");
    if (iid == IID_ICallback) throw 42;
    Probe* p = new Probe();
    HRESULT hr = p->QueryInterface(iid, ppv);
    // The probe began at one reference and QueryInterface added the caller's. This drops the
    // first, so a failed QueryInterface deletes the probe.
    p->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    ServerLocks() += lock ? 1 : -1;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// The client's side of the callback interface and the event sink.
class Callback final : public Object<ICallback> {
 public:
  // The client half of the Nest recursion, with the same depth rule, calling back into the
  // server's Nest.
  STDMETHODIMP Back(IProbe* server, LONG depth, LONG* calls) override {
    if (depth <= 0) {
      *calls = 1;
      return S_OK;
    }
    LONG n = 0;
    HRESULT hr = server->Nest(this, depth - 1, &n);
    if (FAILED(hr)) return hr;
    *calls = n + 1;
    return S_OK;
  }
};

// Has its own count outside Live. It answers DIID__IProbeEvents, which is what EventPoint::Advise
// asks for.
class EventSink final : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != DIID__IProbeEvents) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // No names are offered, so senders must call by DISPID.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // OnTick(n, cursor): reads the cursor's symbol, a call back into the
  // server that is waiting for this one.
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // Handles only DISPID 1 with two arguments and a dispatch pointer in rgvarg[0]. The index in
    // rgvarg[1] is never read.
    if (id != 1 || params->cArgs != 2 || params->rgvarg[0].vt != VT_DISPATCH) return DISP_E_MEMBERNOTFOUND;
    ICursor* cursor = nullptr;
    // The cursor arrives as IDispatch, so ICursor is asked for. Both this and get_Symbol may call
    // back into a probe still waiting inside Fire.
    HRESULT hr = params->rgvarg[0].pdispVal->QueryInterface(IID_ICursor, reinterpret_cast<void**>(&cursor));
    if (FAILED(hr)) return hr;
    BSTR symbol = nullptr;
    hr = cursor->get_Symbol(&symbol);
    cursor->Release();
    if (FAILED(hr)) return hr;
    orv::MutexLock lock(mu_);
    seen_.push_back(orvcom::Narrow(symbol));
    SysFreeString(symbol);
    return S_OK;
  }
  // Returns a copy taken under the lock, so symbols can be read while events still arrive.
  std::vector<std::string> Seen() {
    orv::MutexLock lock(mu_);
    return seen_;
  }

 private:
  std::atomic<ULONG> refs_{1};
  orv::Mutex mu_;
  std::vector<std::string> seen_ ORV_GUARDED_BY(mu_);
};

}  // namespace tobj
