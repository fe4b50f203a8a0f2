/*
 * Checks how an error gets its texts and how it is carried, rendered and traced. An error code,
 * with inserts where its message has places for them, is looked up in message libraries in the
 * product's language; the result becomes the description in a CVtError, next to the code and the
 * place of the throw. The product language is kept for the whole process, so tests that depend on
 * it either set and reset it or run in a fresh child process. The remaining tests cover prefixed
 * trace lines, reads from memory that may be unreadable, and the zeroed character buffer.
 */
#include "vtbase/vt_error.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "platform/builtin_module.h"
#include "platform/library_folder.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "product_language.h"
#include "vtbase/buffer.h"
#include "vtbase/error_text.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/trace_prefix.h"

namespace {

using VtBase::CBuffer;
using VtBase::CErrorText;
using VtBase::CVtError;

TEST(VtError, CarriesTheCodeAndThePlaceAsNamedTextsInNameOrder)
{
    try {
        // The arguments are the code, the source file, the line and the function. Texts for the
        // message's inserts may follow them, as a later test shows.
        VtBase::ThrowError(5, L"c:\\src\\job.cpp", 42, L"VtBase::CJob::Run");
        FAIL() << "ThrowError returned";
    } catch (CVtError const& error) {
        EXPECT_EQ(error.Code(), 5u);
        EXPECT_EQ(error.GetCode(), 5u);
        // The order is that of the names and not of the arguments: Function comes before Line
        // here, although the line was passed first.
        std::vector<std::pair<std::wstring, std::wstring>> const expected = {{L"Code", L"0x00000005"},
                                                                            {L"Description", L"Access is denied."},
                                                                            {L"File", L"c:\\src\\job.cpp"},
                                                                            {L"Function", L"VtBase::CJob::Run"},
                                                                            {L"Line", L"42"}};
        EXPECT_EQ(error.Values(), expected);
        // Names are found whatever their case, and an unknown name gives an empty text instead of
        // an error.
        EXPECT_EQ(error.Value(L"line"), L"42");
        EXPECT_EQ(error.Value(L"Missing"), L"");
        EXPECT_STREQ(error.GetDescription(), L"Access is denied.");
        EXPECT_STREQ(error.what(), "VtBase::CVtError 5: Access is denied.");

        std::wstring const dump = L"Code: 0x00000005\r\nDescription: Access is denied.\r\nFile: c:\\src\\job.cpp\r\n"
                                  L"Function: VtBase::CJob::Run\r\nLine: 42\r\n";
        // The rendering is itself kept as the value "Dump". Were it not skipped when the values
        // are rendered again, the second call would contain the first one's text.
        EXPECT_EQ(error.GetDump(), dump);
        // The second rendering leaves the first one out.
        EXPECT_EQ(error.GetDump(), dump);
        EXPECT_EQ(error.Value(L"Dump"), dump);
        EXPECT_EQ(error.GetText(), dump);

        // A list of names and values in one block, where each text ends in a zero and an empty
        // text ends the list. Unlike the dump it goes File, Line, Function and leaves out the code
        // and the description.
        wchar_t const* info = error.GetDebugInfo();
        std::vector<std::wstring> parts;
        // Steps over a text and its terminator: from "File" it moves 4 + 1 characters to the path.
        // The loop stops at the empty text behind the last value.
        for (wchar_t const* p = info; *p; p += std::wcslen(p) + 1)
            parts.emplace_back(p);
        std::vector<std::wstring> const expectedParts = {L"File", L"c:\\src\\job.cpp", L"Line", L"42", L"Function",
                                                         L"VtBase::CJob::Run"};
        EXPECT_EQ(parts, expectedParts);
        // The same pointer comes back, so a second call does not invalidate the block that an
        // earlier caller still holds.
        EXPECT_EQ(error.GetDebugInfo(), info);
    }
}

TEST(VtError, LeavesOutWhatTheThrowerDidNotGiveAndFallsBackOnTheCode)
{
    CVtError const error(0x2FFFFFFu, L"", 0, L"");
    std::vector<std::pair<std::wstring, std::wstring>> const expected = {{L"Code", L"0x02FFFFFF"},
                                                                        {L"Description", L"0x02FFFFFF (50331647)"}};
    EXPECT_EQ(error.Values(), expected);
    // A description that merely repeats the code is not added to what(), which stops after the
    // number.
    EXPECT_STREQ(error.what(), "VtBase::CVtError 50331647");
    // With no place to report, the list consists of its end mark alone, so a caller can walk it
    // without a null check.
    EXPECT_EQ(error.GetDebugInfo()[0], L'\0');
}

TEST(VtError, InsertsFillTheMessageOfTheCode)
{
    platform::ScopedMachineRoot root;
    vtbase_test::ScopedProductLocale const english(L"en-US");
    try {
        // The three texts behind the function fill the message's places in order: the
        // instruction's address, the kind of access and the memory address.
        VtBase::ThrowError(0xE6060005u, L"f", 1, L"g", L"0x10", L"write", L"0x20");
        FAIL() << "ThrowError returned";
    } catch (CVtError const& error) {
        EXPECT_EQ(error.Description(), L"The instruction at 0x10 tried to write the memory at 0x20.");
    }
}

// A "*" width or precision takes its argument as a number: zero, whatever
// the inserts are, so that the value is the next argument, and no address
// becomes a width.
TEST(ErrorText, StarWidthsInAMessageTakeZero)
{
    // In the first case the star uses up "abc" as a width of zero and "def" is printed. With "*.*"
    // two inserts are used up, and "ghi" is cut to a precision of zero, which leaves "[]". A later
    // "%3" still counts from the first insert, so stars do not shift the numbers of other places.
    struct Case {
        wchar_t const* message;
        std::vector<std::wstring> inserts;
        wchar_t const* text;
    } const cases[] = {
        {L"[%1!*s!]", {L"abc", L"def"}, L"[def]"},
        {L"[%1!*.*s!]", {L"abc", L"def", L"ghi"}, L"[]"},
        {L"[%1!-*s!|%3]", {L"abc", L"def", L"ghi"}, L"[def|ghi]"},
        {L"%%1!*s! %1", {L"abc"}, L"!*s! abc"}, // an escaped percent starts no insert
    };
    for (Case const& c : cases) {
        std::wstring text;
        ASSERT_TRUE(VtBase::FormatMessageText(c.message, c.inserts, text)) << c.message;
        EXPECT_EQ(text, c.text) << c.message;
    }
    std::wstring text;
    // There is neither a width nor a value to take here. The call must still succeed, and the
    // bound on the length shows that no stray number was used as a width and padded the text.
    EXPECT_TRUE(VtBase::FormatMessageText(L"%1!*x!", {}, text));
    EXPECT_LT(text.size(), 64u);
}

// Where each code's text comes from, and what is made of it.
TEST(ErrorText, TakesEachCodeFromTheLibraryThatOwnsIt)
{
    // The codes are spread so that each source in the lookup answers at least once. The last row
    // has no message anywhere, and its text is the code in both forms: 0xE6219999 is 3860961689.
    struct Case {
        DWORD code;
        wchar_t const* text;
    } const cases[] = {
        {0xE6210002u, L"The report algorithm could not be created."},  // the product's library
        {0x80005000u, L"An invalid directory pathname was passed"},    // ActiveDS
        {0xC0020001u, L"The string binding is invalid."},              // NtDll
        {0x80070057u, L"The parameter is incorrect."},                 // the system
        {0xE6000007u, L": error:"},                                    // markers go with the blank before them
        {0xE6219999u, L"0xE6219999 (3860961689)"},                     // nobody knows it
    };
    platform::ScopedMachineRoot root;
    vtbase_test::ScopedProductLocale const english(L"en-US");
    for (Case const& c : cases) {
        EXPECT_EQ(CErrorText(c.code).Text(), c.text) << std::hex << c.code;
    }
    // 0xFFFFFFFF stands for the thread's last error, so the value must be set directly before the
    // text is built; a call in between could change it. Here 5 gives the same text as the code 5
    // itself.
    SetLastError(5);
    EXPECT_EQ(CErrorText(0xFFFFFFFFu).Text(), L"Access is denied.");
}

TEST(ErrorText, WithoutTheProductLibraryTheCodeStandsForItself)
{
    platform::ScopedMachineRoot root;
    // A library folder without "VtError.dll" in it.
    platform::SetLibraryFolder(root.Path());
    // Both objects are built while the library can't be found, and the folder is set back before
    // they are checked. The checks therefore also require that a text is fetched at construction
    // and not when it is read.
    CErrorText const text(0xE6000002u);
    CErrorText const inserted(0xE6060005u, {L"0x10", L"write", L"0x20"});
    platform::SetLibraryFolder("");
    EXPECT_EQ(text.Text(), L"0xE6000002 (3858759682)");
    EXPECT_FALSE(text.Found());
    // Without a message there is no place for the inserts, so they are dropped and do not appear
    // behind the code.
    EXPECT_EQ(inserted.Text(), L"0xE6060005 (3859152901)");
}

// The product's texts in each language its library has, from the library's
// own file; a language it lacks falls back on the system's choice.
TEST(ErrorText, TheProductsTextsComeInTheProductLanguage)
{
    // No locale gives 1049 and with it the Russian texts. For de-DE the language stays 1031
    // although the texts come out in English, so the reported language does not tell which one a
    // message was found in. The insert "write" is passed through untranslated.
    struct Case {
        wchar_t const* locale; // null: none set
        DWORD language;
        wchar_t const* internal;  // 0xE6000002
        wchar_t const* fault;     // 0xE6060005 with its inserts
    } const cases[] = {
        {L"en-US", 1033, L"An internal error occurred in the product.",
         L"The instruction at 0x10 tried to write the memory at 0x20."},
        {L"ru-RU", 1049, L"В продукте произошла внутренняя ошибка.",
         L"Инструкция по адресу 0x10 попыталась выполнить операцию write памяти по адресу 0x20."},
        {nullptr, 1049, L"В продукте произошла внутренняя ошибка.",
         L"Инструкция по адресу 0x10 попыталась выполнить операцию write памяти по адресу 0x20."},
        {L"es-ES", 3082, L"Se ha producido un error interno en el producto.",
         L"La instrucción en 0x10 intentó write la memoria en 0x20."},
        {L"de-DE", 1031, L"An internal error occurred in the product.",
         L"The instruction at 0x10 tried to write the memory at 0x20."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.language);
        platform::ScopedMachineRoot root;
        // Optional, because the row without a locale must not set one at all. It is declared after
        // the root and so is destroyed before it, while the root's registry is still there.
        std::optional<vtbase_test::ScopedProductLocale> locale;
        if (c.locale)
            locale.emplace(c.locale);
        else
            VtBase::ResetProductLangId();
        EXPECT_EQ(VtBase::GetProductLangId(), c.language);
        CErrorText const internal(0xE6000002u);
        EXPECT_TRUE(internal.Found());
        EXPECT_EQ(internal.Text(), c.internal);
        EXPECT_EQ(CErrorText(0xE6060005u, {L"0x10", L"write", L"0x20"}).Text(), c.fault);
        // The code's own form stays the same in every language.
        EXPECT_EQ(VtBase::FormatErrorCode(0xE6000002u), L"0xE6000002 (3858759682)");
    }
    // The language is cached for the process; this keeps the loop's last state from reaching the
    // tests that run later.
    VtBase::ResetProductLangId();
}

TEST(ErrorText, ProductLanguageComesFromTheProductLocaleOnce)
{
    // In this style the test program is started anew for the child instead of continuing from a
    // fork, so the child does not inherit a language cached by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so that no earlier test has fixed the language yet.
    // Each child ends after its root is gone: exit runs no destructor of
    // the scope it is called in.
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                platform::ScopedMachineRoot root;
                std::vector<std::uint8_t> const locale = platform::ToUtf16LeBytes(std::wstring(L"en-US\0", 6));
                RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", REG_SZ,
                                locale.data(), static_cast<DWORD>(locale.size()));
                DWORD const first = VtBase::GetProductLangId();
                RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont");
                ok = first == 0x0409 && VtBase::GetProductLangId() == 0x0409;
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The counterpart without any locale value: a new process with an empty root settles on 1049.
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                platform::ScopedMachineRoot root;
                ok = VtBase::GetProductLangId() == 1049;
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ErrorText, OnlyAFiveCharacterProductLocaleNamesTheLanguage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The length that counts is the one before the terminator. "en-US" is accepted with or without
    // a terminator, while "en-USA", with six characters, is refused and gives the default 1049
    // instead of 1033. The explicit lengths in the constructors keep the embedded zero, which a
    // plain literal would lose.
    struct Case {
        std::wstring value; // as stored, terminator included where there is one
        DWORD language;
    } const cases[] = {
        {std::wstring(L"ru-RU\0", 6), 1049},
        {std::wstring(L"es-ES\0", 6), 3082},
        {std::wstring(L"en-US", 5), 1033}, // without its terminator
        {std::wstring(L"ru-R\0", 5), 1049},
        {std::wstring(L"en-USA\0", 7), 1049},
    };
    // The child runs this loop again from the start until it reaches its own case, so the cases
    // and their order must be the same in every run.
    for (Case const& c : cases) {
        // A fresh process each, as the language is fixed once per process.
        EXPECT_EXIT(
            {
                bool ok = false;
                {
                    platform::ScopedMachineRoot root;
                    std::vector<std::uint8_t> const locale = platform::ToUtf16LeBytes(c.value);
                    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", REG_SZ,
                                    locale.data(), static_cast<DWORD>(locale.size()));
                    ok = VtBase::GetProductLangId() == c.language;
                }
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.language;
    }
}

// A trace object that keeps its lines instead of writing them.
class PrefixTestTrace : public VtBase::CVtTrace {
public:
    PrefixTestTrace() : CVtTrace(L"PrefixTest") {}
    // Formats at once, since the argument list is valid only during the call. The level goes in
    // front, so that a test can see which level a line was passed on with.
    void TraceV(unsigned level, wchar_t const* format, va_list args) override
    {
        lines.push_back(std::to_wstring(level) + L":" + platform::VFormatW(format, args));
    }
    // Records the title and the size, as in "2:bytes#2", and not the bytes themselves.
    void Dump(unsigned level, wchar_t const* title, void const*, ULONG size, unsigned) override
    {
        lines.push_back(std::to_wstring(level) + L":" + title + L"#" + std::to_wstring(size));
    }
    bool IsEnabled() override { return enabled; }
    // Levels are bits: 2 and 4 pass the mask 6, while 8 & 6 is 0 and stays off. Clearing enabled
    // turns off every level.
    bool IsLevelEnabled(unsigned level) override { return enabled && (level & 6) != 0; }

