// The ZEMP header, frames, tasks and multi-tasks, checked against frames an
// independent Python builder makes from the wire layout (zemp_frames.py).

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ko/exceptions.h"
#include "outside_tools.h"
#include "platform/format.h"
#include "platform/test_clock.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/trace_service.h"
#include "quornel/message_ids.h"
#include "quornel/zemp_frame.h"
#include "quornel/zemp_header.h"
#include "quornel/zemp_multi_task.h"
#include "quornel/zemp_task.h"
#include "quornel_texts.h"
#include "zemp_test_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quornel_test::Quornel;
using quornel_test::QuornelText;
using quornel_test::CTestStreamFactory;
using quornel_test::CTestZempStream;
using quornel_test::PatternBody;

// 2024-05-06T07:08:09Z, the time label of every golden frame.
constexpr std::int64_t kWhenUnixNs = 1714979289LL * 1000000000LL;
// The same instant as kWhenUnixNs in FILETIME units, 100 ns ticks since 1601: 1714979289 s plus
// the 11644473600 s between 1601 and 1970 make 13359452889 s, times 10000000. The two constants
// and the label inside the golden files have to change together.
constexpr std::uint64_t kWhenFileTime = 133594528890000000ULL;

GUID GuidOf(wchar_t const* text) { return qe::CGuid(std::wstring(text)).GetGuid(); }
// These ids are also baked into the golden files, so changing a digit here breaks the byte
// comparisons.
GUID const kSession = GuidOf(L"00112233-4455-6677-8899-aabbccddeeff");
GUID const kTask = GuidOf(L"01234567-89ab-cdef-0123-456789abcdef");
GUID const kPart1 = GuidOf(L"a0a1a2a3-b0b1-c0c1-d0d1-d2d3d4d5d6d7");
GUID const kPart2 = GuidOf(L"e0e1e2e3-f0f1-0001-1011-121314151617");
GUID const kMulti = GuidOf(L"fedcba98-7654-3210-fedc-ba9876543210");

Bytes FromFile(std::string const& path)
{
    std::string const bytes = quornel_test::ReadFile(path);
    return Bytes(bytes.begin(), bytes.end());
}
Bytes Golden(std::string const& name) { return FromFile(std::string(VELIX_ZEMP_DATA) + "/" + name); }

// The buffer starts empty and CopyHeaderToBuffer grows it just as far as offset + 74, so the
// result is exactly the header. The call hands back a reference to its argument; returning by
// value copies the bytes before the local goes away.
Bytes HeaderBytes(IZempAbstractPacket& packet)
{
    Bytes out;
    return packet.CopyHeaderToBuffer(out, 0);
}

// The invalid-operation error of a call: its operation name.
std::wstring InvalidOperationName(std::function<void()> const& call, std::wstring* description = nullptr)
{
    // One exception type is caught here. Any other one leaves the helper and fails the test as an
    // unexpected exception instead of being taken for a match.
    try {
        call();
    } catch (qe::Guard::CInvalidOperationException const& e) {
        if (description)
            *description = e.get_value("Description").as_wstring();
        return e.get_value("InvalidOperationName").as_wstring();
    }
    // A call that raises nothing yields this text, so the caller's comparison fails with a
    // readable value; the description is then left as the caller set it.
    return L"<no error>";
}

// The counterpart for null-argument errors, giving the argument's name and, if asked, the raising
// function. The packet code raises the same error for a vector too short to hold a header, so the
// tests use this for 73-byte buffers as well as for null pointers.
std::wstring NullArgument(std::function<void()> const& call, std::string* function = nullptr)
{
    try {
        call();
    } catch (qe::Guard::CNullArgumentException const& e) {
        if (function)
            *function = e.get_value("SourceFunction").as_string();
        return e.get_value("ArgumentName").as_wstring();
    }
    return L"<no error>";
}

// A trace service that keeps the last line.
class CLastLineTrace final : public qe::ITraceService {
public:
    // The line is kept already formatted, so a test compares the final text and not the format
    // string with its arguments.
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        m_category = category;
        m_line = platform::VFormatW(format, args);
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // A va_list argument selects the overload above, because an exact match beats the variadic
        // form; the call does not come back to this method.
        WriteTrace(category, format, args);
        va_end(args);
    }
    // The narrow overloads and the binary dump are dropped, so output sent through them would
    // leave m_line unchanged and fail a comparison on it.
    void WriteTrace(_trc_category, char const*, std::va_list) override {}
    void WriteTrace(_trc_category, char const*, ...) override {}
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    // Starts at a category that the dump test does not expect, so Information there can come only
    // from a real WriteTrace call.
    _trc_category m_category = Error;
    std::wstring m_line;
};

// Puts each test on a test clock that stands at the golden frames' time until the test moves it.
// Packets take their time label from the clock, so without this no frame would equal a golden file
// byte for byte. TearDown gives the system clocks back, so that later tests do not inherit the
// stopped one.
class Zemp : public ::testing::Test {
protected:
    void SetUp() override { platform::UseTestClock(kWhenUnixNs); }
    void TearDown() override { platform::UseSystemClocks(); }

    // A message task as the transport makes one: session, task id, command
    // 15, data type 5.
    static SmartPtr<CZempTask> MessageTask(SmartPtr<CTestZempStream> const& stream, GUID const& id)
    {
        SmartPtr<CZempTask> task(new CZempTask(stream, ZEMP_VERSION));
        // The type is left at its default 0, ZEMP_PACKET_REQUEST, for which CreateNextFrame cuts
        // the stream into body frames. Tests that need another type set it afterwards.
        task->SetSessionId(kSession);
        task->SetTaskId(id);
        task->SetCommandId(ZEMP_COMMAND_MESSAGE);
        task->SetDataType(ZEMP_DATA_MESSAGE);
        return task;
    }
    // No session is set here: the multi-task takes it, and its frame size, from the parts pushed
    // into it. The factory is passed as a plain pointer, so the tests declare it before the
    // multi-task, which makes it outlive the multi-task.
    static SmartPtr<CZempMultiTask> MultiRequest(IStreamFactory* factory)
    {
        SmartPtr<CZempMultiTask> multi(new CZempMultiTask(factory, ZEMP_VERSION));
        multi->SetType(ZEMP_PACKET_MULTIREQUEST);
        multi->SetCommandId(ZEMP_COMMAND_MESSAGE);
        multi->SetDataType(ZEMP_DATA_NONE);
        multi->SetTaskId(kMulti);
        return multi;
    }
    // The version argument has no effect on the result, since the version in the image replaces
    // it.
    static SmartPtr<IZempFrame> Frame(Bytes const& image) { return SmartPtr<IZempFrame>(new CZempFrame(image, 2)); }
};

