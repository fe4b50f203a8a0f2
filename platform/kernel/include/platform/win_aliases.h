#pragma once
// Pointer-sized and pointer aliases that the kernel calls take. An alias may be
// declared again elsewhere with the same type, so other stand-ins can repeat them.

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using LPVOID = void*;
using LPCVOID = void const*;
using PVOID = void*;
using LPDWORD = DWORD*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using LPCWSTR = wchar_t const*;
using LPWSTR = wchar_t*;
using PLONG = LONG*;
using LPLONG = LONG*;
