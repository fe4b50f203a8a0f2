#pragma once
// The concrete streams and the byte stores beneath them.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quornel/data_streams.h"
#include "quornel/message_ids.h"
#include "quornel/stream_factories.h"

namespace velix::data {

// Bytes in a vector with a position that never passes its end.
class CMemStreamLib {
public:
    CMemStreamLib() = default;
    // Holds a copy of the bytes, at position 0.
    CMemStreamLib(void const* data, std::uint64_t size);
    explicit CMemStreamLib(std::vector<std::uint8_t>&& bytes) : m_bytes(std::move(bytes)) {}

    std::uint64_t Read(void* buffer, std::uint64_t count);
    // Writes at the position, growing the bytes by what does not fit.
    std::uint64_t Write(void const* buffer, std::uint64_t count);
    // The position becomes the smaller of position and size; that is the result.
    std::uint64_t Seek(std::uint64_t position);
    std::uint64_t GetSize() const { return m_bytes.size(); }
    std::vector<std::uint8_t> const& Bytes() const { return m_bytes; }
    // Hands the bytes over, leaving this empty at position 0.
    std::vector<std::uint8_t> TakeBytes()
    {
        m_position = 0;
        return std::move(m_bytes);
    }

private:
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_position = 0;
};

// One open file of the runtime's buffered files.
class CFileStreamLib {
public:
    // Opens the file ("wb+", unbuffered, to write; "rb" to read); a failure
    // raises the system error of the open.
    CFileStreamLib(std::wstring const& path, bool write);
    ~CFileStreamLib();
    CFileStreamLib(CFileStreamLib const&) = delete;
    CFileStreamLib& operator=(CFileStreamLib const&) = delete;

    std::uint64_t Read(void* buffer, std::uint64_t count);
    // Nothing is written to a file opened for reading.
    std::uint64_t Write(void const* buffer, std::uint64_t count);
    // Measured each time in write mode, once in read mode.
    std::uint64_t GetSize();
    // From the start: the position asked, or the current one when the seek fails.
    std::uint64_t Seek(std::uint64_t position);

private:
    std::FILE* m_file = nullptr;
    bool m_write;
    std::int64_t m_size = -1;
    std::wstring m_path;
};

class CFileStream : public IFileReadStream, public IFileWriteStream {
public:
    CFileStream(std::wstring const& path, bool write);
    ~CFileStream() override;

    std::uint64_t GetSize() override;
    void Reset() override;
    std::uint64_t Read(void* buffer, std::uint64_t count) override;
    SmartPtr<IReadStream> Clone() override;
    std::uint64_t Write(void const* buffer, std::uint64_t count) override;
    std::wstring GetFileName() override;
    void Close() override;
    void SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService> const& service) override;
    SmartPtr<IReadStream> GetReadStream() override;
    void Dispose() override;

private:
    // Opens the file when it is closed; an open file stays as it was opened.
    void BindFileStream(bool write);

    std::wstring m_path;
    bool m_write;
    std::unique_ptr<CFileStreamLib> m_file;
    SmartPtr<qe::IAsyncDeleteFileService> m_deleteService;
};

class CMemoryStream : public IMemoryReadStream, public IMemoryWriteStream {
public:
    CMemoryStream() = default;
    CMemoryStream(void const* data, std::uint64_t size);

    std::uint64_t GetSize() override;
    void Reset() override;
    std::uint64_t Read(void* buffer, std::uint64_t count) override;
    SmartPtr<IReadStream> Clone() override;
    std::uint64_t Write(void const* buffer, std::uint64_t count) override;
    std::uint8_t const* GetBuffer() override;
    void Dispose() override {}

private:
    CMemStreamLib m_bytes;
};

class CStringStream : public IStringReadStream, public IStringWriteStream {
public:
    CStringStream() = default;
    explicit CStringStream(std::wstring const& text);
    // Over these UTF-16LE bytes, at position 0; the text is read from them
    // when first asked for.
    explicit CStringStream(std::vector<std::uint8_t>&& bytes);

    std::uint64_t GetSize() override;
    void Reset() override;
    std::uint64_t Read(void* buffer, std::uint64_t count) override;
    SmartPtr<IReadStream> Clone() override;
    std::uint64_t Write(void const* buffer, std::uint64_t count) override;
    std::wstring const& GetString() override;
    void Dispose() override {}
    // Hands the bytes over, leaving the stream empty.
    std::vector<std::uint8_t> TakeBytes();
    // The bytes GetString reads.
    std::vector<std::uint8_t> const& Bytes() const { return m_bytes.Bytes(); }

private:
    CMemStreamLib m_bytes;
    std::wstring m_text;
    // Set by a write: the text is read again from the bytes when next asked for.
    bool m_changed = false;
};

class CStreamFactories : public IStreamFactories {
public:
    SmartPtr<IFileReadStream> CreateFileReadStream(std::wstring const& path) override;
    SmartPtr<IStringReadStream> CreateStringReadStream(std::wstring const& text) override;
    SmartPtr<IMemoryReadStream> CreateMemoryReadStream(void const* data, std::uint64_t size) override;
    SmartPtr<IFileWriteStream> CreateFileWriteStream(std::wstring const& path) override;
    SmartPtr<IStringWriteStream> CreateStringWriteStream() override;
    SmartPtr<IMemoryWriteStream> CreateMemoryWriteStream() override;
};

} // namespace velix::data
