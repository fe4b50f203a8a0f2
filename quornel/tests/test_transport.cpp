/*
 * Plays the client's transport over one loopback TCP connection to a peer, with switches that make
 * sends fail in chosen ways. Send and SendReply file a channel under a task id, then write a
 * frame; a reader thread turns the peer's frames into reports, and two dispatcher threads take
 * these from the queue and call the channels. Whoever removes a task from m_pending or m_replies
 * owns its one outcome. m_mutex guards the shared state and is released before a channel or
 * listener is called, while m_writeMutex keeps frames whole on the socket. Stop ends the readers
 * first, then the dispatchers, once the remaining tasks are cancelled.
 */
#include "test_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ko/exceptions.h"
#include "platform/catch_all.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "qe/guard.h"
#include "quornel/request_channel.h"

namespace quornel_test {

namespace {

// Kinds 1 and 4 go out, kinds 2, 3 and 5 come in; Read gives up the connection on any other kind.
constexpr std::uint8_t kKindRequest = 1;
constexpr std::uint8_t kKindReply = 2;
constexpr std::uint8_t kKindPeerRequest = 3;
constexpr std::uint8_t kKindAgentReply = 4;
constexpr std::uint8_t kKindTaken = 5;
constexpr std::size_t kGuidLength = 36;
// Kind, command id, session id and task id: 1 + 2 + 36 + 36 = 75 bytes. The 4 length bytes ahead
// of them are not counted.
constexpr std::size_t kFrameHead = 1 + 2 + kGuidLength + kGuidLength;
// What the peer's answers may be; more is a broken peer.
constexpr std::uint32_t kMaxFrame = 64u << 20;
// Handed to OnError when a reply arrives but its payload does not decode.
constexpr std::uint32_t kInvalidServerResponse = 12152;
// Thrown when the socket cannot be opened or connected, or a frame cannot be written.
constexpr std::uint32_t kConnectionReset = 10054;
// Thrown to senders once Stop has begun.
constexpr std::uint32_t kOperationAborted = 995;

// Converts one character at a time with no encoding, which holds only for plain ASCII such as the
// text of a GUID.
std::string Ascii(std::wstring const& text) { return std::string(text.begin(), text.end()); }
std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where a SIGPIPE would by default end the whole test process.
bool WriteAll(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False also means an orderly end of the stream, even in the middle of a frame, so the bytes in
// data count only when this returns true.
bool ReadExactly(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads from the stream's present position to the first read of zero bytes, so short reads do not
// end it, and does not rewind. An empty stream gives an empty payload, which is still sent as a
// frame.
std::string Drain(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::string bytes;
    char buffer[65536];
    for (std::uint64_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// Lays out length at 0, kind at 4, command at 5, session at 7, task at 43 and payload at 79. Both
// ids must have at least 36 characters, since exactly that many are copied whatever their length.
std::string Frame(std::uint8_t kind, std::uint16_t commandId, std::wstring const& session, std::wstring const& task,
                  std::string const& payload)
{
    std::string frame(4 + kFrameHead, '\0');
    // The length leaves out its own 4 bytes: a payload of 10 bytes gives a length of 85 in a frame
    // of 89.
    std::uint32_t const length = static_cast<std::uint32_t>(kFrameHead + payload.size());
    std::memcpy(&frame[0], &length, 4); // the machine is little-endian, as the framing
    frame[4] = static_cast<char>(kind);
    std::memcpy(&frame[5], &commandId, 2);
    std::memcpy(&frame[7], Ascii(session).data(), kGuidLength);
    std::memcpy(&frame[7 + kGuidLength], Ascii(task).data(), kGuidLength);
    frame += payload;
    return frame;
}

} // namespace

// Owns the descriptor. It is shared by m_connection, the reader and a sender in the middle of a
// write, and closed when the last of them lets go, so none of them can touch a descriptor number
// that has been reused. To end a connection early the code calls shutdown, which wakes a blocked
// reader and leaves the descriptor open.
struct CTestTransport::Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() { ::close(fd); }
    int const fd;
};

CTestTransport::CTestTransport(std::uint16_t peerPort, SmartPtr<qe::IServiceLocator> const& spLocator)
    : m_peerPort(peerPort), m_spLocator(spLocator), m_trace(spLocator, nullptr),
      m_spManagerService(spLocator->Get<velix::network::ICommunicationManagerService>())
{
    // Must exist before the dispatchers start, as DeliverRequest pushes into it.
    m_spListener = SmartPtr<zemclienttransport::CKWBClientListener>(
        new zemclienttransport::CKWBClientListener(spLocator, this));
    // Held while the threads start: a dispatcher's first step is to take this mutex, so its id is
    // in m_threadIds before it can deliver anything.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < 2; ++i) {
        m_dispatchers.emplace_back(&CTestTransport::Dispatch, this);
        m_threadIds.insert(m_dispatchers.back().get_id());
    }
}

CTestTransport::~CTestTransport() { Stop(); }

// Connects on first use and again after Lost has cleared m_connection. The mutex is held
// throughout, so senders arriving together share one connection and one reader. Callers must not
// hold m_mutex.
std::shared_ptr<CTestTransport::Connection> CTestTransport::Connected()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A connection found here means Stop has not begun, because Stop sets m_stopping and clears
    // m_connection under one lock.
    if (m_connection)
        return m_connection;
    // Stop joins the readers it has seen; no new one may start after it.
    if (m_stopping)
        qe::Guard::ThrowSystemException(kOperationAborted);
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        qe::Guard::ThrowSystemException(kConnectionReset);
    // Takes over the descriptor at once, so the throw below closes it when connect fails.
    auto connection = std::make_shared<Connection>(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_peerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        qe::Guard::ThrowSystemException(kConnectionReset);
    m_connection = connection;
    m_readers.emplace_back(&CTestTransport::Read, this, connection);
    m_threadIds.insert(m_readers.back().get_id());
    return connection;
}

// Failures reach the caller in one of two ways: an exception, after which the channel hears
// nothing, or OnError on the channel. The task id is made here and comes back in the peer's reply,
// which is how Deliver finds the channel.
void CTestTransport::Send(SmartPtr<velix::data::IReadStream> const& spStream,
                          SmartPtr<velix::network::ITransportRequestChannel> const& spChannel, std::uint16_t commandId)
{
    std::string const payload = Drain(spStream);
    std::wstring const session = spChannel->GetSessionId().toString();
    std::wstring const task = qe::CGuid().toString();
    zemclienttransport::ClientTimeouts timeouts = velix::network::MakeClientTimeouts(
        velix::network::CCommunicationTimeout());
    std::uint32_t atOnce = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the checks below, so Calls also shows sends that are then refused.
        Call call;
        call.name = "Send";
        call.session = session;
        call.command = commandId;
        m_calls.push_back(call);
        if (m_stopping)
            qe::Guard::ThrowSystemException(kOperationAborted);
        // The exchange makes the refusal good for one send. A refused send leaves m_failNext
        // untouched for the next one.
        if (std::uint32_t const code = std::exchange(m_refuseNext, 0))
            qe::Guard::ThrowSystemException(static_cast<int>(code));
        // Unlike the two one-shot codes, this one stays in force until FailAtOnce sets it to 0.
        atOnce = m_failAtOnce;
        if (atOnce == 0) {
            auto const options = m_options.find(session);
            if (options != m_options.end())
                timeouts = options->second;
            // Filed before the frame is written, because the reply may be read before WriteAll
            // returns and would find no channel.
            m_pending[task] = Pending{spChannel, session};
            // No bytes go to the peer. The task stays in m_pending and a dispatcher fails it
            // through the queue, as it would after a lost connection.
            if (std::uint32_t const code = std::exchange(m_failNext, 0)) {
                Report report;
                report.task = task;
                report.failed = true;
                report.code = code;
                m_reports.push_back(std::move(report));
                m_wake.notify_all();
                return;
            }
        }
    }
    // Called on the sender's own thread before Send returns, and outside the lock because the
    // channel may call back into the transport.
    if (atOnce != 0) {
        spChannel->OnError(atOnce);
        return;
    }
    // The timeouts are only traced here and not applied to the socket. Values of 30 throughout are
    // written as 30000;30000;30000;150000.
    m_trace.WriteTrace("ClientTimeouts:%u;%u;%u;%u", timeouts.resolveTimeout * 1000u,
                       timeouts.connectTimeout * 1000u, timeouts.sendTimeout * 1000u,
                       timeouts.receiveTimeout * 5000u);

    std::string const frame = Frame(kKindRequest, commandId, session, task, payload);

    bool written = false;
    try {
        std::shared_ptr<Connection> const connection = Connected();
        // A lock apart from m_mutex, so a write that blocks on a full socket does not hold up the
        // reader, the dispatchers or DropConnection, whose shutdown can end that write.
        std::lock_guard<std::mutex> write(m_writeMutex);
        written = WriteAll(connection->fd, frame.data(), frame.size());
    } VELIX_CATCH_ALL {
    }
    // Failing to connect and failing to write both end here. If the task is still filed, removing
    // it makes the exception its one outcome, and a failure report already queued for it will find
    // nothing.
    if (!written) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A connection judged lost meanwhile has already failed the task.
        if (m_pending.erase(task) == 1)
            qe::Guard::ThrowSystemException(kConnectionReset);
    }
}

// Runs as Send does, except that the task id is the one the peer gave with its request and the
// channel is filed in m_replies. The outcome is OnComplete once the peer sends a kKindTaken frame
// for the task.
void CTestTransport::SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                               SmartPtr<velix::network::ITransportReplyChannel> const& spChannel,
                               std::uint16_t commandId)
{
    std::string const payload = Drain(spStream);
    std::wstring const session = spChannel->GetSessionId().toString();
    std::uint32_t atOnce = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Call call;
        call.name = "SendReply";
        call.session = session;
        call.task = taskId;
        call.command = commandId;
        m_calls.push_back(call);
        if (m_stopping)
            qe::Guard::ThrowSystemException(kOperationAborted);
        if (std::uint32_t const code = std::exchange(m_refuseNext, 0))
            qe::Guard::ThrowSystemException(static_cast<int>(code));
        atOnce = m_failAtOnce;
        if (atOnce == 0) {
            // One entry per task id: a second reply to the same task takes the place of the first.
            m_replies[taskId] = PendingReply{spChannel, session};
            if (std::uint32_t const code = std::exchange(m_failNext, 0)) {
                Report report;
                report.task = taskId;
                report.failed = true;
                report.code = code;
                m_reports.push_back(std::move(report));
                m_wake.notify_all();
                return;
            }
        }
    }
    if (atOnce != 0) {
        spChannel->OnError(atOnce);
        return;
    }
    std::string const frame = Frame(kKindAgentReply, commandId, session, taskId, payload);
    bool written = false;
    try {
        std::shared_ptr<Connection> const connection = Connected();
        std::lock_guard<std::mutex> write(m_writeMutex);
        written = WriteAll(connection->fd, frame.data(), frame.size());
    } VELIX_CATCH_ALL {
    }
    // As in Send, whoever removes the entry decides the outcome, so the caller gets an exception
    // only if no dispatcher has taken the task.
    if (!written) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_replies.erase(taskId) == 1)
            qe::Guard::ThrowSystemException(kConnectionReset);
    }
}

