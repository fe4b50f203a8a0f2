#include <algorithm>
#include <string_view>

#include "accounts.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "principal.h"
#include "well_known_table.h"

namespace platform::security {

namespace {

constexpr wchar_t kAccountsKey[] = L"SOFTWARE\\Velix\\Platform\\Domain\\Accounts";
// Relative ids below this one are the domain's own.
constexpr DWORD kFirstAccountRid = 1000;
constexpr std::size_t kMaxAccountName = 64;
constexpr std::size_t kMaxComputerName = MAX_COMPUTERNAME_LENGTH;
constexpr DWORD kDomainUsersRid = 513;
constexpr DWORD kDomainComputersRid = 515;

std::optional<DWORD> AccountRid(HKEY key)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, L"Rid", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

// The entries of a REG_MULTI_SZ; empty strings (the terminator, a stray
// double NUL) are no entries.
std::vector<std::wstring> AccountGroups(HKEY key)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, L"Groups", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ ||
        size == 0)
        return {};
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, L"Groups", nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        return {};
    std::wstring const text = FromUtf16LeBytes(data.data(), size);
    std::vector<std::wstring> groups;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t const end = std::min(text.find(L'\0', start), text.size());
        if (end > start)
            groups.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return groups;
}

bool IsStandardName(std::wstring const& name, DomainMembership const& domain)
{
    if (SameName(name, domain.flatName) || SameName(name, HostNetBiosName() + L"$"))
        return true;
    for (DomainAccount const& account : StandardDomainAccounts())
        if (SameName(name, account.name))
            return true;
    return false;
}

bool IsStandardRid(DWORD rid, DomainMembership const& domain)
{
    return rid < kFirstAccountRid || rid == domain.computerRid;
}

bool IsGroupUse(SID_NAME_USE use) { return use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup; }

// A group text as the Groups value holds it: a SID text as it stands, else
// the name of a group the store knows.
std::optional<SidValue> GroupSidOf(std::wstring const& text)
{
    if (text.size() > 2 && (text[0] == L'S' || text[0] == L's') && text[1] == L'-')
        return ParseSidText(text);
    std::optional<Account> const group = FindAccountByName(text);
    if (!group || !IsGroupUse(group->use))
        return std::nullopt;
    return group->sid;
}

SidValue DomainRidSid(DomainMembership const& domain, DWORD rid)
{
    SidValue value = *ReadSid(domain.sid.data());
    value.subs.push_back(rid);
    return value;
}

// The account name of a computer's host name: its NetBIOS name (the first
// label in capitals, cut to 15 characters, as Windows names the computer's
// account), the rest, when given, the domain's DNS name.
std::optional<std::wstring> ComputerOfHost(std::wstring const& host, DomainMembership const& domain)
{
    std::size_t const dot = host.find(L'.');
    if (dot == 0 || (dot != std::wstring::npos && !SameName(host.substr(dot + 1), domain.dnsName)))
        return std::nullopt;
    return NetBiosFromDnsName(host) + L"$";
}

} // namespace

bool IsComputerAccountName(std::wstring const& name) { return !name.empty() && name.back() == L'$'; }

bool PlainAccountName(std::wstring const& name)
{
    if (name.empty() || name.size() > kMaxAccountName || name.front() == L' ' || name.back() == L' ')
        return false;
    bool blank = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        wchar_t const c = name[i];
        if (c < 0x20 || c == 0x7F || std::wstring_view(L"\"/\\[]:;|=,+*?<>@").find(c) != std::wstring_view::npos)
            return false;
        if (c == L'$' && i + 1 != name.size())
            return false;
        if (c != L'.' && c != L' ' && c != L'$')
            blank = false;
    }
    if (blank)
        return false;
    return !IsComputerAccountName(name) || name.size() - 1 <= kMaxComputerName;
}

std::vector<DomainUserAccount> StoredDomainAccounts(DomainMembership const& domain)
{
    std::vector<DomainUserAccount> accounts;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAccountsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return accounts;
    std::vector<DomainUserAccount> found;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = 256;
        LONG const status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA)
            continue;
        if (status != ERROR_SUCCESS)
            break;
        std::wstring const accountName(name, length);
        HKEY entry = nullptr;
        if (RegOpenKeyExW(key, accountName.c_str(), 0, KEY_READ, &entry) != ERROR_SUCCESS)
            continue;
        std::optional<DWORD> const rid = AccountRid(entry);
        std::vector<std::wstring> groups = AccountGroups(entry);
        RegCloseKey(entry);
        if (rid && PlainAccountName(accountName) && !IsStandardName(accountName, domain) &&
            !IsStandardRid(*rid, domain))
            found.push_back({accountName, *rid, std::move(groups)});
    }
    RegCloseKey(key);
    // Two entries of one relative id would give one caller the other's SID:
    // neither counts.
    for (DomainUserAccount& account : found) {
        std::size_t sharing = 0;
        for (DomainUserAccount const& other : found)
            sharing += other.rid == account.rid ? 1 : 0;
        if (sharing == 1)
            accounts.push_back(std::move(account));
    }
    return accounts;
}

std::optional<Account> FindStoredAccountBySid(SidValue const& sid, DomainMembership const& domain)
{
    DWORD const rid = sid.subs.back();
    for (DomainUserAccount const& account : StoredDomainAccounts(domain))
        if (account.rid == rid)
            return Account{sid, account.name, domain.flatName, SidTypeUser};
    return std::nullopt;
}

