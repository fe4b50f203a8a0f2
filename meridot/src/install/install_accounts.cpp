// Removing an agent's account once an install or an uninstall has ended.

#include "install/install_accounts.h"

#include "ko/exceptions.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "platform/scoped_identity.h"
#include "qe/guard.h"
#include "qe/service.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

template <class T>
SmartPtr<T> InstallAccountServiceOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return provider ? SmartPtr<T>(provider->Get(typeid(T))) : SmartPtr<T>();
}

} // namespace

CInstallAccountServices CInstallAccountServices::Of(SmartPtr<qe::IServiceProvider> const& provider)
{
    CInstallAccountServices services;
    services.trace = InstallAccountServiceOf<qe::ITraceService>(provider);
    services.integrity = InstallAccountServiceOf<ICheckIntegrityService>(provider);
    services.penlark = InstallAccountServiceOf<Tiberan::IPenlarkService>(provider);
    services.objects = InstallAccountServiceOf<IVtServerObjectsService>(provider);
    return services;
}

void CInstallAccountServices::DeleteZemService(std::wstring const& sid) const
{
    try {
        if (!integrity || !penlark || !objects)
            qe::Guard::ThrowServiceNotFoundException(
                !integrity ? L"VelixServer::ICheckIntegrityService"
                           : (!penlark ? L"Tiberan::IPenlarkService" : L"VelixServer::IVtServerObjectsService"),
                QE_THROW_PLACE("`anonymous-namespace'::DeleteZemService"));
        // The removal is the server's own doing; the store takes writes only
        // under an identity, and a session's close handler runs under none.
        platform::ScopedServiceIdentity const self;
        CActivityHelper::DeleteZemService(trace, objects->GetServerObjects(), integrity, penlark, sid, true);
    } catch (EGeneric const& e) {
        if (trace)
            trace->WriteTrace(qe::ITraceService::Exception,
                              "[`anonymous-namespace'::DeleteZemService] Agent account not deleted from storage! "
                              "Error: %s\n",
                              e.what());
    } VELIX_CATCH_ALL {
        if (trace)
            trace->WriteTrace(qe::ITraceService::Exception,
                              "[`anonymous-namespace'::DeleteZemService] Agent account not deleted from storage! "
                              "Unhandled exception!");
    }
}

} // namespace VelixServer
