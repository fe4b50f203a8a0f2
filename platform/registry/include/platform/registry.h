#pragma once
// The registry: keys and values as Windows keeps them, in one store below the
// machine root that every process of the machine shares.
//
// Values are raw: a type number and bytes, stored and given back exactly as
// written (a REG_SZ without its terminator, an empty value, a REG_DWORD of the
// wrong size and type numbers Windows does not know all stay as they are). Value
// data of these wide functions is in Windows' layout, so text is UTF-16LE.
// Key and value names compare without regard to case, as Windows compares them
// (in upper case, every character of Unicode's basic plane), and keep the
// spelling they were created with. Every function returns its Win32 code; the last error is
// left alone.
//
// Where this registry differs from Windows':
// - HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes and HKEY_CURRENT_CONFIG is
//   HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current; HKEY_CURRENT_USER
//   is a tree of its own, the one user of this machine.
// - Keys carry no security: every access asked for is granted, and only what a
//   handle was opened for is checked (writing through a KEY_READ handle fails
//   with ERROR_ACCESS_DENIED). The 32-bit and 64-bit views are one tree.
// - REG_OPTION_VOLATILE keys are kept in the store until the machine root
//   restarts (DropVolatileKeys, run by scripts/reboot); a non-volatile key made
//   below one is not refused. Symbolic links are not made
//   (REG_OPTION_CREATE_LINK fails with ERROR_NOT_SUPPORTED).
// - Lengths a caller's buffer is measured in are wchar_t elements; lengths the
//   registry reports about stored names (RegQueryInfoKeyW) are UTF-16 units, as
//   on Windows, and never less than the wchar_t count.
// - A hive file is a file of this registry's own format (RegLoadKeyW makes an
//   empty one when the file does not exist). Unloading refuses while this
//   process still has keys of the hive open; handles in other processes are not
//   seen and simply find their keys deleted.

#include <cstdint>

#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

struct FILETIME;
struct SECURITY_ATTRIBUTES;

namespace platform::detail {
inline HKEY PredefinedKey(std::uint32_t value)
{
    // Windows' predefined handles are 32-bit values, sign-extended to pointer size.
    return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}
} // namespace platform::detail

inline HKEY const HKEY_CLASSES_ROOT = platform::detail::PredefinedKey(0x80000000u);
inline HKEY const HKEY_CURRENT_USER = platform::detail::PredefinedKey(0x80000001u);
inline HKEY const HKEY_LOCAL_MACHINE = platform::detail::PredefinedKey(0x80000002u);
inline HKEY const HKEY_USERS = platform::detail::PredefinedKey(0x80000003u);
inline HKEY const HKEY_PERFORMANCE_DATA = platform::detail::PredefinedKey(0x80000004u);
inline HKEY const HKEY_CURRENT_CONFIG = platform::detail::PredefinedKey(0x80000005u);
inline HKEY const HKEY_DYN_DATA = platform::detail::PredefinedKey(0x80000006u);

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Key options and the disposition RegCreateKeyExW reports.
inline constexpr DWORD REG_OPTION_RESERVED = 0x00000000;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x00000000;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x00000001;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x00000002;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x00000004;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x00000008;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Key access rights. The standard and generic rights (DELETE, GENERIC_READ,
// MAXIMUM_ALLOWED ...) are accepted by their Windows values as well.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Keys.
LSTATUS RegOpenKeyExW(HKEY key, wchar_t const* subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, wchar_t const* subKey, DWORD reserved, wchar_t const* keyClass, DWORD options,
                        REGSAM access, SECURITY_ATTRIBUTES const* security, PHKEY result, DWORD* disposition);
// Opens or creates with all access.
LSTATUS RegCreateKeyW(HKEY key, wchar_t const* subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
// The key must have no sub-keys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyW(HKEY key, wchar_t const* subKey);
LSTATUS RegDeleteKeyExW(HKEY key, wchar_t const* subKey, REGSAM view, DWORD reserved);
// With a sub-key: that key and everything below it; without: the values and
// sub-keys of the key itself, which stays.
LSTATUS RegDeleteTreeW(HKEY key, wchar_t const* subKey);
// Deletes the sub-key and everything below it.
LSTATUS SHDeleteKeyW(HKEY key, wchar_t const* subKey);
// Copies the values and sub-keys of the source (key, or its sub-key) into the
// destination, replacing values of the same names.
LSTATUS SHCopyKeyW(HKEY source, wchar_t const* sourceSubKey, HKEY destination, DWORD reserved);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, wchar_t* keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime);
LSTATUS RegEnumKeyW(HKEY key, DWORD index, wchar_t* name, DWORD nameLength);
LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorSize, FILETIME* lastWriteTime);
LSTATUS RegFlushKey(HKEY key);

// Values. A null or empty name is the key's default value.
LSTATUS RegQueryValueExW(HKEY key, wchar_t const* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataSize);
LSTATUS RegSetValueExW(HKEY key, wchar_t const* name, DWORD reserved, DWORD type, BYTE const* data, DWORD dataSize);
// Creates the sub-key when it is missing.
LSTATUS RegSetKeyValueW(HKEY key, wchar_t const* subKey, wchar_t const* name, DWORD type, void const* data,
                        DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, wchar_t const* name);
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataSize);

// Hives, below HKEY_LOCAL_MACHINE or HKEY_USERS only; the file is a Windows path
// (platform/host_path.h). Both need the privilege of platform/registry_privilege.h
// and fail with ERROR_PRIVILEGE_NOT_HELD without it.
LSTATUS RegLoadKeyW(HKEY key, wchar_t const* subKey, wchar_t const* file);
LSTATUS RegUnLoadKeyW(HKEY key, wchar_t const* subKey);
