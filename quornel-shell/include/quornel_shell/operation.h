#pragma once
// The operation shell: an operation knows how to build one request for the
// management server; the base gives it its own locator, its own connection to
// the messaging runtime and one fixed life cycle: build the request, open a
// session, send the request on a request channel, close the session, raise
// what an exception reply carries, release the messages.
//
// An operation is used by one thread at a time and runs the exchange on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "qe/async_delete_file_service.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/kwb_service.h"
#include "quornel/message.h"
#include "quornel/session.h"
#include "quornel/session_parameters.h"

namespace qox {

struct IOperation : virtual SmartPtrObj {
    ~IOperation() override = default;
    virtual SmartPtr<velix::messaging::IMessage> SendMessageW(qe::CGuid const& sessionId,
                                                              std::wstring const& computerSid,
                                                              SmartPtr<velix::messaging::IMessage> const& request) = 0;
    virtual void ExecOperation() = 0;
};

class COperation : public IOperation {
public:
    // Leaves the operation connected: the communication manager is open. A
    // null manager makes the operation create and own one with the default
    // limits; an empty computer SID becomes the computer's domain account SID.
    COperation(std::wstring const& operationName, std::wstring const& server, std::wstring const& computerSid,
               std::wstring const& userName, SmartPtr<velix::network::ICommunicationManager> const& manager);
    // The same under a whole account: the transport authenticates with its
    // password (kept protected) instead of the process's own credentials.
    COperation(std::wstring const& operationName, std::wstring const& server, std::wstring const& computerSid,
               ::Logon const& logon, SmartPtr<velix::network::ICommunicationManager> const& manager);
    ~COperation() override;
    COperation(COperation const&) = delete;
    COperation& operator=(COperation const&) = delete;

    SmartPtr<velix::messaging::IMessage> SendMessageW(qe::CGuid const& sessionId, std::wstring const& computerSid,
                                                      SmartPtr<velix::messaging::IMessage> const& request) override;
    // Every failure leaves as an exception; the steps after it do not run.
    void ExecOperation() override;

    virtual SmartPtr<velix::messaging::IMessage> CreateMessage() = 0;
    // Queues the files of the message's file attachments for deletion.
    virtual void DestroyMessage(SmartPtr<velix::messaging::IMessage> const& message);
    virtual velix::network::CSessionParameters PrepareSessionParameters(velix::network::CSessionParameters parameters);
    virtual void OnSessionOpened(SmartPtr<velix::network::ISession> const& session);
    // An "Exception" reply raises the error it carries; any other reply is
    // success, whatever its action.
    virtual void ProcessResponse(SmartPtr<velix::messaging::IMessage> const& reply);

    // One information line: caption, the message's action and its body.
    void TraceMessage(wchar_t const* caption, SmartPtr<velix::messaging::IMessage> const& message);

    std::wstring const& GetOperationName() const { return m_operationName; }
    std::wstring const& GetServer() const { return m_server; }
    std::wstring const& GetComputerSid() const { return m_computerSid; }
    SmartPtr<qe::IServiceLocator> const& GetLocator() const { return m_locator; }
    SmartPtr<velix::network::ICommunicationManager> const& GetCommunicationManager() const { return m_manager; }

    // The addresses the exchange is made between.
    static velix::network::CEndpointAddress ServerAddress(std::wstring const& server);
    static velix::network::CEndpointAddress OwnAddress(std::wstring const& computerSid);

protected:
    // The steps of SendMessageW before the request: the "Source" header when
    // missing, the session's parameters, the opened session.
    SmartPtr<velix::network::ISession> OpenSession(qe::CGuid const& sessionId, std::wstring const& computerSid,
                                                   SmartPtr<velix::messaging::IMessage> const& request);

private:
    // Closes the manager and disposes the locator; never raises.
    void Clear() noexcept;

    qe::CTraceObject m_trace;
    std::wstring m_operationName;
    std::wstring m_server;
    std::wstring m_computerSid;
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<qe::IAsyncDeleteFileService> m_deleteService;
    SmartPtr<velix::network::IKWBService> m_kwbService;
};

// The folder of the operations' temporary files, with a trailing separator:
// the user's local application data, else the common application data.
std::wstring GetUserSystemDir();
// The computer's fully qualified DNS name.
std::wstring GetComputerDnsName();
// The separator rule of GetUserSystemDir: "\" appended unless the text is
// empty or already ends in "\" or "/".
std::wstring WithTrailingSeparator(std::wstring folder);

// What opening a session alone yields: the server's OpenSession reply as
// received, and what the session read from it.
struct SessionOpening {
    qe::CGuid sessionId;
    SmartPtr<velix::messaging::IMessage> reply;
    std::uint32_t privilege = 0;
    std::vector<std::uint8_t> sessionPublicKey;
    std::vector<velix::network::CCryptoKeyInfo> cryptoKeys;
};

// Opens a session to the server as an operation would, and closes it again
// without a request in between. The session's time-outs are the manager's
// unless given (the defaults: 60 s to connect and send, 900 s for an answer).
SessionOpening OpenSessionOnly(std::wstring const& server, std::wstring const& computerSid,
                               std::wstring const& userName,
                               SmartPtr<velix::network::ICommunicationManager> const& manager,
                               std::optional<velix::network::CCommunicationTimeout> const& timeouts = std::nullopt);
// The same under a whole account (user name, protected password, domain).
SessionOpening OpenSessionOnly(std::wstring const& server, std::wstring const& computerSid, ::Logon const& logon,
                               SmartPtr<velix::network::ICommunicationManager> const& manager,
                               std::optional<velix::network::CCommunicationTimeout> const& timeouts = std::nullopt);

} // namespace qox
