#pragma once
// The account store behind the lookups: one account found by SID or by name,
// and the host facts it stands on.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "sid_value.h"

namespace platform::security {

struct Account {
    SidValue sid;
    std::wstring name;
    std::wstring domain;
    SID_NAME_USE use;
};

std::optional<Account> FindAccountBySid(SidValue const& sid);
// "name", "DOMAIN\name" or a domain's name alone.
std::optional<Account> FindAccountByName(std::wstring const& accountName);

// The further accounts of the joined domain that count: those whose name and
// relative id clash with nothing (account_store.h).
std::vector<DomainUserAccount> StoredDomainAccounts(DomainMembership const& domain);
// A name an account may have: no separator, quote, wildcard or control
// character, not blank, a '$' only at the end, and a computer's name before
// it of 15 characters at most.
bool PlainAccountName(std::wstring const& name);
bool IsComputerAccountName(std::wstring const& name);
// Among those accounts: by the relative id of a SID of the domain, by name.
std::optional<Account> FindStoredAccountBySid(SidValue const& sid, DomainMembership const& domain);
std::optional<Account> FindStoredAccountByName(std::wstring const& name, DomainMembership const& domain);

// The SID of the machine's account domain, made once per machine root.
SidValue MachineSidValue();

// Host user and group databases.
struct HostAccount {
    unsigned long id;
    std::wstring name;
};
std::optional<HostAccount> HostUserById(uid_t uid);
std::optional<HostAccount> HostGroupById(gid_t gid);
// Exact spelling first, then without regard to case.
std::optional<HostAccount> HostUserByName(std::wstring const& name);
std::optional<HostAccount> HostGroupByName(std::wstring const& name);

// Names compare as Windows compares account names: without regard to case.
bool SameName(std::wstring const& a, std::wstring const& b);

// A DNS host name's first label in upper case, cut to 15 characters.
std::wstring NetBiosFromDnsName(std::wstring const& dnsName);
// The host's name, and this computer's names derived from it.
std::wstring HostNetBiosName();
std::wstring HostDnsHostname();
std::wstring HostDnsDomain();
// Whether a system name given to a lookup means this computer.
bool IsThisComputer(wchar_t const* systemName);

std::wstring WideFromUtf8(std::string const& text);
std::string Utf8FromWide(std::wstring const& text);
std::wstring WideFromAnsi(char const* text);
std::string AnsiFromWide(std::wstring const& text);

} // namespace platform::security
