/*
 * Turns a DumpContents into the bytes of a dump file. EncodeDump builds one Writer per record,
 * each starting with its kind and a zero length, then fills in the lengths and joins the records
 * behind the file header. The process, modules, stack and threads records are written even when
 * their lists are empty; the exception and registers records depend on the contents.
 */
#include "platform/dump_file.h"

#include <algorithm>

namespace platform {
namespace {

constexpr char kMagic[8] = {'V', 'X', 'D', 'U', 'M', 'P', '\r', '\n'};

enum Kind : std::uint32_t { kProcess = 1, kException = 2, kRegisters = 3, kModules = 4, kStack = 5, kThreads = 6 };

constexpr std::uint32_t kRegisterCount = 18;
constexpr std::uint32_t kMaxParameters = 15;

class Writer {
public:
    // Shifting out the low byte first gives little-endian output on any host: 0x12345678 becomes
    // 78 56 34 12.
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
        // The cut keeps the length prefix equal to the bytes that follow, at most 65536.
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

} // namespace

std::vector<std::uint8_t> EncodeDump(DumpContents const& dump)
{
    std::vector<Writer> records;
    // The returned reference points into the records vector, and the next call may reallocate it.
    // Each record is therefore finished in its own block before another begins.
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
        // The clamped count is what gets written, so it matches the values after it; 20 parameters
        // give a count of 15 and the first 15 values.
        std::size_t const n = std::min<std::size_t>(dump.exception->parameters.size(), kMaxParameters);
        w.U32(static_cast<std::uint32_t>(n));
        for (std::size_t i = 0; i < n; ++i)
            w.U64(dump.exception->parameters[i]);
    }
    // Any other number of registers, including none, leaves the whole record out.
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
        // The length excludes the 8 bytes of kind and length. A threads record with two ids takes
        // 20 bytes, so 12 is stored in bytes 4 to 7.
        std::uint32_t const length = static_cast<std::uint32_t>(bytes.size() - 8);
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        out.Raw(bytes.data(), bytes.size());
    }
    // Bytes returns a reference to a member, so without the move the whole buffer would be copied.
    return std::move(out.Bytes());
}

} // namespace platform
