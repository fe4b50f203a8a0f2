/*
 * Runs the file, memory and string streams and their factories through reads, writes, clones and
 * resets, and checks the bytes, sizes, positions and errors that come back. The file tests share a
 * fixture that maps C:\work to a folder on the host and keeps the performance counters open, so a
 * test can act through a stream and then look at the same file directly. Opens and closes are
 * counted as provider calls made since a snapshot, which shows when a stream really holds its
 * file. Many tests walk a table of steps over one stream, so the order of the rows matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "ko/exceptions.h"
#include "platform/errors.h"
#include "platform/perf_memory.h"
#include "platform/scoped_machine_root.h"
#include "qe/async_delete_file_service.h"
#include "qe/perf.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"

namespace {

namespace data = velix::data;
using platform::perf::PerfCall;

// Goes around the streams, so a test sees what is really on disk. A file that can't be opened
// gives an empty string, just as an empty file does, so where that difference matters the tests
// ask for existence separately.
std::string ReadHostFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary output stream is destroyed at the end of the statement, so the bytes are flushed
// and the file is closed before any stream under test opens it.
void WriteHostFile(std::string const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Cuts the buffer down to the count that Read returns, so a short read shows up as a shorter
// string: asking for 4 bytes with 2 left gives a string of 2.
std::string ReadText(data::IReadStream& stream, std::uint64_t count)
{
    std::string bytes(static_cast<std::size_t>(count), '\0');
    bytes.resize(static_cast<std::size_t>(stream.Read(bytes.data(), count)));
    return bytes;
}

// Counter 5 of the common set counts open files: while the counters are open
// every open and close reaches the provider, which counts the calls.
struct OpenFiles {
    // Both fields take the provider's running totals when the object is made, and the methods
    // subtract them from the totals at the time of the call. Create it before the first stream use
    // that is to be counted; earlier calls are left out.
    unsigned opened = platform::perf::PerfCallCount(PerfCall::IncrementULongCounterValue);
    unsigned closed = platform::perf::PerfCallCount(PerfCall::DecrementULongCounterValue);
    unsigned Opened() const { return platform::perf::PerfCallCount(PerfCall::IncrementULongCounterValue) - opened; }
    unsigned Closed() const { return platform::perf::PerfCallCount(PerfCall::DecrementULongCounterValue) - closed; }
};

// The root is a member, so it exists before SetUp and outlives TearDown: the counters are opened
// and closed while the folder is still there.
class FileStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder c under the root stands for drive C:, so this makes C:\work, which the
        // streams need before they can create or open files in it.
        std::filesystem::create_directories(m_root.Path() + "/c/work");
        qe::perf::OpenServerCounters();
    }
    void TearDown() override { qe::perf::CloseServerCounters(); }

    // Host and Path give two names for one file: for out.bin, the host path ends in
    // /c/work/out.bin and the streams are given C:\work\out.bin.
    std::string Host(std::string const& name) const { return m_root.Path() + "/c/work/" + name; }
    static std::wstring Path(std::wstring const& name) { return L"C:\\work\\" + name; }

    platform::ScopedMachineRoot m_root;
};

TEST_F(FileStreams, AReadToTheEndClosesAndTheNextReadStartsOver)
{
    WriteHostFile(Host("ten.bin"), "0123456789");
    OpenFiles const files;
    SmartPtr<data::IFileReadStream> const stream = data::CreateFileReadStream(Path(L"ten.bin"));
    EXPECT_EQ(stream->GetFileName(), Path(L"ten.bin"));
    stream->Reset(); // closed: nothing happens
    EXPECT_EQ(files.Opened(), 0u) << "nothing opens before the first use";

    // The opened and closed values are totals since the snapshot, not changes made by the single
    // step.
    struct Step {
        std::uint64_t count;
        std::string bytes;
        unsigned opened;
        unsigned closed;
    };
    Step const steps[] = {
        {4, "0123", 1, 0},
        {4, "4567", 1, 0},
        {4, "89", 1, 1}, // short: closed
        {3, "012", 2, 1}, // opened again, from the start
        {7, "3456789", 2, 1}, // exactly the rest: still open
        {1, "", 2, 2},
    };
    // One stream goes through all rows, so each starts where the last one stopped. Of ten bytes,
    // two reads of 4 leave 2; the third asks for 4, gets 2 and closes the file. Reading 3 and then
    // 7 uses up exactly ten, and only the following read, which finds nothing, closes it.
    for (Step const& s : steps) {
        EXPECT_EQ(ReadText(*stream, s.count), s.bytes);
        EXPECT_EQ(files.Opened(), s.opened) << s.bytes;
        EXPECT_EQ(files.Closed(), s.closed) << s.bytes;
    }

    // The last step left the stream closed, so this read opens the file again at the start and
    // moves to position 5, which gives Reset something to undo.
    EXPECT_EQ(ReadText(*stream, 5), "01234");
    stream->Reset();
    EXPECT_EQ(ReadText(*stream, 2), "01") << "an open stream goes back to the start";
    EXPECT_EQ(stream->GetSize(), 10u);
    EXPECT_EQ(ReadText(*stream, 2), "23") << "measuring keeps the position";
    // A clone has its own position and its own file.
    SmartPtr<data::IReadStream> const clone = stream->Clone();
    EXPECT_EQ(ReadText(*clone, 3), "012");
    EXPECT_EQ(ReadText(*stream, 2), "45");
    stream->Dispose();
    clone->Dispose();
    EXPECT_EQ(files.Opened(), files.Closed());
}

TEST_F(FileStreams, AMissingFileRaisesTheOpenErrorAtFirstUse)
{
    // Both streams are made outside the try block below: creating one for a path that doesn't
    // exist must succeed, and the error belongs to the first read or size query.
    SmartPtr<data::IFileReadStream> const stream = data::CreateFileReadStream(Path(L"missing.bin"));
    SmartPtr<data::IFileReadStream> const noFolder = data::CreateFileReadStream(L"C:\\nowhere\\missing.bin");
    struct Case {
        char const* what;
        std::function<void()> use;
        int code;
    };
    char buffer[4];
    // A missing file in an existing folder and a missing folder give different codes, and an empty
    // path counts as the latter. The lambdas capture by reference, so the streams and the buffer
    // must outlive this table.
    Case const cases[] = {
        {"read", [&] { stream->Read(buffer, 4); }, ERROR_FILE_NOT_FOUND},
        {"size", [&] { stream->GetSize(); }, ERROR_FILE_NOT_FOUND},
        {"folder", [&] { noFolder->Read(buffer, 4); }, ERROR_PATH_NOT_FOUND},
        {"empty path", [&] { data::CreateFileReadStream(L"")->GetSize(); }, ERROR_PATH_NOT_FOUND},
    };
    OpenFiles const files;
    for (Case const& c : cases) {
        try {
            c.use();
            // This failure is recorded without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << " opened";
        } catch (ESystemException const& e) {
            EXPECT_EQ(e.get_value("Code").as_int(), c.code) << c.what;
            EXPECT_EQ(e.get_value("SourceFunction").as_string(), "velix::data::CFileStreamLib::CFileStreamLib");
        }
    }
    // Failed opens must not reach the counter, or the number of open files would drift upwards
    // with each error. The failed read must not create the file either.
    EXPECT_EQ(files.Opened(), 0u);
    EXPECT_FALSE(std::filesystem::exists(Host("missing.bin")));
}

TEST_F(FileStreams, AWriteStreamWritesAtOnceAndBecomesItsOwnReader)
{
    OpenFiles const files;
    SmartPtr<data::IFileWriteStream> const stream = data::CreateFileWriteStream(Path(L"out.bin"));
    EXPECT_FALSE(std::filesystem::exists(Host("out.bin")));
    EXPECT_EQ(stream->GetSize(), 0u) << "measuring creates the file";
    EXPECT_TRUE(std::filesystem::exists(Host("out.bin")));
    EXPECT_EQ(stream->Write("abc", 3), 3u);
    EXPECT_EQ(ReadHostFile(Host("out.bin")), "abc") << "no buffer holds the bytes back";
    EXPECT_EQ(stream->GetSize(), 3u);
    EXPECT_EQ(stream->Write("def", 3), 3u);
    EXPECT_EQ(stream->GetSize(), 6u) << "a write-mode file measures itself each time";
    stream->Reset();
    // Reset moves the position to 0 but doesn't cut the file, so one byte replaces the first of
    // six: abcdef becomes Xbcdef.
    EXPECT_EQ(stream->Write("X", 1), 1u);
    EXPECT_EQ(ReadHostFile(Host("out.bin")), "Xbcdef");
    // A null buffer or a count of zero is not an error: nothing is written and 0 comes back.
    EXPECT_EQ(stream->Write(nullptr, 5), 0u);
    EXPECT_EQ(stream->Write("y", 0), 0u);

    SmartPtr<data::IReadStream> const reader = stream->GetReadStream();
    // A cast to void pointer gives the address of the complete object. Comparing the two interface
    // pointers directly wouldn't do, as they can point at different base parts of one object.
    EXPECT_EQ(dynamic_cast<void*>(reader.get()), dynamic_cast<void*>(stream.get())) << "the same object";
    SmartPtr<data::IFileReadStream> file;
    ASSERT_TRUE(data::QueryFileReadStream(reader, file));
    EXPECT_EQ(file->GetFileName(), Path(L"out.bin"));
    EXPECT_EQ(files.Opened(), 1u);
    EXPECT_EQ(files.Closed(), 1u) << "handing over closes the file";
    // Whatever opens it now opens it to read: the bytes stay.
    EXPECT_EQ(reader->GetSize(), 6u);
    EXPECT_EQ(ReadText(*reader, 10), "Xbcdef");
    EXPECT_EQ(reader->Clone()->GetSize(), 6u);
    EXPECT_EQ(ReadHostFile(Host("out.bin")), "Xbcdef");

    // A new write stream on the file empties it when it opens, and a second
    // write stream that is not used leaves it alone.
    SmartPtr<data::IFileWriteStream> const unused = data::CreateFileWriteStream(Path(L"out.bin"));
    SmartPtr<data::IFileWriteStream> const again = data::CreateFileWriteStream(Path(L"out.bin"));
    EXPECT_EQ(again->Write("z", 1), 1u);
    EXPECT_EQ(ReadHostFile(Host("out.bin")), "z");
    // What a peer sends is the service's alone, whatever the folder grants.
    EXPECT_EQ(std::filesystem::status(Host("out.bin")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(FileStreams, SizesAboveFourGibibytesCome64BitsWide)
{
    // This is 5368709127. Cut to 32 bits it would be 1073741831, so a lost high half can't pass
    // unnoticed. The 64-bit type has to be there before the shift, as 5 shifted by 30 overflows an
    // int.
    std::uint64_t const size = (std::uint64_t{5} << 30) + 7;
    {
        // The enclosing block closes the file, so its four bytes are on disk before it is resized.
        std::ofstream(Host("sparse.bin"), std::ios::binary) << "head";
    }
    // Growing a file this way fills it with zero bytes, and file systems that support holes don't
    // store them, so the test needs little disk space.
    std::filesystem::resize_file(Host("sparse.bin"), size);
    SmartPtr<data::IFileReadStream> const stream = data::CreateFileReadStream(Path(L"sparse.bin"));
    EXPECT_EQ(stream->GetSize(), size);
    EXPECT_EQ(ReadText(*stream, 4), "head");
    EXPECT_EQ(stream->Clone()->GetSize(), size);
}

TEST_F(FileStreams, TheCounterOfOpenFilesIsReadByAnotherProcess)
{
    WriteHostFile(Host("a.bin"), "aaaa");
    SmartPtr<data::IFileReadStream> const a = data::CreateFileReadStream(Path(L"a.bin"));
    SmartPtr<data::IFileReadStream> const b = data::CreateFileReadStream(Path(L"a.bin"));
    SmartPtr<data::IFileWriteStream> const c = data::CreateFileWriteStream(Path(L"c.bin"));
    // Streams count only once they are used. Three open here; the second then asks for 10 bytes
    // with 3 left and closes, so two remain, the last number in the line expected below.
    ReadText(*a, 1);
    ReadText(*b, 1);
    c->Write("c", 1);
    ReadText(*b, 10); // to the end: closed
    std::vector<std::string> const names = platform::perf::ProcessProviderMemoryNames();
    ASSERT_EQ(names.size(), 1u);
    // The reader is a separate process that is given only the name of the memory, so it has to
    // find the counter's value in what this process published.
    std::string const command = std::string("python3 ") + VELIX_PERF_READER + " " + names.front();
    FILE* const pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, got);
    // Waits for the reader to end; zero means that it exited normally with status 0.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_NE(output.find("value 4df6d699-cba1-42ef-9af2-44e190167607 5 2\n"), std::string::npos) << output;
}

// Takes the files handed over for deletion.
class DeletionRecorder : public qe::IAsyncDeleteFileService {
public:
    // Only notes the path and removes nothing, so temp.bin is still there when the test opens it
    // again at its end.
    void PushFileForDelete(std::wstring path) override { pushed.push_back(path); }
    void ForceDeleteTempFiles(std::wstring) override {}
    std::vector<std::wstring> pushed;
};

TEST_F(FileStreams, AReleasedStreamHandsItsFileOverForDeletion)
{
    WriteHostFile(Host("temp.bin"), "t");
    SmartPtr<DeletionRecorder> const first(new DeletionRecorder);
    SmartPtr<DeletionRecorder> const second(new DeletionRecorder);
    OpenFiles const files;
    {
        // The inner block ends the life of the only pointer to this stream. The hand-over is
        // expected at that moment and not when a service is set, which is why the recorder is
        // checked both before and after the closing brace.
        SmartPtr<data::IFileReadStream> stream = data::CreateFileReadStream(Path(L"temp.bin"));
        ReadText(*stream, 1); // open, and just the whole file: still open
        stream->SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService>(first));
        stream->SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService>(second));
        EXPECT_TRUE(second->pushed.empty());
    }
    EXPECT_TRUE(first->pushed.empty()) << "a later service replaces an earlier one";
    ASSERT_EQ(second->pushed.size(), 1u);
    EXPECT_EQ(second->pushed.front(), Path(L"temp.bin"));
    EXPECT_EQ(files.Closed(), 1u) << "and the file is closed";
    // A stream without a service leaves its file.
    data::CreateFileReadStream(Path(L"temp.bin"))->GetSize();
    EXPECT_EQ(second->pushed.size(), 1u);
}

// Every kind of stream refuses counts that do not fit 32 bits before it
// touches the buffer, so nothing is cut down to the count's low bits.
TEST_F(FileStreams, CountsAbove32BitsAreRefusedByEveryStream)
{
    WriteHostFile(Host("r.bin"), "rrrr");
    struct Case {
        char const* what;
        SmartPtr<data::IReadStream> reader;
        SmartPtr<data::IWriteStream> writer;
    };
    Case const cases[] = {
        {"file", SmartPtr<data::IReadStream>(data::CreateFileReadStream(Path(L"r.bin"))),
         SmartPtr<data::IWriteStream>(data::CreateFileWriteStream(Path(L"w.bin")))},
        {"memory", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream("mmmm", 4)),
         SmartPtr<data::IWriteStream>(data::CreateMemoryWriteStream())},
        {"string", SmartPtr<data::IReadStream>(data::CreateStringReadStream(L"ss")),
         SmartPtr<data::IWriteStream>(data::CreateStringWriteStream())},
    };
    // Cut to 32 bits these would be 0, 1 and 4294967295, so a stream that drops the high half
    // would do nothing, move one byte, or take a huge count, instead of raising the error.
    std::uint64_t const counts[] = {(std::uint64_t{1} << 32), (std::uint64_t{1} << 32) + 1, ~std::uint64_t{0}};
    for (Case const& c : cases) {
        for (std::uint64_t const count : counts) {
            // Seven marks and a terminator; a single byte read into the buffer would show in the
            // comparison below.
            char buffer[8] = "-------";
            try {
                c.reader->Read(buffer, count);
                ADD_FAILURE() << c.what << " read " << count;
            } catch (qe::Guard::CArgumentException const& e) {
                EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"BuffSize");
                std::wstring const description = e.get_value("Description").as_wstring();
                // Searching backwards from index 0 can only match at the start, so this tests for
                // a prefix: the description must have text and must not begin with the error
                // marker.
                EXPECT_FALSE(description.empty() || description.rfind(L"<ERROR", 0) == 0) << description.c_str();
            }
            EXPECT_STREQ(buffer, "-------") << c.what;
            EXPECT_THROW(c.writer->Write(buffer, count), qe::Guard::CArgumentException) << c.what;
        }
        EXPECT_EQ(c.writer->GetSize(), 0u) << c.what;
    }
    // The largest count that fits is taken. (A file would hand it to the
    // system, which checks the whole range against the 8-byte buffer.)
    char buffer[8] = {};
    // Both streams hold just 4 bytes, the string one as two UTF-16 units, so the 8-byte buffer is
    // large enough despite the count.
    EXPECT_EQ(cases[1].reader->Read(buffer, 0xFFFFFFFF), 4u);
    EXPECT_EQ(cases[2].reader->Read(buffer, 0xFFFFFFFF), 4u);
}

TEST(MemoryStreams, WriteOverwritesInPlaceAndGrowsByWhatDoesNotFit)
{
    SmartPtr<data::IMemoryWriteStream> const stream = data::CreateMemoryWriteStream();
    EXPECT_EQ(stream->GetBuffer(), nullptr);
    EXPECT_EQ(stream->GetSize(), 0u);
    struct Step {
        bool reset;
        char const* bytes;
        std::string content;
    };
    // The position carries over between rows unless reset is set. XY leaves it at 2, so 1234 fills
    // bytes 2 to 5 and ends exactly at size 6. After the last reset, eight bytes overwrite those
    // six and add two.
    Step const steps[] = {
        {false, "abcdef", "abcdef"},
        {true, "XY", "XYcdef"},   // inside: in place
        {false, "1234", "XY1234"}, // to the very end: no growth
        {false, "", "XY1234"},
        {true, "ABCDEFGH", "ABCDEFGH"}, // past the end: grows by two
    };
    for (Step const& s : steps) {
        if (s.reset)
            stream->Reset();
        std::size_t const length = std::char_traits<char>::length(s.bytes);
        EXPECT_EQ(stream->Write(s.bytes, length), length);
        // This has to stop the test on a mismatch, because the next line reads that many bytes
        // straight from the stream's buffer.
        ASSERT_EQ(stream->GetSize(), s.content.size());
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(stream->GetBuffer()), s.content.size()), s.content);
    }
    EXPECT_EQ(stream->Write(nullptr, 3), 0u);
    EXPECT_EQ(stream->GetSize(), 8u);
}

TEST(MemoryStreams, ReadsFromTheirPositionAndClonesCopyTheWhole)
{
    char source[] = "0123456789";
    SmartPtr<data::IMemoryReadStream> const stream = data::CreateMemoryReadStream(source, 10);
    source[0] = 'X'; // the stream holds a copy
    EXPECT_EQ(ReadText(*stream, 4), "0123");
    SmartPtr<data::IReadStream> const clone = stream->Clone();
    EXPECT_EQ(ReadText(*stream, 20), "456789");
    EXPECT_EQ(ReadText(*stream, 1), "") << "at the end";
    EXPECT_EQ(ReadText(*clone, 20), "0123456789") << "a clone starts at 0 with everything";
    SmartPtr<data::IMemoryReadStream> memory;
    ASSERT_TRUE(data::QueryMemoryReadStream(clone, memory));
    // Checked apart from the query's result, because a query also answers true for an empty stream
    // and then leaves the pointer empty.
    ASSERT_TRUE(memory);
    // Different addresses show that the clone has its own bytes and doesn't share the buffer.
    EXPECT_NE(memory->GetBuffer(), stream->GetBuffer());
    stream->Reset();
    EXPECT_EQ(ReadText(*stream, 2), "01");
    // A null source makes an empty stream whatever count is given, so the 5 is ignored.
    EXPECT_EQ(data::CreateMemoryReadStream(nullptr, 5)->GetSize(), 0u);
    char buffer[4];
    EXPECT_EQ(data::CreateMemoryReadStream("", 0)->Read(buffer, 4), 0u);
    EXPECT_EQ(data::CreateMemoryReadStream("ab", 2)->Read(nullptr, 4), 0u);
}

TEST(StringStreams, HoldUtf16LittleEndianBytes)
{
    // The first three characters take one UTF-16 unit each and the last a surrogate pair, D83D
    // DE00. That makes five units, or ten bytes.
    std::wstring const text = L"A\u00E9\u20AC\U0001F600";
    SmartPtr<data::IStringReadStream> const stream = data::CreateStringReadStream(text);
    EXPECT_EQ(stream->GetSize(), 10u) << "two bytes per UTF-16 unit, no terminator or mark";
    std::string const bytes = ReadText(*stream, 100);
    // The length is given because the text contains zero bytes; without it the string would end
    // after the A.
    EXPECT_EQ(bytes, std::string("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10));
    EXPECT_EQ(stream->GetString(), text);
    EXPECT_EQ(stream->Clone()->GetSize(), 10u);
    SmartPtr<data::IStringReadStream> cloneText;
    ASSERT_TRUE(data::QueryStringReadStream(stream->Clone(), cloneText));
    EXPECT_EQ(cloneText->GetString(), text);
}

TEST(StringStreams, WrittenBytesAreReadBackAsText)
{
    SmartPtr<data::IStringWriteStream> const stream = data::CreateStringWriteStream();
    EXPECT_EQ(stream->GetString(), L"");
    struct Step {
        std::string bytes;
        std::wstring text;
    };
    // Bytes add up across the rows: four make two units, a fifth is held but not shown, and the
    // sixth completes the third unit. Text is therefore formed from all bytes written so far, not
    // from each write alone.
    Step const steps[] = {
        {std::string("h\0i\0", 4), L"hi"},
        {std::string("!", 1), L"hi"},             // an odd last byte is left out
        {std::string("\0", 1), L"hi!"},           // and counts once it is whole
        {std::string("\x3D\xD8", 2), L"hi!\xD83D"}, // a lone surrogate stays
    };
    for (Step const& s : steps) {
        stream->Write(s.bytes.data(), s.bytes.size());
        EXPECT_EQ(stream->GetString(), s.text);
    }
    stream->Reset();
    // The count of 2 takes the letter and the written zero but not the literal's own terminator.
    // Only the first unit is replaced, and the text behind it stays.
    stream->Write("H\0", 2);
    EXPECT_EQ(stream->GetString(), L"Hi!\xD83D");
}

TEST(StreamFactories, MakeEachKindAndTheQueriesTellThemApart)
{
    SmartPtr<data::IStreamFactories> const factories = data::CreateStreamFactories();
    // No such file is needed: this test only asks for the kind of each stream and never reads one,
    // so nothing is opened.
    SmartPtr<data::IReadStream> const file(factories->CreateFileReadStream(L"C:\\none.bin"));
    SmartPtr<data::IReadStream> const text(factories->CreateStringReadStream(L"x"));
    SmartPtr<data::IReadStream> const memory(factories->CreateMemoryReadStream("x", 1));
    SmartPtr<data::IReadStream> const none;
    struct Case {
        char const* what;
        SmartPtr<data::IReadStream> stream;
        bool file, text, memory;
    };
    // An empty stream passes all three queries, so a true result alone doesn't prove that there is
    // a stream to use.
    Case const cases[] = {
        {"file", file, true, false, false},
        {"string", text, false, true, false},
        {"memory", memory, false, false, true},
        {"none", none, true, true, true},
    };
    for (Case const& c : cases) {
        // Whatever the results held before is replaced.
        SmartPtr<data::IFileReadStream> asFile = smart_cast<data::IFileReadStream>(file);
        SmartPtr<data::IStringReadStream> asText = smart_cast<data::IStringReadStream>(text);
        SmartPtr<data::IMemoryReadStream> asMemory = smart_cast<data::IMemoryReadStream>(memory);
        EXPECT_EQ(data::QueryFileReadStream(c.stream, asFile), c.file) << c.what;
        EXPECT_EQ(data::QueryStringReadStream(c.stream, asText), c.text) << c.what;
        EXPECT_EQ(data::QueryMemoryReadStream(c.stream, asMemory), c.memory) << c.what;
        // The results start out filled, so this also shows that a failed query clears its pointer.
        // For the empty stream the flag is true but the pointer must still be empty, hence the
        // second condition.
        EXPECT_EQ(static_cast<bool>(asFile), c.file && c.stream) << c.what;
        EXPECT_EQ(static_cast<bool>(asText), c.text && c.stream) << c.what;
        EXPECT_EQ(static_cast<bool>(asMemory), c.memory && c.stream) << c.what;
    }
    SmartPtr<data::IWriteStream> const writers[] = {
        SmartPtr<data::IWriteStream>(factories->CreateFileWriteStream(L"C:\\none.bin")),
        SmartPtr<data::IWriteStream>(factories->CreateStringWriteStream()),
        SmartPtr<data::IWriteStream>(factories->CreateMemoryWriteStream()),
    };
    EXPECT_TRUE(smart_cast<data::IFileWriteStream>(writers[0]));
    EXPECT_TRUE(smart_cast<data::IStringWriteStream>(writers[1]));
    EXPECT_TRUE(smart_cast<data::IMemoryWriteStream>(writers[2]));
    // A cast to the wrong kind gives an empty pointer, so the three checks above do tell the kinds
    // apart.
    EXPECT_FALSE(smart_cast<data::IMemoryWriteStream>(writers[1]));
}

} // namespace