void CTestTransport::SetSessionOptions(qe::CGuid const& sessionGuid, zemclienttransport::ClientTimeouts const& timeouts,
                                       std::vector<std::uint8_t> const& serverData, std::uint16_t remotePort)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Call call;
        call.name = "SetSessionOptions";
        call.session = sessionGuid.toString();
        call.timeouts = timeouts;
        call.serverData = serverData;
        call.remotePort = remotePort;
        m_calls.push_back(call);
        // Later sends of this session look their timeouts up by the same GUID text; setting them
        // again replaces them.
        m_options[call.session] = timeouts;
    }
    m_trace.WriteTrace("Remote Port: %d", static_cast<int>(remotePort));
}

void CTestTransport::StartPing(qe::CGuid const& sessionGuid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Call call;
    call.name = "StartPing";
    call.session = sessionGuid.toString();
    m_calls.push_back(call);
    m_pinging.insert(call.session);
}

void CTestTransport::StopPing(qe::CGuid const& sessionGuid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Call call;
    call.name = "StopPing";
    call.session = sessionGuid.toString();
    m_calls.push_back(call);
    m_pinging.erase(call.session);
}

void CTestTransport::SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid)
{
    // A duplicate is kept, so the caller may close its own handle while Stop can still set the
    // event. If duplicating fails, nothing is logged or stored.
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        qe::Guard::ThrowSystemException(static_cast<int>(::GetLastError()));
    std::lock_guard<std::mutex> lock(m_mutex);
    Call call;
    call.name = "SetSessionListener";
    call.session = sessionGuid.toString();
    m_calls.push_back(call);
    m_listeners.emplace(call.session, THandle(duplicate));
}