// ---- the header -------------------------------------------------------------

TEST_F(Zemp, TheGoldenHeaderIsTheWireImageOfAFirstFrame)
{
    // Giving the task a stream already fills in the full size of 2500000. Before any cut the frame
    // size is the default 1048576 and the offset 0, which are also the values of the first of
    // several frames, so the uncut task's header can be compared with the golden one.
    SmartPtr<CZempTask> const task = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream(PatternBody(2500000))), kTask);
    Bytes const golden = Golden("golden_header.bin");
    ASSERT_EQ(golden.size(), 74u);
    EXPECT_EQ(HeaderBytes(*task), golden);

    // And read back field by field from the bytes Python wrote.
    CZempAbstractPacket packet(7);
    packet.CopyBufferToHeader(golden);
    EXPECT_TRUE(packet.IsValid());
    // The packet was built with version 7, so a 2 here must have come from the golden bytes.
    EXPECT_EQ(packet.GetVersion(), 2);
    EXPECT_EQ(packet.GetSessionId(), kSession);
    EXPECT_EQ(packet.GetTaskId(), kTask);
    EXPECT_EQ(packet.GetType(), ZEMP_PACKET_REQUEST);
    EXPECT_EQ(packet.GetCommandId(), 15);
    EXPECT_EQ(packet.GetDataType(), 5);
    EXPECT_EQ(packet.GetBodyFullSize(), 2500000u);
    EXPECT_EQ(packet.GetBodyFrameSize(), 1048576u);
    EXPECT_EQ(packet.GetFrameOffset(), 0u);
    FILETIME const label = packet.GetTimeLabel();
    // The high half is widened to 64 bits before the shift; shifting a 32-bit DWORD by 32 would be
    // undefined.
    EXPECT_EQ((std::uint64_t{label.dwHighDateTime} << 32) | label.dwLowDateTime, kWhenFileTime);
}

