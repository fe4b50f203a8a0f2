#include "vtinstalllib/runtime_packages.h"

std::vector<CRuntimeEx> const& RuntimePackages()
{
    static std::vector<CRuntimeEx> const packages{
        {20005,
         L"vcredist_x64.exe",
         {{{L"{C874FB5A-1C85-460A-A4A9-CBCC3FAE7880}", L"{529D20E8-132A-4F1A-A25F-9211B8C943AC}"}, {}, {}}}},
        {20006,
         L"vcredist_x86.exe",
         {{{L"{7D75664A-6C04-424C-82A1-EE88913E5F16}", L"{01FAEC41-B3BC-44F4-B185-5E8475AEB855}"}, {}, {}}}},
    };
    return packages;
}
