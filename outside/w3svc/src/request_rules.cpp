/*
 * Splits a request target at its first question mark and decides from the head alone whether a
 * request may go on, giving 0 or the HTTP status to refuse it with.
 */
#include "w3svc/request_rules.h"

#include <cctype>

namespace w3svc {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

std::string_view TargetPath(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

std::string_view TargetQuery(std::string_view target)
{
    // Only the first question mark splits: "/a?b?c" gives "b?c".
    auto const q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

unsigned CheckRequestHead(RequestHead const& head, std::uint64_t maxBodyBytes)
{
    // The path is judged first, so a GET elsewhere gets 404, not 405.
    if (!EqualNoCase(TargetPath(head.target), kExtensionPath))
        return 404;
    if (head.method != "POST")
        return 405;
    // The extension reads bodies of a known size only.
    if (head.hasTransferEncoding)
        return 411;
    // A missing length passes, as does one equal to the limit.
    if (head.contentLength && *head.contentLength > maxBodyBytes)
        return 413;
    return 0;
}

} // namespace w3svc
