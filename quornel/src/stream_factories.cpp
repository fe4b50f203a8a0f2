#include "quornel/stream_factories.h"

#include "streams.h"

namespace velix::data {

SmartPtr<IFileReadStream> CStreamFactories::CreateFileReadStream(std::wstring const& path)
{
    return SmartPtr<IFileReadStream>(new CFileStream(path, false));
}

SmartPtr<IStringReadStream> CStreamFactories::CreateStringReadStream(std::wstring const& text)
{
    return SmartPtr<IStringReadStream>(new CStringStream(text));
}

SmartPtr<IMemoryReadStream> CStreamFactories::CreateMemoryReadStream(void const* data, std::uint64_t size)
{
    return SmartPtr<IMemoryReadStream>(new CMemoryStream(data, size));
}

SmartPtr<IFileWriteStream> CStreamFactories::CreateFileWriteStream(std::wstring const& path)
{
    return SmartPtr<IFileWriteStream>(new CFileStream(path, true));
}

SmartPtr<IStringWriteStream> CStreamFactories::CreateStringWriteStream()
{
    return SmartPtr<IStringWriteStream>(new CStringStream());
}

SmartPtr<IMemoryWriteStream> CStreamFactories::CreateMemoryWriteStream()
{
    return SmartPtr<IMemoryWriteStream>(new CMemoryStream());
}

SmartPtr<IStreamFactories> CreateStreamFactories() { return SmartPtr<IStreamFactories>(new CStreamFactories()); }

SmartPtr<IFileReadStream> CreateFileReadStream(std::wstring const& path)
{
    return CStreamFactories().CreateFileReadStream(path);
}

SmartPtr<IStringReadStream> CreateStringReadStream(std::wstring const& text)
{
    return CStreamFactories().CreateStringReadStream(text);
}

SmartPtr<IMemoryReadStream> CreateMemoryReadStream(void const* data, std::uint64_t size)
{
    return CStreamFactories().CreateMemoryReadStream(data, size);
}

SmartPtr<IFileWriteStream> CreateFileWriteStream(std::wstring const& path)
{
    return CStreamFactories().CreateFileWriteStream(path);
}

SmartPtr<IStringWriteStream> CreateStringWriteStream() { return CStreamFactories().CreateStringWriteStream(); }

SmartPtr<IMemoryWriteStream> CreateMemoryWriteStream() { return CStreamFactories().CreateMemoryWriteStream(); }

namespace {

template <class Face>
bool Query(SmartPtr<IReadStream> const& stream, SmartPtr<Face>& result)
{
    result = smart_cast<Face>(stream);
    return !stream || result;
}

} // namespace

bool QueryFileReadStream(SmartPtr<IReadStream> const& stream, SmartPtr<IFileReadStream>& result)
{
    return Query(stream, result);
}

bool QueryStringReadStream(SmartPtr<IReadStream> const& stream, SmartPtr<IStringReadStream>& result)
{
    return Query(stream, result);
}

bool QueryMemoryReadStream(SmartPtr<IReadStream> const& stream, SmartPtr<IMemoryReadStream>& result)
{
    return Query(stream, result);
}

} // namespace velix::data
