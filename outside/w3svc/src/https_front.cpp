#include "w3svc/https_front.h"

#include "beast_request.h"
#include "negotiate.h"
#include "reply_text.h"
#include "tls_stream.h"
#include "w3svc/request_rules.h"

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace w3svc {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr DWORD kErrorInvalidIndex = 1413;

class Session;
struct Request;

BOOL CallWriteClient(HCONN id, LPVOID buffer, LPDWORD bytes, DWORD flags);
BOOL CallReadClient(HCONN id, LPVOID buffer, LPDWORD size);
BOOL CallGetServerVariable(HCONN, LPSTR, LPVOID, LPDWORD);
BOOL CallServerSupport(HCONN id, DWORD code, LPVOID buffer, LPDWORD, LPDWORD);
BOOL SendHead(Request& request, std::string head, std::optional<std::uint64_t> length, bool complete);

// Request blocks of ended requests are kept out of use for a while before
// their memory serves another request. The extension keys its late answers by
// the block's address: a late answer for an ended request must not find a new
// request at the same address. A block whose time is over is taken again by
// the next request, or freed when none has taken it for a minute more (the
// rate has dropped): what is held follows the latest quarter hour's
// requests, not the busiest one's. Beyond the cap the oldest goes early.
class BlockQuarantine
{
public:
    BlockQuarantine(std::size_t cap, std::function<std::chrono::steady_clock::time_point()> clock)
        : m_cap(std::max<std::size_t>(cap, 1)), m_clock(std::move(clock))
    {
    }

    ~BlockQuarantine()
    {
        for (auto& [when, block] : m_held)
            delete block;
    }

    EXTENSION_CONTROL_BLOCK* Take(std::chrono::milliseconds quarantine)
    {
        std::vector<EXTENSION_CONTROL_BLOCK*> over;
        EXTENSION_CONTROL_BLOCK* block = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const now = Now();
            if (!m_held.empty() && (now - m_held.front().first >= quarantine || m_held.size() >= m_cap))
            {
                block = m_held.front().second;
                m_held.pop_front();
            }
            Expire(now, quarantine, over);
        }
        Free(over);
        return block ? block : new EXTENSION_CONTROL_BLOCK{};
    }

    // An extension that answers through an ended request's block gets FALSE
    // from its callbacks, which stay in place.
    void Give(EXTENSION_CONTROL_BLOCK* block, std::chrono::milliseconds quarantine)
    {
        std::memset(block, 0, sizeof *block);
        block->ConnID = block;
        block->GetServerVariable = &CallGetServerVariable;
        block->WriteClient = &CallWriteClient;
        block->ReadClient = &CallReadClient;
        block->ServerSupportFunction = &CallServerSupport;
        std::vector<EXTENSION_CONTROL_BLOCK*> over;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const now = Now();
            m_held.emplace_back(now, block);
            Expire(now, quarantine, over);
        }
        Free(over);
    }

    // Frees the unclaimed blocks while no request comes.
    void Sweep(std::chrono::milliseconds quarantine)
    {
        std::vector<EXTENSION_CONTROL_BLOCK*> over;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Expire(Now(), quarantine, over);
        }
        Free(over);
    }

    std::size_t Held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.size();
    }

private:
    std::chrono::steady_clock::time_point Now() const
    {
        return m_clock ? m_clock() : std::chrono::steady_clock::now();
    }

    // Under the lock: takes out the blocks to free, which are freed after it.
    void Expire(std::chrono::steady_clock::time_point now, std::chrono::milliseconds quarantine,
                std::vector<EXTENSION_CONTROL_BLOCK*>& over)
    {
        while (!m_held.empty() && (now - m_held.front().first >= quarantine + kUnclaimed || m_held.size() > m_cap))
        {
            over.push_back(m_held.front().second);
            m_held.pop_front();
        }
    }

    static void Free(std::vector<EXTENSION_CONTROL_BLOCK*> const& blocks)
    {
        for (auto* block : blocks)
            delete block;
    }

    // How long a block whose time is over waits for a request to take it.
    static constexpr std::chrono::minutes kUnclaimed{1};

    std::size_t const m_cap;
    std::function<std::chrono::steady_clock::time_point()> const m_clock;
    std::mutex m_mutex;
    std::deque<std::pair<std::chrono::steady_clock::time_point, EXTENSION_CONTROL_BLOCK*>> m_held; // oldest first
};

// One request handed to the extension. Its block's address is also the ConnID
// the extension's callbacks come back with; they find the request through the
// table of live requests, so a callback for a request that has ended fails
// instead of touching freed memory.
struct Request
{
    Request(std::shared_ptr<BlockQuarantine> blocks, std::chrono::milliseconds hold)
        : quarantine(std::move(blocks)), ecb(quarantine->Take(hold)), held(hold)
    {
    }
    ~Request() { quarantine->Give(ecb, held); }
    Request(Request const&) = delete;
    Request& operator=(Request const&) = delete;

    std::shared_ptr<BlockQuarantine> const quarantine;
    EXTENSION_CONTROL_BLOCK* const ecb;
    std::chrono::milliseconds const held; // how long the block stays out of use
    RequestText text;
    std::shared_ptr<Session> session;
    bool clientKeepAlive = false;
    // The credentials of the request's "Authorization: Negotiate" header,
    // when the front checks them.
    std::optional<std::string> credentials;

    std::mutex mutex; // guards what follows
    std::size_t readPos = 0;
    bool headerSent = false;
    bool keepConn = true;
    std::optional<std::uint64_t> replyLength;
    std::uint64_t written = 0;
    bool failed = false;
    bool done = false;
    // Header lines every head sent for this request carries (the acceptor's
    // mutual token), each ending in CRLF.
    std::string replyLines;
    // A head whose body is still to come: it leaves with the body's first
    // bytes, in one record and one send, or at the request's end.
    std::string heldHead;
};

} // namespace

namespace detail {

struct FrontImpl;

// One event loop per I/O thread, as a web server has a worker per core: the
// events of a connection wake the thread of its own loop alone, where one
// loop shared by every thread woke a second thread for each event.
struct Loop
{
    explicit Loop(FrontImpl& owner) : front(owner), work(ioc.get_executor()) {}

    FrontImpl& front;
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread; // the loop's own
    // Calls into the extension begun on the loop's own thread, and whether
    // one is under way: one that lasts has a helper run the loop meanwhile.
    std::atomic<std::uint64_t> calls{0};
    std::atomic<bool> calling{false};
    std::thread helper;
    std::mutex mutex; // guards what follows
    std::condition_variable wake;
    bool help = false;
    bool quit = false;
};

struct FrontImpl
{
    FrontSettings settings;
    ExtensionEntry extension;
    // The acceptor's keys when a keytab is set, read once at the start.
    std::unique_ptr<NegotiateKeys> keys;

