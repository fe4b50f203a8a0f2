// A frame: a header and at most one frame size of body bytes, the unit of one
// HTTP body.

#include "quornel/zemp_frame.h"

#include <cstring>

#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

CZempFrame::CZempFrame(std::vector<std::uint8_t> const& vecBuffer, std::uint16_t version)
    : CZempAbstractPacket(version)
{
    if (vecBuffer.empty())
        qe::Guard::ThrowNullArgumentException(L"vecBuffer", QE_THROW_PLACE("CZempFrame::CZempFrame"));
    CZempAbstractPacket::CopyBufferToHeader(vecBuffer);
    std::uint64_t const body = vecBuffer.size() - ZEMP_HEADER_SIZE;
    // A peer's header that gives fewer body bytes than follow it does not
    // describe this frame; joining it would take bytes the sender never
    // counted. Frames cut here always carry at most their header's size.
    if (body > m_header.m_dwBodyFrameSize)
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(velix::msg::FrameBodyLongerThanHeader, body, std::uint32_t{m_header.m_dwBodyFrameSize}),
            QE_THROW_PLACE("CZempFrame::CZempFrame"));
    m_buffer = vecBuffer;
    m_header.m_dwBodyFrameSize = static_cast<std::uint32_t>(body);
    SyncImage();
}

std::uint8_t const* CZempFrame::GetBody()
{
    return m_buffer.size() > ZEMP_HEADER_SIZE ? m_buffer.data() + ZEMP_HEADER_SIZE : nullptr;
}

std::uint64_t CZempFrame::GetBodySize() { return m_buffer.size() - ZEMP_HEADER_SIZE; }
std::vector<std::uint8_t> const& CZempFrame::GetBuffer() { return m_buffer; }

bool CZempFrame::IsLastFrame()
{
    // An offset near the top of the range must not wrap round to look short.
    std::uint64_t const offset = GetFrameOffset();
    std::uint64_t const full = GetBodyFullSize();
    std::uint64_t const frame = GetBodyFrameSize();
    return offset >= full || frame >= full - offset;
}

void CZempFrame::SyncImage() { std::memcpy(m_buffer.data(), &m_header, ZEMP_HEADER_SIZE); }

// Only the field a setter changed reaches the image: the offset that
// SetErrorTask resets stays as it was received.
#define SYNC_FIELD(field) \
    std::memcpy(m_buffer.data() + offsetof(ZempHeader, field), \
                reinterpret_cast<std::uint8_t const*>(&m_header) + offsetof(ZempHeader, field), sizeof m_header.field)

void CZempFrame::SetSessionId(GUID const& id)
{
    CZempAbstractPacket::SetSessionId(id);
    SYNC_FIELD(m_guidSessionId);
}

void CZempFrame::SetTaskId(GUID const& id)
{
    CZempAbstractPacket::SetTaskId(id);
    SYNC_FIELD(m_guidTaskId);
}

void CZempFrame::SetType(std::uint16_t type)
{
    CZempAbstractPacket::SetType(type);
    SYNC_FIELD(m_wType);
}

void CZempFrame::SetDataType(std::uint16_t type)
{
    CZempAbstractPacket::SetDataType(type);
    SYNC_FIELD(m_wDataType);
}

void CZempFrame::SetCommandId(std::uint16_t id)
{
    CZempAbstractPacket::SetCommandId(id);
    SYNC_FIELD(m_wCommandId);
}

void CZempFrame::SetBodyFullSize(std::uint64_t size)
{
    CZempAbstractPacket::SetBodyFullSize(size);
    SYNC_FIELD(m_qwBodyFullSize);
}

void CZempFrame::SetBodyFrameSize(std::uint32_t size)
{
    CZempAbstractPacket::SetBodyFrameSize(size);
    SYNC_FIELD(m_dwBodyFrameSize);
}

void CZempFrame::CopyBufferToHeader(std::vector<std::uint8_t> const& vecBuffer)
{
    CZempAbstractPacket::CopyBufferToHeader(vecBuffer);
    SyncImage();
}

void CZempFrame::UpdateTimeLabel()
{
    CZempAbstractPacket::UpdateTimeLabel();
    SYNC_FIELD(m_ftLabel);
}

#undef SYNC_FIELD
