#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "outside_tools.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "quornel/csp_container.h"
#include "quornel/message_ids.h"
#include "quornel/stream_factories.h"
#include "quornel_texts.h"
#include "stream_bytes.h"

namespace {

namespace data = velix::data;
using quornel_test::Hex;
using quornel_test::Pattern;
using quornel_test::QuornelText;
using quornel_test::Quoted;
using quornel_test::ReadFile;
using quornel_test::ValueText;
using quornel_test::WriteFile;

// Each character becomes two bytes, low byte first, so U+20AC gives AC 20. Only the low 16 bits
// are kept, which limits the test texts to characters up to U+FFFF.
std::string Utf16(std::wstring const& text)
{
    std::string bytes;
    for (wchar_t c : text)
        bytes += {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF)};
    return bytes;
}

// Writes the lowest byte first: Le(0x50534346, 4) gives 46 43 53 50, the letters FCSP. The width
// may be 8 at most, since a shift by 64 bits is undefined.
std::string Le(std::uint64_t value, int width)
{
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// One item written by hand, independently of the container's own header code.
struct RawItem {
    // The tests fill this struct by position, as in RawItem{L"x", 2, "d"}, so the order of name,
    // type and data must stay. Type 1 is string data in UTF-16, 2 is memory, 3 is a file, and 0 is
    // an item without data.
    std::wstring name;
    std::uint32_t type = 2;
    std::string data;
    std::string options;
    std::uint16_t version = 1;
    std::uint32_t magic = 0x50534346;
    std::uint64_t announced = ~0ull; // the data length field, when not the data's size

    std::string Bytes() const
    {
        // The header takes 24 bytes: magic at 0, version at 4, two bytes at 6, options length at
        // 8, name length at 10, type at 12 and data length at 16. Options, name and data follow in
        // that order. Lengths count bytes, so the name one adds 6, and with the data payload the
        // item has 24 + 6 + 7 = 37 bytes. The demultiplexer accepts items with 0xBEEF at offset 6.
        std::string const id = Utf16(name);
        return Le(magic, 4) + Le(version, 2) + Le(0xBEEF, 2) + Le(options.size(), 2) + Le(id.size(), 2) +
               Le(type, 4) + Le(announced == ~0ull ? data.size() : announced, 8) + options + id + data;
    }
};

// The multiplexer may give fewer bytes than asked before its end: read to 0.
std::string ReadMux(data::ICSPMultiplexer& mux, std::size_t bufferSize)
{
    // Reading starts wherever the multiplexer stands, so a second pass needs a Reset first. The
    // buffer must have at least 24 bytes, as a read with a smaller one raises an exception.
    std::string bytes;
    std::string buffer(bufferSize, '\0');
    for (std::uint64_t n; (n = mux.Read(buffer.data(), buffer.size())) != 0;)
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    return bytes;
}

// A data stream ends with the first read that gives fewer bytes than asked (a
// file stream starts over after it).
std::string ReadAllOrNone(SmartPtr<data::IReadStream> const& stream)
{
    // A missing stream gives a marker text, which keeps it apart from a stream that exists and is
    // empty.
    if (!stream)
        return "<none>";
    // Rewinding first makes the result independent of earlier reads, so the same stream can be
    // read again at any point of a test.
    stream->Reset();
    std::string bytes;
    char buffer[4096];
    for (;;) {
        std::uint64_t const n = stream->Read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Data of exactly 4096 bytes fills the first read and needs a second one, which gives 0
        // and ends the loop.
        if (n < sizeof buffer)
            return bytes;
    }
}

// Each item's header and first bytes in one call, the rest of its body in
// calls of `chunk` bytes: a header never spans two calls.
void WriteByItems(data::ICSPDemultiplexer& demux, std::string const& bytes, std::size_t first, std::size_t chunk)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Reads a little-endian number at an offset from the current item's start. It holds at by
        // reference, so it must be used before the inner loop moves at into the body.
        auto const u = [&](std::size_t off, int width) {
            std::uint64_t v = 0;
            for (int i = width - 1; i >= 0; --i)
                v = (v << 8) | static_cast<unsigned char>(bytes[at + off + i]);
            return v;
        };
        // The item's end comes from its own three length fields: options, name and data. The input
        // must therefore be well formed; a wrong length would send the reads past the end of
        // bytes.
        std::size_t const end = at + 24 + u(8, 2) + u(10, 2) + u(16, 8);
        // The first call carries the header and up to first bytes of the body, cut at the item's
        // end so that it never reaches into the next header.
        std::size_t const head = std::min(end, at + 24 + first);
        EXPECT_EQ(head - at, demux.Write(bytes.data() + at, head - at));
        // Large bodies in pieces of 64 KiB at most, so that a test stays fast.
        std::size_t const piece = end - head > 65536 ? std::max<std::size_t>(chunk, 65536) : chunk;
        // The inner loop leaves at on the next item's header. With chunk 1 a rest of up to 65536
        // bytes goes byte by byte and a longer one in steps of 65536; with chunk 65537 the steps
        // keep that size.
        for (at = head; at < end;) {
            std::size_t const n = std::min(piece, end - at);
            EXPECT_EQ(n, demux.Write(bytes.data() + at, n));
            at += n;
        }
    }
}

// A stream that says it is a memory stream and lets the test choose what it
// gives and how large it says it is.
class TestStream : public data::IMemoryReadStream {
public:
    // The announced size and the read function are independent of each other. That is what lets a
    // test announce 100 bytes and then deliver 40.
    TestStream(std::uint64_t size, std::function<std::uint64_t(void*, std::uint64_t)> read)
        : m_size(size), m_read(std::move(read))
    {
    }
    std::uint64_t GetSize() override { return m_size; }
    void Reset() override { ++resets; }
    // The count returned is whatever the function says, even when it wrote nothing into the buffer
    // or claims more than was asked for.
    std::uint64_t Read(void* buffer, std::uint64_t count) override { return m_read(buffer, count); }
    SmartPtr<data::IReadStream> Clone() override { return nullptr; }
    std::uint8_t const* GetBuffer() override { return nullptr; }
    void Dispose() override { ++disposes; }

