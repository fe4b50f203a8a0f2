/*
 * Tests the debug streams by writing records through short-lived sessions and comparing what
 * reaches the writers. Most tests use an in-memory writer; others go to files under a temporary
 * machine root or to a replaced debug output sink. The single-threaded tests fix the exact text:
 * order, conversions, time stamps, exception names and line ends. The last two run several threads
 * against one stream, to show that records stay whole while writers change and stay together under
 * a held lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_text.h"
#include "ko/debug_stream.h"
#include "platform/debug_output.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace {

// Does no locking of its own. The threaded tests append to it from several threads, so they depend
// on the stream letting one record through at a time.
struct Collect : TStreamWriter {
    std::string text;
    void Write(char const* t, std::size_t n) override { text.append(t, n); }
};

using ko_test::ReadFile;

TEST(DebugStream, WritersInOrderAndUnchanged)
{
    SmartPtr<Collect> a(new Collect), b(new Collect);
    TDebugStream stream(a);
    EXPECT_TRUE(stream.GetEnabled());
    stream.AddWriter(b);
    {
        TDebugStreamSession session(stream);
        // A null pointer prints as <null>, an unsigned short as a number, and the wide character
        // arrives as the single byte E9.
        session << "x=" << std::string("1") << ' ' << static_cast<char const*>(nullptr) << '\n'
                << static_cast<unsigned short>(7) << L"\u00E9";
        TDebugStreamSession nested(session); // the mutex is re-entrant
        // The length of 1 counts, not the terminator, so only "y" is written.
        nested << basic_const_string<char>("yz", 1);
    }
    EXPECT_EQ(a->text, "x=1 <null>\n7\xE9y");
    EXPECT_EQ(b->text, a->text);
    stream.ClearWriters();
    EXPECT_FALSE(stream.GetEnabled());
}

TEST(DebugStream, TimeStampsPerLine)
{
    SmartPtr<Collect> out(new Collect);
    TDebugStream stream(out);
    stream.TimeStamps = true;
    TDebugStreamSession(stream) << "a\nb\n";
    // The previous record ended its line, so "c" starts a new one and gets a time. The date stands
    // once, before the first line.
    TDebugStreamSession(stream) << "c";
    std::string const date = "\\d\\d\\.\\d\\d\\.\\d{4}\\n";
    std::string const time = "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";
    EXPECT_TRUE(std::regex_match(out->text, std::regex(date + time + "a\\n" + time + "b\\n" + time + "c")))
        << out->text;
}

TEST(DebugStream, ExceptionsNameTheirType)
{
    SmartPtr<Collect> out(new Collect);
    TDebugStream stream(out);
    TDebugStreamSession(stream) << std::runtime_error("one line");
    // A one-line message follows the colon directly; one with a line break starts on a line of its
    // own.
    EXPECT_EQ(out->text, "class std::runtime_error:one line");
    out->text.clear();
    TDebugStreamSession(stream) << std::runtime_error("two\nlines");
    EXPECT_EQ(out->text, "class std::runtime_error:\ntwo\nlines");
}

TEST(DebugStream, FileWriters)
{
    platform::ScopedMachineRoot root;
    SmartPtr<TStreamWriter> file(new TFileWriter("c:\\log.txt"));
    file->Write("one\n", 4);
    file->Write("two\n", 4);
    EXPECT_EQ(ReadFile(platform::HostPathFromWindows(L"c:\\log.txt")), "one\ntwo\n");
    SmartPtr<TStreamWriter> missing(new TFileWriter("c:\\no\\such\\folder\\x.log"));
    missing->Write("lost", 4); // no folder: nothing written, nothing raised
    {
        // The block destroys the writer before its file is read. This writer turns "\n" into
        // "\r\n", whereas TFileWriter above leaves it alone.
        SmartPtr<TStreamWriter> permanent(new TPermanentFileWriter(std::wstring(L"c:\\perm.log")));
        permanent->Write("a\nb\n", 4);
    }
    EXPECT_EQ(ReadFile(platform::HostPathFromWindows(L"c:\\perm.log")), "a\r\nb\r\n");
    SmartPtr<TStreamWriter> nowhere(new TPermanentFileWriter(std::string("c:\\no\\such\\p.log")));
    nowhere->Write("x", 1);
}

TEST(DebugStream, ProcessStreams)
{
    std::string captured;
    auto const previous = platform::SetDebugOutputSink([&](std::string_view t) { captured += t; });
    DebugOutSession() << "to the debugger";
    // Put back before captured goes out of scope, since the sink refers to it.
    platform::SetDebugOutputSink(previous);
    EXPECT_EQ(captured, "to the debugger");
    EXPECT_TRUE(ErrorOut().GetEnabled());
    EXPECT_TRUE(ConsoleOut().GetEnabled());
}

// Callers ask whether a stream is enabled from any thread, while its writers
// change and records are written.
TEST(DebugStream, EnabledAskedWhileWritersChange)
{
    TDebugStream stream;
    EXPECT_FALSE(stream.GetEnabled());
    SmartPtr<Collect> sink(new Collect);
    std::atomic<bool> done{false};
    std::atomic<int> on{0};
    std::thread changer([&] {
        for (int i = 0; i < 2000; ++i) {
            stream.AddWriter(sink);
            stream.ClearWriters();
        }
        // The last writer is added before done is set, so the stream must be enabled once the
        // threads are joined.
        stream.AddWriter(sink);
        done = true;
    });
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            while (!done) {
                if (stream.GetEnabled()) {
                    // Counted before the write, as the writers may be cleared between the question
                    // and the record. Such a record is lost, so on is an upper bound and not the
                    // exact number.
                    ++on;
                    TDebugStreamSession(stream) << "ab";
                }
            }
        });
    }
    changer.join();
    for (auto& asker : askers)
        asker.join();
    EXPECT_TRUE(stream.GetEnabled());
    // Whole records only, each to the one writer at most once.
    EXPECT_EQ(sink->text.size() % 2, 0u);
    EXPECT_LE(sink->text.size(), 2u * static_cast<std::size_t>(on.load()));
    for (std::size_t i = 0; i < sink->text.size(); i += 2)
        ASSERT_EQ(sink->text.compare(i, 2, "ab"), 0) << i;
}

} // namespace

namespace {

// A caller holding the stream's lock keeps its records together: no other
// thread's record comes between them.
TEST(DebugStream, HeldLockKeepsRecordsTogether)
{
    TDebugStream stream;
    SmartPtr<Collect> sink(new Collect);
    stream.AddWriter(sink);
    std::vector<std::thread> writers;
    for (char id = 'A'; id < 'E'; ++id) {
        writers.emplace_back([&stream, id] {
            for (int i = 0; i < 300; ++i) {
                // Held across both sessions, which take the re-entrant lock again. Without it
                // another thread's letter could fall between the two.
                TLock held(stream.GetLock());
                TDebugStreamSession(stream) << id;
                // The lower-case partner of id: 'C' - 'A' + 'a' is 'c'.
                TDebugStreamSession(stream) << static_cast<char>(id - 'A' + 'a');
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    // Four threads, 300 rounds, two letters each: 2400 characters, with none lost.
    ASSERT_EQ(sink->text.size(), 4u * 300u * 2u);
    for (std::size_t i = 0; i < sink->text.size(); i += 2)
        ASSERT_EQ(sink->text[i + 1], sink->text[i] - 'A' + 'a') << i;
}

} // namespace