    // The open connections, by address. A connection takes itself out as it
    // ends: a weak reference left behind would pin the memory of its object
    // (tens of kilobytes) until somebody swept it. Declared before the I/O
    // context so that they outlive it: connections whose last handlers go
    // with the context still find them.
    std::mutex sessionsMutex;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    // Of the sessions, those past the cap that are being answered 503.
    std::size_t refusing = 0;

    // Refusals since the last trace of one, and when that was.
    std::mutex refusalsMutex;
    std::uint64_t refusedUntraced = 0;
    std::optional<std::chrono::steady_clock::time_point> refusalTraced;

    std::vector<std::unique_ptr<Loop>> loops;
    bool started = false;
    // Looks at the loops' calls into the extension every kCallWatch.
    std::thread watch;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool watchQuit = false;
    void Watch();
    // Runs the loop while a call into the extension holds its own thread.
    void Help(Loop& loop);
    std::optional<net::thread_pool> requestPool;
    // The listening socket, one acceptor of it on each loop: a loop accepts
    // when it has time and serves what it accepted, handshake and all, with
    // no other thread to wake; a loop held by a call accepts nothing.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> accepts{0};
    std::atomic<bool> stopping{false};

    // Closed at the stop before the request threads are joined, so that no
    // request is handed over after them.
    std::mutex dispatchMutex;
    bool dispatchClosed = false;
    // Calls into the extension on I/O threads now, and the signal of their
    // end that the stop waits for.
    unsigned callsHere = 0;
    std::condition_variable callsHereEnded;

    std::mutex tlsMutex;
    std::shared_ptr<ssl::context> tls; // for new connections, from the PEM pair
    // From the certificate source, and the id it was made for.
    std::shared_ptr<ssl::context> sourceTls;
    std::string sourceId;
    std::string sourceFailure; // the last failure traced

    // Outlives the front while requests that were dropped at the stop go.
    std::shared_ptr<BlockQuarantine> blocks;
    // Frees quarantined blocks whose time is over while no request comes.
    std::optional<net::steady_timer> sweep;
    void Sweep();

    std::shared_ptr<ssl::context> MakeTls() const;
    std::shared_ptr<ssl::context> NewContext() const;
    std::shared_ptr<ssl::context> MakeTls(TlsIdentity const& identity) const;
    // Null when the source has a certificate that cannot be served.
    std::shared_ptr<ssl::context> TlsForNewConnection();
    void SourceFailed(std::string const& why);
    void Accept(Loop& loop, tcp::acceptor& acceptor);
    // A connection past the cap: the first of each minute is traced.
    void Refused(std::string const& peer);
    bool Dispatch(std::shared_ptr<Request> request);
    // Calls the extension for the request and ends it as the call says.
    void Serve(std::shared_ptr<Request> const& request);
    // Runs the work on a request thread; false once the stop has begun.
    bool Run(std::function<void()> work);
    void Finish(std::shared_ptr<Request> const& request, bool keepConn);
};

} // namespace detail

using detail::FrontImpl;
using detail::Loop;

namespace {

// The loop whose own thread this is; none on other threads.
thread_local Loop* t_loop = nullptr;

// How long a call into the extension holds a loop's thread before a helper
// runs the loop's other connections meanwhile.
constexpr std::chrono::milliseconds kCallWatch{10};

// The requests the extension may still call back for, by ConnID, over all
// fronts of the process (the callbacks carry nothing else).
struct LiveTable
{
    std::mutex mutex;
    std::condition_variable ended; // a request left the table
    std::unordered_map<void*, std::shared_ptr<Request>> requests;
};

LiveTable& Live()
{
    static LiveTable table;
    return table;
}

void Register(std::shared_ptr<Request> const& request)
{
    auto& table = Live();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.requests.emplace(request->ecb, request);
}

void Unregister(Request* request)
{
    auto& table = Live();
    std::shared_ptr<Request> last; // freed outside the lock
    std::lock_guard<std::mutex> lock(table.mutex);
    if (auto it = table.requests.find(request->ecb); it != table.requests.end())
    {
        last = std::move(it->second);
        table.requests.erase(it);
        table.ended.notify_all();
    }
}

std::shared_ptr<Request> FindRequest(HCONN id)
{
    auto& table = Live();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.requests.find(id);
    return it == table.requests.end() ? nullptr : it->second;
}

// What a connection reads and drops of a body it answered without, at most.
constexpr std::size_t kDrainCap = 1024 * 1024;
// The body a caller that has not said who it is may send, and what is read
// and dropped of a large one whose credentials were refused before it: that
// answer went out right after the head.
constexpr std::uint64_t kChallengeBodyBytes = 64 * 1024;
constexpr std::uint64_t kRefusedDrain = 16 * 1024;
// The plaintext of one TLS record at most.
constexpr std::size_t kOneRecord = 16 * 1024;
// What of a body a read takes at once, at most.
constexpr std::size_t kBodyReadAhead = 4 * kOneRecord;

// When a client refused for a full front is told to come back.
constexpr unsigned kRetryAfterSeconds = 30;
// Connections past the cap answered at once, at most; one more is closed
// unanswered. Each costs a handshake and a few kilobytes until its client
// has read the answer and gone.
constexpr std::size_t kRefusalsAtOnce = 64;

std::string PeerOf(tcp::socket const& socket)
{
    boost::system::error_code ec;
    auto const endpoint = socket.remote_endpoint(ec);
    if (ec)
        return "an unknown address";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(FrontImpl& front, tcp::socket socket, std::shared_ptr<ssl::context> tls, std::string peer,
            bool refusal = false)
        : m_front(front), m_peer(std::move(peer)), m_tls(std::move(tls)), m_stream(std::move(socket), *m_tls),
          m_refusal(refusal)
    {
    }

    void Run()
    {
        if (m_refusal)
            return RunRefusal();
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.headerTimeout);
        m_stream.async_handshake([self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->Close();
            self->ReadHead(true);
        });
    }

    // Any thread: ends the connection on its strand.
    void Abort()
    {
        {
            // The strand is held by the call into the extension, and nothing
            // closes the socket until it returns.
            std::lock_guard<std::mutex> lock(m_hereMutex);
            if (m_here)
                ::shutdown(beast::get_lowest_layer(m_stream).socket().native_handle(), SHUT_RDWR);
        }
        net::post(m_stream.get_executor(), [self = shared_from_this()] { self->CloseUnderWrites(); });
    }

