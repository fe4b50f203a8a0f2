// A multi-task: several tasks of one session in one body, each part its
// header followed by its body.

#include "quornel/zemp_multi_task.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"
#include "zemp_join.h"

CZempMultiTask::CZempMultiTask(IStreamFactory* pStreamFactory, std::uint16_t version)
    : CZempAbstractPacket(version), m_pStreamFactory(pStreamFactory), m_current(m_parts.end()), m_currentHandled(0)
{
    if (m_pStreamFactory == nullptr)
        qe::Guard::ThrowNullArgumentException(L"pStreamFactory", QE_THROW_PLACE("CZempMultiTask::CZempMultiTask"));
}

bool CZempMultiTask::HasStream()
{
    return !m_parts.empty() &&
           std::all_of(m_parts.begin(), m_parts.end(), [](SmartPtr<IZempTask> const& p) { return p->HasStream(); });
}

SmartPtr<IZempStream> CZempMultiTask::GetStream()
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::MultiTaskGetStream),
                                              QE_THROW_PLACE("CZempMultiTask::GetStream"));
}

void CZempMultiTask::SetStream(SmartPtr<IZempStream> const&)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::MultiTaskSetStream),
                                              QE_THROW_PLACE("CZempMultiTask::SetStream"));
}

void CZempMultiTask::CloseStream()
{
    for (auto const& part : m_parts)
        part->CloseStream();
}

void CZempMultiTask::PushTask(SmartPtr<IZempTask> const& spTask)
{
    if (!spTask)
        qe::Guard::ThrowNullArgumentException(L"spTask", QE_THROW_PLACE("CZempMultiTask::PushTask"));
    if (m_parts.empty()) {
        m_parts.push_back(spTask);
        SetSessionId(spTask->GetSessionId());
        SetBodyFrameSize(spTask->GetBodyFrameSize());
    } else {
        if (spTask->GetSessionId() != GUID{m_header.m_guidSessionId})
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::PartOfOtherSession),
                                                      QE_THROW_PLACE("CZempMultiTask::PushTask"));
        if (spTask->GetBodyFrameSize() != m_header.m_dwBodyFrameSize)
            qe::Guard::ThrowInvalidOperationException(
                FormatResourceMessage(velix::msg::PartFrameSizeDiffers, std::uint32_t{m_header.m_dwBodyFrameSize},
                                      spTask->GetBodyFrameSize(), qe::CGuid(spTask->GetTaskId()).toString()),
                QE_THROW_PLACE("CZempMultiTask::PushTask"));
        m_parts.push_back(spTask);
    }
    m_current = m_parts.begin();
    m_header.m_qwBodyFullSize += ZEMP_HEADER_SIZE + spTask->GetBodyFullSize();
}

SmartPtr<IZempTask> CZempMultiTask::PopTask()
{
    if (m_parts.empty())
        return nullptr;
    SmartPtr<IZempTask> first = m_parts.front();
    if (m_current == m_parts.begin())
        ++m_current;
    m_parts.pop_front();
    return first;
}

SmartPtr<IZempFrame> CZempMultiTask::CreateNextFrame()
{
    std::vector<std::uint8_t> buffer;
    CopyHeaderToBuffer(buffer, 0);
    switch (m_header.m_wType) {
    case ZEMP_PACKET_FRAMEREQUEST:
    case ZEMP_PACKET_FRAMERESPONSE: {
        SmartPtr<IZempFrame> frame(new CZempFrame(buffer, m_header.m_Version));
        frame->SetBodyFullSize(0);
        return frame;
    }
    case ZEMP_PACKET_MULTIEVENT:
    case ZEMP_PACKET_MULTIREQUEST:
    case ZEMP_PACKET_MULTIRESPONSE: break;
    default:
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(velix::msg::TaskTypeNotCuttable, GetTypeName()) + L"; id = " +
                qe::CGuid(GUID{m_header.m_guidTaskId}).toString(),
            QE_THROW_PLACE("CZempMultiTask::CreateNextFrame"));
    }
    std::uint64_t const room = m_header.m_dwBodyFrameSize;
    std::uint64_t placed = 0;
    // A part header never splits over two frames: with fewer than 74 bytes of
    // room left the frame ends here.
    while (m_current != m_parts.end() && placed < room && room - placed >= ZEMP_HEADER_SIZE) {
        IZempTask& part = **m_current;
        std::uint64_t const partFull = part.GetBodyFullSize();
        if (m_currentHandled == 0) {
            part.CopyHeaderToBuffer(buffer, buffer.size());
            m_currentHandled = ZEMP_HEADER_SIZE;
            placed += ZEMP_HEADER_SIZE;
            m_header.m_qwFrameOffset += ZEMP_HEADER_SIZE;
        } else if (m_currentHandled - ZEMP_HEADER_SIZE >= partFull) {
            ++m_current;
            m_currentHandled = 0;
        } else {
            std::uint32_t const want = static_cast<std::uint32_t>(std::min(partFull, room - placed));
            std::size_t const end = buffer.size();
            buffer.resize(end + want);
            SmartPtr<IZempStream> const stream = part.GetStream();
            std::uint32_t read = stream ? stream->Read(buffer.data() + end, want) : 0;
            read = std::min(read, want);
            buffer.resize(end + read);
            if (read == 0)
                qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::StreamGaveNoBytes),
                                                          QE_THROW_PLACE("CZempMultiTask::CreateNextFrame"));
            m_currentHandled += read;
            placed += read;
            m_header.m_qwFrameOffset += read;
        }
    }
    return SmartPtr<IZempFrame>(new CZempFrame(buffer, m_header.m_Version));
}

