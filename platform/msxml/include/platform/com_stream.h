#pragma once
// COM byte streams: the file stream the SAX writer writes into and the memory
// stream a parse can read from. Only the operations the system calls.

#include <cstddef>

#include "platform/com.h"

inline constexpr IID IID_ISequentialStream{0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream{0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct ISequentialStream : IUnknown {
    // Fewer bytes than asked, with S_FALSE or S_OK, only at the end.
    virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(void const* buffer, ULONG size, ULONG* written) = 0;

protected:
    ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
    // Writes what is buffered through to the file.
    virtual HRESULT Commit(DWORD flags) = 0;

protected:
    ~IStream() = default;
};

// Storage modes of SHCreateStreamOnFileW.
inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_CREATE = 0x1000;

// Opens the file a Windows path names as a stream: STGM_READ an existing
// file, STGM_CREATE | STGM_WRITE a new or truncated one. The failure is the
// HRESULT of the Win32 error (0x80070003 for a missing folder). The file is
// closed when the last reference goes.
HRESULT SHCreateStreamOnFileW(wchar_t const* file, DWORD mode, IStream** stream);

// A stream reading a copy of the bytes; null when there is no memory. Writes
// are refused.
IStream* SHCreateMemStream(BYTE const* data, UINT size);
