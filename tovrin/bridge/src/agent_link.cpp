#include "velix_bridge/agent_link.h"

#include <chrono>
#include <optional>
#include <utility>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "qe/guid.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "qe/type_info.h"
#include "quornel/channel_factory.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_address.h"
#include "quornel/endpoint_dispatcher.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_headers.h"
#include "quornel/kwb_service.h"
#include "quornel/logon.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/request_channel.h"
#include "quornel/session_parameters.h"
#include "quornel/stream_factories.h"
#include "quornel_shell/operation.h"
#include "quornel_shell/shell_trace.h"
#include "tovrin/service.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/task_handoff.h"

namespace VelixBridge {

namespace {

using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;

constexpr std::uint32_t kWaitSliceMs = 500;
constexpr std::uint32_t kAgentGone = 1460; // ERROR_TIMEOUT

// The server takes its clients' requests on this port; its own requests
// come to an agent's.
CEndpointPort ServerPort() { return CEndpointPort(L"Halcyra", 443, L""); }
CEndpointPort AgentPort() { return CEndpointPort(L"ZemClient", 443, L""); }

template <class I>
void Register(SmartPtr<qe::IServiceLocator> const& locator, SmartPtr<qe::IService> const& service)
{
    locator->Add(qe::TypeInfo(typeid(I)), service);
}

bool AgentReady()
{
    HANDLE const ready = OpenEventW(SYNCHRONIZE, FALSE, kInstallerReadyEventName);
    if (!ready)
        return false;
    CloseHandle(ready);
    return true;
}

std::optional<std::uint32_t> StoredResult(std::wstring const& id)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kTaskKeyPath) + id).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LSTATUS const status = RegQueryValueExW(key, L"Result", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

std::wstring Description(std::wstring const& xml)
{
    if (xml.empty())
        return {};
    try {
        return CInstallTaskResult(xml).description;
    } catch (_com_error const&) {
        return xml;
    }
}

long long Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::optional<TaskOutcome> RunLocalTask(InstallOrder const& order, StopQuery const& stopping)
{
    TaskOutcome outcome;
    outcome.id = order.id;
    outcome.command = order.command;
    outcome.type = order.type;
    auto const ended = [&](std::uint32_t code, std::wstring text) {
        outcome.code = code;
        outcome.text = std::move(text);
        outcome.time = Now();
        return outcome;
    };
    if (!AgentReady())
        return ended(kAgentGone, L"the installer agent is not running");
    InstallTaskPtr const task = MakeOrderTask(order);
    try {
        task->Store();
        task->Run();
    } catch (VtBase::CVtError const& error) {
        return ended(error.GetCode() != 0 ? error.GetCode() : kAgentGone, error.GetDump());
    }
    for (;;) {
        if (task->IsPersistent()) {
            task->Wait(kWaitSliceMs);
            if (std::optional<std::uint32_t> const code = StoredResult(order.id))
                return ended(*code, Description(task->GetRegString(L"error")));
        } else {
            try {
                task->Wait(kWaitSliceMs);
                return ended(task->GetResultCode(), Description(task->GetResultText()));
            } catch (VtBase::CVtError const& error) {
                if (error.GetCode() != WAIT_TIMEOUT)
                    return ended(error.GetCode(), error.GetDump());
            }
        }
        if (!AgentReady())
            return ended(kAgentGone, L"the installer agent stopped before the task ended");
        if (stopping && stopping())
            return std::nullopt;
    }
}

CAgentLink::CAgentLink(AgentLinkSettings settings, TaskRunner runner)
    : m_settings(std::move(settings)), m_runner(std::move(runner)), m_locator(new qe::CServiceLocator)
{
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    velix::network::RegisterEndpointAddressXmlFactory();
    Register<qe::ITraceService>(m_locator, SmartPtr<qe::IService>(qox::ShellTraceService()));
    SmartPtr<qe::INtSystemService> const system(new qe::CNtSystemService(m_locator));
    Register<qe::INtSystemService>(m_locator, SmartPtr<qe::IService>(system));
    if (m_settings.computerSid.empty())
        m_settings.computerSid = system->GetDomainComputerSID()->toString();
    m_manager = velix::network::CreateCommunicationManager(m_locator, qox::GetUserSystemDir(),
                                                           velix::network::CCommunicationTimeout());
    Register<velix::network::ICommunicationManagerService>(
        m_locator, SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
    // The computer's own credentials: the process's Kerberos ticket or keytab.
    Register<velix::network::IKWBService>(
        m_locator, SmartPtr<qe::IService>(velix::network::GetHttpClientKWBService(
                       L"Service", m_settings.server, L"/Peltro/Peltro.dll", m_locator, std::wstring())));
    m_manager->GetConnectionLostEvent().Add(std::make_pair(this, &CAgentLink::OnConnectionLost));
    m_manager->Open();
}

void CAgentLink::OnConnectionLost(SmartPtr<velix::network::ICommunicationManager>,
                                  SmartPtr<velix::network::ISession>)
{
    std::lock_guard lock(m_lock);
    m_broken = true;
    m_changed.notify_all();
}

CAgentLink::~CAgentLink()
{
    try {
        Stop();
        try {
            m_manager->GetConnectionLostEvent().Remove(std::make_pair(this, &CAgentLink::OnConnectionLost));
            if (m_session)
                m_session->CloseIfOpened();
            m_manager->Close();
            m_locator->Dispose();
        } catch (std::exception const& e) {
            qe::CTraceObject(qox::ShellTraceService()).WriteTraceEx("[VelixBridge::CAgentLink] ", e);
        }
    } VELIX_CATCH_EVERYTHING {
        // The trace itself failed: nothing is left to tell it to.
    }
}

void CAgentLink::Open()
{
    CEndpointAddress const server(CEndpointComponent(L"Server", L"Vantorel", m_settings.server, L""), ServerPort(),
                                  L"");
    CEndpointAddress const own = OwnAddress();
    m_session = m_manager->CreateSession(velix::network::CSessionParameters(qe::CGuid(), server, own));
    m_session->Open();
    m_listener = std::thread([this] { Listen(); });
    m_worker = std::thread([this] { Work(); });
}

void CAgentLink::Wait()
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [&] { return m_stopping || m_broken; });
}

