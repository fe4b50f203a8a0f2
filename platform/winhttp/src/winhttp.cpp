// The HTTP client over libcurl's multi interface.
//
// Every curl call runs on the thread that drives the session at the time
// (one of the session's own, one at a time): the calls of the caller post
// commands to it and wake it only when it sleeps. Curl's own callbacks (body
// read, header and body write) run there too, inside curl_multi_perform. The body
// read callback pauses the transfer whenever it has nothing the caller gave,
// so the caller drives the upload with WinHttpWriteData as the system
// expects; the response is buffered (up to a cap, then the transfer pauses)
// and handed out on WinHttpQueryDataAvailable and WinHttpReadData.
//
// Status callbacks go through each request's own queue to the session's
// threads, so they never run on the caller's stack, come in order and one at
// a time per request, and HANDLE_CLOSING is the last one. The thread whose
// pass made them due delivers them itself and drives on afterwards: the
// steps of an exchange that wait on no socket follow one another on one
// thread, without a wake-up between them.

#include "platform/winhttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <time.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/catch_all.h"
#include "platform/cert_context.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/secure_zero.h"
#include "platform/utf8_encode.h"
#include "platform/watch_length.h"
#include "platform/winhttp_connect_map.h"
#include "platform/winhttp_negotiate.h"
#include "curl_memory.h"
#include "negotiate.h"
#include "response_header.h"
#include "secret.h"

namespace {

using winhttp_detail::Secret;
using winhttp_detail::SecretFrom;
using Clock = std::chrono::steady_clock;

// A response body held for the caller beyond this pauses the transfer.
constexpr std::size_t kResponseCap = 1u << 20;
// Curl closes cached connections older than this; the system keeps its
// connections for minutes between frames.
constexpr long kConnectionMaxAgeSeconds = 600;
// Idle connections a session keeps for reuse.
constexpr long kMaxIdleConnections = 512;

std::string Utf8(wchar_t const* text) { return text ? platform::Utf8Of(text) : std::string(); }

enum class Kind { Session, Connection, Request };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    Kind const kind;
};

struct Engine;
struct Request;

// How long the driving thread sleeps when nothing wakes it. Every command,
// stop, lookup and curl timer wakes it, so an idle session costs nothing;
// the hourly pass only bounds the harm of a wake-up that was ever missed.
constexpr long kDefaultPollInterval = 3600000;
// The largest body that goes out with its headers (curl's own limit for
// that), and so the largest an early sending takes.
constexpr DWORD kEarlyBodyLimit = 64 * 1024;
// Reset transfer handles a session keeps for reuse.
constexpr std::size_t kSpareTransfers = 16;
// Threads of a session: one drives curl while others deliver callbacks.
constexpr int kSessionThreads = 3;
std::atomic<long> g_pollInterval{kDefaultPollInterval};

// One status notification waiting for the pool.
struct Notification {
    DWORD status = 0;
    DWORD length = 0;
    void* pointer = nullptr;      // information handed out as it is (the caller's read buffer)
    bool useData = false;          // information points to data below
    alignas(8) unsigned char data[sizeof(WINHTTP_ASYNC_RESULT)] = {};
};

// Engines end on a thread of their own: the last reference may go on one
// of the engine's threads, which cannot join itself.
class Reaper {
public:
    static Reaper& Instance()
    {
        static Reaper reaper;
        return reaper;
    }
    void Hand(Engine* engine);
    ~Reaper();

private:
    void Run();
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Engine*> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

struct Engine : std::enable_shared_from_this<Engine> {
    explicit Engine(std::string agentName);
    ~Engine();
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    void Post(std::function<void()> command);
    void Schedule(std::shared_ptr<Request> const& request);
    bool IsOwnThread() const;
    // What NeedsWakeUp asked for (see Post).
    void Wake(bool notify, bool wake);
    // Wake, or keep it for the end of the caller's call (DeferredWake), or
    // of the caller's own scope around it.
    void WakeOrDefer(bool notify, bool wake);

    std::string const agent;
    std::mutex settingsLock;
    DWORD secureProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                            WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;

    // The driving thread only (one at a time, handed over under m_lock).
    CURLM* multi = nullptr;
    std::map<CURL*, std::shared_ptr<Request>> active;
    // Transfer handles kept for the next sendings: a fresh one per sending
    // costs its buffers' allocation and wiping every time. A handle whose
    // last sending carried no credentials keeps its options, set for those
    // settings (the URL, verb, connect target, time-out and TLS settings);
    // the next sending with the same ones sets only what is its own. Any
    // other is reset, which drops every option, credentials included (the
    // allocator wipes them as they go).
    struct Transfer {
        CURL* easy = nullptr;
        std::string settings;             // empty: reset, no options set
        curl_slist* connectTo = nullptr;  // the handle's CONNECT_TO list
    };
    std::vector<Transfer> spare;
    // The header lines every sending without an Authorization line sends.
    curl_slist* plainHeaders = nullptr;
    // One set for the same settings, the latest first; else a reset one;
    // else a new one: the others stay set for the settings they serve.
    Transfer TakeEasy(std::string const& settings)
    {
        auto found = std::find_if(spare.rbegin(), spare.rend(),
                                  [&settings](Transfer const& t) { return t.settings == settings; });
        if (found == spare.rend())
            found = std::find_if(spare.rbegin(), spare.rend(), [](Transfer const& t) { return t.settings.empty(); });
        if (found == spare.rend())
            return Transfer{curl_easy_init(), {}, nullptr};
        Transfer t = std::move(*found);
        spare.erase(std::next(found).base());
        return t;
    }
    // The handle the longest unused goes when there are too many.
    void Recycle(Transfer t, bool keepOptions)
    {
        if (!keepOptions)
            Clear(t);
        if (spare.size() >= kSpareTransfers) {
            curl_easy_cleanup(spare.front().easy);
            curl_slist_free_all(spare.front().connectTo);
            spare.erase(spare.begin());
        }
        spare.push_back(std::move(t));
    }
    static void Clear(Transfer& t)
    {
        curl_easy_reset(t.easy);
        curl_slist_free_all(t.connectTo);
        t.connectTo = nullptr;
        t.settings.clear();
    }

private:
    void Run();
    void Drive(std::unique_lock<std::mutex>& lock);
    void Deliver(std::shared_ptr<Request> const& request);
    void OnDone(CURL* easy, CURLcode result);
    bool WatchSockets(std::uint64_t queued);
    // Called with m_lock held, after work was queued: sees that a thread
    // takes it up, waking one only when none is on its way to it. True: the
    // driver's wait on the sockets is to be woken; notify: a sleeping
    // thread is (both after m_lock is let go, so that the woken thread does
    // not wait for it at once).
    bool NeedsWakeUp(bool& notify);

    // The session's threads take turns: one drives curl (commands, transfers,
    // time-outs, the wait on the sockets), the others deliver the status
    // callbacks that became due. The driver delivers what its own pass made
    // due itself and drives again afterwards, so a request's steps that need
    // no wait on the network run on one thread, one after the other, and no
    // thread is woken for them; a thread is woken only for work that comes
    // while the driver sleeps or nobody drives.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_commands;
    std::deque<std::shared_ptr<Request>> m_ready;
    bool m_driven = false;  // a thread drives
    bool m_polling = false; // ... and waits on the sockets
    // The multi has transfers or timers, so a thread must wait on it; with
    // none, the threads wait for work on m_wake instead, which is cheaper to
    // wake than the multi's own wake-up.
    bool m_transfers = true;
    bool m_stopping = false;
    // A thread that has just worked watches a while for more before it
    // sleeps (see Run); work queued meanwhile needs no wake-up.
    bool m_watching = false;
    platform::WatchLength m_watch; // under m_lock
    std::atomic<std::uint64_t> m_queued{0};
    // The driver's watch on the sockets (see WatchSockets); only the
    // driving thread touches it.
    platform::WatchLength m_socketWatch;
    // With processors to spare, the callbacks of several requests due at
    // once are delivered by several threads in parallel; with few, waking
    // the others costs more than their callbacks take, and the thread that
    // found them due delivers them one after another.
    bool const m_parallelDelivery =
        platform::WatchLength::ProcessorsToRunOn() >= platform::WatchLength::kFewestProcessors;
    std::vector<std::thread> m_threads;
};

void DeleteEngine(Engine* engine)
{
    if (engine->IsOwnThread())
        Reaper::Instance().Hand(engine);
    else
        delete engine;
}

void Reaper::Hand(Engine* engine)
{
    std::lock_guard lock(m_lock);
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Run(); });
    m_queue.push_back(engine);
    m_wake.notify_one();
}

void Reaper::Run()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        Engine* engine = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        delete engine;
        lock.lock();
    }
}

Reaper::~Reaper()
{
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
}

struct Session : Handle {
    explicit Session(std::shared_ptr<Engine> e) : Handle(Kind::Session), engine(std::move(e)) {}
    std::shared_ptr<Engine> engine;
};

