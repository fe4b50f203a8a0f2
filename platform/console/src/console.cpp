#include "platform/console.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

// Standard handles are fixed values that name their descriptor.
HANDLE const kHandles[3] = {reinterpret_cast<HANDLE>(std::uintptr_t{0x5D0}), reinterpret_cast<HANDLE>(std::uintptr_t{0x5D1}),
                            reinterpret_cast<HANDLE>(std::uintptr_t{0x5D2})};

std::mutex g_titleMutex;
std::wstring g_title;

BOOL WriteAll(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = ::write(fd, data, size);
        if (n < 0) {
            platform::SetLastErrorFromErrno(errno);
            return FALSE;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return TRUE;
}

} // namespace

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return kHandles[0];
    case STD_OUTPUT_HANDLE: return kHandles[1];
    case STD_ERROR_HANDLE: return kHandles[2];
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
    }
}

namespace platform {

int StdHandleDescriptor(HANDLE handle)
{
    for (int i = 0; i < 3; ++i) {
        if (handle == kHandles[i])
            return i;
    }
    return -1;
}

} // namespace platform

BOOL WriteConsoleA(HANDLE console, void const* text, DWORD length, DWORD* written, void*)
{
    int const fd = platform::StdHandleDescriptor(console);
    if (fd < 1 || (!text && length)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BOOL const ok = WriteAll(fd, static_cast<char const*>(text), length);
    if (written)
        *written = ok ? length : 0;
    return ok;
}

BOOL WriteConsoleW(HANDLE console, void const* text, DWORD length, DWORD* written, void*)
{
    int const fd = platform::StdHandleDescriptor(console);
    if (fd < 1 || (!text && length)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string utf8;
    if (length) {
        auto const* wide = static_cast<wchar_t const*>(text);
        int const n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (n <= 0)
            return FALSE;
        utf8.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
    }
    BOOL const ok = WriteAll(fd, utf8.data(), utf8.size());
    if (written)
        *written = ok ? length : 0;
    return ok;
}

BOOL SetConsoleTitleW(wchar_t const* title)
{
    std::lock_guard lock(g_titleMutex);
    g_title = title ? title : L"";
    return TRUE;
}

DWORD GetConsoleTitleW(wchar_t* title, DWORD size)
{
    std::lock_guard lock(g_titleMutex);
    if (!title || size == 0)
        return static_cast<DWORD>(g_title.size());
    std::size_t const n = g_title.size() < size - 1 ? g_title.size() : size - 1;
    g_title.copy(title, n);
    title[n] = L'\0';
    return static_cast<DWORD>(n);
}