void CAgentLink::Stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Closing the port ends the listener's accept; closed again until the
    // thread has ended, since it may open the port after the first close.
    while (m_listener.joinable()) {
        try {
            m_manager->GetEndpointDispatcher()->RemoveReplyChannelListener(AgentPort());
        } catch (std::exception const&) {
        }
        {
            std::unique_lock lock(m_lock);
            if (m_changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return m_listenerDone; }))
                break;
        }
    }
    if (m_listener.joinable())
        m_listener.join();
    if (m_worker.joinable())
        m_worker.join();
}

void CAgentLink::Listen()
{
    try {
        SmartPtr<velix::network::IReplyChannelListener> const listener =
            m_manager->GetEndpointDispatcher()->CreateReplyChannelListener(AgentPort());
        for (;;) {
            {
                std::lock_guard lock(m_lock);
                if (m_stopping)
                    break;
            }
            SmartPtr<velix::network::IReplyChannel> const channel = listener->AcceptChannel();
            if (channel)
                Answer(channel);
        }
    } catch (std::exception const& e) {
        qe::CTraceObject(qox::ShellTraceService()).WriteTraceEx("[VelixBridge::CAgentLink::Listen] ", e);
    } VELIX_CATCH_ALL {
    }
    std::lock_guard lock(m_lock);
    m_broken = true;
    m_listenerDone = true;
    m_changed.notify_all();
}

void CAgentLink::Answer(SmartPtr<velix::network::IReplyChannel> const& channel)
{
    SmartPtr<velix::network::IRequestContext> const context = channel->ReceiveRequest();
    if (!context)
        return;
    SmartPtr<velix::messaging::IMessage> const request = context->GetRequestMessage();
    std::wstring const action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
    SmartPtr<velix::messaging::IMessage> reply;
    if (action == L"InstallCommand") {
        std::wstring refusal;
        if (std::optional<InstallOrder> order = ReadInstallCommand(request->GetBody(), refusal)) {
            reply = velix::messaging::CreateMessage(0, L"InstallCommand.Response", std::wstring(kPostponed));
            {
                std::lock_guard lock(m_lock);
                m_orders.push_back(std::move(*order));
            }
            m_changed.notify_all();
        } else {
            reply = velix::messaging::CreateExceptionMessage(
                0, EGeneric(named_value("Code", _value_t(static_cast<long long>(ERROR_INVALID_PARAMETER))),
                            named_value("Text", _value_t(refusal))));
        }
    } else {
        // The bridge carries out install commands only.
        reply = velix::messaging::CreateExceptionMessage(
            0, EGeneric(named_value("Code", _value_t(static_cast<long long>(ERROR_NOT_SUPPORTED))),
                        named_value("Text", _value_t(L"not supported by this agent: " + action))));
    }
    reply->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(
        request->GetHeaders()->GetWellKnownHeaders().GetMessageID());
    context->Reply(reply);
}

