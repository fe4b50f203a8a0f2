#pragma once
// What clients ask of the server's own services: the flash challenge of a
// user's hardware token, answered by the token service, and an agent's
// service commands (today only the deposit of a disk-encryption recovery
// key of its own computer).
//
// Key material (key ids, authentication data, key data, recovery keys'
// containers and public keys) reaches only the service or store it is for:
// never a trace, a journal record or an exception text.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

// "Message" in; "OutMessage" ("JaCartaCommand.Response") and
// "SessionActionInfo" (527 answered, 528 failed) out. The caller must have
// a session with this server.
class CJaCartaCommandActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "JaCartaCommandActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CJaCartaCommandActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

public:

    // The answered record, and the failed one with the failure's description.
    void CreateSessionActionInfo(SmartPtr<qe::IServiceProvider> const& provider);
    void CreateSessionActionInfo(SmartPtr<qe::IServiceProvider> const& provider, EGeneric const& exception);
};

// "InMessage" in; "OutMessage" ("ServiceCommand.Response") out. The keys
// belong to the agent whose session sent the request; a request from any
// other session is refused.
class CServiceCommandActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ServiceCommandActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CServiceCommandActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    void SetRecoveryKey(xml::pnode const& command, xml::pnode reply, std::wstring const& owner);

    SmartPtr<qe::IServiceProvider> m_provider;
};

} // namespace VelixServer
