#pragma once
// A task: one framework message in transit, a ZEMP header and the body
// stream, cut into frames for sending and joined from received frames. While
// a task is cut or joined its frame offset counts the body bytes handled.

#include <cstdint>

#include "ko/smart_ptr.h"
#include "quornel/zemp_frame.h"
#include "quornel/zemp_header.h"
#include "quornel/zemp_stream.h"

// The largest task or multi-task body a receiver joins: a peer's header that
// announces more is refused before a byte of it is stored.
inline constexpr std::uint64_t ZEMP_JOIN_LIMIT = 64ull << 30;

struct IZempTask : virtual IZempAbstractPacket, virtual SmartPtrObj {
    virtual bool HasStream() = 0;
    virtual SmartPtr<IZempStream> GetStream() = 0;
    virtual void SetStream(SmartPtr<IZempStream> const& spStream) = 0;
    // Disposes and drops the stream; the full size becomes 0.
    virtual void CloseStream() = 0;
    virtual void AppendFrame(SmartPtr<IZempFrame> const& spFrame) = 0;
    virtual SmartPtr<IZempFrame> CreateNextFrame() = 0;
};

class CZempTask : public virtual IZempTask, public CZempAbstractPacket {
public:
    // The full size is the stream's size, 0 without one.
    CZempTask(SmartPtr<IZempStream> const& spStream, std::uint16_t version);

    bool HasStream() override;
    SmartPtr<IZempStream> GetStream() override;
    void SetStream(SmartPtr<IZempStream> const& spStream) override;
    void CloseStream() override;
    void AppendFrame(SmartPtr<IZempFrame> const& spFrame) override;
    SmartPtr<IZempFrame> CreateNextFrame() override;

private:
    SmartPtr<IZempStream> m_spStream;
};
