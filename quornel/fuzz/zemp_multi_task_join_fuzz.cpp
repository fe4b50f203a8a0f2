// Joins arbitrary received frames into a multi-task: whatever is refused, no
// part stream takes more than its part's full size, and the parts together
// never take more than the multi-task's full size.

#include <cstddef>
#include <cstdint>

#include "../tests/zemp_test_stream.h"
#include "ko/exceptions.h"
#include "quornel/zemp_multi_task.h"
#include "zemp_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quornel_test::CTestStreamFactory factory;
    SmartPtr<CZempMultiTask> const multi(new CZempMultiTask(&factory, 2));
    for (auto const& image : zemp_fuzz::Frames(data, size)) {
        try {
            multi->AppendFrame(SmartPtr<IZempFrame>(new CZempFrame(image, 2)));
        } catch (EGeneric const&) {
            break;
        }
    }
    std::uint64_t total = 0;
    std::size_t i = 0;
    for (SmartPtr<IZempTask> part; (part = multi->PopTask()); ++i) {
        if (i >= factory.m_streams.size() || factory.m_streams[i]->m_content.size() > part->GetBodyFullSize())
            __builtin_trap();
        total += ZEMP_HEADER_SIZE + factory.m_streams[i]->m_content.size();
    }
    if (total > multi->GetBodyFullSize() || multi->GetBodyFullSize() > ZEMP_JOIN_LIMIT) {
        if (total > 0)
            __builtin_trap();
    }
    return 0;
}
