#pragma once
// Binary resources of a module, from the resource section its file carries
// (the build writes it: velix_resource_section). Types and names are numbers
// (MAKEINTRESOURCEW) or upper-case texts; a module's resources are read once
// and kept while the process lives, so the pointers stay valid.
//
// Version information is the resource of type RT_VERSION (16), id 1, holding a
// VS_FIXEDFILEINFO; VerQueryValueW gives that record for the block "\".

#include <cstdint>

#include "platform/module.h"
#include "platform/types.h"

using HRSRC = void*;
using HGLOBAL = void*;

inline wchar_t const* MAKEINTRESOURCEW(unsigned id)
{
    return reinterpret_cast<wchar_t const*>(static_cast<std::uintptr_t>(id & 0xFFFF));
}
inline bool IS_INTRESOURCE(wchar_t const* name) { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }
inline wchar_t const* const RT_VERSION = MAKEINTRESOURCEW(16);

// Null with ERROR_RESOURCE_DATA_NOT_FOUND (no section), _TYPE_NOT_FOUND or
// _NAME_NOT_FOUND. A null module is the program.
HRSRC FindResourceW(HMODULE module, wchar_t const* name, wchar_t const* type);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL data);

struct VS_FIXEDFILEINFO {
    DWORD dwSignature; // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

// 0 with ERROR_RESOURCE_DATA_NOT_FOUND for a file without a resource section
// (a text file), ERROR_RESOURCE_TYPE_NOT_FOUND without version information,
// or the error of opening the file.
DWORD GetFileVersionInfoSizeW(wchar_t const* fileName, DWORD* handle);
BOOL GetFileVersionInfoW(wchar_t const* fileName, DWORD handle, DWORD length, void* data);
BOOL VerQueryValueW(void const* block, wchar_t const* subBlock, void** buffer, UINT* length);