struct Connection : Handle {
    Connection(std::shared_ptr<Engine> e, std::string h, INTERNET_PORT p)
        : Handle(Kind::Connection), engine(std::move(e)), host(std::move(h)), port(p)
    {
    }
    std::shared_ptr<Engine> engine;
    std::string const host;
    INTERNET_PORT const port;
    // The certificate the server last presented to a request on this
    // handle; taken after a request's lock.
    std::mutex certificateLock;
    std::vector<BYTE> lastCertificate;
};

enum class Pending { None, Send, Write, Receive, Query, Read };

// What one sending needs on the driving thread, taken under the request's lock
// when the caller sends.
struct SendSettings {
    std::uint64_t generation = 0;
    DWORD total = 0;
    DWORD securityFlags = 0;
    DWORD protocols = 0;
    int timeouts[4] = {0, 60000, 30000, 30000};
    DWORD scheme = 0;
    DWORD offered = 0;
    std::string user;
    Secret password;
    Secret authorization; // the Negotiate header line, made before the sending
    // A sending whose whole body came before its transfer started: curl
    // sends it with the headers.
    bool whole = false;
    std::vector<BYTE> body;
};

int g_ctxIndex = -1;
std::atomic<bool> g_failNextWithResend{false};

struct Request : Handle, std::enable_shared_from_this<Request> {
    Request(std::shared_ptr<Connection> c, std::string v, std::string p, bool s)
        : Handle(Kind::Request), connection(std::move(c)), engine(connection->engine.get()), verb(std::move(v)),
          path(std::move(p)), secure(s)
    {
    }

    std::shared_ptr<Connection> const connection;
    Engine* const engine;
    std::string const verb;
    std::string const path;
    bool const secure;
    HINTERNET self = nullptr;

    std::mutex m;
    // Settings.
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    DWORD callbackFlags = 0;
    DWORD_PTR context = 0;
    DWORD securityFlags = 0;
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    int timeouts[4] = {0, 60000, 30000, 30000};
    DWORD scheme = 0;
    std::string user;
    Secret password;
    bool failWithResend = false;

    // The exchange, under m.
    std::uint64_t generation = 0;
    Pending pending = Pending::None;
    bool started = false;
    bool sendComplete = false;
    bool headersDone = false;
    bool finished = false;
    DWORD error = 0;
    DWORD forcedError = 0;
    DWORD secureFailure = 0;
    DWORD total = 0;
    DWORD sent = 0;
    std::vector<BYTE> upload;
    std::size_t uploadPos = 0;
    std::vector<BYTE> response;
    std::size_t responsePos = 0;
    bool receivePaused = false;
    void* readTarget = nullptr;
    DWORD readLength = 0;
    DWORD statusCode = 0;
    DWORD offered = 0;
    DWORD offeredFirst = 0;
    DWORD lastOffered = 0;
    // The Negotiate exchange of the sending under way (null when it sends
    // no token), the Authorization line its next leg sends, the legs it has
    // taken, why the last sending could not authenticate, and the token of
    // the answer read so far.
    std::shared_ptr<winhttp_detail::NegotiateExchange> negotiate;
    Secret negotiateNext;
    int negotiateLegs = 0;
    std::string negotiateFailure;
    std::string challenge;
    bool mutualFailed = false;
    // The answer is the server's leg: its body is read and dropped, so the
    // connection the exchange is bound to stays open for the next leg.
    bool legPending = false;
    std::vector<BYTE> serverCertificate;
    bool closing = false;
    // A small body on a connection whose server is known goes out with the
    // headers: SENDREQUEST_COMPLETE comes before the transfer starts, with
    // the certificate that server presented last, and the transfer starts
    // once the body is whole. Before it sends anything it makes sure the
    // connection it got presents that same certificate; if not, the sending
    // ends with ERROR_WINHTTP_RESEND_REQUEST and the next one goes the
    // ordinary way.
    bool early = false;
    bool noEarly = false;
    std::shared_ptr<SendSettings> earlySettings;

    // The notification queue, under m.
    std::deque<Notification> queue;
    bool scheduled = false;
    bool closingPosted = false;

    // The driving thread only.
    CURL* easy = nullptr;
    std::string easySettings;        // what the options of easy were set for
    bool easyKeeps = false;          // no credentials went in: its options may serve again
    curl_slist* headerList = nullptr; // a sending's own header lines (with an Authorization line)
    curl_slist* connectTo = nullptr;  // belongs to the options of easy
    curl_slist* resolved = nullptr;
    // While the host name is looked up under the resolve time-out, before
    // the transfer joins the multi; a result for another lookup is dropped.
    bool resolving = false;
    std::uint64_t lookup = 0;
    std::optional<Clock::time_point> deadline;
    // The sending the transfer in the multi belongs to; once the caller
    // sends again, what the old transfer reports touches nothing.
    std::uint64_t evGeneration = 0;
    int evTimeouts[4] = {0, 0, 0, 0};
    DWORD evSecurityFlags = 0;
    bool uploadWaiting = false;
    std::vector<BYTE> evBody;

    // Queues a notification; called with m held.
    void Notify(Notification n)
    {
        if (closingPosted)
            return;
        if (n.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING)
            closingPosted = true;
        queue.push_back(n);
        if (!scheduled) {
            scheduled = true;
            engine->Schedule(shared_from_this());
        }
    }
    void NotifySimple(DWORD status) { Notify(Notification{status}); }
    void NotifyDword(DWORD status, DWORD value)
    {
        Notification n{status, sizeof(DWORD)};
        n.useData = true;
        std::memcpy(n.data, &value, sizeof value);
        Notify(n);
    }
    void NotifyError(DWORD_PTR api, DWORD code)
    {
        Notification n{WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, sizeof(WINHTTP_ASYNC_RESULT)};
        n.useData = true;
        WINHTTP_ASYNC_RESULT const result{api, code};
        std::memcpy(n.data, &result, sizeof result);
        Notify(n);
    }

    // Hands the waiting caller what is there; called with m held.
    void Deliver();
    void ArmDeadline(int milliseconds)
    {
        if (milliseconds > 0)
            deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        else
            deadline.reset();
    }
};

DWORD_PTR ApiOf(Pending pending)
{
    switch (pending) {
    case Pending::Send: return API_SEND_REQUEST;
    case Pending::Write: return API_WRITE_DATA;
    case Pending::Receive: return API_RECEIVE_RESPONSE;
    case Pending::Query: return API_QUERY_DATA_AVAILABLE;
    case Pending::Read: return API_READ_DATA;
    case Pending::None: break;
    }
    return API_SEND_REQUEST;
}

void Request::Deliver()
{
    switch (pending) {
    case Pending::None:
        return;
    case Pending::Send:
        if (sendComplete) {
            pending = Pending::None;
            NotifySimple(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
            return;
        }
        break;
    case Pending::Write:
        // The server answered before it took the whole body.
        if (finished && error == 0) {
            pending = Pending::None;
            NotifyDword(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, static_cast<DWORD>(upload.size()));
            upload.clear();
            return;
        }
        break;
    case Pending::Receive:
        if (headersDone) {
            pending = Pending::None;
            NotifySimple(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
            return;
        }
        break;
    case Pending::Query:
        if (responsePos < response.size() || (finished && error == 0)) {
            pending = Pending::None;
            NotifyDword(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, static_cast<DWORD>(response.size() - responsePos));
            return;
        }
        break;
    case Pending::Read:
        if (responsePos < response.size() || (finished && error == 0)) {
            pending = Pending::None;
            std::size_t const n = std::min<std::size_t>(readLength, response.size() - responsePos);
            if (n)
                std::memcpy(readTarget, response.data() + responsePos, n);
            responsePos += n;
            if (responsePos == response.size()) {
                response.clear();
                responsePos = 0;
            }
            Notification note{WINHTTP_CALLBACK_STATUS_READ_COMPLETE, static_cast<DWORD>(n)};
            note.pointer = readTarget;
            readTarget = nullptr;
            Notify(note);
            if (receivePaused) {
                receivePaused = false;
                std::weak_ptr<Request> weak = shared_from_this();
                engine->Post([weak] {
                    if (auto r = weak.lock(); r && r->easy) {
                        r->ArmDeadline(r->evTimeouts[3]);
                        curl_easy_pause(r->easy, CURLPAUSE_CONT);
                    }
                });
            }
            return;
        }
        break;
    }
    if (finished && error != 0) {
        DWORD_PTR const api = ApiOf(pending);
        pending = Pending::None;
        if (secureFailure)
            NotifyDword(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, secureFailure);
        secureFailure = 0;
        NotifyError(api, error);
    }
}

// --- handle table ---------------------------------------------------------

std::mutex g_tableLock;
std::unordered_map<HINTERNET, std::shared_ptr<Handle>> g_table;

HINTERNET Register(std::shared_ptr<Handle> handle)
{
    HINTERNET const key = handle.get();
    std::lock_guard lock(g_tableLock);
    g_table.emplace(key, std::move(handle));
    return key;
}

template <class T>
std::shared_ptr<T> Find(HINTERNET key, Kind kind)
{
    std::lock_guard lock(g_tableLock);
    auto const it = g_table.find(key);
    if (it == g_table.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second->kind != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(it->second);
}

// --- the connect map --------------------------------------------------------

std::mutex g_mapLock;
std::map<std::string, std::string> g_map;

// The connect-map file's entries, in its order, read again only once the
// file's state changes: every sending looks its target up, and reading the
// file each time cost more than the rest of the sending's settings.
struct MapFile {
    bool read = false;
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    std::vector<std::pair<std::string, std::string>> entries; // "name:port" lowered, its target
};
std::mutex g_mapFileLock;
MapFile g_mapFile;
constexpr time_t kSettledSeconds = 2;

using platform::winhttp::Lower;
using platform::winhttp::Trim;

// --- TLS ------------------------------------------------------------------

bool IsUnknownIssuer(int error)
{
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
        return true;
    default:
        return false;
    }
}

int VerifyCallback(int ok, X509_STORE_CTX* store)
{
    SSL* const ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* const request = ssl ? static_cast<Request*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_ctxIndex)) : nullptr;
    if (ok || !request)
        return ok;
    int const error = X509_STORE_CTX_get_error(store);
    DWORD flag = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
    bool ignore = false;
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
        flag = WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    } else if (IsUnknownIssuer(error)) {
        flag = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
        ignore = (request->evSecurityFlags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
    }
    if (ignore)
        return 1;
    std::lock_guard lock(request->m);
    if (request->generation == request->evGeneration)
        request->secureFailure |= flag;
    return 0;
}

