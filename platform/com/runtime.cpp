/*
 * Implements per-thread COM initialization counting, an in-process table of class objects, and
 * registry lookups between CLSIDs and ProgIDs. One mutex-guarded table holds a reference to each
 * registered class object. Register, revoke, suspend, resume and lookup change or read the table
 * under the lock, but every call into an object or the hook happens after the lock is released.
 * The LocalServerHook hears of register, resume, suspend and revoke only for entries whose context
 * includes CLSCTX_LOCAL_SERVER. CoGetClassObject falls back to the hook when no table entry
 * matches. CoRegisterClassObject and CoGetClassObject require CoInitializeEx on the calling thread
 * first.
 */
#include <atomic>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/log/Log.h"
#include "platform/win/sync.h"

namespace {

// CoInitializeEx raises this count, CoUninitialize lowers it but not below zero, and
// IsComInitialized tests it.
thread_local int t_comInits = 0;

struct ClassEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;
  DWORD context;
  bool suspended;
};

struct ClassTable {
  orv::Mutex mutex;
  std::vector<ClassEntry> entries ORV_GUARDED_BY(mutex);
  // Cookies start at 1 and only grow, so the 0 written on failure never names an entry.
  DWORD nextCookie ORV_GUARDED_BY(mutex) = 1;
  bool allSuspended ORV_GUARDED_BY(mutex) = false;
};

ClassTable& Table() {
  static ClassTable* table = new ClassTable();  // outlives every static destructor
  return *table;
}

std::atomic<orvcom::LocalServerHook*> g_hook{nullptr};

void Notify(const std::vector<ClassEntry>& changed, orvcom::LocalServerHook::ClassState state) {
  // The hook is loaded once, so a whole batch goes to the same hook even if SetLocalServerHook
  // runs meanwhile.
  orvcom::LocalServerHook* hook = g_hook.load();
  if (!hook) return;
  for (const ClassEntry& e : changed)
    if (e.context & CLSCTX_LOCAL_SERVER) hook->ClassObjectChanged(e.clsid, e.object, state);
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  // Only multithreaded initialization is accepted. The first call on a thread returns S_OK and
  // later calls return S_FALSE, and each call is balanced by one CoUninitialize.
  if (coInit & COINIT_APARTMENTTHREADED) return E_INVALIDARG;
  return t_comInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_comInits > 0) --t_comInits;
}

namespace orvcom {

bool IsComInitialized() { return t_comInits > 0; }

// Returns the previous hook, so a caller can put it back.
LocalServerHook* SetLocalServerHook(LocalServerHook* hook) { return g_hook.exchange(hook); }

}  // namespace orvcom

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD clsContext,
                              DWORD flags, LPDWORD cookie) {
  if (!cookie || !classObject) return E_INVALIDARG;
  *cookie = 0;
  if (!orvcom::IsComInitialized()) return CO_E_NOTINITIALIZED;
  // Flags must be exactly REGCLS_MULTIPLEUSE, optionally with REGCLS_SUSPENDED. Any other bit, or
  // a missing REGCLS_MULTIPLEUSE, fails.
  if ((flags & ~DWORD(REGCLS_SUSPENDED)) != REGCLS_MULTIPLEUSE) return E_INVALIDARG;
  ClassEntry entry{0, clsid, classObject, clsContext, (flags & REGCLS_SUSPENDED) != 0};
  {
    ClassTable& t = Table();
    orv::MutexLock lock(t.mutex);
    // A CLSID can be registered only once, whatever the context of either registration.
    for (const ClassEntry& e : t.entries)
      if (e.clsid == clsid) return CO_E_OBJISREG;
    entry.cookie = t.nextCookie++;
    // This is the table's reference, dropped by CoRevokeClassObject.
    classObject->AddRef();
    t.entries.push_back(entry);
  }
  *cookie = entry.cookie;
  ORV_LOG(orvlog::kDebug, "COM class object registered " << orvcom::GuidToString(clsid)
                                                         << (entry.suspended ? " (suspended)" : ""));
  Notify({entry}, orvcom::LocalServerHook::ClassState::kRegistered);
  // A suspended registration is announced only as registered; CoResumeClassObjects announces
  // kResumed later.
  if (!entry.suspended) Notify({entry}, orvcom::LocalServerHook::ClassState::kResumed);
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  ClassEntry entry{};
  {
    ClassTable& t = Table();
    orv::MutexLock lock(t.mutex);
    auto it = t.entries.begin();
    while (it != t.entries.end() && it->cookie != cookie) ++it;
    if (it == t.entries.end()) return E_INVALIDARG;
    entry = *it;
    t.entries.erase(it);
  }
  // The hook is told before the table's reference is released, so the object is still alive during
  // the notification.
  Notify({entry}, orvcom::LocalServerHook::ClassState::kRevoked);
  entry.object->Release();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  std::vector<ClassEntry> changed;
  {
    ClassTable& t = Table();
    orv::MutexLock lock(t.mutex);
    for (ClassEntry& e : t.entries) {
      if (e.suspended) {
        e.suspended = false;
        e.object->AddRef();  // kept for the notification below
        changed.push_back(e);
      }
    }
  }
  Notify(changed, orvcom::LocalServerHook::ClassState::kResumed);
  for (ClassEntry& e : changed) e.object->Release();
  return S_OK;
}

