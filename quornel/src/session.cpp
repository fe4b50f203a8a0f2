#include "quornel/session_impl.h"

#include <exception>
#include <utility>

#include "ko/strings.h"
#include "ko/lock.h"
#include "ko/type_name.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/channel_factory.h"
#include "quornel/kwb_service.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"
#include "quornel/request_channel.h"

namespace velix::network {

namespace {


char const kSessionConstructor[] = "velix::network::CSession::CSession";
char const kSessionCheckState[] = "velix::network::CSession::CheckState";
char const kGetManager[] = "velix::network::CSession::GetCommunicationManager";
char const kGetFactory[] = "velix::network::CSession::GetRequestChannelFactory";
char const kGetDispatcher[] = "velix::network::CSession::GetEndpointDispatcher";
char const kProcessBody[] = "velix::network::CSession::ProcessBody";

SmartPtr<qe::IServiceLocator> LocatorOf(SmartPtr<CCommunicationManager> const& spManager)
{
    if (!spManager)
        qe::Guard::ThrowNullArgumentException(L"m_spCommunicationManager", QE_THROW_PLACE(kSessionConstructor));
    return spManager->GetServiceLocator();
}

// A channel used for one exchange, closed again however the exchange ends.
class CChannelScope {
public:
    explicit CChannelScope(SmartPtr<IRequestChannel> channel) : m_channel(std::move(channel)) {}
    ~CChannelScope()
    {
        try {
            m_channel->CloseIfOpened();
        } VELIX_CATCH_EVERYTHING {
        }
    }
    CChannelScope(CChannelScope const&) = delete;
    CChannelScope& operator=(CChannelScope const&) = delete;
    IRequestChannel* operator->() const { return m_channel.get(); }

private:
    SmartPtr<IRequestChannel> m_channel;
};

void TraceSessionError(qe::CTraceObject const& trace, char const* context, std::exception const& e)
{
    trace.WriteTraceEx(context, e);
}

std::string Narrow(xml::pnode const& node) { return node.get_value().as_string(); }

} // namespace

CSession::CSession(SmartPtr<CCommunicationManager> const& spCommunicationManager,
                   CSessionParameters const& parameters)
    : qe::CTraceObject(LocatorOf(spCommunicationManager), nullptr),
      m_spCommunicationManager(spCommunicationManager), m_parameters(parameters)
{
}

CSession::~CSession() = default;

// The copy is never changed after construction: read without the lock, so
// that the manager may look at a session's GUID under its list lock while
// that session is busy in an exchange holding its own lock.
CSessionParameters const& CSession::GetSessionParameters() { return m_parameters; }

SmartPtr<IRequestChannelFactory> CSession::GetRequestChannelFactory()
{
    TLock lock(GetLock());
    if (!m_spRequestChannelFactory)
        qe::Guard::ThrowNullPointerException(L"m_spRequestChannelFactory", QE_THROW_PLACE(kGetFactory));
    return m_spRequestChannelFactory;
}

SmartPtr<IEndpointDispatcher> CSession::GetEndpointDispatcher()
{
    TLock lock(GetLock());
    if (!m_spEndpointDispatcher)
        qe::Guard::ThrowNullPointerException(L"m_spEndpointDispatcher", QE_THROW_PLACE(kGetDispatcher));
    return m_spEndpointDispatcher;
}

std::uint32_t CSession::GetPrivilege()
{
    TLock lock(GetLock());
    return m_privilege;
}

std::vector<std::uint8_t> CSession::GetSessionPublicKey()
{
    TLock lock(GetLock());
    return m_sessionPublicKey;
}

std::vector<CCryptoKeyInfo> CSession::GetCryptoKeys()
{
    TLock lock(GetLock());
    return m_cryptoKeys;
}

SmartPtr<velix::messaging::IMessage> CSession::GetOpenSessionReply()
{
    TLock lock(GetLock());
    return m_spOpenSessionReply;
}

SmartPtr<CCommunicationManager> CSession::GetCommunicationManager()
{
    TLock lock(GetLock());
    if (!m_spCommunicationManager)
        qe::Guard::ThrowNullPointerException(L"m_spCommunicationManager", QE_THROW_PLACE(kGetManager));
    return m_spCommunicationManager;
}

void CSession::CheckState()
{
    TLock lock(GetLock());
    if (!m_spCommunicationManager)
        qe::Guard::ThrowNullPointerException(L"m_spCommunicationManager", QE_THROW_PLACE(kSessionCheckState));
}

std::uint32_t CSession::GetStrictWaitLimit()
{
    std::uint32_t const polling = m_parameters.GetCommunicationTimeout().GetClientPollingTimeout();
    return polling * 1000u * 5u + 1000u;
}

void CSession::OnOpen()
{
    TLock lock(GetLock());
    CheckState();
    SmartPtr<CEndpointDispatcher> dispatcher(new CEndpointDispatcher(m_spCommunicationManager));
    m_spEndpointDispatcher = dispatcher;
    dispatcher->Open();
    SmartPtr<qe::IServiceLocator> const locator = m_spCommunicationManager->GetServiceLocator();
    if (!locator)
        qe::Guard::ThrowNullPointerException(L"m_spLocator", QE_THROW_PLACE(kSessionCheckState));
    m_spRequestChannelFactory =
        locator->Get<IKWBService>()->GetRequestFactory()->CreateRequestChannelFactory(m_parameters);
    m_spRequestChannelFactory->Open();
    Connect();
}

SmartPtr<IRequestChannel> CSession::OpenChannel()
{
    SmartPtr<IRequestChannel> channel =
        m_spRequestChannelFactory->CreateChannel(m_parameters.GetRemoteAddress().GetPort());
    channel->Open();
    return channel;
}

void CSession::ResetResults()
{
    m_privilege = 0;
    m_sessionPublicKey.clear();
    m_cryptoKeys.clear();
    m_spOpenSessionReply = nullptr;
}

void CSession::Connect()
{
    TLock lock(GetLock());
    CheckState();
    CChannelScope channel(OpenChannel());
    SmartPtr<velix::messaging::IMessagingFactories> const factories =
        m_spCommunicationManager->GetEnvironment()->GetMessagingFactories();
    SmartPtr<velix::messaging::IMessage> const request = factories->CreateMessage(
        velix::messaging::GetMessageDefaultVersion(), std::wstring(L"OpenSession"), CreateOpenSessionBody());
    ResetResults();
    SmartPtr<velix::messaging::IMessage> const reply = channel->Request(request);
    velix::messaging::CheckMessageException(reply);
    if (reply->GetHeaders()->GetWellKnownHeaders().GetAction() !=
        velix::messaging::GetResponseActionName(L"OpenSession"))
        velix::messaging::ThrowMessageException(reply);
    ProcessBody(reply);
    m_spOpenSessionReply = reply;
    m_spCommunicationManager->AttachSession(SmartPtr<ISession>(this));
}

std::wstring CSession::CreateOpenSessionBody()
{
    TLock lock(GetLock());
    ko::CoInitializeEx com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"OpenSession");
    m_parameters.GetCommunicationTimeout().Serialize(root);
    xml::pnode version = root << xml::element(L"DistributiveVersion");
    xml::pnode versionValue = version << xml::attribute(L"version");
    versionValue << static_cast<ULONG>(m_parameters.GetDistributiveVersion());
    xml::pnode build = version << xml::attribute(L"build");
    build << static_cast<ULONG>(m_parameters.GetDistributiveBuild());
    if (m_parameters.GetProductType() != -1) {
        xml::pnode productType = version << xml::attribute(L"productType");
        productType << static_cast<ULONG>(static_cast<std::uint32_t>(m_parameters.GetProductType()));
    }
    xml::pnode createKey = root << xml::element(L"CreateSessionKey");
    createKey << std::wstring(m_parameters.GetCreateSessionKey() ? L"true" : L"false");
    if (m_parameters.HasKnownCryptoKey()) {
        xml::pnode known = root << xml::element(L"KnownCryptoKey");
        std::wstring const key = m_parameters.GetKnownCryptoKey();
        if (!key.empty())
            known << key;
    }
    return root.get_xml_text();
}