    // Once no I/O thread runs any more: ends the connection here, for an
    // Abort whose posted close the stopped I/O threads never ran.
    void CloseStopped()
    {
        CloseUnderWrites(true);
    }

    // Called from the extension's threads (an I/O thread only while it calls
    // the extension itself, see Dispatch): writes the bytes on this thread,
    // one write at a time, unless the request has ended or failed. While a
    // request is with the extension the connection reads nothing and the
    // strand leaves the stream alone; the writer's lock keeps
    // a close from the strand, and the reading of the request after, out of
    // the write. A write that outlasts the write timeout fails and ends the
    // connection.
    DWORD WriteSync(Request& request, net::const_buffer bytes)
    {
        std::lock_guard<std::mutex> one(m_writeMutex);
        std::string head;
        {
            std::lock_guard<std::mutex> lock(request.mutex);
            if (request.done || request.failed)
                return ERROR_NETNAME_DELETED;
            head = std::move(request.heldHead);
            request.heldHead.clear();
        }
        if (head.empty() && bytes.size() == 0)
            return 0;
        auto& socket = beast::get_lowest_layer(m_stream).socket();
        if (!socket.is_open())
            return ERROR_NETNAME_DELETED;
        // A head and a small body leave as one record; a larger body follows
        // its head in records of its own.
        if (!head.empty() && head.size() + bytes.size() <= kOneRecord)
        {
            head.append(static_cast<char const*>(bytes.data()), bytes.size());
            bytes = net::const_buffer();
        }
        auto const limit = std::chrono::steady_clock::now() + m_front.settings.writeTimeout;
        int const fd = socket.native_handle();
        bool const written = WriteAll(fd, net::buffer(head), limit) && WriteAll(fd, bytes, limit);
        return written ? 0 : ERROR_NETNAME_DELETED;
    }

    ~Session()
    {
        {
            std::lock_guard<std::mutex> lock(m_front.sessionsMutex);
            m_front.sessions.erase(this);
            if (m_refusal)
                --m_front.refusing;
        }
        if (m_token)
            CloseHandle(m_token);
    }

    FrontImpl& Front() { return m_front; }
    TlsStream::executor_type Executor() { return m_stream.get_executor(); }

    // On a request thread: the caller's token, made once per connection.
    void MakeToken()
    {
        std::lock_guard<std::mutex> lock(m_tokenMutex);
        if (m_tokenMade)
            return;
        m_tokenMade = true;
        if (m_front.settings.connectionToken)
            m_token = m_front.settings.connectionToken(std::string());
    }

    // On a request thread, before the extension sees the request: the
    // Negotiate round of a request that carries credentials. False when the
    // front has answered the request itself (400 or 401) and ended it.
    // GSS-API runs here, under no lock: a connection's requests follow each
    // other, so one thread at a time uses its handshake.
    bool Admit(std::shared_ptr<Request> const& request)
    {
        if (!m_front.keys || !request->credentials)
        {
            MakeToken();
            return true;
        }
        Round round = Check(*request->credentials, request->clientKeepAlive);
        request->credentials.reset();
        if (!round.accepted)
            return Refuse(request, std::move(round.reply), round.keep);
        if (!round.lines.empty())
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            request->replyLines = std::move(round.lines);
        }
        return true;
    }

    // One Negotiate round: accepted, with the header lines of the mutual
    // token, or the front's answer and whether the connection stays.
    struct Round
    {
        bool accepted = false;
        std::string reply;
        bool keep = false;
        std::string lines;
    };

    // On a request thread.
    Round Check(std::string const& credentials, bool keepAlive)
    {
        // New credentials replace what the connection had, whatever becomes
        // of them.
        Forget();
        NegotiateOutcome outcome = AcceptNegotiate(*m_front.keys, m_negotiate, credentials);
        switch (outcome.kind)
        {
        case NegotiateOutcome::Kind::Malformed:
            Trace("Negotiate from " + m_peer + " refused: " + outcome.why);
            return {false, PlainReply(400, "Bad Request"), false, {}};
        case NegotiateOutcome::Kind::Continue:
            return {false, ChallengeReply(outcome.token, keepAlive), true, {}};
        case NegotiateOutcome::Kind::Refused:
            Trace("Negotiate from " + m_peer + " refused: " + outcome.why);
            return {false, ChallengeReply({}, keepAlive), true, {}};
        case NegotiateOutcome::Kind::Accepted:
            break;
        }
        HANDLE token = nullptr;
        if (m_front.settings.connectionToken)
        {
            token = m_front.settings.connectionToken(outcome.principal);
            if (!token)
            {
                Trace("Negotiate from " + m_peer + ": " + outcome.principal + " has no account");
                return {false, ChallengeReply({}, keepAlive), true, {}};
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_tokenMutex);
            m_token = token;
            m_tokenMade = true;
            m_authenticated = true;
        }
        Round round;
        round.accepted = true;
        if (!outcome.token.empty())
            round.lines = "WWW-Authenticate: Negotiate " + outcome.token + "\r\n";
        return round;
    }

    HANDLE Token()
    {
        std::lock_guard<std::mutex> lock(m_tokenMutex);
        return m_token;
    }

    bool Authenticated()
    {
        std::lock_guard<std::mutex> lock(m_tokenMutex);
        return m_authenticated;
    }

    // On the thread that ended the request, not the strand: no handler of
    // the connection runs or waits while a request is out, and the writer's
    // lock keeps a close from the strand out of the start of the read. The
    // read starts here, where a post to the strand cost an I/O thread's wake
    // for each request; its handlers run on the strand.
    void Next(bool keep)
    {
        if (keep && !m_front.stopping)
        {
            std::lock_guard<std::mutex> one(m_writeMutex);
            return ReadHead(false);
        }
        net::post(m_stream.get_executor(), [self = shared_from_this()] { self->Close(); });
    }

    // On an I/O thread, on the strand: the extension is called here, not on a
    // request thread. Meanwhile no other handler of the connection runs, so
    // an Abort shuts the socket down itself to end a write that waits on a
    // client that does not read.
    void CallHere(bool here)
    {
        std::lock_guard<std::mutex> lock(m_hereMutex);
        m_here = here;
    }

