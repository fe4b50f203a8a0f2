#pragma once
// The running Windows version as one small code, with its service pack.

#include "platform/types.h"

namespace VtBase {

// "Server" is any product type other than a workstation.
enum eOSVersion : DWORD {
    eOSUnknown = 0, // also Windows NT 3.x and 4.x, and minor versions without a code
    eOSWindows2000 = 1,
    eOSWindows2000Server = 2,
    eOSWindowsXP = 3,
    eOSWindowsServer2003R2 = 4,
    eOSWindowsServer2003 = 5,
    eOSWindowsXP64 = 6,
    eOSWindowsVista = 7,
    eOSWindowsServer2008 = 8,
    eOSWindowsServer2008R2 = 9,
    eOSWindows7 = 10,
    eOSWindows8 = 11,
    eOSWindowsServer2012 = 12,
    eOSWindows81 = 13,
    eOSWindowsServer2012R2 = 14,
    eOSWindows10 = 15,
    eOSWindowsServer2016 = 16, // every server of major version 10
    eOSNewer = 17,             // any other major version
};

struct OsVersionInfo {
    DWORD version;    // an eOSVersion
    DWORD valid;      // always 1 once filled
    WORD servicePackMajor;
    WORD servicePackMinor;
};
static_assert(sizeof(OsVersionInfo) == 12, "the record has the agent's layout");

// Fills the record from the system's version; always returns 0.
DWORD GetOsVersion(OsVersionInfo& info);

} // namespace VtBase
