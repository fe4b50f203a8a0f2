#pragma once
// Makes the LDIF of a small directory from a description: an AD-shaped domain
// directory (domains, OUs, computers with SIDs, users) and the configuration
// store (security domains, servers, agents, keys). Every value is written in
// base64, so binary SIDs and empty texts go through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yarrick/types.h"

namespace yarrick_test {

struct SeedOu {
    std::string dn; // "ou=Sales,dc=alpha,dc=test"
    std::string guid; // 16 bytes
};

struct SeedComputer {
    std::string dn; // "cn=PC1,cn=Computers,dc=alpha,dc=test"
    std::wstring sid;
    std::string guid;
    std::string dnsName;
    std::uint32_t uac = 4096;
    std::string description;
    std::optional<unsigned> hostUid;
};

struct SeedUser {
    std::string dn;
    std::string sam;
    std::string password;
};

struct SeedSecurityDomain {
    std::wstring id;
    std::wstring name;
    std::wstring displayName;
    std::string ldapPath;
    std::wstring parentId;
    std::uint32_t kind = 1;
    std::wstring adminsSid;
    std::wstring schemaMaster;
    std::wstring forestAdminsSid;
    std::wstring activeKeyId;
    long long usn = 0;
};

struct SeedRecord {
    bool server = false;
    std::wstring domainId;
    std::wstring sid;
    std::wstring parentId;
    long long usn = 0;
    std::uint32_t major = 5;
    std::uint32_t minor = 0;
    Yarrick2::PropertyList properties;
};

struct SeedKey {
    std::wstring domainId;
    std::wstring id;
    std::wstring previous;
    Yarrick2::CCryptoKeyRecord record;
    std::wstring comment;
    long long usn = 0;
};

// A disk-encryption recovery key of a computer (its SID), with the number it
// was first stored under.
struct SeedRecoveryKey {
    std::wstring computer;
    Yarrick2::CRecoveryKeyRecord record;
    long long usn = 0;
};

// The policies of a directory container, by its GUID text, in one partition.
struct SeedContainerPolicies {
    std::wstring domainId;
    std::wstring containerGuid;
    Yarrick2::PolicyTemplateList policies;
};

// A federation gate (mode 1 has the id "_self").
struct SeedGate {
    std::wstring id;
    std::int32_t mode = 2;
    std::wstring name;
    std::wstring serverId;
    std::wstring partner;
    std::uint32_t partnerPort = 0;
    std::uint32_t partnerSslPort = 0;
    bool partnerSsl = false;
    std::uint32_t partnerWebPort = 0;
    std::wstring user;
    std::string password; // as the caller encrypted it
    std::wstring syncFromDn;
    std::wstring syncToDn;
    std::wstring partialSyncSchedule;
    std::wstring fullSyncSchedule;
    long long usn = 0;
    // The synchronisation state, written when either is not 0.
    long long syncUsn = 0;
    long long syncTime = 0;
    bool delayedStart = false;
};

struct SeedDirectory {
    std::string domainSuffix; // "dc=test"
    std::vector<std::pair<std::string, std::string>> domains; // (dn, guid) of each domainDNS entry
    std::vector<SeedOu> ous;
    std::vector<SeedComputer> computers;
    std::vector<SeedUser> users;
    std::vector<SeedSecurityDomain> securityDomains;
    std::vector<SeedRecord> records;
    std::vector<SeedKey> keys;
    std::vector<SeedContainerPolicies> containerPolicies;
    std::vector<SeedGate> gates;
    std::vector<SeedRecoveryKey> recoveryKeys;
};

// The LDIF of the domain directory, of the configuration store and of the
// federation. The stores' sequence counters start at the highest number the
// seed gave, so that seeded and written entries share one sequence.
std::string DomainLdif(SeedDirectory const& d);
std::string ConfigLdif(SeedDirectory const& d);
std::string FederationLdif(SeedDirectory const& d);
// The recovery-key database's suffix entry, with its sequence counter.
std::string KeysLdif();
// The same with the seed's recovery keys, one entry per computer above its
// keys; the counter starts at the highest number the keys gave.
std::string KeysLdif(SeedDirectory const& d);
// One entry's LDIF lines for ldapadd (a computer, a record).
std::string ComputerLdif(SeedComputer const& c);
std::string RecordLdif(SeedRecord const& r);

// The DN of a record.
std::string RecordDn(SeedRecord const& r);
// A GUID's 16 bytes made from a number.
std::string Guid(unsigned n);
// Base64 of bytes.
std::string B64(std::string const& bytes);

} // namespace yarrick_test
