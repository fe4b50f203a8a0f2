#pragma once
// Opens the session of a child server: the server must be a direct,
// intact child of this server, and one reached through a federation gateway
// must come as the gateway's configured user. The session object goes below
// the server's object, the server is switched on, the opening is journaled,
// and two hierarchy messages are prepared: "GetZemHierarchy" for the child
// server and "ZemConfigurationChanged" for the parent server, with a copy of
// the latter, without headers or attachments, for the monitoring consoles.
// The reply has an empty body; the key activities behind this one fill it.
//
// The duplicate check and the insert run under the store's lock. A failed
// opening removes only the session this opening inserted and leaves the
// server switched off, unless another opening's session keeps it.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace velix::messaging {
struct IMessagingFactories;
}

namespace VelixServer {

class COpenServerSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "OpenServerSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServerKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServerSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServerComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpUserToken;
    static SmartPtr<Velix::CDependencyProperty> const m_dpChildServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    COpenServerSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // "DOMAIN\account" of the account the name resolves to; a name that
    // resolves to nothing raises the system error of the lookup.
    static std::wstring GetFullAccountName(std::wstring const& accountName);

    // Set "ChildServerMessage", and "ParentServerMessage" with
    // "TamselMessage".
    void CreateDescendingServerMessage(SmartPtr<velix::messaging::IMessagingFactories> const& factories);
    void CreateAscendingMessage(SmartPtr<velix::messaging::IMessagingFactories> const& factories);

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
