#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/safe_child_path.h"
#include "platform/scoped_machine_root.h"

namespace {

struct Case {
    wchar_t const* folder;
    std::wstring name;
    wchar_t const* result; // null when refused
};

TEST(SafeChildPath, KeepsOutsideNamesInTheirFolder)
{
    platform::ScopedMachineRoot root;
    Case const cases[] = {
        {L"C:\\data", L"message-17.xml", L"C:\\data\\message-17.xml"},
        {L"C:\\data\\", L"a b.txt", L"C:\\data\\a b.txt"},
        {L"C:\\data\\..\\other", L".hidden", L"C:\\data\\..\\other\\.hidden"},
        {L"C:\\data", L"console.txt", L"C:\\data\\console.txt"},
        {L"C:\\data", L"con.fig", nullptr}, // a device with any extension
        {L"C:\\data", L"COM10", L"C:\\data\\COM10"},
        {L"C:\\data", L"", nullptr},
        {L"C:\\data", L".", nullptr},
        {L"C:\\data", L"..", nullptr},
        {L"C:\\data", L"...", nullptr},
        {L"C:\\data", L"..\\up.txt", nullptr},
        {L"C:\\data", L"sub/x", nullptr},
        {L"C:\\data", L"sub\\x", nullptr},
        {L"C:\\data", L"C:x", nullptr},
        {L"C:\\data", L"file.txt:stream", nullptr},
        {L"C:\\data", L"name.", nullptr},
        {L"C:\\data", L"name ", nullptr},
        {L"C:\\data", L"*.xml", nullptr},
        {L"C:\\data", L"a?b", nullptr},
        {L"C:\\data", L"a<b", nullptr},
        {L"C:\\data", L"a|b", nullptr},
        {L"C:\\data", L"a\"b", nullptr},
        {L"C:\\data", std::wstring(L"a\0b", 3), nullptr},
        {L"C:\\data", L"tab\there", nullptr},
        {L"C:\\data", L"CON", nullptr},
        {L"C:\\data", L"nul.txt", nullptr},
        {L"C:\\data", L"Aux .log", nullptr},
        {L"C:\\data", L"com1", nullptr},
        {L"C:\\data", L"LPT9.dat", nullptr},
        {L"C:\\data", L"COM\u00B9", nullptr},
        {L"C:\\data", L"conout$", nullptr},
        {L"C:\\data", std::wstring(255, L'n'), nullptr},
        {L"C:\\data", std::wstring(256, L'n'), nullptr},
        {L"", L"plain", nullptr},
        {L"\\\\server\\share", L"plain", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(&c - cases);
        SetLastError(0);
        std::optional<std::wstring> const path = platform::SafeChildPath(c.folder, c.name);
        if (c.result) {
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(*path, c.result);
        } else if (c.name.size() == 255) {
            ASSERT_TRUE(path.has_value()) << "255 characters are allowed";
        } else {
            EXPECT_FALSE(path.has_value());
            EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        }
    }
}

} // namespace