CURLcode SslContext(CURL*, void* sslContext, void* user)
{
    auto* const request = static_cast<Request*>(user);
    auto* const ctx = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_ex_data(ctx, g_ctxIndex, request);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
    // The old protocol versions and short keys the system still allows are
    // refused by the machine's default security level.
    if (SSL_CTX_get_min_proto_version(ctx) != 0 && SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION)
        SSL_CTX_set_security_level(ctx, 0);
    return CURLE_OK;
}

// The DER form of the certificates servers presented last. A kept-alive
// connection presents the same certificate object to every sending on it,
// so its encoding is made once, not per sending. Each entry holds a
// reference to its certificate: while it is here, no other certificate can
// take its address. Never destroyed: OpenSSL may be gone at exit.
class CertificateEncodings {
public:
    static CertificateEncodings& Instance()
    {
        static CertificateEncodings* const encodings = new CertificateEncodings;
        return *encodings;
    }

    std::vector<BYTE> Of(X509* cert)
    {
        {
            std::lock_guard lock(m_lock);
            for (auto const& entry : m_entries) {
                if (entry.cert == cert)
                    return entry.der;
            }
        }
        std::vector<BYTE> der;
        int const n = i2d_X509(cert, nullptr);
        if (n <= 0)
            return der;
        der.resize(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        if (i2d_X509(cert, &p) != n)
            return {};
        Entry entry{cert, der};
        X509* dropped = nullptr;
        if (X509_up_ref(cert) == 1) {
            // No allocation from here on: the room was reserved.
            std::lock_guard lock(m_lock);
            if (m_entries.size() == kEntries) {
                dropped = m_entries[m_next].cert;
                m_entries[m_next] = std::move(entry);
                m_next = (m_next + 1) % kEntries;
            } else {
                m_entries.push_back(std::move(entry));
            }
        }
        if (dropped)
            X509_free(dropped);
        return der;
    }

    // Whether cert's encoding is der; when not, other gets its encoding. A
    // known certificate is compared in place, without a copy.
    bool Encodes(X509* cert, std::vector<BYTE> const& der, std::vector<BYTE>& other)
    {
        {
            std::lock_guard lock(m_lock);
            for (auto const& entry : m_entries) {
                if (entry.cert == cert) {
                    if (entry.der == der)
                        return true;
                    other = entry.der;
                    return false;
                }
            }
        }
        other = Of(cert);
        return !other.empty() && other == der;
    }

private:
    CertificateEncodings() { m_entries.reserve(kEntries); }

    static constexpr std::size_t kEntries = 16;
    struct Entry {
        X509* cert = nullptr;
        std::vector<BYTE> der;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
    std::size_t m_next = 0; // the entry a new certificate replaces once all are taken
};

// The certificate the server of easy's connection presented, with a
// reference the caller frees; null if there is none.
X509* PeerCertificateOf(CURL* easy)
{
    curl_tlssessioninfo* info = nullptr;
    if (!easy || curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return nullptr;
    return SSL_get1_peer_certificate(static_cast<SSL*>(info->internals));
}

std::vector<BYTE> ServerCertificateOf(CURL* easy)
{
    X509* const cert = PeerCertificateOf(easy);
    if (!cert)
        return {};
    std::vector<BYTE> der;
    try {
        der = CertificateEncodings::Instance().Of(cert);
    } VELIX_CATCH_ALL {
        der.clear();
    }
    X509_free(cert);
    return der;
}

// Called with r.m held.
void RememberCertificate(Request& r, std::vector<BYTE> const& der)
{
    std::lock_guard lock(r.connection->certificateLock);
    r.connection->lastCertificate = der;
}

void TakeServerCertificate(Request& r)
{
    std::vector<BYTE> der = ServerCertificateOf(r.easy);
    // None to be had: no early sending trusts an older one.
    RememberCertificate(r, der);
    if (!der.empty())
        r.serverCertificate = std::move(der);
}

// Curl has its connection and is about to send an early sending's request:
// the connection must present the certificate the caller was shown.
int CheckEarlyConnection(void* user, char*, char*, int, int)
{
    auto& r = *static_cast<Request*>(user);
    std::unique_ptr<X509, void (*)(X509*)> const cert(r.secure ? PeerCertificateOf(r.easy) : nullptr, &X509_free);
    std::lock_guard lock(r.m);
    if (r.generation != r.evGeneration)
        return CURL_PREREQFUNC_ABORT;
    bool same = !r.secure;
    std::vector<BYTE> actual;
    if (cert) {
        try {
            same = CertificateEncodings::Instance().Encodes(cert.get(), r.serverCertificate, actual);
        } VELIX_CATCH_ALL {
            same = false;
            actual.clear();
        }
    }
    if (!same) {
        if (!actual.empty())
            RememberCertificate(r, actual);
        r.noEarly = true;
        r.forcedError = ERROR_WINHTTP_RESEND_REQUEST;
        return CURL_PREREQFUNC_ABORT;
    }
    r.ArmDeadline(r.evTimeouts[3]);
    return CURL_PREREQFUNC_OK;
}

void NoteSendComplete(Request& r)
{
    if (r.sendComplete)
        return;
    r.sendComplete = true;
    TakeServerCertificate(r);
    r.Deliver();
}

// --- curl callbacks (driving thread) -------------------------------------

std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<Request*>(user);
    std::lock_guard lock(r.m);
    if (r.generation != r.evGeneration)
        return CURL_READFUNC_ABORT;
    if (!r.sendComplete) {
        // Headers before the body belong to authentication legs curl
        // answered itself; the caller sees only the answer to the body.
        r.headersDone = false;
        r.statusCode = 0;
        NoteSendComplete(r);
        r.deadline.reset();
        r.uploadWaiting = true;
        return CURL_READFUNC_PAUSE;
    }
    if (r.uploadPos >= r.upload.size()) {
        r.deadline.reset();
        r.uploadWaiting = true;
        return CURL_READFUNC_PAUSE;
    }
    std::size_t const n = std::min(size * count, r.upload.size() - r.uploadPos);
    std::memcpy(buffer, r.upload.data() + r.uploadPos, n);
    r.uploadPos += n;
    r.sent += static_cast<DWORD>(n);
    r.ArmDeadline(r.sent >= r.total ? r.evTimeouts[3] : r.evTimeouts[2]);
    if (r.uploadPos == r.upload.size()) {
        DWORD const written = static_cast<DWORD>(r.upload.size());
        r.upload.clear();
        r.uploadPos = 0;
        if (r.pending == Pending::Write) {
            r.pending = Pending::None;
            r.NotifyDword(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, written);
        }
    }
    return n;
}

// A sending that carried a Negotiate token ends its exchange on the final
// answer, with r.m held: any answer but a 401 must bring the server's proof
// that completes the context, else the caller never sees the answer; a 401
// with a token is the server's next leg, which the same context answers in
// a new sending (ERROR_WINHTTP_RESEND_REQUEST, once the 401 has been read to
// its end on the connection the exchange belongs to); a 401 without one
// refuses the client and reaches the caller as it is. False: the caller does
// not get the answer.
constexpr int kMaxNegotiateLegs = 8;

bool TakeServerLeg(Request& r)
{
    using Step = winhttp_detail::NegotiateExchange::Step;
    std::shared_ptr<winhttp_detail::NegotiateExchange> const exchange = std::move(r.negotiate);
    r.negotiate.reset();
    std::string token = std::move(r.challenge);
    platform::winhttp::WipeText(r.challenge);
    bool going = true;
    if (r.statusCode == 401) {
        if (!token.empty()) {
            Secret next;
            Step const step = r.negotiateLegs < kMaxNegotiateLegs ? exchange->Take(token, next) : Step::Failed;
            if (step == Step::Continue) {
                ++r.negotiateLegs;
                r.negotiateNext = std::move(next);
                r.negotiate = exchange;
                r.forcedError = ERROR_WINHTTP_RESEND_REQUEST;
                r.legPending = true;
                going = false;
            } else if (step == Step::Complete) {
                r.negotiateFailure = "the server proved itself but refused the client";
            } else {
                r.negotiateFailure = r.negotiateLegs < kMaxNegotiateLegs ? exchange->Failure()
                                                                         : "the server asked for too many legs";
            }
        } else {
            r.negotiateFailure = "the server refused the client's Negotiate token";
        }
    } else if (!exchange->Complete()) {
        Secret next;
        if (exchange->Take(token, next) != Step::Complete) {
            r.negotiateFailure = exchange->Failure().empty() ? "the server did not prove itself" : exchange->Failure();
            r.forcedError = ERROR_WINHTTP_SECURE_FAILURE;
            r.mutualFailed = true;
            going = false;
        }
    }
    platform::winhttp::WipeText(token);
    return going;
}

std::size_t ReadHeader(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<Request*>(user);
    std::size_t const n = size * count;
    // A header line may hold a token: its copy is wiped however this ends.
    struct WipedLine {
        std::string text;
        ~WipedLine() { platform::winhttp::WipeText(text); }
    } const line{std::string(buffer, n)};
    std::lock_guard lock(r.m);
    if (r.generation != r.evGeneration)
        return 0;
    // Without a body curl never reads one: the request is sent once the
    // answer starts. With a body, headers before it are those of an
    // authentication leg curl answers itself.
    if (r.total == 0)
        NoteSendComplete(r);
    r.ArmDeadline(r.evTimeouts[3]);
    platform::winhttp::ResponseHeaders headers{r.statusCode, r.offered, r.offeredFirst, std::move(r.challenge)};
    platform::winhttp::HeaderLine const kind = platform::winhttp::ReadHeaderLine(line.text, headers);
    r.statusCode = headers.statusCode;
    r.offered = headers.offered;
    r.offeredFirst = headers.offeredFirst;
    r.challenge = std::move(headers.negotiateToken);
    if (kind == platform::winhttp::HeaderLine::Status) {
        r.headersDone = false;
        return n;
    }
    if (kind == platform::winhttp::HeaderLine::End) {
        if (r.failWithResend || g_failNextWithResend.exchange(false)) {
            r.failWithResend = false;
            r.forcedError = ERROR_WINHTTP_RESEND_REQUEST;
            return 0;
        }
        // A false proof ends the transfer; the server's next leg is read on.
        if (r.negotiate && !TakeServerLeg(r))
            return r.legPending ? n : 0;
        r.headersDone = true;
        if (r.statusCode == 401)
            r.lastOffered = r.offered;
        r.Deliver();
    }
    return n;
}

std::size_t WriteBody(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto& r = *static_cast<Request*>(user);
    std::size_t const n = size * count;
    std::lock_guard lock(r.m);
    if (r.generation != r.evGeneration)
        return 0;
    if (r.legPending) {
        r.ArmDeadline(r.evTimeouts[3]);
        return n;
    }
    if (r.response.size() - r.responsePos >= kResponseCap) {
        r.receivePaused = true;
        r.deadline.reset();
        return CURL_WRITEFUNC_PAUSE;
    }
    r.response.insert(r.response.end(), buffer, buffer + n);
    r.ArmDeadline(r.evTimeouts[3]);
    r.Deliver();
    return n;
}

DWORD ErrorOf(CURLcode code)
{
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return ERROR_WINHTTP_SECURE_FAILURE;
    default:
        return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

void Detach(Request& r)
{
    if (r.easy) {
        CURL* const easy = r.easy;
        r.easy = nullptr;
        curl_multi_remove_handle(r.engine->multi, easy);
        r.engine->active.erase(easy);
        if (r.easyKeeps) {
            // The lists below go now; the handle that keeps its options
            // must not point at them.
            if (r.headerList)
                curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.engine->plainHeaders);
            if (r.resolved)
                curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
        } else {
            // Curl keeps its own copy of the password: it goes with the
            // handle, cleared first, and curl's allocator wipes it as it
            // frees it.
            curl_easy_setopt(easy, CURLOPT_PASSWORD, nullptr);
            curl_easy_setopt(easy, CURLOPT_USERPWD, nullptr);
        }
        r.engine->Recycle(Engine::Transfer{easy, std::move(r.easySettings), r.connectTo}, r.easyKeeps);
        r.easySettings.clear();
        r.connectTo = nullptr;
        r.easyKeeps = false;
    }
    curl_slist_free_all(r.headerList);
    r.headerList = nullptr;
    curl_slist_free_all(r.connectTo);
    r.connectTo = nullptr;
    curl_slist_free_all(r.resolved);
    r.resolved = nullptr;
    r.resolving = false;
    r.deadline.reset();
    r.uploadWaiting = false;
}

void Finish(Request& r, DWORD code)
{
    std::lock_guard lock(r.m);
    if (r.generation != r.evGeneration)
        return;
    r.finished = true;
    r.error = r.forcedError ? r.forcedError : code;
    if (r.error == ERROR_WINHTTP_SECURE_FAILURE && r.secureFailure == 0 && !r.mutualFailed)
        r.secureFailure = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
    if (r.error != ERROR_WINHTTP_SECURE_FAILURE || r.mutualFailed)
        r.secureFailure = 0;
    // An exchange the transfer did not carry to its answer goes with it.
    if (r.error != ERROR_WINHTTP_RESEND_REQUEST || !r.negotiate) {
        r.negotiate.reset();
        r.negotiateNext.Wipe();
    }
    platform::winhttp::WipeText(r.challenge);
    if (r.error == 0 && !r.headersDone)
        r.error = ERROR_WINHTTP_CONNECTION_ERROR;
    // The server answered before curl asked for the body: the caller still
    // gets its steps, and the answer as it came.
    if (r.error == 0)
        r.sendComplete = true;
    r.Deliver();
}

// --- name lookup -------------------------------------------------------------

using Resolver = std::function<std::vector<std::string>(std::string const&)>;
std::mutex g_resolverLock;
Resolver g_resolver;

bool IsAddressLiteral(std::string const& name)
{
    in6_addr address6{};
    in_addr address4{};
    std::string const bare = name.size() > 2 && name.front() == '[' ? name.substr(1, name.size() - 2) : name;
    return inet_pton(AF_INET, bare.c_str(), &address4) == 1 || inet_pton(AF_INET6, bare.c_str(), &address6) == 1;
}

// The machine's own resolver: the addresses in curl's CURLOPT_RESOLVE form.
std::vector<std::string> LookUp(std::string const& name)
{
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string const address = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
        if (std::find(out.begin(), out.end(), address) == out.end())
            out.push_back(address);
    }
    freeaddrinfo(found);
    return out;
}

void StartLookup(std::shared_ptr<Request> const& request, std::string const& name, std::string const& port,
                 int limit);

void StartTransfer(std::shared_ptr<Request> const& request, SendSettings settings)
{
    Request& r = *request;
    Detach(r);
    {
        std::lock_guard lock(r.m);
        if (r.closing || r.generation != settings.generation)
            return;
    }
    r.evGeneration = settings.generation;
    std::memcpy(r.evTimeouts, settings.timeouts, sizeof r.evTimeouts);
    r.evSecurityFlags = settings.securityFlags;
    Connection& c = *r.connection;
    std::string const host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    std::string const url =
        (r.secure ? "https://" : "http://") + host + ":" + std::to_string(c.port) + (r.path.empty() ? "/" : r.path);
    std::string const target = platform::WinHttpConnectTarget(c.host, c.port);
    long const connectTimeout = settings.timeouts[1] > 0 ? static_cast<long>(settings.timeouts[1]) : 0;
    long sslVersion = 0;
    long const verifyPeer = (settings.securityFlags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) ? 0L : 1L;
    long const verifyHost = (settings.securityFlags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L;
    if (r.secure) {
        long low = CURL_SSLVERSION_TLSv1_2, high = CURL_SSLVERSION_MAX_TLSv1_2;
        DWORD const p = settings.protocols;
        if (p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) { low = CURL_SSLVERSION_TLSv1_3; high = CURL_SSLVERSION_MAX_TLSv1_3; }
        if (p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2) { low = CURL_SSLVERSION_TLSv1_2; }
        if (p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1) { low = CURL_SSLVERSION_TLSv1_1; }
        if (p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1) { low = CURL_SSLVERSION_TLSv1_0; }
        if (!(p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
            high = (p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2) ? CURL_SSLVERSION_MAX_TLSv1_2
                 : (p & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1) ? CURL_SSLVERSION_MAX_TLSv1_1
                                                             : CURL_SSLVERSION_MAX_TLSv1_0;
        }
        sslVersion = low | high;
    }
    // Everything below that the handle keeps from one sending to the next:
    // a kept handle set for the same is used as it is.
    std::string key = url;
    key += '\n';
    key += r.verb;
    key += '\n';
    key += target;
    key += '\n';
    key += std::to_string(connectTimeout);
    key += settings.whole ? " whole" : " streamed";
    if (r.secure) {
        key += ' ';
        key += std::to_string(sslVersion);
        key += verifyPeer ? " peer" : " any-peer";
        key += verifyHost ? " host" : " any-host";
    }
    Engine::Transfer transfer = r.engine->TakeEasy(key);
    CURL* const easy = transfer.easy;
    if (!easy) {
        Finish(r, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    r.easy = easy;
    r.connectTo = transfer.connectTo;
    r.easyKeeps = true;
    if (transfer.settings.empty()) {
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kConnectionMaxAgeSeconds);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.verb == "POST" ? nullptr : r.verb.c_str());
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (settings.whole) {
            curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, CheckEarlyConnection);
        } else {
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadBody);
        }
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReadHeader);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
        if (!r.engine->agent.empty())
            curl_easy_setopt(easy, CURLOPT_USERAGENT, r.engine->agent.c_str());
        if (!target.empty()) {
            std::string const entry = host + ":" + std::to_string(c.port) + ":" + target;
            r.connectTo = curl_slist_append(nullptr, entry.c_str());
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, r.connectTo);
        }
        if (connectTimeout > 0)
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeout);
        if (r.secure) {
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, sslVersion);
            curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verifyPeer);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verifyHost);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SslContext);
        }
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    r.easySettings = std::move(key);
    // What is this sending's own.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(settings.total));
    if (settings.whole) {
        r.evBody = std::move(settings.body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.evBody.data());
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &r);
    } else {
        curl_easy_setopt(easy, CURLOPT_READDATA, &r);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r);
    if (r.secure)
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &r);

    // Authentication only when the caller asked for it after a 401: NTLM with
    // the password given, else Negotiate with the exchange's token, which
    // goes only to the host of the URL. Never NTLM without a password: that
    // would be the machine's own logon. A handle that took credentials is
    // reset before it serves again.
    bool const ntlm = (settings.scheme & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM)) &&
                      !settings.password.Empty() && (settings.offered & WINHTTP_AUTH_SCHEME_NTLM) &&
                      !(settings.offered & WINHTTP_AUTH_SCHEME_NEGOTIATE);
    if (ntlm) {
        r.easyKeeps = false;
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NTLM));
        curl_easy_setopt(easy, CURLOPT_USERNAME, settings.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, settings.password.CStr());
    }
    if (!settings.authorization.Empty() || !r.engine->plainHeaders) {
        r.headerList = curl_slist_append(r.headerList, "Content-Type:");
        r.headerList = curl_slist_append(r.headerList, "Expect:");
        r.headerList = curl_slist_append(r.headerList, "Accept:");
        if (!ntlm && !settings.authorization.Empty()) {
            // Curl copies the line into the list; the allocator wipes that
            // copy when the list goes.
            r.easyKeeps = false;
            r.headerList = curl_slist_append(r.headerList, settings.authorization.CStr());
        }
    }
    settings.password.Wipe();
    settings.authorization.Wipe();
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.headerList ? r.headerList : r.engine->plainHeaders);

    r.engine->active.emplace(easy, request);
    // Curl's connect time-out covers its own lookup and the connect
    // together; a resolve limit of its own needs the lookup done here.
    std::string const dialled = target.empty() ? c.host : target.substr(0, target.rfind(':'));
    std::string const dialledPort = target.empty() ? std::to_string(c.port) : target.substr(target.rfind(':') + 1);
    if (settings.timeouts[0] > 0 && !IsAddressLiteral(dialled)) {
        StartLookup(request, dialled, dialledPort, settings.timeouts[0]);
        return;
    }
    if (curl_multi_add_handle(r.engine->multi, easy) != CURLM_OK)
        Finish(r, ERROR_WINHTTP_INTERNAL_ERROR);
}

