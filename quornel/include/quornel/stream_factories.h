#pragma once
// Where streams come from: the factory the container and the codecs are given,
// the same six operations as free functions, and the tests of what a read
// stream is.

#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"
#include "quornel/data_streams.h"

namespace velix::data {

struct IStreamFactories : virtual SmartPtrObj {
    // Nothing is opened until the stream is used.
    virtual SmartPtr<IFileReadStream> CreateFileReadStream(std::wstring const& path) = 0;
    // Over a copy of the text (two bytes per UTF-16 unit), at position 0.
    virtual SmartPtr<IStringReadStream> CreateStringReadStream(std::wstring const& text) = 0;
    // Over a copy of the bytes, at position 0.
    virtual SmartPtr<IMemoryReadStream> CreateMemoryReadStream(void const* data, std::uint64_t size) = 0;
    virtual SmartPtr<IFileWriteStream> CreateFileWriteStream(std::wstring const& path) = 0;
    virtual SmartPtr<IStringWriteStream> CreateStringWriteStream() = 0;
    virtual SmartPtr<IMemoryWriteStream> CreateMemoryWriteStream() = 0;
};

SmartPtr<IStreamFactories> CreateStreamFactories();

SmartPtr<IFileReadStream> CreateFileReadStream(std::wstring const& path);
SmartPtr<IStringReadStream> CreateStringReadStream(std::wstring const& text);
SmartPtr<IMemoryReadStream> CreateMemoryReadStream(void const* data, std::uint64_t size);
SmartPtr<IFileWriteStream> CreateFileWriteStream(std::wstring const& path);
SmartPtr<IStringWriteStream> CreateStringWriteStream();
SmartPtr<IMemoryWriteStream> CreateMemoryWriteStream();

// The stream's face of that kind in result, or empty when it is of another
// kind; true when the stream is of that kind or is itself empty.
bool QueryFileReadStream(SmartPtr<IReadStream> const& stream, SmartPtr<IFileReadStream>& result);
bool QueryStringReadStream(SmartPtr<IReadStream> const& stream, SmartPtr<IStringReadStream>& result);
bool QueryMemoryReadStream(SmartPtr<IReadStream> const& stream, SmartPtr<IMemoryReadStream>& result);

} // namespace velix::data
