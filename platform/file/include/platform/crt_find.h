#pragma once
// The C runtime's wide folder search and the shell's mask test.

#include <cstdint>

#include "platform/max_path.h"
#include "platform/systime.h"
#include "platform/types.h"

using _fsize_t = std::uint32_t;

struct _wfinddata64i32_t {
    unsigned attrib;
    __time64_t time_create; // seconds since 1970, UTC
    __time64_t time_access;
    __time64_t time_write;
    _fsize_t size;
    wchar_t name[MAX_PATH];
};

inline constexpr unsigned _A_NORMAL = 0x00;
inline constexpr unsigned _A_RDONLY = 0x01;
inline constexpr unsigned _A_HIDDEN = 0x02;
inline constexpr unsigned _A_SYSTEM = 0x04;
inline constexpr unsigned _A_SUBDIR = 0x10;
inline constexpr unsigned _A_ARCH = 0x20;

// -1 with errno ENOENT when nothing matches; the handle is closed with _findclose.
std::intptr_t _wfindfirst64i32(wchar_t const* spec, _wfinddata64i32_t* data);
// 0, or -1 with errno ENOENT after the last entry.
int _wfindnext64i32(std::intptr_t handle, _wfinddata64i32_t* data);
int _findclose(std::intptr_t handle);

// Whether a file name matches a mask of "*" and "?", without regard to case.
BOOL PathMatchSpecW(wchar_t const* file, wchar_t const* spec);
