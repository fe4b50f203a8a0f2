#include "quornel_shell/operation.h"

#include <string>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/catch_all.h"
#include "platform/computer_name.h"
#include "platform/max_path.h"
#include "platform/shell_folders.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/channel_factory.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/messaging_factories.h"
#include "quornel/request_channel.h"
#include "quornel/session_impl.h"
#include "quornel/stream_factories.h"
#include "quornel_shell/shell_trace.h"

namespace qox {

using velix::messaging::IMessage;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CSessionParameters;
using velix::network::ISession;

namespace {

wchar_t const kServerPort[] = L"Halcyra";
std::uint16_t const kServerPortNumber = 443;

template <class I>
void Register(SmartPtr<qe::IServiceLocator> const& locator, SmartPtr<qe::IService> const& service)
{
    locator->Add(qe::TypeInfo(typeid(I)), service);
}

} // namespace

std::wstring WithTrailingSeparator(std::wstring folder)
{
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    return folder;
}

std::wstring GetUserSystemDir()
{
    wchar_t path[MAX_PATH + 1] = {};
    HRESULT result = SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path);
    if (result != 0) {
        path[0] = L'\0';
        result = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path);
        if (result != 0)
            qe::Guard::ThrowInvalidOperationException(
                L"::SHGetFolderPath()", L"return value: " + std::to_wstring(static_cast<std::int32_t>(result)),
                QE_THROW_PLACE("`anonymous-namespace'::GetUserSystemDir"));
    }
    return WithTrailingSeparator(path);
}

std::wstring GetComputerDnsName()
{
    wchar_t name[1024] = {};
    DWORD size = 1023;
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size))
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                        QE_THROW_PLACE("`anonymous-namespace'::GetComputerDnsName"));
    return std::wstring(name, size);
}

CEndpointAddress COperation::ServerAddress(std::wstring const& server)
{
    return CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", server, L""),
                            CEndpointPort(kServerPort, kServerPortNumber, L""), L"");
}

CEndpointAddress COperation::OwnAddress(std::wstring const& computerSid)
{
    return CEndpointAddress(CEndpointComponent(L"Console", L"TamselAdministration", GetComputerDnsName(), computerSid));
}

COperation::COperation(std::wstring const& operationName, std::wstring const& server, std::wstring const& computerSid,
                       std::wstring const& userName, SmartPtr<velix::network::ICommunicationManager> const& manager)
    : COperation(operationName, server, computerSid, ::Logon(userName, qe::SecureBuf<wchar_t>(), std::wstring()),
                 manager)
{
}

COperation::COperation(std::wstring const& operationName, std::wstring const& server, std::wstring const& computerSid,
                       ::Logon const& logon, SmartPtr<velix::network::ICommunicationManager> const& manager)
    : m_trace(ShellTraceService()), m_operationName(operationName), m_server(server), m_computerSid(computerSid),
      m_locator(new qe::CServiceLocator), m_manager(manager)
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::COperation::COperation] ");
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    Register<qe::ITraceService>(m_locator, SmartPtr<qe::IService>(ShellTraceService()));

    SmartPtr<qe::INtSystemService> system(new qe::CNtSystemService(m_locator));
    Register<qe::INtSystemService>(m_locator, SmartPtr<qe::IService>(system));
    if (m_computerSid.empty())
        m_computerSid = system->GetDomainComputerSID()->toString();

    std::wstring const folder = GetUserSystemDir();
    m_deleteService = SmartPtr<qe::IAsyncDeleteFileService>(new qe::CAsyncDeleteFileServiceCore(m_locator, true));
    m_deleteService->ForceDeleteTempFiles(folder);
    Register<qe::IAsyncDeleteFileService>(m_locator, SmartPtr<qe::IService>(m_deleteService));

    if (!m_manager)
        m_manager = velix::network::CreateCommunicationManager(m_locator, folder,
                                                               velix::network::CCommunicationTimeout());
    Register<velix::network::ICommunicationManagerService>(
        m_locator, SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

    m_kwbService =
        velix::network::GetHttpClientKWBService(L"Console", m_server, L"/Peltro/Peltro.dll", m_locator, logon);
    Register<velix::network::IKWBService>(m_locator, SmartPtr<qe::IService>(m_kwbService));

    m_manager->Open();
}

COperation::~COperation()
{
    Clear();
}

void COperation::Clear() noexcept
{
    try {
        qe::CTraceScope scope(ShellTraceService(), L"[qox::COperation::Clear] ");
        try {
            if (m_manager)
                m_manager->Close();
            if (m_locator)
                m_locator->Dispose();
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx("[qox::COperation::Clear] ", e);
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Warning, "[qox::COperation::Clear] UNHANDLED EXCEPTION!");
        }
    } VELIX_CATCH_EVERYTHING {
        // The trace itself failed: nothing is left to tell it to.
    }
}

void COperation::ExecOperation()
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::COperation::ExecOperation] ");
    SmartPtr<IMessage> const request = CreateMessage();
    TraceMessage(L"The message sended", request);
    qe::CGuid const sessionId;
    SmartPtr<IMessage> const reply = SendMessageW(sessionId, m_computerSid, request);
    TraceMessage(L"The message received", reply);
    // A reply of another action than the request's still counts as success
    // (peers rely on that); it is only noted.
    std::wstring const expected = request->GetHeaders()->GetWellKnownHeaders().GetAction() + L".Response";
    std::wstring const received = reply->GetHeaders()->GetWellKnownHeaders().GetAction();
    if (received != expected && !velix::messaging::IsMessageException(reply))
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           L"[qox::COperation::ExecOperation] Reply action '%s' does not answer '%s'; accepted",
                           received.c_str(), expected.c_str());
    DestroyMessage(request);
    ProcessResponse(reply);
    DestroyMessage(reply);
    m_trace.WriteTrace(qe::ITraceService::Information,
                       L"[qox::COperation::ExecOperation] Command '%s' executed on server '%s' SUCCESSFULLY",
                       m_operationName.c_str(), m_server.c_str());
}

