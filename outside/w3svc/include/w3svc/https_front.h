#pragma once

// The HTTPS front of the service host: an asynchronous HTTP/1.1 listener over
// TLS that hands the requests for the extension's path to an ISAPI extension
// and carries out the extension's server support requests. A held request
// costs a socket and a request block, never a thread.

#include "platform/isapi.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace w3svc {

// A certificate to serve: its DER, its key as PKCS#8 DER, and a name that
// changes whenever either does.
struct TlsIdentity
{
    std::string id;
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> key;
    // OpenSSL's security level for this certificate; -1 keeps the front's.
    int securityLevel = -1;
};

struct FrontSettings
{
    std::string address = "127.0.0.1";
    std::uint16_t port = 0; // 0: the system picks one, see CHttpsFront::Port
    std::string certificateFile; // PEM chain
    std::string keyFile;         // PEM private key
    // Asked for every new connection with the address and port listened on;
    // what it gives is served instead of the PEM pair, which serves only when
    // it gives none. When it throws (a certificate it has cannot be loaded)
    // or gives what does not load, the connection is closed unserved and the
    // failure traced, once until it changes. A context is made again only
    // when the identity's id changes.
    std::function<std::optional<TlsIdentity>(std::string const& address, std::uint16_t port)> certificateSource;
    int securityLevel = 1;       // OpenSSL's security level (clients may use 1024-bit keys)
    unsigned requestThreads = 32; // threads that call into the extension
    unsigned ioThreads = 2;
    // Open connections at most. One more is answered 503 with Retry-After
    // once its handshake is done, and ended; the first such refusal of each
    // minute is traced, with the count of those since the last line.
    std::size_t maxConnections = 16384;
    std::uint64_t maxBodyBytes = 16u * 1024 * 1024;
    std::uint32_t readAheadBytes = 49152;
    std::chrono::milliseconds headerTimeout{60000};
    std::chrono::milliseconds idleTimeout{600000};
    std::chrono::milliseconds writeTimeout{60000};
    // How long the request block of an ended request stays out of use, so that
    // its address names no other request meanwhile.
    std::chrono::milliseconds blockQuarantine{15 * 60 * 1000};
    // Blocks held so at most (some 200 bytes each, 7 MB); beyond it the
    // oldest is used again early, which only more than 36 requests a second
    // over the whole quarter hour reach.
    std::size_t maxQuarantinedBlocks = 32768;
    // The clock of the quarantine and of the refusals' trace; none:
    // std::chrono::steady_clock. Tests move it on instead of waiting.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Negotiate (SPNEGO over Kerberos): with a keytab, a request of a
    // connection not yet authenticated needs an "Authorization: Negotiate"
    // header whose token the keytab's key accepts; without one it is
    // answered 401 with "WWW-Authenticate: Negotiate". A connection
    // authenticates once, as a keep-alive connection of the product site
    // does. The keytab must be readable by its owner alone.
    std::string keytabFile;
    // The acceptor's own name, "HTTP/<host>@REALM" or "HTTP/<host>"; empty:
    // any key of the keytab.
    std::string servicePrincipal;
    // A caller without credentials is served as the anonymous account (the
    // site's anonymous access) instead of being answered 401.
    bool anonymousAccess = false;
    // The access token of a connection's caller, made on a request thread
    // once the connection is authenticated (or, anonymous, before its first
    // request reaches the extension), handed out by
    // HSE_REQ_GET_IMPERSONATION_TOKEN and closed when the connection ends.
    // Given the authenticated Kerberos principal ("user@REALM"), or an empty
    // text for the anonymous caller. Never taken from what the request says.
    // Null for a principal: that caller has no account and is answered 401;
    // null for the anonymous caller, or no function: the request fails with
    // ERROR_NO_TOKEN.
    std::function<HANDLE(std::string const& principal)> connectionToken;
    // Where the front says why a caller was refused (a token the keys do not
    // accept, a principal without an account, a full front), one line each,
    // called on the front's threads; it names principals and addresses,
    // never a token or a key. None: nothing is said.
    std::function<void(std::string const& line)> trace;
};

// The extension's request entry; its version and terminate entries are called
// by whoever owns the extension's lifetime, in the order the host needs.
struct ExtensionEntry
{
    PFN_HTTPEXTENSIONPROC httpExtensionProc = nullptr;
};

namespace detail {
struct FrontImpl;
}

class CHttpsFront
{
public:
    CHttpsFront(FrontSettings settings, ExtensionEntry extension);
    ~CHttpsFront();
    CHttpsFront(CHttpsFront const&) = delete;
    CHttpsFront& operator=(CHttpsFront const&) = delete;

    // Loads the certificate and opens the listener; throws std::runtime_error
    // when either fails.
    void Start();
    // The port listened on (the system's choice when the setting was 0).
    std::uint16_t Port() const;
    // Loads the configured PEM pair again; connections accepted from now on use
    // it. Throws std::runtime_error and keeps the old one when it fails.
    void ReloadCertificate();
    // Accepts no more connections; open ones go on.
    void CloseListeners();
    // Waits until the extension has ended every request it was handed (or the
    // limit passes: false). Used at the stop to let answers go out before the
    // connections close.
    bool WaitForRequests(std::chrono::milliseconds limit);
    // Closes the listener and every connection, waits for the calls into the
    // extension to return and stops the threads. Requests the extension still
    // holds are dropped: their callbacks fail from then on.
    void Stop();

    // Connections accepted so far.
    std::uint64_t Accepts() const;
    // Connections open now: accepted and not yet ended.
    std::size_t Connections() const;
    // Request blocks of ended requests held out of use now.
    std::size_t QuarantinedBlocks() const;

private:
    std::unique_ptr<detail::FrontImpl> m_impl;
};

} // namespace w3svc