// Pins the byte offsets of the header: 16 to 31 the session, 48 to 53 type, command and data type
// at two bytes each, 54 to 61 the full size, 62 to 65 the frame size, 66 to 73 the frame offset.
// The label at 8 to 15 and the task id at 32 to 47 vary between packets and are not compared with
// fixed bytes.
TEST_F(Zemp, ANewPacketHasTheDefaultWireImage)
{
    CZempAbstractPacket a(2), b(2);
    Bytes const image = HeaderBytes(a);
    // The letters ZEMP, then version 2 and the header size 0x4A = 74, both as little-endian 16-bit
    // values.
    Bytes const start{0x5A, 0x45, 0x4D, 0x50, 0x02, 0x00, 0x4A, 0x00};
    EXPECT_TRUE(std::equal(start.begin(), start.end(), image.begin()));
    EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 32), Bytes(16, 0)) << "no session";
    EXPECT_EQ(Bytes(image.begin() + 48, image.begin() + 62), Bytes(14, 0));
    // Little-endian 0x00100000 = 1048576, the default frame size. It is the one size field of a
    // new packet that is not zero.
    EXPECT_EQ(Bytes(image.begin() + 62, image.begin() + 66), (Bytes{0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(Bytes(image.begin() + 66, image.end()), Bytes(8, 0));
    // Each new packet draws a task id of its own, so two packets with otherwise equal settings
    // still differ on the wire.
    EXPECT_NE(a.GetTaskId(), b.GetTaskId());
    EXPECT_NE(a.GetTaskId(), GUID_NULL);
    EXPECT_FALSE(a.IsErrorTask());
    EXPECT_EQ(CZempAbstractPacket(9).GetVersion(), 9);
}

TEST_F(Zemp, HeadersCopyInAsTheyStandAndRefuseShortSources)
{
    CZempAbstractPacket packet(2);
    Bytes const before = HeaderBytes(packet);
    std::string function;
    // 73 bytes is one short of a header. The vector overload knows the length and reports the
    // short source as a null argument.
    EXPECT_EQ(NullArgument([&] { packet.CopyBufferToHeader(Bytes(73, 0x11)); }, &function), L"vecBuffer");
    EXPECT_EQ(function, "CZempAbstractPacket::CopyBufferToHeader");
    EXPECT_EQ(NullArgument([&] { packet.CopyBufferToHeader(static_cast<std::uint8_t const*>(nullptr)); }), L"pBuffer");
    EXPECT_EQ(HeaderBytes(packet), before) << "a refused copy changes nothing";

    // 74 bytes that are no ZEMP header are taken all the same.
    Bytes other(74, 0x11);
    // Copying in checks the length and not the content. Whoever reads a header from outside has to
    // ask IsValid afterwards, as the next line does.
    packet.CopyBufferToHeader(other);
    EXPECT_FALSE(packet.IsValid());
    EXPECT_EQ(HeaderBytes(packet), other);
    Bytes longer = Golden("golden_header.bin");
    longer.push_back(0xEE);
    // The pointer overload cannot see a length, so the caller must guarantee 74 readable bytes. It
    // takes just those, and the extra 0xEE is ignored.
    packet.CopyBufferToHeader(longer.data());
    EXPECT_TRUE(packet.IsValid());
    EXPECT_EQ(packet.GetBodyFullSize(), 2500000u);
}

// The size afterwards is the larger of the old size and offset + 74. At offset 10, a buffer of 50
// or 83 bytes grows to 84, while one of 200 keeps its size; it is never shrunk to fit.
TEST_F(Zemp, CopyHeaderToBufferGrowsOnlyWhenShort)
{
    CZempAbstractPacket packet(2);
    packet.CopyBufferToHeader(Golden("golden_header.bin"));
    Bytes const header = Golden("golden_header.bin");
    struct Case {
        std::size_t size, offset, expectedSize;
    } const cases[] = {{0, 0, 74}, {200, 10, 200}, {50, 10, 84}, {74, 0, 74}, {83, 10, 84}};
    for (Case const& c : cases) {
        Bytes buffer(c.size, 0xAB);
        Bytes& result = packet.CopyHeaderToBuffer(buffer, c.offset);
        EXPECT_EQ(&result, &buffer);
        ASSERT_EQ(buffer.size(), c.expectedSize) << c.size << "/" << c.offset;
        EXPECT_EQ(Bytes(buffer.begin() + c.offset, buffer.begin() + c.offset + 74), header);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // Checks the bytes the caller already had outside the header: for 200/10 these are 0
            // to 9 and 84 to 199. Bytes added by growing are not checked; for 50/10 just the first
            // ten are.
            if (i < c.offset || (i >= c.offset + 74 && i < c.size)) {
                ASSERT_EQ(buffer[i], 0xAB) << "byte " << i << " of " << c.size << "/" << c.offset;
            }
        }
    }
}

// Covers the gaps at 3 and 6, the first value past the table and the largest 16-bit one. SetType
// takes any number without complaint, so an unknown type shows up in the name and not as an error.
TEST_F(Zemp, TypeNames)
{
    struct Case {
        std::uint16_t type;
        wchar_t const* name;
    } const cases[] = {{0, L"ZEMP_PACKET_REQUEST"},       {1, L"ZEMP_PACKET_EVENT"},
                       {2, L"ZEMP_PACKET_ISREADY"},       {3, L"UNKNOWN PACKET"},
                       {4, L"ZEMP_PACKET_FRAMEREQUEST"},  {5, L"ZEMP_PACKET_RESPONSE"},
                       {6, L"UNKNOWN PACKET"},            {7, L"ZEMP_PACKET_NEEDTIME"},
                       {8, L"ZEMP_PACKET_FRAMERESPONSE"}, {9, L"ZEMP_PACKET_MULTIEVENT"},
                       {10, L"ZEMP_PACKET_MULTIREQUEST"}, {11, L"ZEMP_PACKET_MULTIRESPONSE"},
                       {12, L"UNKNOWN PACKET"},           {0xFFFF, L"UNKNOWN PACKET"}};
    CZempAbstractPacket packet(2);
    for (Case const& c : cases) {
        packet.SetType(c.type);
        EXPECT_EQ(packet.GetTypeName(), c.name) << c.type;
    }
}

TEST_F(Zemp, AgeAndErrorTask)
{
    CZempAbstractPacket packet(2);
    packet.SetSessionId(kSession);
    packet.SetType(5);
    packet.SetBodyFullSize(1000);
    packet.SetFrameOffset(500);
    // The label was taken when the packet was made and the test clock has not moved since.
    EXPECT_EQ(packet.GetAge(), 0);
    // The clock counts nanoseconds and GetAge milliseconds: 1500 * 1000000 ns give an age of 1500.
    platform::AdvanceTestClock(1500LL * 1000000);
    EXPECT_EQ(packet.GetAge(), 1500);
    // Sets the wall clock two seconds before the label. The age is signed, so code comparing it
    // with a timeout must expect values below zero.
    platform::SetTestWallClock(kWhenUnixNs - 2000LL * 1000000);
    EXPECT_EQ(packet.GetAge(), -2000) << "a label ahead of the clock gives a negative age";

    // Marking an error resets the offset and the frame size and renews the label, but session,
    // type and full size stay. The full size of 1000 remains in the packet even though a frame cut
    // from an error task announces 0.
    packet.SetErrorTask();
    EXPECT_TRUE(packet.IsErrorTask());
    EXPECT_EQ(packet.GetFrameOffset(), 0u);
    EXPECT_EQ(packet.GetBodyFrameSize(), 0u);
    EXPECT_EQ(packet.GetAge(), 0) << "the label is now";
    EXPECT_EQ(packet.GetSessionId(), kSession);
    EXPECT_EQ(packet.GetType(), 5);
    EXPECT_EQ(packet.GetBodyFullSize(), 1000u);
}

TEST_F(Zemp, DumpWritesTheHeaderAsOneInformationLine)
{
    CZempAbstractPacket packet(2);
    packet.CopyBufferToHeader(Golden("golden_header.bin"));
    // A value above 32 bits: 0x123456789 is 4886718345, so a dump that cut the offset to a DWORD
    // would print another number.
    packet.SetFrameOffset(0x123456789ULL);
    SmartPtr<CLastLineTrace> const trace(new CLastLineTrace);
    packet.Dump(trace);
    EXPECT_EQ(trace->m_category, qe::ITraceService::Information);
    // The magic is printed as a number: the bytes 5A 45 4D 50 read little-endian are 0x504D455A =
    // 1347241306. The label appears as one 64-bit count of ticks.
    EXPECT_EQ(trace->m_line, L"\nZempHeader {\n\tm_Magic = 1347241306\n\tm_Version = 2\n\tm_wSize = 74\n"
                             L"\tm_ftLabel = 133594528890000000\n"
                             L"\tm_guidSessionId = 00112233-4455-6677-8899-aabbccddeeff\n"
                             L"\tm_guidTaskId = 01234567-89ab-cdef-0123-456789abcdef\n\tm_wType = 0\n"
                             L"\tm_wCommandId = 15\n\tm_wDataType = 5\n\tm_qwBodyFullSize = 2500000\n"
                             L"\tm_dwBodyFrameSize = 1048576\n\tm_qwFrameOffset = 4886718345\n}");
    packet.Dump(nullptr); // no service, nothing written and nothing raised
}

// ---- frames -----------------------------------------------------------------

TEST_F(Zemp, AFrameTakesItsHeaderFromTheImageAndItsFrameSizeFromItsBody)
{
    // The golden header announces 1048576 body bytes but none follow. The frame sets its frame
    // size to the real body length, 0 here, and writes that back into bytes 62 to 65 of its own
    // buffer.
    Bytes image = Golden("golden_header.bin");
    SmartPtr<IZempFrame> const bare = Frame(image);
    EXPECT_EQ(bare->GetBody(), nullptr);
    EXPECT_EQ(bare->GetBodySize(), 0u);
    EXPECT_EQ(bare->GetBodyFrameSize(), 0u);
    EXPECT_EQ(bare->GetTaskId(), kTask);
    EXPECT_EQ(Bytes(bare->GetBuffer().begin() + 62, bare->GetBuffer().begin() + 66), Bytes(4, 0));

    image.insert(image.end(), {1, 2, 3});
    SmartPtr<IZempFrame> const small = Frame(image);
    ASSERT_NE(small->GetBody(), nullptr);
    EXPECT_EQ(small->GetBody()[2], 3);
    EXPECT_EQ(small->GetBodyFrameSize(), 3u);
    // The corrected size has to reach the buffer as well as the getter, because the buffer is what
    // goes out as the frame.
    EXPECT_EQ(Bytes(small->GetBuffer().begin() + 62, small->GetBuffer().begin() + 66), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(CZempFrame(image, 9).GetVersion(), 2) << "the image's version wins";

    EXPECT_EQ(NullArgument([] { CZempFrame(Bytes(), 2); }), L"vecBuffer");
    EXPECT_EQ(NullArgument([] { CZempFrame(Bytes(73, 0), 2); }), L"vecBuffer");
}

// The opposite case to a short body: a body shorter than announced is accepted and the header
// corrected, while a longer one raises an error. Here one byte follows a header that announces 0,
// and the message carries both numbers, 1 and 0.
TEST_F(Zemp, AFrameWhoseBodyIsLongerThanItsHeaderSaysIsRefused)
{
    Bytes image = Golden("long_poll.bin"); // frame size 0
    image.push_back(0x55);
    std::wstring const name = InvalidOperationName([&] { CZempFrame(image, 2); });
    EXPECT_EQ(name, qe::FormatModuleMessage(Quornel(), velix::msg::FrameBodyLongerThanHeader, {1u, 0u}));
}

// A frame holds its header twice, in the packet base and at the start of its image. The setters
// called here must write both, or the getters and the bytes on the wire would disagree.
TEST_F(Zemp, FrameSettersKeepBothCopiesOfTheHeader)
{
    Bytes image = Golden("golden_header.bin");
    // 74 header bytes followed by a 26-byte body of 0x42. Setting the frame size to 20 further
    // down rewrites the header field and leaves all 26 body bytes in place.
    image.resize(100, 0x42);
    CZempFrame frame(image, 2);
    frame.SetSessionId(kPart1);
    frame.SetTaskId(kPart2);
    frame.SetType(9);
    frame.SetDataType(3);
    frame.SetCommandId(16);
    frame.SetBodyFullSize(777);
    frame.SetBodyFrameSize(20);
    // 5000 ns are 50 FILETIME ticks, enough for the renewed label to differ from the golden one.
    platform::AdvanceTestClock(5000);
    frame.UpdateTimeLabel();
    Bytes const wire(frame.GetBuffer().begin(), frame.GetBuffer().begin() + 74);
    EXPECT_EQ(wire, HeaderBytes(frame));
    EXPECT_EQ(Bytes(frame.GetBuffer().begin() + 74, frame.GetBuffer().end()), Bytes(26, 0x42));

    // The offset lives in the packet base only; SetErrorTask leaves the image's.
    frame.SetFrameOffset(99);
    frame.SetErrorTask();
    EXPECT_EQ(frame.GetFrameOffset(), 0u);
    Bytes const after(frame.GetBuffer().begin(), frame.GetBuffer().begin() + 74);
    EXPECT_EQ(Bytes(after.begin() + 62, after.begin() + 66), Bytes(4, 0)) << "frame size 0 reaches the image";
    EXPECT_EQ(Bytes(after.begin() + 66, after.end()), Bytes(wire.begin() + 66, wire.end()));

    CZempFrame copy(Golden("long_poll.bin"), 2);
    copy.CopyBufferToHeader(Golden("golden_header.bin"));
    // CopyBufferToHeader on a frame also replaces both copies. The frame size is taken as given,
    // 1048576 without any body; fitting it to the body happens when a frame is constructed from an
    // image.
    EXPECT_EQ(copy.GetBuffer(), Golden("golden_header.bin"));
}

// A frame is last when offset plus body reaches the full size, reckoned without overflow. For
// offset 2^64 - 1, body 3 and full size 5 a 64-bit sum would wrap to 2 and look unfinished, yet
// the frame counts as last. An offset already past the end, 20 of 10, is last too.
TEST_F(Zemp, LastFrame)
{
    struct Case {
        std::uint64_t offset, full;
        std::size_t body;
        bool last;
    } const cases[] = {{0, 0, 0, true},          {0, 10, 10, true},          {0, 10, 9, false},
                       {5, 10, 5, true},         {5, 10, 4, false},          {20, 10, 0, true},
                       {~0ULL - 1, ~0ULL, 0, false}, {~0ULL - 1, ~0ULL, 1, true}, {~0ULL, 5, 3, true}};
    for (Case const& c : cases) {
        CZempAbstractPacket packet(2);
        // The largest frame size keeps the constructor from refusing any body in the table, since
        // it rejects bodies longer than the header says. The frame then puts in the real length.
        packet.SetBodyFrameSize(0xFFFFFFFF);
        packet.SetBodyFullSize(c.full);
        packet.SetFrameOffset(c.offset);
        Bytes image;
        packet.CopyHeaderToBuffer(image, 0);
        image.resize(74 + c.body, 0);
        EXPECT_EQ(Frame(image)->IsLastFrame(), c.last) << c.offset << " " << c.full << " " << c.body;
    }
}

// ---- tasks ------------------------------------------------------------------

// The frames of the 2,500,000-byte message are made once for the suite.
class ZempLarge : public Zemp {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        s_dir = std::filesystem::temp_directory_path() / ("zemp_" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_dir);
        // Standard error is folded into the output, so the assertion in SetUp can show Python's
        // own message when the script fails.
        s_output = quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(VELIX_ZEMP_FRAMES) +
                                         " large " + quornel_test::Quoted(s_dir.string()) + " 2>&1",
                                     s_status);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }
    void SetUp() override
    {
        // The base SetUp must run too, because it sets the clock; without it the time labels would
        // differ from Python's. If the assertion after it fails, GoogleTest skips the test body,
        // so no test reads frames that were not made.
        Zemp::SetUp();
        ASSERT_EQ(s_status, 0) << s_output;
    }
    // The files are numbered from 1, while the cutting test counts from 0 and passes i + 1.
    static Bytes Python(int i) { return FromFile((s_dir / ("task_frame_" + std::to_string(i) + ".bin")).string()); }

    static inline std::filesystem::path s_dir;
    static inline std::string s_output;
    // Starts as a failure, so the status counts as good only after a run has set it to 0.
    static inline int s_status = -1;
};

