#pragma once
// The Win32 codes of message and string resource lookups.

#include "platform/types.h"

inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;          // no message of that number
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;  // the image has no resources
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;  // no table of that kind
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;  // no such entry in it
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;  // not in the language asked for
