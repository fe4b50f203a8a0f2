#pragma once
// Network shares of the machine root: UNC paths ("\\HOST\SHARE\dir\file") reach
// host folders through a share table, and each share's network can be cut and
// restored (netctl), so that callers see what a lost connection does.
//
// The table is the UTF-8 text file ROOT/net/shares, one share a line:
//
//     \\HOST\SHARE<TAB>/absolute/host/folder
//
// Names are compared without regard to case; empty lines and lines starting
// with "#" are left out, as is a folder that is not absolute or has "." or
// ".." steps; the first line of a share counts. Scripts may append
// lines themselves. ROOT/net/down names the shares whose network is down, one
// "\\HOST\SHARE" a line. Both files are read at each call, so a change made by
// another process counts at once.
//
// While a share is down, names below it fail with ERROR_BAD_NETPATH, as do
// names of shares the table lacks; a handle opened before stays usable.

#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// The table file and the file of shares that are down, below the machine root.
std::string ShareTablePath();
std::string SharesDownPath();

// Adds the share, or points it at another folder. The name is "\\HOST\SHARE";
// false for another form, a folder the table would leave out or a failed write.
bool AddNetworkShare(std::wstring_view share, std::string_view hostFolder);

// Switches the share's network. False when the table has no such share or the
// state cannot be written.
bool SetShareNetwork(std::wstring_view share, bool up);

// Whether every share of the table is up: the machine has one network, which
// goes with any share that is cut.
bool AllSharesUp();

// The host path of a UNC path ("\\HOST\SHARE\rest", also "\\?\UNC\HOST\SHARE\rest"):
// the share's folder with the rest below it ("." and ".." resolved, never above
// the share). Empty, with the Win32 code, when it is no such path, names no
// share of the table or the share is down.
std::string HostPathFromUnc(std::wstring_view path, DWORD& error);

// "\\.\x" and "\\?\x": device and long-path forms, no share.
bool IsDeviceForm(std::wstring_view path);

// The host path of a Windows name: a share's (HostPathFromUnc) for a UNC
// name, else the machine root's (HostPathFromWindows; ERROR_PATH_NOT_FOUND
// when it has none). Empty, with the Win32 code, when there is no such path.
std::string HostPathOfName(std::wstring_view name, DWORD& error);

} // namespace platform

// sensapi.
inline constexpr DWORD NETWORK_ALIVE_LAN = 0x1;
inline constexpr DWORD NETWORK_ALIVE_WAN = 0x2;
inline constexpr DWORD NETWORK_ALIVE_AOL = 0x4;
inline constexpr DWORD NETWORK_ALIVE_INTERNET = 0x8;

// TRUE while no share of the table is down; flags, when given, get
// NETWORK_ALIVE_LAN then. FALSE with ERROR_SUCCESS as the last error while one is.
BOOL IsNetworkAlive(DWORD* flags);

// shlwapi: TRUE for a UNC path ("\\server\share..."), not for a device or
// long-path drive form ("\\.\", "\\?\C:").
BOOL PathIsNetworkPathW(wchar_t const* path);