void CSession::ProcessBody(SmartPtr<velix::messaging::IMessage> const& spMessage)
{
    TLock lock(GetLock());
    ResetResults();
    if (!spMessage)
        qe::Guard::ThrowNullArgumentException(L"spMessage", QE_THROW_PLACE(kProcessBody));
    std::wstring const& body = spMessage->GetBody();
    if (body.empty())
        return;
    ko::CoInitializeEx com;
    xml::pdocument document;
    if (!document.put_xml_text(body))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::EnvelopeNotValid),
                                                  QE_THROW_PLACE(kProcessBody));
    xml::pnode const root = document.get_root();

    if (xml::pnode const privilege = root >> xml::node(L"/OpenSession.Response/Privilege"); privilege.valid())
        m_privilege = privilege.get_value().as_ulong();

    xml::pnodelist keys = root >> xml::nodelist(L"/OpenSession.Response/CryptoKeys/CryptoKey");
    for (xml::pnode key = keys.nextnode(); key.valid(); key = keys.nextnode()) {
        CCryptoKeyInfo info;
        if (xml::pnode const id = key >> xml::attribute(L"id"); id.valid())
            info.id = id.get_value().as_wstring();
        if (xml::pnode const previous = key >> xml::node(L"Previous"); previous.valid())
            info.previous = previous.get_value().as_wstring();
        struct Blob {
            wchar_t const* name;
            std::vector<std::uint8_t> CCryptoKeyInfo::*field;
        };
        static Blob const kBlobs[] = {
            {L"PublicCryptoKey", &CCryptoKeyInfo::publicCryptoKey},
            {L"PublicSignatureKey", &CCryptoKeyInfo::publicSignatureKey},
            {L"PckSign", &CCryptoKeyInfo::publicCryptoKeySignature},
            {L"PskSign", &CCryptoKeyInfo::publicSignatureKeySignature},
        };
        for (Blob const& blob : kBlobs) {
            if (xml::pnode const node = key >> xml::node(blob.name); node.valid()) {
                std::vector<unsigned char> const bytes = qe::base64::Decode(Narrow(node));
                info.*blob.field = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            }
        }
        // The server writes its dates as UTC text ("...T15:25:47.123Z"):
        // read as UTC, not as the agent's local time.
        if (xml::pnode const date = key >> xml::node(L"Date"); date.valid())
            info.date = _time_t::mktime(qe::Iso8601Time2SystemTime(date.get_value().as_wstring()), true);
        xml::pnode const status = key >> xml::attribute(L"status");
        info.active = status.valid() && std::wstring(status.get_text()) == L"active";
        m_cryptoKeys.push_back(std::move(info));
    }

    if (xml::pnode const publicKey = root >> xml::node(L"/OpenSession.Response/SessionKey/PublicKey");
        publicKey.valid()) {
        std::vector<unsigned char> const bytes = qe::base64::Decode(Narrow(publicKey));
        m_sessionPublicKey.assign(bytes.begin(), bytes.end());
    }
}

