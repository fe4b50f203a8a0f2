#include "dump_reader.h"

#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

using platform::DumpContents;
using platform::DumpException;
using platform::kDumpFormatVersion;
using platform::kMaxDumpText;

namespace dbghelp_test {
namespace {

constexpr char kMagic[8] = {'V', 'X', 'D', 'U', 'M', 'P', '\r', '\n'};

enum RecordKind : std::uint32_t {
    kProcessRecord = 1,
    kExceptionRecord = 2,
    kRegistersRecord = 3,
    kModulesRecord = 4,
    kStackRecord = 5,
    kThreadsRecord = 6
};

constexpr std::uint32_t kRegisterCount = 18;
constexpr std::uint32_t kMaxParameters = 15;

class Reader {
public:
    Reader(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    bool U32(std::uint32_t& v)
    {
        if (m_size - m_pos < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(m_data[m_pos + i]) << (8 * i);
        m_pos += 4;
        return true;
    }
    bool U64(std::uint64_t& v)
    {
        if (m_size - m_pos < 8)
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(m_data[m_pos + i]) << (8 * i);
        m_pos += 8;
        return true;
    }
    bool Text(std::string& text)
    {
        std::uint32_t n = 0;
        if (!U32(n) || n > kMaxDumpText || m_size - m_pos < n)
            return false;
        text.assign(reinterpret_cast<char const*>(m_data + m_pos), n);
        m_pos += n;
        return true;
    }
    // A count of items that each take at least minItemSize bytes must fit.
    bool Count(std::uint32_t& n, std::size_t minItemSize) { return U32(n) && n <= (m_size - m_pos) / minItemSize; }
    bool Skip(std::size_t n)
    {
        if (m_size - m_pos < n)
            return false;
        m_pos += n;
        return true;
    }
    bool AtEnd() const { return m_pos == m_size; }
    std::size_t Position() const { return m_pos; }
    std::uint8_t const* Here() const { return m_data + m_pos; }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

bool ReadRecord(std::uint32_t kind, Reader& r, DumpContents& dump)
{
    switch (kind) {
    case kProcessRecord:
        return r.U32(dump.processId) && r.U32(dump.threadId) && r.U32(dump.dumpType) && r.U64(dump.timeMilliseconds) &&
               r.Text(dump.programPath);
    case kExceptionRecord: {
        DumpException e;
        std::uint32_t n = 0;
        if (!r.U32(e.code) || !r.U32(e.flags) || !r.U64(e.address) || !r.Count(n, 8) || n > kMaxParameters)
            return false;
        e.parameters.resize(n);
        for (auto& p : e.parameters) {
            if (!r.U64(p))
                return false;
        }
        dump.exception = std::move(e);
        return true;
    }
    case kRegistersRecord: {
        std::uint32_t n = 0;
        if (!r.Count(n, 8) || n != kRegisterCount)
            return false;
        dump.registers.resize(n);
        for (auto& v : dump.registers) {
            if (!r.U64(v))
                return false;
        }
        return true;
    }
    case kModulesRecord: {
        std::uint32_t n = 0;
        if (!r.Count(n, 24))
            return false;
        dump.modules.resize(n);
        for (auto& m : dump.modules) {
            if (!r.U64(m.base) || !r.U64(m.size) || !r.Text(m.name) || !r.Text(m.path))
                return false;
        }
        return true;
    }
    case kStackRecord: {
        std::uint32_t n = 0;
        if (!r.U32(dump.stackThreadId) || !r.Count(n, 32))
            return false;
        dump.stack.resize(n);
        for (auto& f : dump.stack) {
            if (!r.U64(f.address) || !r.Text(f.module) || !r.Text(f.symbol) || !r.U64(f.displacement) ||
                !r.Text(f.file) || !r.U32(f.line))
                return false;
        }
        return true;
    }
    case kThreadsRecord: {
        std::uint32_t n = 0;
        if (!r.Count(n, 4))
            return false;
        dump.threads.resize(n);
        for (auto& t : dump.threads) {
            if (!r.U32(t))
                return false;
        }
        return true;
    }
    default:
        return true; // a later kind: its length was checked, the caller skips it
    }
}

} // namespace

std::optional<DumpContents> DecodeDump(std::uint8_t const* data, std::size_t size)
{
    if (!data || size < sizeof kMagic + 8 || size > kMaxDumpSize || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    Reader r(data + sizeof kMagic, size - sizeof kMagic);
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    if (!r.U32(version) || version != kDumpFormatVersion || !r.Count(count, 8))
        return std::nullopt;
    DumpContents dump;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t kind = 0;
        std::uint32_t length = 0;
        if (!r.U32(kind) || !r.U32(length))
            return std::nullopt;
        std::uint8_t const* payload = r.Here();
        if (!r.Skip(length))
            return std::nullopt;
        // Each record must be read exactly to its end.
        Reader record(payload, length);
        if (!ReadRecord(kind, record, dump))
            return std::nullopt;
        bool const known = kind >= kProcessRecord && kind <= kThreadsRecord;
        if (known && !record.AtEnd())
            return std::nullopt;
    }
    if (!r.AtEnd())
        return std::nullopt;
    return dump;
}

std::optional<DumpContents> ReadDumpFile(std::string const& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff const size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxDumpSize)
        return std::nullopt;
    in.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return std::nullopt;
    return DecodeDump(bytes.data(), bytes.size());
}

} // namespace dbghelp_test
