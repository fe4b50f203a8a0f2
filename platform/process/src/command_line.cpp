/*
 * Splits Windows command lines into arguments, builds them from arguments, and works out the line
 * of the running process. SplitCommandLine is the one parser here: CommandLineToArgvW packs its
 * result into a single block, and ProcessCommandLine uses it to check a text handed down in the
 * environment against the arguments in /proc/self/cmdline. When the two disagree, JoinCommandLine
 * builds a line from the host's arguments instead. GetCommandLineW does this at its first call and
 * keeps the text.
 */
#include "platform/command_line.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host_text.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/module.h"

namespace platform {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

} // namespace

// The result has at least one element, since the program is stored even when it is empty: an empty
// line gives one empty string.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line)
{
    // A null ends the text, as it would in Windows' buffer.
    if (std::size_t const end = line.find(L'\0'); end != std::wstring_view::npos) {
        line = line.substr(0, end);
    }
    std::vector<std::wstring> arguments;
    std::size_t i = 0;

    // The program: no escapes, quotes only group.
    std::wstring program;
    if (i < line.size() && line[i] == L'"') {
        ++i;
        while (i < line.size() && line[i] != L'"') {
            program += line[i++];
        }
        if (i < line.size()) {
            ++i;
        }
    } else {
        while (i < line.size() && !IsBlank(line[i])) {
            program += line[i++];
        }
    }
    arguments.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::wstring argument;
        bool quoted = false;
        while (i < line.size()) {
            // Backslashes are counted before they are written, because their meaning depends on
            // whether a quote follows the run.
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                // Three backslashes and a quote give 3 / 2 = 1 backslash and, the count being odd,
                // a plain quote.
                argument.append(slashes / 2, L'\\');
                if (slashes % 2 == 1) {
                    argument += L'"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    // "a""b" gives a"b: both quotes are used up and the quoted part stays open.
                    argument += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            argument.append(slashes, L'\\');
            if (i >= line.size() || (!quoted && IsBlank(line[i]))) {
                break;
            }
            argument += line[i++];
        }
        // Stored even when empty, which is how "" becomes an empty argument.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::wstring QuoteArgument(std::wstring_view argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            // For a\"b the one backslash becomes 1 * 2 + 1 = 3, which SplitCommandLine reads as
            // one backslash and a plain quote.
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring JoinCommandLine(std::vector<std::wstring> const& arguments)
{
    std::wstring line;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        if (k == 0) {
            std::wstring const& program = arguments[0];
            // The program is wrapped but not escaped, since the parser takes backslashes in it as
            // they are.
            bool const quote = program.empty() || program.find_first_of(L" \t") != std::wstring::npos;
            line += quote ? L"\"" + program + L"\"" : program;
        } else {
            line += L' ';
            line += QuoteArgument(arguments[k]);
        }
    }
    return line;
}

namespace {

// Each argument in the file ends with a null, so two nulls in a row give an empty argument. A file
// that cannot be read gives an empty list.
std::vector<std::wstring> HostArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string const raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::wstring> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        arguments.push_back(process::WideFromUtf8(std::string_view(raw).substr(start, end - start)));
        start = end + 1;
    }
    return arguments;
}

std::wstring ProcessCommandLine()
{
    std::vector<std::wstring> const arguments = HostArguments();
    // The text our parent passed is ours only if it still splits into the
    // arguments we have (a program in between may have started us).
    if (char const* given = std::getenv(process::kCommandLineVariable)) {
        std::wstring const line = process::WideFromUtf8(given);
        if (SplitCommandLine(line) == arguments) {
            return line;
        }
    }
    return JoinCommandLine(arguments);
}

} // namespace

} // namespace platform

wchar_t** CommandLineToArgvW(wchar_t const* commandLine, int* numArgs)
{
    if (numArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> arguments;
    if (commandLine == nullptr || *commandLine == L'\0') {
        wchar_t path[4096];
        DWORD const n = GetModuleFileNameW(nullptr, path, 4096);
        // A return of 4096 means the path did not fit; the one argument is then empty rather than
        // a cut path.
        arguments.emplace_back(path, n < 4096 ? n : 0);
    } else {
        arguments = platform::SplitCommandLine(commandLine);
    }
    std::size_t characters = 0;
    for (std::wstring const& a : arguments) {
        characters += a.size() + 1;
    }
    // One slot more than there are arguments, for the null pointer that ends the array. The texts
    // follow the pointers in the same block.
    std::size_t const pointers = (arguments.size() + 1) * sizeof(wchar_t*);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, pointers + characters * sizeof(wchar_t)));
    if (block == nullptr) {
        return nullptr;
    }
    auto** argv = reinterpret_cast<wchar_t**>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + pointers);
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        argv[k] = text;
        std::memcpy(text, arguments[k].c_str(), (arguments[k].size() + 1) * sizeof(wchar_t));
        text += arguments[k].size() + 1;
    }
    argv[arguments.size()] = nullptr;
    *numArgs = static_cast<int>(arguments.size());
    return argv;
}

wchar_t* GetCommandLineW()
{
    // Every caller gets the same buffer, so a change made through the pointer is seen by later
    // callers.
    static std::wstring line = platform::ProcessCommandLine();
    return line.data();
}
