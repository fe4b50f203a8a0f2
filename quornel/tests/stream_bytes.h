#pragma once
// Bytes into and out of the messaging library's streams, as the tests hand
// them over and read them back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"

namespace quornel_test {

// All of the stream from its start, which it is left at again. A file stream
// starts over after a short read: reading stops at the first one.
inline std::string ReadAll(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::string bytes;
    char buffer[65536];
    stream->Reset();
    for (std::uint64_t n = sizeof buffer; n == sizeof buffer;) {
        n = stream->Read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    stream->Reset();
    return bytes;
}

inline SmartPtr<velix::data::IReadStream> Memory(std::string const& bytes)
{
    return SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream(bytes.data(), bytes.size()));
}

// The bytes of the pattern the codec script writes: (i * 7 + 3) mod 251.
inline std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i % 251 * 7 + 3) % 251);
    return bytes;
}

} // namespace quornel_test
