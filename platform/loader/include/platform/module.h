#pragma once
// Loading modules by their Windows names. A system library ("kernel32.dll",
// "dbghelp.dll" ...) is one of our built-in stand-ins (builtin_module.h); any
// other "Name.dll" is the shared library libName.so in the library folder
// (library_folder.h), loaded with dlopen. A path names a folder of its own:
// libName.so there, else the file under its Windows name ("Name.dll"), as a
// product package carries its libraries. A module handle is the address at
// which the module's image starts, as on Windows, so a module can find its own
// handle from the address of its code (GetModuleHandleExW).

#include <cstdint>
#include <string>

#include "platform/types.h"

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
// Windows declares the result as returning INT_PTR; void(*)() is the type that
// converts to any function pointer without a warning, which is all callers do.
using FARPROC = void (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_IGNORE_CODE_AUTHZ_LEVEL = 0x00000010;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

// The notifications a module's optional export "DllMain" receives.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

// Failures set the last error: 126 (ERROR_MOD_NOT_FOUND) for a module that does
// not exist or is not loaded, 127 (ERROR_PROC_NOT_FOUND) for a missing export,
// 87 for a bad argument, 1114 when a module's DllMain refuses to attach, 11
// (ERROR_BAD_FORMAT) for a file that is no loadable library.
//
// A library loaded from a file may export extern "C" BOOL DllMain(HMODULE,
// DWORD, void*): it is called with DLL_PROCESS_ATTACH when the load brings the
// library into the process and with DLL_PROCESS_DETACH when the last reference
// goes, under the loader lock. Libraries that come in as dependencies of another
// get no call (they use a constructor instead); nor are there thread
// notifications.
HMODULE LoadLibraryW(wchar_t const* fileName);
HMODULE LoadLibraryA(char const* fileName);
// hFile must be null. LOAD_LIBRARY_AS_DATAFILE (and the image-resource forms)
// find the file without running any of it; such a handle serves resource readers
// (platform::ModuleHostPath) and FreeLibrary only. Search-path flags are accepted
// and change nothing: the library folder is the one place searched.
HMODULE LoadLibraryExW(wchar_t const* fileName, HANDLE hFile, DWORD flags);
HMODULE LoadLibraryExA(char const* fileName, HANDLE hFile, DWORD flags);

// An export of the module by name: a registered function of a built-in, or a
// symbol the library itself defines (not one of its dependencies'). For the
// program's handle the executable's own exported symbols count, which needs the
// program linked with its symbols exported (-rdynamic). An ordinal (a name
// below 64 KiB) finds a built-in's export registered as "#<ordinal>"; other
// modules have none and fail with 127.
FARPROC GetProcAddress(HMODULE module, char const* procName);

// Drops one reference; the last one unloads the module.
BOOL FreeLibrary(HMODULE module);

// The handle of a module that is in the process, without taking a reference;
// null gives the program itself. "Name.exe" names the program when its file is
// called Name.
HMODULE GetModuleHandleW(wchar_t const* moduleName);
HMODULE GetModuleHandleA(char const* moduleName);
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS takes moduleName as an address inside
// the module. Without UNCHANGED_REFCOUNT a reference is taken, as LoadLibrary
// would; PIN makes the module stay for good.
BOOL GetModuleHandleExW(DWORD flags, wchar_t const* moduleName, HMODULE* module);

// The module's file path; null names the program. Returns the number of
// characters stored without the terminator; a buffer too small receives the
// truncated path with its terminator, the result is the buffer size and the last
// error 122. A module below the machine root is named by its Windows path
// ("C:\dir\libName.so"), any other by its host path (platform::CallerPathFromHost).
DWORD GetModuleFileNameW(HMODULE module, wchar_t* fileName, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size);

namespace platform {

// The host path of the file behind a module handle, including a data-file
// handle; empty for a built-in module or an unknown handle.
std::string ModuleHostPath(HMODULE module);

// The one conversion of a host path into the form callers see in module file
// names: the Windows path below the machine root, the host path elsewhere.
std::wstring CallerPathFromHost(std::string const& hostPath);

} // namespace platform