private:
    // A connection past the cap hears why once its handshake is done, so
    // that its client can tell a full server from a broken one, and is read
    // to its end so that its request meets no reset.
    void RunRefusal()
    {
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.headerTimeout);
        m_stream.async_handshake([self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->Close();
            auto text = std::make_shared<std::string>(
                WithHeaderLines(PlainReply(503, "Service Unavailable"),
                                "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n"));
            beast::get_lowest_layer(self->m_stream).expires_after(self->m_front.settings.writeTimeout);
            net::async_write(self->m_stream, net::buffer(*text), [self, text](beast::error_code e, std::size_t) {
                if (e)
                    return self->Close();
                self->Drain(0);
            });
        });
    }

    void Trace(std::string const& line)
    {
        if (m_front.settings.trace)
            m_front.settings.trace(line);
    }

    // The connection is nobody's again; its token goes.
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_tokenMutex);
        if (m_token)
            CloseHandle(m_token);
        m_token = nullptr;
        m_tokenMade = false;
        m_authenticated = false;
    }

    // The front's own answer to a request it does not hand over.
    bool Refuse(std::shared_ptr<Request> const& request, std::string reply, bool keep)
    {
        SendHead(*request, std::move(reply), 0, true);
        m_front.Finish(request, keep);
        return false;
    }

    // With keys, a request without Negotiate credentials on a connection that
    // is nobody's yet is answered 401 here, unless anonymous callers are
    // served. Its body is read first, so that the client's next round can
    // come on the same connection; a large one is not taken in for a caller
    // that has not said who it is, and the connection closes after the 401.
    // False when the head has been answered, or its credentials are checked
    // before its body is read.
    bool SortOutCredentials()
    {
        m_challenge = false;
        m_credentials.reset();
        if (!m_front.keys)
            return true;
        RequestCredentials found = CredentialsOf(*m_parser);
        if (found.several)
        {
            Answer(400, "Bad Request");
            return false;
        }
        if (found.negotiate)
        {
            m_credentials = std::move(found.negotiate);
            // A caller not yet known does not get a large body taken in on
            // the strength of a header: its token is checked first.
            if (!Authenticated() && LargeBody())
            {
                CheckFirst();
                return false;
            }
            return true;
        }
        if (Authenticated() || m_front.settings.anonymousAccess)
            return true;
        m_challenge = true;
        if (LargeBody())
        {
            std::uint64_t const length = *m_parser->content_length();
            // What of the body came with the head is in the buffer already.
            std::uint64_t const buffered = m_buffer.size();
            Challenge(false, length > buffered ? length - buffered : 0);
            return false;
        }
        return true;
    }

    // More body than a caller that has not said who it is may send.
    bool LargeBody() const
    {
        auto const length = m_parser->content_length();
        return length && *length > kChallengeBodyBytes;
    }

    // Checks the credentials of a request whose body is not read yet on a
    // request thread, then reads the body, or answers and ends the
    // connection, dropping a little of what the client sent meanwhile.
    void CheckFirst()
    {
        std::string credentials = std::move(*m_credentials);
        m_credentials.reset();
        auto self = shared_from_this();
        bool const posted = m_front.Run([self, credentials = std::move(credentials)] {
            Round round = self->Check(credentials, false);
            net::post(self->m_stream.get_executor(),
                      [self, round = std::move(round)]() mutable { self->AfterCheck(std::move(round)); });
        });
        if (!posted)
            Close();
    }

    // On the strand, after CheckFirst.
    void AfterCheck(Round round)
    {
        if (round.accepted)
        {
            m_lines = std::move(round.lines);
            return ReadBody();
        }
        auto text = std::make_shared<std::string>(std::move(round.reply));
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.writeTimeout);
        net::async_write(m_stream, net::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
            if (ec)
                return self->Close();
            self->Discard(kRefusedDrain);
        });
    }

    // The 401 for a request without credentials; then the next request, or
    // the unread part of this one's body is dropped and the connection ends.
    void Challenge(bool keep, std::uint64_t unread)
    {
        auto text = std::make_shared<std::string>(ChallengeReply({}, keep));
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.writeTimeout);
        net::async_write(m_stream, net::buffer(*text),
                         [self = shared_from_this(), text, keep, unread](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->Close();
                             if (keep && !self->m_front.stopping)
                                 return self->ReadHead(false);
                             self->Discard(std::min<std::uint64_t>(unread, kDrainCap));
                         });
    }

    // Reads and drops what is left of a body that was answered without, so
    // that the client sees the answer instead of a reset, then ends the
    // connection.
    void Discard(std::uint64_t remaining)
    {
        if (remaining == 0)
            return Close();
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.headerTimeout);
        m_stream.async_read_some(net::buffer(Scratch(), std::min<std::uint64_t>(remaining, kScratchBytes)),
                                 [self = shared_from_this(), remaining](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->Close();
                                     self->Discard(remaining - std::min<std::uint64_t>(n, remaining));
                                 });
    }

    void ReadHead(bool first)
    {
        m_parser.emplace();
        PrepareParser(*m_parser);
        beast::get_lowest_layer(m_stream).expires_after(first ? m_front.settings.headerTimeout
                                                              : m_front.settings.idleTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(beast::error_code ec)
    {
        if (ec)
        {
            // A head that does not parse gets a plain 400; a dropped or timed
            // out connection just ends.
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
                return Answer(400, "Bad Request");
            return Close();
        }
        switch (CheckRequestHead(HeadOf(*m_parser), m_front.settings.maxBodyBytes))
        {
        case 0:
            break;
        case 404:
            return Answer(404, "Not Found");
        case 405:
            return Answer(405, "Method Not Allowed");
        case 411:
            return Answer(411, "Length Required");
        default:
            return Answer(413, "Request Entity Too Large");
        }
        if (!SortOutCredentials())
            return;
        ReadBody();
    }

    void ReadBody()
    {
        // What of the body came with the head is parsed here: a read would
        // find it there too, and only post its end.
        m_parser->eager(true);
        while (!m_parser->is_done() && m_buffer.size() != 0)
        {
            beast::error_code ec;
            std::size_t const n = m_parser->put(m_buffer.data(), ec);
            m_buffer.consume(n);
            if (ec == http::error::need_more)
                break;
            if (ec)
                return OnBody(ec);
            if (n == 0)
                break;
        }
        if (m_parser->is_done())
            return OnBody({});
        // Room for the rest of the body (up to a few records) at once: the
        // reads otherwise take what the buffer has room for, half a kilobyte
        // after an idle connection gave its buffer back.
        if (auto const rest = m_parser->content_length_remaining())
            m_buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*rest, kBodyReadAhead)));
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.headerTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code e, std::size_t) { self->OnBody(e); });
    }

    void OnBody(beast::error_code ec)
    {
        if (ec)
            return Close();
        beast::get_lowest_layer(m_stream).expires_never();
        auto message = m_parser->release();
        m_parser.reset();
        // The buffer grew with the body; an idle connection keeps none of it.
        if (m_buffer.size() == 0)
            m_buffer.shrink_to_fit();
        if (m_challenge)
            return Challenge(message.keep_alive(), 0);
        auto request = std::make_shared<Request>(m_front.blocks, m_front.settings.blockQuarantine);
        request->clientKeepAlive = message.keep_alive();
        request->credentials = std::move(m_credentials);
        m_credentials.reset();
        request->replyLines = std::move(m_lines);
        m_lines.clear();
        TextOf(message, request->text);
        request->session = shared_from_this();
        FillRequestBlock(*request->ecb, request->text, m_front.settings.readAheadBytes);
        request->readPos = request->ecb->cbAvailable;
        request->ecb->ConnID = request->ecb;
        request->ecb->GetServerVariable = &CallGetServerVariable;
        request->ecb->WriteClient = &CallWriteClient;
        request->ecb->ReadClient = &CallReadClient;
        request->ecb->ServerSupportFunction = &CallServerSupport;
        Register(request);
        if (!m_front.Dispatch(request))
        {
            Unregister(request.get());
            Close();
        }
    }

    void Answer(unsigned status, char const* reason)
    {
        auto text = std::make_shared<std::string>(PlainReply(status, reason));
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.writeTimeout);
        net::async_write(m_stream, net::buffer(*text),
                         [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return self->Close();
                             self->Drain(0);
                         });
    }

    // A client still sending a body we refused would see its connection reset
    // before it reads the answer: what it sends is read and dropped, up to a
    // cap, before the connection closes.
    void Drain(std::size_t total)
    {
        if (total >= kDrainCap)
            return Close();
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.headerTimeout);
        m_stream.async_read_some(net::buffer(Scratch(), kScratchBytes),
                                 [self = shared_from_this(), total](beast::error_code ec, std::size_t n) {
                                     if (ec)
                                         return self->Close();
                                     self->Drain(total + n);
                                 });
    }

    char* Scratch()
    {
        if (!m_scratch)
            m_scratch = std::make_unique<char[]>(kScratchBytes);
        return m_scratch.get();
    }

    // Under the writer's lock, on the socket OpenSSL writes to itself: waits
    // for room (or a record the client sends first) until the limit. A write
    // that fails or times out leaves the socket shut down, so that nothing
    // else waits on it either.
    bool WriteAll(int fd, net::const_buffer bytes, std::chrono::steady_clock::time_point limit)
    {
        SSL* const ssl = m_stream.native_handle();
        char const* data = static_cast<char const*>(bytes.data());
        std::size_t size = bytes.size();
        while (size != 0)
        {
            ERR_clear_error();
            std::size_t moved = 0;
            // A retry after a wait passes the same bytes again, as OpenSSL
            // needs.
            int const result = SSL_write_ex(ssl, data, size, &moved);
            if (result == 1)
            {
                data += moved;
                size -= moved;
                continue;
            }
            int const error = SSL_get_error(ssl, result);
            short events = 0;
            if (error == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else if (error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
            int ready = 0;
            if (events && left > 0)
            {
                pollfd wait{fd, events, 0};
                ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
                if (ready < 0 && errno == EINTR)
                    continue;
            }
            if (ready <= 0)
            {
                ::shutdown(fd, SHUT_RDWR);
                return false;
            }
        }
        return true;
    }

    // A write on a request thread holds the writer's lock; shutting the
    // socket down first ends a write that waits on a client that does not read.
    void CloseUnderWrites(bool stopped = false)
    {
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(m_stream).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        std::lock_guard<std::mutex> one(m_writeMutex);
        if (stopped)
            socket.close(ignored);
        else
            beast::get_lowest_layer(m_stream).close();
    }

    void Close()
    {
        beast::get_lowest_layer(m_stream).expires_after(m_front.settings.writeTimeout);
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::get_lowest_layer(self->m_stream).close();
        });
    }

    FrontImpl& m_front;
    std::string const m_peer; // "address:port", for the trace
    std::shared_ptr<ssl::context> m_tls;
    TlsStream m_stream;
    bool const m_refusal; // past the cap: answered 503 and ended
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    std::mutex m_writeMutex;
    std::mutex m_hereMutex;
    bool m_here = false; // the extension is called on the strand now
    // Where dropped bytes are read to; taken only when a connection drops
    // what it is sent, which it does only before it ends.
    static constexpr std::size_t kScratchBytes = 16384;
    std::unique_ptr<char[]> m_scratch;
    // On the strand, between a head and its body.
    bool m_challenge = false;
    std::optional<std::string> m_credentials;
    // The mutual token's header line of credentials checked before the body.
    std::string m_lines;
    // The handshake between its rounds, used by the request thread of the
    // connection's current request.
    NegotiateContext m_negotiate;
    std::mutex m_tokenMutex; // guards what follows
    bool m_tokenMade = false;
    bool m_authenticated = false;
    HANDLE m_token = nullptr;
};

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

