#pragma once
// Compression of memory buffers (zlib format) and of whole files (gzip), with
// progress reports for the file forms that can stop them.

#include <string>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/delegate.h"
#include "qe/service.h"

namespace qe {

// Called between chunks of a file operation with (done, total); false stops
// the operation. Decompression does not know its total and reports 0, then
// (done, done) once at the end.
using ArchiverProgress = CDelegate<bool(ULONGLONG, ULONGLONG)>;

struct IArchiver : virtual SmartPtrObj {
    // The length written to the destination.
    virtual ULONG Compress(BYTE const* source, ULONG sourceLength, BYTE* destination, ULONG destinationCapacity) = 0;
    // The size of the destination file afterwards.
    virtual ULONGLONG Compress(std::wstring const& sourcePath, std::wstring const& destinationPath,
                               ArchiverProgress const& progress) = 0;
    // The destination must take exactly the expected length.
    virtual void Decompress(BYTE const* source, ULONG sourceLength, BYTE* destination, ULONG expectedLength) = 0;
    // The size of the destination file afterwards.
    virtual ULONGLONG Decompress(std::wstring const& sourcePath, std::wstring const& destinationPath,
                                 ArchiverProgress const& progress) = 0;
    virtual ULONG GetMaxCompressedSize(ULONG sourceLength) = 0;
};

// zlib's archiver. Failures are framework exceptions whose "zlib error" value
// says what went wrong; a stop by the progress delegate is the abort error.
// A file operation that fails or is stopped removes the destination it was
// writing, so that no partial file is mistaken for a result.
//
// The file forms read and write in chunks of the buffer size, one buffer per
// call; one archiver may serve several threads at once.
class CZlibArchiver : public IArchiver, private noncopyable {
public:
    // What a decompressed file may grow to unless the creator says otherwise:
    // a few deflate blocks from a peer can otherwise fill the disk.
    static constexpr ULONGLONG DefaultMaxDecompressedSize = 4ull << 30;

    // A buffer size of 0 is refused (argument out of range, "bufferSize").
    explicit CZlibArchiver(ULONG bufferSize, ULONGLONG maxDecompressedSize = DefaultMaxDecompressedSize);

    ULONG Compress(BYTE const* source, ULONG sourceLength, BYTE* destination, ULONG destinationCapacity) override;
    // Level 9; the source's size is taken once at the start, and a report
    // comes before each chunk, none once done reaches the total.
    ULONGLONG Compress(std::wstring const& sourcePath, std::wstring const& destinationPath,
                       ArchiverProgress const& progress) override;
    // A destination of any other length than the data's is refused.
    void Decompress(BYTE const* source, ULONG sourceLength, BYTE* destination, ULONG expectedLength) override;
    // A source that is not gzip is copied unchanged; members that follow one
    // another are all decoded, bytes after the last one are ignored. A
    // truncated or damaged stream, and output beyond the size limit, raise.
    // An existing destination is replaced.
    ULONGLONG Decompress(std::wstring const& sourcePath, std::wstring const& destinationPath,
                         ArchiverProgress const& progress) override;
    // zlib's bound, in 32 bits (it wraps for sources near 4 GiB).
    ULONG GetMaxCompressedSize(ULONG sourceLength) override;

    ULONG GetBufferSize() const noexcept { return m_bufferSize; }
    ULONGLONG GetMaxDecompressedSize() const noexcept { return m_maxDecompressedSize; }

private:
    ULONG const m_bufferSize;
    ULONGLONG const m_maxDecompressedSize;
};

} // namespace qe