SmartPtr<ISession> COperation::OpenSession(qe::CGuid const& sessionId, std::wstring const& computerSid,
                                           SmartPtr<IMessage> const& request)
{
    CEndpointAddress const server = ServerAddress(m_server);
    CEndpointAddress const own = OwnAddress(computerSid);
    if (request) {
        velix::messaging::HeaderKey const source(L"Source", velix::messaging::EnvelopeNamespace);
        SmartPtr<velix::messaging::IMessageHeaders> const headers = request->GetHeaders();
        if (!headers->FindHeader(source)) {
            SmartPtr<CEndpointAddress> const value(new CEndpointAddress(own));
            headers->Add(
                m_manager->GetEnvironment()->GetMessagingFactories()->CreateMessageHeader(source, _value_t(value)));
        }
    }
    CSessionParameters const parameters = PrepareSessionParameters(CSessionParameters(sessionId, server, own));
    SmartPtr<ISession> session = m_manager->CreateSession(parameters);
    session->Open();
    OnSessionOpened(session);
    return session;
}

SmartPtr<IMessage> COperation::SendMessageW(qe::CGuid const& sessionId, std::wstring const& computerSid,
                                            SmartPtr<IMessage> const& request)
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::COperation::SendMessageW] ");
    SmartPtr<ISession> const session = OpenSession(sessionId, computerSid, request);
    SmartPtr<IMessage> reply;
    try {
        SmartPtr<velix::network::IRequestChannel> const channel = session->GetRequestChannelFactory()->CreateChannel(
            CEndpointPort(kServerPort, kServerPortNumber, L""), qe::CGuid().toString());
        channel->Open();
        reply = channel->Request(request);
    } catch (...) {
        session->Close();
        throw;
    }
    session->Close();
    return reply;
}

void COperation::DestroyMessage(SmartPtr<IMessage> const& message)
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::COperation::DestroyMessage] ");
    if (!message)
        return;
    auto& attachments = message->GetAttachments();
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        SmartPtr<velix::data::IFileReadStream> file;
        SmartPtr<velix::data::IReadStream> const stream = attachments.GetAt(i).GetStream();
        if (stream && velix::data::QueryFileReadStream(stream, file) && file) {
            file->Close();
            file->SetAsyncDeleteFileService(m_deleteService);
        }
    }
}

CSessionParameters COperation::PrepareSessionParameters(CSessionParameters parameters)
{
    return parameters;
}

void COperation::OnSessionOpened(SmartPtr<ISession> const&) {}

void COperation::ProcessResponse(SmartPtr<IMessage> const& reply)
{
    if (velix::messaging::IsMessageException(reply))
        throw velix::messaging::ParseMessageException(reply);
}

void COperation::TraceMessage(wchar_t const* caption, SmartPtr<IMessage> const& message)
{
    std::wstring action;
    std::wstring body;
    if (message) {
        action = message->GetHeaders()->GetWellKnownHeaders().GetAction();
        body = message->GetBody();
    }
    m_trace.WriteTrace(qe::ITraceService::Information, L"[qox::COperation::TraceMessage] %s. Action: %s. Content = %s",
                       caption, action.c_str(), body.c_str());
}

namespace {

// An operation without a request of its own: only its session is used.
class COpenSessionOnly final : public COperation {
public:
    COpenSessionOnly(std::wstring const& server, std::wstring const& computerSid, ::Logon const& logon,
                     SmartPtr<velix::network::ICommunicationManager> const& manager,
                     std::optional<velix::network::CCommunicationTimeout> const& timeouts)
        : COperation(L"OpenSession", server, computerSid, logon, manager), m_timeouts(timeouts)
    {
    }
    using COperation::OpenSession;
    SmartPtr<IMessage> CreateMessage() override { return SmartPtr<IMessage>(); }
    CSessionParameters PrepareSessionParameters(CSessionParameters parameters) override
    {
        if (m_timeouts)
            parameters.SetCommunicationTimeout(*m_timeouts);
        return parameters;
    }

private:
    std::optional<velix::network::CCommunicationTimeout> m_timeouts;
};

} // namespace

SessionOpening OpenSessionOnly(std::wstring const& server, std::wstring const& computerSid,
                               std::wstring const& userName,
                               SmartPtr<velix::network::ICommunicationManager> const& manager,
                               std::optional<velix::network::CCommunicationTimeout> const& timeouts)
{
    return OpenSessionOnly(server, computerSid, ::Logon(userName, qe::SecureBuf<wchar_t>(), std::wstring()), manager,
                           timeouts);
}

SessionOpening OpenSessionOnly(std::wstring const& server, std::wstring const& computerSid, ::Logon const& logon,
                               SmartPtr<velix::network::ICommunicationManager> const& manager,
                               std::optional<velix::network::CCommunicationTimeout> const& timeouts)
{
    SmartPtr<COpenSessionOnly> operation(new COpenSessionOnly(server, computerSid, logon, manager, timeouts));
    SessionOpening result;
    SmartPtr<ISession> const session =
        operation->OpenSession(result.sessionId, operation->GetComputerSid(), SmartPtr<IMessage>());
    if (auto* const opened = dynamic_cast<velix::network::CSession*>(session.get()))
        result.reply = opened->GetOpenSessionReply();
    result.privilege = session->GetPrivilege();
    result.sessionPublicKey = session->GetSessionPublicKey();
    result.cryptoKeys = session->GetCryptoKeys();
    session->Close();
    return result;
}

} // namespace qox