void CZempMultiTask::AppendFrame(SmartPtr<IZempFrame> const& spFrame)
{
    if (!spFrame)
        qe::Guard::ThrowNullArgumentException(L"spFrame", QE_THROW_PLACE("CZempMultiTask::AppendFrame"));
    if (m_pStreamFactory == nullptr)
        qe::Guard::ThrowInvalidOperationException(L"m_pStreamFactory", QE_THROW_PLACE("CZempMultiTask::AppendFrame"));
    bool const first = m_header.m_qwFrameOffset == 0;
    std::uint64_t const size = spFrame->GetBodyFrameSize();
    if (size > 0)
        zemp::CheckFrameFits(*spFrame, first ? spFrame->GetFrameOffset() : m_header.m_qwFrameOffset,
                             first ? spFrame->GetBodyFullSize() : m_header.m_qwBodyFullSize,
                             "CZempMultiTask::AppendFrame");
    if (first)
        CZempAbstractPacket::CopyBufferToHeader(spFrame->GetBuffer());
    std::uint8_t const* const body = spFrame->GetBody();
    std::uint64_t pos = 0;
    while (pos < size) {
        if (m_current == m_parts.end()) {
            // A sender never starts a part header it cannot finish in the
            // same frame, and every part must fit what is left of the body.
            if (size - pos < ZEMP_HEADER_SIZE)
                qe::Guard::ThrowInvalidOperationException(
                    FormatResourceMessage(velix::msg::PartHeaderCut, size - pos),
                    QE_THROW_PLACE("CZempMultiTask::AppendFrame"));
            ZempHeader header;
            std::memcpy(&header, body + pos, ZEMP_HEADER_SIZE);
            std::uint64_t const left = m_header.m_qwBodyFullSize - m_header.m_qwFrameOffset - ZEMP_HEADER_SIZE;
            if (header.m_qwBodyFullSize > left)
                qe::Guard::ThrowInvalidOperationException(
                    FormatResourceMessage(velix::msg::PartBeyondMultiTask, std::uint64_t{header.m_qwBodyFullSize},
                                          left),
                    QE_THROW_PLACE("CZempMultiTask::AppendFrame"));
            SmartPtr<IZempTask> part(new CZempTask(m_pStreamFactory->CreateReceiveStream(), ZEMP_VERSION));
            part->CopyBufferToHeader(body + pos);
            m_parts.push_back(part);
            m_current = std::prev(m_parts.end());
            m_currentHandled = ZEMP_HEADER_SIZE;
            pos += ZEMP_HEADER_SIZE;
            m_header.m_qwFrameOffset += ZEMP_HEADER_SIZE;
        } else {
            IZempTask& part = **m_current;
            std::uint64_t const partEnd = part.GetBodyFullSize() + ZEMP_HEADER_SIZE;
            std::uint64_t const n = std::min(partEnd - m_currentHandled, size - pos);
            std::uint32_t written = 0;
            if (n > 0) {
                SmartPtr<IZempStream> const stream = part.GetStream();
                written = stream ? stream->Write(body + pos, static_cast<std::uint32_t>(n)) : 0;
            }
            if (written != n)
                qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::PartShortWrite),
                                                          QE_THROW_PLACE("CZempMultiTask::AppendFrame"));
            m_currentHandled += n;
            pos += n;
            m_header.m_qwFrameOffset += n;
            if (m_currentHandled == partEnd) {
                m_current = m_parts.end();
                m_currentHandled = 0;
            }
        }
    }
}
