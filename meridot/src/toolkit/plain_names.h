#pragma once
// Paths built from names a sender chose (message ids, attachment names,
// passport ids): one plain file name each, or the argument error.

#include <string>

namespace VelixServer {

// folder + name, the folder taken as it stands (it ends in its separator,
// as the server's temporary directory does), when the name is one plain
// file name (platform::SafeChildPath); otherwise the argument error of the
// argument, raised at the function.
std::wstring PlainChildPath(std::wstring const& folder, std::wstring const& name, wchar_t const* argument,
                            char const* function);
// The folder and a name the server made itself, with exactly one separator
// between them whatever separators the folder ends with (a directory set
// from a console may have none). An empty folder leaves the name alone.
std::wstring JoinDirectory(std::wstring const& folder, std::wstring const& name);
// The argument error unless the name is one plain file name.
void RequirePlainName(std::wstring const& name, wchar_t const* argument, char const* function);

} // namespace VelixServer
