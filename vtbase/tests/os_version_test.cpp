#include "vtbase/os_version.h"

#include <gtest/gtest.h>

#include "platform/os_version.h"
#include "platform/scoped_machine_root.h"

namespace {

using namespace VtBase;

TEST(OsVersion, TheReportedVersionGivesItsCode)
{
    platform::ScopedMachineRoot root;
    constexpr BYTE kWorkstation = VER_NT_WORKSTATION;
    constexpr BYTE kServer = VER_NT_SERVER;
    struct Case {
        DWORD major;
        DWORD minor;
        BYTE productType;
        eOSVersion code;
    };
    Case const cases[] = {
        {3, 51, kWorkstation, eOSUnknown},
        {4, 0, kServer, eOSUnknown},
        {5, 0, kWorkstation, eOSWindows2000},
        {5, 0, kServer, eOSWindows2000Server},
        {5, 0, VER_NT_DOMAIN_CONTROLLER, eOSWindows2000Server},
        {5, 1, kWorkstation, eOSWindowsXP},
        {5, 1, kServer, eOSWindowsXP},
        {5, 2, kWorkstation, eOSWindowsXP64},
        {5, 2, kServer, eOSWindowsServer2003},
        {5, 3, kServer, eOSUnknown},
        {6, 0, kWorkstation, eOSWindowsVista},
        {6, 0, kServer, eOSWindowsServer2008},
        {6, 1, kWorkstation, eOSWindows7},
        {6, 1, kServer, eOSWindowsServer2008R2},
        {6, 2, kWorkstation, eOSWindows8},
        {6, 2, kServer, eOSWindowsServer2012},
        {6, 3, kWorkstation, eOSWindows81},
        {6, 3, kServer, eOSWindowsServer2012R2},
        {6, 4, kWorkstation, eOSUnknown},
        {10, 0, kWorkstation, eOSWindows10},
        {10, 0, kServer, eOSWindowsServer2016},
        {10, 5, VER_NT_DOMAIN_CONTROLLER, eOSWindowsServer2016},
        {11, 0, kWorkstation, eOSNewer},
        {2, 0, kServer, eOSNewer},
    };
    for (Case const& c : cases) {
        platform::WindowsVersion version;
        version.major = c.major;
        version.minor = c.minor;
        version.productType = c.productType;
        version.servicePackMajor = 3;
        version.servicePackMinor = 1;
        ASSERT_EQ(platform::SetReportedWindowsVersion(version), 0);
        OsVersionInfo info{99, 99, 99, 99};
        EXPECT_EQ(GetOsVersion(info), 0u);
        EXPECT_EQ(info.version, c.code) << c.major << "." << c.minor << " type " << int{c.productType};
        EXPECT_EQ(info.valid, 1u);
        EXPECT_EQ(info.servicePackMajor, 3u);
        EXPECT_EQ(info.servicePackMinor, 1u);
    }
}

} // namespace
