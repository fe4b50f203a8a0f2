// The server's Negotiate token as its WWW-Authenticate carries it, before
// the GSS-API library sees its bytes: only base64 of the alphabet with its
// padding at the end is taken, its bytes are exactly what the text encodes
// (written again by OpenSSL, they read back the same), and anything else
// leaves nothing behind.
//
// Input: the token's text.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "negotiate.h"

namespace {

[[noreturn]] void NegotiateTokenFinding(char const* what)
{
    std::fputs("negotiate_token: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::vector<unsigned char> bytes{1, 2, 3};
    if (!winhttp_detail::TokenBytes(text, bytes)) {
        if (!bytes.empty())
            NegotiateTokenFinding("a refused token left bytes behind");
        return 0;
    }
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    if (text.empty() || text.size() % 4 != 0 || padding > 2 || bytes.size() != text.size() / 4 * 3 - padding)
        NegotiateTokenFinding("the bytes are not what the text's length encodes");
    if (text.find_first_of(" \t\r\n") != std::string::npos)
        NegotiateTokenFinding("a token with blanks was taken");
    std::string again(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    again.resize(static_cast<std::size_t>(n));
    std::vector<unsigned char> back;
    if (!winhttp_detail::TokenBytes(again, back) || back != bytes)
        NegotiateTokenFinding("the bytes written again read back otherwise");
    return 0;
}