// 2500000 is two full frames of 1048576, together 2097152, and a rest of 402848. Each frame's
// offset is the sum of the bodies before it, and after the last cut the task's own offset equals
// the full size.
TEST_F(ZempLarge, A2500000ByteMessageIsCutIntoTheThreeFramesPythonMakes)
{
    SmartPtr<CTestZempStream> const stream(new CTestZempStream(PatternBody(2500000)));
    SmartPtr<CZempTask> const task = MessageTask(stream, kTask);
    struct Expected {
        std::uint64_t body, offset;
        bool last;
    } const expected[] = {{1048576, 0, false}, {1048576, 1048576, false}, {402848, 2097152, true}};
    for (int i = 0; i < 3; ++i) {
        SmartPtr<IZempFrame> const frame = task->CreateNextFrame();
        EXPECT_EQ(frame->GetBodySize(), expected[i].body);
        EXPECT_EQ(frame->GetBodyFrameSize(), expected[i].body);
        EXPECT_EQ(frame->GetFrameOffset(), expected[i].offset);
        EXPECT_EQ(frame->GetBodyFullSize(), 2500000u);
        EXPECT_EQ(frame->IsLastFrame(), expected[i].last);
        EXPECT_EQ(stream->m_disposed, expected[i].last ? 1 : 0) << "only cutting the last frame disposes";
        EXPECT_TRUE(frame->GetBuffer() == Python(i + 1)) << "frame " << i + 1 << " differs from Python's";
    }
    EXPECT_EQ(task->GetFrameOffset(), 2500000u);
}

