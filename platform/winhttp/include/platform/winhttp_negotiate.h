#pragma once
// Why a request could not authenticate. The system's HTTP client tells a
// failed authentication only by its code (the server's 401 standing, or
// ERROR_WINHTTP_SECURE_FAILURE for a server that did not prove itself); the
// stand-in also says why, for the caller's trace: no Kerberos ticket, a
// wrong password, a missing or false proof (as the GSS-API library puts
// it), NTLM asked for without a password. The text never holds a password
// or a token.

#include <string>

#include "platform/winhttp.h"

namespace platform {

// The reason of the request's last sending; empty when its authentication
// did not fail (or it tried none).
std::wstring WinHttpNegotiateFailure(HINTERNET request);

// Whether the account could make a Negotiate token for HTTP/host, as a
// sending with these credentials would (a password's own ticket, else the
// process's default credentials, for a named user only that user's): a
// client that met a 401 tells by it whether it had no ticket, gave a wrong
// password, or was refused by the server with its ticket.
enum class NegotiateLogon { Ticket, NoTicket, WrongPassword };
struct NegotiateLogonCheck {
    NegotiateLogon result = NegotiateLogon::Ticket;
    std::wstring why; // the GSS-API library's words when there is no ticket
};
NegotiateLogonCheck WinHttpCheckNegotiateLogon(std::wstring const& host, std::wstring const& user,
                                               wchar_t const* password);

// The file of the client keytab the Kerberos library takes the process's
// default credentials from (KRB5_CLIENT_KTNAME, else the profile's or its
// built-in default); empty when it names no file.
std::string WinHttpClientKeytabFile();

} // namespace platform