void OnLookedUp(Request& r, std::uint64_t lookup, std::string const& name, std::string const& port,
                std::vector<std::string> const& addresses)
{
    if (!r.easy || !r.resolving || r.lookup != lookup)
        return;
    r.resolving = false;
    r.deadline.reset();
    if (addresses.empty()) {
        Detach(r);
        Finish(r, ERROR_WINHTTP_NAME_NOT_RESOLVED);
        return;
    }
    // "+": the entry ages out of the multi's cache like a looked-up one,
    // so a later request without a resolve limit looks the name up afresh.
    std::string entry = "+" + name + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        entry += (i ? "," : "") + addresses[i];
    r.resolved = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(r.easy, CURLOPT_RESOLVE, r.resolved);
    if (curl_multi_add_handle(r.engine->multi, r.easy) != CURLM_OK) {
        Detach(r);
        Finish(r, ERROR_WINHTTP_INTERNAL_ERROR);
    }
}

// The lookup runs on a thread of its own, which may outlive the request: it
// holds the request only weakly and hands the answer to the driving thread.
// The event loop ends the request with ERROR_WINHTTP_TIMEOUT at the limit.
void StartLookup(std::shared_ptr<Request> const& request, std::string const& name, std::string const& port,
                 int limit)
{
    Request& r = *request;
    static std::atomic<std::uint64_t> lookups{0};
    r.lookup = ++lookups;
    r.resolving = true;
    r.ArmDeadline(limit);
    Resolver resolver;
    {
        std::lock_guard lock(g_resolverLock);
        resolver = g_resolver;
    }
    std::weak_ptr<Request> weak = request;
    std::thread([weak, resolver, name, port, lookup = r.lookup] {
        std::vector<std::string> addresses;
        try {
            addresses = resolver ? resolver(name) : LookUp(name);
        } VELIX_CATCH_ALL {
            addresses.clear();
        }
        if (auto const q = weak.lock()) {
            q->engine->Post([weak, lookup, name, port, addresses] {
                if (auto const p = weak.lock())
                    OnLookedUp(*p, lookup, name, port, addresses);
            });
        }
    }).detach();
}

