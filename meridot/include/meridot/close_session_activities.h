#pragma once
// The end of a client's session: the answer to its own "CloseSession"
// request ("Message" holds the request) and the termination the server host
// starts when the transport lost the session ("Message" empty). Each close
// removes the session object, journals the close, ends the tracking session
// and tells the network layer; the agent and server closes also prepare the
// notices that the schema sends to the monitoring consoles and the parent
// server.
//
// The client key and the session id of a "CloseSession" request are what the
// sender wrote; a close ends a session only when it hangs under that client,
// and refuses (privilege not held) before anything changes otherwise.
//
// Every handled failure is held in "Exception"; Execute always ends normally.

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CZemService;

// The notice as the parent server gets it: version, action, body, the
// "Source" header and every attachment; no other header.
SmartPtr<velix::messaging::IMessage> MakeParentServerCopy(SmartPtr<velix::messaging::IMessage> const& notice);

class CCloseServiceSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CloseServiceSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CCloseServiceSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    // "PutZemConfiguration" with the agent's header, state, user sessions and
    // statistics, from the agent's "Source" address.
    static SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                             SmartPtr<CZemService> const& agent);
};

class CCloseConsoleSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CloseConsoleSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpConsoleKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConsoleSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CCloseConsoleSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

class CCloseServerSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CloseServerSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServerKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServerSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CCloseServerSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

// The root of "TerminateSession": holds what the server host fills in and
// runs its children in order; the close it branches to shares "Exception".
class CTerminateSessionActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "TerminateSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CTerminateSessionActivity();
};

} // namespace VelixServer
