#include "velix_bridge/agent_link.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/host_path.h"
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

// The server takes its clients' requests on this port; its own requests
// come to an agent's.
CEndpointPort ServerPort() { return CEndpointPort(L"Halcyra", 443, L""); }
CEndpointPort AgentPort() { return CEndpointPort(L"ZemClient", 443, L""); }

template <class I>
void Register(SmartPtr<qe::IServiceLocator> const& locator, SmartPtr<qe::IService> const& service)
{
    locator->Add(qe::TypeInfo(typeid(I)), service);
}

} // namespace

CAgentLink::CAgentLink(AgentLinkSettings settings, LocalTasks tasks)
    : m_settings(std::move(settings)), m_locator(new qe::CServiceLocator)
{
    if (m_settings.stateFolder.empty())
        m_settings.stateFolder = m_settings.folder;
    // The reports are made once the computer's SID is known, before the
    // book starts.
    m_book = std::make_unique<CCommandBook>(
        m_settings.stateFolder, std::move(tasks),
        CommandReports{[this](TaskOutcome const& outcome) { return m_reports->Result(outcome); },
                       [this](TaskOutcome const& outcome) { return m_reports->Events(outcome); },
                       [this](TaskOutcome const& outcome) { return m_reports->Alert(outcome); }});
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    velix::network::RegisterEndpointAddressXmlFactory();
    Register<qe::ITraceService>(m_locator, SmartPtr<qe::IService>(qox::ShellTraceService()));
    SmartPtr<qe::INtSystemService> const system(new qe::CNtSystemService(m_locator));
    Register<qe::INtSystemService>(m_locator, SmartPtr<qe::IService>(system));
    if (m_settings.computerSid.empty())
        m_settings.computerSid = system->GetDomainComputerSID()->toString();
    m_reports = std::make_unique<CTaskReports>(m_settings.folder, m_settings.computerSid,
                                               [this](SmartPtr<velix::messaging::IMessage> const& request) {
                                                   return Send(request);
                                               });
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

std::string CAgentLink::Open()
{
    CEndpointAddress const server(CEndpointComponent(L"Server", L"Vantorel", m_settings.server, L""), ServerPort(),
                                  L"");
    CEndpointAddress const own = OwnAddress();
    m_session = m_manager->CreateSession(velix::network::CSessionParameters(qe::CGuid(), server, own));
    m_session->Open();
    std::string const note = m_book->Start();
    if (!note.empty())
        qe::CTraceObject(qox::ShellTraceService())
            .WriteTrace(qe::ITraceService::Warning, L"[VelixBridge::CAgentLink::Open] %s", as_wstring(note).c_str());
    m_listener = std::thread([this] { Listen(); });
    return note;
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
    m_book->Stop();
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
        std::optional<InstallOrder> const order = ReadInstallCommand(request->GetBody(), refusal);
        // Kept before it is promised; a command already pending is answered
        // the same and not run twice.
        if (order && m_book->Accept(*order, refusal)) {
            reply = velix::messaging::CreateMessage(0, L"InstallCommand.Response", std::wstring(kPostponed));
        } else if (order) {
            reply = velix::messaging::CreateExceptionMessage(
                0, EGeneric(named_value("Code", _value_t(static_cast<long long>(ERROR_WRITE_FAULT))),
                            named_value("Text", _value_t(refusal))));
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
    if (!reply)
        throw std::runtime_error("no reply");
    return reply;
}

namespace {

// Whether the server took a report: a plain reply, or for a failed task's
// result the failure it took, answered back with the same code. Any other
// exception is a refusal, traced.
Delivery DeliveryOf(std::wstring const& action, SmartPtr<velix::messaging::IMessage> const& reply,
                    std::uint32_t echoedCode)
{
    if (!velix::messaging::IsMessageException(reply))
        return Delivery::Accepted;
    EGeneric const failure = velix::messaging::ParseMessageException(reply);
    if (echoedCode != 0) {
        try {
            if (failure.get_value("Code").as_wstring() == std::to_wstring(echoedCode))
                return Delivery::Accepted;
        } catch (std::exception const&) {
        }
    }
    qe::CTraceObject(qox::ShellTraceService())
        .WriteTrace(qe::ITraceService::Warning, L"[VelixBridge::CAgentLink] %s answered: %s", action.c_str(),
                    velix::messaging::GetMessageExceptionDescription(failure).c_str());
    return Delivery::Refused;
}

// Sends one report; Lost when no answer came.
template <class Send>
Delivery Deliver(std::wstring const& action, Send const& send, std::uint32_t echoedCode)
{
    try {
        return DeliveryOf(action, send(), echoedCode);
    } catch (std::exception const& e) {
        qe::CTraceObject(qox::ShellTraceService()).WriteTraceEx("[VelixBridge::CAgentLink::Deliver] ", e);
        return Delivery::Lost;
    }
}

// The record's file, written for one request and removed after it.
class CReportFile {
public:
    explicit CReportFile(std::wstring const& path) : m_path(path), m_host(platform::HostPathFromWindows(path)) {}
    ~CReportFile()
    {
        std::error_code ignored;
        std::filesystem::remove(m_host, ignored);
    }
    CReportFile(CReportFile const&) = delete;
    CReportFile& operator=(CReportFile const&) = delete;

    std::wstring const& Path() const { return m_path; }

private:
    std::wstring m_path;
    std::string m_host;
};

} // namespace

CTaskReports::CTaskReports(std::wstring folder, std::wstring computerSid, Send send)
    : m_folder(std::move(folder)), m_computerSid(std::move(computerSid)), m_send(std::move(send))
{
}

Delivery CTaskReports::Result(TaskOutcome const& outcome) const
{
    return Deliver(
        L"InstallCommandResult",
        [&] {
            return m_send(
                velix::messaging::CreateMessage(0, L"InstallCommandResult", InstallCommandResultBody(outcome)));
        },
        outcome.code);
}

Delivery CTaskReports::Events(TaskOutcome const& outcome) const
{
    CReportFile const events(m_folder + L"\\" + outcome.id + L".events.xml");
    WriteTaskEventLog(events.Path(), m_computerSid, outcome);
    return Deliver(
        L"PutEventLog",
        [&] {
            std::wstring const reference = qe::CGuid().toString();
            SmartPtr<velix::messaging::IMessage> const log =
                velix::messaging::CreateMessage(0, L"PutEventLog", PutEventLogBody(reference));
            log->GetAttachments().Add(
                reference, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(events.Path())));
            return m_send(log);
        },
        0);
}

Delivery CTaskReports::Alert(TaskOutcome const& outcome) const
{
    CReportFile const alerts(m_folder + L"\\" + outcome.id + L".alert.xml");
    WriteTaskAlert(alerts.Path(), m_computerSid, outcome.id, outcome);
    return Deliver(
        L"PutUALog",
        [&] {
            std::wstring const batch = qe::CGuid().toString();
            SmartPtr<velix::messaging::IMessage> const alert =
                velix::messaging::CreateMessage(0, L"PutUALog", PutUaLogBody(outcome.id, batch));
            alert->GetAttachments().Add(
                batch, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(alerts.Path())));
            return m_send(alert);
        },
        0);
}

} // namespace VelixBridge
