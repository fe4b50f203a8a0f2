// The roots of the workflows the server starts itself: its command to
// clients and its database-state notice to consoles.

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_activities.h"
#include "qe/exception_holder.h"
#include "quornel/message.h"
#include "rixserver/halcyra.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterServerCommandRootsProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// The parts of the own server the consoles' state view shows.
constexpr auto kStateSections = static_cast<EObjectSection>(ObjectSectionAttributes | ObjectSectionState |
                                                            ObjectSectionVersion | ObjectSectionProductVersion |
                                                            ObjectSectionPatches);

} // namespace

wchar_t const* const CServerCommandRootActivity::m_name = L"ServerCommandRootActivity";

SmartPtr<Velix::CDependencyProperty> const CServerCommandRootActivity::m_dpServicesList = RegisterServerCommandRootsProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CServerCommandRootActivity::m_dpMessagesList = RegisterServerCommandRootsProperty(L"MessagesList");
SmartPtr<Velix::CDependencyProperty> const CServerCommandRootActivity::m_dpBalancingParameter =
    RegisterServerCommandRootsProperty(L"BalancingParameter");
SmartPtr<Velix::CDependencyProperty> const CServerCommandRootActivity::m_dpException = RegisterServerCommandRootsProperty(L"Exception");

CServerCommandRootActivity::CServerCommandRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpMessagesList);
    RegisterProperty(m_dpBalancingParameter);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CServerCommandRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SetValue(m_dpBalancingParameter, _value_t(server->GetCollectBalanceParameter()));
    } catch (EGeneric const& e) {
        // The sending child sees the failure through the shared "Exception".
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CServerCommandRootActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Velix::CSequenceActivity::Execute(context);
}

wchar_t const* const CGetDbStateActivity::m_name = L"GetDbStateActivity";

SmartPtr<Velix::CDependencyProperty> const CGetDbStateActivity::m_dpOutMessage = RegisterServerCommandRootsProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetDbStateActivity::m_dpException = RegisterServerCommandRootsProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetDbStateActivity::m_dpTamselClass = RegisterServerCommandRootsProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CGetDbStateActivity::m_dpTamselType = RegisterServerCommandRootsProperty(L"TamselType");

CGetDbStateActivity::CGetDbStateActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTamselClass);
    RegisterProperty(m_dpTamselType);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
}

Velix::CActivity::EStatus CGetDbStateActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SetValue(m_dpOutMessage, _value_t(CreateMessage(provider)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetDbStateActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Velix::CSequenceActivity::Execute(context);
}

SmartPtr<velix::messaging::IMessage> CGetDbStateActivity::CreateMessage(SmartPtr<qe::IServiceProvider> const& provider)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"PutZemConfiguration");
    xml::pnode configuration = root << xml::element(L"ZemConfiguration");
    xml::pnode objects = configuration << xml::element(L"ZemObjects");
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    CActivityHelper::SaveServer(server, objects, CActivityHelper::GetSelfServer(provider), kStateSections, true,
                                PolicyDetailOmitted, {});
    return CActivityHelper::CreateMessage(provider, L"PutZemConfiguration", document);
}

} // namespace VelixServer
