// Feeds a mail server's bytes to the authentication step: as an EHLO reply
// through the keyword search and the choice of the method, and as the
// DIGEST-MD5 challenges, through the parser and through a whole exchange
// whose every reply is the input. Whatever it accepts keeps its promises:
// LOGIN and PLAIN only over TLS or when allowed, a nonce and realm free of
// quotes, and no success without the server's proof.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "qe/base64.h"
#include "qe/secure_buf.h"
#include "smtp_auth.h"

namespace {

using qe::smtp::AuthMethod;

// A server that answers every line with the same bytes.
class EchoChannel : public qe::smtp::IAuthChannel {
public:
    explicit EchoChannel(std::wstring reply) : m_reply(std::move(reply)) {}
    std::wstring Exchange(unsigned row, std::string const&) override
    {
        lastRow = row;
        return m_reply;
    }
    std::string PeerAddress() override { return "192.0.2.1"; }
    bool IsSecure() const override { return false; }
    unsigned lastRow = 0;

private:
    std::wstring m_reply;
};

void CheckChoice(std::wstring const& reply)
{
    bool const hasAuth = qe::smtp::HasReplyKeyword(reply, L"AUTH");
    for (int mode = 0; mode < 4; ++mode) {
        bool const secure = mode & 1;
        bool const allow = mode & 2;
        try {
            AuthMethod const method = qe::smtp::ChooseAuthMethod(reply, secure, allow);
            if ((method == AuthMethod::None) == hasAuth)
                std::abort();
            if ((method == AuthMethod::Login || method == AuthMethod::Plain) && !secure && !allow)
                std::abort();
        } catch (EGeneric const&) {
            if (!hasAuth)
                std::abort();
        }
    }
}

void CheckChallenge(std::string_view challenge)
{
    try {
        qe::smtp::DigestChallenge const parsed = qe::smtp::ParseDigestChallenge(challenge);
        if (parsed.nonce.find('"') != std::string::npos || parsed.realm.find('"') != std::string::npos)
            std::abort();
        if (challenge.find("nonce") == std::string_view::npos)
            std::abort();
    } catch (EGeneric const&) {
    }
    std::string const rspauth = qe::smtp::DigestRspauth(challenge);
    if (rspauth.size() > challenge.size())
        std::abort();
}

void CheckDigestExchange(std::wstring const& reply)
{
    std::string login = "user";
    std::string password = "secret";
    qe::SecureBuf<char> const secretLogin(login);
    qe::SecureBuf<char> const secretPassword(password);
    EchoChannel channel(reply);
    try {
        qe::smtp::Authenticate(channel, L"250 AUTH DIGEST-MD5\r\n", secretLogin, secretPassword, false);
        // One fixed reply cannot carry the proof of a random cnonce.
        std::abort();
    } catch (EGeneric const&) {
    }
    if (channel.lastRow == 8)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const reply(data, data + size);
    CheckChoice(reply);

    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    CheckChallenge(bytes);
    // As a 334 reply: the base64 text after the code and the blank.
    std::vector<unsigned char> const decoded =
        qe::base64::Decode(std::string(bytes.substr(bytes.size() > 4 ? 4 : bytes.size())));
    CheckChallenge(std::string_view(reinterpret_cast<char const*>(decoded.data()), decoded.size()));

    CheckDigestExchange(reply);
    return 0;
}
