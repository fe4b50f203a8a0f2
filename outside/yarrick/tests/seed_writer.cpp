#include "seed_writer.h"

#include <algorithm>
#include <map>
#include <set>

#include "names.h"
#include "property_codec.h"
#include "qe/base64.h"
#include "text.h"

namespace yarrick_test {

using Yarrick2::detail::ToUtf8;

std::string B64(std::string const& bytes)
{
    return qe::base64::Encode(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
}

namespace {

void Put(std::string& out, std::string const& attr, std::string const& value)
{
    // An empty value is written bare: LDIF has no base64 form for it.
    out += value.empty() ? attr + ":\n" : attr + ":: " + B64(value) + "\n";
}

std::string SidBytes(std::wstring const& sid)
{
    std::vector<std::uint8_t> const b = Yarrick2::detail::SidFromText(sid);
    return std::string(b.begin(), b.end());
}

std::string Partition(std::wstring const& id) { return "DC={" + ToUtf8(id) + "},DC=Vantorel-GC"; }

std::string Container(std::string const& dn, std::string const& cn)
{
    std::string out = "dn: " + dn + "\nobjectClass: yrkContainer\n";
    Put(out, "cn", cn);
    return out + "\n";
}

std::string Bytes(Yarrick2::ByteVector const& v) { return std::string(v.begin(), v.end()); }

} // namespace

std::string Guid(unsigned n)
{
    std::string g(16, '\0');
    for (int k = 0; k < 4; ++k)
        g[static_cast<std::size_t>(k)] = static_cast<char>(n >> (8 * k));
    g[15] = '\x5a';
    return g;
}

std::string ComputerLdif(SeedComputer const& c)
{
    std::vector<Yarrick2::detail::Rdn> rdns;
    Yarrick2::detail::ParseDn(c.dn, rdns);
    std::string out = "dn: " + c.dn + "\nobjectClass: computer\n";
    if (c.hostUid)
        out += "objectClass: yrkPeer\n";
    Put(out, "cn", rdns.front().value);
    if (!c.sid.empty())
        Put(out, "objectSid", SidBytes(c.sid));
    if (!c.guid.empty())
        Put(out, "objectGUID", c.guid);
    Put(out, "sAMAccountName", rdns.front().value + "$");
    if (!c.dnsName.empty())
        Put(out, "dNSHostName", c.dnsName);
    Put(out, "userAccountControl", std::to_string(c.uac));
    if (!c.description.empty())
        Put(out, "description", c.description);
    if (c.hostUid)
        Put(out, "yrkHostUid", std::to_string(*c.hostUid));
    return out + "\n";
}

std::string DomainLdif(SeedDirectory const& d)
{
    std::string out;
    for (auto const& [dn, guid] : d.domains) {
        std::vector<Yarrick2::detail::Rdn> rdns;
        Yarrick2::detail::ParseDn(dn, rdns);
        out += "dn: " + dn + "\nobjectClass: domainDNS\n";
        Put(out, "dc", rdns.front().value);
        if (!guid.empty())
            Put(out, "objectGUID", guid);
        out += "\n";
        out += "dn: cn=Computers," + dn + "\nobjectClass: container\ncn: Computers\n\n";
        out += "dn: cn=Users," + dn + "\nobjectClass: container\ncn: Users\n\n";
    }
    for (SeedOu const& ou : d.ous) {
        std::vector<Yarrick2::detail::Rdn> rdns;
        Yarrick2::detail::ParseDn(ou.dn, rdns);
        out += "dn: " + ou.dn + "\nobjectClass: organizationalUnit\nobjectClass: adObject\n";
        Put(out, "ou", rdns.front().value);
        Put(out, "objectGUID", ou.guid);
        out += "\n";
    }
    for (SeedComputer const& c : d.computers)
        out += ComputerLdif(c);
    for (SeedUser const& u : d.users) {
        std::vector<Yarrick2::detail::Rdn> rdns;
        Yarrick2::detail::ParseDn(u.dn, rdns);
        out += "dn: " + u.dn + "\nobjectClass: user\n";
        Put(out, "cn", rdns.front().value);
        Put(out, "sAMAccountName", u.sam);
        Put(out, "userPassword", u.password);
        out += "\n";
    }
    return out;
}

std::string RecordDn(SeedRecord const& r)
{
    return "CN=" + ToUtf8(r.sid) +
           (r.server ? ",CN=Zemora Servers,CN=Vantorel 5.0 Configuration," : ",CN=Computers,") +
           Partition(r.domainId);
}

std::string RecordLdif(SeedRecord const& r)
{
    std::string out = "dn: " + RecordDn(r) + "\nobjectClass: " + (r.server ? "yrkServer" : "yrkService") + "\n";
    Put(out, "cn", ToUtf8(r.sid));
    if (!r.parentId.empty())
        Put(out, "yrkParentId", ToUtf8(r.parentId));
    Put(out, "yrkMajorVersion", std::to_string(r.major));
    Put(out, "yrkMinorVersion", std::to_string(r.minor));
    Put(out, "yrkUsnCreated", std::to_string(r.usn));
    Put(out, "yrkUsnChanged", std::to_string(r.usn));
    for (auto const& [name, value] : r.properties) {
        Yarrick2::detail::PropertyDef const& def = Yarrick2::detail::FindProperty(name);
        Put(out, def.attribute, Yarrick2::detail::EncodeProperty(def, value));
    }
    return out + "\n";
}

std::string ConfigLdif(SeedDirectory const& d)
{
    long long top = 0;
    for (SeedSecurityDomain const& s : d.securityDomains)
        top = std::max(top, s.usn);
    for (SeedRecord const& r : d.records)
        top = std::max(top, r.usn);
    for (SeedKey const& k : d.keys)
        top = std::max(top, k.usn);
    std::string out = "dn: DC=Vantorel-GC\nobjectClass: domainDNS\nobjectClass: yrkUsnCounter\ndc: Vantorel-GC\n";
    Put(out, "yrkUsn", std::to_string(top));
    out += "\n" + Container("CN=Deleted Objects,DC=Vantorel-GC", "Deleted Objects");
    for (SeedSecurityDomain const& s : d.securityDomains) {
        std::string const p = Partition(s.id);
        out += "dn: " + p + "\nobjectClass: yrkSecurityDomain\n";
        Put(out, "dc", "{" + ToUtf8(s.id) + "}");
        Put(out, "yrkName", ToUtf8(s.name));
        Put(out, "yrkDisplayName", ToUtf8(s.displayName));
        Put(out, "yrkLdapPath", s.ldapPath);
        if (!s.parentId.empty())
            Put(out, "yrkParentId", ToUtf8(s.parentId));
        Put(out, "yrkKind", std::to_string(s.kind));
        if (!s.adminsSid.empty())
            Put(out, "yrkAdminsSid", ToUtf8(s.adminsSid));
        Put(out, "yrkSchemaMaster", ToUtf8(s.schemaMaster));
        if (!s.forestAdminsSid.empty())
            Put(out, "yrkForestAdminsSid", ToUtf8(s.forestAdminsSid));
        Put(out, "yrkDescription", "");
        Put(out, "yrkUsnCreated", std::to_string(s.usn));
        out += "\n";
        out += Container("CN=Vantorel 5.0 Configuration," + p, "Vantorel 5.0 Configuration");
        out += Container("CN=Zemora Servers,CN=Vantorel 5.0 Configuration," + p, "Zemora Servers");
        out += Container("CN=Computers," + p, "Computers");
        out += Container("CN=Containers," + p, "Containers");
        std::string keys = "dn: CN=CryptoKeys," + p + "\nobjectClass: yrkContainer\ncn: CryptoKeys\n";
        if (!s.activeKeyId.empty())
            Put(keys, "yrkActiveKeyId", ToUtf8(s.activeKeyId));
        out += keys + "\n";
    }
    for (SeedRecord const& r : d.records)
        out += RecordLdif(r);
    for (SeedContainerPolicies const& c : d.containerPolicies) {
        out += "dn: CN=" + ToUtf8(c.containerGuid) + ",CN=Containers," + Partition(c.domainId) +
               "\nobjectClass: yrkContainerLink\n";
        Put(out, "cn", ToUtf8(c.containerGuid));
        Put(out, "yrkPolicyList", Yarrick2::detail::EncodePolicies(c.policies));
        out += "\n";
    }
    for (SeedKey const& k : d.keys) {
        out += "dn: CN=" + ToUtf8(k.id) + ",CN=CryptoKeys," + Partition(k.domainId) + "\nobjectClass: yrkCryptoKey\n";
        Put(out, "cn", ToUtf8(k.id));
        Put(out, "yrkKeyId", ToUtf8(k.id));
        if (!k.previous.empty())
            Put(out, "yrkPreviousKeyId", ToUtf8(k.previous));
        Put(out, "yrkPublicCryptoKey", Bytes(k.record.publicCryptoKey));
        Put(out, "yrkPrivateCryptoKey", Bytes(k.record.privateCryptoKey));
        Put(out, "yrkPckSign", Bytes(k.record.pckSign));
        Put(out, "yrkPublicSignatureKey", Bytes(k.record.publicSignatureKey));
        Put(out, "yrkPrivateSignatureKey", Bytes(k.record.privateSignatureKey));
        Put(out, "yrkPskSign", Bytes(k.record.pskSign));
        Put(out, "yrkPskSelfSign", Bytes(k.record.pskSelfSign));
        Put(out, "yrkKeyLabel", ToUtf8(k.record.label));
        Put(out, "yrkKeyDate", std::to_string(k.record.date));
        std::string comment;
        for (wchar_t c : k.comment) {
            comment.push_back(static_cast<char>(c & 0xFF));
            comment.push_back(static_cast<char>((c >> 8) & 0xFF));
        }
        Put(out, "yrkKeyComment", comment);
        Put(out, "yrkUsnCreated", std::to_string(k.usn));
        out += "\n";
    }
    return out;
}

std::string KeysLdif()
{
    return "dn: o=Vantorel Recovery Keys\nobjectClass: organization\nobjectClass: yrkUsnCounter\n"
           "o: Vantorel Recovery Keys\n";
}

std::string KeysLdif(SeedDirectory const& d)
{
    long long top = 0;
    for (SeedRecoveryKey const& k : d.recoveryKeys)
        top = std::max(top, k.usn);
    std::string out = KeysLdif();
    Put(out, "yrkUsn", std::to_string(top));
    out += "\n";
    std::set<std::wstring> computers;
    for (SeedRecoveryKey const& k : d.recoveryKeys) {
        std::string const owner = "cn=" + ToUtf8(k.computer) + ",o=Vantorel Recovery Keys";
        if (computers.insert(k.computer).second) {
            out += "dn: " + owner + "\nobjectClass: yrkRecoveryComputer\n";
            Put(out, "cn", ToUtf8(k.computer));
            out += "\n";
        }
        Yarrick2::CRecoveryKeyRecord const& r = k.record;
        out += "dn: cn=" + ToUtf8(r.id) + "," + owner + "\nobjectClass: yrkRecoveryKey\n";
        Put(out, "cn", ToUtf8(r.id));
        Put(out, "yrkRkId", ToUtf8(r.id));
        Put(out, "yrkRkType", std::to_string(r.kind));
        auto text = [&](char const* attr, std::wstring const& v) {
            if (!v.empty())
                Put(out, attr, ToUtf8(v));
        };
        auto bytes = [&](char const* attr, Yarrick2::ByteVector const& v) {
            if (!v.empty())
                Put(out, attr, Bytes(v));
        };
        text("yrkRkSubsystem", r.subsystem);
        text("yrkRkBindId", r.bindId);
        text("yrkRkBindUniqueId", r.bindUniqueId);
        text("yrkRkBindName", r.bindName);
        bytes("yrkRkCryptoContainer", r.cryptoContainer);
        bytes("yrkRkPublicKey", r.publicKey);
        Put(out, "yrkRkTime", std::to_string(r.time));
        text("yrkRkCryptoKeyId", r.cryptoKeyId);
        if (!r.comment.empty()) {
            // UTF-16LE, characters beyond the basic plane as surrogate pairs.
            std::string le;
            auto unit = [&](std::uint32_t u) {
                le.push_back(static_cast<char>(u & 0xFF));
                le.push_back(static_cast<char>((u >> 8) & 0xFF));
            };
            for (wchar_t ch : r.comment) {
                auto const c = static_cast<std::uint32_t>(ch);
                if (c > 0xFFFF) {
                    unit(0xD800 + ((c - 0x10000) >> 10));
                    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    unit(c);
                }
            }
            Put(out, "yrkRkComment", le);
        }
        Put(out, "yrkUsnCreated", std::to_string(k.usn));
        Put(out, "yrkUsnChanged", std::to_string(k.usn));
        out += "\n";
    }
    return out;
}

std::string FederationLdif(SeedDirectory const& d)
{
    long long top = 0;
    for (SeedGate const& g : d.gates)
        top = std::max(top, g.usn);
    std::string out = "dn: o=Vantorel Federation\nobjectClass: organization\nobjectClass: yrkUsnCounter\n"
                      "o: Vantorel Federation\n";
    Put(out, "yrkUsn", std::to_string(top));
    out += "\n" + Container("CN=Gates,o=Vantorel Federation", "Gates") +
           Container("CN=Deleted Objects,o=Vantorel Federation", "Deleted Objects");
    for (SeedGate const& g : d.gates) {
        out += "dn: CN=" + ToUtf8(g.id) + ",CN=Gates,o=Vantorel Federation\nobjectClass: yrkGate\n";
        Put(out, "cn", ToUtf8(g.id));
        Put(out, "yrkGateMode", std::to_string(g.mode));
        Put(out, "yrkGateName", ToUtf8(g.name));
        Put(out, "yrkGateServerId", ToUtf8(g.serverId));
        Put(out, "yrkPartner", ToUtf8(g.partner));
        Put(out, "yrkPartnerPort", std::to_string(g.partnerPort));
        Put(out, "yrkPartnerSslPort", std::to_string(g.partnerSslPort));
        Put(out, "yrkPartnerSsl", g.partnerSsl ? "1" : "0");
        Put(out, "yrkPartnerWebPort", std::to_string(g.partnerWebPort));
        Put(out, "yrkGateUser", ToUtf8(g.user));
        Put(out, "yrkGatePassword", g.password);
        Put(out, "yrkSyncFromDn", ToUtf8(g.syncFromDn));
        Put(out, "yrkSyncToDn", ToUtf8(g.syncToDn));
        Put(out, "yrkPartialSyncSchedule", ToUtf8(g.partialSyncSchedule));
        Put(out, "yrkFullSyncSchedule", ToUtf8(g.fullSyncSchedule));
        if (g.syncUsn != 0 || g.syncTime != 0) {
            Put(out, "yrkGateSyncUsn", std::to_string(g.syncUsn));
            Put(out, "yrkGateSyncTime", std::to_string(g.syncTime));
        }
        if (g.delayedStart)
            Put(out, "yrkGateDelayedStart", "1");
        Put(out, "yrkUsnCreated", std::to_string(g.usn));
        Put(out, "yrkUsnChanged", std::to_string(g.usn));
        out += "\n";
    }
    return out;
}

} // namespace yarrick_test
