#pragma once
// The machine's folders and the account's own ones, all below the machine
// root, each made when it is asked for (a Windows machine always has them):
//
//   Windows                 C:\Windows
//   System, SystemX86       C:\Windows\System32, C:\Windows\SysWOW64
//   Fonts                   C:\Windows\Fonts
//   Program Files           C:\Program Files, C:\Program Files (x86)
//   Common Files            <Program Files>\Common Files
//   ProgramData             C:\ProgramData
//   Users, Public           C:\Users, C:\Users\Public (Documents, Desktop)
//   Profile                 C:\Users\<user>, with Desktop, Documents,
//                           AppData\Roaming and AppData\Local
//
// <user> is the name of the host account the process runs as. A token given
// to the shell calls is not looked at: the folders are those of that account.

#include <string>

#include "platform/types.h"

// Each returns the length without terminator, or the size needed with the
// terminator when the buffer is too small (nothing is written then).
UINT GetWindowsDirectoryW(wchar_t* buffer, UINT size);
UINT GetSystemDirectoryW(wchar_t* buffer, UINT size);

namespace platform {

enum class SystemFolder {
    Windows,
    System,
    SystemX86,
    Fonts,
    ProgramFiles,
    ProgramFilesX86,
    ProgramFilesCommon,
    ProgramFilesCommonX86,
    ProgramData,
    Users,
    Public,
    PublicDocuments,
    PublicDesktop,
    Profile,
    Desktop,
    Documents,
    RoamingAppData,
    LocalAppData,
};

// The folder's Windows path, without a trailing backslash.
std::wstring SystemFolderPath(SystemFolder folder);

// Makes the folder (and its parents) below the machine root; ERROR_SUCCESS or
// the Win32 code of the failure.
DWORD EnsureSystemFolder(SystemFolder folder);

// The host account's name, as the profile folder carries it.
std::wstring ProcessUserName();

} // namespace platform