BOOL CallWriteClient(HCONN id, LPVOID buffer, LPDWORD bytes, DWORD flags)
{
    auto request = FindRequest(id);
    if (!request || !bytes || (!buffer && *bytes))
        return Fail(ERROR_INVALID_PARAMETER);
    if (flags & HSE_IO_ASYNC)
        return Fail(ERROR_NOT_SUPPORTED);
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        if (request->done || request->failed)
            return Fail(ERROR_NETNAME_DELETED);
    }
    DWORD const error = request->session->WriteSync(*request, net::const_buffer(buffer, *bytes));
    std::lock_guard<std::mutex> lock(request->mutex);
    if (error)
    {
        request->failed = true;
        *bytes = 0;
        return Fail(error);
    }
    request->written += *bytes;
    return 1;
}

BOOL CallReadClient(HCONN id, LPVOID buffer, LPDWORD size)
{
    auto request = FindRequest(id);
    if (!request || !size || (!buffer && *size))
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(request->mutex);
    auto const& body = request->text.body;
    std::size_t const n = std::min<std::size_t>(*size, body.size() - request->readPos);
    if (n)
        std::memcpy(buffer, body.data() + request->readPos, n);
    request->readPos += n;
    *size = static_cast<DWORD>(n);
    return 1;
}

BOOL CallGetServerVariable(HCONN, LPSTR, LPVOID, LPDWORD)
{
    return Fail(kErrorInvalidIndex);
}

