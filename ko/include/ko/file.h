#pragma once
// The utility library's file object: a file opened (or created) for the
// lifetime of the object.

#include "ko/handle.h"
#include "platform/types.h"

class TFile : public THandle {
public:
    // No file yet; CreateFileW opens one.
    TFile() noexcept = default;
    // CreateFileW with the access, the share mode, no security attributes,
    // the disposition, FILE_ATTRIBUTE_NORMAL and no template. A file that
    // cannot be opened raises ESystemException with the last error. The
    // handle is closed with the object.
    TFile(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition);

    // Opens a file as the constructor does. The file held before is closed
    // once the new one is open; when opening fails it stays held.
    void CreateFileW(wchar_t const* name, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition);

    // The bytes read (fewer at the end of the file) and written; a failing
    // call raises ESystemException with the last error.
    DWORD ReadFile(void* buffer, DWORD bytesToRead);
    DWORD WriteFile(void const* buffer, DWORD bytesToWrite);
    // The size in bytes; a failing query raises ESystemException.
    unsigned long long GetFileSize() const;
};
