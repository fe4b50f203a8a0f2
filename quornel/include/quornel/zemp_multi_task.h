#pragma once
// A multi-task: several tasks of one session packed into one body, each part
// its 74-byte header followed by its body, in push order. Cut frames never
// split a part header; part bodies may run over frame boundaries.

#include <cstdint>
#include <list>

#include "ko/smart_ptr.h"
#include "quornel/zemp_task.h"

struct IZempMultiTask : virtual IZempTask, virtual SmartPtrObj {
    virtual void PushTask(SmartPtr<IZempTask> const& spTask) = 0;
    // The first part, or null.
    virtual SmartPtr<IZempTask> PopTask() = 0;
};

class CZempMultiTask : public virtual IZempMultiTask, public CZempAbstractPacket {
public:
    // The factory is not owned: it must outlive the multi-task.
    CZempMultiTask(IStreamFactory* pStreamFactory, std::uint16_t version);

    bool HasStream() override;
    SmartPtr<IZempStream> GetStream() override;
    void SetStream(SmartPtr<IZempStream> const& spStream) override;
    void CloseStream() override;
    void AppendFrame(SmartPtr<IZempFrame> const& spFrame) override;
    SmartPtr<IZempFrame> CreateNextFrame() override;
    void PushTask(SmartPtr<IZempTask> const& spTask) override;
    SmartPtr<IZempTask> PopTask() override;

private:
    using Parts = std::list<SmartPtr<IZempTask>>;

    IStreamFactory* m_pStreamFactory;
    Parts m_parts;
    Parts::iterator m_current;
    // Bytes of the current part handled, its 74 header bytes included.
    std::uint64_t m_currentHandled;
};
