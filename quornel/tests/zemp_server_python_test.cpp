// The packet server against packets and golden answers built independently
// by zemp_server_frames.py from the wire layout alone, and its large reply
// joined by zemp_frames.py.

#include <filesystem>

#include <gtest/gtest.h>

#include "outside_tools.h"
#include "zemp_server_fixture.h"

using namespace zemp_server_test;

namespace {

std::string const kFrames = std::string(VELIX_ZEMP_FRAMES);
std::string const kServerFrames =
    std::filesystem::path(VELIX_ZEMP_FRAMES).replace_filename("zemp_server_frames.py").string();

Bytes ReadBytes(std::string const& path) { return ToBytes(quornel_test::ReadFile(path)); }

// The answer with its time label zeroed; the label itself must be new.
Bytes Masked(Bytes answer)
{
    EXPECT_GE(answer.size(), ZEMP_HEADER_SIZE);
    if (answer.size() < ZEMP_HEADER_SIZE)
        return answer;
    std::uint64_t label = 0;
    std::memcpy(&label, answer.data() + 8, 8);
    // Later than the 2024 label every client packet carries.
    EXPECT_GT(label, 133594000000000000ull);
    std::memset(answer.data() + 8, 0, 8);
    return answer;
}

class ZempServerPython : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = f.root.Path() + "/frames";
        std::filesystem::create_directories(m_dir);
        int status = 0;
        quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(kServerFrames) + " client " +
                              quornel_test::Quoted(m_dir) + " && " + quornel_test::Python() + " " +
                              quornel_test::Quoted(kServerFrames) + " expect " + quornel_test::Quoted(m_dir),
                          status);
        ASSERT_EQ(status, 0);
    }

    Bytes File(std::string const& name) { return ReadBytes(m_dir + "/" + name); }

    ServerFixture f;
    std::string m_dir;
};

} // namespace

TEST_F(ZempServerPython, AnswersMatchTheIndependentGoldenFrames)
{
    Bytes answer;
    ASSERT_EQ(f.Post(File("open.bin"), answer), ZEMP_NET_ANSWERED);
    EXPECT_EQ(Masked(answer), File("open.answer"));

    std::uint64_t key = 0;
    DWORD code = 1;
    Bytes done;
    ASSERT_EQ(f.Post(File("poll.bin"), answer, nullptr, &key), ZEMP_NET_POSTPONED);
    f.now += 180000;
    f.server.RunTimers();
    ASSERT_TRUE(f.transport.Take(key, code, done));
    EXPECT_EQ(Masked(done), File("keep_alive.answer"));

    // The 2,500,000-byte message in three frames.
    f.sink.echo = false;
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(f.Post(File("message_" + std::to_string(i) + ".bin"), answer), ZEMP_NET_ANSWERED);
        EXPECT_EQ(Masked(answer), File("frame_response.answer"));
    }
    ASSERT_EQ(f.Post(File("message_3.bin"), answer, nullptr, &key), ZEMP_NET_POSTPONED);
    EXPECT_EQ(Text(f.sink.WaitRequest(2).body), quornel_test::PatternBody(2500000));
    f.now += 180000;
    f.server.RunTimers();
    ASSERT_TRUE(f.transport.Take(key, code, done));
    EXPECT_EQ(Masked(done), File("need_time.answer"));

    ASSERT_EQ(f.Post(File("is_ready.bin"), answer, nullptr, &key), ZEMP_NET_POSTPONED);
    f.sink.WaitRequest(2).reply->Reply(ToBytes("done"), 15);
    ASSERT_TRUE(f.transport.Take(key, code, done));
    EXPECT_EQ(Masked(done), File("short_reply.answer"));
}

