#include "halcyra/velix_session_info_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

namespace {

// The last handler may go between the test and the call: the event then has
// nobody to tell, which is no failure.
template <class Event, class... Args>
void VelixSessionInfoRaise(Event& event, Args const&... args)
{
    if (event.IsEmpty())
        return;
    try {
        event.Invoke(args...);
    } catch (qe::Guard::CEmptyDelegateException const&) {
    }
}

} // namespace

CVelixSessionInfoService::CVelixSessionInfoService(SmartPtr<qe::IServiceLocator> const& spServiceLocator)
{
    if (!spServiceLocator)
        qe::Guard::ThrowArgumentException(L"spServiceLocator",
                                          QE_THROW_PLACE("Halcyra::CVelixSessionInfoService::CVelixSessionInfoService"));
}

CVelixSessionInfoService::~CVelixSessionInfoService() = default;

void CVelixSessionInfoService::NotifySessionOpened(CSessionInfo const& session,
                                                   velix::network::CEndpointComponent const& endpoint)
{
    VelixSessionInfoRaise(m_opened, session, endpoint);
}

void CVelixSessionInfoService::NotifySessionClosed(CSessionInfo const& session) { VelixSessionInfoRaise(m_closed, session); }

} // namespace Halcyra