HRESULT CoSuspendClassObjects() {
  std::vector<ClassEntry> changed;
  {
    ClassTable& t = Table();
    orv::MutexLock lock(t.mutex);
    for (ClassEntry& e : t.entries) {
      // Each active entry becomes suspended so CoGetClassObject skips it, with the same extra
      // reference around the notification as in CoResumeClassObjects.
      if (!e.suspended) {
        e.suspended = true;
        e.object->AddRef();
        changed.push_back(e);
      }
    }
  }
  Notify(changed, orvcom::LocalServerHook::ClassState::kSuspended);
  for (ClassEntry& e : changed) e.object->Release();
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (!orvcom::IsComInitialized()) return CO_E_NOTINITIALIZED;
  IUnknown* found = nullptr;
  {
    ClassTable& t = Table();
    orv::MutexLock lock(t.mutex);
    for (const ClassEntry& e : t.entries) {
      // The first entry with this CLSID that is not suspended and shares at least one context bit
      // wins.
      if (e.clsid == clsid && !e.suspended && (e.context & clsContext)) {
        found = e.object;
        found->AddRef();
        break;
      }
    }
  }
  if (found) {
    // The temporary reference keeps the object alive through QueryInterface after the lock is
    // gone. On success ppv holds the reference QueryInterface added.
    HRESULT hr = found->QueryInterface(riid, ppv);
    found->Release();
    return hr;
  }
  orvcom::LocalServerHook* hook = g_hook.load();
  // The hook is consulted only when the caller allows a local server.
  if (hook && (clsContext & CLSCTX_LOCAL_SERVER)) return hook->GetClassObject(clsid, clsContext, riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                         LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  // The factory reference from CoGetClassObject is dropped whether or not creation succeeds.
  hr = factory->CreateInstance(nullptr, riid, ppv);
  factory->Release();
  return hr;
}

// Any non-null object counts as running.
HRESULT OleRun(LPUNKNOWN object) { return object ? S_OK : E_INVALIDARG; }

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  // Reads the default value of the ProgID key under CLSID and the GUID text in HKEY_CLASSES_ROOT.
  std::string path = "CLSID\\" + orvcom::GuidToString(clsid) + "\\ProgID";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return REGDB_E_CLASSNOTREG;
  char text[256];
  DWORD size = sizeof text;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  // A value too long for the 256-byte buffer makes RegQueryValueExA fail. That, a non-string value
  // and an empty value are all reported as REGDB_E_CLASSNOTREG.
  if (rc != ERROR_SUCCESS || type != REG_SZ || size == 0) return REGDB_E_CLASSNOTREG;
  // Forces a terminator in case the stored bytes filled the buffer without one.
  text[sizeof text - 1] = 0;
  std::u16string w = orvcom::Widen(text);
  *progId = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!*progId) return E_OUTOFMEMORY;
  std::copy(w.begin(), w.end(), *progId);
  (*progId)[w.size()] = 0;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  // Reads the default value of the CLSID key under the ProgID. Every failure, including GUID text
  // that does not parse, gives CO_E_CLASSSTRING.
  std::string path = orvcom::Narrow(progId) + "\\CLSID";
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  char text[64];
  DWORD size = sizeof text;
  DWORD type = 0;
  LONG rc = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return CO_E_CLASSSTRING;
  text[sizeof text - 1] = 0;
  return orvcom::ParseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}
