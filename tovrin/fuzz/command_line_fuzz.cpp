// The agent's command line as the service manager or a user writes it
// (UTF-16LE): every key found is a non-empty piece of the text without a
// separator in it, folded, and found again by lookup; a value is a piece of
// the text that holds no space and quotation mark together; parsing is
// repeatable.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "platform/utf16.h"
#include "tovrin/cmd_line_parser.h"

namespace {

[[noreturn]] void CommandLineFinding(char const* what)
{
    std::fputs("command line: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const text = platform::FromUtf16LeBytes(data, size & ~std::size_t{1});
    CCmdLineParser parser(nullptr, false);
    bool const stored = parser.Parse(text.c_str());
    // The text ends at its first zero character, as a C string does.
    std::wstring const line = text.c_str();
    if (parser.CommandLine() != line)
        CommandLineFinding("the copy is not the text");
    if (stored != !parser.Values().empty())
        CommandLineFinding("the answer does not say whether a key was stored");
    for (auto const& [key, value] : parser.Values()) {
        if (key.empty())
            CommandLineFinding("an empty key");
        if (key.find_first_of(L" :") != std::wstring::npos)
            CommandLineFinding("a key holds a separator");
        for (wchar_t c : key) {
            if (std::towlower(static_cast<wint_t>(c)) != static_cast<wint_t>(c))
                CommandLineFinding("a key is not folded");
        }
        if (value.find(L' ') != std::wstring::npos && value.find(L'"') != std::wstring::npos)
            CommandLineFinding("a value holds a space and a quotation mark");
        if (!value.empty() && line.find(value) == std::wstring::npos)
            CommandLineFinding("a value is no piece of the text");
        wchar_t const* found = parser.GetValue(key.c_str());
        if (!found || value != found)
            CommandLineFinding("a key is not found again");
    }
    CCmdLineParser again(line.c_str(), false);
    if (again.Values() != parser.Values())
        CommandLineFinding("a second parse differs");
    return 0;
}
