// The task-body adapters over the messaging layer's streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "outside_tools.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "quornel/message_ids.h"
#include "quornel/quornel_streams.h"
#include "quornel/stream_factories.h"
#include "quornel/zemp_frame.h"
#include "quornel/zemp_task.h"
#include "quornel_texts.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quornel_test::Quornel;
using quornel_test::QuornelText;

// The parts of a refusal copied out as text, so that they outlive the caught exception and can be
// compared one by one.
struct InvalidOperation {
    std::wstring name, description;
    std::string function;
};

// Only CInvalidOperationException is turned into a value; another exception passes through and
// fails the test by itself. A call that raises nothing yields "<no error>", which matches no
// expected name or description here, so a missing refusal shows up as a mismatch.
InvalidOperation Catch(std::function<void()> const& call)
{
    try {
        call();
    } catch (qe::Guard::CInvalidOperationException const& e) {
        return {e.get_value("InvalidOperationName").as_wstring(), e.get_value("Description").as_wstring(),
                e.get_value("SourceFunction").as_string()};
    }
    return {L"<no error>", L"", ""};
}

// The bytes i * 7 + 3, wrapping at 256.
Bytes BytePattern(std::size_t size)
{
    Bytes out(size);
    // 7 and 256 share no factor, so the pattern repeats only after 256 bytes: index 36 gives 255,
    // index 37 gives 262, stored as 6. A 128-byte chunk read twice or skipped therefore changes
    // the joined bytes.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

TEST(QuornelReadStream, ReadsInChunksToTheEndAndRewinds)
{
    Bytes const content = BytePattern(300);
    SmartPtr<CQuornelReadStream> const stream(
        new CQuornelReadStream(velix::data::CreateMemoryReadStream(content.data(), content.size())));
    // Smaller than the 300 bytes and no divisor of them, so the loop needs several reads and a
    // partial one at the end: 128, 128 and 44 when each read fills what it can.
    std::uint8_t buffer[128];
    EXPECT_EQ(stream->Read(buffer, 0), 0u);
    EXPECT_EQ(stream->Read(nullptr, 128), 0u);
    EXPECT_EQ(stream->GetPos(), 0u) << "reading nothing keeps the position";

    Bytes joined;
    std::uint32_t read = 0;
    while ((read = stream->Read(buffer, sizeof buffer)) != 0)
        joined.insert(joined.end(), buffer, buffer + read);
    EXPECT_EQ(joined, content);
    EXPECT_EQ(stream->GetPos(), 300u);
    EXPECT_EQ(stream->GetSize(), 300u);
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 0u);

    // Tried at position 300, so that the check after it can tell a refused move from one that was
    // carried out and then reported.
    InvalidOperation const refused = Catch([&] { stream->SetPos(1); });
    EXPECT_EQ(refused.name, L"SetPos");
    EXPECT_EQ(refused.description, QuornelText(velix::msg::ReadStreamRewindOnly));
    EXPECT_EQ(refused.function, "CQuornelReadStream::SetPos");
    EXPECT_EQ(stream->GetPos(), 300u);

    stream->SetPos(0);
    EXPECT_EQ(stream->GetPos(), 0u);
    // An ASSERT, because after a short read the buffer would still hold bytes of the earlier loop
    // and the comparison below would mean nothing.
    ASSERT_EQ(stream->Read(buffer, 10), 10u);
    EXPECT_EQ(Bytes(buffer, buffer + 10), Bytes(content.begin(), content.begin() + 10)) << "starts again at byte 0";
    EXPECT_FALSE(stream->IsWriteable());
    EXPECT_TRUE(stream->IsValid());
    EXPECT_EQ(stream->GetBuffer(), nullptr);
}

