/*
 * Checks that WindowsPathFromHost maps host paths below the machine root to drive paths, gives an
 * empty string for others, and undoes HostPathFromWindows.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/windows_path.h"

namespace {

TEST(WindowsPath, HostPathsBelowTheRootComeBackInWindowsForm)
{
    platform::ScopedMachineRoot scoped;
    std::string const root = scoped.Path();
    struct Case {
        std::string host;
        std::wstring windows;
    };
    // Dot segments are resolved before the drive is chosen, so /c/../d/file gives D:\file; the
    // byte FF, invalid in UTF-8, must come back as the lone surrogate DCFF.
    Case const cases[] = {
        {root + "/c", L"C:\\"},
        {root + "/c/", L"C:\\"},
        {root + "/c/Program Files/app.exe", L"C:\\Program Files\\app.exe"},
        {root + "/d//x/./y/../z", L"D:\\x\\z"},
        {root + "/c/../d/file", L"D:\\file"},
        {root + "/c/b\xC3\xBC" "cher", L"C:\\b\u00FCcher"},
        {root + "/c/bad\xFF", L"C:\\bad\xDCFF"},
        {root, L""},
        {root + "/registry.db", L""},
        {root + "/cc/x", L""},
        {root + "/c/../../outside", L""},
        {"/etc/passwd", L""},
        {"relative/c/x", L""},
        {"", L""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(platform::WindowsPathFromHost(c.host), c.windows) << c.host;
    }
}

TEST(WindowsPath, RoundTripsWithTheForwardTranslation)
{
    platform::ScopedMachineRoot scoped;
    // The unpaired surrogate D800 has no valid UTF-8 form, yet must survive both directions.
    std::wstring const paths[] = {L"C:\\Windows\\Temp\\a b.txt", L"E:\\x\u00E9\\\U0001F600", L"C:\\lone\xD800z"};
    for (std::wstring const& path : paths) {
        EXPECT_EQ(platform::WindowsPathFromHost(platform::HostPathFromWindows(path)), path);
    }
    // Kept out of the loop because the result differs from the input: upper-case drive, no
    // trailing separator.
    EXPECT_EQ(platform::WindowsPathFromHost(platform::HostPathFromWindows(L"c:\\Dir\\")), L"C:\\Dir");
}

} // namespace
