#pragma once
// The request channel: one request of a session from the agent to the
// server and the server's reply. It completes the addressing headers the
// message lacks, encodes it with the communication manager's encoder and
// hands the stream to the client transport with the action's command id; the
// transport reports the reply or the failure on one of its threads, and
// EndRequest turns a failure into the framework's error.
//
// It also drives the session's duties in the transport: the session's
// options go before an "OpenSession" request, the ping stops before a
// "CloseSession" request and starts after an "OpenSession.Response".
//
// A channel serves one request: its completion is never reset. Closing it
// does not cancel a request in flight; the transport completes or fails it
// (the client transport's end fails every request it still holds).

#include <cstdint>
#include <memory>
#include <string>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/async_operation.h"
#include "quornel/client_transport.h"
#include "quornel/communication_object.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/session_parameters.h"

namespace velix::network {

struct ICommunicationManagerService;

struct IRequestChannel : ICommunicationObject {
    // BeginRequest without a callback, then EndRequest.
    virtual SmartPtr<velix::messaging::IMessage> Request(SmartPtr<velix::messaging::IMessage> const& spMessage) = 0;
    virtual SmartPtr<IAsyncHandle> BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage,
                                                AsyncCallback const& callback,
                                                SmartPtr<SmartPtrObj> const& state) = 0;
    virtual SmartPtr<IAsyncHandle> BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage) = 0;
    // The reply; an "Exception" reply comes back as a message too.
    virtual SmartPtr<velix::messaging::IMessage> EndRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle) = 0;
};

// Command ids of the packets, by the message's action (exact comparison).
inline constexpr std::uint16_t kCommandOpenSession = 16;
inline constexpr std::uint16_t kCommandCloseSession = 17;
inline constexpr std::uint16_t kCommandOther = 15;
std::uint16_t GetCommandId(std::wstring const& action);

// The client time-outs of the session's time-outs, for the transport.
zemclienttransport::ClientTimeouts MakeClientTimeouts(CCommunicationTimeout const& timeout);

class CHttpClientRequestChannel : public CCommunicationObject<IRequestChannel>,
                                  public CAsyncOperation,
                                  public ITransportRequestChannel {
public:
    // Waits for the reply up to the session's client polling time-out x 5000 ms.
    // The locator must hold the communication manager service.
    CHttpClientRequestChannel(CSessionParameters const& parameters, CEndpointPort const& port,
                              SmartPtr<qe::IServiceLocator> const& spLocator, std::wstring const& taskId,
                              zemclienttransport::IKWBClientTransport* pTransport);
    // The same with its own wait limit in milliseconds (-1 without end).
    CHttpClientRequestChannel(CSessionParameters const& parameters, CEndpointPort const& port,
                              SmartPtr<qe::IServiceLocator> const& spLocator, std::wstring const& taskId,
                              zemclienttransport::IKWBClientTransport* pTransport, std::int32_t waitLimit);
    // The same reaching the transport through its reach, which the client
    // transport gives its channels since it may go before them: a request
    // begun after it has gone fails with ERROR_WINHTTP_OPERATION_CANCELLED
    // (12017), and an "OpenSession.Response" ended after that starts no ping.
    CHttpClientRequestChannel(CSessionParameters const& parameters, CEndpointPort const& port,
                              SmartPtr<qe::IServiceLocator> const& spLocator, std::wstring const& taskId,
                              std::shared_ptr<zemclienttransport::CTransportReach> spReach);
    ~CHttpClientRequestChannel() override;

    // The client polling time-out x 1000 x 5, in 32-bit arithmetic.
    static std::int32_t WaitLimitOf(CCommunicationTimeout const& timeout);

    SmartPtr<velix::messaging::IMessage> Request(SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    SmartPtr<IAsyncHandle> BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage,
                                        AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    SmartPtr<velix::messaging::IMessage> EndRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;

    // From a transport thread. Whatever the callback raises stays here: it is
    // traced with "[velix::network::CHttpClientRequestChannel::OnResponse]
    // invoke" (or "...::OnError] invoke"), since the transport's thread has
    // nobody to hand it to.
    void OnResponse(SmartPtr<velix::messaging::IMessage> const& spReply) override;
    void OnError(std::uint32_t errorCode) override;
    qe::CGuid GetSessionId() override;

private:
    void SetSystemHeaders(SmartPtr<velix::messaging::IMessage> const& spMessage);
    void InvokeCallback(char const* context);
    // Calls f with the transport, held for the call, while it is there;
    // false when it has gone.
    template <class F>
    bool WithTransport(F&& f);

    qe::CTraceObject m_trace;
    CSessionParameters m_parameters;
    TCriticalSection m_channelLock;
    SmartPtr<ICommunicationManagerService> m_spCommunicationManagerService;
    std::wstring m_taskId;
    CEndpointPort m_port;
    // The transport by plain pointer when it outlives the channel, else its reach.
    zemclienttransport::IKWBClientTransport* m_pTransport;
    std::shared_ptr<zemclienttransport::CTransportReach> m_spReach;
    SmartPtr<velix::messaging::IMessage> m_spReply;
    std::uint32_t m_transportError;
    std::wstring m_action;
};

} // namespace velix::network
