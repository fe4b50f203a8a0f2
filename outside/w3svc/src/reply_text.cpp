/*
 * Builds reply heads and short replies as plain strings, and reads the declared length back out of
 * a header text. Status text that comes from the extension is checked before it enters a status
 * line, and functions that refuse it return nullopt. Apart from the clock read for the Date
 * header, the functions keep no state, so they can be called in any order.
 */
#include "reply_text.h"

#include <cctype>

namespace w3svc {

namespace {

bool SafeStatus(std::string_view status)
{
    // The length of 3 is given explicitly so that the NUL is part of the set; built from the
    // literal alone, the view would stop before it.
    return !status.empty() && status.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool StartsNoCase(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        // The casts keep bytes above 127 from reaching tolower as negative values, which it does
        // not accept.
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

} // namespace

std::string HttpDate(std::time_t when)
{
    static char const* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The names come from fixed tables because strftime would follow the locale. gmtime_r fills a
    // local tm, so threads do not share a result.
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string PlainReply(unsigned status, std::string_view reason)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
    text += reason;
    text += "\r\nDate: " + HttpDate(std::time(nullptr)) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return text;
}

std::string ChallengeReply(std::string_view token, bool keepAlive)
{
    std::string text = "HTTP/1.1 401 Unauthorized\r\nDate: " + HttpDate(std::time(nullptr)) +
                       "\r\nWWW-Authenticate: Negotiate";
    // The space is written only with a token, so a first challenge ends right after the scheme
    // name.
    if (!token.empty())
    {
        text += ' ';
        text += token;
    }
    text += "\r\nContent-Length: 0\r\n";
    if (!keepAlive)
        text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

std::string WithHeaderLines(std::string head, std::string_view lines)
{
    auto const end = head.find("\r\n");
    if (end == std::string::npos || lines.empty())
        return head;
    // Skips the CRLF itself: in "HTTP/1.1 200 OK" the CRLF is at 15, so the lines go in at 17,
    // ahead of the first header.
    head.insert(end + 2, lines);
    return head;
}

std::optional<std::string> ExtensionHead(std::string_view status, std::string_view header)
{
    if (!SafeStatus(status))
        return std::nullopt;
    std::string text = "HTTP/1.1 ";
    text += status;
    text += "\r\nDate: " + HttpDate(std::time(nullptr)) + "\r\n";
    // A header text that is not empty has to bring its own blank line; none is added to it.
    if (header.empty())
        text += "\r\n";
    else
        text += header;
    return text;
}

std::optional<std::uint64_t> ReplyContentLength(std::string_view header)
{
    // Stays empty until a valid Content-Length is seen, so a head without one also gives nullopt.
    std::optional<std::uint64_t> length;
    while (!header.empty())
    {
        auto const end = header.find("\r\n");
        auto const line = header.substr(0, end);
        if (line.empty())
            break; // end of the head
        // A transfer coding overrides any length, even one already read, so the answer is nullopt
        // wherever the line stands.
        if (StartsNoCase(line, "Transfer-Encoding:"))
            return std::nullopt;
        if (StartsNoCase(line, "Content-Length:"))
        {
            auto const value = Trim(line.substr(15));
            // A second Content-Length is refused even if it repeats the first. Nineteen digits
            // stay below 10^19, which fits in 64 bits, so the sum below cannot overflow.
            if (length || value.empty() || value.size() > 19)
                return std::nullopt;
            std::uint64_t n = 0;
            for (char c : value)
            {
                // Digits only: "+5", "5, 5" and "-1" are all refused.
                if (c < '0' || c > '9')
                    return std::nullopt;
                n = n * 10 + static_cast<unsigned>(c - '0');
            }
            length = n;
        }
        if (end == std::string_view::npos)
            break;
        header.remove_prefix(end + 2);
    }
    return length;
}

std::optional<std::pair<std::string, std::uint64_t>> CustomErrorReply(std::string_view status)
{
    if (!SafeStatus(status))
        return std::nullopt;
    // The status is the extension's text: its markup characters are escaped
    // for the page.
    std::string shown;
    for (char c : status)
    {
        switch (c)
        {
        case '<': shown += "&lt;"; break;
        case '>': shown += "&gt;"; break;
        case '&': shown += "&amp;"; break;
        default: shown += c;
        }
    }
    // The size is taken from the finished page, after escaping. For "404 Not Found" that is 63
    // characters of markup plus twice 13, so 89.
    std::string body = "<html><head><title>" + shown + "</title></head><body><h1>" + shown + "</h1></body></html>";
    std::string text = "HTTP/1.1 ";
    // The status line takes the text unescaped; only the page needs the entities.
    text += status;
    text += "\r\nDate: " + HttpDate(std::time(nullptr)) + "\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
    auto const size = body.size();
    text += body;
    return std::make_pair(std::move(text), static_cast<std::uint64_t>(size));
}

} // namespace w3svc
