#pragma once
// The product's local accounts, kept in the machine's account store below
// HKEY_LOCAL_MACHINE\SOFTWARE\Velix\Platform\LocalAccounts, one subkey an
// account (names compare without regard to case):
//   "Flags"     REG_DWORD     the account flags given at creation
//   "Password"  REG_BINARY    16 random salt bytes and the PBKDF2-HMAC-SHA256
//                             (10000 rounds, 32 bytes) of the UTF-16LE
//                             password: never the password itself
//   "Rights"    REG_MULTI_SZ  the account's rights, in the order granted
// With a directory server, each account also has an identity in it that a
// partner binds as: "cn=<name>,cn=Gateway Accounts,o=Vantorel Federation"
// with the salted SHA-1 ({SSHA}) of the password, written as this computer
// over the server's local port. The directory lets such identities read the
// federation database only. Without a server name the accounts are local.
// Made and registered by the server host with the directory server it
// serves; the constructor only keeps its arguments.

#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "qe/secure_buf.h"
#include "qe/service.h"

namespace Tiberan {

inline constexpr DWORD kUserExists = 2224;   // NERR_UserExists
inline constexpr DWORD kUserNotFound = 2221; // NERR_UserNotFound

// Operations in slot order: CreateUser, AddAccountRights,
// RemoveAccountRights, EnumerateAccountRights, DeleteUser, IsUserExists,
// CheckPassword. Failures raise the system exception with the code.
struct IUsersService : virtual qe::IService {
    static constexpr char const TypeName[] = "class Tiberan::IUsersService";

    // An existing name raises 2224; an identity the directory does not take
    // raises 8201 and leaves no account; a name that is no plain account name
    // (1 to 20 characters, none of "/\[]:;|=,+*?<>@ and no control
    // character) and an empty password raise ERROR_INVALID_PARAMETER.
    virtual void CreateUser(std::wstring const& name, qe::SecureBuf<wchar_t> const& password, DWORD flags) = 0;
    // Rights the account holds already keep their place; a missing account
    // raises ERROR_NONE_MAPPED.
    virtual void AddAccountRights(std::wstring const& name, std::vector<std::wstring> const& rights) = 0;
    virtual void RemoveAccountRights(std::wstring const& name, std::vector<std::wstring> const& rights) = 0;
    virtual std::vector<std::wstring> EnumerateAccountRights(std::wstring const& name) = 0;
    // A missing account raises 2221. The identity goes first; a directory
    // that cannot remove it raises 8201 and leaves the account.
    virtual void DeleteUser(std::wstring const& name) = 0;
    virtual bool IsUserExists(std::wstring const& name) = 0;
    // False for a missing account and for a wrong password.
    virtual bool CheckPassword(std::wstring const& name, qe::SecureBuf<wchar_t> const& password) = 0;
};

class CUsersService : public IUsersService {
public:
    CUsersService(std::wstring server, DWORD localPort, DWORD localSSLPort, std::wstring domainDN);
    ~CUsersService() override;

    std::wstring const& GetServer() const { return m_server; }
    DWORD GetLocalPort() const { return m_localPort; }
    DWORD GetLocalSSLPort() const { return m_localSSLPort; }
    std::wstring const& GetDomainDN() const { return m_domainDN; }

    void CreateUser(std::wstring const& name, qe::SecureBuf<wchar_t> const& password, DWORD flags) override;
    void AddAccountRights(std::wstring const& name, std::vector<std::wstring> const& rights) override;
    void RemoveAccountRights(std::wstring const& name, std::vector<std::wstring> const& rights) override;
    std::vector<std::wstring> EnumerateAccountRights(std::wstring const& name) override;
    void DeleteUser(std::wstring const& name) override;
    bool IsUserExists(std::wstring const& name) override;
    bool CheckPassword(std::wstring const& name, qe::SecureBuf<wchar_t> const& password) override;

    static constexpr wchar_t const AccountsKey[] = L"SOFTWARE\\Velix\\Platform\\LocalAccounts";

private:
    std::wstring m_server;
    DWORD m_localPort;
    DWORD m_localSSLPort;
    std::wstring m_domainDN;
    // One change of an account's rights at a time.
    std::mutex m_lock;
};

} // namespace Tiberan
