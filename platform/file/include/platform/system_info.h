/*
 * Declares the GetSystemInfo call with the structure it fills and two processor constants.
 */
#pragma once
// What GetSystemInfo tells about the machine: page size, the 64 KiB allocation
// granularity, processors.

#include "platform/types.h"
#include "platform/win_aliases.h"

inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

struct SYSTEM_INFO {
    // dwOemId shares its bytes with the two WORDs below, so writing one changes the other;
    // architecture 9 with wReserved 0 reads as dwOemId 9.
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

void GetSystemInfo(SYSTEM_INFO* systemInfo);