// The receiving direction: the task starts without any of the message's details and takes ids,
// command, data type and full size from the frames. Joining the last frame disposes the stream, as
// cutting the last one does. The frames are given in order, and the task's offset ends at the
// number of bytes stored.
TEST_F(ZempLarge, PythonsFramesJoinToTheMessage)
{
    SmartPtr<CTestZempStream> const stream(new CTestZempStream);
    CZempTask task(stream, 2);
    for (int i = 1; i <= 3; ++i) {
        task.AppendFrame(Frame(Python(i)));
        EXPECT_EQ(stream->m_disposed, i == 3 ? 1 : 0);
    }
    EXPECT_TRUE(stream->m_content == PatternBody(2500000));
    EXPECT_EQ(task.GetFrameOffset(), 2500000u);
    EXPECT_EQ(task.GetTaskId(), kTask);
    EXPECT_EQ(task.GetSessionId(), kSession);
    EXPECT_EQ(task.GetCommandId(), 15);
    EXPECT_EQ(task.GetDataType(), 5);
    EXPECT_EQ(task.GetBodyFullSize(), 2500000u);
}

TEST_F(Zemp, HeaderOnlyFramesMatchPython)
{
    // The long poll: a request without a stream, command and data type 0.
    CZempTask poll(nullptr, 2);
    poll.SetSessionId(kSession);
    poll.SetTaskId(kTask);
    // A task without a stream is not an error: it gives a frame of the header alone. A task with a
    // stream that yields no bytes is refused instead.
    EXPECT_EQ(poll.CreateNextFrame()->GetBuffer(), Golden("long_poll.bin"));

    // A frame request and an is-ready of a task of which one frame went out.
    struct Case {
        std::uint16_t type;
        char const* golden;
    } const cases[] = {{ZEMP_PACKET_FRAMEREQUEST, "frame_request.bin"}, {ZEMP_PACKET_ISREADY, "is_ready.bin"}};
    for (Case const& c : cases) {
        SmartPtr<CTestZempStream> const stream(new CTestZempStream(PatternBody(2500000)));
        SmartPtr<CZempTask> const task = MessageTask(stream, kTask);
        // One body frame goes out first, so the type changes in the middle of a message, after
        // 1048576 of 2500000 bytes.
        task->CreateNextFrame();
        task->SetType(c.type);
        SmartPtr<IZempFrame> const frame = task->CreateNextFrame();
        EXPECT_EQ(frame->GetBuffer(), Golden(c.golden)) << c.golden;
        EXPECT_TRUE(frame->IsLastFrame());
        // The stream is disposed although 1451424 bytes were not cut yet. Turning a task into one
        // of these types therefore ends its body.
        EXPECT_EQ(stream->m_disposed, 1) << "a header-only frame is last";
    }

    // Types 7 and 8 too; and a request marked as an error goes without body.
    for (std::uint16_t const type : {ZEMP_PACKET_NEEDTIME, ZEMP_PACKET_FRAMERESPONSE, ZEMP_PACKET_REQUEST}) {
        SmartPtr<CZempTask> const task = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream("body")), kTask);
        task->SetType(type);
        // A request is the one type in this list that normally carries a body; the error mark is
        // what suppresses it.
        if (type == ZEMP_PACKET_REQUEST)
            task->SetErrorTask();
        SmartPtr<IZempFrame> const frame = task->CreateNextFrame();
        EXPECT_EQ(frame->GetBuffer().size(), 74u) << type;
        // The stream holds four bytes, yet the frame announces a full size of 0. That is also what
        // makes a header-only frame count as last, since 0 + 0 reaches 0.
        EXPECT_EQ(frame->GetBodyFullSize(), 0u) << type;
    }
}

TEST_F(Zemp, TasksThatCannotBeCut)
{
    // An empty stream cannot be cut by a plain task. As a part of a multi-task the same empty
    // stream is fine, because the part still contributes its 74 header bytes.
    SmartPtr<CZempTask> const empty = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream("")), kTask);
    EXPECT_EQ(InvalidOperationName([&] { empty->CreateNextFrame(); }), QuornelText(velix::msg::StreamGaveNoBytes));
    // 3, 6 and 12 have no name, so their messages say UNKNOWN PACKET. 9 is ZEMP_PACKET_MULTIEVENT,
    // a known type that a plain task still refuses to cut.
    for (std::uint16_t const type : {3, 6, 9, 12}) {
        CZempTask task(SmartPtr<CTestZempStream>(new CTestZempStream("x")), 2);
        task.SetType(type);
        EXPECT_EQ(InvalidOperationName([&] { task.CreateNextFrame(); }),
                  qe::FormatModuleMessage(Quornel(), velix::msg::TaskTypeNotCuttable, {ZempPacketTypeName(type)}))
            << type;
    }
}

TEST_F(Zemp, TaskStreams)
{
    CZempTask task(nullptr, 2);
    EXPECT_FALSE(task.HasStream());
    EXPECT_EQ(task.GetBodyFullSize(), 0u);
    task.CloseStream(); // nothing to close
    EXPECT_EQ(NullArgument([&] { task.SetStream(nullptr); }), L"spStream");
    SmartPtr<CTestZempStream> const stream(new CTestZempStream("twelve bytes"));
    // Attaching a stream sets the full size from its length, 12 here, and CloseStream disposes the
    // stream and sets the size back to 0. Code that needs the size has to read it before closing.
    task.SetStream(stream);
    EXPECT_TRUE(task.HasStream());
    EXPECT_EQ(task.GetBodyFullSize(), 12u);
    task.CloseStream();
    EXPECT_FALSE(task.HasStream());
    EXPECT_EQ(stream->m_disposed, 1);
    EXPECT_EQ(task.GetBodyFullSize(), 0u);
    EXPECT_EQ(NullArgument([&] { task.AppendFrame(nullptr); }), L"spFrame");
}