// Writes a head (and any body) that the host composed for the extension.
BOOL SendHead(Request& request, std::string head, std::optional<std::uint64_t> length, bool complete)
{
    {
        std::lock_guard<std::mutex> lock(request.mutex);
        if (request.headerSent || request.done || request.failed)
            return Fail(ERROR_INVALID_PARAMETER);
        request.headerSent = true;
        request.replyLength = length;
        if (complete && length)
            request.written = *length;
        head = WithHeaderLines(std::move(head), request.replyLines);
        if (!complete && length && *length > 0)
        {
            request.heldHead = std::move(head);
            return 1;
        }
    }
    DWORD const error = request.session->WriteSync(request, net::buffer(head));
    if (error)
    {
        std::lock_guard<std::mutex> lock(request.mutex);
        request.failed = true;
        return Fail(error);
    }
    return 1;
}

BOOL CallServerSupport(HCONN id, DWORD code, LPVOID buffer, LPDWORD, LPDWORD)
{
    auto request = FindRequest(id);
    if (!request)
        return Fail(ERROR_INVALID_PARAMETER);
    switch (code)
    {
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
        auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
        if (!info)
            return Fail(ERROR_INVALID_PARAMETER);
        std::string_view status = info->pszStatus ? std::string_view(info->pszStatus) : std::string_view("200 OK");
        std::string_view header;
        if (info->pszHeader)
            header = std::string_view(info->pszHeader,
                                      info->cchHeader ? strnlen(info->pszHeader, info->cchHeader)
                                                      : std::strlen(info->pszHeader));
        auto head = ExtensionHead(status, header);
        if (!head)
            return Fail(ERROR_INVALID_PARAMETER);
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            request->keepConn = info->fKeepConn != 0;
        }
        return SendHead(*request, std::move(*head), ReplyContentLength(header), false);
    }
    case HSE_REQ_SEND_CUSTOM_ERROR: {
        auto* info = static_cast<HSE_CUSTOM_ERROR_INFO*>(buffer);
        if (!info || !info->pszStatus)
            return Fail(ERROR_INVALID_PARAMETER);
        if (info->fAsync)
            return Fail(ERROR_NOT_SUPPORTED);
        auto reply = CustomErrorReply(info->pszStatus);
        if (!reply)
            return Fail(ERROR_INVALID_PARAMETER);
        return SendHead(*request, std::move(reply->first), reply->second, true);
    }
    case HSE_REQ_GET_IMPERSONATION_TOKEN: {
        if (!buffer)
            return Fail(ERROR_INVALID_PARAMETER);
        HANDLE const token = request->session->Token();
        if (!token)
            return Fail(ERROR_NO_TOKEN);
        // The connection's own handle: the extension does not close it.
        *static_cast<HANDLE*>(buffer) = token;
        return 1;
    }
    case HSE_REQ_IS_KEEP_CONN: {
        if (!buffer)
            return Fail(ERROR_INVALID_PARAMETER);
        *static_cast<BOOL*>(buffer) = request->clientKeepAlive ? 1 : 0;
        return 1;
    }
    case HSE_REQ_DONE_WITH_SESSION: {
        DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
        if (buffer)
            status = *static_cast<DWORD*>(buffer);
        request->session->Front().Finish(request, status != HSE_STATUS_ERROR);
        return 1;
    }
    default:
        return Fail(ERROR_NOT_SUPPORTED);
    }
}

} // namespace

std::shared_ptr<ssl::context> FrontImpl::NewContext() const
{
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::single_dh_use);
    SSL_CTX* native = ctx->native_handle();
    // Agents offer at most TLS 1.2 and may use 1024-bit keys.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_security_level(native, settings.securityLevel);
    // No session state is kept per connection: OpenSSL's server cache would
    // hold every ended connection's session (about a kilobyte) for minutes,
    // up to twenty thousand of them, and each agent's session costs several
    // connections. A client that comes back resumes through the ticket it was
    // given, which carries its session itself.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    return ctx;
}

