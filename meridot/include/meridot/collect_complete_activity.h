#pragma once
// The end of an event-log collection: after the fan-out has reached every
// chosen agent, the activity merges their outcomes into one
// "CollectEventLog.Response" (one Agent entry per result, "OK" or "Error"),
// hands every log file of every good reply to the event-log loading service
// and stays open until each load has reported into the instance queue
// "CollectCompleteActivity". The received files are listed in "TempFiles"
// for the schema's file deletion.
//
// Only a load that lost the database connection fails the collection; other
// failed loads (among them a file holding another agent's records, which is
// refused) are left to the service's own trace. Once the activity has
// closed it no longer listens on its queue, so results of loads still under
// way when a failure ended the activity are dropped.

#include <cstdint>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/core_runtime.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "platform/types.h"

namespace Velix {
class CQueueEventArgs;
}

namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

struct IVelixEventLogService;
struct TLogSender;

class CCollectCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CollectCompleteActivity", also its queue's name

    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CCollectCompleteActivity();
    ~CCollectCompleteActivity() override;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    // Starts the loads of one reply's files, each as the records of the
    // agent that answered, and appends the files to tempFiles; returns how
    // many loads it started.
    std::uint64_t ProcessNextMessage(Velix::ICoreRuntimeInfo* runtime, SmartPtr<IVelixEventLogService> const& service,
                                     SmartPtr<velix::messaging::IMessage> const& reply,
                                     std::vector<std::wstring>& tempFiles, ULONG criticality,
                                     TLogSender const& sender);
    // The item event of the queue: one load result per call, on the
    // instance's execution.
    void LoadEventLogToDBComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
    void StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context);

    std::uint64_t m_outstanding = 0;
    bool m_listening = false;
};

} // namespace VelixServer
