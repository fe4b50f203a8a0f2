// Forced synchronisation of gateways: each requested gateway goes to the
// server that owns it. Those owned here are started by setting this
// server's named events; the others travel on, one "FederationCommand" per
// server directly below this one, and their answers are merged into the
// console's reply.

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/federation_command_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot/session_action_writer.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

constexpr char kForceExecute[] = "[VelixServer::ForceSynchronizationActivity::Execute] ";
constexpr char kForceCompleteExecute[] = "[VelixServer::ForceSynchronizationCompleteActivity::Execute] ";
constexpr char kSynchronizeGateway[] = "[VelixServer::ForceSynchronizationCompleteActivity::SynchronizeGateway] ";
constexpr wchar_t kGatewaysPath[] = L"//FederationCommand/Gateways/Gateway";
constexpr ULONG kOwnedGate = 3;

using ObjectList = std::list<SmartPtr<SmartPtrObj>>;

SmartPtr<Velix::CDependencyProperty> RegisterForceProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

ObjectList ListOf(_value_t const& value)
{
    return value.has_value() ? static_cast<ObjectList>(value) : ObjectList();
}

SmartPtr<Rix::IRix> ForceModel(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

xml::pdocument ParseBody(std::wstring const& text, char const* function)
{
    xml::pdocument body;
    if (!body.put_xml_text(text) || !body.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return body;
}

std::wstring GatewayName(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& id)
{
    SmartPtr<Gateway> const gateway =
        smart_cast<Gateway>(ForceModel(provider)->TrySelect(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id)));
    return gateway ? gateway->GetName() : std::wstring(L"-");
}

std::wstring Mark(xml::pnode const& gateway, wchar_t const* schedule)
{
    return LoadResourceString(gateway.exist_node(schedule) ? msg::JournalYes : msg::JournalNo);
}

void AppendForceExceptionXml(xml::pnode& element, EGeneric const& exception)
{
    xml::pdocument formatted;
    if (formatted.put_xml_text(CActivityHelper::Exception2XmlString(exception)) && formatted.get_root().valid())
        element.append(formatted.get_root());
}

void AppendForceRecord(ObjectList& journal, CSessionActionWriter& writer)
{
    journal.push_back(
        SmartPtr<SmartPtrObj>(value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue())));
}

// Sets an event that this server's synchronisation waits on; an event that
// no one made cannot be opened and fails the gateway.
void SetSyncEvent(wchar_t const* name)
{
    HANDLE const event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (!event)
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                        QE_THROW_PLACE("VelixServer::ForceSynchronizationCompleteActivity::SynchronizeGateway"));
    BOOL const set = SetEvent(event);
    DWORD const error = GetLastError();
    CloseHandle(event);
    if (!set)
        qe::Guard::ThrowSystemException(static_cast<int>(error),
                                        QE_THROW_PLACE("VelixServer::ForceSynchronizationCompleteActivity::SynchronizeGateway"));
}

} // namespace

// ForceSynchronizationActivity

wchar_t const* const ForceSynchronizationActivity::m_name = L"ForceSynchronizationActivity";
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationActivity::m_dpMessage = RegisterForceProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationActivity::m_dpServersList = RegisterForceProperty(L"ServersList");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationActivity::m_dpMessagesList =
    RegisterForceProperty(L"MessagesList");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationActivity::m_dpBalancingParameter =
    RegisterForceProperty(L"BalancingParameter");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationActivity::m_dpSelfSynchronize =
    RegisterForceProperty(L"SelfSynchronize");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationActivity::m_dpException = RegisterForceProperty(L"Exception");

