#pragma once
// A console's question for an agent's service information. The server
// passes a copy of the request to the agent it manages and hands the agent's
// answer back unread; the journal records who asked about which agent.
//
// The question names the agent; an agent's own session may not ask it (the
// answer describes another computer).

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

// "Message" in; "ServiceKey" (the agent's key) and "ServiceMessage" (the
// request without its headers, with every attachment) out.
class CGetServiceInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetServiceInfoActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetServiceInfoActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

// The agent's answer ("Message") becomes the reply ("ResponseMessage"): its
// action, body and attachments, none of its headers. An exception the agent
// answers with becomes the request's "Exception".
class CGetServiceInfoCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetServiceInfoCompleteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetServiceInfoCompleteActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

// The journal record (300/301) of the question.
class CGetServiceInfoTrackingActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetServiceInfoTrackingActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CGetServiceInfoTrackingActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