// --- the engine ---------------------------------------------------------------

std::once_flag g_globalInit;

Engine::Engine(std::string agentName) : agent(std::move(agentName))
{
    std::call_once(g_globalInit, [] {
        winhttp_detail::InitCurlWithWipingHeap();
        g_ctxIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    multi = curl_multi_init();
    // Kept-alive connections belong to the session, as WinHTTP pools them:
    // a request opened later, on any connection handle to the same server,
    // takes an idle one instead of a new handshake. Curl's own cap follows
    // the handles attached at the moment, which would close most of them.
    if (multi)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    plainHeaders = curl_slist_append(nullptr, "Content-Type:");
    if (plainHeaders && !curl_slist_append(plainHeaders, "Expect:"))
        plainHeaders = (curl_slist_free_all(plainHeaders), nullptr);
    if (plainHeaders && !curl_slist_append(plainHeaders, "Accept:"))
        plainHeaders = (curl_slist_free_all(plainHeaders), nullptr);
    for (int i = 0; i < kSessionThreads; ++i)
        m_threads.emplace_back([this] { Run(); });
}

Engine::~Engine()
{
    bool wake = false;
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        wake = m_polling;
        m_wake.notify_all();
    }
    if (wake)
        curl_multi_wakeup(multi);
    for (auto& t : m_threads)
        t.join();
    for (Transfer& t : spare) {
        curl_easy_cleanup(t.easy);
        curl_slist_free_all(t.connectTo);
    }
    curl_slist_free_all(plainHeaders);
    curl_multi_cleanup(multi);
}

bool Engine::IsOwnThread() const
{
    auto const self = std::this_thread::get_id();
    return std::any_of(m_threads.begin(), m_threads.end(), [self](std::thread const& t) { return t.get_id() == self; });
}

// The engine whose callbacks this thread delivers now: what those callbacks
// queue is taken up by this thread once they return.
thread_local Engine const* t_delivering = nullptr;

// A caller's call that queues work while it holds the request's lock wakes
// the session's thread only once it has let go of it: a thread woken at once
// would first wait for that lock. Declared before the call's lock, so that
// it ends after it; a caller's own (platform::WinHttpHeldWakes) around the
// call takes the wake-up over for the end of its scope.
using DeferredWake = platform::WinHttpHeldWakes;
thread_local DeferredWake* t_deferred = nullptr;

} // namespace

platform::WinHttpHeldWakes::WinHttpHeldWakes() : m_previous(t_deferred) { t_deferred = this; }