    bool enabled = true;
    // The recorded lines in order of arrival, compared as a whole by the test.
    std::vector<std::wstring> lines;
};

TEST(TracePrefix, PutsThePrefixAndABlankBeforeLinesOfEnabledLevels)
{
    PrefixTestTrace trace;
    VtBase::CTracePrefix prefix(&trace, L"CReport::Build", 4);
    EXPECT_EQ(prefix.GetLevel(), 4u);
    prefix.Trace(4, L"code %08X of %s", 0x5u, L"x");
    // Level 8 is outside the mask, so this line must be missing from the expected list.
    prefix.Trace(8, L"not enabled");
    prefix.Dump(2, L"bytes", "ab", 2, 0);
    // An indent replaces the prefix instead of adding to it. A negative count leaves it empty, and
    // the next line is then recorded as "2:7", without a blank in front; a count of 2 with '.'
    // gives "..".
    prefix.SetIndent(-3, L' ');
    prefix.Trace(2, L"%d", 7);
    prefix.SetIndent(2, L'.');
    EXPECT_STREQ(prefix.GetPrefix(), L"..");
    std::vector<std::wstring> const expected = {L"4:CReport::Build code 00000005 of x", L"2:CReport::Build bytes#2",
                                                L"2:7"};
    EXPECT_EQ(trace.lines, expected);

    trace.enabled = false;
    // Built while the trace is off, the object has an empty prefix, and its line adds nothing to
    // the three already recorded.
    VtBase::CTracePrefix off(&trace, L"Off", 4);
    EXPECT_STREQ(off.GetPrefix(), L"");
    off.Trace(4, L"nothing");
    EXPECT_EQ(trace.lines.size(), 3u);
}

TEST(SehCatcher, CopyInRaisesAnAccessViolationForUnreadableMemory)
{
    VtBase::CSehCatcher const scope;
    long const pageSize = sysconf(_SC_PAGESIZE);
    // Two pages in a row, so that a readable range is followed directly by one that will be made
    // unreadable. This gives a fault at an exact, known byte.
    void* const page = mmap(nullptr, static_cast<std::size_t>(pageSize) * 2, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* const bytes = static_cast<char*>(page);
    // Must come before the protection is changed. The four bytes end exactly at the page boundary,
    // so reading four of them succeeds and reading a fifth faults.
    std::memcpy(bytes + pageSize - 4, "abcd", 4);
    ASSERT_EQ(mprotect(bytes + pageSize, static_cast<std::size_t>(pageSize), PROT_NONE), 0);

    char copy[8] = {};
    EXPECT_TRUE(VtBase::CSehCatcher::SafeRead(copy, bytes + pageSize - 4, 4));
    EXPECT_EQ(std::string(copy, 4), "abcd");
    // A range that runs into the protected page, and one that lies in it.
    for (char const* source : {bytes + pageSize - 4, bytes + pageSize}) {
        // With pages of 4096 bytes the first range covers 4092 to 4099, four readable bytes and
        // four protected ones. A partly readable range counts as a failure, just like one that is
        // wholly protected.
        EXPECT_FALSE(VtBase::CSehCatcher::SafeRead(copy, source, 8));
        try {
            // Unlike SafeRead, this reports the failure by throwing, with the place that the
            // caller passes in. The code is the plain 0xC0000005 and not the product's 0xE6060005
            // that a raised access violation is turned into.
            VtBase::CSehCatcher::CopyIn(copy, source, 8, L"f.cpp", 3, L"Export");
            ADD_FAILURE() << "nothing was raised";
        } catch (CVtError const& error) {
            EXPECT_EQ(error.GetCode(), 0xC0000005u);
            EXPECT_EQ(error.Value(L"Function"), L"Export");
        }
    }
    EXPECT_FALSE(VtBase::CSehCatcher::SafeRead(copy, nullptr, 1));
    munmap(page, static_cast<std::size_t>(pageSize) * 2);
}

TEST(Buffer, ResizeGivesZeroedCharactersAndFreesTheOldOnes)
{
    CBuffer<wchar_t> buffer;
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(8);
    ASSERT_NE(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Length(), 8u);
    for (DWORD i = 0; i < 8; ++i)
        EXPECT_EQ(buffer[i], L'\0');
    // Leaves a mark in the old characters. If Resize kept them, the 'x' would show up again at
    // index 0 after the change to three characters.
    buffer[0] = L'x';
    buffer.Resize(3);
    EXPECT_EQ(buffer.Length(), 3u);
    EXPECT_EQ(buffer[0], L'\0');
    // A length of zero brings back the state of a new buffer, with a null pointer and not an empty
    // allocation.
    buffer.Resize(0);
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    CBuffer<wchar_t> const sized(4);
    EXPECT_EQ(sized.Length(), 4u);
}

} // namespace
