/*
 * Keeps DDE string and data handles in two process-wide tables, each behind its own mutex. A
 * string handle is an atom number, counting up from 0xC000: text folded to lower case maps to one
 * atom, which keeps the first spelling given and a reference count, kept both in total and per
 * instance. A data handle is a number, counting up from 0x10000, for a copied byte buffer with its
 * format, item, creating instance and app-owned flag. The exported string calls and
 * DdeCreateDataHandle check the instance and record DMLERR_INVALIDPARAMETER on bad arguments.
 * AtomReleaseAll and DataFreeAll drop everything one instance holds.
 */
#include "platform/dde/DdeHandles.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "platform/dde/DdeInstance.h"
#include "platform/win/sync.h"

namespace orvdde {

namespace {

struct Atom {
  std::string text;
  long refs = 0;
};

// References are counted twice, in total in Atom.refs and per instance in held. This lets a
// release be checked against what that instance holds, and lets everything it holds be dropped at
// once.
struct AtomTable {
  orv::Mutex lock;
  std::map<std::string, uintptr_t> byText ORV_GUARDED_BY(lock);
  std::map<uintptr_t, Atom> byId ORV_GUARDED_BY(lock);
  std::map<DWORD, std::map<uintptr_t, long>> held ORV_GUARDED_BY(lock);  // instance -> atom -> refs
  // Atom numbers as the platform's: a range of its own, never 0.
  uintptr_t next ORV_GUARDED_BY(lock) = 0xC000;
};

AtomTable& Atoms() {
  static AtomTable* table = new AtomTable;  // used by threads that outlive main
  return *table;
}

struct DataEntry {
  DWORD instance;
  std::string bytes;
  HSZ item;
  UINT format;
  bool appOwned;
};

struct DataTable {
  orv::Mutex lock;
  std::map<uintptr_t, std::unique_ptr<DataEntry>> entries ORV_GUARDED_BY(lock);
  uintptr_t next ORV_GUARDED_BY(lock) = 0x10000;
};

DataTable& Datas() {
  static DataTable* table = new DataTable;
  return *table;
}

uintptr_t Id(HSZ hsz) { return reinterpret_cast<uintptr_t>(hsz); }

}  // namespace

// "Topic" and "TOPIC" fold to the same key, so they share one atom.
std::string Fold(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) c = char(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

// One instance adding "System" and another adding "SYSTEM" share one atom with two references,
// answered as "System". Numbers only count up, so the handle of a fully released atom finds
// nothing afterwards.
HSZ AtomAdd(DWORD instance, const std::string& text) {
  AtomTable& t = Atoms();
  orv::MutexLock g(t.lock);
  std::string folded = Fold(text);
  uintptr_t id;
  auto it = t.byText.find(folded);
  if (it != t.byText.end()) {
    id = it->second;
  } else {
    id = t.next++;
    t.byText[folded] = id;
    t.byId[id].text = text;  // the first spelling is the one answered
  }
  ++t.byId[id].refs;
  ++t.held[instance][id];
  return reinterpret_cast<HSZ>(id);
}

// The instance gains a reference even if it held none before; only an existing atom can be kept.
bool AtomKeep(DWORD instance, HSZ hsz) {
  AtomTable& t = Atoms();
  orv::MutexLock g(t.lock);
  auto it = t.byId.find(Id(hsz));
  if (it == t.byId.end()) return false;
  ++it->second.refs;
  ++t.held[instance][Id(hsz)];
  return true;
}

bool AtomRelease(DWORD instance, HSZ hsz) {
  AtomTable& t = Atoms();
  orv::MutexLock g(t.lock);
  auto it = t.byId.find(Id(hsz));
  auto inst = t.held.find(instance);
  // An instance gives back only what it holds: a stray free must not take
  // a reference that another instance counts on.
  if (it == t.byId.end() || inst == t.held.end()) return false;
  auto mine = inst->second.find(Id(hsz));
  if (mine == inst->second.end()) return false;
  if (--mine->second == 0) inst->second.erase(mine);
  // The last reference anywhere removes the atom from both maps.
  if (--it->second.refs == 0) {
    t.byText.erase(Fold(it->second.text));
    t.byId.erase(it);
  }
  return true;
}

bool AtomText(HSZ hsz, std::string* text) {
  AtomTable& t = Atoms();
  orv::MutexLock g(t.lock);
  auto it = t.byId.find(Id(hsz));
  if (it == t.byId.end()) return false;
  *text = it->second.text;
  return true;
}

// Gives back every reference the instance holds at once, removing atoms left with none.
void AtomReleaseAll(DWORD instance) {
  AtomTable& t = Atoms();
  orv::MutexLock g(t.lock);
  auto inst = t.held.find(instance);
  if (inst == t.held.end()) return;
  for (auto& [id, refs] : inst->second) {
    auto it = t.byId.find(id);
    if (it == t.byId.end()) continue;
    it->second.refs -= refs;
    if (it->second.refs <= 0) {
      t.byText.erase(Fold(it->second.text));
      t.byId.erase(it);
    }
  }
  t.held.erase(inst);
}

HDDEDATA DataCreate(DWORD instance, const std::string& bytes, HSZ item, UINT format,
                    bool appOwned) {
  DataTable& t = Datas();
  orv::MutexLock g(t.lock);
  // Data numbers only count up, so a freed handle finds nothing afterwards.
  uintptr_t id = t.next++;
  t.entries[id].reset(new DataEntry{instance, bytes, item, format, appOwned});
  return reinterpret_cast<HDDEDATA>(id);
}

bool DataRead(HDDEDATA data, std::string* bytes, UINT* format, bool* appOwned) {
  DataTable& t = Datas();
  orv::MutexLock g(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(data));
  if (it == t.entries.end()) return false;
  if (bytes) *bytes = it->second->bytes;
  if (format) *format = it->second->format;
  if (appOwned) *appOwned = it->second->appOwned;
  return true;
}

// Every entry the instance created is removed, app-owned or not.
void DataFreeAll(DWORD instance) {
  DataTable& t = Datas();
  orv::MutexLock g(t.lock);
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (it->second->instance == instance)
      it = t.entries.erase(it);
    else
      ++it;
  }
}

}  // namespace orvdde

