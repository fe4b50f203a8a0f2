#pragma once
// Opens the session of an agent: checks the caller's token and the agent
// object, puts the session object into the model, records the opening in
// the session journal, answers with the session's rights and, when a
// collection schedule asks for it, prepares the "CollectEventLog" request
// for the agent.
//
// A failure is held in "Exception" for the schema's reply step; the agent's
// state is reset and the session object this opening inserted (only that
// one) is removed again.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CHalcyra;
class CSession;
class CZemService;

class COpenServiceSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "OpenServiceSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpUserToken;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCollectMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCollectService;
    // Read by the branch's event and parent-server steps; never changed here,
    // so both get an empty message.
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselViewType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselViewMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselConfigType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselConfigMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;

    COpenServiceSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // "OpenSession.Response" with the session's access mask as "Privilege",
    // into "OutMessage".
    void CreateResponse(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CSession> const& session);
    // "CollectService" and "CollectMessage" when the agent's or this server's
    // collection schedule asks for the logs at login; the agent's schedule
    // wins when it asks. Nothing is set otherwise.
    void CheckLoginCollectEventLog(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& server,
                                   SmartPtr<CZemService> const& agent);

protected:
    // The run of Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
