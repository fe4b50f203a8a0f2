// Joins arbitrary received frames into a task, as the receive side does with
// the frames of one answer: whatever is refused, the stream never takes more
// than the task's full size, and that never exceeds the join limit.

#include <cstddef>
#include <cstdint>

#include "../tests/zemp_test_stream.h"
#include "ko/exceptions.h"
#include "quornel/zemp_task.h"
#include "zemp_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    SmartPtr<quornel_test::CTestZempStream> const stream(new quornel_test::CTestZempStream);
    CZempTask task(stream, 2);
    for (auto const& image : zemp_fuzz::Frames(data, size)) {
        try {
            task.AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(image, 2)));
        } catch (EGeneric const&) {
            break; // the receive side drops the answer at its first refused frame
        }
        if (stream->m_content.size() > task.GetBodyFullSize() || task.GetBodyFullSize() > ZEMP_JOIN_LIMIT) {
            if (!stream->m_content.empty())
                __builtin_trap();
        }
    }
    return 0;
}
