#pragma once
// The Windows version this machine reports. It is a setting of the machine,
// kept in the registry below the machine root so that every process of the
// machine reports the same and tests can pick any version:
//
//   HKEY_LOCAL_MACHINE\SOFTWARE\Velix\Platform\Version
//     MajorVersion, MinorVersion, BuildNumber        REG_DWORD  (10, 0, 17763)
//     ServicePackMajor, ServicePackMinor             REG_DWORD  (0, 0)
//     ProductType                                    REG_DWORD  (VER_NT_SERVER, 3)
//     SuiteMask                                      REG_DWORD  (0)
//     CSDVersion                                     REG_SZ     ("")
//
// A missing (or mistyped) value takes the default in brackets, so a fresh
// machine is Windows Server 2019. The values are read on every call.
// RtlGetVersion reports the setting as it is.

#include <string>

#include "platform/types.h"

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0000004;
inline constexpr DWORD VER_PLATFORMID = 0x0000008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
inline constexpr DWORD VER_SUITENAME = 0x0000040;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;
inline constexpr BYTE VER_AND = 6;
inline constexpr BYTE VER_OR = 7;

inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    wchar_t szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    wchar_t szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;
using NTSTATUS = LONG;

// dwOSVersionInfoSize must be the size of either structure (the extended one
// is filled only when it says so); another size fails with
// STATUS_INVALID_PARAMETER (0xC000000D).
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* information);

// Sets the condition for one kind of test (three bits for each VER_* bit).
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// Tests the reported version. Major, minor and service-pack numbers are
// compared together, in that order, with the condition of the first one
// tested (so "at least 6.1" holds on 10.0); the build, the platform, the
// product type and the suite (VER_AND: all bits, VER_OR: any) each on their
// own. A test that fails gives FALSE with ERROR_OLD_WIN_VERSION.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* information, DWORD typeMask, ULONGLONG conditionMask);

namespace platform {

struct WindowsVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 17763;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    BYTE productType = VER_NT_SERVER;
    WORD suiteMask = 0;
    std::wstring csdVersion;
};

WindowsVersion ReportedWindowsVersion();
// Writes the setting above; the registry's code.
LONG SetReportedWindowsVersion(WindowsVersion const& version);
// Removes the setting, so the defaults hold again.
LONG ResetReportedWindowsVersion();

} // namespace platform
