/*
 * Reads an answer's header lines one at a time, in order, into a state the caller carries from
 * line to line. A status line starts that state afresh, WWW-Authenticate lines add their schemes
 * and at most one Negotiate token, and a blank line closes a final answer. The text helpers keep
 * no state, and the connect map uses Lower and Trim too.
 */
#include "response_header.h"

#include "platform/secure_zero.h"

namespace platform::winhttp {

std::string Lower(std::string text)
{
    // ASCII only, whatever the locale: bytes of a UTF-8 host name pass through unchanged.
    for (char& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string Trim(std::string const& text)
{
    auto const b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

void WipeText(std::string& text)
{
    // The wipe must come before clear(), which sets the size to 0 and may leave the bytes in the
    // buffer.
    if (!text.empty())
        SecureZeroMemory(text.data(), text.size());
    text.clear();
}

DWORD StatusCodeOf(std::string const& line)
{
    auto const space = line.find(' ');
    if (space == std::string::npos)
        return 0;
    auto const start = line.find_first_not_of(' ', space);
    if (start == std::string::npos)
        return 0;
    // Three digits and then the end of the code: a longer number or a sign
    // must not wrap round into a code the caller would act on.
    DWORD code = 0;
    std::size_t at = start;
    // A fourth digit is read only to be refused: "2000" stops at a count of 4, "401" at 3.
    for (; at < line.size() && at - start < 4 && line[at] >= '0' && line[at] <= '9'; ++at)
        code = code * 10 + static_cast<DWORD>(line[at] - '0');
    if (at - start != 3)
        return 0;
    if (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r' && line[at] != '\n')
        return 0;
    return code;
}

DWORD SchemeOf(std::string const& value)
{
    std::string const token = Lower(value.substr(0, value.find_first_of(" \t,")));
    if (token == "negotiate")
        return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    if (token == "ntlm")
        return WINHTTP_AUTH_SCHEME_NTLM;
    if (token == "basic")
        return WINHTTP_AUTH_SCHEME_BASIC;
    if (token == "digest")
        return WINHTTP_AUTH_SCHEME_DIGEST;
    return 0;
}

HeaderLine ReadHeaderLine(std::string const& line, ResponseHeaders& headers)
{
    if (line.rfind("HTTP/", 0) == 0) {
        headers.statusCode = StatusCodeOf(line);
        // Schemes and a token from an earlier answer on the same transfer must not count for this
        // one.
        headers.offered = 0;
        headers.offeredFirst = 0;
        WipeText(headers.negotiateToken);
        return HeaderLine::Status;
    }
    auto const colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == "www-authenticate") {
        // Positions, not copies: the value may hold a token.
        std::size_t const begin = line.find_first_not_of(" \t", colon + 1);
        std::size_t const wordEnd = begin == std::string::npos ? std::string::npos : line.find_first_of(" \t,\r\n", begin);
        DWORD const scheme =
            begin == std::string::npos ? 0 : SchemeOf(line.substr(begin, wordEnd == std::string::npos ? std::string::npos : wordEnd - begin));
        // For a bare "Negotiate" line, tokenBegin lands on the line end, past last, so no token is
        // taken; "Negotiate abc, Basic" has a separator before last and gives none either.
        if (scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE && headers.negotiateToken.empty() && wordEnd != std::string::npos &&
            line[wordEnd] != ',') {
            std::size_t const tokenBegin = line.find_first_not_of(" \t", wordEnd);
            std::size_t const last = line.find_last_not_of(" \t\r\n");
            if (tokenBegin != std::string::npos && last != std::string::npos && last >= tokenBegin &&
                line.find_first_of(" \t,\r\n", tokenBegin) > last)
                headers.negotiateToken.assign(line, tokenBegin, last - tokenBegin + 1);
        }
        if (scheme && !headers.offeredFirst)
            headers.offeredFirst = scheme;
        headers.offered |= scheme;
        return HeaderLine::Authenticate;
    }
    // The blank line after a 1xx answer, such as 100, is Other, since the final answer is still to
    // come.
    if (Trim(line).empty() && headers.statusCode >= 200)
        return HeaderLine::End;
    return HeaderLine::Other;
}

} // namespace platform::winhttp
