#pragma once
// The intake of the event logs an agent pushes with "PutEventLog": every log
// file the request carries goes to the event-log loading service, which
// stores it in the background and reports into the instance queue
// "LoadEventLogToDB"; the activity stays open until every load has reported
// and then leaves the journal record for the schema's journal step.
//
// A log is named by the "Reference" of its "EventLog" element, and only a
// file the receiving side wrote for an attachment of this message is ever
// handed on: a reference that names no received attachment fails the
// request before any load starts. The files are deleted after the reply.
//
// Each file is loaded as the records of the agent that owns the session; a
// file naming another client is refused and stores nothing. A failed load
// fails only the journal record; a load that lost the database connection
// also fails the reply. The loads already done stay.
//
// The error activity makes the failure record of a request that failed
// before the intake ran.

#include <list>
#include <set>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "platform/types.h"

namespace Velix {
class CQueueEventArgs;
}

namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

struct IOperationResult;
class CSessionActionWriter;

class CPutEventLogActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PutEventLogActivity"
    // The queue the loading service reports into.
    static wchar_t const* const m_queueName; // "LoadEventLogToDB"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    // The local files of the logs in document order, and the display texts
    // of their types, sorted and each once.
    struct EventLogInfo {
        std::vector<std::wstring> files;
        std::set<std::wstring> logTypes;
    };

    CPutEventLogActivity();
    ~CPutEventLogActivity() override;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // A body that is not XML raises the invalid-operation error; an
    // "EventLog" without "Reference" or "type" the XML library's error; a
    // reference to no received attachment the messaging library's error.
    static EventLogInfo DisassembleMessage(SmartPtr<velix::messaging::IMessage> const& message);

    // The item event of the queue: one result per call, on the instance's
    // execution.
    void LoadEventLogToDBComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);

    // The error of the first failed result received, if any.
    bool IsFailOperations(EGeneric& exception) const;

private:
    void StartLoads(SmartPtr<Velix::CActivityExecutionContext> const& context);
    // The journal parameters, the failure of the first failed load, and the
    // finished record into "SessionActionInfo".
    void CompleteJournal();
    void StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context);

    std::wstring m_senderName;
    std::wstring m_senderInstanceId;
    std::wstring m_logTypes;
    ULONG m_outstanding = 0;
    bool m_listening = false;
    std::list<SmartPtr<IOperationResult>> m_results;
    SmartPtr<CSessionActionWriter> m_writer;
};

class CPutEventLogErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "PutEventLogErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;

    CPutEventLogErrorActivity();

    // An "Exception" that holds nothing raises the null-argument error.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
