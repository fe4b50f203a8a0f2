#pragma once
// The authentication step of the SMTP client: choosing the method from the
// EHLO reply and running its exchange over the client's connection.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "qe/secure_buf.h"

namespace qe::smtp {

// What the authentication step needs of the client's connection.
class IAuthChannel {
public:
    // Sends the text as it stands (the caller ends it with CR LF) with the
    // command row's send time-out, reads the reply with the row's receive
    // time-out and raises the row's error when its code differs. Returns the
    // whole reply text, one character per byte, as the receive buffer holds it.
    virtual std::wstring Exchange(unsigned row, std::string const& text) = 0;
    // The server's IPv4 address in dotted text; raises message 2236 when the
    // peer address cannot be read.
    virtual std::string PeerAddress() = 0;
    // True once the connection runs over TLS.
    virtual bool IsSecure() const = 0;

protected:
    ~IAuthChannel() = default;
};

enum class AuthMethod { None, Login, Plain, CramMd5, DigestMd5 };

bool HasReplyKeyword(std::wstring const& reply, std::wstring const& keyword);

// The method the EHLO reply selects; without TLS, LOGIN and PLAIN only when
// allowPlainText is set. Raises "AUTH LOGIN" (2237) when it offers none usable.
AuthMethod ChooseAuthMethod(std::wstring const& ehloReply, bool secure, bool allowPlainText);

// The whole authentication step on the EHLO reply: returns when the server
// accepted the credentials or offers no AUTH.
void Authenticate(IAuthChannel& channel, std::wstring const& ehloReply, qe::SecureBuf<char> const& login,
                  qe::SecureBuf<char> const& password, bool allowPlainText);

// The message digest of RFC 1321, fed in pieces and finished once.
class MD5 {
public:
    MD5();
    ~MD5();
    MD5(MD5 const&) = delete;
    MD5& operator=(MD5 const&) = delete;

    void update(void const* data, std::size_t length);
    void update(std::string_view text) { update(text.data(), text.size()); }
    void finalize();
    // After finalize: the 16 bytes, and them as 32 lower-case hexadecimal digits.
    std::array<unsigned char, 16> const& raw_digest() const noexcept { return m_digest; }
    std::string hex_digest() const;

private:
    void* m_context;
    std::array<unsigned char, 16> m_digest{};
};

std::string Hex(unsigned char const* data, std::size_t length);

// HMAC-MD5 of RFC 2104, as 32 lower-case hexadecimal digits.
std::string HmacMd5Hex(std::string_view key, std::string_view data);

// The CRAM-MD5 answer before base64: the login, a blank, the HMAC of the
// challenge keyed by the password (by its MD5 digest when above 64 bytes).
std::string CramMd5Answer(std::string_view login, std::string_view password, std::string_view challenge);

// What the client takes from a DIGEST-MD5 challenge. Raises message 2235 when
// the nonce is missing or a quoted value is not closed.
struct DigestChallenge {
    std::string nonce;
    std::string realm;
    bool charset = false;
};
DigestChallenge ParseDigestChallenge(std::string_view challenge);

// The response value the client sends, and the rspauth value by which the
// server proves it knows the password too (qop "auth", nc 1).
struct DigestProof {
    std::string response;
    std::string rspauth;
};
DigestProof ComputeDigestProof(std::string_view login, std::string_view password, DigestChallenge const& challenge,
                               std::string_view cnonce, std::string_view digestUri);

// The directives of the client's answer, in the order servers have always
// been sent them.
std::string DigestResponseText(std::string_view login, DigestChallenge const& challenge, std::string_view cnonce,
                               std::string_view digestUri, std::string_view response);

// The rspauth value of the server's second challenge; empty when it has none.
std::string DigestRspauth(std::string_view secondChallenge);

} // namespace qe::smtp