ForceSynchronizationActivity::ForceSynchronizationActivity() : Velix::CActivity(159)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServersList);
    RegisterProperty(m_dpMessagesList);
    RegisterProperty(m_dpBalancingParameter);
    RegisterProperty(m_dpSelfSynchronize);
    RegisterProperty(m_dpException);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus ForceSynchronizationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus ForceSynchronizationActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const hold = [this](EGeneric const& e) {
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    };
    try {
        ko::CoInitializeEx const com;
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SetValue(m_dpBalancingParameter, _value_t(static_cast<ULONG>(server->GetCollectBalanceParameter())));
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        if (!message)
            qe::Guard::ThrowNullArgumentException(L"Message", QE_THROW_PLACE("VelixServer::ForceSynchronizationActivity::Execute"));
        xml::pdocument const body = ParseBody(message->GetBody(), "VelixServer::ForceSynchronizationActivity::Execute");
        xml::pnodelist requested = body.get_root() >> xml::nodelist(kGatewaysPath);
        std::map<std::wstring, Rix::CObjectKey> const targets = Gateways(provider, requested);
        std::wstring const self = strlower(CActivityHelper::GetSelfServerKey(provider).GetInstanceID());
        Rix::CObjectKey const nowhere = Rix::MakeObjectKey(L"Server", L"Vantorel", Rix::g_NullKey.GetInstanceID());

        ServerGroups groups;
        bool own = false;
        std::wstring ownGateway;
        for (LONG i = 0; i < requested.length(); ++i) {
            xml::pnode const gateway = requested.item(i);
            std::wstring const id = gateway.get_checked_node(L"Id").get_text().wstr();
            auto const found = targets.find(id);
            if (found == targets.end()) {
                groups[nowhere].push_back(gateway);
            } else if (strlower(found->second.GetInstanceID()) != self) {
                groups[found->second].push_back(gateway);
            } else {
                // A later gateway of this server's replaces an earlier one.
                own = true;
                ownGateway = gateway.get_xml_text();
            }
        }
        CreateServerMessages(provider, groups);
        if (own)
            SetValue(m_dpSelfSynchronize, _value_t(ownGateway));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kForceExecute, e);
        hold(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kForceExecute, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::FederationSyncOperation)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        hold(failure);
    }
    return Closed;
}

std::map<std::wstring, Rix::CObjectKey> ForceSynchronizationActivity::Gateways(
    SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist gateways)
{
    std::map<std::wstring, Rix::CObjectKey> targets;
    SmartPtr<Rix::IRix> const rix = ForceModel(provider);
    Rix::CObjectKey const self = CActivityHelper::GetSelfServerKey(provider);
    for (LONG i = 0; i < gateways.length(); ++i) {
        std::wstring const id = gateways.item(i).get_checked_node(L"Id").get_text().wstr();
        SmartPtr<Gateway> const gateway =
            smart_cast<Gateway>(rix->TrySelect(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id)));
        if (!gateway)
            continue;
        if (gateway->GetMode() == kOwnedGate && strlower(gateway->GetServerId()) == strlower(self.GetInstanceID())) {
            targets.insert_or_assign(id, self);
            continue;
        }
        SmartPtr<Rix::CObjectKey> const target = gateway->GetTargetServerKey();
        if (!target)
            continue;
        SmartPtr<Rix::CObjectKey> const transit = CActivityHelper::FindTransitServer(provider, target);
        targets.insert_or_assign(id, transit ? *transit : *target);
    }
    return targets;
}

void ForceSynchronizationActivity::CreateServerMessages(SmartPtr<qe::IServiceProvider> const& provider,
                                                        ServerGroups const& groups)
{
    ObjectList servers;
    ObjectList messages;
    for (auto const& [key, gateways] : groups) {
        servers.push_back(SmartPtr<SmartPtrObj>(new Rix::CObjectKey(key)));
        xml::pdocument document;
        xml::pnode root = document << xml::element(L"FederationCommand");
        (root << xml::element(L"Command")) << L"ForceSynchronization";
        xml::pnode list = root << xml::element(L"Gateways");
        for (xml::pnode const& gateway : gateways)
            list.append(gateway);
        messages.push_back(SmartPtr<SmartPtrObj>(CActivityHelper::CreateMessage(provider, L"FederationCommand", document)));
    }
    SetValue(m_dpServersList, _value_t(servers));
    SetValue(m_dpMessagesList, _value_t(messages));
}

// ForceSynchronizationCompleteActivity

