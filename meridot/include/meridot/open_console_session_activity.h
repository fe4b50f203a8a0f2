#pragma once
// Opens the session of a management console: checks the version the console
// reports, makes the console's own model object (one per session, keyed by
// the session id) and the session object below it, journals the opening and
// answers "OpenSession.Response" with the session's rights. The key
// activities behind it complete the reply.
//
// The rights come from the caller's token alone (the console security
// descriptor of this server), never from the console kind the caller names
// in its address; only debug mode gives every console full rights.
//
// The duplicate check and both inserts run under the store's lock, and a
// failed opening removes only the objects this opening inserted, so a second
// opening with a session id in use leaves the first one intact.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class COpenConsoleSessionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "OpenConsoleSessionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConsoleKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConsoleSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpConsoleComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpUserToken;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    // The rights of every console while the server runs in debug mode.
    static constexpr unsigned kDebugAccessMask = 0x1F7F;

    COpenConsoleSessionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
