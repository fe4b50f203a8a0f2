#pragma once
// The accounts this machine knows, in the three places Windows has them:
//
// - The well-known SIDs with their fixed names: "NT AUTHORITY\SYSTEM"
//   (S-1-5-18), "Everyone" (S-1-1-0, no domain), "BUILTIN\Administrators"
//   (S-1-5-32-544), the mandatory labels and the others of well_known_sid.h.
//
// - The machine's own account domain, named after the computer's NetBIOS name
//   (computer_name.h). Its SID, S-1-5-21-a-b-c with three random values, is made
//   once per machine root and kept in the file "security/machine_sid" below it.
//   Its accounts are the host's users and groups (the passwd and group
//   databases, whatever the name service switch serves):
//     user uid  -> relative id 1000 + uid          (uid up to 0x7FFFFC17), SidTypeUser
//     group gid -> relative id 0x80000000 + gid    (gid up to 0x7FFFFFFF), SidTypeAlias
//   so root is <machine SID>-1000 and its group <machine SID>-2147483648. The
//   domain's own SID names the domain (SidTypeDomain). A name is looked for
//   among the users before the groups, so a group that shares its name with a
//   user (as most private groups do) is reached by its SID only; bare names are
//   looked for among the well-known and builtin names first, so the host group
//   "users" is "<COMPUTER>\users" while "Users" alone is "BUILTIN\Users".
//
// - A domain this machine is a member of, when one is configured: the registry
//   key HKEY_LOCAL_MACHINE\SOFTWARE\Velix\Platform\Domain with the REG_SZ values
//     "Name"                     the domain's flat (NetBIOS) name; no domain without it
//     "DnsName"                  its DNS name; default the flat name in lower case
//     "Sid"                      its SID, "S-1-5-21-x-y-z"; default derived from the DNS name
//     "DomainController"         the DNS name of its controller; default "dc." + DNS name
//     "DomainControllerAddress"  the controller's address; default "127.0.0.1"
//     "GlobalCatalog"            the DNS name of the controller named when a
//                                global catalog is required; default the
//                                DomainController
//   and the REG_DWORD "ComputerRid", the relative id of this computer's account
//   "<COMPUTER>$" in the domain (default 1000). The domain then answers for its
//   own SID, for that computer account and for its standard accounts and groups
//   (Administrator 500, Guest 501, krbtgt 502, Domain Admins 512, Domain Users
//   513, Domain Guests 514, Domain Computers 515, Domain Controllers 516, Cert
//   Publishers 517, Schema Admins 518, Enterprise Admins 519, Group Policy
//   Creator Owners 520, RAS and IAS Servers 553). The setting is read on every
//   call, so joining or leaving takes effect at once.
//
//   Further accounts of the domain, its users and its other computers, are
//   subkeys of that key, Accounts\<name>, with the REG_DWORD "Rid" (1000 or
//   more) and the REG_MULTI_SZ "Groups": the groups the account is a member
//   of besides its standard one, each a SID text or an account name as
//   LookupAccountNameW takes it (a local group such as "S-1-5-32-544",
//   BUILTIN\Administrators, too: a domain user made a member of this
//   machine's administrators holds that SID in its tokens here). A name
//   ending in '$' is a computer's account. They are found by name and by SID
//   (SidTypeUser) after the standard accounts; an entry whose name or
//   relative id is that of a standard account or of this computer's own
//   account is passed over (AddDomainAccount refuses to write one).
//
//   The domain's Kerberos realm is the REG_SZ "Realm" of the Domain key,
//   default its DNS name in capitals. AccountOfPrincipal maps an
//   authenticated principal of that realm to its account:
//     user@REALM                        -> DOMAIN\user, with Domain Users (513)
//     NAME$@REALM, host/name@REALM,
//     host/name.<DNS name>@REALM         -> DOMAIN\NAME$, with Domain Computers (515)
//   each with the "Groups" of its entry (this computer's own account has
//   none); the realm and the names compare without regard to case, and a
//   host's name is its computer's as a NetBIOS name (its first label in
//   capitals, cut to 15 characters). Nothing for another realm, another instance than host/, an
//   account the domain does not hold (its standard accounts included: they
//   have no principal here), or a principal that is not in plain form (an
//   escaped '@' or '/', an empty part, a NUL byte, a control character).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/sid.h"

namespace platform {

inline constexpr DWORD kUserRidBase = 1000;
inline constexpr DWORD kGroupRidBase = 0x80000000u;

// The binary SID of this machine's account domain, made on first use.
std::vector<BYTE> MachineDomainSid();

// The SIDs of a host user or group; empty when the id lies outside the mapping.
// The id need not exist in the host's databases.
std::vector<BYTE> UserSid(uid_t uid);
std::vector<BYTE> GroupSid(gid_t gid);
// The host ids behind SIDs of the machine domain.
std::optional<uid_t> UidFromSid(PSID sid);
std::optional<gid_t> GidFromSid(PSID sid);

// The configured domain membership, with the defaults filled in.
struct DomainMembership {
    std::wstring flatName;
    std::wstring dnsName;
    std::vector<BYTE> sid;
    std::wstring controller;
    std::wstring globalCatalog;
    std::wstring controllerAddress;
    DWORD computerRid = 1000;
    std::wstring realm;
};
std::optional<DomainMembership> CurrentDomain();

// Writes the setting above (only the flat and DNS names; the rest keeps its
// defaults unless the values are set as well). Returns the registry's code.
LONG JoinDomain(std::wstring const& flatName, std::wstring const& dnsName);
// Removes the setting; ERROR_SUCCESS also when there was none.
LONG LeaveDomain();

// An account of the domain beyond its standard ones, as the Accounts subkey
// holds it.
struct DomainUserAccount {
    std::wstring name;
    DWORD rid = 0;
    std::vector<std::wstring> groups;
};
// Writes or replaces the account (by name, without regard to case).
// ERROR_NO_SUCH_DOMAIN when no domain is joined; ERROR_INVALID_PARAMETER for
// a name that is no plain account name, a relative id below 1000 or a group
// that names no group; ERROR_ALREADY_EXISTS when the name or the relative id
// is that of a standard account, of this computer's account or of another
// account. Else the registry's code.
LONG AddDomainAccount(DomainUserAccount const& account);
// ERROR_SUCCESS also when there was none.
LONG RemoveDomainAccount(std::wstring const& name);
// The accounts that count, in the registry's order.
std::vector<DomainUserAccount> DomainAccounts();

// The account of an authenticated Kerberos principal (UTF-8, "user@REALM"),
// as described above: its SID and the SIDs of the groups the domain gives
// it, in that order (the standard group first). A group of "Groups" that no
// longer names anything is left out.
struct PrincipalAccount {
    std::vector<BYTE> user;
    std::vector<std::vector<BYTE>> groups;
};
std::optional<PrincipalAccount> AccountOfPrincipal(std::string const& principal);

// Text form helpers for SIDs in memory.
std::wstring SidToString(PSID sid);
// An empty vector when the text is no SID.
std::vector<BYTE> SidFromString(std::wstring const& text);

} // namespace platform
