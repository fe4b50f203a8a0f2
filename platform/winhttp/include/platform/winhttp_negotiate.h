#pragma once
// Why a request could not authenticate with Negotiate. The system's HTTP
// client tells a failed authentication only by its code (the server's 401
// standing, or ERROR_WINHTTP_SECURE_FAILURE for a server that did not prove
// itself); the stand-in also says why, as the GSS-API library puts it, for
// the caller's trace: no ticket, a wrong password, a missing or false proof.
// The text never holds a password or a token.

#include <string>

#include "platform/winhttp.h"

namespace platform {

// The reason of the request's last sending; empty when its Negotiate did
// not fail (or it sent none).
std::wstring WinHttpNegotiateFailure(HINTERNET request);

} // namespace platform
