#pragma once
// The byte streams that carry message envelopes and attachments: reference
// counted, each with a position of its own (holders of one stream share it;
// a clone has its own). Every concrete stream is both readable and writable
// and is handed out under one of the two faces. A stream is used by one thread
// at a time.
//
// Counts above 4,294,967,295 bytes are refused by every stream with the
// argument error "BuffSize", so a count is never cut to its low 32 bits.
//
// File streams open their file on first need ("rb" to read, "wb+" to write,
// which creates or empties it) and close it after a read that gives fewer
// bytes than asked, so the next access starts over from the first byte. Each
// open file counts up counter 5 of the server's common counter set, and its
// close counts it down.

#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"
#include "qe/service.h"

namespace qe {
struct IAsyncDeleteFileService;
}

namespace velix::data {

struct IStreamBase : virtual qe::IDisposable {
    virtual std::uint64_t GetSize() = 0;
    // Back to position 0.
    virtual void Reset() = 0;
};

struct IReadStream : IStreamBase {
    // The bytes copied into the buffer: fewer than asked at the end.
    virtual std::uint64_t Read(void* buffer, std::uint64_t count) = 0;
    // A new, independent stream over the same content, at position 0.
    virtual SmartPtr<IReadStream> Clone() = 0;
};

struct IWriteStream : IStreamBase {
    // The bytes taken.
    virtual std::uint64_t Write(void const* buffer, std::uint64_t count) = 0;
};

struct IFileStream {
    virtual std::wstring GetFileName() = 0;
    virtual void Close() = 0;
    // The file is handed to the service for deletion when the stream goes.
    virtual void SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService> const& service) = 0;

protected:
    ~IFileStream() = default;
};

struct IFileReadStream : IReadStream, IFileStream {};

struct IFileWriteStream : IWriteStream, IFileStream {
    // Closes the file and gives this same stream for reading: from then on it
    // opens its file to read, whatever opens it.
    virtual SmartPtr<IReadStream> GetReadStream() = 0;
};

struct IMemoryStream {
    // The first byte of the content, null while it is empty.
    virtual std::uint8_t const* GetBuffer() = 0;

protected:
    ~IMemoryStream() = default;
};

struct IMemoryReadStream : IReadStream, IMemoryStream {};
struct IMemoryWriteStream : IWriteStream, IMemoryStream {};

struct IStringStream {
    // The content as text: its bytes read as UTF-16LE, an odd last byte left out.
    virtual std::wstring const& GetString() = 0;

protected:
    ~IStringStream() = default;
};

struct IStringReadStream : IReadStream, IStringStream {};
struct IStringWriteStream : IWriteStream, IStringStream {};

} // namespace velix::data
