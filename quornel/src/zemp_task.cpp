// A task: cut into frames on the way out, joined from frames on the way in.

#include "quornel/zemp_task.h"

#include <string>

#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"
#include "zemp_join.h"

namespace zemp {

void CheckFrameFits(IZempFrame& frame, std::uint64_t joined, std::uint64_t fullSize, char const* function)
{
    std::uint64_t const body = frame.GetBodyFrameSize();
    if (body > frame.GetBodySize())
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(velix::msg::FrameBodyLongerThanHeader, frame.GetBodySize(), body),
            QE_THROW_PLACE(function));
    if (fullSize > ZEMP_JOIN_LIMIT)
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(velix::msg::FrameFullSizeOverLimit, fullSize, ZEMP_JOIN_LIMIT),
            QE_THROW_PLACE(function));
    std::uint64_t const offset = frame.GetFrameOffset();
    std::uint64_t const ownFull = frame.GetBodyFullSize();
    // Compared by subtraction, so no sum wraps round.
    if (offset > ownFull || body > ownFull - offset)
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(velix::msg::FrameBeyondFullSize, offset, body, ownFull), QE_THROW_PLACE(function));
    if (joined > fullSize || body > fullSize - joined)
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(velix::msg::FrameBeyondFullSize, joined, body, fullSize),
            QE_THROW_PLACE(function));
}

} // namespace zemp

CZempTask::CZempTask(SmartPtr<IZempStream> const& spStream, std::uint16_t version)
    : CZempAbstractPacket(version), m_spStream(spStream)
{
    m_header.m_qwBodyFullSize = m_spStream ? m_spStream->GetSize() : 0;
}

bool CZempTask::HasStream() { return static_cast<bool>(m_spStream); }
SmartPtr<IZempStream> CZempTask::GetStream() { return m_spStream; }

void CZempTask::SetStream(SmartPtr<IZempStream> const& spStream)
{
    if (!spStream)
        qe::Guard::ThrowNullArgumentException(L"spStream", QE_THROW_PLACE("CZempTask::SetStream"));
    m_spStream = spStream;
    static_cast<IZempAbstractPacket&>(*this).SetBodyFullSize(m_spStream->GetSize());
}

void CZempTask::CloseStream()
{
    if (!m_spStream)
        return;
    m_spStream->Dispose();
    m_spStream = nullptr;
    static_cast<IZempAbstractPacket&>(*this).SetBodyFullSize(0);
}

SmartPtr<IZempFrame> CZempTask::CreateNextFrame()
{
    std::vector<std::uint8_t> buffer;
    CopyHeaderToBuffer(buffer, 0);
    SmartPtr<IZempFrame> frame;
    switch (m_header.m_wType) {
    case ZEMP_PACKET_REQUEST:
    case ZEMP_PACKET_EVENT:
    case ZEMP_PACKET_RESPONSE:
        if (m_spStream && !m_bErrorTask) {
            std::uint32_t room = m_header.m_dwBodyFrameSize;
            // A short body needs no frame-sized buffer: growing one means
            // clearing a megabyte for every small message.
            std::uint64_t const size = m_spStream->GetSize();
            std::uint64_t const pos = m_spStream->GetPos();
            if (size > pos && size - pos < room)
                room = static_cast<std::uint32_t>(size - pos);
            buffer.resize(ZEMP_HEADER_SIZE + static_cast<std::size_t>(room));
            std::uint32_t const read = m_spStream->Read(buffer.data() + ZEMP_HEADER_SIZE, room);
            if (read == 0)
                qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::StreamGaveNoBytes),
                                                          QE_THROW_PLACE("CZempTask::CreateNextFrame"));
            buffer.resize(ZEMP_HEADER_SIZE + static_cast<std::size_t>(read < room ? read : room));
            m_header.m_qwFrameOffset += read < room ? read : room;
            frame = SmartPtr<IZempFrame>(new CZempFrame(buffer, m_header.m_Version));
            break;
        }
        [[fallthrough]];
    case ZEMP_PACKET_ISREADY:
    case ZEMP_PACKET_FRAMEREQUEST:
    case ZEMP_PACKET_NEEDTIME:
    case ZEMP_PACKET_FRAMERESPONSE:
        frame = SmartPtr<IZempFrame>(new CZempFrame(buffer, m_header.m_Version));
        frame->SetBodyFullSize(0);
        break;
    default:
        qe::Guard::ThrowInvalidOperationException(FormatResourceMessage(velix::msg::TaskTypeNotCuttable, GetTypeName()),
                                                  QE_THROW_PLACE("CZempTask::CreateNextFrame"));
    }
    if (m_spStream && frame->IsLastFrame())
        m_spStream->Dispose();
    return frame;
}

void CZempTask::AppendFrame(SmartPtr<IZempFrame> const& spFrame)
{
    if (!spFrame)
        qe::Guard::ThrowNullArgumentException(L"spFrame", QE_THROW_PLACE("CZempTask::AppendFrame"));
    bool const first = m_header.m_qwFrameOffset == 0;
    bool const hasBody = spFrame->GetBodySize() > 0;
    // The first frame brings the header, and with it the full size and the
    // offset the body is counted from; both must fit before anything changes.
    if (m_spStream && hasBody)
        zemp::CheckFrameFits(*spFrame, first ? spFrame->GetFrameOffset() : m_header.m_qwFrameOffset,
                             first ? spFrame->GetBodyFullSize() : m_header.m_qwBodyFullSize,
                             "CZempTask::AppendFrame");
    if (first)
        CZempAbstractPacket::CopyBufferToHeader(spFrame->GetBuffer());
    if (m_spStream && hasBody) {
        if (!m_spStream->IsValid())
            qe::Guard::ThrowInvalidOperationException(L"CZempTask::AppendFrame", L"!m_spStream->IsValid()",
                                                      QE_THROW_PLACE("CZempTask::AppendFrame"));
        if (!m_spStream->IsWriteable())
            qe::Guard::ThrowInvalidOperationException(L"CZempTask::AppendFrame", L"!m_spStream->IsWriteable()",
                                                      QE_THROW_PLACE("CZempTask::AppendFrame"));
        std::uint32_t const size = spFrame->GetBodyFrameSize();
        std::uint32_t const written = size == 0 ? 0 : m_spStream->Write(spFrame->GetBody(), size);
        if (written != size)
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::TaskShortWrite),
                                                      L"writed=" + std::to_wstring(written) +
                                                          L", bodyFrameSize=" + std::to_wstring(size),
                                                      QE_THROW_PLACE("CZempTask::AppendFrame"));
        m_header.m_qwFrameOffset += written;
    }
    if (m_spStream && spFrame->IsLastFrame())
        m_spStream->Dispose();
}
