#include <gtest/gtest.h>

#include <string>

#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/module_texts.h"
#include "platform/resource_errors.h"
#include "platform/ui_language.h"
#include "qe/messages.h"
#include "qe/string_holder.h"

// This program keeps its texts as the installer agent does: in its own image,
// with g_hSelfInstance left null.
HMODULE g_hSelfInstance = nullptr;

extern "C" void ProbeText(unsigned int id, std::wstring* text);
extern "C" void ProbeFormat(unsigned int id, unsigned int value, std::wstring* text);

namespace {

constexpr platform::ModuleText kProgramTexts[] = {
    {0x0409, 100, L"Program text"},
    {0x0409, 101, L""},
    {0x0409, 102, L"%1 has %2!u! items"},
};
platform::ModuleTextRegistration const programTexts(platform::TextTable::Strings, kProgramTexts);

HMODULE Qe() { return GetModuleHandleW(L"qe.dll"); }

std::wstring Fallback(DWORD error, unsigned id, HMODULE module)
{
    return platform::FormatW(L"<ERROR (%u) LOADING STRING: %u, g_hSelfInstance = %p>", error, id,
                             static_cast<void*>(module));
}

struct Languages {
    explicit Languages(wchar_t const* names) { SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, names, nullptr); }
    ~Languages() { SetThreadPreferredUILanguages(0, nullptr, nullptr); }
};

using ProbeTextFunction = void (*)(unsigned int, std::wstring*);
using ProbeFormatFunction = void (*)(unsigned int, unsigned int, std::wstring*);

TEST(Messages, TheLibrarysTableIsItsOwn)
{
    HMODULE const qe = Qe();
    ASSERT_NE(nullptr, qe);
    // The handle is the loader's, the start of the library's image.
    HMODULE fromAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<wchar_t const*>(&qe::LoadModuleString), &fromAddress));
    EXPECT_EQ(qe, fromAddress);

    qe::CStringHolder const holder;
    EXPECT_EQ(L"The item is read-only and cannot be changed.", holder.GetReadOnlyError());
    EXPECT_EQ(qe::LoadModuleString(qe, 2219), holder.GetItemNonUniqueError());
    EXPECT_EQ(qe::LoadModuleString(qe, 2220), holder.GetItemNotFoundError());
    EXPECT_EQ(L"The object was not found.", holder.GetObjectNotFoundError());
    for (unsigned id : {2001u, 2002u, 2003u, 2005u, 2201u, 2210u, 2216u, 2221u, 2222u, 2240u, 2243u})
        EXPECT_NE(L'<', qe::LoadModuleString(qe, id).at(0)) << id;

    // A missing text names the library's real handle.
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2999, qe), qe::LoadModuleString(qe, 2999));
    EXPECT_EQ(L"The connection to the database was lost (error 4294967295: gone).",
              qe::FormatModuleMessageArgs(qe, 2240, 0xFFFFFFFFu, L"gone"));
}

TEST(Messages, AProgramWithANullHandle)
{
    EXPECT_EQ(L"Program text", LoadResourceString(100));
    EXPECT_EQ(L"<ERROR (1814) LOADING STRING: 2629, g_hSelfInstance = 0000000000000000>", LoadResourceString(2629));
    SetLastError(0);
    EXPECT_EQ(Fallback(0, 101, nullptr), LoadResourceString(101)); // empty is missing
    EXPECT_EQ(L"box has 3 items", FormatResourceMessage(102, L"box", 3u));
    // The fallback has no inserts and comes back as it is.
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2630, nullptr), FormatResourceMessage(2630, L"x"));
    // An id missing from a block that exists reads as empty, and the last
    // error is left as it was.
    SetLastError(0);
    EXPECT_EQ(Fallback(0, 103, nullptr), LoadResourceString(103));
}

TEST(Messages, FormatMessageString)
{
    EXPECT_EQ(L"no inserts", FormatMessageString(L"no inserts"));
    EXPECT_EQ(L"d and 5%", FormatMessageString(L"%d and %1!u!%%", 5u));
    EXPECT_EQ(L"%1!k! stays", FormatMessageString(L"%1!k! stays", 5u)); // refused: the format text itself
    EXPECT_EQ(L"a-b", FormatMessageString(std::wstring(L"%2-%1"), L"b", L"a"));
}

TEST(Messages, TwoLibrariesGiveOneIdTheirOwnTexts)
{
    std::wstring text;
    ProbeText(2201, &text);
    EXPECT_EQ(L"First library: the argument is wrong.", text);

    HMODULE const two = LoadLibraryW(L"QeTextProbeTwo.dll");
    ASSERT_NE(nullptr, two) << GetLastError();
    auto const textOfTwo = reinterpret_cast<ProbeTextFunction>(GetProcAddress(two, "ProbeText"));
    auto const formatOfTwo = reinterpret_cast<ProbeFormatFunction>(GetProcAddress(two, "ProbeFormat"));
    auto const selfOfTwo = reinterpret_cast<HMODULE (*)()>(GetProcAddress(two, "ProbeSelf"));
    ASSERT_TRUE(textOfTwo && formatOfTwo && selfOfTwo);
    EXPECT_EQ(two, selfOfTwo());

    textOfTwo(2201, &text);
    EXPECT_EQ(L"Second library: the argument is wrong.", text);
    formatOfTwo(5000, 7, &text);
    EXPECT_EQ(L"Second library counts 7.", text);
    ProbeFormat(5000, 8, &text);
    EXPECT_EQ(L"First library counts 8.", text);
    textOfTwo(2218, &text); // the framework has it, the library does not
    EXPECT_EQ(Fallback(ERROR_RESOURCE_NAME_NOT_FOUND, 2218, two), text);
    {
        Languages const russian(L"ru-RU\0");
        ProbeText(2201, &text);
        EXPECT_EQ(L"\u041F\u0435\u0440\u0432\u0430\u044F", text);
        textOfTwo(2201, &text);
        EXPECT_EQ(L"Second library: the argument is wrong.", text); // no Russian there
    }
    EXPECT_TRUE(FreeLibrary(two));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"QeTextProbeTwo.dll"));
    ProbeText(2201, &text);
    EXPECT_EQ(L"First library: the argument is wrong.", text);
}

} // namespace