platform::WinHttpHeldWakes::~WinHttpHeldWakes()
{
    t_deferred = m_previous;
    if (!m_engine)
        return;
    if (m_previous && m_previous->Hold(m_engine, m_notify, m_wake))
        return;
    static_cast<Engine*>(m_engine.get())->Wake(m_notify, m_wake);
}

bool platform::WinHttpHeldWakes::Hold(std::shared_ptr<void> const& engine, bool notify, bool wake)
{
    if (m_engine && m_engine != engine)
        return false;
    m_engine = engine;
    m_notify = m_notify || notify;
    m_wake = m_wake || wake;
    return true;
}

namespace {

void Engine::Wake(bool notify, bool wake)
{
    if (notify)
        m_wake.notify_one();
    if (wake)
        curl_multi_wakeup(multi);
}

void Engine::WakeOrDefer(bool notify, bool wake)
{
    // The scope keeps the engine until it wakes it: a caller's scope may
    // outlive the handles that held it.
    if ((notify || wake) && t_deferred) {
        if (std::shared_ptr<Engine> const self = weak_from_this().lock(); self && t_deferred->Hold(self, notify, wake))
            return;
    }
    Wake(notify, wake);
}

bool Engine::NeedsWakeUp(bool& notify)
{
    m_queued.fetch_add(1, std::memory_order_release);
    if (m_driven)
        return m_polling;
    // Nobody drives: a thread that delivers drives next, unless this is
    // another one, whose work must not wait for callbacks that may block.
    // A thread that watches takes it up without being woken.
    notify = t_delivering != this && !m_watching;
    return false;
}

void Engine::Post(std::function<void()> command)
{
    bool wake = false;
    bool notify = false;
    {
        std::lock_guard lock(m_lock);
        m_commands.push_back(std::move(command));
        wake = NeedsWakeUp(notify);
    }
    WakeOrDefer(notify, wake);
}

void Engine::Schedule(std::shared_ptr<Request> const& request)
{
    bool wake = false;
    bool notify = false;
    {
        std::lock_guard lock(m_lock);
        m_ready.push_back(request);
        wake = NeedsWakeUp(notify);
    }
    WakeOrDefer(notify, wake);
}

void Engine::Run()
{
    std::unique_lock lock(m_lock);
    // This thread worked since it last watched or slept.
    bool worked = false;
    for (;;) {
        if (!m_ready.empty()) {
            worked = true;
            std::shared_ptr<Request> const request = std::move(m_ready.front());
            m_ready.pop_front();
            // More than one due: another thread takes the next meanwhile.
            if (!m_ready.empty() && m_parallelDelivery)
                m_wake.notify_one();
            lock.unlock();
            t_delivering = this;
            Deliver(request);
            t_delivering = nullptr;
            lock.lock();
            continue;
        }
        if (!m_driven && (m_transfers || !m_commands.empty() || m_stopping)) {
            if (m_stopping && m_commands.empty())
                return;
            worked = true;
            Drive(lock);
            continue;
        }
        if (m_stopping)
            return;
        // A caller's next step mostly comes within some microseconds of the
        // callback before it; a thread that sleeps takes many times that to
        // be woken. One thread that has just worked stays awake that long
        // for it before it sleeps too.
        // A caller whose next step comes later than that (it waits for
        // work of its own in between) would only have the thread burn the
        // whole watch every time: watches that see nothing grow shorter.
        if (worked && !m_watching) {
            worked = false;
            auto const watch = m_watch.Next();
            if (watch.count() == 0) {
                m_wake.wait(lock);
                continue;
            }
            m_watching = true;
            std::uint64_t const seen = m_queued.load(std::memory_order_acquire);
            lock.unlock();
            auto const until = Clock::now() + watch;
            bool came = false;
            for (unsigned turn = 1;; ++turn) {
                if (m_queued.load(std::memory_order_acquire) != seen) {
                    came = true;
                    break;
                }
                // The clock is read now and then: a read costs more than a turn.
                if (turn % 16 == 0 && Clock::now() >= until)
                    break;
                platform::SpinPause();
            }
            lock.lock();
            m_watching = false;
            m_watch.Saw(came);
            continue;
        }
        worked = false;
        m_wake.wait(lock);
    }
}

// Passes over commands, transfers and time-outs until callbacks are due or
// the session stops; called and left with m_lock held.
void Engine::Drive(std::unique_lock<std::mutex>& lock)
{
    m_driven = true;
    for (;;) {
        std::deque<std::function<void()>> commands;
        commands.swap(m_commands);
        lock.unlock();
        for (auto& command : commands) {
            try {
                command();
            } VELIX_CATCH_ALL {
            }
        }
        commands.clear();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE)
                OnDone(message->easy_handle, message->data.result);
        }
        auto const now = Clock::now();
        std::vector<std::shared_ptr<Request>> expired;
        std::optional<Clock::time_point> next;
        for (auto const& [easy, request] : active) {
            if (!request->deadline)
                continue;
            if (*request->deadline <= now)
                expired.push_back(request);
            else if (!next || *request->deadline < *next)
                next = request->deadline;
        }
        for (auto const& request : expired) {
            Detach(*request);
            Finish(*request, ERROR_WINHTTP_TIMEOUT);
        }
        long wait = g_pollInterval.load();
        long curlWait = -1;
        curl_multi_timeout(multi, &curlWait);
        if (curlWait >= 0)
            wait = std::min(wait, curlWait);
        if (next)
            wait = std::min<long>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1);
        lock.lock();
        m_transfers = !active.empty() || curlWait >= 0 || next.has_value();
        // One request's callbacks due: this thread delivers them and drives
        // again after, unless work came meanwhile that another thread must
        // take up. Several: the other threads deliver them while this one
        // keeps the transfers going; with few processors this one delivers
        // them all first (see m_parallelDelivery).
        if ((!m_ready.empty() && (m_ready.size() == 1 || !m_parallelDelivery) && !m_stopping) ||
            (m_stopping && m_commands.empty())) {
            m_driven = false;
            if (!m_commands.empty())
                m_wake.notify_one();
            return;
        }
        if (!m_ready.empty())
            m_wake.notify_all();
        if (!expired.empty() || !m_commands.empty())
            continue;
        if (!m_transfers) {
            m_driven = false;
            return;
        }
        // Whatever is queued from now on wakes the wait below.
        m_polling = true;
        std::uint64_t const queued = m_queued.load(std::memory_order_relaxed);
        lock.unlock();
        if (!WatchSockets(queued))
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
        lock.lock();
        m_polling = false;
    }
}

// An answer mostly comes within some tens of microseconds of its request on
// a near server, and a driver that sleeps in the wait takes many times that
// to be woken: it looks at the sockets without sleeping first, as long as
// such looks found something lately (see platform::WatchLength). Called on the
// driving thread, with m_lock let go; queued: m_queued when it was let go.
// True: a socket is ready or work came. Curl does not count its own wake-up
// as ready and takes it away, so work that came is seen in m_queued.
bool Engine::WatchSockets(std::uint64_t queued)
{
    auto const watch = m_socketWatch.Next();
    if (watch.count() == 0)
        return false;
    auto const until = Clock::now() + watch;
    int ready = 0;
    do {
        curl_multi_poll(multi, nullptr, 0, 0, &ready);
        if (m_queued.load(std::memory_order_acquire) != queued)
            ready = 1;
    } while (ready == 0 && Clock::now() < until);
    m_socketWatch.Saw(ready != 0);
    return ready != 0;
}

void Engine::Deliver(std::shared_ptr<Request> const& request)
{
    for (;;) {
        Notification n;
        WINHTTP_STATUS_CALLBACK callback = nullptr;
        DWORD_PTR context = 0;
        DWORD flags = 0;
        {
            std::lock_guard lock(request->m);
            if (request->queue.empty()) {
                request->scheduled = false;
                return;
            }
            n = request->queue.front();
            request->queue.pop_front();
            callback = request->callback;
            context = request->context;
            flags = request->callbackFlags;
        }
        if (!callback || (flags & n.status) == 0)
            continue;
        HINTERNET handle = request->self;
        void* information = n.pointer;
        if (n.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING)
            information = &handle;
        else if (n.useData)
            information = n.data;
        try {
            callback(handle, context, n.status, information, n.length);
        } VELIX_CATCH_ALL {
        }
    }
}

void Engine::OnDone(CURL* easy, CURLcode result)
{
    auto const it = active.find(easy);
    if (it == active.end())
        return;
    std::shared_ptr<Request> const request = it->second;
    Detach(*request);
    Finish(*request, ErrorOf(result));
}

std::shared_ptr<Request> FindRequest(HINTERNET handle) { return Find<Request>(handle, Kind::Request); }

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

} // namespace

// --- the calls -------------------------------------------------------------

HINTERNET WinHttpOpen(wchar_t const* agent, DWORD, wchar_t const*, wchar_t const*, DWORD)
{
    std::shared_ptr<Engine> engine(new Engine(Utf8(agent)), DeleteEngine);
    if (!engine->multi) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return Register(std::make_shared<Session>(std::move(engine)));
}

