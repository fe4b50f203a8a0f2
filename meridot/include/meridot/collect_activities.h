#pragma once
// Collecting event logs from agents, on a schedule or when a console asks.
// A collection names its agents and the logs to fetch, sends one
// "CollectEventLog" request to each (the fan-out), lets the completion merge
// the answers and load the returned files, and journals its start and end.
//
// - The schedule's root and its selection: the agents below a server whose
//   own timer fired (on, sound, and not on a schedule of their own), or the
//   one agent whose timer fired; the logs are those the schedule asks for,
//   the product's own log always.
// - The console's request: the agents it names, less Linux agents unless
//   only the product's log is asked for; the agents receive the console's
//   body without its agent list.
// - The journal: a start record, and one end record per outcome (agents that
//   answered, agents that failed) for a console's collection, one for a
//   scheduled one. Gathering journal data never fails the workflow.

#include <list>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace qe {
struct IServiceProvider;
}

namespace Rix {
class IRix;
} // namespace Rix

namespace VelixServer {

class CScheduleCollectRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "ScheduleCollectRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CScheduleCollectRootActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CScheduleCollectActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ScheduleCollectActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCollectBalanceParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLogs;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CScheduleCollectActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    void SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::CObjectKey> const& key);
};

class CCollectActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CollectActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCollectBalanceParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLogs;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAgents;

    // What a console's request asks for: the display names of its logs,
    // whether only the product's own log is asked for, the agents it names.
    struct CRequest {
        bool onlyProductLog = false;
        std::wstring logs;
        std::list<Rix::CObjectKey> agents;
    };

    CCollectActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // A body that is not XML raises the invalid-operation error; a log
    // without "type" or an agent without "class", "type" or "CSID" the XML
    // library's error.
    static CRequest ReadRequest(std::wstring const& body);
    // The request as the agents get it: the console's body less its agent
    // list; a body without one raises the XML library's error.
    static std::wstring AgentRequestBody(std::wstring const& body);

private:
    void SetServicesList(std::list<Rix::CObjectKey> const& agents, SmartPtr<Rix::IRix> const& store,
                         bool onlyProductLog);
    void SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& body);
};

class CCollectBeginActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CollectBeginActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAgents;

    CCollectBeginActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    void CollectBegin(SmartPtr<Velix::CActivityExecutionContext> const& context);
    void CollectScheduleBegin(SmartPtr<Velix::CActivityExecutionContext> const& context);
};

class CCollectEndActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CollectEndActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAgents;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLogs;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectKeys;

    // The agents of a merged "CollectEventLog.Response" by outcome, and the
    // failure the first failed agent reported (failureKnown false when its
    // entry carries no "Exception").
    struct COutcomes {
        std::list<Rix::CObjectKey> answered;
        std::list<Rix::CObjectKey> failed;
        bool failureKnown = false;
        EGeneric failure;
    };

    CCollectEndActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // A body that is not XML raises the invalid-operation error; an agent
    // entry without its key's attributes the XML library's error.
    static COutcomes ReadOutcomes(std::wstring const& body);

private:
    static std::wstring FormAgentsList(std::list<Rix::CObjectKey> const& agents, SmartPtr<Rix::IRix> const& store);
};

} // namespace VelixServer
