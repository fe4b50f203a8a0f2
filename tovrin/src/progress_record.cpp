#include "tovrin/progress_record.h"

#include <algorithm>
#include <string>

#include "platform/utf16.h"

namespace Tovrin {

namespace {

std::uint32_t U32(unsigned char const* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

} // namespace

ProgressRecord ReadProgressRecord(unsigned char const* bytes, std::size_t size)
{
    ProgressRecord record;
    if (bytes == nullptr || size < kProgressTextOffset)
        return record;
    record.flags = U32(bytes);
    if (record.flags == 0)
        return record;
    record.present = true;
    record.code = U32(bytes + 4);
    std::size_t const limit = std::min(kProgressTextMax, (size - kProgressTextOffset) / 2);
    std::u16string units;
    for (std::size_t i = 0; i < limit; ++i) {
        unsigned char const* at = bytes + kProgressTextOffset + 2 * i;
        char16_t const unit = static_cast<char16_t>(at[0] | at[1] << 8);
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    record.text = platform::FromUtf16(units);
    return record;
}

} // namespace Tovrin