std::optional<Account> FindStoredAccountByName(std::wstring const& name, DomainMembership const& domain)
{
    for (DomainUserAccount const& account : StoredDomainAccounts(domain))
        if (SameName(account.name, name))
            return Account{DomainRidSid(domain, account.rid), account.name, domain.flatName, SidTypeUser};
    return std::nullopt;
}

} // namespace platform::security

namespace platform {

LONG AddDomainAccount(DomainUserAccount const& account)
{
    std::optional<DomainMembership> const domain = CurrentDomain();
    if (!domain)
        return ERROR_NO_SUCH_DOMAIN;
    if (!security::PlainAccountName(account.name) || account.rid < security::kFirstAccountRid)
        return ERROR_INVALID_PARAMETER;
    for (std::wstring const& group : account.groups)
        if (group.empty() || group.find(L'\0') != std::wstring::npos || !security::GroupSidOf(group))
            return ERROR_INVALID_PARAMETER;
    if (security::IsStandardName(account.name, *domain) || security::IsStandardRid(account.rid, *domain))
        return ERROR_ALREADY_EXISTS;
    // Every entry, counted or not, holds its relative id: a second one would
    // take both out of use.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, security::kAccountsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        bool clash = false;
        for (DWORD index = 0; !clash; ++index) {
            wchar_t name[256];
            DWORD length = 256;
            LONG const status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_MORE_DATA)
                continue;
            if (status != ERROR_SUCCESS)
                break;
            std::wstring const other(name, length);
            HKEY entry = nullptr;
            if (security::SameName(other, account.name) ||
                RegOpenKeyExW(key, other.c_str(), 0, KEY_READ, &entry) != ERROR_SUCCESS)
                continue;
            clash = security::AccountRid(entry) == account.rid;
            RegCloseKey(entry);
        }
        RegCloseKey(key);
        if (clash)
            return ERROR_ALREADY_EXISTS;
    }
    RemoveDomainAccount(account.name);
    std::wstring const subKey = std::wstring(security::kAccountsKey) + L"\\" + account.name;
    LONG status = RegSetKeyValueW(HKEY_LOCAL_MACHINE, subKey.c_str(), L"Rid", REG_DWORD, &account.rid,
                                  sizeof account.rid);
    if (status != ERROR_SUCCESS)
        return status;
    std::vector<std::uint8_t> bytes;
    for (std::wstring const& group : account.groups) {
        std::vector<std::uint8_t> const text = ToUtf16LeBytes(group);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.insert(bytes.end(), {0, 0});
    }
    bytes.insert(bytes.end(), {0, 0});
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, subKey.c_str(), L"Groups", REG_MULTI_SZ, bytes.data(),
                           static_cast<DWORD>(bytes.size()));
}

LONG RemoveDomainAccount(std::wstring const& name)
{
    if (name.empty() || name.find(L'\\') != std::wstring::npos)
        return ERROR_INVALID_PARAMETER;
    LONG const status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(security::kAccountsKey) + L"\\" + name).c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

std::vector<DomainUserAccount> DomainAccounts()
{
    std::optional<DomainMembership> const domain = CurrentDomain();
    if (!domain)
        return {};
    return security::StoredDomainAccounts(*domain);
}

std::optional<PrincipalAccount> AccountOfPrincipal(std::string const& principal)
{
    std::optional<security::PrincipalName> const parsed = security::ParsePrincipal(principal);
    if (!parsed)
        return std::nullopt;
    std::optional<DomainMembership> const domain = CurrentDomain();
    if (!domain || !security::SameName(parsed->realm, domain->realm) || !security::ReadSid(domain->sid.data()))
        return std::nullopt;
    std::wstring name;
    if (parsed->components.size() == 1) {
        name = parsed->components.front();
    } else if (parsed->components.front() == L"host") {
        std::optional<std::wstring> const computer = security::ComputerOfHost(parsed->components.back(), *domain);
        if (!computer)
            return std::nullopt;
        name = *computer;
    } else {
        return std::nullopt;
    }
    if (!security::PlainAccountName(name))
        return std::nullopt;
    bool const computer = security::IsComputerAccountName(name);
    std::optional<security::SidValue> user;
    std::vector<std::wstring> groupTexts;
    if (computer && security::SameName(name, security::HostNetBiosName() + L"$")) {
        user = security::DomainRidSid(*domain, domain->computerRid);
    } else {
        for (DomainUserAccount const& account : security::StoredDomainAccounts(*domain)) {
            if (security::SameName(account.name, name)) {
                user = security::DomainRidSid(*domain, account.rid);
                groupTexts = account.groups;
                break;
            }
        }
    }
    if (!user)
        return std::nullopt;
    std::vector<security::SidValue> groups{
        security::DomainRidSid(*domain, computer ? security::kDomainComputersRid : security::kDomainUsersRid)};
    for (std::wstring const& text : groupTexts) {
        std::optional<security::SidValue> const group = security::GroupSidOf(text);
        if (group && *group != *user && std::find(groups.begin(), groups.end(), *group) == groups.end())
            groups.push_back(*group);
    }
    PrincipalAccount result{security::SidBytes(*user), {}};
    for (security::SidValue const& group : groups)
        result.groups.push_back(security::SidBytes(group));
    return result;
}

} // namespace platform
