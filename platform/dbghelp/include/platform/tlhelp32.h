#pragma once
// Module-list snapshots of this process (the Tool Help functions).

#include "platform/module.h"
#include "platform/types.h"

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD TH32CS_SNAPMODULE32 = 0x00000010;
inline constexpr DWORD MAX_MODULE_NAME32 = 255;

struct MODULEENTRY32W {
    DWORD dwSize;
    DWORD th32ModuleID;
    DWORD th32ProcessID;
    DWORD GlblcntUsage;
    DWORD ProccntUsage;
    BYTE* modBaseAddr;
    DWORD modBaseSize;
    HMODULE hModule;
    wchar_t szModule[MAX_MODULE_NAME32 + 1]; // file name, e.g. "libko.so"
    wchar_t szExePath[260];                  // full path (host form for now)
};

// Only module lists of the calling process are offered: flags must ask for
// modules (TH32CS_SNAPMODULE or ...32; other kinds alongside are not taken, and
// alone fail with 50), and the process id must be 0 or this process's (else 87).
// Failure gives INVALID_HANDLE_VALUE. The snapshot is a kernel object: close it
// with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be set to sizeof(MODULEENTRY32W) (else 24); the end of the list
// gives FALSE with 18 (ERROR_NO_MORE_FILES), an unknown handle 6.
BOOL Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry);
BOOL Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry);
