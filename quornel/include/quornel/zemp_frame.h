#pragma once
// A frame: one piece of a task as it travels in one HTTP body, its header
// followed by at most the task's frame size of body bytes. The frame keeps the
// header twice, in its packet base and at the start of its wire image; the
// setters a frame's users call write both.

#include <cstdint>
#include <vector>

#include "quornel/zemp_header.h"

struct IZempFrame : virtual IZempAbstractPacket, virtual SmartPtrObj {
    // The image's byte 74, or null for a header-only frame.
    virtual std::uint8_t const* GetBody() = 0;
    virtual std::uint64_t GetBodySize() = 0;
    virtual std::vector<std::uint8_t> const& GetBuffer() = 0;
    // Offset plus frame size reaches the full size; a full size of 0 is last.
    virtual bool IsLastFrame() = 0;
};

class CZempFrame : public virtual IZempFrame, public CZempAbstractPacket {
public:
    // The header is taken from the image, whose version replaces the given
    // one, and the frame size becomes the body's real length. An image shorter
    // than a header raises the null-argument error "vecBuffer"; one whose body
    // is longer than its header's frame size says is refused.
    CZempFrame(std::vector<std::uint8_t> const& vecBuffer, std::uint16_t version);

    std::uint8_t const* GetBody() override;
    std::uint64_t GetBodySize() override;
    std::vector<std::uint8_t> const& GetBuffer() override;
    bool IsLastFrame() override;

    void SetSessionId(GUID const& id) override;
    void SetTaskId(GUID const& id) override;
    void SetType(std::uint16_t type) override;
    void SetDataType(std::uint16_t type) override;
    void SetCommandId(std::uint16_t id) override;
    void SetBodyFullSize(std::uint64_t size) override;
    void SetBodyFrameSize(std::uint32_t size) override;
    void CopyBufferToHeader(std::vector<std::uint8_t> const& vecBuffer) override;
    using CZempAbstractPacket::CopyBufferToHeader;
    void UpdateTimeLabel() override;

private:
    // The packet base's header into the image.
    void SyncImage();

    std::vector<std::uint8_t> m_buffer;
};