// The stream is checked first for being valid, then for being writeable, and afterwards the number
// of bytes written is compared with the body size. Each failure raises an error and leaves the
// task's offset alone.
TEST_F(Zemp, JoiningIntoAStreamThatFailsIsAnError)
{
    Bytes const frame = Golden("multi_small_2.bin"); // 100 body bytes of 274, at offset 74
    struct Case {
        char const* what;
        std::function<void(CTestZempStream&)> spoil;
        std::wstring name, description;
    } const cases[] = {
        {"invalid", [](CTestZempStream& s) { s.m_valid = false; }, L"CZempTask::AppendFrame",
         L"!m_spStream->IsValid()"},
        {"read-only", [](CTestZempStream& s) { s.m_writeable = false; }, L"CZempTask::AppendFrame",
         L"!m_spStream->IsWriteable()"},
        {"short", [](CTestZempStream& s) { s.m_writeLimit = 60; }, QuornelText(velix::msg::TaskShortWrite),
         L"writed=60, bodyFrameSize=100"},
    };
    for (Case const& c : cases) {
        SmartPtr<CTestZempStream> const stream(new CTestZempStream);
        c.spoil(*stream);
        CZempTask task(stream, 2);
        // The frame covers bytes 74 to 173 of 274. Offset and full size are set to match, so that
        // the range check passes and the failure comes from the stream.
        task.SetFrameOffset(74); // as if the first frame had been joined
        task.SetBodyFullSize(274);
        std::wstring description;
        EXPECT_EQ(InvalidOperationName([&] { task.AppendFrame(Frame(frame)); }, &description), c.name) << c.what;
        EXPECT_EQ(description, c.description) << c.what;
        // The offset moves on after a complete write. With 60 of 100 bytes written it still stands
        // at 74, so it does not count the partial data.
        EXPECT_EQ(task.GetFrameOffset(), 74u) << c.what;
    }
}

// A received frame that does not fit its body is refused before a byte of
// it is stored, and the task stays as it was.
TEST_F(Zemp, FramesThatDoNotFitTheirTaskAreRefused)
{
    // The header's frame size equals the real body length, so the CZempFrame constructor accepts
    // the image and the refusal under test comes from AppendFrame.
    auto image = [](std::uint64_t full, std::uint64_t offset, std::size_t body) {
        CZempAbstractPacket packet(2);
        packet.SetType(ZEMP_PACKET_RESPONSE);
        packet.SetBodyFullSize(full);
        packet.SetFrameOffset(offset);
        packet.SetBodyFrameSize(static_cast<std::uint32_t>(body));
        Bytes out;
        packet.CopyHeaderToBuffer(out, 0);
        out.resize(74 + body, 0x33);
        return out;
    };
    HMODULE const q = Quornel();
    std::uint64_t const limit = ZEMP_JOIN_LIMIT;
    // The arguments of FrameBeyondFullSize are offset, body size and full size. In the wrapping
    // case 2^64 - 1 plus 2 would come out as 1, which is below 10, so a plain sum would let the
    // frame through. In the last case the task keeps the 10 of its first frame: the second frame's
    // claim of 100 does not raise it, and 6 + 6 is past 10.
    struct Case {
        char const* what;
        std::vector<Bytes> accepted;
        Bytes refused;
        std::wstring message;
    } const cases[] = {
        {"body longer than the full size", {}, image(10, 0, 11),
         qe::FormatModuleMessage(q, velix::msg::FrameBeyondFullSize, {0u, 11u, 10u})},
        {"offset beyond the full size", {}, image(10, 20, 1),
         qe::FormatModuleMessage(q, velix::msg::FrameBeyondFullSize, {20u, 1u, 10u})},
        {"offset plus body wraps", {}, image(10, ~0ULL, 2),
         qe::FormatModuleMessage(q, velix::msg::FrameBeyondFullSize, {~0ULL, 2u, 10u})},
        {"full size over the join limit", {}, image(limit + 1, 0, 5),
         qe::FormatModuleMessage(q, velix::msg::FrameFullSizeOverLimit, {limit + 1, limit})},
        {"later frame past the task's full size", {image(10, 0, 6)}, image(100, 6, 6),
         qe::FormatModuleMessage(q, velix::msg::FrameBeyondFullSize, {6u, 6u, 10u})},
    };
    for (Case const& c : cases) {
        SmartPtr<CTestZempStream> const stream(new CTestZempStream);
        CZempTask task(stream, 2);
        for (Bytes const& ok : c.accepted)
            task.AppendFrame(Frame(ok));
        // Taken after the accepted frames, so the comparison shows that the refused frame handed
        // neither its task id nor its sizes to the task.
        Bytes const header = HeaderBytes(task);
        std::size_t const stored = stream->m_content.size();
        EXPECT_EQ(InvalidOperationName([&] { task.AppendFrame(Frame(c.refused)); }), c.message) << c.what;
        EXPECT_EQ(stream->m_content.size(), stored) << c.what;
        EXPECT_EQ(HeaderBytes(task), header) << c.what;
    }
}

// ---- multi-tasks ------------------------------------------------------------

TEST_F(Zemp, TwoPartsOf10And0BytesTravelInOneFrameAsPythonPacksThem)
{
    // Packs two parts into one body, each as its own header followed by its bytes: 74 + 10 + 74 +
    // 0 = 158. The part without data still travels as a header and comes back as a task with an
    // empty stream.
    CTestStreamFactory factory;
    SmartPtr<CZempMultiTask> const multi = MultiRequest(&factory);
    SmartPtr<CZempTask> const p1 = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream(PatternBody(10, 1))), kPart1);
    SmartPtr<CZempTask> const p2 = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream("")), kPart2);
    Bytes const h1 = HeaderBytes(*p1), h2 = HeaderBytes(*p2);
    multi->PushTask(p1);
    multi->PushTask(p2);
    EXPECT_EQ(multi->GetBodyFullSize(), 158u);
    // The session was not set on the multi-task; it comes from the pushed parts.
    EXPECT_EQ(multi->GetSessionId(), kSession);
    EXPECT_TRUE(multi->HasStream());
    SmartPtr<IZempFrame> const frame = multi->CreateNextFrame();
    EXPECT_EQ(frame->GetBodySize(), 158u);
    EXPECT_TRUE(frame->IsLastFrame());
    EXPECT_EQ(frame->GetBuffer(), Golden("multi_two_parts.bin"));

    // Python's frame joins into the two parts as they were packed.
    SmartPtr<CZempMultiTask> const joined(new CZempMultiTask(&factory, 2));
    // Forgets earlier streams, so that indexes 0 and 1 below are the ones made for the joined
    // parts.
    factory.m_streams.clear();
    joined->AppendFrame(Frame(Golden("multi_two_parts.bin")));
    EXPECT_EQ(joined->GetFrameOffset(), 158u);
    EXPECT_EQ(joined->GetTaskId(), kMulti);
    // Parts come out in the order they were packed. The two declarators are evaluated from left to
    // right, so r1 is surely the first part.
    SmartPtr<IZempTask> const r1 = joined->PopTask(), r2 = joined->PopTask();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(joined->PopTask(), nullptr);
    EXPECT_EQ(HeaderBytes(*r1), h1);
    EXPECT_EQ(HeaderBytes(*r2), h2);
    ASSERT_EQ(factory.m_streams.size(), 2u);
    EXPECT_EQ(factory.m_streams[0]->m_content, PatternBody(10, 1));
    EXPECT_EQ(factory.m_streams[1]->m_content, "");
    // Unlike a plain task, which disposes its stream with the last joined frame, a multi-task
    // leaves the part streams open for whoever pops the parts.
    EXPECT_EQ(factory.m_streams[0]->m_disposed, 0) << "joining a multi-task disposes no part stream";
}

