#pragma once
// The reading of one response header line as curl hands it over: the status
// line, the schemes a WWW-Authenticate offers (and the token of a Negotiate
// one), the blank line that ends the headers.

#include <string>

#include "platform/winhttp.h"

namespace platform::winhttp {

// What the headers of the answer read so far say.
struct ResponseHeaders {
    DWORD statusCode = 0;
    DWORD offered = 0;      // WINHTTP_AUTH_SCHEME_* flags of every WWW-Authenticate
    DWORD offeredFirst = 0; // the scheme of the first one we know
    // The token of the first "WWW-Authenticate: Negotiate <token>": the
    // server's leg of the exchange, or its proof on the final answer.
    std::string negotiateToken;
};

enum class HeaderLine {
    Status,       // a status line: a new answer starts
    Authenticate, // a WWW-Authenticate header
    End,          // the blank line after the headers of a final answer
    Other,
};

// The status code of a status line ("HTTP/1.1 401 Unauthorized"): its three
// digits after the version, 0 when there are not exactly three.
DWORD StatusCodeOf(std::string const& line);

// The WINHTTP_AUTH_SCHEME_* flag of a WWW-Authenticate value by its first
// token, 0 for a scheme we do not know.
DWORD SchemeOf(std::string const& value);

// Takes one header line (with its line end) into headers.
HeaderLine ReadHeaderLine(std::string const& line, ResponseHeaders& headers);

std::string Lower(std::string text);
// Wipes a text that held a token, then empties it.
void WipeText(std::string& text);
std::string Trim(std::string const& text);

} // namespace platform::winhttp
