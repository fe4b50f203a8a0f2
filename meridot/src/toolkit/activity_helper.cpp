// The toolkit's service lookup, trace lines and this server's own key.

#include "meridot/activity_helper.h"

#include <cstdarg>

#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"

namespace VelixServer {

namespace {

SmartPtr<qe::ITraceService> ActivityFindTrace(SmartPtr<qe::IServiceProvider> const& provider)
{
    if (!provider)
        return {};
    return SmartPtr<qe::ITraceService>(provider->Get(typeid(qe::ITraceService)));
}

} // namespace

SmartPtr<qe::IService> CActivityHelper::GetService(SmartPtr<qe::IServiceProvider> const& provider,
                                                   qe::TypeInfo const& type)
{
    SmartPtr<qe::IService> service = provider ? provider->Get(type) : SmartPtr<qe::IService>();
    if (!service)
        qe::Guard::ThrowServiceNotFoundException(as_wstring(type.GetName()),
                                                 QE_THROW_PLACE_AT(326, "VelixServer::CActivityHelper::GetService"));
    return service;
}

void CActivityHelper::WriteTrace(SmartPtr<qe::IServiceProvider> const& provider, wchar_t const* format, ...)
{
    SmartPtr<qe::ITraceService> const trace = ActivityFindTrace(provider);
    if (!trace)
        return;
    std::va_list args;
    va_start(args, format);
    trace->WriteTrace(qe::ITraceService::Information, format, args);
    va_end(args);
}

void CActivityHelper::WriteTraceEx(SmartPtr<qe::IServiceProvider> const& provider, char const* where,
                                   std::exception const& exception)
{
    SmartPtr<qe::ITraceService> const trace = ActivityFindTrace(provider);
    if (!trace)
        return;
    trace->WriteTrace(qe::ITraceService::Exception, "%s exception\n%s\n", where, exception.what());
}

Rix::CObjectKey CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<qe::INtSystemService> const system(GetService(provider, typeid(qe::INtSystemService)));
    SmartPtr<qe::CSid> const sid = system->GetDomainComputerSID();
    return Rix::MakeObjectKey(L"Server", L"Vantorel", sid->toString());
}

} // namespace VelixServer
