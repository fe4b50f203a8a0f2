// The ZEMP header and the packet base every task, multi-task and frame shares.

#include "quornel/zemp_header.h"

#include <cstring>

#include "platform/com_guid.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"

namespace {

std::int64_t FileTimeValue(FILETIME time)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

} // namespace

std::wstring ZempPacketTypeName(std::uint16_t type)
{
    switch (type) {
    case ZEMP_PACKET_REQUEST: return L"ZEMP_PACKET_REQUEST";
    case ZEMP_PACKET_EVENT: return L"ZEMP_PACKET_EVENT";
    case ZEMP_PACKET_ISREADY: return L"ZEMP_PACKET_ISREADY";
    case ZEMP_PACKET_FRAMEREQUEST: return L"ZEMP_PACKET_FRAMEREQUEST";
    case ZEMP_PACKET_RESPONSE: return L"ZEMP_PACKET_RESPONSE";
    case ZEMP_PACKET_NEEDTIME: return L"ZEMP_PACKET_NEEDTIME";
    case ZEMP_PACKET_FRAMERESPONSE: return L"ZEMP_PACKET_FRAMERESPONSE";
    case ZEMP_PACKET_MULTIEVENT: return L"ZEMP_PACKET_MULTIEVENT";
    case ZEMP_PACKET_MULTIREQUEST: return L"ZEMP_PACKET_MULTIREQUEST";
    case ZEMP_PACKET_MULTIRESPONSE: return L"ZEMP_PACKET_MULTIRESPONSE";
    default: return L"UNKNOWN PACKET";
    }
}

CZempAbstractPacket::CZempAbstractPacket(std::uint16_t version) : m_bErrorTask(false)
{
    std::memset(&m_header, 0, sizeof m_header);
    std::memcpy(m_header.m_Magic, "ZEMP", 4);
    m_header.m_Version = version;
    m_header.m_wSize = ZEMP_HEADER_SIZE;
    m_header.m_qwFrameOffset = 0;
    m_header.m_dwBodyFrameSize = ZEMP_DEFAULT_FRAME_SIZE;
    UpdateLabel();
    GUID id{};
    if (CoCreateGuid(&id) < 0)
        m_bErrorTask = true;
    else
        m_header.m_guidTaskId = id;
}

bool CZempAbstractPacket::IsValid() { return std::memcmp(m_header.m_Magic, "ZEMP", 4) == 0; }
std::uint16_t CZempAbstractPacket::GetVersion() { return m_header.m_Version; }
GUID CZempAbstractPacket::GetSessionId() { return m_header.m_guidSessionId; }
void CZempAbstractPacket::SetSessionId(GUID const& id) { m_header.m_guidSessionId = id; }
GUID CZempAbstractPacket::GetTaskId() { return m_header.m_guidTaskId; }
void CZempAbstractPacket::SetTaskId(GUID const& id) { m_header.m_guidTaskId = id; }
std::wstring CZempAbstractPacket::GetTypeName() { return ZempPacketTypeName(m_header.m_wType); }
std::uint16_t CZempAbstractPacket::GetType() { return m_header.m_wType; }
void CZempAbstractPacket::SetType(std::uint16_t type) { m_header.m_wType = type; }
std::uint16_t CZempAbstractPacket::GetDataType() { return m_header.m_wDataType; }
void CZempAbstractPacket::SetDataType(std::uint16_t type) { m_header.m_wDataType = type; }
std::uint16_t CZempAbstractPacket::GetCommandId() { return m_header.m_wCommandId; }
void CZempAbstractPacket::SetCommandId(std::uint16_t id) { m_header.m_wCommandId = id; }
bool CZempAbstractPacket::IsCommandIdEmpty() { return m_header.m_wCommandId == 0; }
std::uint64_t CZempAbstractPacket::GetBodyFullSize() { return m_header.m_qwBodyFullSize; }
void CZempAbstractPacket::SetBodyFullSize(std::uint64_t size) { m_header.m_qwBodyFullSize = size; }
std::uint32_t CZempAbstractPacket::GetBodyFrameSize() { return m_header.m_dwBodyFrameSize; }
void CZempAbstractPacket::SetBodyFrameSize(std::uint32_t size) { m_header.m_dwBodyFrameSize = size; }
std::uint64_t CZempAbstractPacket::GetFrameOffset() { return m_header.m_qwFrameOffset; }
void CZempAbstractPacket::SetFrameOffset(std::uint64_t offset) { m_header.m_qwFrameOffset = offset; }
FILETIME CZempAbstractPacket::GetTimeLabel() { return m_header.m_ftLabel; }
void CZempAbstractPacket::UpdateTimeLabel() { UpdateLabel(); }