std::shared_ptr<ssl::context> FrontImpl::MakeTls(TlsIdentity const& identity) const
{
    auto ctx = NewContext();
    if (identity.securityLevel >= 0)
        SSL_CTX_set_security_level(ctx->native_handle(), identity.securityLevel);
    boost::system::error_code ec;
    ctx->use_certificate(net::buffer(identity.certificate), ssl::context::asn1, ec);
    if (ec)
        throw std::runtime_error("cannot use the certificate " + identity.id + ": " + ec.message());
    ctx->use_private_key(net::buffer(identity.key), ssl::context::asn1, ec);
    if (ec)
        throw std::runtime_error("cannot use the key of " + identity.id + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::runtime_error("the key of " + identity.id + " does not match its certificate");
    return ctx;
}

std::shared_ptr<ssl::context> FrontImpl::TlsForNewConnection()
{
    if (settings.certificateSource) {
        try
        {
            std::optional<TlsIdentity> identity = settings.certificateSource(settings.address, port);
            if (identity)
            {
                {
                    std::lock_guard<std::mutex> lock(tlsMutex);
                    if (sourceTls && identity->id == sourceId)
                        return sourceTls;
                }
                auto ctx = MakeTls(*identity);
                std::lock_guard<std::mutex> lock(tlsMutex);
                sourceTls = ctx;
                sourceId = identity->id;
                sourceFailure.clear();
                return ctx;
            }
        }
        catch (std::exception const& e)
        {
            SourceFailed(e.what());
            return nullptr;
        }
        VELIX_CATCH_ALL
        {
            SourceFailed("the certificate source failed");
            return nullptr;
        }
    }
    std::lock_guard<std::mutex> lock(tlsMutex);
    return tls;
}

void FrontImpl::SourceFailed(std::string const& why)
{
    // Once for each new failure, not for each connection refused for it.
    {
        std::lock_guard<std::mutex> lock(tlsMutex);
        sourceTls.reset();
        sourceId.clear();
        if (why == sourceFailure)
            return;
        sourceFailure = why;
    }
    if (settings.trace)
        settings.trace(why + ": connections are refused until it can be served");
}

std::shared_ptr<ssl::context> FrontImpl::MakeTls() const
{
    auto ctx = NewContext();
    SSL_CTX* native = ctx->native_handle();
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(settings.certificateFile, ec);
    if (ec)
        throw std::runtime_error("cannot load the certificate " + settings.certificateFile + ": " + ec.message());
    ctx->use_private_key_file(settings.keyFile, ssl::context::pem, ec);
    if (ec)
        throw std::runtime_error("cannot load the key " + settings.keyFile + ": " + ec.message());
    if (SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error("the key " + settings.keyFile + " does not match the certificate");
    return ctx;
}

void FrontImpl::Sweep()
{
    sweep->expires_after(std::chrono::minutes(1));
    sweep->async_wait([this](beast::error_code ec) {
        if (ec || stopping)
            return;
        blocks->Sweep(settings.blockQuarantine);
        Sweep();
    });
}

void FrontImpl::Accept(Loop& loop, tcp::acceptor& acceptor)
{
    acceptor.async_accept(net::make_strand(loop.ioc), [this, &loop, &acceptor](beast::error_code ec,
                                                                               tcp::socket socket) {
        if (ec)
            return; // closed
        ++accepts;
        std::shared_ptr<ssl::context> ctx = TlsForNewConnection();
        boost::system::error_code ignored;
        if (!ctx)
        {
            // Another certificate would be taken by a client that does not
            // check its issuer: nothing is served instead.
            socket.close(ignored);
            Accept(loop, acceptor);
            return;
        }
        // Head and body go out as separate writes: without this the second
        // waits for the client's delayed acknowledgement of the first.
        socket.set_option(tcp::no_delay(true), ignored);
        std::shared_ptr<Session> session;
        std::string peer = PeerOf(socket);
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(sessionsMutex);
            // Beyond the cap a connection is answered 503 and ended: each one
            // costs a socket and memory, and the listener stays open for
            // later ones. Beyond the refusals under way it is closed at once.
            refused = sessions.size() - refusing >= settings.maxConnections;
            if (!refused || refusing < kRefusalsAtOnce)
            {
                session = std::make_shared<Session>(*this, std::move(socket), std::move(ctx), peer, refused);
                sessions.emplace(session.get(), session);
                if (refused)
                    ++refusing;
            }
        }
        if (refused)
            Refused(peer);
        if (!session)
        {
            socket.close(ignored);
            Accept(loop, acceptor);
            return;
        }
        if (stopping)
            session->Abort();
        else
            session->Run();
        Accept(loop, acceptor);
    });
}

void FrontImpl::Refused(std::string const& peer)
{
    if (!settings.trace)
        return;
    std::uint64_t earlier = 0;
    {
        std::lock_guard<std::mutex> lock(refusalsMutex);
        auto const now = settings.clock ? settings.clock() : std::chrono::steady_clock::now();
        if (refusalTraced && now - *refusalTraced < std::chrono::minutes(1))
        {
            ++refusedUntraced;
            return;
        }
        refusalTraced = now;
        earlier = refusedUntraced;
        refusedUntraced = 0;
    }
    std::string line = "the front is at its cap of " + std::to_string(settings.maxConnections) +
                       " connections: one from " + peer + " is refused";
    if (earlier)
        line += " (and " + std::to_string(earlier) + " more since the last such line)";
    settings.trace(line);
}

bool FrontImpl::Dispatch(std::shared_ptr<Request> request)
{
    // On its loop's own thread the extension is called here, as a web server
    // calls its handler: a hand-off to a request thread costs a thread's wake
    // for each request. The extension may block (for an admission slot, on a
    // client that does not read): a call that lasts has a helper run the
    // loop's other connections meanwhile. A helper hands its requests off.
    Loop* const here = t_loop && &t_loop->front == this ? t_loop : nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatchMutex);
        if (dispatchClosed)
            return false;
        if (!here)
        {
            net::post(*requestPool, [this, request = std::move(request)] { Serve(request); });
            return true;
        }
        ++callsHere;
    }
    auto const session = request->session;
    ++here->calls;
    here->calling = true;
    session->CallHere(true);
    Serve(request);
    session->CallHere(false);
    here->calling = false;
    std::lock_guard<std::mutex> lock(dispatchMutex);
    if (--callsHere == 0)
        callsHereEnded.notify_all();
    return true;
}

void FrontImpl::Watch()
{
    std::vector<std::uint64_t> seen(loops.size(), 0);
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!watchWake.wait_for(lock, kCallWatch, [this] { return watchQuit; }))
    {
        for (std::size_t i = 0; i < loops.size(); ++i)
        {
            Loop& loop = *loops[i];
            std::uint64_t const calls = loop.calls;
            // The same call as at the last look: it has lasted a while.
            if (loop.calling && calls == seen[i])
            {
                std::lock_guard<std::mutex> help(loop.mutex);
                loop.help = true;
                loop.wake.notify_one();
            }
            seen[i] = calls;
        }
    }
}

void FrontImpl::Help(Loop& loop)
{
    std::unique_lock<std::mutex> lock(loop.mutex);
    for (;;)
    {
        loop.wake.wait(lock, [&loop] { return loop.help || loop.quit; });
        if (loop.quit)
            return;
        std::uint64_t const calls = loop.calls;
        lock.unlock();
        while (loop.calling && loop.calls == calls && !loop.ioc.stopped())
            loop.ioc.run_one_for(kCallWatch);
        lock.lock();
        loop.help = false;
    }
}

void FrontImpl::Serve(std::shared_ptr<Request> const& request)
{
    DWORD status = HSE_STATUS_ERROR;
    try
    {
        if (!request->session->Admit(request))
            return; // answered by the front
        status = extension.httpExtensionProc(request->ecb);
    }
    VELIX_CATCH_ALL
    {
        status = HSE_STATUS_ERROR;
    }
    if (status == HSE_STATUS_PENDING)
        return; // the extension ends it with HSE_REQ_DONE_WITH_SESSION
    if (status == HSE_STATUS_ERROR)
    {
        bool answered;
        std::string lines;
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            answered = request->headerSent || request->done;
            if (!answered)
                request->headerSent = true;
            lines = request->replyLines;
        }
        if (!answered)
        {
            std::string const reply = WithHeaderLines(PlainReply(500, "Internal Server Error"), lines);
            request->session->WriteSync(*request, net::buffer(reply));
        }
        Finish(request, false);
        return;
    }
    Finish(request, true);
}

bool FrontImpl::Run(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(dispatchMutex);
    if (dispatchClosed)
        return false;
    net::post(*requestPool, [work = std::move(work)] {
        try
        {
            work();
        }
        VELIX_CATCH_ALL
        {
        }
    });
    return true;
}

void FrontImpl::Finish(std::shared_ptr<Request> const& request, bool keepConn)
{
    bool held;
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        if (request->done)
            return;
        held = !request->heldHead.empty();
    }
    // A head whose body never came still goes out; the connection then ends.
    if (held && request->session->WriteSync(*request, {}) != 0)
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        request->failed = true;
    }
    bool keep;
    {
        std::lock_guard<std::mutex> lock(request->mutex);
        if (request->done)
            return;
        request->done = true;
        // Another request can follow only a reply whose end the client knows.
        keep = keepConn && request->keepConn && request->clientKeepAlive && !request->failed &&
               request->headerSent && request->replyLength && request->written == *request->replyLength;
    }
    Unregister(request.get());
    request->session->Next(keep);
}