void CSession::OnClose() { CloseInner(false); }

void CSession::OnCloseIfOpened() { CloseInner(false); }

void CSession::OnCloseStrict() { CloseInner(true); }

void CSession::CloseInner(bool strict)
{
    TLock lock(GetLock());
    CheckState();
    m_spCommunicationManager->DetachSession(SmartPtr<ISession>(this));
    m_spRequestChannelFactory->Close();
    m_spEndpointDispatcher->Close();
    try {
        if (strict)
            DisconnectStrict();
        else
            Disconnect();
    } catch (EGeneric const& e) {
        TraceSessionError(*this,
                   strict ? "[velix::network::CSession::OnCloseStrict] DisconnectStrict"
                          : "[velix::network::CSession::CloseInner] Disconnect",
                   e);
    }
    try {
        Dispose();
    } catch (EGeneric const& e) {
        TraceSessionError(*this,
                   strict ? "[velix::network::CSession::OnCloseStrict] Dispose"
                          : "[velix::network::CSession::CloseInner] Dispose",
                   e);
    }
}

void CSession::SignalStrictWait()
{
    TLock lock(GetLock());
    if (m_strictEvent)
        m_strictEvent->SetEvent();
}

void CSession::Disconnect()
{
    qe::CTraceScope scope(GetTraceService(), L"[velix::network::CSession::Disconnect] ");
    TLock lock(GetLock());
    CheckState();
    CChannelScope channel(OpenChannel());
    SmartPtr<velix::messaging::IMessage> const request =
        m_spCommunicationManager->GetEnvironment()->GetMessagingFactories()->CreateMessage(
            velix::messaging::GetMessageDefaultVersion(), std::wstring(L"CloseSession"));
    WriteTrace(qe::ITraceService::Information, "[velix::network::CSession::Disconnect] Request\n");
    SmartPtr<velix::messaging::IMessage> reply;
    try {
        reply = channel->Request(request);
    } catch (...) {
        // The exchange is over, failed: a strict close has nothing more to wait for.
        SignalStrictWait();
        throw;
    }
    SignalStrictWait();
    velix::messaging::CheckMessageException(reply);
    std::wstring const action = reply->GetHeaders()->GetWellKnownHeaders().GetAction();
    if (action != velix::messaging::GetResponseActionName(L"CloseSession")) {
        WriteTrace(qe::ITraceService::Information, L"[velix::network::CSession::Disconnect] responceAction: %s\n",
                   action.c_str());
        velix::messaging::ThrowMessageException(reply);
    }
}

