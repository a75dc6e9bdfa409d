/*
 * Keeps process-wide tables of string resources and file versions that modules register at run
 * time, and answers the Windows resource and module calls from them on an ELF system. A module is
 * keyed by the address where its file is mapped. That key comes either from walking the loaded
 * objects with dl_iterate_phdr or from dladdr, so a handle from GetModuleHandleA, from
 * ModuleHandleOf or from a null instance (the program) reaches the same table entry. Strings and
 * versions must be registered before LoadStringA or the version calls can find them; until then
 * those calls fail with a resource error.
 */
#include "platform/win/resource.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/win/internal.h"
#include "platform/win/version.h"

namespace {

// One mutex guards the per-module string maps; the version map below is also read and written
// under it.
struct Tables {
  orv::Mutex mutex;
  std::map<HINSTANCE, std::map<UINT, std::string>> byModule ORV_GUARDED_BY(mutex);
};

Tables& AllTables() {
  // Allocated once and never deleted, so the tables stay usable while static objects are destroyed
  // at exit.
  static Tables* t = new Tables;
  return *t;
}

// base is the module's key and the handle handed out for it; path is the resolved file path, empty
// when unknown.
struct LoadedModule {
  HMODULE base = nullptr;
  std::string path;
};

// Walks the loaded objects; the first is the program itself.
std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* list = static_cast<std::vector<LoadedModule>*>(data);
        uintptr_t base = 0;
        bool found = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // The loadable segment at file offset 0 maps the ELF header, so its run-time address is
          // the module's base, the same address dladdr reports as dli_fbase; objects without such
          // a segment are skipped.
          if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
            base = info->dlpi_addr + ph.p_vaddr;
            found = true;
            break;
          }
        }
        if (!found) return 0;
        LoadedModule m;
        m.base = reinterpret_cast<HMODULE>(base);
        m.path = info->dlpi_name ? info->dlpi_name : "";
        // dl_iterate_phdr reports the program first with an empty name, so its path comes from
        // /proc/self/exe instead.
        if (list->empty()) {
          char buf[PATH_MAX];
          // readlink writes no terminating NUL, hence the string built from n bytes.
          ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
          m.path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
          // The program's file replaced while it runs keeps its name.
          const std::string deleted = " (deleted)";
          if (m.path.size() > deleted.size() &&
              m.path.compare(m.path.size() - deleted.size(), deleted.size(), deleted) == 0)
            m.path.resize(m.path.size() - deleted.size());
        } else if (m.path.empty()) {
          return 0;  // the vDSO
        } else if (char* real = ::realpath(m.path.c_str(), nullptr)) {
          m.path = real;
          std::free(real);
        }
        list->push_back(m);
        return 0;
      },
      &out);
  return out;
}

// "HlUnivOpt.dll", "libHlUnivOpt.so.1", "/x/ORVE.exe" -> "hlunivopt", "orve".
std::string Stem(std::string name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // The ".so" must end the name or be followed by a dot: "libfoo.so.1" has ".so" at 6 and '.' at
  // 9, so it becomes "libfoo" and then "foo", while "a.sox" keeps its text.
  size_t so = name.find(".so");
  if (so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.'))
    name = name.substr(0, so);
  name = orvwin::detail::ToLower(name);
  for (const char* ext : {".dll", ".exe"}) {
    size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) name.resize(name.size() - n);
  }
  // A name that is only "lib" is kept as it is, since the size must exceed three.
  if (name.size() > 3 && name.compare(0, 3, "lib") == 0) name = name.substr(3);
  return name;
}

}  // namespace

