#include "meridot/load_federation_activity.h"

#include <memory>
#include <vector>

#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

// The gate every store holds for this server itself (mode 1) says nothing
// about a federation; partners come in as imported or outbound gates.
constexpr std::int32_t kImportedGate = 2;
constexpr std::int32_t kOutboundGate = 3;

} // namespace

void CLoadFederationActivity::ExecuteImpl(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IYarrickService> const directory(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    std::shared_ptr<Yarrick2::IFederation> const federation = directory->GetStore()->GetFederation();
    if (federation->EnumerateGates({kImportedGate, kOutboundGate}, 0).empty()) {
        return;
    }
    qe::Guard::ThrowNotImplementedException(L"CLoadFederationActivity");
}

} // namespace VelixServer
