#pragma once

// From Beast's parsed request to our rules' view of its head and to the text
// of the request block; shared by the connection code and the fuzz target.

#include "negotiate.h"
#include "request_block.h"
#include "w3svc/request_rules.h"

#include <boost/beast/http.hpp>

#include <cstdint>
#include <limits>

namespace w3svc {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline constexpr std::size_t kHeaderLimit = 16 * 1024;

// A parser for one request. The body's length is checked by our rules (413),
// not by the parser, which would refuse the head itself.
inline void PrepareParser(RequestParser& parser)
{
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// The head as the rules see it; views into the parser's message.
inline RequestHead HeadOf(RequestParser const& parser)
{
    namespace http = boost::beast::http;
    auto const& req = parser.get();
    RequestHead head;
    head.method = std::string_view(req.method_string().data(), req.method_string().size());
    head.target = std::string_view(req.target().data(), req.target().size());
    head.hasTransferEncoding = req.find(http::field::transfer_encoding) != req.end();
    if (auto len = parser.content_length())
        head.contentLength = *len;
    return head;
}

// What the head's Authorization header says, for the Negotiate check.
struct RequestCredentials
{
    bool several = false; // more than one Authorization header: a 400
    std::optional<std::string> negotiate; // the credentials of the Negotiate scheme
};

inline RequestCredentials CredentialsOf(RequestParser const& parser)
{
    namespace http = boost::beast::http;
    RequestCredentials found;
    auto const& req = parser.get();
    auto const range = req.equal_range(http::field::authorization);
    if (range.first == range.second)
        return found;
    if (std::next(range.first) != range.second)
    {
        found.several = true;
        return found;
    }
    auto const value = range.first->value();
    if (auto credentials = NegotiateCredentials(std::string_view(value.data(), value.size())))
        found.negotiate = std::string(*credentials);
    return found;
}

// Moves the body out of the message into the request block's text.
inline void TextOf(boost::beast::http::request<boost::beast::http::string_body>& message, RequestText& text)
{
    namespace http = boost::beast::http;
    auto const target = std::string_view(message.target().data(), message.target().size());
    text.method = std::string(message.method_string());
    text.pathInfo = std::string(TargetPath(target));
    text.query = std::string(TargetQuery(target));
    if (auto ct = message.find(http::field::content_type); ct != message.end())
        text.contentType = std::string(ct->value());
    text.body = std::move(message.body());
}

} // namespace w3svc
