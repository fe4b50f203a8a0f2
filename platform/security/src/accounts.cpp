#include "accounts.h"

#include "platform/account_store.h"
#include "well_known_table.h"

namespace platform::security {

namespace {

std::optional<SidValue> DomainSidValue(DomainMembership const& domain) { return ReadSid(domain.sid.data()); }

std::wstring ComputerAccountName() { return HostNetBiosName() + L"$"; }

std::optional<Account> FromWellKnown(SidValue const& sid)
{
    for (WellKnownAccount const& account : WellKnownAccounts())
        if (account.Sid() == sid)
            return Account{sid, account.name, account.domain, account.use};
    return std::nullopt;
}

std::optional<Account> FromMachine(SidValue const& sid)
{
    SidValue const machine = MachineSidValue();
    std::wstring const computer = HostNetBiosName();
    if (sid == machine)
        return Account{sid, computer, computer, SidTypeDomain};
    if (!InDomain(sid, machine))
        return std::nullopt;
    DWORD const rid = sid.subs.back();
    if (rid >= kGroupRidBase) {
        if (std::optional<HostAccount> const group = HostGroupById(static_cast<gid_t>(rid - kGroupRidBase)))
            return Account{sid, group->name, computer, SidTypeAlias};
    } else if (rid >= kUserRidBase) {
        if (std::optional<HostAccount> const user = HostUserById(static_cast<uid_t>(rid - kUserRidBase)))
            return Account{sid, user->name, computer, SidTypeUser};
    }
    return std::nullopt;
}

std::optional<Account> FromDomain(SidValue const& sid)
{
    std::optional<DomainMembership> const domain = CurrentDomain();
    if (!domain)
        return std::nullopt;
    std::optional<SidValue> const domainSid = DomainSidValue(*domain);
    if (!domainSid)
        return std::nullopt;
    if (sid == *domainSid)
        return Account{sid, domain->flatName, domain->flatName, SidTypeDomain};
    if (!InDomain(sid, *domainSid))
        return std::nullopt;
    DWORD const rid = sid.subs.back();
    if (rid == domain->computerRid)
        return Account{sid, ComputerAccountName(), domain->flatName, SidTypeUser};
    for (DomainAccount const& account : StandardDomainAccounts())
        if (account.rid == rid)
            return Account{sid, account.name, domain->flatName, account.use};
    return FindStoredAccountBySid(sid, *domain);
}

SidValue WithRid(SidValue value, DWORD rid)
{
    value.subs.push_back(rid);
    return value;
}

} // namespace

std::optional<Account> FindAccountBySid(SidValue const& sid)
{
    if (std::optional<Account> found = FromWellKnown(sid))
        return found;
    if (std::optional<Account> found = FromMachine(sid))
        return found;
    return FromDomain(sid);
}

std::optional<Account> FindAccountByName(std::wstring const& accountName)
{
    std::optional<std::wstring> qualifier;
    std::wstring name = accountName;
    if (std::size_t const slash = accountName.find(L'\\'); slash != std::wstring::npos) {
        qualifier = accountName.substr(0, slash);
        name = accountName.substr(slash + 1);
    }
    if (name.empty())
        return std::nullopt;
    auto const qualifies = [&qualifier](std::wstring const& domain) {
        return !qualifier || SameName(*qualifier, domain);
    };

    // Windows' order: the fixed names, the builtin domain, this machine, then its domain.
    for (WellKnownAccount const& account : WellKnownAccounts())
        if (SameName(name, account.name) && qualifies(account.domain))
            return Account{account.Sid(), account.name, account.domain, account.use};

    std::wstring const computer = HostNetBiosName();
    if (qualifies(computer)) {
        SidValue const machine = MachineSidValue();
        if (!qualifier && SameName(name, computer))
            return Account{machine, computer, computer, SidTypeDomain};
        // Ids outside the mapping have no SID and are passed over.
        if (std::optional<HostAccount> const user = HostUserByName(name)) {
            if (user->id <= 0x7FFFFFFFu - kUserRidBase)
                return Account{WithRid(machine, kUserRidBase + static_cast<DWORD>(user->id)), user->name, computer,
                               SidTypeUser};
        }
        if (std::optional<HostAccount> const group = HostGroupByName(name)) {
            if (group->id <= 0x7FFFFFFFu)
                return Account{WithRid(machine, kGroupRidBase + static_cast<DWORD>(group->id)), group->name,
                               computer, SidTypeAlias};
        }
    }

    std::optional<DomainMembership> const domain = CurrentDomain();
    if (!domain)
        return std::nullopt;
    std::optional<SidValue> const domainSid = DomainSidValue(*domain);
    if (!domainSid || (qualifier && !SameName(*qualifier, domain->flatName) && !SameName(*qualifier, domain->dnsName)))
        return std::nullopt;
    if (!qualifier && (SameName(name, domain->flatName) || SameName(name, domain->dnsName)))
        return Account{*domainSid, domain->flatName, domain->flatName, SidTypeDomain};
    if (SameName(name, ComputerAccountName()))
        return Account{WithRid(*domainSid, domain->computerRid), ComputerAccountName(), domain->flatName,
                       SidTypeUser};
    for (DomainAccount const& account : StandardDomainAccounts())
        if (SameName(name, account.name))
            return Account{WithRid(*domainSid, account.rid), account.name, domain->flatName, account.use};
    return FindStoredAccountByName(name, *domain);
}

} // namespace platform::security
