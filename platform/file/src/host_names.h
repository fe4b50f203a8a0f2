#pragma once
// Names between Windows and the host: the translation of call arguments, the
// way back for paths we report, and the errors of missing names.

#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::file {

// The host path of a Windows name given to a call, or false with the last
// error set (null: ERROR_INVALID_PARAMETER; empty: ERROR_PATH_NOT_FOUND; a UNC
// path is a share's (net_share.h), else ERROR_BAD_NETPATH; a device path: ERROR_FILE_NOT_FOUND; otherwise
// ERROR_INVALID_NAME). Drive C always exists below the machine root.
bool HostPathOf(wchar_t const* windowsName, std::string& host);

// A host path in the form callers see: "C:\dir" below a drive of the machine
// root, the host path as it is elsewhere.
std::wstring WindowsPathFromHost(std::string_view host);

// Host names are UTF-8 (lone surrogates written as their code points would be).
std::wstring WideFromHost(std::string_view text);

// ERROR_FILE_NOT_FOUND when the folder of the path exists, else
// ERROR_PATH_NOT_FOUND.
DWORD MissingNameCode(std::string const& host);

// The Win32 code of a failed call on a name: ENOENT and ENOTDIR tell a missing
// file from a missing folder.
DWORD CodeFromErrno(int err, std::string const& host);

// Sets the last error and returns FALSE, for one-line failures.
BOOL Fail(DWORD code);

// Windows takes a backslash or a slash between the parts of a name.
inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The upper-case form Windows compares names in.
wchar_t UpperCase(wchar_t c);
bool EqualNoCase(std::wstring_view a, std::wstring_view b);

// Whether the last component of a name is a DOS device name (NUL, CON,
// COM1 ...), with or without an extension.
bool IsDeviceName(std::wstring_view component);

} // namespace platform::file
