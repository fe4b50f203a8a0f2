#include <cstring>

#include "platform/registry.h"
#include "registry_fixture.h"

using namespace registry_tests;

namespace {

TEST_F(Registry, ValuesComeBackExactlyAsWritten)
{
    HKEY const key = Make(L"Velix\\Raw");
    struct Case {
        wchar_t const* name;
        DWORD type;
        Bytes data;
    };
    Case const cases[] = {
        {L"Unterminated", REG_SZ, Text(L"abc", false)},
        {L"Terminated", REG_SZ, Text(L"abc")},
        {L"Empty", REG_SZ, {}},
        {L"EmptyBinary", REG_BINARY, {}},
        {L"ShortDword", REG_DWORD, {1, 2}},
        {L"LongDword", REG_DWORD, {1, 2, 3, 4, 5, 6}},
        {L"Odd", REG_EXPAND_SZ, {0x41, 0x00, 0x42}},
        {L"Unknown", 1234, {0xDE, 0xAD, 0xBE, 0xEF}},
        {L"Multi", REG_MULTI_SZ, Text(std::wstring(L"a\0b\0", 4))},
        {L"Nulls", REG_BINARY, {0, 0, 0, 0, 0}},
        {L"", REG_SZ, Text(L"default")},
    };
    for (Case const& c : cases) {
        Set(key, c.name, c.type, c.data);
    }
    for (Case const& c : cases) {
        DWORD type = 0;
        Bytes data;
        ASSERT_EQ(Get(key, c.name, type, data), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // The default value answers to a null name too.
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(key, nullptr, type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, Text(L"default"));
}

TEST_F(Registry, ValueNamesIgnoreCaseAndKeepTheirSpelling)
{
    HKEY const key = Make(L"Velix\\Names");
    Set(key, L"MixedCase", REG_DWORD, {1, 0, 0, 0});
    Set(key, L"\u00c4rger", REG_DWORD, {2, 0, 0, 0});
    Set(key, L"MIXEDCASE", REG_DWORD, {3, 0, 0, 0}); // the same value again

    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Get(key, L"mixedcase", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{3, 0, 0, 0}));
    ASSERT_EQ(Get(key, L"\u00e4RGER", type, data), ERROR_SUCCESS) << "folding goes beyond ASCII";

    wchar_t name[32];
    DWORD length = 32;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, length), L"MixedCase");
    length = 32;
    ASSERT_EQ(RegEnumValueW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    ASSERT_EQ(RegDeleteValueW(key, L"mIxEdCaSe"), ERROR_SUCCESS);
    EXPECT_EQ(Get(key, L"MixedCase", type, data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L"MixedCase"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, SizeQueriesAndShortBuffers)
{
    HKEY const key = Make(L"Velix\\Sizes");
    Bytes const text = Text(L"hello");
    Set(key, L"Text", REG_SZ, text);

    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, REG_SZ);

    BYTE buffer[16];
    std::memset(buffer, 0xCC, sizeof buffer);
    size = 4;
    type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u) << "the size needed";
    EXPECT_EQ(type, REG_SZ);

    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(Bytes(buffer, buffer + size), text);
    EXPECT_EQ(buffer[12], 0xCC) << "nothing written past the value";

    // Only the existence: no size, no data.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);

    // A DWORD read into 4 bytes of a longer value: the size query rule of its callers.
    Set(key, L"Qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    DWORD value = 0;
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"Qword", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
}

TEST_F(Registry, EnumeratesValuesInTheirOrderWithShortBuffers)
{
    HKEY const key = Make(L"Velix\\EnumValues");
    Set(key, L"Zeta", REG_BINARY, {1});
    Set(key, L"Alpha", REG_BINARY, {1, 2, 3});
    Set(key, L"Mid", REG_BINARY, {});
    Set(key, L"Zeta", REG_BINARY, {9}); // set again: keeps its place

    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[16];
        DWORD length = 16;
        LSTATUS const status = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(status, ERROR_SUCCESS);
        names.emplace_back(name, length);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Zeta", L"Alpha", L"Mid"}));

    wchar_t name[8];
    DWORD length = 5; // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    length = 6;
    BYTE data[2];
    DWORD size = sizeof data;
    DWORD type = 0;
    EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, REG_BINARY);
    size = 0;
    length = 6;
    ASSERT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(size, 3u);
}

TEST_F(Registry, ReadOnlyHandlesCannotWrite)
{
    Make(L"Velix\\Guarded");
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Guarded", 0, KEY_READ, &software),
              ERROR_SUCCESS);
    Keep(software);
    Bytes const data{1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(software, L"X", 0, REG_DWORD, data.data(), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(software, L"X"), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    EXPECT_EQ(RegCreateKeyExW(software, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(child, nullptr);

    HKEY writeOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Guarded", 0, KEY_WRITE, &writeOnly),
              ERROR_SUCCESS);
    Keep(writeOnly);
    EXPECT_EQ(RegSetValueExW(writeOnly, L"X", 0, REG_DWORD, data.data(), 4), ERROR_SUCCESS);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(writeOnly, L"X", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(software, L"X", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);

    // Generic rights map onto the key rights.
    HKEY generic = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Guarded", 0, 0x80000000u /* GENERIC_READ */,
                            &generic),
              ERROR_SUCCESS);
    Keep(generic);
    EXPECT_EQ(RegQueryValueExW(generic, L"X", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(generic, L"X", 0, REG_DWORD, data.data(), 4), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, SetValueArgumentRules)
{
    HKEY const key = Make(L"Velix\\Args");
    EXPECT_EQ(RegSetValueExW(key, L"NullData", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegSetValueExW(key, L"NullEmpty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    std::wstring const tooLong(16384, L'v');
    Bytes const data{1};
    EXPECT_EQ(RegSetValueExW(key, tooLong.c_str(), 0, REG_BINARY, data.data(), 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(key, tooLong.substr(1).c_str(), 0, REG_BINARY, data.data(), 1), ERROR_SUCCESS);

    // RegSetKeyValueW makes the sub-key on the way.
    Bytes const text = Text(L"x");
    ASSERT_EQ(RegSetKeyValueW(key, L"Made\\Deeper", L"V", REG_SZ, text.data(), static_cast<DWORD>(text.size())),
              ERROR_SUCCESS);
    HKEY deeper = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, L"made\\DEEPER", 0, KEY_READ, &deeper), ERROR_SUCCESS);
    Keep(deeper);
    DWORD type = 0;
    Bytes got;
    ASSERT_EQ(Get(deeper, L"v", type, got), ERROR_SUCCESS);
    EXPECT_EQ(got, text);
}

} // namespace
