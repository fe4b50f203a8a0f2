// Feeds arbitrary bytes to the dump reader; it must refuse them or read them,
// never read past them.

#include <cstddef>
#include <cstdint>

#include "platform/dump_file.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (auto const dump = platform::DecodeDump(data, size)) {
        // What was read must encode again without trouble.
        platform::EncodeDump(*dump);
    }
    return 0;
}
