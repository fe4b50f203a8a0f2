#pragma once
// The request channel factory of one session on the agent: channels to the
// server's logical ports over the session's client transport, each wrapped in
// the converting request channel, and the session's event handed to the
// transport.

#include <string>

#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "quornel/client_transport.h"
#include "quornel/communication_object.h"
#include "quornel/endpoint_port.h"
#include "quornel/request_channel.h"
#include "quornel/session_parameters.h"

namespace qe {
struct IAsyncDeleteFileService;
}

namespace velix::network {

struct IRequestChannelFactory : ICommunicationObject {
    // The task id becomes the "vq:TaskID" of requests that carry none.
    virtual SmartPtr<IRequestChannel> CreateChannel(CEndpointPort const& port, std::wstring const& taskId) = 0;
    virtual SmartPtr<IRequestChannel> CreateChannel(CEndpointPort const& port) = 0;
    // The transport signals the event when it closes.
    virtual void SetSessionEvent(HANDLE event, qe::CGuid const& sessionGuid) = 0;
};

// The name a file-deletion service for the converters may be registered under.
inline constexpr wchar_t kConverterDeleteServiceName[] = L"vtzlib";

// The locator's unnamed file-deletion service, else the one named "vtzlib",
// else null.
SmartPtr<qe::IAsyncDeleteFileService> ConverterDeleteService(SmartPtr<qe::IServiceLocator> const& spLocator);

class CHttpClientChannelFactory : public CCommunicationObject<IRequestChannelFactory>, public qe::IDisposable {
public:
    // The transport is the session's, owned by the bridge, which outlives the factory.
    CHttpClientChannelFactory(CSessionParameters const& parameters,
                              zemclienttransport::IKWBClientTransport* pTransport,
                              SmartPtr<qe::IServiceLocator> const& spLocator);
    ~CHttpClientChannelFactory() override;

    // A converting request channel, Created: the caller opens it.
    SmartPtr<IRequestChannel> CreateChannel(CEndpointPort const& port, std::wstring const& taskId) override;
    SmartPtr<IRequestChannel> CreateChannel(CEndpointPort const& port) override;
    void SetSessionEvent(HANDLE event, qe::CGuid const& sessionGuid) override;
    // Lets go of the locator.
    void Dispose() override;

private:
    zemclienttransport::IKWBClientTransport* m_pTransport;
    CSessionParameters m_parameters;
    SmartPtr<qe::IServiceLocator> m_spLocator;
};

} // namespace velix::network
