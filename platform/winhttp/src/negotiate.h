#pragma once
// The Negotiate (SPNEGO over Kerberos) exchange of one sending, made with the
// machine's GSS-API library. The client asks the server to prove itself
// (mutual authentication): the context lives from the first token until the
// server's final answer, whose token must complete it.

#include <memory>
#include <string>
#include <vector>

#include "secret.h"

namespace winhttp_detail {

class NegotiateExchange {
public:
    NegotiateExchange();
    ~NegotiateExchange();
    NegotiateExchange(NegotiateExchange const&) = delete;
    NegotiateExchange& operator=(NegotiateExchange const&) = delete;

    // "Authorization: Negotiate <token>" for the service HTTP/host, or empty
    // when no token can be had (Failure says why). With a password, the
    // ticket is obtained for the user with it (a private credential); without
    // one, the process's default credentials are used: its credential cache,
    // else its client keytab (KRB5_CLIENT_KTNAME), and, for a named user,
    // only those of that user's principal (another principal's are no
    // logon as the user). The host is taken exactly
    // as the request names it: the ticket is never asked for a name the
    // resolver or the connect map gives.
    Secret Begin(std::string const& host, std::string const& user, Secret const& password);

    enum class Step {
        Complete, // the server proved itself
        Continue, // next holds the Authorization line of the next leg
        Failed,   // Failure says why
    };
    // Takes the server's token (base64, as its WWW-Authenticate carries it).
    Step Take(std::string const& token, Secret& next);

    // What kept the first token from being made: no ticket to be had
    // (none for the account, or for the service), or a password the KDC
    // refused; None before, or when the server's answer failed.
    enum class Refusal { None, NoTicket, WrongPassword };
    Refusal Refused() const;

    bool Complete() const;
    // Why the exchange failed, as the GSS-API library tells it; never a
    // secret or a token.
    std::string const& Failure() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The bytes of a token as a WWW-Authenticate carries it (base64, at most
// 64 KiB of text); false, with out empty, for anything else.
bool TokenBytes(std::string const& text, std::vector<unsigned char>& out);

// The Kerberos principal of an account text: "DOMAIN\user" becomes
// "user@REALM" for the joined domain, named by its flat or DNS name (its
// realm, platform::CurrentDomain's, need not share its name), and
// "user@DOMAIN" (the domain in capitals) for any other; "user@REALM" and a
// plain "user" (the default realm) stay as they are.
std::string PrincipalOf(std::string const& account);

// UTF-8 of a wide text.
std::string Utf8Of(std::wstring const& text);

} // namespace winhttp_detail