CHttpsFront::CHttpsFront(FrontSettings settings, ExtensionEntry extension) : m_impl(new FrontImpl)
{
    m_impl->settings = std::move(settings);
    m_impl->extension = extension;
    if (!m_impl->extension.httpExtensionProc)
        throw std::invalid_argument("an extension without HttpExtensionProc");
    // Bodies are handed over with a 32-bit size.
    m_impl->settings.maxBodyBytes = std::min<std::uint64_t>(m_impl->settings.maxBodyBytes, 0xFFFFFFFEu);
    m_impl->blocks = std::make_shared<BlockQuarantine>(m_impl->settings.maxQuarantinedBlocks, m_impl->settings.clock);
}

CHttpsFront::~CHttpsFront()
{
    Stop();
}

void CHttpsFront::Start()
{
    auto& d = *m_impl;
    d.tls = d.MakeTls();
    if (!d.settings.keytabFile.empty() && !d.keys)
        d.keys = std::make_unique<NegotiateKeys>(d.settings.keytabFile, d.settings.servicePrincipal);
    tcp::endpoint endpoint(net::ip::make_address(d.settings.address), d.settings.port);
    for (unsigned i = 0; i < std::max(1u, d.settings.ioThreads); ++i)
        d.loops.push_back(std::make_unique<Loop>(d));
    auto listener = std::make_unique<tcp::acceptor>(d.loops.front()->ioc);
    listener->open(endpoint.protocol());
    listener->set_option(net::socket_base::reuse_address(true));
    listener->bind(endpoint);
    listener->listen(net::socket_base::max_listen_connections);
    d.port = listener->local_endpoint().port();
    d.acceptors.push_back(std::move(listener));
    for (std::size_t i = 1; i < d.loops.size(); ++i)
    {
        int const fd = ::dup(d.acceptors.front()->native_handle());
        if (fd < 0)
            throw std::runtime_error(std::string("cannot share the listener: ") + std::strerror(errno));
        auto acceptor = std::make_unique<tcp::acceptor>(d.loops[i]->ioc);
        acceptor->assign(endpoint.protocol(), fd);
        d.acceptors.push_back(std::move(acceptor));
    }
    d.requestPool.emplace(std::max(1u, d.settings.requestThreads));
    for (std::size_t i = 0; i < d.loops.size(); ++i)
        d.Accept(*d.loops[i], *d.acceptors[i]);
    d.sweep.emplace(net::make_strand(d.loops.front()->ioc));
    d.Sweep();
    d.started = true;
    for (auto& loop : d.loops)
    {
        Loop& l = *loop;
        l.thread = std::thread([&l] {
            t_loop = &l;
            l.ioc.run();
        });
        l.helper = std::thread([&d, &l] { d.Help(l); });
    }
    d.watch = std::thread([&d] { d.Watch(); });
}

std::uint16_t CHttpsFront::Port() const
{
    return m_impl->port;
}

void CHttpsFront::ReloadCertificate()
{
    auto ctx = m_impl->MakeTls();
    std::lock_guard<std::mutex> lock(m_impl->tlsMutex);
    m_impl->tls = std::move(ctx);
}

void CHttpsFront::CloseListeners()
{
    auto& d = *m_impl;
    // Each acceptor on its own loop, where its accepts run.
    std::vector<std::promise<void>> closed(d.acceptors.size());
    for (std::size_t i = 0; i < d.acceptors.size(); ++i)
    {
        net::post(d.loops[i]->ioc, [&acceptor = *d.acceptors[i], &done = closed[i]] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            done.set_value();
        });
    }
    for (auto& done : closed)
        done.get_future().wait();
}

void CHttpsFront::Stop()
{
    auto& d = *m_impl;
    if (!d.started)
        return;
    CloseListeners();
    d.stopping = true;
    std::vector<std::shared_ptr<Session>> aborted;
    {
        std::lock_guard<std::mutex> lock(d.sessionsMutex);
        for (auto const& [address, w] : d.sessions)
        {
            if (auto s = w.lock())
            {
                s->Abort();
                aborted.push_back(std::move(s));
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(d.dispatchMutex);
        d.dispatchClosed = true;
    }
    // Calls into the extension end (their writes fail on the closed sockets)
    // before the I/O threads go, those on the I/O threads too.
    d.requestPool->join();
    {
        std::unique_lock<std::mutex> lock(d.dispatchMutex);
        d.callsHereEnded.wait(lock, [&d] { return d.callsHere == 0; });
    }
    {
        // Requests the extension still holds: their callbacks fail from now on.
        std::vector<std::shared_ptr<Request>> dropped;
        auto& table = Live();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto it = table.requests.begin(); it != table.requests.end();)
        {
            if (&it->second->session->Front() == &d)
            {
                dropped.push_back(std::move(it->second));
                it = table.requests.erase(it);
            }
            else
                ++it;
        }
    }
    {
        std::lock_guard<std::mutex> lock(d.watchMutex);
        d.watchQuit = true;
    }
    d.watchWake.notify_all();
    d.watch.join();
    for (auto& loop : d.loops)
    {
        loop->work.reset();
        loop->ioc.stop();
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            loop->quit = true;
        }
        loop->wake.notify_all();
    }
    for (auto& loop : d.loops)
    {
        loop->thread.join();
        loop->helper.join();
    }
    d.started = false;
    // The I/O threads may have stopped before they ran an Abort's close; a
    // client must not wait on a connection nobody serves.
    {
        // And connections accepted while the sweep above ran.
        std::lock_guard<std::mutex> lock(d.sessionsMutex);
        for (auto const& [address, w] : d.sessions)
        {
            // Those of the sweep above come again; a second close does nothing.
            // Each goes into the list: none may be freed under the lock, which
            // its destructor takes.
            if (auto s = w.lock())
                aborted.push_back(std::move(s));
        }
    }
    for (auto const& session : aborted)
        session->CloseStopped();
}

bool CHttpsFront::WaitForRequests(std::chrono::milliseconds limit)
{
    auto& d = *m_impl;
    auto& table = Live();
    std::unique_lock<std::mutex> lock(table.mutex);
    return table.ended.wait_for(lock, limit, [&] {
        for (auto const& [key, request] : table.requests)
        {
            if (&request->session->Front() == &d)
                return false;
        }
        return true;
    });
}

std::uint64_t CHttpsFront::Accepts() const
{
    return m_impl->accepts;
}

std::size_t CHttpsFront::QuarantinedBlocks() const
{
    return m_impl->blocks->Held();
}

std::size_t CHttpsFront::Connections() const
{
    std::lock_guard<std::mutex> lock(m_impl->sessionsMutex);
    return m_impl->sessions.size();
}

} // namespace w3svc
