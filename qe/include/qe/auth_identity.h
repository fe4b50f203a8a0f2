#pragma once
// An account identity: user name, domain name and a password kept protected
// in memory, with a compact binary form (all counts unsigned 64-bit
// little-endian):
//   user length (UTF-16 units), the user name (UTF-16LE, no terminator),
//   domain length, the domain name, the password's protected block length
//   (0 or a multiple of 16), the block as it is held in memory, the
//   password's plain size in bytes.
// The password travels protected, so a serialised identity's password opens
// only inside the process that wrote it.

#include <string>
#include <vector>

#include "qe/secure_buf.h"

namespace qe {

class AuthIdentity {
public:
    AuthIdentity();
    AuthIdentity(std::wstring const& userName, std::wstring const& domainName,
                 SecureBuf<wchar_t, 0> const& password);
    AuthIdentity(AuthIdentity const& other);
    AuthIdentity(AuthIdentity&& other);
    AuthIdentity& operator=(AuthIdentity const& other);
    AuthIdentity& operator=(AuthIdentity&& other);
    ~AuthIdentity();

    std::wstring const& UserName() const { return m_userName; }
    std::wstring const& DomainName() const { return m_domainName; }
    SecureBuf<wchar_t, 0> const& SecuredPassword() const { return m_password; }

    // out becomes exactly the serialised form.
    void Serialize(std::vector<unsigned char>& out) const;
    // Replaces this identity by the one in the bytes; no bytes give the empty
    // identity. A record cut short, or whose password block does not fit its
    // plain size, raises the invalid-operation error (message 2243); the
    // names read completely before that stay, the password is empty. Bytes
    // after the record are ignored.
    void Deserialize(std::vector<unsigned char> const& in);

private:
    // Raises the 2243 error when fewer than count bytes remain.
    static void CheckUnreadCount(unsigned long long count, unsigned char const* position,
                                 unsigned char const* const end);

    std::wstring m_userName;
    std::wstring m_domainName;
    SecureBuf<wchar_t, 0> m_password;
};

} // namespace qe