HINTERNET WinHttpConnect(HINTERNET session, wchar_t const* server, INTERNET_PORT port, DWORD)
{
    auto const s = Find<Session>(session, Kind::Session);
    if (!s)
        return nullptr;
    if (!server || !*server) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>(s->engine, Utf8(server), port == 0 ? INTERNET_PORT(443) : port);
    return Register(std::move(connection));
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, wchar_t const* verb, wchar_t const* path, wchar_t const*,
                             wchar_t const*, wchar_t const* const*, DWORD flags)
{
    auto const c = Find<Connection>(connection, Kind::Connection);
    if (!c)
        return nullptr;
    std::string p = Utf8(path);
    if (p.empty() || p.front() != '/')
        p.insert(p.begin(), '/');
    auto request = std::make_shared<Request>(c, verb && *verb ? Utf8(verb) : std::string("GET"), p,
                                             (flags & WINHTTP_FLAG_SECURE) != 0);
    request->self = request.get();
    return Register(std::move(request));
}

BOOL WinHttpCloseHandle(HINTERNET handle)
{
    std::shared_ptr<Handle> h;
    {
        std::lock_guard lock(g_tableLock);
        auto const it = g_table.find(handle);
        if (it == g_table.end())
            return Fail(ERROR_INVALID_HANDLE);
        h = std::move(it->second);
        g_table.erase(it);
    }
    if (h->kind == Kind::Request) {
        auto request = std::static_pointer_cast<Request>(h);
        {
            std::lock_guard lock(request->m);
            request->closing = true;
            request->earlySettings.reset();
            request->password.Wipe();
            request->negotiate.reset();
            request->negotiateNext.Wipe();
        }
        request->engine->Post([request] {
            Detach(*request);
            std::lock_guard lock(request->m);
            request->Notify(Notification{WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, sizeof(HINTERNET)});
        });
    }
    return TRUE;
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback, DWORD flags,
                                                 DWORD_PTR)
{
    auto const r = FindRequest(handle);
    if (!r)
        return WINHTTP_INVALID_STATUS_CALLBACK;
    std::lock_guard lock(r->m);
    WINHTTP_STATUS_CALLBACK const previous = r->callback;
    r->callback = callback;
    r->callbackFlags = flags;
    return previous;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length)
{
    DWORD value = 0;
    if (!buffer || length < sizeof(DWORD))
        return Fail(ERROR_INVALID_PARAMETER);
    std::memcpy(&value, buffer, sizeof value);
    if (option == WINHTTP_OPTION_SECURE_PROTOCOLS) {
        if (auto const s = Find<Session>(handle, Kind::Session)) {
            std::lock_guard lock(s->engine->settingsLock);
            s->engine->secureProtocols = value;
            return TRUE;
        }
        return FALSE;
    }
    auto const r = FindRequest(handle);
    if (!r)
        return FALSE;
    std::lock_guard lock(r->m);
    switch (option) {
    case WINHTTP_OPTION_SECURITY_FLAGS:
        r->securityFlags = value;
        return TRUE;
    case WINHTTP_OPTION_AUTOLOGON_POLICY:
        if (value > WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH)
            return Fail(ERROR_INVALID_PARAMETER);
        r->autologon = value;
        return TRUE;
    default:
        return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, void* buffer, DWORD* length)
{
    if (!length)
        return Fail(ERROR_INVALID_PARAMETER);
    auto const r = FindRequest(handle);
    if (!r)
        return FALSE;
    if (option == WINHTTP_OPTION_SERVER_CERT_CONTEXT) {
        if (!buffer || *length < sizeof(PCCERT_CONTEXT)) {
            *length = sizeof(PCCERT_CONTEXT);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::vector<BYTE> der;
        {
            std::lock_guard lock(r->m);
            der = r->serverCertificate;
        }
        if (der.empty())
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        PCCERT_CONTEXT const context =
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        if (!context)
            return FALSE;
        std::memcpy(buffer, &context, sizeof context);
        *length = sizeof context;
        return TRUE;
    }
    if (option == WINHTTP_OPTION_SECURITY_FLAGS) {
        if (!buffer || *length < sizeof(DWORD)) {
            *length = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::lock_guard lock(r->m);
        std::memcpy(buffer, &r->securityFlags, sizeof(DWORD));
        *length = sizeof(DWORD);
        return TRUE;
    }
    return Fail(ERROR_WINHTTP_INVALID_OPTION);
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout, int receiveTimeout)
{
    if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1)
        return Fail(ERROR_INVALID_PARAMETER);
    auto const r = FindRequest(handle);
    if (!r)
        return FALSE;
    std::lock_guard lock(r->m);
    int const values[4] = {resolveTimeout, connectTimeout, sendTimeout, receiveTimeout};
    for (int i = 0; i < 4; ++i)
        r->timeouts[i] = values[i] < 0 ? 0 : values[i];
    return TRUE;
}

BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, wchar_t const* user,
                           wchar_t const* password, void*)
{
    if (target != WINHTTP_AUTH_TARGET_SERVER || !user)
        return Fail(ERROR_INVALID_PARAMETER);
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    std::lock_guard lock(r->m);
    r->scheme = scheme;
    r->user = Utf8(user);
    r->password = SecretFrom(password);
    return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET request, wchar_t const*, DWORD, void* optional, DWORD optionalLength,
                        DWORD totalLength, DWORD_PTR context)
{
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    DeferredWake const deferred;
    if (optionalLength > totalLength)
        return Fail(ERROR_INVALID_PARAMETER);
    SendSettings settings;
    {
        std::lock_guard protocolsLock(r->engine->settingsLock);
        settings.protocols = r->engine->secureProtocols;
    }
    // Negotiate's first token needs the KDC: made before the request's lock
    // is taken, from the credentials this sending consumes. A sending that
    // answers the server's leg goes on with the exchange it belongs to.
    std::shared_ptr<winhttp_detail::NegotiateExchange> exchange;
    std::string refusal;
    bool continuing = false;
    {
        std::string user;
        Secret password;
        bool negotiate = false;
        {
            std::lock_guard lock(r->m);
            negotiate = (r->scheme & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM)) &&
                        (r->lastOffered & WINHTTP_AUTH_SCHEME_NEGOTIATE) && !r->closing;
            bool const ntlmOnly = (r->scheme & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM)) &&
                                  (r->lastOffered & WINHTTP_AUTH_SCHEME_NTLM) &&
                                  !(r->lastOffered & WINHTTP_AUTH_SCHEME_NEGOTIATE);
            if (negotiate) {
                user = r->user;
                password = std::move(r->password);
            } else if (ntlmOnly && r->password.Empty() && !r->closing) {
                refusal = "the server offers NTLM alone, which takes only the account's password: the process's own "
                          "logon is never sent";
            } else if (r->negotiate && !r->negotiateNext.Empty() && !r->closing) {
                exchange = r->negotiate;
                settings.authorization = std::move(r->negotiateNext);
                continuing = true;
            }
        }
        if (negotiate) {
            exchange = std::make_shared<winhttp_detail::NegotiateExchange>();
            settings.authorization = exchange->Begin(r->connection->host, user, password);
            password.Wipe();
            // Never anonymous instead: without a token the server's 401 stands.
            if (settings.authorization.Empty()) {
                refusal = exchange->Failure();
                exchange.reset();
            }
        }
    }
    std::lock_guard lock(r->m);
    if (r->closing)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (r->started && !r->finished && r->pending != Pending::None)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r->generation++;
    r->started = true;
    r->pending = Pending::Send;
    r->sendComplete = r->headersDone = r->finished = r->receivePaused = false;
    r->error = r->forcedError = r->secureFailure = 0;
    r->total = totalLength;
    r->sent = 0;
    r->upload.assign(static_cast<BYTE*>(optional), static_cast<BYTE*>(optional) + (optional ? optionalLength : 0));
    r->uploadPos = 0;
    r->response.clear();
    r->responsePos = 0;
    r->context = context;
    r->negotiate = exchange;
    r->negotiateNext.Wipe();
    r->mutualFailed = r->legPending = false;
    platform::winhttp::WipeText(r->challenge);
    if (!continuing)
        r->negotiateLegs = 0;
    r->negotiateFailure = refusal;
    if (!refusal.empty()) {
        // The answer is the 401 the credentials could not meet, as it came,
        // over the connection and certificate it came by; nothing is sent.
        settings.password.Wipe();
        r->scheme = 0;
        r->statusCode = 401;
        r->offered = r->lastOffered;
        r->sendComplete = r->headersDone = r->finished = true;
        r->Deliver();
        return TRUE;
    }
    r->statusCode = r->offered = r->offeredFirst = 0;
    r->serverCertificate.clear();
    settings.generation = r->generation;
    settings.total = totalLength;
    settings.securityFlags = r->securityFlags;
    std::memcpy(settings.timeouts, r->timeouts, sizeof settings.timeouts);
    settings.scheme = r->scheme;
    settings.offered = r->lastOffered;
    settings.user = r->user;
    settings.password = std::move(r->password);
    // Credentials serve one sending.
    r->scheme = 0;
    bool const noEarly = r->noEarly;
    r->noEarly = false;
    r->early = false;
    r->earlySettings.reset();
    if (!noEarly && optionalLength == 0 && totalLength > 0 && totalLength <= kEarlyBodyLimit &&
        settings.scheme == 0 && settings.authorization.Empty()) {
        std::vector<BYTE> known;
        if (r->secure) {
            std::lock_guard certificateLock(r->connection->certificateLock);
            known = r->connection->lastCertificate;
        }
        if (!r->secure || !known.empty()) {
            r->early = true;
            r->pending = Pending::None;
            r->sendComplete = true;
            r->serverCertificate = std::move(known);
            settings.whole = true;
            r->earlySettings = std::make_shared<SendSettings>(std::move(settings));
            r->NotifySimple(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
            return TRUE;
        }
    }
    auto shared = r;
    r->engine->Post([shared, s = std::make_shared<SendSettings>(std::move(settings))]() mutable {
        StartTransfer(shared, std::move(*s));
    });
    return TRUE;
}

