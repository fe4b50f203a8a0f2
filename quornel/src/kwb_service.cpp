#include "quornel/kwb_service.h"

#include <mutex>
#include <utility>

#include "qe/guard.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/channel_factory.h"
#include "quornel/kwb_client_transport_factory.h"
#include "quornel/reply_channel.h"

namespace velix::network {

namespace {

char const kDefaultFactory[] = "velix::network::CHttpClientKWBService::CKWBBridge::CKWBBridge";
char const kTerminate[] = "velix::network::CHttpClientKWBService::CKWBBridge::TerminateZempSession";

// The framework client transport over the packet transport, on HTTPS.
SmartPtr<zemclienttransport::IKWBClientTransport> DefaultTransport(std::wstring const& clientKind,
                                                                   std::wstring const& server, ::Logon const& logon,
                                                                   std::wstring const& requestPath,
                                                                   SmartPtr<qe::IServiceLocator> const& spLocator)
{
    return zemclienttransport::CreateKWBClientTransport(clientKind, server, logon.m_userName, logon.m_password,
                                                        logon.m_domain, requestPath, spLocator);
}

std::mutex& FactoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

KWBTransportFactory& Factory()
{
    static KWBTransportFactory factory = DefaultTransport;
    return factory;
}

KWBTransportFactory CurrentFactory()
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    return Factory();
}

// Both faces of the client's KWB service over the one transport it owns.
class CKWBBridge final : public IKWBListener, public IKWBRequestFactory, public qe::IDisposable {
public:
    CKWBBridge(std::wstring const& clientKind, std::wstring const& server, ::Logon const& logon,
               std::wstring const& requestPath, SmartPtr<qe::IServiceLocator> const& spLocator)
        : m_trace(spLocator, nullptr),
          m_spTransport(CurrentFactory()(clientKind, server, logon, requestPath, spLocator)),
          m_spLocator(spLocator)
    {
        if (!m_spTransport)
            qe::Guard::ThrowNullPointerException(L"m_spTransport", QE_THROW_PLACE(kDefaultFactory));
        m_trace.WriteTrace(qe::ITraceService::Information,
                           "[velix::network::CHttpClientKWBService::CKWBBridge::CKWBBridge] \n");
    }

    ~CKWBBridge() override
    {
        m_trace.WriteTrace(qe::ITraceService::Information,
                           "[velix::network::CHttpClientKWBService::CKWBBridge::~CKWBBridge] \n");
        Locator(nullptr);
        m_spTransport = nullptr;
    }

    SmartPtr<IReplyChannelListener> OpenPort(CEndpointPort const& port) override
    {
        return m_spTransport->GetListener()->OpenPort(port);
    }

    void ClosePort(CEndpointPort const& port) override { m_spTransport->GetListener()->ClosePort(port); }

    void TerminateZempSession(qe::CGuid const&) override
    {
        qe::Guard::ThrowNotImplementedException(
            L"velix::network::CHttpClientKWBService::CKWBBridge::TerminateZempSession", QE_THROW_PLACE(kTerminate));
    }

    SmartPtr<IRequestChannelFactory> CreateRequestChannelFactory(CSessionParameters const& parameters) override
    {
        return SmartPtr<IRequestChannelFactory>(
            new CHttpClientChannelFactory(parameters, m_spTransport.get(), Locator()));
    }

    // The transport stays until the bridge goes: channels still hold it by pointer.
    void Dispose() override { Locator(nullptr); }

private:
    SmartPtr<qe::IServiceLocator> Locator()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_spLocator;
    }
    void Locator(std::nullptr_t)
    {
        SmartPtr<qe::IServiceLocator> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = std::move(m_spLocator);
    }

    qe::CTraceObject m_trace;
    SmartPtr<zemclienttransport::IKWBClientTransport> m_spTransport;
    std::mutex m_mutex;
    SmartPtr<qe::IServiceLocator> m_spLocator;
};

class CHttpClientKWBService final : public IKWBService {
public:
    CHttpClientKWBService(std::wstring const& clientKind, std::wstring const& server, ::Logon const& logon,
                          std::wstring const& requestPath, SmartPtr<qe::IServiceLocator> const& spLocator)
        : m_spBridge(new CKWBBridge(clientKind, server, logon, requestPath, spLocator))
    {
    }

    SmartPtr<IKWBListener> GetListener() override { return SmartPtr<IKWBListener>(Bridge().get()); }
    SmartPtr<IKWBRequestFactory> GetRequestFactory() override
    {
        return SmartPtr<IKWBRequestFactory>(Bridge().get());
    }

    void Dispose() override
    {
        SmartPtr<CKWBBridge> bridge = Bridge();
        if (bridge)
            bridge->Dispose();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_spBridge = nullptr;
    }

private:
    SmartPtr<CKWBBridge> Bridge()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_spBridge;
    }

    std::mutex m_mutex;
    SmartPtr<CKWBBridge> m_spBridge;
};

} // namespace

KWBTransportFactory SetKWBTransportFactory(KWBTransportFactory factory)
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    KWBTransportFactory previous = std::move(Factory());
    Factory() = factory ? std::move(factory) : KWBTransportFactory(DefaultTransport);
    return previous;
}

SmartPtr<IKWBService> GetHttpClientKWBService(std::wstring const& clientKind, std::wstring const& server,
                                              std::wstring const& requestPath,
                                              SmartPtr<qe::IServiceLocator> const& spLocator,
                                              std::wstring const& userName)
{
    ::Logon const logon(userName, qe::SecureBuf<wchar_t>(), std::wstring());
    return SmartPtr<IKWBService>(new CHttpClientKWBService(clientKind, server, logon, requestPath, spLocator));
}

SmartPtr<IKWBService> GetHttpClientKWBService(std::wstring const& clientKind, std::wstring const& server,
                                              std::wstring const& requestPath,
                                              SmartPtr<qe::IServiceLocator> const& spLocator, ::Logon const& logon)
{
    return SmartPtr<IKWBService>(new CHttpClientKWBService(clientKind, server, logon, requestPath, spLocator));
}

} // namespace velix::network
