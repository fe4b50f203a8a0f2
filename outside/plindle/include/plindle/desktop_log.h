#pragma once
// "Plindle.dll", the logon-desktop message library, as its callers see it:
// each message posted is one entry of the desktop log below the machine root,
// "desktop/winlogon.log": the text in UTF-16LE, ended by a zero character
// (a text may hold line breaks of its own). ReadDesktopLog gives the entries
// back, oldest first, for whoever shows or checks them.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine_root.h"
#include "platform/types.h"
#include "platform/utf16.h"

// Appends the text as one entry; the first three arguments (session, kind,
// flags) are taken and not used. 0, ERROR_INVALID_PARAMETER (87) for a null
// text, or ERROR_WRITE_FAULT (29) when the log cannot be written.
extern "C" DWORD WmsgPostNotifyMessage(DWORD session, DWORD kind, DWORD flags, wchar_t const* text);

namespace plindle {

inline std::string DesktopLogPath() { return platform::MachineRoot() + "/desktop/winlogon.log"; }

inline std::vector<std::wstring> ReadDesktopLog()
{
    std::ifstream in(DesktopLogPath(), std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::wstring const all =
        platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() & ~std::size_t{1});
    std::vector<std::wstring> entries;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find(L'\0', start)) != std::wstring::npos; start = end + 1)
        entries.push_back(all.substr(start, end - start));
    return entries;
}

} // namespace plindle