void CZempAbstractPacket::UpdateLabel()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    m_header.m_ftLabel = now;
}
bool CZempAbstractPacket::IsErrorTask() { return m_bErrorTask; }

void CZempAbstractPacket::CopyBufferToHeader(std::uint8_t const* pBuffer)
{
    if (pBuffer == nullptr)
        qe::Guard::ThrowNullArgumentException(L"pBuffer", QE_THROW_PLACE("CZempAbstractPacket::CopyBufferToHeader"));
    std::memcpy(&m_header, pBuffer, sizeof m_header);
}

void CZempAbstractPacket::CopyBufferToHeader(std::vector<std::uint8_t> const& vecBuffer)
{
    if (vecBuffer.size() < sizeof m_header)
        qe::Guard::ThrowNullArgumentException(L"vecBuffer",
                                              QE_THROW_PLACE("CZempAbstractPacket::CopyBufferToHeader"));
    std::memcpy(&m_header, vecBuffer.data(), sizeof m_header);
}

std::vector<std::uint8_t>& CZempAbstractPacket::CopyHeaderToBuffer(std::vector<std::uint8_t>& buffer,
                                                                    std::size_t offset)
{
    if (buffer.size() < offset + sizeof m_header)
        buffer.resize(offset + sizeof m_header);
    std::memcpy(buffer.data() + offset, &m_header, sizeof m_header);
    return buffer;
}

std::int64_t CZempAbstractPacket::GetAge()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeValue(now) / 10000 - FileTimeValue(m_header.m_ftLabel) / 10000;
}

void CZempAbstractPacket::SetErrorTask()
{
    m_bErrorTask = true;
    m_header.m_qwFrameOffset = 0;
    // Through the interface, so that a frame's image follows.
    IZempAbstractPacket& self = *this;
    self.SetBodyFrameSize(0);
    self.UpdateTimeLabel();
}

void CZempAbstractPacket::Dump(SmartPtr<qe::ITraceService> const& trace)
{
    if (!trace)
        return;
    std::uint32_t magic;
    std::memcpy(&magic, m_header.m_Magic, sizeof magic);
    std::wstring const session = qe::CGuid(GUID{m_header.m_guidSessionId}).toString();
    std::wstring const task = qe::CGuid(GUID{m_header.m_guidTaskId}).toString();
    trace->WriteTrace(qe::ITraceService::Information,
                      L"\nZempHeader {\n\tm_Magic = %u\n\tm_Version = %u\n\tm_wSize = %u\n\tm_ftLabel = %I64u\n"
                      L"\tm_guidSessionId = %s\n\tm_guidTaskId = %s\n\tm_wType = %u\n\tm_wCommandId = %u\n"
                      L"\tm_wDataType = %u\n\tm_qwBodyFullSize = %I64u\n\tm_dwBodyFrameSize = %u\n"
                      L"\tm_qwFrameOffset = %I64u\n}",
                      magic, static_cast<unsigned>(m_header.m_Version), static_cast<unsigned>(m_header.m_wSize),
                      static_cast<unsigned long long>(FileTimeValue(m_header.m_ftLabel)), session.c_str(),
                      task.c_str(), static_cast<unsigned>(m_header.m_wType),
                      static_cast<unsigned>(m_header.m_wCommandId), static_cast<unsigned>(m_header.m_wDataType),
                      static_cast<unsigned long long>(m_header.m_qwBodyFullSize),
                      static_cast<unsigned>(m_header.m_dwBodyFrameSize),
                      static_cast<unsigned long long>(m_header.m_qwFrameOffset));
}
