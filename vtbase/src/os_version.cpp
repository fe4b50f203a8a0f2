#include "vtbase/os_version.h"

#include "platform/os_version.h"
#include "platform/system_metrics.h"

namespace VtBase {

namespace {

eOSVersion Classify(DWORD major, DWORD minor, bool workstation)
{
    switch (major) {
    case 3:
    case 4:
        return eOSUnknown;
    case 5:
        switch (minor) {
        case 0:
            return workstation ? eOSWindows2000 : eOSWindows2000Server;
        case 1:
            return eOSWindowsXP;
        case 2:
            if (GetSystemMetrics(SM_SERVERR2) != 0)
                return eOSWindowsServer2003R2;
            return workstation ? eOSWindowsXP64 : eOSWindowsServer2003;
        default:
            return eOSUnknown;
        }
    case 6:
        switch (minor) {
        case 0:
            return workstation ? eOSWindowsVista : eOSWindowsServer2008;
        case 1:
            return workstation ? eOSWindows7 : eOSWindowsServer2008R2;
        case 2:
            return workstation ? eOSWindows8 : eOSWindowsServer2012;
        case 3:
            return workstation ? eOSWindows81 : eOSWindowsServer2012R2;
        default:
            return eOSUnknown;
        }
    case 10:
        return workstation ? eOSWindows10 : eOSWindowsServer2016;
    default:
        return eOSNewer;
    }
}

} // namespace

DWORD GetOsVersion(OsVersionInfo& info)
{
    info = OsVersionInfo{};
    RTL_OSVERSIONINFOEXW system{};
    system.dwOSVersionInfoSize = sizeof system;
    RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW*>(&system));
    info.version = Classify(system.dwMajorVersion, system.dwMinorVersion, system.wProductType == VER_NT_WORKSTATION);
    info.servicePackMajor = system.wServicePackMajor;
    info.servicePackMinor = system.wServicePackMinor;
    info.valid = 1;
    return 0;
}

} // namespace VtBase
