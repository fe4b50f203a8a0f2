/*
 * Offers the C runtime's file search on top of FindFirstFileW and its companions, plus a mask test
 * for single names. A search starts with _wfindfirst64i32, whose result is the find handle itself
 * as an integer; it goes to _wfindnext64i32 until that returns -1, then to _findclose.
 */
#include "platform/crt_find.h"

#include <cerrno>
#include <cwchar>

#include "platform/find_file.h"
#include "platform/handles.h"

namespace {

__time64_t Seconds(FILETIME const& f)
{
    long long const ticks =
        static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    // FILETIME counts 100 ns ticks from 1601, the result seconds from 1970: 116444736010000000
    // ticks are 11644473601 seconds, which gives 1. Fractions of a second are dropped.
    return ticks / 10'000'000 - 11'644'473'600LL;
}

void FillFindData(WIN32_FIND_DATAW const& found, _wfinddata64i32_t& data)
{
    data.attrib = found.dwFileAttributes & 0xFF;
    if (data.attrib == 0x80) // FILE_ATTRIBUTE_NORMAL reads as no attribute
        data.attrib = _A_NORMAL;
    data.time_create = Seconds(found.ftCreationTime);
    data.time_access = Seconds(found.ftLastAccessTime);
    data.time_write = Seconds(found.ftLastWriteTime);
    data.size = found.nFileSizeLow;
    std::wcsncpy(data.name, found.cFileName, MAX_PATH - 1);
    // wcsncpy writes no terminator when the name fills the whole count.
    data.name[MAX_PATH - 1] = L'\0';
}

} // namespace

std::intptr_t _wfindfirst64i32(wchar_t const* spec, _wfinddata64i32_t* data)
{
    if (!spec || !data) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW found{};
    HANDLE const h = FindFirstFileW(spec, &found);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return -1;
    }
    FillFindData(found, *data);
    return reinterpret_cast<std::intptr_t>(h);
}

int _wfindnext64i32(std::intptr_t handle, _wfinddata64i32_t* data)
{
    if (!data) {
        errno = EINVAL;
        return -1;
    }
    WIN32_FIND_DATAW found{};
    if (!FindNextFileW(reinterpret_cast<HANDLE>(handle), &found)) {
        // The end of the list and a real failure look alike in errno.
        errno = ENOENT;
        return -1;
    }
    FillFindData(found, *data);
    return 0;
}

int _findclose(std::intptr_t handle)
{
    if (!FindClose(reinterpret_cast<HANDLE>(handle))) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

BOOL PathMatchSpecW(wchar_t const* file, wchar_t const* spec)
{
    if (!file || !spec)
        return FALSE;
    // The mask goes first here, the reverse of this function's own parameters.
    return platform::FileNameMatchesMask(spec, file) ? TRUE : FALSE;
}