    // The counters are public so that a test which keeps its own pointer to the stream can see
    // whether the multiplexer passed Reset and Dispose on.
    int resets = 0;
    int disposes = 0;

private:
    std::uint64_t m_size;
    std::function<std::uint64_t(void*, std::uint64_t)> m_read;
};

// A read stream of no kind the container knows.
class PlainStream : public data::IReadStream {
public:
    // The class derives from IReadStream directly, so it is neither a string, a memory nor a file
    // stream, and the container can't pick a data type for it.
    std::uint64_t GetSize() override { return 0; }
    void Reset() override {}
    std::uint64_t Read(void*, std::uint64_t) override { return 0; }
    SmartPtr<data::IReadStream> Clone() override { return nullptr; }
    void Dispose() override {}
};

// Stream factories whose write stores take at most `m_take` bytes a call, and
// whose string read streams can be made to fail.
class ShortFactories : public data::IStreamFactories {
public:
    explicit ShortFactories(std::uint64_t take) : m_take(take) {}

    // Takes at most m_take bytes of each write into the real file.
    class ShortFile : public data::IFileWriteStream {
    public:
        ShortFile(SmartPtr<data::IFileWriteStream> real, std::uint64_t take) : m_real(std::move(real)), m_take(take) {}
        std::uint64_t GetSize() override { return m_real->GetSize(); }
        void Reset() override { m_real->Reset(); }
        // The count that was really taken is returned, so the caller can notice the shortfall:
        // with a limit of 3, a write of 10 bytes stores 3 and returns 3.
        std::uint64_t Write(void const* b, std::uint64_t n) override { return m_real->Write(b, std::min(n, m_take)); }
        std::wstring GetFileName() override { return m_real->GetFileName(); }
        void Close() override { m_real->Close(); }
        void SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService> const& s) override
        {
            // The service goes to the real stream, as that is the one that has the file.
            m_real->SetAsyncDeleteFileService(s);
        }
        SmartPtr<data::IReadStream> GetReadStream() override { return m_real->GetReadStream(); }
        void Dispose() override { m_real->Dispose(); }

    private:
        SmartPtr<data::IFileWriteStream> m_real;
        std::uint64_t m_take;
    };

    // The same limit for items kept in memory, which makes a short write testable without any
    // file.
    class ShortMemory : public data::IMemoryWriteStream {
    public:
        explicit ShortMemory(std::uint64_t take) : m_take(take) {}
        std::uint64_t GetSize() override { return m_real->GetSize(); }
        void Reset() override { m_real->Reset(); }
        std::uint64_t Write(void const* b, std::uint64_t n) override { return m_real->Write(b, std::min(n, m_take)); }
        std::uint8_t const* GetBuffer() override { return m_real->GetBuffer(); }
        void Dispose() override {}

    private:
        SmartPtr<data::IMemoryWriteStream> m_real = data::CreateMemoryWriteStream();
        std::uint64_t m_take;
    };

    SmartPtr<data::IFileReadStream> CreateFileReadStream(std::wstring const& path) override
    {
        return data::CreateFileReadStream(path);
    }
    SmartPtr<data::IStringReadStream> CreateStringReadStream(std::wstring const& text) override
    {
        // A null stream here stands for a factory that fails; the multiplexer needs a string
        // stream for an item's name and has to refuse the item.
        return m_noStrings ? nullptr : data::CreateStringReadStream(text);
    }
    SmartPtr<data::IMemoryReadStream> CreateMemoryReadStream(void const* d, std::uint64_t n) override
    {
        return data::CreateMemoryReadStream(d, n);
    }
    SmartPtr<data::IFileWriteStream> CreateFileWriteStream(std::wstring const& path) override
    {
        return SmartPtr<data::IFileWriteStream>(new ShortFile(data::CreateFileWriteStream(path), m_take));
    }
    // String write streams are handed out as they are: the limit on each write covers file and
    // memory streams only.
    SmartPtr<data::IStringWriteStream> CreateStringWriteStream() override { return data::CreateStringWriteStream(); }
    SmartPtr<data::IMemoryWriteStream> CreateMemoryWriteStream() override
    {
        return SmartPtr<data::IMemoryWriteStream>(new ShortMemory(m_take));
    }

    // Set by a test after construction; left false, string read streams are made as usual.
    bool m_noStrings = false;

private:
    std::uint64_t m_take;
};

class CspContainer : public ::testing::Test {
protected:
    // Creating the folder in also creates c/work above it, so the tests can write files straight
    // to Host without any further preparation.
    void SetUp() override { std::filesystem::create_directories(Host("in")); }

    // Host and Path belong together: for the same name they give the real path below the test's
    // root and the C:\work path the product sees. Files are prepared and inspected through Host,
    // and handed to the streams through Path.
    std::string Host(std::string const& name) const { return m_root.Path() + "/c/work/" + name; }
    static std::wstring Path(std::wstring const& name) { return L"C:\\work\\" + name; }

