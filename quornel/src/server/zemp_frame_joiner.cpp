// Reading client packets and joining the frames of one task.

#include "zemp_frame_joiner.h"

#include <cstring>

#include "zemp_spool_stream.h"

namespace velix::network::server {

DWORD ReadZempPacket(BYTE const* data, DWORD size, std::uint64_t maxFrameBody, std::uint64_t maxTaskBytes,
                     ZempPacketView& view)
{
    if (data == nullptr || size < ZEMP_HEADER_SIZE)
        return ZEMP_ERROR_INVALID_PARAMETER;
    std::memcpy(&view.header, data, ZEMP_HEADER_SIZE);
    ZempHeader const& h = view.header;
    DWORD const body = size - ZEMP_HEADER_SIZE;
    if (std::memcmp(h.m_Magic, "ZEMP", 4) != 0 || h.m_wSize != ZEMP_HEADER_SIZE)
        return ZEMP_ERROR_INVALID_PARAMETER;
    // A header-only packet may carry any frame size the sender's task had;
    // a body must be exactly what the header says.
    if (body != 0 && h.m_dwBodyFrameSize != body)
        return ZEMP_ERROR_INVALID_PARAMETER;
    if (body > maxFrameBody || h.m_qwBodyFullSize > maxTaskBytes || body > h.m_qwBodyFullSize)
        return ZEMP_ERROR_INVALID_PARAMETER;
    view.body = body ? data + ZEMP_HEADER_SIZE : nullptr;
    view.bodySize = body;
    return 0;
}

CZempFrameJoiner::CZempFrameJoiner(std::uint64_t fullSize, std::uint64_t spoolThreshold)
    : m_full(fullSize), m_stream(new CZempSpoolStream(spoolThreshold))
{
}

CZempFrameJoiner::~CZempFrameJoiner() = default;

DWORD CZempFrameJoiner::Append(BYTE const* body, DWORD size)
{
    if (size == 0)
        return 0;
    // Compared by subtraction, so no sum wraps round.
    if (body == nullptr || size > m_full - m_joined)
        return ZEMP_ERROR_INVALID_PARAMETER;
    if (m_stream->Write(body, size) != size)
        return ZEMP_ERROR_INVALID_PARAMETER;
    m_joined += size;
    return 0;
}

std::vector<BYTE> CZempFrameJoiner::TakeBody() { return m_stream->TakeContent(); }

bool SplitZempMultiBody(std::vector<BYTE> const& body, std::vector<ZempPart>& parts)
{
    parts.clear();
    std::size_t pos = 0;
    while (pos < body.size()) {
        if (body.size() - pos < ZEMP_HEADER_SIZE)
            return false;
        ZempPart part;
        std::memcpy(&part.header, body.data() + pos, ZEMP_HEADER_SIZE);
        pos += ZEMP_HEADER_SIZE;
        if (std::memcmp(part.header.m_Magic, "ZEMP", 4) != 0 || part.header.m_qwBodyFullSize > body.size() - pos)
            return false;
        std::size_t const n = static_cast<std::size_t>(part.header.m_qwBodyFullSize);
        part.body.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                         body.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        parts.push_back(std::move(part));
    }
    return true;
}

} // namespace velix::network::server
