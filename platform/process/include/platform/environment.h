#pragma once
// The process environment as Windows programs see it. It is the host
// process's environment (so other code and child processes see the same
// variables), with names compared without regard to case, text in UTF-8 on
// the host side, and the variables that every Windows process has filled in
// when the host environment lacks them:
//
//   SystemDrive C:    SystemRoot, windir C:\Windows    TEMP, TMP C:\Windows\Temp
//   ProgramFiles, ProgramW6432 C:\Program Files    ProgramFiles(x86) C:\Program Files (x86)
//   CommonProgramFiles, CommonProgramW6432, CommonProgramFiles(x86)   their Common Files
//   ProgramData, ALLUSERSPROFILE C:\ProgramData    PUBLIC C:\Users\Public
//   USERPROFILE C:\Users\<user>   APPDATA, LOCALAPPDATA below it   HOMEDRIVE C:
//   HOMEPATH \Users\<user>   USERNAME <user>   COMPUTERNAME, USERDOMAIN the NetBIOS name
//   OS Windows_NT   ComSpec C:\Windows\system32\cmd.exe   PATHEXT .COM;.EXE;.BAT;.CMD
//   PROCESSOR_ARCHITECTURE AMD64   NUMBER_OF_PROCESSORS the processors online
//
// (the folders of platform/system_folders.h; the NetBIOS name is the host
// name's first label in upper case, cut to 15 characters). Setting such a
// variable or removing it works as for any other. The calls are safe between
// threads that use them; host code that calls setenv at the same time is not.

#include <string>
#include <vector>

#include "platform/types.h"

// The value's length without terminator; when the buffer is too small the
// size needed with the terminator (nothing written); 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is not set (0 and ERROR_SUCCESS for
// an empty value).
DWORD GetEnvironmentVariableW(wchar_t const* name, wchar_t* buffer, DWORD size);
// A null value removes the variable (removing one that is not set succeeds).
// A name that is empty or holds "=" after its first character fails with
// ERROR_INVALID_PARAMETER. Other spellings of the name are replaced.
BOOL SetEnvironmentVariableW(wchar_t const* name, wchar_t const* value);

// Replaces each %name% by the variable's value; a name that is not set, and a
// "%" without a partner, stay as they are. Returns the size of the result
// with its terminator, also when the buffer is too small (nothing is written
// then); 0 on failure.
DWORD ExpandEnvironmentStringsW(wchar_t const* source, wchar_t* destination, DWORD size);
// The same; the token is not looked at, since the process environment is the
// only one. FALSE with ERROR_INSUFFICIENT_BUFFER when the buffer is too small.
BOOL ExpandEnvironmentStringsForUserW(HANDLE token, wchar_t const* source, wchar_t* destination, DWORD size);

// "name=value" texts, each ended by a null, with one more null at the end;
// freed with FreeEnvironmentStringsW.
wchar_t* GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(wchar_t* block);

namespace platform {

// The environment as "name=value" texts, defaults included.
std::vector<std::wstring> EnvironmentEntries();

// The expansion itself.
std::wstring ExpandEnvironmentText(std::wstring const& text);

} // namespace platform
