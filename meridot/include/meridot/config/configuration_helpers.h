#pragma once
// Object-model operations that the configuration load and the configuration
// activities share: the sessions of a server or agent that goes away or
// changes are closed, with their transport session.

#include "ko/smart_ptr.h"

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace Rix {
class IRix;
} // namespace Rix

namespace VelixServer {

class CHalcyra;
class CZemService;

// The machine's session, when it has one, closed as removed (not asked for)
// and its transport session ended; nothing without a session.
void CloseServerSessions(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                         SmartPtr<CHalcyra> const& server);
void CloseServiceSessions(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                          SmartPtr<CZemService> const& agent);

} // namespace VelixServer