using namespace orvdde;

HSZ DdeCreateStringHandleA(DWORD instance, LPCSTR text, int codePage) {
  if (!InstanceExists(instance)) return nullptr;
  size_t length = text ? std::strlen(text) : 0;
  // Text must be 1 to 255 bytes, and null text counts as empty. An unknown instance returns null
  // with no error recorded.
  if (length == 0 || length > 255 || (codePage != 0 && codePage != CP_WINANSI)) {
    SetInstanceError(instance, DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  return AtomAdd(instance, text);
}

BOOL DdeFreeStringHandle(DWORD instance, HSZ hsz) {
  if (!InstanceExists(instance)) return FALSE;
  if (!hsz) return TRUE;
  if (AtomRelease(instance, hsz)) return TRUE;
  SetInstanceError(instance, DMLERR_INVALIDPARAMETER);
  return FALSE;
}

BOOL DdeKeepStringHandle(DWORD instance, HSZ hsz) {
  if (!InstanceExists(instance)) return FALSE;
  if (hsz && AtomKeep(instance, hsz)) return TRUE;
  SetInstanceError(instance, DMLERR_INVALIDPARAMETER);
  return FALSE;
}

DWORD DdeQueryStringA(DWORD instance, HSZ hsz, LPSTR text, DWORD max, int codePage) {
  std::string s;
  if (!InstanceExists(instance)) return 0;
  if (!AtomText(hsz, &s) || (codePage != 0 && codePage != CP_WINANSI)) {
    SetInstanceError(instance, DMLERR_INVALIDPARAMETER);
    return 0;
  }
  // With no buffer, the full length is returned, not counting the NUL. Otherwise at most max - 1
  // bytes are copied and terminated, so "System" with max 4 gives "Sys" and returns 3.
  if (!text) return DWORD(s.size());
  if (max == 0) return 0;
  size_t n = s.size() < max - 1 ? s.size() : max - 1;
  std::memcpy(text, s.data(), n);
  text[n] = '\0';
  return DWORD(n);
}

// Needs no instance. Equal handles mean text equal ignoring case, and the order follows the atom
// numbers, not the text. A null handle sorts before any atom.
int DdeCmpStringHandles(HSZ hsz1, HSZ hsz2) {
  uintptr_t a = reinterpret_cast<uintptr_t>(hsz1), b = reinterpret_cast<uintptr_t>(hsz2);
  return a == b ? 0 : (a < b ? -1 : 1);
}

HDDEDATA DdeCreateDataHandle(DWORD instance, LPBYTE source, DWORD size, DWORD offset, HSZ item,
                             UINT format, UINT commands) {
  if (!InstanceExists(instance)) return nullptr;
  if (commands & ~UINT(HDATA_APPOWNED)) {
    SetInstanceError(instance, DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  // The handle holds `offset` + `size` bytes; the source fills them from
  // `offset` on, as a caller building data in pieces expects.
  std::string bytes(size_t(offset) + size, '\0');
  // With a null source or zero size the handle is all zeros; offset 4 and size 3 give seven zero
  // bytes.
  if (source && size) std::memcpy(&bytes[offset], source, size);
  return DataCreate(instance, bytes, item, format, (commands & HDATA_APPOWNED) != 0);
}

// Needs no instance. The pointer stays usable after the lock is released, until the entry is
// freed.
LPBYTE DdeAccessData(HDDEDATA data, LPDWORD size) {
  DataTable& t = Datas();
  orv::MutexLock g(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(data));
  if (it == t.entries.end()) return nullptr;
  if (size) *size = DWORD(it->second->bytes.size());
  // The entry lives in its own allocation, so the bytes stay where they are
  // while other handles come and go.
  return reinterpret_cast<LPBYTE>(&it->second->bytes[0]);
}

// Only checks that the handle exists; access takes nothing that must be given back.
BOOL DdeUnaccessData(HDDEDATA data) { return DataRead(data, nullptr, nullptr, nullptr); }

// Frees regardless of instance or app ownership, and returns FALSE for an unknown or already freed
// handle.
BOOL DdeFreeDataHandle(HDDEDATA data) {
  DataTable& t = Datas();
  orv::MutexLock g(t.lock);
  return t.entries.erase(reinterpret_cast<uintptr_t>(data)) ? TRUE : FALSE;
}
