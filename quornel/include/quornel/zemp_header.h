#pragma once
// The ZEMP packet header: the fixed 74-byte block every unit exchanged with the
// management server starts with (a task, a multi-task or a frame), and the
// packet interface through which every packet class is read and changed.
//
// On the wire the header is packed and little-endian; the GUIDs are in
// Windows' in-memory layout (Data1, Data2, Data3 little-endian, then Data4 as
// it is). The struct below is that image byte for byte on this little-endian
// machine.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/com.h"
#include "platform/systime.h"

namespace qe {
struct ITraceService;
}

#pragma pack(push, 1)
struct ZempHeader {
    std::uint8_t m_Magic[4];
    std::uint16_t m_Version;
    std::uint16_t m_wSize;
    FILETIME m_ftLabel;
    GUID m_guidSessionId;
    GUID m_guidTaskId;
    std::uint16_t m_wType;
    std::uint16_t m_wCommandId;
    std::uint16_t m_wDataType;
    std::uint64_t m_qwBodyFullSize;
    std::uint32_t m_dwBodyFrameSize;
    std::uint64_t m_qwFrameOffset;
};
#pragma pack(pop)

static_assert(sizeof(ZempHeader) == 74, "the ZEMP header is 74 bytes on the wire");
static_assert(offsetof(ZempHeader, m_ftLabel) == 8 && offsetof(ZempHeader, m_guidSessionId) == 16 &&
              offsetof(ZempHeader, m_guidTaskId) == 32 && offsetof(ZempHeader, m_wType) == 48 &&
              offsetof(ZempHeader, m_qwBodyFullSize) == 54 && offsetof(ZempHeader, m_dwBodyFrameSize) == 62 &&
              offsetof(ZempHeader, m_qwFrameOffset) == 66,
              "the ZEMP header's fields sit at their wire offsets");

inline constexpr std::uint16_t ZEMP_HEADER_SIZE = 74;
inline constexpr std::uint16_t ZEMP_VERSION = 2;
// The largest body a frame carries unless a session says otherwise.
inline constexpr std::uint32_t ZEMP_DEFAULT_FRAME_SIZE = 0x100000;

// Packet types (m_wType). 3 and 6 have no name.
inline constexpr std::uint16_t ZEMP_PACKET_REQUEST = 0;
inline constexpr std::uint16_t ZEMP_PACKET_EVENT = 1;
inline constexpr std::uint16_t ZEMP_PACKET_ISREADY = 2;
inline constexpr std::uint16_t ZEMP_PACKET_FRAMEREQUEST = 4;
inline constexpr std::uint16_t ZEMP_PACKET_RESPONSE = 5;
inline constexpr std::uint16_t ZEMP_PACKET_NEEDTIME = 7;
inline constexpr std::uint16_t ZEMP_PACKET_FRAMERESPONSE = 8;
inline constexpr std::uint16_t ZEMP_PACKET_MULTIEVENT = 9;
inline constexpr std::uint16_t ZEMP_PACKET_MULTIREQUEST = 10;
inline constexpr std::uint16_t ZEMP_PACKET_MULTIRESPONSE = 11;

// Command ids (m_wCommandId): a long-poll request carries 0.
inline constexpr std::uint16_t ZEMP_COMMAND_NONE = 0;
inline constexpr std::uint16_t ZEMP_COMMAND_MESSAGE = 15;
inline constexpr std::uint16_t ZEMP_COMMAND_OPEN_SESSION = 16;
inline constexpr std::uint16_t ZEMP_COMMAND_CLOSE_SESSION = 17;

// Data types (m_wDataType): a framework message, or a multi-task body or none.
inline constexpr std::uint16_t ZEMP_DATA_NONE = 0;
inline constexpr std::uint16_t ZEMP_DATA_MESSAGE = 5;

// The name of a packet type: "ZEMP_PACKET_REQUEST" ... or "UNKNOWN PACKET".
std::wstring ZempPacketTypeName(std::uint16_t type);

