#pragma once
// The activities that carry messages out of a workflow: to many clients at
// once (operation_context.h), to one client with its reply, to the parent
// server, and events to every console of a kind.
//
// A client is reached through the session that its session object in the
// model names. The communication manager may answer a session look-up with
// another session than the one asked for (an agent's single connected
// session answers for any GUID), so every send here checks that the session
// it got carries the GUID it asked for; a client without its own session
// gets nothing, never another peer's copy.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "meridot/operation_context.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

// One request to one client ("ClientKey"), its reply in "RecvMessage". The
// first failure, of the send or of the reply, goes into "Exception" when
// that holds nothing yet; the activity then still ends normally.
class CSendMessage2ChildClientActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SendMessage2ChildClientActivity", also its queue's name

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSendMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRecvMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CSendMessage2ChildClientActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    void OnNotificationCallBack(SmartPtr<velix::IAsyncHandle> handle);
    void OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
};

// Hands "SendMessage" to the post-message service on the session with the
// parent server and ends at once. "SendMessage" still holds the message
// afterwards exactly when it was handed over.
class CSendMessage2ParentServerActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SendMessage2ParentServerActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSendMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRecvMessage;

    CSendMessage2ParentServerActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// Posts a copy of "Message" (version, action, body and attachments only) to
// the session of every object of the class and type, except the sessions
// "BlackListSessions" names (compared exactly). An addressee that fails is
// traced; the others still get the event.
class CSendEventsActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SendEventsActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBlackListSessions;

    CSendEventsActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