BOOL WinHttpWriteData(HINTERNET request, void const* buffer, DWORD length, DWORD* written)
{
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    DeferredWake const deferred;
    if (!buffer && length)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(r->m);
    if (r->closing || !r->started || !r->sendComplete || r->pending != Pending::None ||
        (!r->early && !r->upload.empty()))
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (r->sent + length > r->total)
        return Fail(ERROR_INVALID_PARAMETER);
    if (written)
        *written = 0;
    if (r->early) {
        // The bytes are kept until the body is whole; then the transfer
        // starts and sends them with the headers.
        auto const* bytes = static_cast<BYTE const*>(buffer);
        r->upload.insert(r->upload.end(), bytes, bytes + length);
        r->sent += length;
        if (r->sent == r->total && r->earlySettings) {
            std::shared_ptr<SendSettings> const settings = std::move(r->earlySettings);
            r->earlySettings.reset();
            settings->body = std::move(r->upload);
            r->upload.clear();
            auto shared = r;
            r->engine->Post([shared, settings]() mutable { StartTransfer(shared, std::move(*settings)); });
        }
        r->NotifyDword(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, length);
        return TRUE;
    }
    r->pending = Pending::Write;
    auto const* bytes = static_cast<BYTE const*>(buffer);
    r->upload.assign(bytes, bytes + length);
    r->uploadPos = 0;
    // The server answered before it took the body (a status at once, as a
    // server that is not ours gives): the write counts as done, so that the
    // caller goes on to the answer instead of writing the same bytes again.
    if (r->finished) {
        r->Deliver();
        return TRUE;
    }
    if (length == 0) {
        r->pending = Pending::None;
        r->NotifyDword(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, 0);
        return TRUE;
    }
    std::weak_ptr<Request> weak = r;
    r->engine->Post([weak] {
        auto const q = weak.lock();
        if (!q || !q->easy || !q->uploadWaiting)
            return;
        q->uploadWaiting = false;
        q->ArmDeadline(q->evTimeouts[2]);
        curl_easy_pause(q->easy, CURLPAUSE_CONT);
    });
    return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, void*)
{
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    DeferredWake const deferred;
    std::lock_guard lock(r->m);
    if (r->closing || !r->started || r->pending != Pending::None || (!r->finished && r->sent < r->total))
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r->pending = Pending::Receive;
    r->Deliver();
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, wchar_t const*, void* buffer, DWORD* length, DWORD*)
{
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    if (infoLevel != (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER))
        return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    if (!buffer || !length || *length < sizeof(DWORD)) {
        if (length)
            *length = sizeof(DWORD);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::lock_guard lock(r->m);
    if (!r->headersDone)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    std::memcpy(buffer, &r->statusCode, sizeof(DWORD));
    *length = sizeof(DWORD);
    return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available)
{
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    DeferredWake const deferred;
    std::lock_guard lock(r->m);
    if (r->closing || !r->headersDone || r->pending != Pending::None)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (available)
        *available = 0;
    r->pending = Pending::Query;
    r->Deliver();
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD length, DWORD* read)
{
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    DeferredWake const deferred;
    if (!buffer && length)
        return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(r->m);
    if (r->closing || !r->headersDone || r->pending != Pending::None)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (read)
        *read = 0;
    r->pending = Pending::Read;
    r->readTarget = buffer;
    r->readLength = length;
    r->Deliver();
    return TRUE;
}

BOOL WinHttpQueryAuthSchemes(HINTERNET request, DWORD* supported, DWORD* first, DWORD* target)
{
    if (!supported || !first || !target)
        return Fail(ERROR_INVALID_PARAMETER);
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    std::lock_guard lock(r->m);
    if (!r->headersDone || r->statusCode != 401)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    *supported = r->offered;
    *first = r->offeredFirst;
    *target = WINHTTP_AUTH_TARGET_SERVER;
    return TRUE;
}

namespace platform {

void WinHttpMapConnect(std::wstring const& from, std::wstring const& to)
{
    std::lock_guard lock(g_mapLock);
    std::string const key = Lower(Utf8(from.c_str()));
    if (to.empty())
        g_map.erase(key);
    else
        g_map[key] = Utf8(to.c_str());
}

void WinHttpClearConnectMap()
{
    std::lock_guard lock(g_mapLock);
    g_map.clear();
}

std::string WinHttpConnectTarget(std::string const& name, INTERNET_PORT port)
{
    std::string const key = Lower(name) + ":" + std::to_string(port);
    {
        std::lock_guard lock(g_mapLock);
        auto const it = g_map.find(key);
        if (it != g_map.end())
            return it->second;
    }
    std::string const path = HostPathFromWindows(L"\\etc\\hosts.velix");
    struct stat seen {};
    bool const exists = ::stat(path.c_str(), &seen) == 0;
    std::lock_guard lock(g_mapFileLock);
    MapFile& file = g_mapFile;
    bool const same = file.read && file.path == path && file.exists == exists &&
                      (!exists || (file.device == seen.st_dev && file.inode == seen.st_ino &&
                                   file.size == seen.st_size && file.modified.tv_sec == seen.st_mtim.tv_sec &&
                                   file.modified.tv_nsec == seen.st_mtim.tv_nsec &&
                                   file.changed.tv_sec == seen.st_ctim.tv_sec &&
                                   file.changed.tv_nsec == seen.st_ctim.tv_nsec));
    if (!same) {
        // Read before its state is kept: a change meanwhile is seen by the
        // next look-up, which finds the file's state changed again.
        file.read = false;
        file.entries.clear();
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            line = Trim(line.substr(0, line.find('#')));
            auto const gap = line.find_first_of(" \t");
            if (gap == std::string::npos)
                continue;
            std::string target = Trim(line.substr(gap));
            if (target.find_first_of(" \t") == std::string::npos && target.find(':') != std::string::npos)
                file.entries.emplace_back(Lower(line.substr(0, gap)), std::move(target));
        }
        file.path = path;
        file.exists = exists;
        file.device = seen.st_dev;
        file.inode = seen.st_ino;
        file.size = seen.st_size;
        file.modified = seen.st_mtim;
        file.changed = seen.st_ctim;
        // The clock that stamps files moves in steps of some milliseconds:
        // a file changed within the last seconds may change again under the
        // same state, and is read again each time until it is older.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        file.read = !exists || (seen.st_mtim.tv_sec + kSettledSeconds < now.tv_sec &&
                                seen.st_ctim.tv_sec + kSettledSeconds < now.tv_sec);
    }
    for (auto const& [from, to] : file.entries) {
        if (from == key)
            return to;
    }
    return {};
}

void WinHttpTestSetResolver(std::function<std::vector<std::string>(std::string const&)> resolver)
{
    std::lock_guard lock(g_resolverLock);
    g_resolver = std::move(resolver);
}

void WinHttpTestSetEventPollInterval(DWORD milliseconds)
{
    g_pollInterval.store(milliseconds == 0 ? kDefaultPollInterval : static_cast<long>(std::min<DWORD>(milliseconds, 0x7FFFFFFF)));
}

std::wstring WinHttpNegotiateFailure(HINTERNET request)
{
    auto const r = FindRequest(request);
    if (!r)
        return {};
    std::string text;
    {
        std::lock_guard lock(r->m);
        text = r->negotiateFailure;
    }
    if (text.empty())
        return {};
    int const n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

BOOL WinHttpTestFailNextWithResend(HINTERNET request)
{
    if (!request) {
        g_failNextWithResend = true;
        return TRUE;
    }
    auto const r = FindRequest(request);
    if (!r)
        return FALSE;
    std::lock_guard lock(r->m);
    r->failWithResend = true;
    return TRUE;
}

} // namespace platform
