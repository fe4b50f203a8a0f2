#pragma once
// The provider's backup file, without any database: the 40-byte header
// (written twice), the caller's information text, the schema document as
// UTF-16LE, one record per table with its rows of length-prefixed values, and
// the identity section. All integers little-endian.
//
// The reader trusts nothing it reads: every length and offset is checked
// against the file's size and against the caps below before anything is read
// or allocated. Failures throw ESystemException with "Action" set to the
// provider's message of the id.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace backup {

inline constexpr std::uint32_t kHeaderSize = 40;
inline constexpr char kMagic[7] = {'B', 'D', 'B', 'D', 'B', 'H', 'C'};
inline constexpr std::uint16_t kVersion = 1;
// Table-record names longer than this are refused by the restore.
inline constexpr std::uint32_t kMaxTableNameLength = 33;
// Caps on what one read may allocate, whatever the file says.
inline constexpr std::uint32_t kMaxInfoLength = 64u << 20;
inline constexpr std::uint32_t kMaxValueLength = 256u << 20;
// Identity-section names are not capped by the format; this bounds them.
inline constexpr std::uint32_t kMaxIdentityNameLength = 4096;

// The provider's messages of the file operations.
enum MessageId : unsigned int {
    MsgOpenFailed = 117,       // the file cannot be opened
    MsgReadFailed = 118,       // the header, or a table name, cannot be read
    MsgNotBackupFile = 119,    // short header or another magic
    MsgReadInfoFailed = 120,   // the information text cannot be read
    MsgCreateFailed = 121,     // the file cannot be created
    MsgWriteFailed = 122,      // a write of the file failed or was short
    MsgReadHeaderFailed = 123, // restore: the header is short, unreadable or its offsets are outside the file
    MsgBadRecord = 124,        // restore: a name or value length is out of bounds or cannot be read
    MsgReadValueFailed = 125,  // restore: a value's bytes cannot be read
};

// Throws ESystemException with the current last error and "Action" the text of the id.
[[noreturn]] void ThrowFileError(unsigned int messageId);

// The signed 64-bit value of an integer or time value's bytes; the backup
// writes these as 8 bytes and nothing else (125 for any other length).
long long DecodeInteger(unsigned char const* data, std::uint32_t length);

struct Header {
    std::uint32_t headerSize = kHeaderSize;
    char magic[7] = {'B', 'D', 'B', 'D', 'B', 'H', 'C'};
    std::uint16_t version = kVersion;
    std::uint32_t infoLength = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t identityOffset = 0;

    void Encode(unsigned char (&bytes)[kHeaderSize]) const;
    static Header Decode(unsigned char const (&bytes)[kHeaderSize]);
    bool HasMagic() const noexcept;
};

// An open file handle, closed with the object.
class CFile {
public:
    CFile() = default;
    CFile(CFile const&) = delete;
    CFile& operator=(CFile const&) = delete;
    ~CFile();

    // No sharing, normal attributes: a new file (an existing one replaced), or
    // an existing one for reading. False with the last error set on failure.
    bool Create(std::wstring const& path);
    bool OpenExisting(std::wstring const& path);
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_handle != nullptr; }

    // The bytes read, up to length; false when the read call failed.
    bool Read(void* buffer, std::uint32_t length, std::uint32_t& read);
    // Buffered; the bytes reach the file by Flush, Seek or Size at the
    // latest, and a failed or short write throws (122).
    void Write(void const* buffer, std::size_t length);
    void Flush();
    std::uint64_t Position() const noexcept { return m_position; }
    void Seek(std::uint64_t position);
    void SeekToEnd();
    std::uint64_t Size();

private:
    HANDLE m_handle = nullptr;
    bool m_writing = false;
    std::uint64_t m_position = 0; // as the caller sees it
    std::vector<unsigned char> m_write;
    std::vector<unsigned char> m_read;
    std::size_t m_readPos = 0;
};

// The backup information text of a file: reads only the header and the text.
std::string ReadBackupInfo(std::wstring const& path);

// Writes a backup file front to back; the header is written again, complete,
// by Complete().
class CBackupWriter {
public:
    explicit CBackupWriter(CFile& file) : m_file(file) {}

    // The header with zero offsets, then the information text.
    void Begin(std::string const& info);
    // The schema document's UTF-16LE bytes; the end becomes dataOffset.
    void WriteSchema(std::vector<unsigned char> const& utf16le);
    void BeginTable(std::string const& ansiName);
    void WriteNull();
    void WriteValue(void const* data, std::uint32_t length);
    void WriteInt64(long long value);
    // Patches the record's endOffset in place.
    void EndTable();
    // The end of the file becomes identityOffset.
    void BeginIdentities();
    void WriteIdentity(std::string const& ansiName, long long lastValue);
    // The complete header at offset 0.
    void Complete();

private:
    CFile& m_file;
    Header m_header;
    std::uint64_t m_recordStart = 0;
};

// Reads the table records of a backup file, checking every length and offset
// against the file's size and the caps.
class CBackupReader {
public:
    explicit CBackupReader(CFile& file) : m_file(file) {}

    // Reads and checks the 40-byte header (123 when short or unreadable, 119
    // for another magic, 123 for offsets outside the file), then moves to
    // dataOffset.
    void Start();
    Header const& GetHeader() const noexcept { return m_header; }

    // The next table record's name; false when the table loop is over.
    bool NextTable(std::string& ansiName);
    // Whether the current record has another value to read.
    bool HasMoreRows();
    // The next value of the record: false for length 0 (NULL), otherwise the
    // bytes in data (a buffer that only grows) with their length.
    bool ReadValue(std::vector<unsigned char>& data, std::uint32_t& length);
    // Moves to the end of the current record.
    void SkipTable();

    // The identity section's entries (not read by the restore).
    struct Identity {
        std::string name;
        long long lastValue;
    };
    std::vector<Identity> ReadIdentities();

private:
    void ReadExact(void* buffer, std::uint32_t length, unsigned int messageId);

    CFile& m_file;
    Header m_header;
    std::uint64_t m_size = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_recordEnd = 0;
    bool m_done = false;
};

} // namespace backup
