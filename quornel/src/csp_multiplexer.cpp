#include <algorithm>
#include <cstring>

#include "csp_container_impl.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

namespace velix::data {

namespace {

// The largest part the 16-bit length fields can describe.
constexpr std::uint64_t kLargestPart = 0xFFFF;

void PutLe(std::uint8_t* bytes, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(std::uint8_t const* bytes, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

} // namespace

// ----- CCSPHeader

CCSPHeader::CCSPHeader(SmartPtr<IReadStream> const& spData, SmartPtr<IReadStream> const& spOptions,
                       SmartPtr<IReadStream> const& spStreamID)
{
    char const* const function = "velix::data::CCSPHeader::CCSPHeader";
    m_optionsLength = spOptions ? static_cast<std::uint16_t>(spOptions->GetSize()) : 0;
    m_streamIdLength = spStreamID ? static_cast<std::uint16_t>(spStreamID->GetSize()) : 0;
    if (!spData)
        qe::Guard::ThrowNullArgumentException(L"spData", QE_THROW_PLACE(function));
    m_dataLength = spData->GetSize();

    SmartPtr<IFileReadStream> file;
    SmartPtr<IStringReadStream> text;
    SmartPtr<IMemoryReadStream> memory;
    if (QueryFileReadStream(spData, file) && file)
        m_dataType = File;
    else if (QueryStringReadStream(spData, text) && text)
        m_dataType = String;
    else if (QueryMemoryReadStream(spData, memory) && memory)
        m_dataType = Memory;
    else
        qe::Guard::ThrowArgumentException(L"spData unknown stream type", QE_THROW_PLACE(function));
}

void CCSPHeader::ToBytes(std::uint8_t* bytes) const
{
    PutLe(bytes + 0, m_magic, 4);
    PutLe(bytes + 4, m_version, 2);
    PutLe(bytes + 6, m_reserved, 2);
    PutLe(bytes + 8, m_optionsLength, 2);
    PutLe(bytes + 10, m_streamIdLength, 2);
    PutLe(bytes + 12, m_dataType, 4);
    PutLe(bytes + 16, m_dataLength, 8);
}

CCSPHeader CCSPHeader::FromBytes(std::uint8_t const* bytes)
{
    CCSPHeader header;
    header.m_magic = static_cast<std::uint32_t>(GetLe(bytes + 0, 4));
    header.m_version = static_cast<std::uint16_t>(GetLe(bytes + 4, 2));
    header.m_reserved = static_cast<std::uint16_t>(GetLe(bytes + 6, 2));
    header.m_optionsLength = static_cast<std::uint16_t>(GetLe(bytes + 8, 2));
    header.m_streamIdLength = static_cast<std::uint16_t>(GetLe(bytes + 10, 2));
    header.m_dataType = static_cast<std::uint32_t>(GetLe(bytes + 12, 4));
    header.m_dataLength = GetLe(bytes + 16, 8);
    return header;
}

// ----- CCSPMultiplexer::CCSPItem

namespace {

// Reads what one part still lacks, or as much of it as the buffer takes. A
// stream gives fewer bytes than asked only at its end, so fewer here means the
// part's stream is shorter than its size said; more means it is longer. Either
// would shift every later byte of the container, so both end the read.
std::uint64_t ReadPart(IReadStream& stream, std::uint8_t* buffer, std::uint64_t ask, std::uint64_t lacking,
                       wchar_t const* operation)
{
    std::uint64_t const got = stream.Read(buffer, ask);
    if (got < std::min(ask, lacking) || got > lacking)
        qe::Guard::ThrowInvalidOperationException(operation, LoadResourceString(velix::msg::ContainerStreamLengthDiffers),
                                                  QE_THROW_PLACE("velix::data::CCSPMultiplexer::CCSPItem::Read"));
    return got;
}

} // namespace

std::uint64_t CCSPMultiplexer::CCSPItem::Read(std::uint8_t* buffer, std::uint64_t count)
{
    char const* const function = "velix::data::CCSPMultiplexer::CCSPItem::Read";
    std::uint64_t n = 0;
    if (m_position == 0) {
        if (count < CCSPHeader::kSize)
            qe::Guard::ThrowArgumentException(L"buffer too small", QE_THROW_PLACE(function));
        m_header = CCSPHeader(m_spData, m_spOptions, m_spStreamID);
        // The container's size was told from the lengths the item had when it
        // was added; a stream that changed since would make it lie.
        if (m_header.ItemLength() != m_length)
            qe::Guard::ThrowInvalidOperationException(L"invalid read data",
                                                      LoadResourceString(velix::msg::ContainerStreamLengthDiffers),
                                                      QE_THROW_PLACE(function));
        m_header.ToBytes(buffer);
        n = CCSPHeader::kSize;
    }
    std::uint64_t const optionsEnd = CCSPHeader::kSize + m_header.m_optionsLength;
    std::uint64_t const streamIdEnd = optionsEnd + m_header.m_streamIdLength;
    if (n < count && m_position + n < optionsEnd) {
        // The options part is limited to what it lacks: an options stream of
        // any kind may hold more than the low 16 bits of its size said.
        std::uint64_t const lacking = optionsEnd - (m_position + n);
        n += ReadPart(*m_spOptions, buffer + n, std::min(count - n, lacking), lacking, L"invalid read options data");
    }
    if (n < count && m_position + n < streamIdEnd) {
        std::uint64_t const lacking = streamIdEnd - (m_position + n);
        n += ReadPart(*m_spStreamID, buffer + n, std::min(count - n, lacking), lacking, L"invalid read stream id data");
    }
    if (n < count && m_position + n < m_header.ItemLength()) {
        // Asked for all the buffer takes, so that a file stream meets its end
        // and closes its file.
        std::uint64_t const lacking = m_header.ItemLength() - (m_position + n);
        n += ReadPart(*m_spData, buffer + n, count - n, lacking, L"invalid read data");
    }
    if (n > count)
        qe::Guard::ThrowInvalidOperationException(L"bytesReaded > buffSize", QE_THROW_PLACE(function));
    m_position += n;
    return n;
}

// ----- CCSPMultiplexer

CCSPMultiplexer::CCSPMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories)
    : m_spStreamFactories(spStreamFactories)
{
}

std::uint64_t CCSPMultiplexer::GetSize() { return m_totalLength; }

void CCSPMultiplexer::Reset()
{
    m_position = 0;
    m_currentStart = 0;
    m_current = 0;
    for (CCSPItem& item : m_items) {
        item.m_position = 0;
        item.m_spData->Reset();
        if (item.m_spOptions)
            item.m_spOptions->Reset();
        item.m_spStreamID->Reset();
    }
}

std::uint64_t CCSPMultiplexer::Read(void* buffer, std::uint64_t count)
{
    auto* const bytes = static_cast<std::uint8_t*>(buffer);
    std::uint64_t sum = 0;
    if (!bytes)
        return 0;
    while (sum < count && m_current < m_items.size()) {
        CCSPItem& item = m_items[m_current];
        sum += item.Read(bytes + sum, count - sum);
        // An item that is not finished has filled the buffer.
        if (!item.Finished())
            continue;
        ++m_current;
        m_currentStart = m_position + sum;
        // The next header needs 24 bytes of buffer at once.
        if (count - sum < CCSPHeader::kSize)
            break;
    }
    m_position += sum;
    return sum;
}

SmartPtr<IReadStream> CCSPMultiplexer::Clone()
{
    qe::Guard::ThrowNotImplementedException(L"[velix::data::CCSPMultiplexer::Clone] ",
                                            QE_THROW_PLACE("velix::data::CCSPMultiplexer::Clone"));
}

void CCSPMultiplexer::AddItem(std::wstring const& name, SmartPtr<IReadStream> const& spData,
                              SmartPtr<IReadStream> const& spOptions)
{
    char const* const function = "velix::data::CCSPMultiplexer::AddItem";
    CCSPItem item;
    item.m_spStreamID = m_spStreamFactories->CreateStringReadStream(name);
    item.m_spData = spData;
    item.m_spOptions = spOptions;
    if (!item.m_spStreamID)
        qe::Guard::ThrowNullArgumentException(L"m_spStreamID", QE_THROW_PLACE(function));
    if (!item.m_spData)
        qe::Guard::ThrowNullArgumentException(L"spData", QE_THROW_PLACE(function));
    // A longer part would travel with its length cut to 16 bits.
    std::uint64_t const streamIdSize = item.m_spStreamID->GetSize();
    std::uint64_t const optionsSize = spOptions ? spOptions->GetSize() : 0;
    if (streamIdSize > kLargestPart)
        qe::Guard::ThrowArgumentException(L"name", LoadResourceString(velix::msg::ContainerPartTooLong),
                                          QE_THROW_PLACE(function));
    if (optionsSize > kLargestPart)
        qe::Guard::ThrowArgumentException(L"spOptions", LoadResourceString(velix::msg::ContainerPartTooLong),
                                          QE_THROW_PLACE(function));
    item.m_length = CCSPHeader::kSize + optionsSize + streamIdSize + spData->GetSize();
    m_totalLength += item.m_length;
    m_items.push_back(std::move(item));
}

void CCSPMultiplexer::Dispose()
{
    for (CCSPItem& item : m_items) {
        if (item.m_spOptions)
            item.m_spOptions->Dispose();
        item.m_spStreamID->Dispose();
        item.m_spData->Dispose();
    }
}

// ----- CCSPMultiplexerFactories

SmartPtr<ICSPMultiplexer> CCSPMultiplexerFactories::CreateMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories)
{
    return CreateCSPMultiplexer(spStreamFactories);
}

SmartPtr<ICSPMultiplexer> CCSPMultiplexerFactories::CreateMultiplexer() { return CreateCSPMultiplexer(m_spStreamFactories); }

SmartPtr<ICSPDemultiplexer> CCSPMultiplexerFactories::CreateDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                                          std::wstring const& folder)
{
    return CreateCSPDemultiplexer(spStreamFactories, folder, m_limits);
}

SmartPtr<ICSPDemultiplexer> CCSPMultiplexerFactories::CreateDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories)
{
    return CreateCSPDemultiplexer(spStreamFactories, m_tempFolder, m_limits);
}

SmartPtr<ICSPDemultiplexer> CCSPMultiplexerFactories::CreateDemultiplexer()
{
    return CreateCSPDemultiplexer(m_spStreamFactories, m_tempFolder, m_limits);
}

// ----- free functions

SmartPtr<ICSPMultiplexer> CreateCSPMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories)
{
    return SmartPtr<ICSPMultiplexer>(
        new CCSPMultiplexer(spStreamFactories ? spStreamFactories : CreateStreamFactories()));
}

SmartPtr<ICSPMultiplexerFactories> CreateCSPMultiplexerFactories(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                                 std::wstring const& tempFolder,
                                                                 CCSPLimits const& limits)
{
    return SmartPtr<ICSPMultiplexerFactories>(new CCSPMultiplexerFactories(spStreamFactories, tempFolder, limits));
}

} // namespace velix::data