void CSession::DisconnectStrict()
{
    qe::CTraceScope scope(GetTraceService(), L"[velix::network::CSession::DisconnectStrict] ");
    auto const event = std::make_shared<TEvent>(true, false);
    std::uint32_t limit = 0;
    bool deferred = false;
    {
        TLock lock(GetLock());
        limit = GetStrictWaitLimit();
        // The transport keeps a duplicate of its own and signals it when it closes.
        m_spRequestChannelFactory->SetSessionEvent(event->GetHandle(), m_parameters.GetSessionGuid());
        m_strictEvent = event;
        deferred = m_inCloseStrict;
        try {
            Disconnect();
        } catch (...) {
            if (!deferred)
                m_strictEvent = nullptr;
            throw;
        }
        if (!deferred)
            m_strictEvent = nullptr;
    }
    // Inside CloseStrict the wait comes after the transition, without the lock.
    if (!deferred)
        event->Signaled(static_cast<int>(limit));
}

void CSession::CloseStrict()
{
    std::shared_ptr<TEvent> event;
    std::uint32_t limit = 0;
    {
        TLock lock(GetLock());
        bool const outer = !m_inCloseStrict;
        m_inCloseStrict = true;
        try {
            CCommunicationObject<ISession>::CloseStrict();
        } catch (...) {
            if (outer) {
                m_inCloseStrict = false;
                m_strictEvent = nullptr;
            }
            throw;
        }
        if (!outer)
            return;
        m_inCloseStrict = false;
        event = std::move(m_strictEvent);
        limit = GetStrictWaitLimit();
    }
    // Ends when the CloseSession exchange is over, the transport closes, or the limit passes.
    if (event)
        event->Signaled(static_cast<int>(limit));
}

void CSession::MarkClosed()
{
    SmartPtr<CCommunicationManager> manager;
    {
        TLock lock(GetLock());
        CCommunicationObject<ISession>::MarkClosed();
        manager = m_spCommunicationManager;
    }
    if (manager)
        manager->DetachSession(SmartPtr<ISession>(this));
}

void CSession::Dispose()
{
    SmartPtr<CCommunicationManager> manager;
    SmartPtr<IRequestChannelFactory> factory;
    SmartPtr<IEndpointDispatcher> dispatcher;
    TLock lock(GetLock());
    if (GetState() == ICommunicationObject::Opened) {
        try {
            CloseIfOpened();
        } catch (EGeneric const& e) {
            TraceSessionError(*this, "[velix::network::CSession::Dispose] ", e);
        }
    }
    if (m_spEndpointDispatcher)
        m_spEndpointDispatcher->Dispose();
    manager = std::move(m_spCommunicationManager);
    factory = std::move(m_spRequestChannelFactory);
    dispatcher = std::move(m_spEndpointDispatcher);
    lock.Unlock();
}

CBindSession::CBindSession(SmartPtr<CCommunicationManager> const& spCommunicationManager,
                           CSessionParameters const& parameters)
    : CSession(spCommunicationManager, parameters)
{
}

void CBindSession::Connect() {}

void CBindSession::Disconnect() {}

} // namespace velix::network
