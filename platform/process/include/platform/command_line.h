#pragma once
// Windows command lines: one text that each program splits into its
// arguments. The rules are those of the C runtime and CommandLineToArgvW:
//
// - Arguments are separated by spaces and tabs.
// - The first argument, the program, ends at the first space or tab, or, when
//   it starts with a quote, at the next quote; backslashes are plain there.
// - Elsewhere a quote starts or ends a quoted part, in which spaces and tabs
//   are kept; two quotes inside a quoted part give one quote and the part
//   goes on.
// - 2n backslashes before a quote give n backslashes and the quote acts as
//   above; 2n+1 backslashes before a quote give n backslashes and a plain
//   quote; backslashes before anything else are plain.

#include <string>
#include <string_view>
#include <vector>

// The arguments in one block allocated with LocalAlloc (the pointer array,
// then the texts), which the caller frees with LocalFree. An empty or null
// command line gives the program's own path as the one argument. Null with
// the last error set when the block cannot be had.
wchar_t** CommandLineToArgvW(wchar_t const* commandLine, int* numArgs);

// The process's command line as Windows gave it: a process started by
// CreateProcessW gets the exact text it was started with; any other gets its
// arguments joined with QuoteArgument. The text stays valid for the
// process's lifetime.
wchar_t* GetCommandLineW();

namespace platform {

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

// An argument as it must be written so that SplitCommandLine gives it back:
// unchanged when it has no space, tab or quote and is not empty, else quoted
// with its backslashes doubled where they precede a quote.
std::wstring QuoteArgument(std::wstring_view argument);

// The program (quoted when it holds a space or tab, or is empty) and the
// arguments quoted as needed, separated by single spaces.
std::wstring JoinCommandLine(std::vector<std::wstring> const& arguments);

} // namespace platform
