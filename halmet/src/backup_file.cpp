/*
 * Stores a backup as one flat file and reads it back through a buffered file object that tracks
 * the caller's logical position apart from the system's file pointer. The writer runs Begin,
 * WriteSchema, the table records, BeginIdentities, the identities and last Complete, because the
 * offsets in the header are known only once the sections before them are written. The reader runs
 * Start, then NextTable with HasMoreRows and ReadValue for each record, and checks each stored
 * length against the bytes left. Failures leave through ThrowFileError, which takes its code from
 * the thread's last error.
 */
#include "backup_file.h"

#include <algorithm>
#include <cstring>

#include "ko/exceptions.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/file.h"
#include "qe/messages.h"

namespace backup {
namespace {

// Reads and writes go through a buffer of this size, so that a value costs no
// system call of its own.
constexpr std::size_t kBufferSize = 64 * 1024;

void PutU16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
// Lowest byte first, whatever the processor's byte order: 300 (0x12C) is stored as 2C 01 00 00.
void PutU32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutU64(unsigned char* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint16_t GetU16(unsigned char const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Starts at the highest byte and shifts it up as the lower ones join, so 2C 01 00 00 gives 300
// again.
std::uint32_t GetU32(unsigned char const* p)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
std::uint64_t GetU64(unsigned char const* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

void ThrowFileError(unsigned int messageId)
{
    // The last error first: loading the text may change it.
    int const code = static_cast<int>(GetLastError());
    throw ESystemException(code, named_value("Action", LoadResourceString(messageId)));
}

long long DecodeInteger(unsigned char const* data, std::uint32_t length)
{
    if (length != 8) {
        // ThrowFileError reports whatever the last error holds. No system call has failed here, so
        // the code has to be set by hand or an unrelated one would be reported.
        SetLastError(ERROR_INVALID_DATA);
        ThrowFileError(MsgReadValueFailed);
    }
    // The cast restores the sign that WriteInt64 cast away: eight FF bytes come back as -1.
    return static_cast<long long>(GetU64(data));
}

void Header::Encode(unsigned char (&bytes)[kHeaderSize]) const
{
    // The fields leave gaps at bytes 11, 14 to 15 and 20 to 23. Clearing first keeps stray stack
    // bytes out of the file.
    std::memset(bytes, 0, sizeof bytes);
    PutU32(bytes, headerSize);
    std::memcpy(bytes + 4, magic, sizeof magic);
    PutU16(bytes + 12, version);
    PutU32(bytes + 16, infoLength);
    PutU64(bytes + 24, dataOffset);
    PutU64(bytes + 32, identityOffset);
}

// Mirrors the offsets of Encode, so the two must change together. Nothing is judged here; callers
// test the result with HasMagic.
Header Header::Decode(unsigned char const (&bytes)[kHeaderSize])
{
    Header h;
    h.headerSize = GetU32(bytes);
    std::memcpy(h.magic, bytes + 4, sizeof h.magic);
    h.version = GetU16(bytes + 12);
    h.infoLength = GetU32(bytes + 16);
    h.dataOffset = GetU64(bytes + 24);
    h.identityOffset = GetU64(bytes + 32);
    return h;
}

bool Header::HasMagic() const noexcept { return std::memcmp(magic, kMagic, sizeof kMagic) == 0; }

// ---------------------------------------------------------------------------

CFile::~CFile() { Close(); }

bool CFile::Create(std::wstring const& path)
{
    Close();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = h;
    m_writing = true;
    m_position = 0;
    return true;
}

bool CFile::OpenExisting(std::wstring const& path)
{
    Close();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = h;
    m_writing = false;
    m_position = 0;
    return true;
}

// Safe to call repeatedly: with no handle it only empties the buffers. Flush can throw, and this
// runs from the destructor, so its exception must end here.
void CFile::Close() noexcept
{
    if (m_handle) {
        // What a failed backup wrote stays on disk as far as it goes; a
        // writer that succeeds has flushed already and seen any error.
        try {
            Flush();
        } VELIX_CATCH_EVERYTHING {
        }
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
    m_write.clear();
    m_read.clear();
    m_readPos = 0;
}

// Reaching the end of the file is not a failure: the result is true and read stays below length.
// Callers that need every byte must compare the two, as ReadExact does.
bool CFile::Read(void* buffer, std::uint32_t length, std::uint32_t& read)
{
    read = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (read < length) {
        if (m_readPos == m_read.size()) {
            // Large reads go straight to the caller's buffer.
            std::uint32_t const wanted = length - read;
            // Reached only when the buffer is drained, so order is kept. With 10 bytes buffered, a
            // request for 70000 copies those 10, then reads the other 69990 directly, as that is
            // at least 65536.
            if (wanted >= kBufferSize) {
                DWORD got = 0;
                if (!ReadFile(m_handle, out + read, wanted, &got, nullptr))
                    return false;
                read += got;
                m_position += got;
                return true;
            }
            m_read.resize(kBufferSize);
            DWORD got = 0;
            if (!ReadFile(m_handle, m_read.data(), static_cast<DWORD>(kBufferSize), &got, nullptr)) {
                // The buffer was already enlarged for the read. Left that way, its filler bytes
                // would be handed out as file data by the next call.
                m_read.clear();
                m_readPos = 0;
                return false;
            }
            // Cut to what arrived, so that m_readPos reaching the size means the buffer is used
            // up, even for the short last block.
            m_read.resize(got);
            m_readPos = 0;
            if (got == 0)
                return true;
        }
        std::size_t const n = std::min<std::size_t>(length - read, m_read.size() - m_readPos);
        std::memcpy(out + read, m_read.data() + m_readPos, n);
        m_readPos += n;
        read += static_cast<std::uint32_t>(n);
        m_position += n;
    }
    return true;
}

void CFile::Write(void const* buffer, std::size_t length)
{
    auto const* in = static_cast<unsigned char const*>(buffer);
    m_write.insert(m_write.end(), in, in + length);
    // Counts bytes still in the buffer too, which lets the writer take offsets from Position
    // without flushing.
    m_position += length;
    if (m_write.size() >= kBufferSize)
        Flush();
}

void CFile::Flush()
{
    if (!m_handle)
        return;
    std::size_t done = 0;
    while (done < m_write.size()) {
        // WriteFile takes a 32-bit count, so a larger buffer goes out in pieces of at most 1 GiB.
        DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(m_write.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(m_handle, m_write.data() + done, chunk, &written, nullptr) || written != chunk) {
            // Dropped before throwing; otherwise the Flush in Close would try the same bytes
            // again.
            m_write.clear();
            ThrowFileError(MsgWriteFailed);
        }
        done += written;
    }
    m_write.clear();
}

// Pending writes belong at the old place and must go out before the pointer moves. Buffered input
// is discarded because it was read from there.
void CFile::Seek(std::uint64_t position)
{
    Flush();
    m_read.clear();
    m_readPos = 0;
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<long long>(position);
    if (!SetFilePointerEx(m_handle, distance, nullptr, FILE_BEGIN))
        ThrowFileError(m_writing ? MsgWriteFailed : MsgReadFailed);
    m_position = position;
}

void CFile::SeekToEnd() { Seek(Size()); }

std::uint64_t CFile::Size()
{
    // Buffered bytes are not yet part of the size the system reports.
    Flush();
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_handle, &size))
        ThrowFileError(MsgReadFailed);
    return static_cast<std::uint64_t>(size.QuadPart);
}

// ---------------------------------------------------------------------------

std::string ReadBackupInfo(std::wstring const& path)
{
    CFile file;
    if (!file.OpenExisting(path))
        ThrowFileError(MsgOpenFailed);
    unsigned char bytes[kHeaderSize];
    std::uint32_t read = 0;
    if (!file.Read(bytes, kHeaderSize, read))
        ThrowFileError(MsgReadFailed);
    Header const header = Header::Decode(bytes);
    // The length test also guards the subtraction below: with 40 bytes read, Size() - kHeaderSize
    // cannot wrap. A 100-byte file allows at most 60 bytes of text.
    if (read != kHeaderSize || !header.HasMagic())
        ThrowFileError(MsgNotBackupFile);
    std::string info;
    if (header.infoLength > 0) {
        // Never more than the file holds, nor more than the cap.
        if (header.infoLength > kMaxInfoLength || header.infoLength > file.Size() - kHeaderSize) {
            SetLastError(ERROR_HANDLE_EOF);
            ThrowFileError(MsgReadInfoFailed);
        }
        info.resize(header.infoLength);
        if (!file.Read(info.data(), header.infoLength, read) || read != header.infoLength)
            ThrowFileError(MsgReadInfoFailed);
    }
    return info;
}

// ---------------------------------------------------------------------------

void CBackupWriter::Begin(std::string const& info)
{
    // A text no reader would take back is not written.
    if (info.size() > kMaxInfoLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        ThrowFileError(MsgWriteFailed);
    }
    // Starts from zero offsets, so nothing of an earlier run stays in the header.
    m_header = Header();
    m_header.infoLength = static_cast<std::uint32_t>(info.size());
    unsigned char bytes[kHeaderSize];
    m_header.Encode(bytes);
    m_file.Write(bytes, sizeof bytes);
    m_file.Write(info.data(), info.size());
}

void CBackupWriter::WriteSchema(std::vector<unsigned char> const& utf16le)
{
    m_file.Write(utf16le.data(), utf16le.size());
    // The first table record starts here. With 10 bytes of information and 200 of schema in a new
    // file, that is 40 + 10 + 200 = 250.
    m_header.dataOffset = m_file.Position();
}

void CBackupWriter::BeginTable(std::string const& ansiName)
{
    m_recordStart = m_file.Position();
    unsigned char bytes[12];
    // Holds the place of the end offset until EndTable. A record never finished claims to end
    // where it starts, and NextTable refuses that.
    PutU64(bytes, m_recordStart);
    PutU32(bytes + 8, static_cast<std::uint32_t>(ansiName.size()));
    m_file.Write(bytes, sizeof bytes);
    m_file.Write(ansiName.data(), ansiName.size());
}

// A NULL is a bare length of 0, which ReadValue reports as false. WriteValue with length 0
// produces the same bytes.
void CBackupWriter::WriteNull()
{
    unsigned char const zero[4] = {};
    m_file.Write(zero, sizeof zero);
}

void CBackupWriter::WriteValue(void const* data, std::uint32_t length)
{
    unsigned char bytes[4];
    PutU32(bytes, length);
    m_file.Write(bytes, sizeof bytes);
    m_file.Write(data, length);
}

void CBackupWriter::WriteInt64(long long value)
{
    unsigned char bytes[8];
    PutU64(bytes, static_cast<std::uint64_t>(value));
    WriteValue(bytes, sizeof bytes);
}

void CBackupWriter::EndTable()
{
    // Taken before the seek, since Position changes with it. For a record at 250 with a 5-byte
    // name and 33 bytes of values, the end is 250 + 12 + 5 + 33 = 300.
    std::uint64_t const end = m_file.Position();
    unsigned char bytes[8];
    PutU64(bytes, end);
    m_file.Seek(m_recordStart);
    m_file.Write(bytes, sizeof bytes);
    m_file.Seek(end);
}

void CBackupWriter::BeginIdentities() { m_header.identityOffset = m_file.Position(); }

// Entries carry no count and the reader continues to the end of the file, so nothing else may
// follow them.
void CBackupWriter::WriteIdentity(std::string const& ansiName, long long lastValue)
{
    unsigned char bytes[8];
    PutU32(bytes, static_cast<std::uint32_t>(ansiName.size()));
    m_file.Write(bytes, 4);
    m_file.Write(ansiName.data(), ansiName.size());
    PutU64(bytes, static_cast<std::uint64_t>(lastValue));
    m_file.Write(bytes, 8);
}

void CBackupWriter::Complete()
{
    unsigned char bytes[kHeaderSize];
    m_header.Encode(bytes);
    std::uint64_t const end = m_file.Position();
    m_file.Seek(0);
    m_file.Write(bytes, sizeof bytes);
    m_file.Seek(end);
    // Write errors must surface here, because Close swallows them.
    m_file.Flush();
}

// ---------------------------------------------------------------------------

void CBackupReader::ReadExact(void* buffer, std::uint32_t length, unsigned int messageId)
{
    std::uint32_t read = 0;
    if (!m_file.Read(buffer, length, read))
        ThrowFileError(messageId);
    if (read != length) {
        // A short read is no system failure, so the end-of-file code is supplied here.
        SetLastError(ERROR_HANDLE_EOF);
        ThrowFileError(messageId);
    }
    m_position += length;
}

void CBackupReader::Start()
{
    m_size = m_file.Size();
    m_position = 0;
    unsigned char bytes[kHeaderSize];
    ReadExact(bytes, kHeaderSize, MsgReadHeaderFailed);
    m_header = Header::Decode(bytes);
    if (!m_header.HasMagic()) {
        SetLastError(ERROR_INVALID_DATA);
        ThrowFileError(MsgNotBackupFile);
    }
    // Offsets outside the file, or the data after the identity section, say
    // the file is not what its header claims. Zero offsets (a failed backup)
    // pass here and fail at the first record, as they always have.
    if (m_header.dataOffset > m_size || m_header.identityOffset > m_size ||
        m_header.identityOffset < m_header.dataOffset) {
        SetLastError(ERROR_INVALID_DATA);
        ThrowFileError(MsgReadHeaderFailed);
    }
    m_file.Seek(m_header.dataOffset);
    m_position = m_header.dataOffset;
    // An empty record ending at dataOffset, so the first NextTable reads on from there without a
    // seek.
    m_recordEnd = m_position;
    m_done = false;
}

bool CBackupReader::NextTable(std::string& ansiName)
{
    // The loop ends once the identity section is reached.
    if (m_done || (m_header.identityOffset != 0 && m_recordEnd >= m_header.identityOffset)) {
        m_done = true;
        return false;
    }
    // Rows the caller left unread are passed over.
    if (m_position != m_recordEnd) {
        m_file.Seek(m_recordEnd);
        m_position = m_recordEnd;
    }
    unsigned char bytes[8];
    std::uint32_t read = 0;
    if (!m_file.Read(bytes, 8, read) || read != 8) {
        m_done = true;
        return false;
    }
    m_position += 8;
    // Decoded before the next read reuses the buffer.
    std::uint64_t const end = GetU64(bytes);
    ReadExact(bytes, 4, MsgReadFailed);
    std::uint32_t const nameLength = GetU32(bytes);
    if (nameLength > kMaxTableNameLength) {
        SetLastError(ERROR_INVALID_DATA);
        ThrowFileError(MsgBadRecord);
    }
    if (nameLength > m_size - m_position) {
        SetLastError(ERROR_HANDLE_EOF);
        ThrowFileError(MsgReadFailed);
    }
    ansiName.resize(nameLength);
    ReadExact(ansiName.data(), nameLength, MsgReadFailed);
    // The record must end after its name, inside the data section.
    std::uint64_t const limit = m_header.identityOffset != 0 ? m_header.identityOffset : m_size;
    // An end equal to the position is a table without rows. With the name ending at 267 and
    // identities at 300, ends from 267 to 300 pass.
    if (end < m_position || end > limit) {
        SetLastError(ERROR_INVALID_DATA);
        ThrowFileError(MsgBadRecord);
    }
    m_recordEnd = end;
    return true;
}

bool CBackupReader::HasMoreRows()
{
    return m_position < m_recordEnd && (m_header.identityOffset == 0 || m_position < m_header.identityOffset);
}

bool CBackupReader::ReadValue(std::vector<unsigned char>& data, std::uint32_t& length)
{
    unsigned char bytes[4];
    // The position never passes the record's end, so the unsigned difference cannot wrap.
    if (m_recordEnd - m_position < 4) {
        SetLastError(ERROR_HANDLE_EOF);
        ThrowFileError(MsgBadRecord);
    }
    ReadExact(bytes, 4, MsgBadRecord);
    length = GetU32(bytes);
    if (length == 0)
        return false;
    // A value never runs past its record, nor past the cap.
    if (length > kMaxValueLength || length > m_recordEnd - m_position) {
        SetLastError(ERROR_HANDLE_EOF);
        ThrowFileError(MsgReadValueFailed);
    }
    // Never shrunk, so bytes of an earlier, longer value may follow; only the first length bytes
    // count.
    if (data.size() < length)
        data.resize(length);
    ReadExact(data.data(), length, MsgReadValueFailed);
    return true;
}

void CBackupReader::SkipTable()
{
    m_file.Seek(m_recordEnd);
    m_position = m_recordEnd;
}

std::vector<CBackupReader::Identity> CBackupReader::ReadIdentities()
{
    std::vector<Identity> identities;
    if (m_header.identityOffset == 0)
        return identities;
    m_file.Seek(m_header.identityOffset);
    m_position = m_header.identityOffset;
    while (m_position < m_size) {
        unsigned char bytes[8];
        if (m_size - m_position < 4) {
            SetLastError(ERROR_HANDLE_EOF);
            ThrowFileError(MsgReadFailed);
        }
        ReadExact(bytes, 4, MsgReadFailed);
        std::uint32_t const nameLength = GetU32(bytes);
        // The name and its 8-byte value must both fit: with 13 bytes left, the name may have at
        // most 5.
        if (nameLength > kMaxIdentityNameLength || std::uint64_t{nameLength} + 8 > m_size - m_position) {
            SetLastError(ERROR_HANDLE_EOF);
            ThrowFileError(MsgReadFailed);
        }
        Identity identity;
        identity.name.resize(nameLength);
        ReadExact(identity.name.data(), nameLength, MsgReadFailed);
        ReadExact(bytes, 8, MsgReadFailed);
        identity.lastValue = static_cast<long long>(GetU64(bytes));
        identities.push_back(std::move(identity));
    }
    return identities;
}

} // namespace backup