TEST(QuornelStreams, RefusedDirectionsAndNullStream)
{
    Bytes const content = BytePattern(4);
    SmartPtr<CQuornelReadStream> const reader(
        new CQuornelReadStream(velix::data::CreateMemoryReadStream(content.data(), content.size())));
    SmartPtr<CQuornelWriteStream> const writer(new CQuornelWriteStream(velix::data::CreateMemoryWriteStream()));
    std::uint8_t byte = 0;
    // The calls capture reader, writer and byte by reference, so those must be declared before the
    // table and outlive it. The message is an id, looked up in the library's own string table when
    // compared, so the wording is not repeated here.
    struct Case {
        std::function<void()> call;
        wchar_t const* name;
        unsigned message;
        char const* function;
    } const cases[] = {
        {[&] { reader->Write(&byte, 1); }, L"Write", velix::msg::ReadStreamNotWritable, "CQuornelReadStream::Write"},
        {[&] { writer->Read(&byte, 1); }, L"Read", velix::msg::WriteStreamNotReadable, "CQuornelWriteStream::Read"},
        {[&] { writer->SetPos(5); }, L"SetPos", velix::msg::WriteStreamRewindOnly, "CQuornelWriteStream::SetPos"},
    };
    for (Case const& c : cases) {
        InvalidOperation const e = Catch(c.call);
        EXPECT_EQ(e.name, c.name) << c.function;
        EXPECT_EQ(e.description, QuornelText(c.message)) << c.function;
        EXPECT_EQ(e.function, c.function);
    }
    try {
        // The constructor itself has to throw: the failure below is reached only when it returned
        // and the object exists.
        CQuornelReadStream const none(nullptr);
        ADD_FAILURE() << "a null stream was taken";
    } catch (qe::Guard::CArgumentException const& e) {
        EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"spStream");
    }
}

TEST(QuornelWriteStream, CountsWhatItWritesAndRewinds)
{
    // Kept apart from the adapter so that the adapter's own count and the bytes that really
    // reached the wrapped stream can be checked separately.
    SmartPtr<velix::data::IMemoryWriteStream> const target = velix::data::CreateMemoryWriteStream();
    SmartPtr<CQuornelWriteStream> const stream(new CQuornelWriteStream(target));
    Bytes const content = BytePattern(50);
    EXPECT_EQ(stream->Write(nullptr, 5), 0u);
    EXPECT_EQ(stream->Write(content.data(), 0), 0u);
    EXPECT_EQ(target->GetSize(), 0u) << "nothing reached the wrapped stream";
    EXPECT_EQ(stream->Write(content.data(), 50), 50u);
    EXPECT_EQ(stream->GetPos(), 50u);
    EXPECT_EQ(stream->GetSize(), 50u);
    stream->SetPos(0);
    EXPECT_EQ(stream->GetPos(), 0u);
    EXPECT_TRUE(stream->IsWriteable());
    EXPECT_TRUE(stream->IsValid());
}

// A task joins a received frame into the write adapter and refuses the read adapter.
TEST(QuornelStreams, TaskJoinTakesOnlyTheWriteAdapter)
{
    // ReadFile reports no error for a file it can't open; it returns an empty string, and the
    // frames below would be built from no bytes.
    std::string const raw = quornel_test::ReadFile(std::string(VELIX_ZEMP_DATA) + "/multi_small_2.bin");
    Bytes const frameBytes(raw.begin(), raw.end()); // 100 body bytes of 274, at offset 74
    SmartPtr<velix::data::IMemoryWriteStream> const target = velix::data::CreateMemoryWriteStream();
    SmartPtr<CQuornelWriteStream> const writer(new CQuornelWriteStream(target));
    CZempTask joined(writer, 2);
    // Offset and full size are set before the frame is appended. They fit the frame: 74 + 100 =
    // 174, which lies within 274. The writer's position afterwards is 100 and not 174, since it
    // counts the bytes written and not their place in the body.
    joined.SetFrameOffset(74);
    joined.SetBodyFullSize(274);
    joined.AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(frameBytes, 2)));
    EXPECT_EQ(writer->GetPos(), 100u);
    EXPECT_EQ(target->GetSize(), 100u);

    Bytes const content = BytePattern(10);
    SmartPtr<CQuornelReadStream> const reader(
        new CQuornelReadStream(velix::data::CreateMemoryReadStream(content.data(), content.size())));
    // Same offset, size and frame bytes as for the accepted task, so the stream adapter is the one
    // thing that differs and the refusal must come from it.
    CZempTask refused(reader, 2);
    refused.SetFrameOffset(74);
    refused.SetBodyFullSize(274);
    InvalidOperation const e =
        Catch([&] { refused.AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(frameBytes, 2))); });
    // The expected description is the text of a condition, not a message from the string table.
    EXPECT_EQ(e.description, L"!m_spStream->IsWriteable()");
}

} // namespace
