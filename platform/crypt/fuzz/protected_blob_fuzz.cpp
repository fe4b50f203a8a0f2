// Feeds arbitrary bytes to the reader of data-protection blobs.

#include <cstddef>
#include <cstdint>

#include "../src/protected_blob.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    platform::detail::BlobView view;
    if (platform::detail::ParseBlob(data, size, view)) {
        // Whatever it accepts lies within the input.
        std::uint8_t const* const end = data + size;
        if (view.description + view.descriptionBytes > end || view.sealed + view.sealedBytes > end ||
            view.tag + 16 != end)
            __builtin_trap();
    }
    return 0;
}
