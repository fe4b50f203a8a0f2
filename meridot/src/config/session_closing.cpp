// Closing the session of a server or agent that the configuration removes
// or moves: the model's session record through the toolkit, then the
// transport session of the same id.

#include "meridot/config/configuration_helpers.h"

#include <string>

#include "meridot/activity_helper.h"
#include "qe/guid.h"
#include "qe/service.h"
#include "quornel/kwb_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"

namespace VelixServer {

namespace {

template <class Machine>
void CloseSessions(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                   SmartPtr<Machine> const& machine)
{
    Rix::ObjectList const sessions =
        model->SelectChild(machine->GetKey(), Rix::MakeObjectType(L"Session", L"Logic"));
    if (sessions.empty())
        return;
    Rix::CObjectKey const sessionKey = sessions.front()->GetKey();
    CActivityHelper::CloseSession(provider, machine, sessionKey, false, true);

    SmartPtr<velix::network::IKWBService> const transport(provider->Get(typeid(velix::network::IKWBService)));
    if (!transport)
        return;
    SmartPtr<velix::network::IKWBListener> const listener = transport->GetListener();
    if (!listener)
        return;
    listener->TerminateZempSession(qe::CGuid(sessionKey.GetInstanceID()));
}

} // namespace

void CloseServerSessions(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                         SmartPtr<CHalcyra> const& server)
{
    CloseSessions(provider, model, server);
}

void CloseServiceSessions(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                          SmartPtr<CZemService> const& agent)
{
    CloseSessions(provider, model, agent);
}

} // namespace VelixServer