TEST_F(ZempServerPython, LargeReplyJoinsInTheIndependentJoiner)
{
    Bytes answer;
    ASSERT_EQ(f.Post(File("open.bin"), answer), ZEMP_NET_ANSWERED);
    f.sink.echo = false;
    for (int i = 1; i <= 2; ++i)
        ASSERT_EQ(f.Post(File("message_" + std::to_string(i) + ".bin"), answer), ZEMP_NET_ANSWERED);
    std::uint64_t key = 0;
    ASSERT_EQ(f.Post(File("message_3.bin"), answer, nullptr, &key), ZEMP_NET_POSTPONED);
    std::string const reply = quornel_test::PatternBody(2500000, 5);
    f.sink.WaitRequest(2).reply->Reply(ToBytes(reply), 15);
    DWORD code = 1;
    Bytes frame;
    ASSERT_TRUE(f.transport.Take(key, code, frame));
    std::string paths;
    for (int i = 1;; ++i) {
        std::string const path = m_dir + "/reply_" + std::to_string(i) + ".bin";
        quornel_test::WriteFile(path, std::string(frame.begin(), frame.end()));
        paths += " " + quornel_test::Quoted(path);
        Head const h = HeaderOf(frame);
        if (h.m_qwFrameOffset + h.m_dwBodyFrameSize >= h.m_qwBodyFullSize)
            break;
        ASSERT_LT(i, 3);
        // The client's frame request says offset 0 each time.
        ASSERT_EQ(f.Post(File("frame_request.bin"), frame), ZEMP_NET_ANSWERED);
    }
    int status = 0;
    std::string const joined =
        quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(kFrames) + " join" + paths, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(joined.size(), reply.size());
    EXPECT_TRUE(joined == reply);
}

// The multi-request the independent builder cut into three frames of 100
// bytes (one part of 200 bytes): FRAMERESPONSE twice, then the MULTIRESPONSE
// of one header-only RESPONSE part under the part's id.
TEST_F(ZempServerPython, MultiRequestAcrossFramesGetsFrameResponsesThenTheMultiResponse)
{
    Bytes answer;
    ASSERT_EQ(f.Post(File("open.bin"), answer), ZEMP_NET_ANSWERED);
    std::string const data = std::string(VELIX_ZEMP_DATA) + "/";
    for (int i = 1; i <= 2; ++i) {
        Bytes const frame = ReadBytes(data + "multi_small_" + std::to_string(i) + ".bin");
        ASSERT_EQ(f.Post(frame, answer), ZEMP_NET_ANSWERED);
        Head const h = HeaderOf(answer);
        EXPECT_EQ(h.m_wType, ZEMP_PACKET_FRAMERESPONSE);
        EXPECT_TRUE(SameGuid(h.m_guidTaskId, HeaderOf(frame).m_guidTaskId));
        EXPECT_EQ(answer.size(), ZEMP_HEADER_SIZE);
    }
    Bytes const last = ReadBytes(data + "multi_small_3.bin");
    ASSERT_EQ(f.Post(last, answer), ZEMP_NET_ANSWERED);
    Head const h = HeaderOf(answer);
    EXPECT_EQ(h.m_wType, ZEMP_PACKET_MULTIRESPONSE);
    EXPECT_EQ(h.m_wCommandId, 15);
    EXPECT_TRUE(SameGuid(h.m_guidTaskId, HeaderOf(last).m_guidTaskId));
    EXPECT_TRUE(SameGuid(h.m_guidSessionId, HeaderOf(last).m_guidSessionId));
    ASSERT_EQ(answer.size(), 2u * ZEMP_HEADER_SIZE);
    Head const part = HeaderOf(Bytes(answer.begin() + ZEMP_HEADER_SIZE, answer.end()));
    EXPECT_EQ(part.m_wType, ZEMP_PACKET_RESPONSE);
    EXPECT_EQ(part.m_wCommandId, 15);
    EXPECT_EQ(part.m_qwBodyFullSize, 0u);
    // PART1 of the builder: a0a1a2a3-b0b1-c0c1-d0d1-d2d3d4d5d6d7.
    EXPECT_EQ(qe::CGuid(part.m_guidTaskId).toString(), L"a0a1a2a3-b0b1-c0c1-d0d1-d2d3d4d5d6d7");
    // Nothing of it went up as a request: no server request awaited the part.
    EXPECT_EQ(f.sink.RequestCount(), 1u);
}
