#include "platform/dump_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

constexpr char kMagic[8] = {'V', 'X', 'D', 'U', 'M', 'P', '\r', '\n'};

enum Kind : std::uint32_t { kProcess = 1, kException = 2, kRegisters = 3, kModules = 4, kStack = 5, kThreads = 6 };

constexpr std::uint32_t kRegisterCount = 18;
constexpr std::uint32_t kMaxParameters = 15;

class Writer {
public:
    void U32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void U64(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            m_bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void Text(std::string const& text)
    {
        std::size_t const n = std::min(text.size(), kMaxDumpText);
        U32(static_cast<std::uint32_t>(n));
        m_bytes.insert(m_bytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void Raw(void const* data, std::size_t size)
    {
        auto const* p = static_cast<std::uint8_t const*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    std::vector<std::uint8_t>& Bytes() { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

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
    case kProcess:
        return r.U32(dump.processId) && r.U32(dump.threadId) && r.U32(dump.dumpType) && r.U64(dump.timeMilliseconds) &&
               r.Text(dump.programPath);
    case kException: {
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
    case kRegisters: {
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
    case kModules: {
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
    case kStack: {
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
    case kThreads: {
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

std::vector<std::uint8_t> EncodeDump(DumpContents const& dump)
{
    std::vector<Writer> records;
    auto begin = [&](std::uint32_t kind) -> Writer& {
        records.emplace_back().U32(kind);
        records.back().U32(0); // the length, filled in below
        return records.back();
    };
    {
        Writer& w = begin(kProcess);
        w.U32(dump.processId);
        w.U32(dump.threadId);
        w.U32(dump.dumpType);
        w.U64(dump.timeMilliseconds);
        w.Text(dump.programPath);
    }
    if (dump.exception) {
        Writer& w = begin(kException);
        w.U32(dump.exception->code);
        w.U32(dump.exception->flags);
        w.U64(dump.exception->address);
        std::size_t const n = std::min<std::size_t>(dump.exception->parameters.size(), kMaxParameters);
        w.U32(static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i)
            w.U64(dump.exception->parameters[i]);
    }
    if (dump.registers.size() == kRegisterCount) {
        Writer& w = begin(kRegisters);
        w.U32(kRegisterCount);
        for (std::uint64_t const v : dump.registers)
            w.U64(v);
    }
    {
        Writer& w = begin(kModules);
        w.U32(static_cast<std::uint32_t>(dump.modules.size()));
        for (DumpModule const& m : dump.modules) {
            w.U64(m.base);
            w.U64(m.size);
            w.Text(m.name);
            w.Text(m.path);
        }
    }
    {
        Writer& w = begin(kStack);
        w.U32(dump.stackThreadId);
        w.U32(static_cast<std::uint32_t>(dump.stack.size()));
        for (DumpFrame const& f : dump.stack) {
            w.U64(f.address);
            w.Text(f.module);
            w.Text(f.symbol);
            w.U64(f.displacement);
            w.Text(f.file);
            w.U32(f.line);
        }
    }
    {
        Writer& w = begin(kThreads);
        w.U32(static_cast<std::uint32_t>(dump.threads.size()));
        for (std::uint32_t const t : dump.threads)
            w.U32(t);
    }

    Writer out;
    out.Raw(kMagic, sizeof kMagic);
    out.U32(kDumpFormatVersion);
    out.U32(static_cast<std::uint32_t>(records.size()));
    for (Writer& record : records) {
        auto& bytes = record.Bytes();
        std::uint32_t const length = static_cast<std::uint32_t>(bytes.size() - 8);
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        out.Raw(bytes.data(), bytes.size());
    }
    return std::move(out.Bytes());
}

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
        bool const known = kind >= kProcess && kind <= kThreads;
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

} // namespace platform
