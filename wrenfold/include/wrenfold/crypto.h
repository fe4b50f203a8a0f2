#pragma once
// Protection of the user name and the password kept in the server's
// configuration file: the text's UTF-16LE bytes (no terminator) protected in
// the machine's scope, stored as base64 text without line breaks. The server
// reads them back in the same form.

#include <string>

#include "qe/secure_buf.h"

class _value_t;

namespace change {

class ICrypto {
public:
    virtual ~ICrypto() = default;
    // The plain text of a stored value; raises the framework's exceptions
    // when the value does not open.
    virtual std::wstring Decrypt(_value_t const& value) const = 0;
    // The stored form of a secret.
    virtual std::wstring Encrypt(qe::SecureBuf<wchar_t> const& text) const = 0;
};

class CCrypto : public ICrypto {
public:
    std::wstring Decrypt(_value_t const& value) const override;
    std::wstring Encrypt(qe::SecureBuf<wchar_t> const& text) const override;
};

} // namespace change