SmartPtr<zemclienttransport::IKWBClientListener> CTestTransport::GetListener()
{
    return SmartPtr<zemclienttransport::IKWBClientListener>(m_spListener);
}

zemclienttransport::CKWBTransportContext CTestTransport::GetTransport()
{
    zemclienttransport::CKWBTransportContext context;
    context.m_pTransport = this;
    context.m_spLocator = m_spLocator;
    return context;
}

// The next send is accepted and then fails with OnError from a dispatcher. A code of 0 withdraws
// the request.
void CTestTransport::FailNextTask(std::uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failNext = code;
}

// The next send throws the code from the call itself, and its channel is not told.
void CTestTransport::RefuseNextSend(std::uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseNext = code;
}

void CTestTransport::FailAtOnce(std::uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failAtOnce = code;
}

// Reports go on queueing while held; one that a dispatcher has already taken is still delivered.
void CTestTransport::HoldReports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = true;
}

void CTestTransport::ReleaseReports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = false;
    m_wake.notify_all();
}

void CTestTransport::DropConnection(std::uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays set, so later losses are reported with this code too, whatever caused them. With no
    // connection open, only the code is stored.
    m_lostCode = code;
    // The reader sees the end and reports the loss on its own thread.
    if (m_connection)
        ::shutdown(m_connection->fd, SHUT_RDWR);
}