wchar_t const* const ForceSynchronizationCompleteActivity::m_name = L"ForceSynchronizationCompleteActivity";
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpInMessage =
    RegisterForceProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpResults = RegisterForceProperty(L"Results");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpMessagesList =
    RegisterForceProperty(L"MessagesList");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpSelfSynchronize =
    RegisterForceProperty(L"SelfSynchronize");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpOutMessage =
    RegisterForceProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpSessionActionInfo =
    RegisterForceProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const ForceSynchronizationCompleteActivity::m_dpException =
    RegisterForceProperty(L"Exception");

ForceSynchronizationCompleteActivity::ForceSynchronizationCompleteActivity() : Velix::CActivity(160)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpResults);
    RegisterProperty(m_dpMessagesList);
    RegisterProperty(m_dpSelfSynchronize);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    SetValue(m_dpSessionActionInfo, _value_t(ObjectList()));
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus ForceSynchronizationCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus ForceSynchronizationCompleteActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const hold = [this](EGeneric const& e) {
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    };
    try {
        ko::CoInitializeEx const com;
        xml::pdocument reply;
        xml::pnode root = reply << xml::element(L"FederationCommand.Response");
        (root << xml::element(L"Command")) << L"ForceSynchronization";
        xml::pnode gateways = root << xml::element(L"Gateways");
        MergeResponses(provider, gateways);
        _value_t const own = GetValue(m_dpSelfSynchronize);
        if (own.has_value()) {
            std::wstring const text = static_cast<std::wstring>(own);
            if (!text.empty())
                SynchronizeGateway(provider, text, gateways);
        }
        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"FederationCommand.Response", reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kForceCompleteExecute, e);
        hold(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kForceCompleteExecute, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::FederationSyncOperation)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        hold(failure);
    }
    return Closed;
}

void ForceSynchronizationCompleteActivity::MergeResponses(SmartPtr<qe::IServiceProvider> const& provider,
                                                          xml::pnode& gateways)
{
    constexpr char kFunction[] = "VelixServer::ForceSynchronizationCompleteActivity::MergeResponses";
    ObjectList sent = ListOf(GetValue(m_dpMessagesList));
    ObjectList const results = ListOf(GetValue(m_dpResults));
    ObjectList journal = ListOf(GetValue(m_dpSessionActionInfo));
    auto const request = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
    std::wstring user;
    std::wstring computer;
    GetSessionUserInfo(request, SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService))), user,
                       computer);

    auto const journalGateway = [&](xml::pnode const& gateway, EGeneric const* failure) {
        CSessionActionWriter writer(626, 627, 626, 627);
        writer.AddParameter(user);
        writer.AddParameter(computer);
        xml::pnode const id = gateway.get_node(L"Id");
        std::wstring const idText = id.valid() ? id.get_text().wstr() : std::wstring();
        writer.AddParameter(idText);
        writer.AddParameter(GatewayName(provider, idText));
        writer.AddParameter(Mark(gateway, L"FullSyncSchedule"));
        writer.AddParameter(Mark(gateway, L"PartialSyncSchedule"));
        if (failure)
            writer.SetError(*failure);
        AppendForceRecord(journal, writer);
    };
    auto const failAll = [&](xml::pnodelist& asked, EGeneric const& failure) {
        for (LONG i = 0; i < asked.length(); ++i) {
            xml::pnode const gateway = asked.item(i);
            xml::pnode element = gateways << xml::element(L"Gateway");
            element << xml::attribute(L"responseCode") << L"Error";
            xml::pnode const id = gateway.get_node(L"Id");
            if (id.valid())
                element.append(id);
            AppendForceExceptionXml(element, failure);
            journalGateway(gateway, &failure);
        }
    };

    for (SmartPtr<SmartPtrObj> const& entry : results) {
        if (sent.empty())
            break;
        SmartPtr<velix::messaging::IMessage> const message = smart_cast<velix::messaging::IMessage>(sent.front());
        sent.pop_front();
        auto const* record = dynamic_cast<CSendMessage2ClientsActivity::COperationContext const*>(entry.get());
        if (!message || !record)
            continue;
        xml::pdocument const sentBody = ParseBody(message->GetBody(), kFunction);
        xml::pnodelist asked = sentBody.get_root() >> xml::nodelist(kGatewaysPath);
        SmartPtr<SmartPtrObj> const outcome = record->GetResult();
        if (auto* const answer = dynamic_cast<velix::messaging::IMessage*>(outcome.get())) {
            SmartPtr<velix::messaging::IMessage> const reply(answer);
            // A server that failed the whole request answers with the exception reply.
            if (velix::messaging::IsMessageException(reply)) {
                failAll(asked, velix::messaging::ParseMessageException(reply));
                continue;
            }
            xml::pdocument const replyBody = ParseBody(reply->GetBody(), kFunction);
            xml::pnodelist replied =
                replyBody.get_root() >> xml::nodelist(L"//FederationCommand.Response/Gateways/Gateway");
            for (LONG i = 0; i < asked.length() && i < replied.length(); ++i) {
                xml::pnode const element = replied.item(i);
                gateways.append(element);
                xml::pnode const failure = element.get_node(L"Exception");
                if (failure.valid()) {
                    EGeneric const exception = velix::messaging::ParseMessageExceptionFromXml(failure.get_xml_text());
                    journalGateway(asked.item(i), &exception);
                } else {
                    journalGateway(asked.item(i), nullptr);
                }
            }
        } else if (auto* const held = dynamic_cast<qe::CExceptionHolder*>(outcome.get())) {
            failAll(asked, held->GetException());
        }
    }
    SetValue(m_dpSessionActionInfo, _value_t(journal));
}

