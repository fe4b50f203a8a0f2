#include "ko/file.h"

#include <utility>

#include "ko/exceptions.h"
#include "platform/file.h"

namespace {

HANDLE Open(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition)
{
    HANDLE const handle =
        ::CreateFileW(name, desiredAccess, shareMode, nullptr, creationDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!handle || handle == INVALID_HANDLE_VALUE)
        ThrowSystemException();
    return handle;
}

} // namespace

TFile::TFile(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition)
    : THandle(Open(name, desiredAccess, shareMode, creationDisposition))
{
}

void TFile::CreateFileW(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition)
{
    HANDLE const opened = Open(name, desiredAccess, shareMode, creationDisposition);
    THandle const previous(std::exchange(m_handle, opened)); // closed on the way out
}

DWORD TFile::ReadFile(void* buffer, DWORD bytesToRead)
{
    DWORD read = 0;
    if (!::ReadFile(m_handle, buffer, bytesToRead, &read, nullptr))
        ThrowSystemException();
    return read;
}

DWORD TFile::WriteFile(void const* buffer, DWORD bytesToWrite)
{
    DWORD written = 0;
    if (!::WriteFile(m_handle, buffer, bytesToWrite, &written, nullptr))
        ThrowSystemException();
    return written;
}

unsigned long long TFile::GetFileSize() const
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(m_handle, &size))
        ThrowSystemException();
    return static_cast<unsigned long long>(size.QuadPart);
}
