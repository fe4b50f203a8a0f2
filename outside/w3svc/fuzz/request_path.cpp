// Arbitrary bytes as a request: Beast's parser, then our rules on the head and
// the request block built from what passes.

#include "beast_request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Parses with eager off first, so that CheckRequestHead judges the head before the body is taken
// in. Only a complete request that passes goes on through TextOf to FillRequestBlock. A block that
// breaks its limits aborts, which the fuzzer reports as a crash; input turned away earlier simply
// returns 0.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    constexpr std::uint64_t kMaxBody = 64 * 1024;
    constexpr std::uint32_t kReadAhead = 1024;
    w3svc::RequestParser parser;
    w3svc::PrepareParser(parser);
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done())
        return 0;
    if (w3svc::CheckRequestHead(w3svc::HeadOf(parser), kMaxBody) != 0)
        return 0;
    parser.eager(true);
    while (!parser.is_done() && used < size)
    {
        std::size_t const n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec == boost::beast::http::error::need_more)
            break;
        if (ec || n == 0)
            return 0;
        used += n;
    }
    if (!parser.is_done())
        return 0;
    auto message = parser.release();
    w3svc::RequestText text;
    TextOf(message, text);
    EXTENSION_CONTROL_BLOCK ecb;
    w3svc::FillRequestBlock(ecb, text, kReadAhead);
    // strlen stops at the first null character, so a method with one inside, or one not properly
    // ended, shows as a differing length.
    if (!ecb.lpszContentType || ecb.cbAvailable > kReadAhead || ecb.cbTotalBytes > kMaxBody ||
        ecb.cbAvailable > ecb.cbTotalBytes || std::strlen(ecb.lpszMethod) != text.method.size())
        std::abort();
    return 0;
}