void ForceSynchronizationCompleteActivity::SynchronizeGateway(SmartPtr<qe::IServiceProvider> const& provider,
                                                              std::wstring const& gateway, xml::pnode& gateways)
{
    CActivityHelper::WriteTrace(provider, L"VelixServer::ForceSynchronizationCompleteActivity::SynchronizeGateway request: %s",
                                gateway.c_str());
    ObjectList journal = ListOf(GetValue(m_dpSessionActionInfo));
    auto const request = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
    std::wstring user;
    std::wstring computer;
    GetSessionUserInfo(request, SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService))), user,
                       computer);
    CSessionActionWriter writer(626, 627, 626, 627);
    writer.AddParameter(user);
    writer.AddParameter(computer);
    std::wstring full = LoadResourceString(msg::JournalNo);
    std::wstring partial = full;
    xml::pnode element;
    try {
        xml::pdocument const body =
            ParseBody(gateway, "VelixServer::ForceSynchronizationCompleteActivity::SynchronizeGateway");
        element = gateways << xml::element(L"Gateway");
        xml::pnode const id = body.get_root().get_checked_node(L"Id");
        writer.AddParameter(id.get_text().wstr());
        element.append(id);
        writer.AddParameter(GatewayName(provider, id.get_text().wstr()));
        if (body.get_root().exist_node(L"FullSyncSchedule")) {
            full = LoadResourceString(msg::JournalYes);
            SetSyncEvent(kFdSyncFullEvent);
        }
        if (body.get_root().exist_node(L"PartialSyncSchedule")) {
            partial = LoadResourceString(msg::JournalYes);
            SetSyncEvent(kFdSyncPartialEvent);
        }
        element << xml::attribute(L"responseCode") << L"OK";
        writer.AddParameter(full);
        writer.AddParameter(partial);
    } catch (EGeneric const& e) {
        if (!element.valid())
            element = gateways << xml::element(L"Gateway");
        element << xml::attribute(L"responseCode") << L"Error";
        AppendForceExceptionXml(element, e);
        CActivityHelper::WriteTraceEx(provider, kSynchronizeGateway, e);
        writer.AddParameter(full);
        writer.AddParameter(partial);
        writer.SetError(e);
    }
    AppendForceRecord(journal, writer);
    SetValue(m_dpSessionActionInfo, _value_t(journal));
}

} // namespace VelixServer