TEST_F(Zemp, AFrameNeverStartsAPartHeaderThatDoesNotFit)
{
    CTestStreamFactory factory;
    SmartPtr<CZempMultiTask> const multi = MultiRequest(&factory);
    SmartPtr<CZempTask> const part = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream(PatternBody(200, 2))), kPart1);
    // The frame size of the part becomes the limit for the whole multi-task. With 100 bytes the
    // first frame holds the 74-byte header alone and leaves 26 bytes unused; the 200 body bytes
    // follow as two frames of 100 at offsets 74 and 174.
    part->SetBodyFrameSize(100);
    multi->PushTask(part);
    EXPECT_EQ(multi->GetBodyFullSize(), 274u);
    struct Expected {
        std::uint64_t body, offset;
        bool last;
    } const expected[] = {{74, 0, false}, {100, 74, false}, {100, 174, true}};
    std::vector<SmartPtr<IZempFrame>> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(multi->CreateNextFrame());
        EXPECT_EQ(frames[i]->GetBodySize(), expected[i].body);
        EXPECT_EQ(frames[i]->GetFrameOffset(), expected[i].offset);
        EXPECT_EQ(frames[i]->IsLastFrame(), expected[i].last);
        EXPECT_EQ(frames[i]->GetBuffer(), Golden("multi_small_" + std::to_string(i + 1) + ".bin")) << i + 1;
    }

    // Python's three frames join back into the part.
    SmartPtr<CZempMultiTask> const joined(new CZempMultiTask(&factory, 2));
    factory.m_streams.clear();
    for (int i = 1; i <= 3; ++i)
        joined->AppendFrame(Frame(Golden("multi_small_" + std::to_string(i) + ".bin")));
    // The part was announced with 200 bytes in a frame that held none of them. The join keeps it
    // open and fills it from the next two frames, so a part may span frames.
    SmartPtr<IZempTask> const back = joined->PopTask();
    ASSERT_TRUE(back);
    EXPECT_EQ(HeaderBytes(*back), HeaderBytes(*part));
    EXPECT_EQ(factory.m_streams.at(0)->m_content, PatternBody(200, 2));
}

TEST_F(Zemp, PythonReadsOurMultiTaskFrames)
{
    // Three parts of odd sizes over a 150-byte frame, read back by Python.
    CTestStreamFactory factory;
    SmartPtr<CZempMultiTask> const multi = MultiRequest(&factory);
    std::size_t const sizes[] = {1, 0, 333};
    GUID const ids[] = {kPart1, kPart2, kTask};
    auto hexOf = [](std::string const& bytes) {
        std::string hex;
        // The unsigned type matters: a negative char would be widened with leading ones, and the
        // byte 0x80 would come out as ff instead of 80.
        for (unsigned char const ch : bytes) {
            // Two digits and the terminating zero that snprintf writes.
            char two[3];
            std::snprintf(two, sizeof two, "%02x", ch);
            hex += two;
        }
        return hex;
    };
    std::vector<std::string> headers;
    for (int i = 0; i < 3; ++i) {
        SmartPtr<CZempTask> const part =
            MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream(PatternBody(sizes[i], 5 + i))), ids[i]);
        // All parts need the same frame size, or PushTask refuses the later ones.
        part->SetBodyFrameSize(150);
        Bytes const h = HeaderBytes(*part);
        headers.push_back(hexOf(std::string(h.begin(), h.end())));
        multi->PushTask(part);
    }
    std::filesystem::path const dir = std::filesystem::temp_directory_path() / ("zemp_m" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string files;
    std::uint64_t offset = 0;
    // The bodies add up to 3 * 74 + 1 + 0 + 333 = 556 bytes. Counting the cut bytes ends the loop
    // exactly there, without asking for a frame after the last.
    for (int i = 0; offset < multi->GetBodyFullSize(); ++i) {
        SmartPtr<IZempFrame> const frame = multi->CreateNextFrame();
        ASSERT_LE(frame->GetBodySize(), 150u);
        // Also what guarantees progress: a frame with an empty body would not move the offset, and
        // the loop would not end.
        ASSERT_GT(frame->GetBodySize(), 0u);
        offset += frame->GetBodySize();
        std::string const path = (dir / ("f" + std::to_string(i))).string();
        quornel_test::WriteFile(path, std::string(frame->GetBuffer().begin(), frame->GetBuffer().end()));
        // The paths are passed in the order the frames were cut, which is the order in which
        // Python joins them.
        files += " " + quornel_test::Quoted(path);
    }
    int status = 0;
    std::string const out = quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(VELIX_ZEMP_FRAMES) +
                                                  " parts" + files + " 2>&1",
                                              status);
    // Removed before the status is asserted, so a failing script leaves no directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    // Splits at newlines and drops text after the last one. Each line is one part: the header in
    // hex, a space, and the body in hex.
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), 3u) << out;
    for (int i = 0; i < 3; ++i) {
        std::string const hex = hexOf(PatternBody(sizes[i], 5 + i));
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), headers[i]) << i;
        // A part without data is printed as a dash, so the field after the space is not empty.
        EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), hex.empty() ? "-" : hex) << i;
    }
}

