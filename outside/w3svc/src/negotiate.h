#pragma once

// Negotiate (SPNEGO over Kerberos) on the accepting side: the service keys
// read once from the keytab, one connection's handshake, and the step that
// takes an Authorization header's value to an outcome. No socket is needed,
// so the fuzz target drives the same code as the connections. Kerberos'
// headers stay in the .cpp: they define TRUE and FALSE.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace w3svc {

// Decoded tokens above this are refused before GSS-API sees them (Windows'
// own limit on a Kerberos token).
inline constexpr std::size_t kMaxNegotiateToken = 48 * 1024;

// The acceptor's credentials: the keys of the keytab copied into memory, so
// that no request reads the file again.
class NegotiateKeys
{
public:
    // Throws std::runtime_error naming the file when it is missing, not a
    // regular file, not the process's own, open to group or others (mode &
    // 077), or holds no key of the principal ("HTTP/<host>@REALM", or
    // "HTTP/<host>" for that name in any realm; empty: any key).
    NegotiateKeys(std::string const& keytabFile, std::string const& servicePrincipal);
    // Without keys of its own (the fuzz target's acceptor; the front never
    // makes one): GSS_C_NO_CREDENTIAL, so GSS-API takes its default acceptor
    // keys, the keytab KRB5_KTNAME names or else the system's. Tokens are
    // refused only where neither holds a key.
    NegotiateKeys();
    ~NegotiateKeys();
    NegotiateKeys(NegotiateKeys const&) = delete;
    NegotiateKeys& operator=(NegotiateKeys const&) = delete;

    struct Impl;
    Impl const& Get() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// A connection's handshake between its rounds; used by one thread at a time
// (a connection's requests follow each other).
class NegotiateContext
{
public:
    NegotiateContext();
    ~NegotiateContext();
    NegotiateContext(NegotiateContext const&) = delete;
    NegotiateContext& operator=(NegotiateContext const&) = delete;
    void Reset();

    struct Impl;
    Impl& Get() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

struct NegotiateOutcome
{
    enum class Kind
    {
        Refused,   // 401 with a bare challenge: no token, or one the keys do not accept
        Continue,  // 401 with the acceptor's next token
        Accepted,  // the caller is principal
        Malformed, // 400: not base64, or too long
    };
    Kind kind = Kind::Refused;
    std::string principal; // Accepted: "user@REALM"
    std::string token;     // base64: Continue, and Accepted when there is a mutual token
    std::string why;       // Refused, Malformed: GSS-API's words for the trace, never the token
};

// The credentials part of an Authorization value of the Negotiate scheme
// (the scheme compared without regard to case), or nothing for another
// scheme.
std::optional<std::string_view> NegotiateCredentials(std::string_view authorization);

// Strict base64 (RFC 4648 alphabet, padded, nothing else): nothing when the
// text is not, or decodes to more than kMaxNegotiateToken bytes.
std::optional<std::string> DecodeNegotiateToken(std::string_view text);
std::string EncodeNegotiateToken(void const* data, std::size_t size);

// One round of the handshake for the credentials of an Authorization value
// (see NegotiateCredentials). The context is kept for a Continue and reset
// otherwise.
NegotiateOutcome AcceptNegotiate(NegotiateKeys const& keys, NegotiateContext& context, std::string_view credentials);

} // namespace w3svc
