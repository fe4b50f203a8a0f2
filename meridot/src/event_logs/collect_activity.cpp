#include <list>

#include "collect_selection.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/collect_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterCollectProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

constexpr char kCollectExecute[] = "VelixServer::CCollectActivity::Execute";

// Whether every log asked for is the product's own (and there is one): then
// every agent can answer, Linux agents included. A log without "type" fails.
bool OnlyProductLog(xml::pdocument const& document)
{
    xml::pnodelist const logs = document >> xml::nodelist(L"//CollectEventLog/EventLogs/EventLog");
    if (logs.length() == 0)
        return false;
    for (LONG i = 0; i < logs.length(); ++i)
        if (std::wstring(logs.item(i).get_checked_attribute(L"type").get_text().wstr()) != L"Vantorel")
            return false;
    return true;
}

} // namespace

wchar_t const* const CCollectActivity::m_name = L"CollectActivity";

SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpMessage = RegisterCollectProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpCollectBalanceParameter =
    RegisterCollectProperty(L"CollectBalanceParameter");
SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpServicesList = RegisterCollectProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpServiceMessage = RegisterCollectProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpException = RegisterCollectProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpTypeLogs = RegisterCollectProperty(L"TypeLogs");
SmartPtr<Velix::CDependencyProperty> const CCollectActivity::m_dpAgents = RegisterCollectProperty(L"Agents");

CCollectActivity::CCollectActivity() : Velix::CActivity(65)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpCollectBalanceParameter);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTypeLogs);
    RegisterProperty(m_dpAgents);
}

Velix::CActivity::EStatus CCollectActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    _value_t const pending = GetValue(m_dpException);
    if (pending.has_value() && pending.is_object() && value_cast<SmartPtr<qe::CExceptionHolder>>(pending))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SetValue(m_dpCollectBalanceParameter, _value_t(server->GetCollectBalanceParameter()));

    ko::CoInitializeEx const com;
    SmartPtr<velix::messaging::IMessage> const message =
        value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));

    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        std::wstring const body = message->GetBody();
        CRequest const request = ReadRequest(body);
        SetValue(m_dpTypeLogs, _value_t(request.logs));
        SetServicesList(request.agents, model->GetRix(), request.onlyProductLog);
        SetServiceMessage(provider, body);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCollectActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

CCollectActivity::CRequest CCollectActivity::ReadRequest(std::wstring const& body)
{
    xml::pdocument document;
    if (!document.put_xml_text(body) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(kCollectExecute));
    CRequest request;
    request.onlyProductLog = OnlyProductLog(document);
    xml::pnodelist const types = document >> xml::nodelist(L"//CollectEventLog/EventLogs/EventLog/@type");
    for (LONG i = 0; i < types.length(); ++i)
        AppendEventLogDisplayName(std::wstring(types.item(i).get_text().wstr()), request.logs);
    request.agents = collect::AgentKeys(document >> xml::nodelist(L"//CollectEventLog/Agents/Agent"));
    return request;
}

std::wstring CCollectActivity::AgentRequestBody(std::wstring const& body)
{
    xml::pdocument document;
    if (!document.put_xml_text(body) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(kCollectExecute));
    // Every agent list goes: the selection read them all.
    document.get_checked_node(L"/CollectEventLog/Agents");
    xml::pnodelist const lists = document >> xml::nodelist(L"/CollectEventLog/Agents");
    for (LONG i = 0; i < lists.length(); ++i) {
        xml::pnode parent = lists.item(i).get_parent();
        parent.remove(lists.item(i));
    }
    return document.get_root().get_xml_text();
}

void CCollectActivity::SetServicesList(std::list<Rix::CObjectKey> const& agents, SmartPtr<Rix::IRix> const& store,
                                       bool onlyProductLog)
{
    if (agents.empty())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::CollectAgentsMissing),
                                                  QE_THROW_PLACE("VelixServer::CCollectActivity::SetServicesList"));
    std::list<Rix::CObjectKey> chosen;
    for (Rix::CObjectKey const& key : agents) {
        if (!onlyProductLog) {
            // "No Object found" for an agent the model does not know.
            SmartPtr<Rix::CRixObject> const object = store->Select(key);
            auto const agent = dynamic_cast<CZemService const*>(object.get());
            // Linux agents keep only the product's own log.
            if (agent && agent->IsLinux())
                continue;
        }
        chosen.push_back(key);
    }
    SetValue(m_dpServicesList, _value_t(collect::AsKeyList(chosen)));
    SetValue(m_dpAgents, _value_t(GetReportTargetNames(store, chosen)));
}

void CCollectActivity::SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& body)
{
    SetValue(m_dpServiceMessage,
             _value_t(CActivityHelper::CreateMessage(provider, L"CollectEventLog", AgentRequestBody(body))));
}

} // namespace VelixServer