TEST_F(Zemp, PartsOfAnotherSessionOrFrameSizeAreNotPushed)
{
    CTestStreamFactory factory;
    SmartPtr<CZempMultiTask> const multi = MultiRequest(&factory);
    EXPECT_EQ(multi->PopTask(), nullptr);
    EXPECT_FALSE(multi->HasStream()) << "an empty multi-task has no stream";
    // The first part fixes the session and the frame size of 1048576 that later parts have to
    // match.
    multi->PushTask(MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream("abc")), kPart1));
    SmartPtr<CZempTask> const other = MessageTask(SmartPtr<CTestZempStream>(new CTestZempStream("x")), kPart2);
    other->SetSessionId(kMulti);
    EXPECT_EQ(InvalidOperationName([&] { multi->PushTask(other); }), QuornelText(velix::msg::PartOfOtherSession));
    // Putting the session right lets the push get as far as the frame size check, whose message
    // names both sizes and the part's task id.
    other->SetSessionId(kSession);
    other->SetBodyFrameSize(4096);
    EXPECT_EQ(InvalidOperationName([&] { multi->PushTask(other); }),
              qe::FormatModuleMessage(Quornel(), velix::msg::PartFrameSizeDiffers,
                                      {1048576u, 4096u, L"e0e1e2e3-f0f1-0001-1011-121314151617"}));
    // One header and the three bytes of abc: 74 + 3.
    EXPECT_EQ(multi->GetBodyFullSize(), 77u) << "refused parts add nothing";
    EXPECT_NE(multi->PopTask(), nullptr);
    EXPECT_EQ(multi->PopTask(), nullptr) << "only the first part was kept";

    EXPECT_EQ(InvalidOperationName([&] { multi->GetStream(); }), QuornelText(velix::msg::MultiTaskGetStream));
    // The call itself is refused: a null pointer gives the same invalid-operation error and no
    // null-argument one, because a multi-task has a stream per part and none of its own.
    EXPECT_EQ(InvalidOperationName([&] { multi->SetStream(nullptr); }), QuornelText(velix::msg::MultiTaskSetStream));
    EXPECT_EQ(NullArgument([] { CZempMultiTask(nullptr, 2); }), L"pStreamFactory");
    EXPECT_EQ(NullArgument([&] { multi->AppendFrame(nullptr); }), L"spFrame");
    // A multi-task also cuts just certain types, and a plain response is not among them. Its
    // message adds the task id to the text a plain task gives.
    multi->SetType(ZEMP_PACKET_RESPONSE);
    EXPECT_EQ(InvalidOperationName([&] { multi->CreateNextFrame(); }),
              qe::FormatModuleMessage(Quornel(), velix::msg::TaskTypeNotCuttable, {L"ZEMP_PACKET_RESPONSE"}) +
                  L"; id = fedcba98-7654-3210-fedc-ba9876543210");
    multi->SetType(ZEMP_PACKET_FRAMEREQUEST);
    // As with a plain task, a frame request goes out as a header alone, with body and full size 0.
    SmartPtr<IZempFrame> const ask = multi->CreateNextFrame();
    EXPECT_EQ(ask->GetBodySize(), 0u);
    EXPECT_EQ(ask->GetBodyFullSize(), 0u);
}

TEST_F(Zemp, ClosingAMultiTaskClosesEveryPart)
{
    CTestStreamFactory factory;
    SmartPtr<CZempMultiTask> const multi = MultiRequest(&factory);
    SmartPtr<CTestZempStream> const a(new CTestZempStream("a")), b(new CTestZempStream("b"));
    SmartPtr<CZempTask> const pa = MessageTask(a, kPart1), pb = MessageTask(b, kPart2);
    multi->PushTask(pa);
    multi->PushTask(pb);
    EXPECT_TRUE(multi->HasStream());
    // PushTask keeps the very task objects and makes no copies, so closing through the multi-task
    // is visible through pa and pb, which lose their streams.
    multi->CloseStream();
    EXPECT_FALSE(multi->HasStream());
    EXPECT_EQ(a->m_disposed + b->m_disposed, 2);
    EXPECT_FALSE(pa->HasStream() || pb->HasStream());
}

// A multi-task frame whose parts do not fit is refused without a part made
// from the bytes that do not fit.
TEST_F(Zemp, MultiTaskFramesThatDoNotFitAreRefused)
{
    // Feeds single frames whose content contradicts its own sizes. The number of streams the
    // factory made shows how far the join got before it raised the error.
    HMODULE const q = Quornel();
    auto image = [](std::uint64_t full, std::uint64_t offset, Bytes const& body) {
        CZempAbstractPacket packet(2);
        packet.SetType(ZEMP_PACKET_MULTIRESPONSE);
        packet.SetBodyFullSize(full);
        packet.SetFrameOffset(offset);
        packet.SetBodyFrameSize(static_cast<std::uint32_t>(body.size()));
        Bytes out;
        packet.CopyHeaderToBuffer(out, 0);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // The announced size and the bytes that follow are separate arguments, so that a part can
    // claim more than it brings.
    auto part = [](std::uint64_t full, std::size_t body) {
        CZempAbstractPacket packet(2);
        packet.SetBodyFullSize(full);
        Bytes out;
        packet.CopyHeaderToBuffer(out, 0);
        out.resize(74 + body, 0x77);
        return out;
    };
    auto cat = [](Bytes a, Bytes const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // After part(2, 2) takes 76 bytes, 73 are left, one short of a header, and one part has been
    // made by then. A part of 20 in a multi-task of 84 has room for 84 - 74 = 10. For the huge
    // part, 74 plus 2^64 - 1 would wrap to 73, so its size must be compared with the room left and
    // not added. The 80-byte body against a full size of 70 is refused before any part is read.
    struct Case {
        char const* what;
        Bytes frame;
        std::size_t partsMade;
        std::wstring message;
    } const cases[] = {
        {"a part header cut short", image(200, 0, Bytes(50, 0)), 0,
         qe::FormatModuleMessage(q, velix::msg::PartHeaderCut, {50u})},
        {"a second part header cut short", image(200, 0, cat(part(2, 2), Bytes(73, 0))), 1,
         qe::FormatModuleMessage(q, velix::msg::PartHeaderCut, {73u})},
        {"a part larger than the multi-task", image(84, 0, part(20, 10)), 0,
         qe::FormatModuleMessage(q, velix::msg::PartBeyondMultiTask, {20u, 10u})},
        {"a part of a huge size", image(84, 0, part(~0ULL, 10)), 0,
         qe::FormatModuleMessage(q, velix::msg::PartBeyondMultiTask, {~0ULL, 10u})},
        {"a body past the full size", image(70, 0, part(0, 6)), 0,
         qe::FormatModuleMessage(q, velix::msg::FrameBeyondFullSize, {0u, 80u, 70u})},
    };
    for (Case const& c : cases) {
        // A fresh factory for each case, so the count below belongs to that case alone.
        CTestStreamFactory factory;
        CZempMultiTask multi(&factory, 2);
        EXPECT_EQ(InvalidOperationName([&] { multi.AppendFrame(Frame(c.frame)); }), c.message) << c.what;
        EXPECT_EQ(factory.m_streams.size(), c.partsMade) << c.what;
    }
}

} // namespace