    // The names of the files in the host folder, sorted.
    std::vector<std::string> Files(std::string const& folder) const
    {
        // A directory is listed in no particular order, hence the sort. The folder must exist,
        // since the iterator throws on a missing one.
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(Host(folder)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    SmartPtr<data::ICSPDemultiplexer> Demux(data::CCSPLimits const& limits = data::CCSPLimits()) const
    {
        // Null factories select the container's default streams, so file items end up as real
        // files in the folder in.
        return data::CreateCSPDemultiplexer(nullptr, Path(L"in"), limits);
    }

    // The codec script's output; its status in status.
    std::string Codec(std::string const& arguments, int& status) const
    {
        // Standard error is merged into the output, so that the script's own error text shows up
        // in the failure message of the overload below.
        return quornel_test::Run(quornel_test::Python() + " " + Quoted(VELIX_CSP_CODEC) + " " + arguments + " 2>&1",
                                 status);
    }
    std::string Codec(std::string const& arguments) const
    {
        int status = 0;
        // This overload is for calls that must succeed: a status other than 0 fails the test, and
        // the output still comes back to the caller.
        std::string const output = Codec(arguments, status);
        EXPECT_EQ(0, status) << output;
        return output;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(CspContainer, PythonReadsWhatWeWriteWhateverTheBufferSize)
{
    // The odd 17 bytes keep the file from being a multiple of any of the buffer sizes used below,
    // so its last piece is always a partial one.
    std::string const big = Pattern(3 * 1024 * 1024 + 17);
    WriteFile(Host("big.bin"), big);
    // The length is given explicitly because the options contain a zero byte, which would
    // otherwise end the string after its first byte.
    std::string const options = std::string("\x01\x00\xff", 3);

    SmartPtr<data::ICSPMultiplexer> const mux = data::CreateCSPMultiplexer(nullptr);
    // The items cover each kind of source, a nameless and empty item, and two items of the same
    // name with different types. The non-ASCII letters show that text travels as UTF-16.
    mux->AddItem(L"MessageEnvelope", data::CreateStringReadStream(L"<Envelope>\u00e9\u20ac</Envelope>"));
    mux->AddItem(L"mem", data::CreateMemoryReadStream("abc", 3), data::CreateMemoryReadStream(options.data(), 3));
    mux->AddItem(L"", data::CreateMemoryReadStream(nullptr, 0));
    mux->AddItem(L"dup", data::CreateStringReadStream(L"one"));
    mux->AddItem(L"dup", data::CreateMemoryReadStream("two", 3));
    mux->AddItem(L"f\u00fcle", data::CreateFileReadStream(Path(L"big.bin")));

    // The codec prints one line an item: name, type, version, options in hex, data length, then
    // the data in hex or, for a file, its path. The envelope has 23 characters, hence 46 bytes.
    // The file is the sixth item, and counting from 0 makes it item-5.bin.
    std::string const expected = std::string("MessageEnvelope|1|1||46|") +
                                 Hex(Utf16(L"<Envelope>\u00e9\u20ac</Envelope>")) + "\n" + "mem|2|1|0100ff|3|" +
                                 Hex("abc") + "\n" + "|2|1||0|\n" + "dup|1|1||6|" + Hex(Utf16(L"one")) + "\n" +
                                 "dup|2|1||3|" + Hex("two") + "\n" + "f\xc3\xbcle|3|1||" +
                                 std::to_string(big.size()) + "|" + Host("out") + "/item-5.bin\n";
    std::filesystem::create_directories(Host("out"));
    std::string first;
    // 24 is the smallest buffer a read accepts, exactly one header. The largest, 1 MiB, takes all
    // the small items in one call but still needs several for the file.
    for (std::size_t buffer : {24u, 30u, 4096u, 1u << 20}) {
        SCOPED_TRACE(buffer);
        // Each round has to start from the first item again; without the reset the second round
        // would read nothing.
        mux->Reset();
        std::string const bytes = ReadMux(*mux, buffer);
        EXPECT_EQ(mux->GetSize(), bytes.size());
        if (first.empty())
            first = bytes;
        EXPECT_TRUE(bytes == first) << "the buffer size changes the bytes";
    }
    WriteFile(Host("mux.csp"), first);
    EXPECT_EQ(expected, Codec("decode " + Quoted(Host("mux.csp")) + " " + Quoted(Host("mux.json")) + " " +
                              Quoted(Host("out"))));
    EXPECT_TRUE(ReadFile(Host("out/item-5.bin")) == big) << "the file item differs";
}

TEST_F(CspContainer, WeReadWhatPythonWrites)
{
    // Over 5 MiB and not a round number, so the file's data spans many writes and ends in a
    // partial one.
    std::size_t const bigSize = 5 * 1024 * 1024 + 3;
    std::string const spec = R"([
      {"name": "attach", "type": 3, "version": 0, "pattern": )" + std::to_string(bigSize) + R"(},
      {"name": "MessageEnvelope", "type": 1, "text": "<Envelope>\u00e9</Envelope>"},
      {"name": "opt", "type": 2, "options": "00ff10", "data": "deadbeef", "reserved": 7},
      {"name": "", "type": 0},
      {"name": "dup", "type": 1, "version": 0, "text": "first"},
      {"name": "dup", "type": 2, "data": "7365636f6e64"},
      {"name": "small file", "type": 3, "data": "41"}
    ])";
    WriteFile(Host("spec.json"), spec);
    Codec("encode " + Quoted(Host("spec.json")) + " " + Quoted(Host("py.csp")));
    std::string const bytes = ReadFile(Host("py.csp"));
    std::string const big = Pattern(bigSize);

    // The same bytes must give the same items however they are cut, as long as headers stay whole.
    // The third way sends small bodies one byte at a time, which also splits options, names and
    // UTF-16 characters.
    struct Way {
        char const* what;
        std::size_t first, chunk; // 0: the whole stream in one call
    } const ways[] = {{"one call", 0, 0}, {"bodies in pieces", 1, 65537}, {"small bodies a byte a call", 0, 1}};
    for (Way const& way : ways) {
        SCOPED_TRACE(way.what);
        // The position of the entry in the array numbers the folder. Each way needs its own,
        // because the files are counted at the end.
        std::string hostFolder = std::string("in-") + std::to_string(&way - ways);
        std::filesystem::create_directories(Host(hostFolder));
        std::wstring const folder = Path(as_wstring(hostFolder, 0));
        SmartPtr<data::ICSPDemultiplexer> demux = data::CreateCSPDemultiplexer(nullptr, folder);
        if (way.chunk == 0)
            EXPECT_EQ(bytes.size(), demux->Write(bytes.data(), bytes.size()));
        else
            WriteByItems(*demux, bytes, way.first, way.chunk);
        EXPECT_EQ(bytes.size(), demux->GetSize());
        ASSERT_EQ(7u, demux->GetCount());

        std::vector<std::wstring> names;
        SmartPtr<qe::IEnumerator<SmartPtr<data::CItemDemultiplexer>>> const items = demux->GetEnumerator();
        while (items->MoveNext())
            names.push_back(items->GetCurrent()->GetName());
        // The enumerator keeps the stream's order and keeps both items named dup as well as the
        // one without a name.
        EXPECT_EQ((std::vector<std::wstring>{L"attach", L"MessageEnvelope", L"opt", L"", L"dup", L"dup",
                                             L"small file"}),
                  names);

        SmartPtr<data::IFileReadStream> file;
        // The query's result and the pointer are both checked, and with ASSERT, since file is
        // dereferenced in the next step.
        ASSERT_TRUE(data::QueryFileReadStream(demux->GetItem(L"attach")->GetData(), file) && file);
        std::wstring const name = file->GetFileName();
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the name begins with the folder and a backslash.
        EXPECT_EQ(0u, name.rfind(folder + L"\\", 0)) << as_string(name, 0);
        std::string const leaf = as_string(name.substr(folder.size() + 1), 0);
        // The file's name holds nothing of the item's name. It is a GUID in lower case plus a
        // fixed suffix, so names from the stream can't lead outside the folder or collide.
        EXPECT_TRUE(std::regex_match(leaf, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\.vtzlib\\.tmp")))
            << leaf;
        EXPECT_TRUE(ReadAllOrNone(file) == big) << "the file item differs";

        SmartPtr<data::IStringReadStream> text;
        ASSERT_TRUE(data::QueryStringReadStream(demux->GetItem(L"MessageEnvelope")->GetData(), text) && text);
        EXPECT_EQ(L"<Envelope>\u00e9</Envelope>", text->GetString());

        SmartPtr<data::CItemDemultiplexer> const opt = demux->GetItem(L"opt");
        SmartPtr<data::IMemoryReadStream> memory;
        EXPECT_TRUE(data::QueryMemoryReadStream(opt->GetData(), memory) && memory);
        EXPECT_EQ("\xde\xad\xbe\xef", ReadAllOrNone(opt->GetData()));
        EXPECT_TRUE(data::QueryMemoryReadStream(opt->GetOptions(), memory) && memory);
        // The zero byte comes first here, so the expected text needs its explicit length to be
        // more than an empty string.
        EXPECT_EQ(std::string("\x00\xff\x10", 3), ReadAllOrNone(opt->GetOptions()));

        // An index picks the item by its place in the stream. The item of type 0 gives null for
        // data and for options, not empty streams, so callers have to check before reading.
        SmartPtr<data::CItemDemultiplexer> const empty = demux->GetItem(3ull);
        EXPECT_FALSE(empty->GetData());
        EXPECT_FALSE(empty->GetOptions());
        // A search by name stops at the first match; the second dup can be reached by its index,
        // 5.
        EXPECT_EQ(Utf16(L"first"), ReadAllOrNone(demux->GetItem(L"dup")->GetData())) << "the first of the name";
        EXPECT_EQ("second", ReadAllOrNone(demux->GetItem(5ull)->GetData()));
        EXPECT_EQ("A", ReadAllOrNone(demux->GetItem(L"small file")->GetData()));

        // The completed items' files outlive the demultiplexer: their streams own them.
        demux = nullptr;
        // The items attach and small file are the two of type 3, and both files are still on disk
        // after the demultiplexer has gone. The stream kept in file can still be read from its
        // start.
        EXPECT_EQ(2u, Files(hostFolder).size());
        EXPECT_TRUE(ReadAllOrNone(file) == big);
    }
}

TEST_F(CspContainer, ReadNeverStartsAHeaderWithoutRoomForIt)
{
    // The sizes are chosen to leave awkward gaps: 24 bytes of header, 2 for a name of one
    // character, and the data.
    SmartPtr<data::ICSPMultiplexer> const mux = data::CreateCSPMultiplexer(nullptr);
    mux->AddItem(L"a", data::CreateMemoryReadStream("0123456789", 10)); // 36 bytes
    mux->AddItem(L"", data::CreateMemoryReadStream("xyz", 3));          // 27 bytes
    mux->AddItem(L"", data::CreateMemoryReadStream("", 0));             // 24 bytes
    mux->AddItem(L"b", data::CreateMemoryReadStream("q", 1));           // 27 bytes
    // With 30 bytes a call: a header and up to 6 more bytes, never a header
    // begun with fewer than 24 bytes left.
    std::vector<std::uint64_t> got;
    std::string all;
    char buffer[30];
    // The four reads add up to 30 + 30 + 27 + 27 = 114 bytes, the same as the four items with 36 +
    // 27 + 24 + 27. A short read is therefore no sign of the end; only 0 is.
    for (std::uint64_t n; (n = mux->Read(buffer, sizeof buffer)) != 0;) {
        got.push_back(n);
        all.append(buffer, static_cast<std::size_t>(n));
    }
    // 24 + 6 of the first item; its last 6, then with 24 left the second
    // header; the second's last 3 and the empty third, 3 left: stop; the fourth.
    EXPECT_EQ((std::vector<std::uint64_t>{30, 30, 27, 27}), got);
    EXPECT_EQ("FCSP", all.substr(0, 4));
    // The name, two bytes for the letter a, follows the header directly, then come the first four
    // data bytes. The literal is split because \0 followed by digits would be read as one octal
    // escape.
    EXPECT_EQ(std::string("a\0" "0123", 6), all.substr(24, 6));
    // The second item starts at 36, right where the first one ends, so nothing was padded in when
    // the read stopped early.
    EXPECT_EQ("FCSP", all.substr(36, 4));
    EXPECT_EQ(mux->GetSize(), all.size());

    // A buffer of 60 takes the first item and, with 24 bytes left, the next one's header too.
    mux->Reset();
    char wide[60];
    // 36 bytes for the first item plus 24 for the next header fill the buffer exactly: a header
    // needs just its own 24 bytes of room and none for the data after it.
    EXPECT_EQ(60u, mux->Read(wide, sizeof wide));
    EXPECT_EQ(std::string(wide, 60), all.substr(0, 60));
}

TEST_F(CspContainer, AHeaderMustArriveWholeInOneWrite)
{
    // The first item has 37 bytes and the second 32, which explains the cuts at 30 and at 23
    // below.
    std::string const first = RawItem{L"one", 2, "payload"}.Bytes();
    std::string const second = RawItem{L"two", 1, Utf16(L"x")}.Bytes();
    struct Case {
        char const* what;
        std::vector<std::string> writes; // the last one is refused
        unsigned long long completed;
    } const cases[] = {
        {"one byte", {first.substr(0, 1)}, 0},
        {"23 bytes", {first.substr(0, 23)}, 0},
        {"the rest of an item and part of the next header", {first.substr(0, 30), first.substr(30) + second.substr(0, 10)}, 1},
        {"an item and part of the next header in one call", {first + second.substr(0, 23)}, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<data::ICSPDemultiplexer> const demux = Demux();
        // All but the last write must succeed. The condition adds 1 on the left instead of
        // subtracting on the right, which would wrap around for an empty list.
        for (std::size_t i = 0; i + 1 < c.writes.size(); ++i)
            demux->Write(c.writes[i].data(), c.writes[i].size());
        try {
            demux->Write(c.writes.back().data(), c.writes.back().size());
            ADD_FAILURE() << "a split header was taken";
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_EQ(L"buffSize", ValueText(e, "ArgumentName"));
            EXPECT_EQ(QuornelText(velix::msg::ContainerHeaderShort), ValueText(e, "Description"));
        }
        EXPECT_EQ(c.completed, demux->GetCount()) << "completed items stay";
        // The next whole item is read again.
        demux->Write(second.data(), second.size());
        // The refused header bytes are not kept: the next write starts on a fresh header. A sender
        // therefore has to repeat the header from its first byte.
        EXPECT_EQ(c.completed + 1, demux->GetCount());
        EXPECT_EQ(L"two", demux->GetItem(c.completed)->GetName());
    }
}

// One row of a failure table. The call is stored as a function and runs later inside
// ExpectFailures, which turns its exception into the checks on type, field and description.
struct Failure {
    char const* what;
    char const* type;     // "TypeName"
    char const* field;    // the named value that names it
    wchar_t const* name;  // its value
    unsigned int textId;  // of "Description", or 0
    std::function<void()> call;
};

void ExpectFailures(std::vector<Failure> const& failures)
{
    for (Failure const& f : failures) {
        SCOPED_TRACE(f.what);
        try {
            f.call();
            ADD_FAILURE() << "nothing was raised";
        } catch (EGeneric const& e) {
            EXPECT_EQ(as_wstring(f.type, 0), ValueText(e, "TypeName"));
            EXPECT_EQ(f.name, ValueText(e, f.field));
            // A text ID of 0 leaves the description unchecked, for failures whose type and named
            // value say enough.
            if (f.textId != 0) {
                EXPECT_EQ(QuornelText(f.textId), ValueText(e, "Description"));
            }
        }
    }
}

// Makes a stream that passes for memory data: Fake(100, gives(40)) announces 100 bytes and gives
// 40 on each read.
SmartPtr<data::IReadStream> Fake(std::uint64_t size, std::function<std::uint64_t(void*, std::uint64_t)> read)
{
    return SmartPtr<data::IReadStream>(static_cast<data::IMemoryReadStream*>(new TestStream(size, std::move(read))));
}

// Makes a single read, for failures that must show up at once. The count also sizes the buffer, so
// passing 23 tests a buffer one byte too small for a header.
std::uint64_t ReadOnce(SmartPtr<data::ICSPMultiplexer> const& mux, std::uint64_t count = 4096)
{
    std::string buffer(static_cast<std::size_t>(count), '\0');
    return mux->Read(buffer.data(), count);
}

TEST_F(CspContainer, MultiplexerFailures)
{
    // Some of the failures below are raised by AddItem in this helper, before any read: null data,
    // a name or options that are too long. The others need a ReadOnce or ReadMux on the result.
    auto mux = [](wchar_t const* name, SmartPtr<data::IReadStream> const& data,
                  SmartPtr<data::IReadStream> const& options = nullptr) {
        SmartPtr<data::ICSPMultiplexer> m = data::CreateCSPMultiplexer(nullptr);
        m->AddItem(name, data, options);
        return m;
    };
    // Returns a read function that claims n bytes without writing any. The buffer is already
    // filled with zeros by its owner, so nothing uninitialised is read.
    auto gives = [](std::uint64_t n) { return [n](void*, std::uint64_t) { return n; }; };
    // The limit of 1 plays no part here, as no write stream is used; the test needs only the
    // missing string stream.
    SmartPtr<ShortFactories> const noStrings(new ShortFactories(1));
    noStrings->m_noStrings = true;
    WriteFile(Host("half.bin"), std::string(1000, 'h'));

    // Name and options lengths are 16-bit fields that count bytes, so 65535 is the most they hold.
    // A name of 32768 characters takes 65536 bytes and is refused, as are options of 65536 bytes.
    // For the data, fewer bytes than announced and more than announced are both errors, since the
    // header with the announced length has already been written by then.
    ExpectFailures({
        {"no data", "NullArgumentException", "ArgumentName", L"spData", 0,
         [&] { mux(L"x", nullptr); }},
        {"no stream id stream", "NullArgumentException", "ArgumentName", L"m_spStreamID", 0,
         [&] { data::CreateCSPMultiplexer(noStrings)->AddItem(L"x", data::CreateMemoryReadStream("a", 1)); }},
        {"a name of 32768 characters", "ArgumentException", "ArgumentName", L"name",
         velix::msg::ContainerPartTooLong,
         [&] { mux(std::wstring(32768, L'n').c_str(), data::CreateMemoryReadStream("a", 1)); }},
        {"options of 65536 bytes", "ArgumentException", "ArgumentName", L"spOptions",
         velix::msg::ContainerPartTooLong,
         [&] { mux(L"x", data::CreateMemoryReadStream("a", 1), Fake(65536, gives(0))); }},
        {"a stream of no known kind", "ArgumentException", "ArgumentName", L"spData unknown stream type", 0,
         [&] { ReadOnce(mux(L"x", SmartPtr<data::IReadStream>(new PlainStream))); }},
        {"a buffer below 24 bytes", "ArgumentException", "ArgumentName", L"buffer too small", 0,
         [&] { ReadOnce(mux(L"x", data::CreateMemoryReadStream("a", 1)), 23); }},
        {"options that give nothing", "InvalidOperationException", "InvalidOperationName",
         L"invalid read options data", velix::msg::ContainerStreamLengthDiffers,
         [&] { ReadOnce(mux(L"x", data::CreateMemoryReadStream("a", 1), Fake(4, gives(0)))); }},
        {"data that ends early", "InvalidOperationException", "InvalidOperationName", L"invalid read data",
         velix::msg::ContainerStreamLengthDiffers, [&] { ReadOnce(mux(L"x", Fake(100, gives(40)))); }},
        {"data that never ends", "InvalidOperationException", "InvalidOperationName", L"invalid read data",
         velix::msg::ContainerStreamLengthDiffers, [&] { ReadOnce(mux(L"x", Fake(10, gives(11)))); }},
        {"data that says it gave more than asked", "InvalidOperationException", "InvalidOperationName",
         L"bytesReaded > buffSize", 0,
         [&] { ReadOnce(mux(L"x", Fake(10000, [](void*, std::uint64_t n) { return n + 1; }))); }},
        {"a file cut after it was added", "InvalidOperationException", "InvalidOperationName",
         L"invalid read data", velix::msg::ContainerStreamLengthDiffers,
         [&] {
             SmartPtr<data::IFileReadStream> const file = data::CreateFileReadStream(Path(L"half.bin"));
             // The file has 1000 bytes when it is added and 500 when it is read, so the data falls
             // short of the length in the header.
             SmartPtr<data::ICSPMultiplexer> const m = mux(L"x", file);
             file->Close();
             std::filesystem::resize_file(Host("half.bin"), 500);
             std::string all = ReadMux(*m, 4096);
         }},
        {"Clone", "NotImplementedException", "NotImplementedItemName", L"[velix::data::CCSPMultiplexer::Clone] ",
         0, [&] { mux(L"x", data::CreateMemoryReadStream("a", 1))->Clone(); }},
    });
}

TEST_F(CspContainer, DemultiplexerFailuresKeepTheCompletedItems)
{
    // This item goes before each bad one and must survive it: 24 + 8 + 1 = 33 bytes.
    std::string const good = RawItem{L"good", 2, "g"}.Bytes();
    auto write = [&](RawItem const& bad, data::CCSPLimits const& limits = data::CCSPLimits()) {
        // The inner function runs only after write has returned, when the arguments made for the
        // call are gone, so it captures the item and the limits by copy.
        return [=, this] {
            SmartPtr<data::ICSPDemultiplexer> const demux = Demux(limits);
            // Both items go in with a single call, so the good one is completed and the bad one
            // refused within the same Write.
            std::string const bytes = good + bad.Bytes();
            // The checks sit in a destructor because Write leaves by an exception: they run while
            // the stack unwinds, before ExpectFailures catches it.
            struct Check {
                SmartPtr<data::ICSPDemultiplexer> demux;
                ~Check()
                {
                    EXPECT_EQ(1u, demux->GetCount()) << "the completed item stays, the failed one is not kept";
                    // The size counts the completed item alone; the bytes of the refused one are
                    // not added.
                    EXPECT_EQ(24u + 8 + 1, demux->GetSize());
                }
            } const check{demux};
            demux->Write(bytes.data(), bytes.size());
        };
    };
    data::CCSPLimits small;
    small.m_maxMemoryBytes = 100;
    small.m_maxFileBytes = 1000;
    RawItem wrongMagic{L"x", 2, "d"};
    wrongMagic.magic = 0x50534347;
    RawItem version2{L"x", 2, "d"};
    version2.version = 2;
    RawItem huge{L"x", 2, ""};
    // Only the header announces this size, and no data follows. The refusal must come from the
    // length field itself, before memory is set aside for it.
    huge.announced = 1ull << 62;
    RawItem hugeFile{L"x", 3, ""};
    // One below the largest value, because RawItem takes the largest as a request to fill in the
    // real size.
    hugeFile.announced = ~0ull - 1;
    // "good" counts 8 + 1 bytes of memory: 91 more fit, 92 do not.
    RawItem overMemory{L"", 1, std::string(92, 'm')};
    // One byte past the file limit of 1000. The item has no name, so the file limit alone is what
    // it can run into.
    RawItem overFile{L"", 3, std::string(1001, 'f')};

    ExpectFailures({
        {"wrong magic", "ArgumentException", "ArgumentName", L"invalid format", 0, write(wrongMagic)},
        {"version 2", "ArgumentException", "ArgumentName", L"invalid version", 0, write(version2)},
        {"data type 4", "ArgumentException", "ArgumentName", L"m_cspHeader.m_dataType", 0,
         write(RawItem{L"x", 4, "d"})},
        {"data type 0 with data", "ArgumentException", "ArgumentName", L"m_cspHeader.m_dataType", 0,
         write(RawItem{L"x", 0, "d"})},
        {"a memory item of 2^62 bytes by default", "ArgumentException", "ArgumentName", L"m_cspHeader.m_dataLength",
         velix::msg::ContainerItemTooLarge, write(huge)},
        {"a file item of 2^64-2 bytes by default", "ArgumentException", "ArgumentName", L"m_cspHeader.m_dataLength",
         velix::msg::ContainerItemTooLarge, write(hugeFile)},
        {"string data past the memory limit", "ArgumentException", "ArgumentName", L"m_cspHeader.m_dataLength",
         velix::msg::ContainerItemTooLarge, write(overMemory, small)},
        {"file data past the file limit", "ArgumentException", "ArgumentName", L"m_cspHeader.m_dataLength",
         velix::msg::ContainerItemTooLarge, write(overFile, small)},
        {"a store that takes fewer bytes", "InvalidOperationException", "InvalidOperationName",
         L"invalid write data", velix::msg::ContainerStoreShortWrite,
         [&] {
             // The memory store takes 3 of the 10 bytes. The demultiplexer must treat the lower
             // count as an error and not keep an item with a hole in it.
             SmartPtr<data::ICSPDemultiplexer> const demux =
                 data::CreateCSPDemultiplexer(SmartPtr<data::IStreamFactories>(new ShortFactories(3)), Path(L"in"));
             std::string const bytes = RawItem{L"m", 2, "0123456789"}.Bytes();
             demux->Write(bytes.data(), bytes.size());
         }},
        {"GetItem by an absent name", "InvalidOperationException", "InvalidOperationName", L"GetItem",
         velix::msg::ContainerItemMissing,
         [&] {
             SmartPtr<data::ICSPDemultiplexer> const demux = Demux();
             demux->Write(good.data(), good.size());
             // Names are compared with regard to case, so GOOD doesn't find good.
             demux->GetItem(L"GOOD");
         }},
        {"GetItem past the end", "ArgumentOutOfRangeException", "ArgumentName", L"cursor", 0,
         [&] {
             SmartPtr<data::ICSPDemultiplexer> const demux = Demux();
             demux->Write(good.data(), good.size());
             // With one item the valid index is 0, so 1 is the first one past the end.
             demux->GetItem(1ull);
         }},
        {"a file item whose folder is gone", "SystemException", "Code", L"3", 0,
         [&] {
             // The folder gone is never created, and the demultiplexer doesn't create it either.
             // Construction succeeds; the error comes with the first file item.
             SmartPtr<data::ICSPDemultiplexer> const demux =
                 data::CreateCSPDemultiplexer(nullptr, Path(L"gone\\"));
             std::string const bytes = RawItem{L"f", 3, "file"}.Bytes();
             demux->Write(bytes.data(), bytes.size());
         }},
    });
    EXPECT_TRUE(Files("in").empty()) << "no refused item left a file";
    // Whoever runs the server is told which folder cannot take the file.
    try {
        // The same failure is raised a second time, because the table compares whole descriptions
        // by ID and can't look for a folder inside one.
        std::string const bytes = RawItem{L"f", 3, "file"}.Bytes();
        data::CreateCSPDemultiplexer(nullptr, Path(L"gone\\"))->Write(bytes.data(), bytes.size());
        ADD_FAILURE() << "nothing was raised";
    } catch (EGeneric const& e) {
        std::wstring const said = ValueText(e, "Description");
        EXPECT_NE(std::wstring::npos, said.find(L"C:\\work\\gone\\")) << as_string(said);
    }
}

TEST_F(CspContainer, LimitsCountEveryItemUpToTheirEdge)
{
    // The limits apply to the sum over all items a demultiplexer has received, not to each item
    // alone.
    data::CCSPLimits limits;
    limits.m_maxMemoryBytes = 100;
    limits.m_maxFileBytes = 1000;
    SmartPtr<data::ICSPDemultiplexer> const demux = Demux(limits);
    // Name and data together: 2 + 48 and 2 + 48 reach the memory limit
    // exactly; a file item reaches the file limit.
    std::string const bytes = RawItem{L"a", 2, std::string(48, 'a')}.Bytes() +
                              RawItem{L"b", 1, std::string(48, 'b')}.Bytes() +
                              RawItem{L"", 3, std::string(1000, 'f')}.Bytes();
    demux->Write(bytes.data(), bytes.size());
    EXPECT_EQ(3u, demux->GetCount());
    // With both limits used up, one more byte is refused on either side. The third item has no
    // data, but its name takes 2 bytes, and names count as memory too.
    for (RawItem const& more : {RawItem{L"", 2, "m"}, RawItem{L"", 3, "f"}, RawItem{L"c", 2, ""}}) {
        std::string const one = more.Bytes();
        EXPECT_THROW(demux->Write(one.data(), one.size()), qe::Guard::CArgumentException);
    }
    // An item without name or data costs nothing of either.
    std::string const empty = RawItem{L"", 2, ""}.Bytes();
    demux->Write(empty.data(), empty.size());
    // Three items were refused and one accepted, so the count goes from 3 to 4. The refusals also
    // left the demultiplexer able to go on.
    EXPECT_EQ(4u, demux->GetCount());
}

TEST_F(CspContainer, FilesOfItemsThatNeverCompleteAreDeleted)
{
    // The item has 24 + 2 + 5000 = 5026 bytes, so a write of 2000 stops in the middle of its data,
    // when the file already exists.
    std::string const file = RawItem{L"f", 3, std::string(5000, 'f')}.Bytes();
    struct Case {
        char const* what;
        // The pointer is passed by reference so that a case can release the demultiplexer or put
        // another in its place.
        std::function<void(SmartPtr<data::ICSPDemultiplexer>&)> act;
        std::size_t filesLeft;
    } const cases[] = {
        {"released with the item half received",
         [&](SmartPtr<data::ICSPDemultiplexer>& d) {
             d->Write(file.data(), 2000);
             d = nullptr;
         },
         0},
        {"reset with the item half received",
         [&](SmartPtr<data::ICSPDemultiplexer>& d) {
             d->Write(file.data(), 2000);
             // Reset drops the half received item with its file, and the size goes back to 0 as no
             // item was completed before it.
             d->Reset();
             EXPECT_EQ(0u, d->GetSize());
         },
         0},
        {"a write that fails inside the file item",
         [&](SmartPtr<data::ICSPDemultiplexer>& d) {
             // This replaces the demultiplexer made by the loop. Its file store takes 1000 of the
             // 5000 bytes, so the write fails when the file has been created and partly filled.
             d = data::CreateCSPDemultiplexer(SmartPtr<data::IStreamFactories>(new ShortFactories(1000)), Path(L"in"));
             EXPECT_THROW(d->Write(file.data(), file.size()), qe::Guard::CInvalidOperationException);
             EXPECT_EQ(0u, d->GetCount());
         },
         0},
        {"completed, then released",
         [&](SmartPtr<data::ICSPDemultiplexer>& d) {
             // The counterpart to the other cases: once the item is complete, its file must stay
             // when the demultiplexer goes.
             d->Write(file.data(), file.size());
             d = nullptr;
         },
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied before each case, or the file left by one case would be counted in
        // the next.
        std::filesystem::remove_all(Host("in"));
        std::filesystem::create_directories(Host("in"));
        SmartPtr<data::ICSPDemultiplexer> demux = Demux();
        c.act(demux);
        EXPECT_EQ(c.filesLeft, Files("in").size());
    }
}

TEST_F(CspContainer, ResetRewindsBothSides)
{
    // The test keeps its own pointer to this stream to read the counters later. Its read function
    // gives the two bytes on each call without tracking a position, which fits its announced size
    // of 2.
    SmartPtr<TestStream> const options(new TestStream(2, [](void* b, std::uint64_t) {
        std::memcpy(b, "op", 2);
        return std::uint64_t{2};
    }));
    SmartPtr<data::ICSPMultiplexer> const mux = data::CreateCSPMultiplexer(nullptr);
    mux->AddItem(L"m", data::CreateMemoryReadStream("data", 4), SmartPtr<data::IReadStream>(options));
    std::string const once = ReadMux(*mux, 100);
    // A multiplexer that has been read out stays at its end and doesn't start over by itself.
    EXPECT_EQ("", ReadMux(*mux, 100)) << "read out";
    mux->Reset();
    // Exactly one reset shows that the multiplexer passes its own on to the options stream, and
    // that neither adding nor reading the item rewound it before.
    EXPECT_EQ(1, options->resets);
    EXPECT_TRUE(once == ReadMux(*mux, 100));
    mux->Dispose();
    // Dispose is passed on to the item's streams too. The stream object itself lives on, as the
    // test still holds a pointer to it.
    EXPECT_EQ(1, options->disposes);

    SmartPtr<data::ICSPDemultiplexer> const demux = Demux();
    demux->Write(once.data(), once.size());
    SmartPtr<data::CItemDemultiplexer> const item = demux->GetItem(L"m");
    EXPECT_EQ("data", ReadAllOrNone(item->GetData()));
    EXPECT_EQ("op", ReadAllOrNone(item->GetOptions()));
    // On this side a reset rewinds the completed items' streams and keeps the items, together with
    // their size of 24 + 2 + 2 + 4 = 32 bytes.
    demux->Reset();
    EXPECT_EQ("data", ReadAllOrNone(item->GetData())) << "rewound";
    EXPECT_EQ("op", ReadAllOrNone(item->GetOptions())) << "rewound";
    EXPECT_EQ(once.size(), demux->GetSize()) << "the total stays";
}

TEST_F(CspContainer, FactoriesGiveTheirFolderAndLimits)
{
    std::filesystem::create_directories(Host("own"));
    std::filesystem::create_directories(Host("other"));
    data::CCSPLimits limits;
    // The limit is set once on the factories and must reach each demultiplexer they make,
    // whichever overload made it: 10 bytes pass, 11 don't.
    limits.m_maxFileBytes = 10;
    SmartPtr<data::ICSPMultiplexerFactories> const factories =
        data::CreateCSPMultiplexerFactories(nullptr, Path(L"own/"), limits);

    SmartPtr<data::ICSPMultiplexer> const mux = factories->CreateMultiplexer();
    mux->AddItem(L"f", data::CreateMemoryReadStream("x", 1));
    std::string const bytes = RawItem{L"f", 3, "0123456789"}.Bytes();
    std::string const tooLarge = RawItem{L"f", 3, "0123456789A"}.Bytes();

    struct Case {
        SmartPtr<data::ICSPDemultiplexer> demux;
        std::wstring folder;
    } const cases[] = {
        {factories->CreateDemultiplexer(), Path(L"own/")},
        {factories->CreateDemultiplexer(data::CreateStreamFactories()), Path(L"own/")},
        {factories->CreateDemultiplexer(nullptr, Path(L"other")), Path(L"other\\")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.folder, 0));
        c.demux->Write(bytes.data(), bytes.size());
        SmartPtr<data::IFileReadStream> file;
        ASSERT_TRUE(data::QueryFileReadStream(c.demux->GetItem(0ull)->GetData(), file) && file);
        EXPECT_EQ(c.folder, file->GetFileName().substr(0, c.folder.size()));
        // After the folder come the 36 characters of a GUID and the 11 of .vtzlib.tmp.
        EXPECT_EQ(c.folder.size() + 36 + 11, file->GetFileName().size());
        EXPECT_THROW(c.demux->Write(tooLarge.data(), tooLarge.size()), qe::Guard::CArgumentException)
            << "the factories' limits";
    }
    // Two of the demultiplexers wrote to own and one to other, one file each. The items refused
    // for their size left nothing behind.
    EXPECT_EQ(2u, Files("own").size());
    EXPECT_EQ(1u, Files("other").size());
}

} // namespace
