#pragma once

// The reply heads the host writes: its own answers, the head of the
// extension's reply and the custom error page.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace w3svc {

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string HttpDate(std::time_t when);

// A whole reply of the host's own: status, Date, an empty body, and a request
// to close (the request's body, if any, is left unread).
std::string PlainReply(unsigned status, std::string_view reason);

// The host's 401 for Negotiate: "WWW-Authenticate: Negotiate", with the
// acceptor's token when there is one, and an empty body. The connection
// stays for the client's next round unless the client asked to close it.
std::string ChallengeReply(std::string_view token, bool keepAlive);

// The head with the header lines (each ending in CRLF) put right after its
// status line; a head without a status line is given back as it is.
std::string WithHeaderLines(std::string head, std::string_view lines);

// "HTTP/1.1 <status>\r\n", a Date header, then the extension's header text
// byte for byte (a bare "\r\n" ends the head when that text is empty).
// Nothing when the status would break the status line (CR, LF or NUL in it).
std::optional<std::string> ExtensionHead(std::string_view status, std::string_view header);

// The length the extension's header text declares, when it declares exactly
// one and no transfer coding: then the reply is framed and the connection can
// carry another request after it.
std::optional<std::uint64_t> ReplyContentLength(std::string_view header);

// The custom error reply: head and short text/html body, and its body size.
std::optional<std::pair<std::string, std::uint64_t>> CustomErrorReply(std::string_view status);

} // namespace w3svc
