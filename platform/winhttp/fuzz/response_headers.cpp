// Response header lines as curl hands them to the client, one by one: status
// lines of several answers (authentication legs, 100 Continue), the schemes
// of WWW-Authenticate headers, the blank line that ends the headers. What is
// read must hold together: a code of three digits that stand in the status
// line, schemes only of the four known flags with the first among them, and
// the end of the headers only for a final answer, and a Negotiate token only
// as the one token of a Negotiate challenge in the line that set it.
//
// Input: the lines, each ended by "\n" (a last line without one is taken as
// it stands).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "response_header.h"

namespace {

[[noreturn]] void ResponseHeadersFinding(char const* what)
{
    std::fputs("response_headers: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

DWORD const kResponseHeadersSchemes = WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM |
                                      WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST;

void ResponseHeadersCheck(std::string const& line, platform::winhttp::ResponseHeaders const& before,
                          platform::winhttp::ResponseHeaders const& after, platform::winhttp::HeaderLine kind)
{
    using platform::winhttp::HeaderLine;
    if (after.statusCode > 999)
        ResponseHeadersFinding("a status code of more than three digits");
    if (after.offered & ~kResponseHeadersSchemes)
        ResponseHeadersFinding("an unknown scheme flag");
    if (after.offeredFirst != 0 &&
        ((after.offeredFirst & (after.offeredFirst - 1)) != 0 || (after.offeredFirst & after.offered) == 0))
        ResponseHeadersFinding("the first scheme is not one of those offered");
    if (kind == HeaderLine::Status) {
        if (after.offered != 0 || after.offeredFirst != 0)
            ResponseHeadersFinding("a new answer keeps the schemes of the one before");
        if (after.statusCode != 0) {
            std::string const digits = std::to_string(after.statusCode + 1000).substr(1);
            if (line.find(" " + digits) == std::string::npos)
                ResponseHeadersFinding("a status code that is not in the line");
        }
    } else {
        if (after.statusCode != before.statusCode)
            ResponseHeadersFinding("a header line changed the status code");
        if ((after.offered & before.offered) != before.offered ||
            (before.offeredFirst != 0 && after.offeredFirst != before.offeredFirst))
            ResponseHeadersFinding("a header line took back a scheme");
    }
    if (kind != HeaderLine::Authenticate && kind != HeaderLine::Status &&
        (after.offered != before.offered || after.offeredFirst != before.offeredFirst))
        ResponseHeadersFinding("a line other than WWW-Authenticate offered a scheme");
    if (kind == HeaderLine::End && after.statusCode < 200)
        ResponseHeadersFinding("the headers of an interim answer ended the answer");
    if (kind == HeaderLine::Status && !after.negotiateToken.empty())
        ResponseHeadersFinding("a new answer keeps the token of the one before");
    if (kind != HeaderLine::Status && !before.negotiateToken.empty() && after.negotiateToken != before.negotiateToken)
        ResponseHeadersFinding("a later challenge replaced the token");
    if (after.negotiateToken != before.negotiateToken && !after.negotiateToken.empty()) {
        if (kind != HeaderLine::Authenticate || !(after.offered & WINHTTP_AUTH_SCHEME_NEGOTIATE))
            ResponseHeadersFinding("a token from a line that is no Negotiate challenge");
        if (line.find(after.negotiateToken) == std::string::npos)
            ResponseHeadersFinding("a token that is not in the line");
        if (after.negotiateToken.find_first_of(" \t\r\n,") != std::string::npos)
            ResponseHeadersFinding("a token that is more than one token");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    platform::winhttp::ResponseHeaders headers;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = text.find('\n', at);
        std::size_t const next = end == std::string::npos ? text.size() : end + 1;
        std::string const line = text.substr(at, next - at);
        at = next;
        platform::winhttp::ResponseHeaders const before = headers;
        platform::winhttp::HeaderLine const kind = platform::winhttp::ReadHeaderLine(line, headers);
        ResponseHeadersCheck(line, before, headers, kind);
        platform::winhttp::StatusCodeOf(line);
        platform::winhttp::SchemeOf(line);
    }
    return 0;
}
