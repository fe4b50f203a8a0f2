#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/idn.h"
#include "platform/last_error.h"

namespace {

// The conversion with the usual two calls: the size, then the text.
std::wstring ToAscii(std::wstring const& name, DWORD flags = 0, DWORD* error = nullptr)
{
    int const n = IdnToAscii(flags, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n == 0) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return L"<error>";
    }
    std::wstring out(static_cast<std::size_t>(n), L'?');
    EXPECT_EQ(IdnToAscii(flags, name.data(), static_cast<int>(name.size()), out.data(), n), n);
    return out;
}

std::wstring ToUnicode(std::wstring const& name, DWORD* error = nullptr)
{
    int const n = IdnToUnicode(0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n == 0) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        return L"<error>";
    }
    std::wstring out(static_cast<std::size_t>(n), L'?');
    EXPECT_EQ(IdnToUnicode(0, name.data(), static_cast<int>(name.size()), out.data(), n), n);
    return out;
}

TEST(Idn, ConvertsNamesBothWays)
{
    struct Case {
        std::wstring unicode;
        std::wstring ascii;
    };
    Case const cases[] = {
        {L"b\u00FCcher.example", L"xn--bcher-kva.example"},
        {L"B\u00DCcher.Example", L"xn--bcher-kva.example"},
        {L"\u4F8B\u3048.\u30C6\u30B9\u30C8", L"xn--r8jz45g.xn--zckzah"},
        {L"m\u00FCnchen.de.", L"xn--mnchen-3ya.de."},
        {L"\u00FC\u3002com", L"xn--tda.com"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(ToAscii(c.unicode), c.ascii);
    }
    EXPECT_EQ(ToUnicode(L"xn--bcher-kva.example"), L"b\u00FCcher.example");
    EXPECT_EQ(ToUnicode(L"xn--r8jz45g.xn--zckzah"), L"\u4F8B\u3048.\u30C6\u30B9\u30C8");
    EXPECT_EQ(ToUnicode(L"XN--bcher-kva.Example"), L"b\u00FCcher.Example");
}

TEST(Idn, AsciiNamesStayAsTheyAre)
{
    for (std::wstring const name : {L"example.com", L"Mixed.Case.EXAMPLE", L"host_name.local", L"xn--bcher-kva.example",
                                    L"a", L"trailing.dot."}) {
        EXPECT_EQ(ToAscii(name), name);
        EXPECT_EQ(ToUnicode(name).find(L"<error>"), std::wstring::npos) << std::string(name.begin(), name.end());
    }
}

TEST(Idn, RefusesWhatIsNoDomainName)
{
    std::wstring const label64(64, L'a');
    std::wstring const long_name = std::wstring(63, L'a') + L"." + std::wstring(63, L'b') + L"." +
                                   std::wstring(63, L'c') + L"." + std::wstring(63, L'd') + L".e";
    struct Case {
        std::wstring name;
        DWORD flags;
    };
    Case const cases[] = {
        {L"a..b", 0},
        {L".a", 0},
        {label64 + L".com", 0},
        {long_name, 0},
        {L"xn--zz.example", 0},
        {L"b\u00FCcher..example", 0},
        {L"a\xD800" L"b.example", 0},
        {std::wstring(L"a\0b", 3), 0},
        {L"host_name.example", IDN_USE_STD3_ASCII_RULES},
        {L"-lead.example", IDN_USE_STD3_ASCII_RULES},
        {L"b\u00FCcher_x.example", IDN_USE_STD3_ASCII_RULES},
        {L"a\u2044b.example", 0},
        {L"\U0001F600.example", 0},
    };
    for (Case const& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(ToAscii(c.name, c.flags, &error), L"<error>") << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(error, ERROR_INVALID_NAME);
    }
    DWORD error = 0;
    EXPECT_EQ(ToUnicode(L"b\u00FCcher.example", &error), L"<error>");
    EXPECT_EQ(error, ERROR_INVALID_NAME);
    EXPECT_EQ(ToUnicode(L"xn--zz.example", &error), L"<error>");
    EXPECT_EQ(error, ERROR_INVALID_NAME);
}

TEST(Idn, LengthsBuffersAndFlags)
{
    wchar_t buffer[64];
    // A terminated input converts its terminator too.
    EXPECT_EQ(IdnToAscii(0, L"b\u00FCcher.example", -1, nullptr, 0), 22);
    EXPECT_EQ(IdnToAscii(0, L"b\u00FCcher.example", -1, buffer, 64), 22);
    EXPECT_EQ(std::wstring(buffer), L"xn--bcher-kva.example");
    EXPECT_EQ(IdnToUnicode(0, L"xn--bcher-kva.example", -1, buffer, 64), 15);
    EXPECT_EQ(std::wstring(buffer), L"b\u00FCcher.example");

    EXPECT_EQ(IdnToAscii(0, L"b\u00FCcher.example", -1, buffer, 21), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(IdnToAscii(IDN_RAW_PUNYCODE, L"b\u00FCcher", -1, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(IdnToAscii(0x100, L"example", -1, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(IdnToAscii(0, nullptr, -1, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(IdnToAscii(0, L"example", 0, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(IdnToAscii(0, L"example", -2, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(IdnToAscii(IDN_ALLOW_UNASSIGNED | IDN_USE_STD3_ASCII_RULES, L"b\u00FCcher.example", -1, buffer, 64),
              22);
}

} // namespace
