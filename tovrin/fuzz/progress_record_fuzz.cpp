// The progress map's record reader over any bytes of a map. The text never
// exceeds its bound or what the bytes can hold, and a record is present
// exactly when the flags word is non-zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tovrin/progress_record.h"

namespace {

[[noreturn]] void ProgressRecordFinding(char const* what)
{
    std::fputs("progress_record: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<unsigned char> const map(data, data + std::min(size, Tovrin::kProgressMapSize));
    Tovrin::ProgressRecord const record = Tovrin::ReadProgressRecord(map.data(), map.size());
    if (map.size() < Tovrin::kProgressTextOffset) {
        if (record.present)
            ProgressRecordFinding("a record without a whole header");
        return 0;
    }
    bool const flagged = map[0] != 0 || map[1] != 0 || map[2] != 0 || map[3] != 0;
    if (record.present != flagged)
        ProgressRecordFinding("presence does not follow the flags");
    std::size_t const room = (map.size() - Tovrin::kProgressTextOffset) / 2;
    if (record.text.size() > std::min(room, Tovrin::kProgressTextMax))
        ProgressRecordFinding("text longer than the map holds");
    return 0;
}
