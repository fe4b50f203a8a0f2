#pragma once
// The runtime packages the product's components need: redistributable
// installers carried as resources of the installer main library. The table is
// built once, on first use (the agent's start-up makes it in its place), and
// lives to the end of the process.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

struct CRuntimeEx {
    // The id of the package's "BINARY" resource in the installer main library.
    std::int32_t m_resourceId = 0;
    // The name under which the installer is written and run.
    std::wstring m_installerFile;
    // Windows Installer product codes in registry form; a pair of empty codes
    // never matches.
    std::array<std::pair<std::wstring, std::wstring>, 3> m_productCodes;

    // True when both codes of one pair are installed for use (state 5).
    bool IsInstalled() const;
    // Unless installed: writes the package's installer from "Pendrel.dll" of
    // the folder into a fresh work folder of the temporary folder and runs
    // it, again after each time-out (1460, plain or as HRESULT) up to three
    // runs, pausing 5 s after each. Raises VtBase::CVtError with the last
    // result unless it counts as installed.
    void Install(std::wstring const& folder) const;
    // Runs the installer silently with its log in the trace folder; its exit
    // code, or the error of starting it. 206 when the log argument would not
    // fit the 1,023 characters the installer is given.
    DWORD Run(wchar_t const* installerPath) const;
};

// The built-in packages, in the order they are checked and installed.
std::vector<CRuntimeEx> const& RuntimePackages();

// Whether every package of the table is installed; stops at the first that
// is not.
bool IsRuntimeInstalled();
// Installs the packages that are missing, in table order; the first failure
// passes on and the packages after it are not tried.
void InstallRuntime(wchar_t const* folder);

// The installer's arguments: "/quiet /norestart /log " and the quoted
// "runtime.log" of the trace folder. 206 (and nothing written) when they would
// not fit the 1,023 characters the installer is given.
DWORD RuntimeInstallerArguments(std::wstring const& traceFolder, std::wstring* arguments);

// Whether an installer's result counts as installed: 0; 3010, 3011, 1641 and
// 1638 plain; 3010, 3011 and 1641 as HRESULT.
bool IsRuntimeInstallSuccess(DWORD result);

namespace VtInstallLib {

// What the runtime packages ask of the machine, replaceable for tests. The
// product state is MsiQueryProductStateW's (5 installed for use; -1 unknown
// when msi.dll cannot answer); the pause waits between attempts.
struct RuntimeSeams {
    std::function<int(std::wstring const& productCode)> productState;
    std::function<void(DWORD milliseconds)> pause;
};

// Replaces the seams (an empty function keeps the machine's own) and gives
// back the ones before; set them before the packages are used.
RuntimeSeams SetRuntimeSeams(RuntimeSeams seams);

} // namespace VtInstallLib