namespace orvwin {

void RegisterStringResources(HINSTANCE module, const StringResource* table, size_t count) {
  // A null module stands for the program itself.
  if (module == nullptr) module = GetModuleHandleA(nullptr);
  Tables& t = AllTables();
  orv::MutexLock lock(t.mutex);
  auto& strings = t.byModule[module];
  // A later registration of the same id replaces the earlier text; a null text is stored as empty,
  // which LoadStringA treats as no string.
  for (size_t i = 0; i < count; ++i) strings[table[i].id] = table[i].text ? table[i].text : "";
}

HMODULE ModuleHandleOf(const void* address) {
  Dl_info info;
  // dladdr fails for an address outside every loaded object, giving a null handle.
  if (::dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

}  // namespace orvwin

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
  // Without room for at least the terminating NUL there is nothing to write.
  if (buffer == nullptr || bufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (instance == nullptr) instance = GetModuleHandleA(nullptr);
  Tables& t = AllTables();
  orv::MutexLock lock(t.mutex);
  auto mod = t.byModule.find(instance);
  const std::string* text = nullptr;
  if (mod != t.byModule.end()) {
    auto it = mod->second.find(id);
    if (it != mod->second.end()) text = &it->second;
  }
  // An empty string is no string, as with compiled resources.
  if (text == nullptr || text->empty()) {
    buffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Copies at most bufferMax - 1 bytes and always terminates: "Hello" with bufferMax 4 gives "Hel"
  // and returns 3; bufferMax 1 gives an empty string and 0 with no error set.
  size_t n = text->size() < static_cast<size_t>(bufferMax - 1) ? text->size()
                                                               : static_cast<size_t>(bufferMax - 1);
  std::memcpy(buffer, text->data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  // The list is rebuilt on every call, so modules loaded or unloaded since the last call are seen.
  std::vector<LoadedModule> modules = LoadedModules();
  if (modules.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (moduleName == nullptr) return modules.front().base;
  // Names match by stem, so "foo.dll" finds a loaded "libfoo.so.1"; the first module in load order
  // with that stem wins.
  std::string want = Stem(moduleName);
  for (const auto& m : modules)
    if (!m.path.empty() && Stem(m.path) == want) return m.base;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::vector<LoadedModule> modules = LoadedModules();
  const LoadedModule* found = nullptr;
  for (const auto& m : modules) {
    // A null module selects the program, the first entry.
    if (module == nullptr ? &m == &modules.front() : m.base == module) {
      found = &m;
      break;
    }
  }
  if (found == nullptr || found->path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::string& p = found->path;
  // On truncation it writes size - 1 characters plus a NUL and returns size with
  // ERROR_INSUFFICIENT_BUFFER: "/a/b" into a buffer of 4 gives "/a/" and returns 4.
  if (p.size() + 1 > size) {
    std::memcpy(fileName, p.data(), size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  // Copies the terminating NUL too; the return value counts only the characters.
  std::memcpy(fileName, p.data(), p.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(p.size());
}

// ---- file versions ----------------------------------------------------------

namespace {

// The block GetFileVersionInfoA hands out; VerQueryValueA reads only its fixed part.
struct VersionBlock {
  char magic[8];  // tells our blocks from any other memory handed in
  VS_FIXEDFILEINFO fixed;
};
const char kVersionMagic[8] = {'O', 'R', 'V', 'V', 'E', 'R', '1', '\0'};

std::map<HMODULE, VS_FIXEDFILEINFO>& Versions() {
  static auto* v = new std::map<HMODULE, VS_FIXEDFILEINFO>;
  return *v;
}

// Succeeds only for a loaded module whose resolved path equals the name and which has a registered
// version.
bool VersionOfFile(LPCSTR fileName, VS_FIXEDFILEINFO& out) {
  if (fileName == nullptr) return false;
  std::string want = fileName;
  // If the name can't be resolved, it is compared as given.
  if (char* real = ::realpath(fileName, nullptr)) {
    want = real;
    std::free(real);
  }
  for (const auto& m : LoadedModules()) {
    if (m.path != want) continue;
    orv::MutexLock lock(AllTables().mutex);
    auto it = Versions().find(m.base);
    if (it == Versions().end()) return false;
    out = it->second;
    return true;
  }
  return false;
}

}  // namespace

namespace orvwin {

void RegisterFileVersion(HMODULE module, WORD major, WORD minor, WORD third, WORD fourth) {
  if (module == nullptr) module = GetModuleHandleA(nullptr);
  VS_FIXEDFILEINFO f{};
  f.dwSignature = VS_FFI_SIGNATURE;
  f.dwStrucVersion = VS_FFI_STRUCVERSION;
  f.dwFileVersionMS = f.dwProductVersionMS = (static_cast<DWORD>(major) << 16) | minor;
  f.dwFileVersionLS = f.dwProductVersionLS = (static_cast<DWORD>(third) << 16) | fourth;
  f.dwFileOS = VOS__WINDOWS32;
  // The program's own version is marked as an application, any other module as a DLL.
  f.dwFileType = module == GetModuleHandleA(nullptr) ? VFT_APP : VFT_DLL;
  orv::MutexLock lock(AllTables().mutex);
  Versions()[module] = f;
}

}  // namespace orvwin

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
  // The handle out-parameter is set to zero even on failure.
  if (handle) *handle = 0;
  VS_FIXEDFILEINFO f;
  if (!VersionOfFile(fileName, f)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  // The size covers the whole block, marker included, which GetFileVersionInfoA then needs as its
  // length.
  return sizeof(VersionBlock);
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD length, LPVOID data) {
  VersionBlock block;
  if (!VersionOfFile(fileName, block.fixed)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The lookup runs before the buffer check, so a missing version reports
  // ERROR_RESOURCE_TYPE_NOT_FOUND even with no buffer.
  if (data == nullptr || length < sizeof block) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(block.magic, kVersionMagic, sizeof block.magic);
  std::memcpy(data, &block, sizeof block);
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, PUINT length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
  auto* b = static_cast<const VersionBlock*>(block);
  // Memory not filled by GetFileVersionInfoA lacks the marker and is refused without setting an
  // error.
  if (std::memcmp(b->magic, kVersionMagic, sizeof kVersionMagic) != 0) return FALSE;
  // Only the root query, a single backslash, is answered; it points into the caller's block, so
  // the result lives as long as that block.
  if (std::strcmp(subBlock, "\\") != 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
  *length = sizeof b->fixed;
  return TRUE;
}