void CTestTransport::SetLostConnectionCode(std::uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lostCode = code;
}

// Runs on a thread of its own for each connection, until the stream ends or a frame breaks the
// rules; both count as a lost connection.
void CTestTransport::Read(std::shared_ptr<Connection> connection)
{
    for (;;) {
        std::uint32_t length = 0;
        // Checked before the buffer is allocated. The least length, 75, is a frame with an empty
        // payload.
        if (!ReadExactly(connection->fd, reinterpret_cast<char*>(&length), 4) || length < kFrameHead ||
            length > kMaxFrame)
            break;
        std::string frame(length, '\0');
        if (!ReadExactly(connection->fd, frame.data(), length))
            break;
        auto const kind = static_cast<std::uint8_t>(frame[0]);
        if (kind != kKindReply && kind != kKindPeerRequest && kind != kKindTaken)
            break;
        Report report;
        report.kind = kind == kKindReply ? Kind::Reply : kind == kKindTaken ? Kind::Taken : Kind::PeerRequest;
        // The frame here lacks its length bytes, so the offsets are 4 less than in Frame: task at
        // 39, payload at 75.
        report.task = Wide(frame.substr(3 + kGuidLength, kGuidLength));
        report.payload = frame.substr(kFrameHead);
        Enqueue(std::move(report));
    }
    std::uint32_t code = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An end brought about by Stop is not a loss: Stop cancels the open tasks itself and no
        // connection event is raised.
        if (m_stopping)
            return;
        code = m_lostCode;
    }
    Lost(connection, code);
}

