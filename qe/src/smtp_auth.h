#pragma once
// The authentication step of the SMTP client: choosing the method from the
// EHLO reply and running its exchange over the client's connection.

#include <string>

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

} // namespace qe::smtp
