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

} // namespace platform