// Queues a failure for each open task, then tells each affected session once. The dispatchers
// deliver the failures while this thread raises the events, so their order is not fixed.
void CTestTransport::Lost(std::shared_ptr<Connection> const& connection, std::uint32_t code)
{
    std::set<std::wstring> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connection == connection)
            m_connection.reset();
        // Replies not handed out yet went with the connection.
        std::erase_if(m_reports, [](Report const& report) { return !report.failed; });
        // Needs m_mutex held. The task stays in its map until Deliver removes it, so a reply
        // dropped above turns into a failure for the same task.
        auto const fail = [&](std::wstring const& task, std::wstring const& session) {
            sessions.insert(session);
            Report report;
            report.task = task;
            report.failed = true;
            report.code = code;
            m_reports.push_back(std::move(report));
        };
        for (auto const& [task, pending] : m_pending)
            fail(task, pending.session);
        for (auto const& [task, pending] : m_replies)
            fail(task, pending.session);
        // An idle session that pings has lost its connection as well.
        sessions.insert(m_pinging.begin(), m_pinging.end());
        // These sessions count as no longer pinging until StartPing is called for them again.
        for (auto const& session : sessions)
            m_pinging.erase(session);
        m_wake.notify_all();
    }
    m_trace.WriteTrace("Reconnect required");
    // The set holds a session once, so three open tasks of one session give one event. The lock is
    // free here since the receiver may call StopPing or send again, and the try inside the loop
    // lets the other sessions hear when one receiver throws.
    for (auto const& session : sessions) {
        try {
            SmartPtr<velix::network::IKWBConnectionEvent> const receiver(
                m_spManagerService->GetCommunicationManager());
            receiver->OnConnectionEvent(qe::CGuid(session));
        } VELIX_CATCH_ALL {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_escaped;
        }
    }
}

void CTestTransport::Enqueue(Report report)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back(std::move(report));
    m_wake.notify_all();
}

// Two threads run this, so two callbacks may overlap and reports may finish out of order.
void CTestTransport::Dispatch()
{
    for (;;) {
        Report report;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // After Stop a dispatcher leaves only when the queue is empty, so the cancellations
            // Stop queues are still delivered.
            m_wake.wait(lock, [this] { return (!m_hold && !m_reports.empty()) || (m_stopped && m_reports.empty()); });
            if (m_reports.empty())
                return;
            report = std::move(m_reports.front());
            m_reports.pop_front();
        }
        Deliver(report);
    }
}

// Sends a report to the side that waits for it. A failure does not say which side that is, so the
// maps are asked.
void CTestTransport::Deliver(Report const& report)
{
    if (report.kind == Kind::PeerRequest) {
        DeliverRequest(report);
        return;
    }
    bool toReplyChannel = report.kind == Kind::Taken;
    if (!toReplyChannel) {
        // Task ids are GUIDs: a failure's task is filed in one map or the other.
        std::lock_guard<std::mutex> lock(m_mutex);
        toReplyChannel = m_replies.count(report.task) == 1;
    }
    if (toReplyChannel) {
        DeliverToReplyChannel(report);
        return;
    }
    SmartPtr<velix::network::ITransportRequestChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto const pending = m_pending.find(report.task);
        // Told already (a loss and a reply may race): one outcome per task.
        if (pending == m_pending.end())
            return;
        // Channel and entry are taken under one lock, before the callback, so a second report for
        // this task finds nothing and the callback is free to send again.
        channel = std::move(pending->second.channel);
        m_pending.erase(pending);
    }
    try {
        if (report.failed) {
            channel->OnError(report.code);
            return;
        }
        SmartPtr<velix::messaging::IMessage> reply;
        // Covers decoding alone: a payload that does not decode is an outcome for the channel,
        // while an exception out of OnResponse is counted in m_escaped by the outer handler.
        try {
            auto const environment = m_spManagerService->GetCommunicationManager()->GetEnvironment();
            auto const demultiplexer = environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
            demultiplexer->Write(report.payload.data(), report.payload.size());
            reply = environment->GetMessageDecoder()->Execute(demultiplexer);
        } catch (EGeneric const&) {
            channel->OnError(kInvalidServerResponse);
            return;
        }
        channel->OnResponse(reply);
    } VELIX_CATCH_ALL {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_escaped;
    }
}

