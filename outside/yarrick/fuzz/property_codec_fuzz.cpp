// Stored attribute values decoded as each property of the vocabulary: the
// first byte picks the property, the rest is the value. Whatever decodes must
// encode back to a value that decodes to the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "property_codec.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    auto const& vocabulary = Yarrick2::detail::Vocabulary();
    Yarrick2::detail::PropertyDef const& def = vocabulary[data[0] % vocabulary.size()];
    std::string const bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    try {
        _value_t const value = Yarrick2::detail::DecodeProperty(def, bytes);
        std::string const again = Yarrick2::detail::EncodeProperty(def, value);
        _value_t const back = Yarrick2::detail::DecodeProperty(def, again);
        if (Yarrick2::detail::EncodeProperty(def, back) != again)
            __builtin_trap();
    } catch (EGeneric const&) {
        // A malformed value is refused, which is what is asked.
    }
    return 0;
}
