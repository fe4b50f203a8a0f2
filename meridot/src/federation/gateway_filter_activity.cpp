#include "meridot/gateway_filter_activity.h"

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterGatewayFilterProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

wchar_t const* const GatewayFilterActivity::m_name = L"GatewayFilterActivity";

SmartPtr<Velix::CDependencyProperty> const GatewayFilterActivity::m_dpClientKey = RegisterGatewayFilterProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const GatewayFilterActivity::m_dpBlackListSessions =
    RegisterGatewayFilterProperty(L"BlackListSessions");

GatewayFilterActivity::GatewayFilterActivity() : Velix::CActivity(110)
{
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpBlackListSessions);
}

Velix::CActivity::EStatus GatewayFilterActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    char const function[] = "VelixServer::GatewayFilterActivity::Execute";
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpClientKey));
        if (!key)
            qe::Guard::ThrowNullArgumentException(L"ClientKey", QE_THROW_PLACE(function));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        SmartPtr<CZemObject> const client(rix->Select(*key));
        if (!client)
            qe::Guard::ThrowInvalidOperationException(L"The client is not an agent or server", QE_THROW_PLACE(function));

        std::list<std::wstring> blackList;
        std::wstring const gateway = client->GetGateway();
        if (!gateway.empty()) {
            for (SmartPtr<Rix::CRixObject> const& console :
                 rix->Select(Rix::MakeObjectType(L"Console", L"TamselMonitoring"))) {
                std::wstring const id = console->GetKey().GetInstanceID();
                SmartPtr<CSession> const session(rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", id)));
                if (!session)
                    qe::Guard::ThrowInvalidOperationException(L"The console's session is not a session",
                                                              QE_THROW_PLACE(function));
                if (!session->HasGateway(gateway))
                    blackList.push_back(id);
            }
        }
        SetValue(m_dpBlackListSessions, _value_t(blackList));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::GatewayFilterActivity::Execute] ", e);
    }
    return Closed;
}

} // namespace VelixServer