void CAgentLink::Work()
{
    for (;;) {
        InstallOrder order;
        {
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [&] { return m_stopping || !m_orders.empty(); });
            if (m_stopping)
                return;
            order = std::move(m_orders.front());
            m_orders.pop_front();
        }
        try {
            std::optional<TaskOutcome> const outcome = m_runner(order, [this] {
                std::lock_guard lock(m_lock);
                return m_stopping;
            });
            if (outcome)
                Report(*outcome);
        } catch (std::exception const& e) {
            qe::CTraceObject(qox::ShellTraceService()).WriteTraceEx("[VelixBridge::CAgentLink::Work] ", e);
        } VELIX_CATCH_ALL {
        }
    }
}

CEndpointAddress CAgentLink::OwnAddress() const
{
    return CEndpointAddress(
        CEndpointComponent(L"Service", L"Vantorel", qox::GetComputerDnsName(), m_settings.computerSid));
}

SmartPtr<velix::messaging::IMessage> CAgentLink::Send(SmartPtr<velix::messaging::IMessage> const& request)
{
    // The server finds the agent a report is about by its "Source" header.
    velix::messaging::HeaderKey const source(L"Source", velix::messaging::EnvelopeNamespace);
    SmartPtr<velix::messaging::IMessageHeaders> const headers = request->GetHeaders();
    if (!headers->FindHeader(source)) {
        SmartPtr<CEndpointAddress> const value(new CEndpointAddress(OwnAddress()));
        headers->Add(
            m_manager->GetEnvironment()->GetMessagingFactories()->CreateMessageHeader(source, _value_t(value)));
    }
    SmartPtr<velix::network::IRequestChannel> const channel =
        m_session->GetRequestChannelFactory()->CreateChannel(ServerPort(), qe::CGuid().toString());
    channel->Open();
    SmartPtr<velix::messaging::IMessage> const reply = channel->Request(request);
    // The server answers a failed task's result with the failure it took;
    // that, like any refusal, is traced, and the other reports still go.
    if (reply && velix::messaging::IsMessageException(reply)) {
        std::wstring const action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
        qe::CTraceObject(qox::ShellTraceService())
            .WriteTrace(qe::ITraceService::Warning, L"[VelixBridge::CAgentLink::Send] %s answered: %s",
                        action.c_str(),
                        velix::messaging::GetMessageExceptionDescription(
                            velix::messaging::ParseMessageException(reply))
                            .c_str());
    }
    return reply;
}

void CAgentLink::Report(TaskOutcome const& outcome)
{
    Send(velix::messaging::CreateMessage(0, L"InstallCommandResult", InstallCommandResultBody(outcome)));

    std::wstring const events = m_settings.folder + L"\\" + outcome.id + L".events.xml";
    WriteTaskEventLog(events, m_settings.computerSid, outcome);
    std::wstring const reference = qe::CGuid().toString();
    SmartPtr<velix::messaging::IMessage> const log =
        velix::messaging::CreateMessage(0, L"PutEventLog", PutEventLogBody(reference));
    log->GetAttachments().Add(reference, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(events)));
    Send(log);

    if (outcome.code == 0)
        return;
    std::wstring const alerts = m_settings.folder + L"\\" + outcome.id + L".alert.xml";
    WriteTaskAlert(alerts, m_settings.computerSid, outcome.id, outcome);
    std::wstring const batch = qe::CGuid().toString();
    SmartPtr<velix::messaging::IMessage> const alert =
        velix::messaging::CreateMessage(0, L"PutUALog", PutUaLogBody(outcome.id, batch));
    alert->GetAttachments().Add(batch, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(alerts)));
    Send(alert);
}

} // namespace VelixBridge
