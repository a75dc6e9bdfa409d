/*
 * Reads the memory figures of the process (working set and pagefile use) and of the machine
 * (physical, paging file and virtual memory), turns each into KiB and writes them as one
 * info-level log entry. It returns at once when info logging is off. Any exception is caught and
 * logged rather than passed to the caller.
 */
#include "feed/session/MemoryStatus.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/log/Log.h"
#include "platform/win/windows.h"

namespace orvsession {

void LogMemoryStatus() {
  try {
    // Checked first, so no system calls or formatting are spent on a line the log would drop.
    if (!orvlog::IsEnabled(orvlog::kInfo)) return;
    PROCESS_MEMORY_COUNTERS pmc;
    std::memset(&pmc, 0, sizeof pmc);
    // Both Windows calls read the structure's size field, so it is set before each call.
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    MEMORYSTATUSEX ms;
    std::memset(&ms, 0, sizeof ms);
    ms.dwLength = sizeof ms;
    GlobalMemoryStatusEx(&ms);
    // 64-bit figures: a 32-bit KiB count turns negative past 2 TiB of
    // address space, which a 64-bit process has.
    auto kb = [](uint64_t bytes) { return static_cast<int64_t>(bytes >> 10); };
    // Eight 64-bit figures of at most 20 digits each, plus the labels, fit far inside 8192 bytes,
    // so snprintf never cuts the text.
    char text[8192];
    std::snprintf(text, sizeof text,
                  "\nORVE MEMORY USAGE STATISTIC:\n"
                  "\tMemory usage: %" PRId64 " KB\tVM %" PRId64 " KB\n"
                  "TOTAL MEMORY USAGE STATISTIC:\n"
                  "\tTotal physical memory: %" PRId64 " KB\n"
                  "\tFree physical memory: %" PRId64 " KB\n"
                  "\tPaging file: %" PRId64 " KB\n"
                  "\tFor paging free: %" PRId64 " KB\n"
                  "\tTotal virtual memory: %" PRId64 " KB\n"
                  "\tFree virtual memory: %" PRId64 " KB\n",
                  kb(pmc.WorkingSetSize), kb(pmc.PagefileUsage), kb(ms.ullTotalPhys), kb(ms.ullAvailPhys),
                  kb(ms.ullTotalPageFile), kb(ms.ullAvailPageFile), kb(ms.ullTotalVirtual), kb(ms.ullAvailVirtual));
    ORV_LOG(orvlog::kInfo, text);
  } catch (...) {
    ORV_LOG(orvlog::kDebug, "Exception: " << __FILE__ << ":" << __LINE__);
    ORV_LOG(orvlog::kError, "Unexpected error in CDataHolder::DumpMemoryStatus()");
  }
}

}  // namespace orvsession
