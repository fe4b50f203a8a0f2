// Arbitrary bytes as the value of an Authorization header: as Beast reads it
// out of a request head, and as it stands, through the Negotiate step of an
// acceptor without keys. The outcome is a 400 or a 401 (or, for a token
// some default key accepts, a caller), never anything else.

#include "beast_request.h"
#include "negotiate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void NegotiateHeaderCheck(std::string_view value)
{
    static w3svc::NegotiateKeys const keys;
    auto const credentials = w3svc::NegotiateCredentials(value);
    if (!credentials)
        return;
    if (credentials->size() > value.size())
        std::abort();
    auto const decoded = w3svc::DecodeNegotiateToken(*credentials);
    if (decoded && (decoded->size() > w3svc::kMaxNegotiateToken || decoded->size() > credentials->size()))
        std::abort();
    w3svc::NegotiateContext context;
    // Twice on one context: a second round follows a first one's Continue.
    for (int round = 0; round < 2; ++round)
    {
        w3svc::NegotiateOutcome const outcome = w3svc::AcceptNegotiate(keys, context, *credentials);
        switch (outcome.kind)
        {
        case w3svc::NegotiateOutcome::Kind::Malformed:
            if (decoded && !credentials->empty())
                std::abort();
            break;
        case w3svc::NegotiateOutcome::Kind::Refused:
            if (!outcome.token.empty() || outcome.why.empty())
                std::abort();
            break;
        case w3svc::NegotiateOutcome::Kind::Continue:
            if (outcome.token.empty() || !w3svc::DecodeNegotiateToken(outcome.token))
                std::abort();
            break;
        case w3svc::NegotiateOutcome::Kind::Accepted:
            if (outcome.principal.empty())
                std::abort();
            break;
        default:
            std::abort();
        }
        if (outcome.kind != w3svc::NegotiateOutcome::Kind::Continue)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view const value(reinterpret_cast<char const*>(data), size);
    NegotiateHeaderCheck(value);

    std::string const head = "POST /Peltro/Peltro.dll HTTP/1.1\r\nHost: server\r\nAuthorization: " +
                             std::string(value) + "\r\nContent-Length: 0\r\n\r\n";
    w3svc::RequestParser parser;
    w3svc::PrepareParser(parser);
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_header_done())
        return 0;
    w3svc::RequestCredentials const found = w3svc::CredentialsOf(parser);
    if (found.several && found.negotiate)
        std::abort();
    if (found.negotiate)
        NegotiateHeaderCheck("Negotiate " + *found.negotiate);
    return 0;
}
