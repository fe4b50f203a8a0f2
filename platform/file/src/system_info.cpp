/*
 * Fills a SYSTEM_INFO from the host's page size and the processors the calling thread may run on,
 * with fixed values for the rest.
 */
#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

void GetSystemInfo(SYSTEM_INFO* systemInfo)
{
    if (!systemInfo)
        return;
    *systemInfo = SYSTEM_INFO{};
    systemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    systemInfo->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
    // The user address range of 64-bit Windows.
    systemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x10000});
    systemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x7FFFFFFEFFFF});
    cpu_set_t set;
    CPU_ZERO(&set);
    DWORD_PTR mask = 0;
    DWORD count = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set))
                continue;
            ++count;
            // Shifting a 64-bit value by 64 or more is undefined, so higher processors add to the
            // count alone.
            if (cpu < 64)
                mask |= DWORD_PTR{1} << cpu;
        }
    }
    // If the affinity call fails, a caller sizing a thread pool still sees one processor, not
    // zero.
    if (count == 0) {
        count = 1;
        mask = 1;
    }
    // One processor group holds at most 64 processors.
    systemInfo->dwActiveProcessorMask = mask;
    systemInfo->dwNumberOfProcessors = count > 64 ? 64 : count;
    systemInfo->dwProcessorType = PROCESSOR_AMD_X8664;
    systemInfo->dwAllocationGranularity = 64 * 1024;
    systemInfo->wProcessorLevel = 6;
    systemInfo->wProcessorRevision = 0;
}