struct IZempAbstractPacket : virtual SmartPtrObj {
    virtual bool IsValid() = 0;
    virtual std::uint16_t GetVersion() = 0;
    virtual GUID GetSessionId() = 0;
    virtual void SetSessionId(GUID const& id) = 0;
    virtual GUID GetTaskId() = 0;
    virtual void SetTaskId(GUID const& id) = 0;
    virtual std::wstring GetTypeName() = 0;
    virtual std::uint16_t GetType() = 0;
    virtual void SetType(std::uint16_t type) = 0;
    virtual std::uint16_t GetDataType() = 0;
    virtual void SetDataType(std::uint16_t type) = 0;
    virtual std::uint16_t GetCommandId() = 0;
    virtual void SetCommandId(std::uint16_t id) = 0;
    virtual bool IsCommandIdEmpty() = 0;
    virtual std::uint64_t GetBodyFullSize() = 0;
    virtual void SetBodyFullSize(std::uint64_t size) = 0;
    virtual std::uint32_t GetBodyFrameSize() = 0;
    virtual void SetBodyFrameSize(std::uint32_t size) = 0;
    // Both copy the 74 bytes as they stand; a receiver tests IsValid after.
    virtual void CopyBufferToHeader(std::uint8_t const* pBuffer) = 0;
    virtual void CopyBufferToHeader(std::vector<std::uint8_t> const& vecBuffer) = 0;
    // Grows the vector to offset + 74 when it is shorter, then writes the
    // header at the offset.
    virtual std::vector<std::uint8_t>& CopyHeaderToBuffer(std::vector<std::uint8_t>& buffer,
                                                          std::size_t offset) = 0;
    virtual std::uint64_t GetFrameOffset() = 0;
    virtual void SetFrameOffset(std::uint64_t offset) = 0;
    virtual FILETIME GetTimeLabel() = 0;
    virtual void UpdateTimeLabel() = 0;
    // Milliseconds from the time label to now; negative for a label ahead.
    virtual std::int64_t GetAge() = 0;
    virtual void SetErrorTask() = 0;
    virtual bool IsErrorTask() = 0;
    virtual void Dump(SmartPtr<qe::ITraceService> const& trace) = 0;
};

class CZempAbstractPacket : public virtual IZempAbstractPacket, public virtual SmartPtrObj {
public:
    explicit CZempAbstractPacket(std::uint16_t version);

    bool IsValid() override;
    std::uint16_t GetVersion() override;
    GUID GetSessionId() override;
    void SetSessionId(GUID const& id) override;
    GUID GetTaskId() override;
    void SetTaskId(GUID const& id) override;
    std::wstring GetTypeName() override;
    std::uint16_t GetType() override;
    void SetType(std::uint16_t type) override;
    std::uint16_t GetDataType() override;
    void SetDataType(std::uint16_t type) override;
    std::uint16_t GetCommandId() override;
    void SetCommandId(std::uint16_t id) override;
    bool IsCommandIdEmpty() override;
    std::uint64_t GetBodyFullSize() override;
    void SetBodyFullSize(std::uint64_t size) override;
    std::uint32_t GetBodyFrameSize() override;
    void SetBodyFrameSize(std::uint32_t size) override;
    void CopyBufferToHeader(std::uint8_t const* pBuffer) override;
    void CopyBufferToHeader(std::vector<std::uint8_t> const& vecBuffer) override;
    std::vector<std::uint8_t>& CopyHeaderToBuffer(std::vector<std::uint8_t>& buffer, std::size_t offset) override;
    std::uint64_t GetFrameOffset() override;
    void SetFrameOffset(std::uint64_t offset) override;
    FILETIME GetTimeLabel() override;
    void UpdateTimeLabel() override;
    std::int64_t GetAge() override;
    void SetErrorTask() override;
    bool IsErrorTask() override;
    void Dump(SmartPtr<qe::ITraceService> const& trace) override;

protected:
    ZempHeader m_header;

private:
    // Not virtual: the constructor sets the label before any override exists.
    void UpdateLabel();

protected:
    bool m_bErrorTask;
};