// A kKindTaken frame or a failure for a task that is no longer filed is ignored.
void CTestTransport::DeliverToReplyChannel(Report const& report)
{
    SmartPtr<velix::network::ITransportReplyChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto const pending = m_replies.find(report.task);
        if (pending == m_replies.end())
            return;
        channel = std::move(pending->second.channel);
        m_replies.erase(pending);
    }
    try {
        if (report.failed)
            channel->OnError(report.code);
        else
            channel->OnComplete();
    } VELIX_CATCH_ALL {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_escaped;
    }
}

// Decodes a request the peer started and gives it to the listener under the peer's task id, which
// SendReply must later be given. An EGeneric from decoding or from the listener counts as refused,
// anything else as escaped.
void CTestTransport::DeliverRequest(Report const& report)
{
    try {
        auto const environment = m_spManagerService->GetCommunicationManager()->GetEnvironment();
        auto const demultiplexer = environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
        demultiplexer->Write(report.payload.data(), report.payload.size());
        SmartPtr<velix::messaging::IMessage> const request = environment->GetMessageDecoder()->Execute(demultiplexer);
        m_spListener->PushRequest(report.task, request);
    } catch (EGeneric const& e) {
        // What the registry refuses ends the server's task; here it is only counted.
        m_trace.WriteTraceEx("Server request refused", e);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_refused;
    } VELIX_CATCH_ALL {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_escaped;
    }
}

// Must not run on a reader or dispatcher thread, since it joins them. Once it has completed, a
// further call, such as the destructor's, returns at once.
void CTestTransport::Stop()
{
    std::vector<std::thread> readers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        // From here on Send and SendReply file no new tasks, so the maps can only shrink before
        // they are walked below.
        m_stopping = true;
        if (m_connection)
            ::shutdown(m_connection->fd, SHUT_RDWR);
        m_connection.reset();
        readers = std::move(m_readers);
    }
    // Joined without the lock, which a reader needs to finish. Readers go first because they add
    // to the queue that the dispatchers must empty.
    for (auto& reader : readers)
        reader.join();
    std::vector<std::thread> dispatchers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A task whose reply is still queued gets a second report here; the one handled later
        // finds no entry and is dropped.
        for (auto const& entry : m_pending) {
            Report report;
            report.task = entry.first;
            report.failed = true;
            report.code = kCancelledCode;
            m_reports.push_back(std::move(report));
        }
        for (auto const& entry : m_replies) {
            Report report;
            report.task = entry.first;
            report.failed = true;
            report.code = kCancelledCode;
            m_reports.push_back(std::move(report));
        }
        // Without this, held reports would keep the dispatchers asleep and the joins below would
        // not return.
        m_hold = false;
        m_stopped = true;
        m_wake.notify_all();
        dispatchers = std::move(m_dispatchers);
    }
    for (auto& dispatcher : dispatchers)
        dispatcher.join();
    m_spListener->CloseAll();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set last, so a test woken by its event finds the dispatchers' callbacks finished and the
    // listener closed.
    for (auto& [session, event] : m_listeners)
        ::SetEvent(event.GetHandle());
    m_listeners.clear();
}

std::vector<CTestTransport::Call> CTestTransport::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

bool CTestTransport::IsPinging(qe::CGuid const& sessionGuid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pinging.count(sessionGuid.toString()) == 1;
}

// Counts tasks whose outcome no dispatcher has taken up yet, including those whose report is
// queued or held. An entry leaves just before its callback runs, so 0 does not mean the callbacks
// have returned.
std::size_t CTestTransport::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size() + m_replies.size();
}

// Ids stay listed after their threads end, so this also holds for readers of earlier connections.
bool CTestTransport::IsTransportThread(std::thread::id id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threadIds.count(id) == 1;
}

int CTestTransport::Refused() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

int CTestTransport::Escaped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_escaped;
}

} // namespace quornel_test
