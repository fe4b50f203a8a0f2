#pragma once
// The agent's logon record: user name, domain and the password, kept
// protected in memory. An empty record has all three empty.

#include <string>

#include "qe/secure_buf.h"

namespace velix::network {

class Logon {
public:
    Logon() = default;
    Logon(std::wstring user, qe::SecureBuf<wchar_t> password, std::wstring domain)
        : m_user(std::move(user)), m_domain(std::move(domain)), m_password(std::move(password))
    {
    }

    std::wstring const& User() const noexcept { return m_user; }
    std::wstring const& Domain() const noexcept { return m_domain; }
    qe::SecureBuf<wchar_t> const& Password() const noexcept { return m_password; }
    // "domain\user", or the user name alone when there is no domain.
    std::wstring Account() const { return m_domain.empty() ? m_user : m_domain + L"\\" + m_user; }

private:
    std::wstring m_user;
    std::wstring m_domain;
    qe::SecureBuf<wchar_t> m_password;
};

} // namespace velix::network
