// Prepares a machine root (VELIX_ROOT) for a full server run by
// scripts/full-server: the parts that live in the platform's own stores.
//
//   full_server_prepare seed FOLDER SECURITY_DOMAIN [--name NAME] [--computer-rid N]
//                            [--parent NAME SID CERTIFICATE] [--child NAME RID]
//                            [--console-sddl SDDL] [--agent NAME RID]...
//     joins the domain ALPHA (alpha.test), writes the directory's seed into
//     FOLDER/seed-{domain,config,federation,keys}.ldif with this computer as
//     the one server of the security domain (and an empty recovery-key store), and prints COMPUTER_SID=<sid> and
//     HOST=<its DNS name>. --name names this computer in the directory
//     (default SRV, DNS name srv.alpha.test); --computer-rid is the relative
//     id of its domain account (default 1000), so that two machine roots on
//     one host are two computers. --parent makes this server the child of
//     another: that computer (NAME, SID) and its server record, with the
//     certificate its web front presents (a DER file), stand in the seed and
//     this server's record is below it. --child makes this server the parent
//     of the computer NAME whose domain account has the relative id RID: that
//     computer and its server record below this one stand in the seed, and
//     CHILD_SID=<its SID> is printed. --agent (again for each) registers
//     the agent computer NAME whose domain account has the relative id RID
//     directly below this server, and prints AGENT_SID=<its SID>.
//     --child-agent NAME RID (again for each; with --child) registers the
//     agent computer NAME below the child, as one domain's directory holds
//     the agents of every server of it, and prints CHILD_AGENT_SID=<its SID>.
//     --unit NAME puts the organisational unit ou=NAME,dc=alpha,dc=test into
//     the domain with every --agent's computer in it (the unit whose
//     policies reach them), and prints UNIT=<its object GUID as a text>.
//     --console-sddl gives this server's
//     record the security descriptor (SDDL) that grants consoles their
//     rights.
//     --computer NAME RID (again for each) puts the computer NAME whose
//     domain account has the relative id RID into the domain, an account
//     without any record of the security domain (an agent not registered
//     yet), and prints DOMAIN_COMPUTER_SID=<its SID>. --crypto-key gives
//     the security domain an active crypto key, whose id it prints as
//     CRYPTO_KEY=<id>, for callers that ask the server for its keys.
//   full_server_prepare finish HOST PORT LDAP_URL [TRACE_FOLDER [INSTALL_FOLDER]]
//     points the directory name HOST:PORT at LDAP_URL, records the server's
//     install folder INSTALL_FOLDER (a Windows path, default C:\Srv\) as
//     "VelixServerInstallDir", and turns the server's trace on into
//     TRACE_FOLDER (a Windows path, default C:\traces), and the web
//     extension's beside it, each line with its time; prints
//     TRACE=<host path of the trace file> and WEB_TRACE=<the extension's>.
//   full_server_prepare controller LDAP_URL
//     points the controller of the joined domain (as DsGetDcNameW names it,
//     on port 389) at LDAP_URL, for the lookups that go to the domain
//     controller itself (a computer's name by its SID).
//   full_server_prepare hostpath WINDOWS_PATH
//     prints the host path of a Windows path of the machine root.
//   full_server_prepare folders INSTALL_FOLDER
//     makes the temporary, archive and repository folders that
//     INSTALL_FOLDER\ServerConfig.xml names, read as the server reads them
//     (its defaults below INSTALL_FOLDER for those it does not name), and
//     prints FOLDER=<the Windows path> for each.
//   full_server_prepare realm REALM
//     makes REALM the Kerberos realm of the joined domain (its REG_SZ "Realm").
//   full_server_prepare account NAME [--rid N] [--group GROUP]... | account NAME --remove
//     adds (or replaces) the account NAME of the joined domain, a user or,
//     ending in '$', a computer, a member of each GROUP (a SID text such as
//     S-1-5-32-544, the machine's administrators, or a group's name), with
//     the relative id N (default the first free one from 1100 on), and
//     prints SID=<its SID>; --remove removes it.
//   full_server_prepare certificate NAME OUT
//     writes the DER of the machine's certificate of the subject name NAME
//     (the server makes its own at start) to the host file OUT, for a caller
//     that encrypts for the server.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/account_store.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/security_descriptor.h"
#include "platform/utf16.h"
#include "saffen/settings.h"
#include "server_directory.h"
#include "tiberan/certificate_service.h"
#include "yarrick/endpoint_map.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: full_server_prepare seed FOLDER SECURITY_DOMAIN [--name NAME] [--computer-rid N]"
                         " [--parent NAME SID CERTIFICATE] [--child NAME RID] [--console-sddl SDDL] [--agent NAME RID]..."
                         " [--child-agent NAME RID]..."
                         " [--unit NAME] [--computer NAME RID]... [--crypto-key]"
                         " | finish HOST PORT LDAP_URL [TRACE_FOLDER [INSTALL_FOLDER]]"
                         " | controller LDAP_URL | hostpath WINDOWS_PATH | folders INSTALL_FOLDER | realm REALM"
                         " | account NAME [--rid N] [--group GROUP]... | account NAME --remove"
                         " | certificate NAME OUT\n");
    return 2;
}

bool SetText(std::wstring const& key, wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0});
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, bytes.data(),
                           static_cast<DWORD>(bytes.size())) == 0;
}

bool SetNumber(std::wstring const& key, wchar_t const* name, DWORD value)
{
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value) == 0;
}

struct SeedOptions {
    std::string name = "SRV";
    DWORD computerRid = 1000;
    std::string parentName;
    std::wstring parentSid;
    std::string parentCertificate;
    std::string childName;
    DWORD childRid = 0;
    std::wstring consoleSddl;
    std::vector<std::pair<std::string, DWORD>> agents;
    std::vector<std::pair<std::string, DWORD>> childAgents;
    std::string unit;
    std::vector<std::pair<std::string, DWORD>> computers;
    bool cryptoKey = false;
};

// The id of the security domain's key that --crypto-key seeds.
constexpr wchar_t kCryptoKeyId[] = L"{C0000000-0000-4000-8000-0000000000c1}";

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool PlainName(std::string const& name)
{
    if (name.empty() || name.size() > 15) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
            return false;
        }
    }
    return true;
}

// A relative id of an ordinary account: from 1000 on.
bool Rid(std::string const& text, DWORD& rid)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long const value = std::stoul(text);
    rid = static_cast<DWORD>(value);
    return value >= 1000;
}

yarrick_test::SeedComputer Computer(std::string const& name, std::wstring const& sid, unsigned guid)
{
    return {"cn=" + name + ",cn=Computers,dc=alpha,dc=test", sid, yarrick_test::Guid(guid),
            Lower(name) + ".alpha.test", 532480, "", std::nullopt};
}

char const* AccountRefusal(LONG code);

// A computer of the domain (a child server, an agent) as an account of its
// own, NAME$ with the relative id of its SID.
bool AddComputerAccount(std::string const& name, DWORD rid)
{
    LONG const code = platform::AddDomainAccount({as_wstring(name) + L"$", rid, {}});
    if (code != ERROR_SUCCESS) {
        std::fprintf(stderr, "full_server_prepare: the account %s$ refused: %s\n", name.c_str(), AccountRefusal(code));
        return false;
    }
    return true;
}

int Seed(std::string const& folder, std::wstring const& securityDomain, SeedOptions const& options)
{
    if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS ||
        !SetNumber(L"SOFTWARE\\Velix\\Platform\\Domain", L"ComputerRid", options.computerRid)) {
        std::fprintf(stderr, "full_server_prepare: the domain cannot be joined\n");
        return 1;
    }
    yarrick_test::SeedDirectory d = halcyra_test::ServerSeed(securityDomain);
    std::wstring const selfSid = d.records.front().sid;
    yarrick_test::SeedComputer& computer = d.computers.front();
    unsigned const uid = *computer.hostUid;
    computer = Computer(options.name, selfSid, 100);
    computer.hostUid = uid;
    std::string const host = computer.dnsName;
    d.securityDomains.front().schemaMaster = as_wstring(host);
    if (!options.consoleSddl.empty()) {
        std::vector<BYTE> const descriptor = platform::SecurityDescriptorFromSddl(options.consoleSddl);
        d.records.front().properties.push_back(
            {L"SecurityDescriptor", Yarrick2::Box(Yarrick2::ByteVector(descriptor.begin(), descriptor.end()))});
    }
    if (!options.parentName.empty()) {
        yarrick_test::SeedRecord parent{true, securityDomain, options.parentSid, L"", 9};
        std::ifstream in(options.parentCertificate, std::ios::binary);
        Yarrick2::ByteVector const certificate{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (certificate.empty()) {
            std::fprintf(stderr, "full_server_prepare: no certificate in %s\n", options.parentCertificate.c_str());
            return 1;
        }
        parent.properties = {{L"ServerCertificate", Yarrick2::Box(certificate)}};
        d.computers.push_back(Computer(options.parentName, options.parentSid, 101));
        d.records.front().parentId = options.parentSid;
        d.records.push_back(parent);
    }
    if (!options.childName.empty()) {
        // The child's account is one of this domain, as this computer's is.
        std::wstring const child = selfSid.substr(0, selfSid.rfind(L'-') + 1) + std::to_wstring(options.childRid);
        d.computers.push_back(Computer(options.childName, child, 102));
        d.records.push_back({true, securityDomain, child, selfSid, 11});
        // Its account, for the token of its authenticated requests.
        if (!AddComputerAccount(options.childName, options.childRid)) {
            return 1;
        }
        std::printf("CHILD_SID=%s\n", as_string(child).c_str());
    }
    // Agents of this domain, below this server; their computers' guids
    // follow those of the servers.
    unsigned agentGuid = 200;
    // The unit's guid follows the agents' (at most 200 of them).
    constexpr unsigned kUnitGuid = 400;
    if (!options.unit.empty()) {
        d.ous.push_back({"ou=" + options.unit + ",dc=alpha,dc=test", yarrick_test::Guid(kUnitGuid)});
    }
    for (auto const& [name, rid] : options.agents) {
        std::wstring const agent = selfSid.substr(0, selfSid.rfind(L'-') + 1) + std::to_wstring(rid);
        d.computers.push_back(Computer(name, agent, agentGuid++));
        if (!options.unit.empty()) {
            d.computers.back().dn = "cn=" + name + ",ou=" + options.unit + ",dc=alpha,dc=test";
        }
        d.records.push_back({false, securityDomain, agent, selfSid, 12});
        if (!AddComputerAccount(name, rid)) {
            return 1;
        }
        std::printf("AGENT_SID=%s\n", as_string(agent).c_str());
    }
    for (auto const& [name, rid] : options.childAgents) {
        std::wstring const prefix = selfSid.substr(0, selfSid.rfind(L'-') + 1);
        std::wstring const agent = prefix + std::to_wstring(rid);
        d.computers.push_back(Computer(name, agent, agentGuid++));
        d.records.push_back({false, securityDomain, agent, prefix + std::to_wstring(options.childRid), 12});
        std::printf("CHILD_AGENT_SID=%s\n", as_string(agent).c_str());
    }
    // Computers of the domain that no record names yet; their guids follow
    // the agents'.
    for (auto const& [name, rid] : options.computers) {
        std::wstring const computerSid = selfSid.substr(0, selfSid.rfind(L'-') + 1) + std::to_wstring(rid);
        d.computers.push_back(Computer(name, computerSid, agentGuid++));
        d.computers.back().uac = 4096; // a workstation's account
        if (!AddComputerAccount(name, rid)) {
            return 1;
        }
        std::printf("DOMAIN_COMPUTER_SID=%s\n", as_string(computerSid).c_str());
    }
    if (options.cryptoKey) {
        // Key material of no real use: the server hands out the public
        // halves as they stand and checks none of them at start.
        auto const bytes = [](std::string const& text) { return Yarrick2::ByteVector(text.begin(), text.end()); };
        Yarrick2::CCryptoKeyRecord key;
        key.publicCryptoKey = bytes("public crypto key");
        key.privateCryptoKey = bytes("private crypto key");
        key.pckSign = bytes("public crypto key signature");
        key.publicSignatureKey = bytes("public signature key");
        key.privateSignatureKey = bytes("private signature key");
        key.pskSign = bytes("public signature key signature");
        key.pskSelfSign = bytes("public signature key self-signature");
        key.label = L"full server";
        key.date = 133000000000000000LL;
        d.securityDomains.front().activeKeyId = kCryptoKeyId;
        d.keys.push_back({securityDomain, kCryptoKeyId, L"", key, L"", 3});
        std::printf("CRYPTO_KEY=%s\n", as_string(kCryptoKeyId).c_str());
    }
    // This server's own gate, of no federation yet; the server owns it, so
    // that its synchronisation fills the copies a partner reads.
    yarrick_test::SeedGate self;
    self.id = L"_self";
    self.mode = 1;
    self.name = L"gate _self";
    self.serverId = selfSid;
    self.partner = L"partner.test";
    self.partnerPort = 3890;
    self.usn = 2;
    d.gates = {self};
    std::string const base = folder + "/seed";
    std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
    std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
    std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
    std::ofstream(base + "-keys.ldif") << yarrick_test::KeysLdif(d);
    if (!options.unit.empty()) {
        // As the directory's objectGUID reads as a text: its first four bytes
        // little-endian, the last one that of every seed guid.
        std::printf("UNIT={%08x-0000-0000-0000-00000000005a}\n", kUnitGuid);
    }
    std::printf("COMPUTER_SID=%s\nHOST=%s\n", as_string(selfSid).c_str(), host.c_str());
    return 0;
}

int Finish(std::wstring const& host, std::string const& port, std::wstring const& url, std::wstring const& folder,
           std::wstring const& install)
{
    if (Yarrick2::SetEndpoint(host, static_cast<std::uint32_t>(std::stoul(port)), url) != 0) {
        std::fprintf(stderr, "full_server_prepare: the directory endpoint cannot be set\n");
        return 1;
    }
    // Where an installed server's tools (the certificate library's
    // publication) find its "ServerConfig.xml".
    if (!SetText(L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server", L"VelixServerInstallDir", install)) {
        std::fprintf(stderr, "full_server_prepare: the install directory cannot be recorded\n");
        return 1;
    }
    std::wstring const traceKey = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    if (!SetText(traceKey, L"TracePath", folder) || !SetNumber(traceKey + L"\\Halcyra", L"EnableMask", 0x0E) ||
        !SetNumber(traceKey + L"\\Halcyra", L"ParamsMask", 0x101) ||
        // The extension's trace tells which answer a failed request got, and
        // its times place that against the server's own trace.
        !SetNumber(traceKey + L"\\ZEMIAPIExt", L"EnableMask", 0x0E) ||
        !SetNumber(traceKey + L"\\ZEMIAPIExt", L"ParamsMask", 0x1501)) {
        std::fprintf(stderr, "full_server_prepare: the trace settings cannot be written\n");
        return 1;
    }
    std::printf("TRACE=%s\nWEB_TRACE=%s\n", platform::HostPathFromWindows(folder + L"\\Halcyra.log").c_str(),
                platform::HostPathFromWindows(folder + L"\\ZEMIAPIExt.log").c_str());
    return 0;
}

int PointController(std::wstring const& url)
{
    std::optional<platform::DomainMembership> const domain = platform::CurrentDomain();
    if (!domain || domain->controller.empty()) {
        std::fprintf(stderr, "full_server_prepare: the machine root is joined to no domain (prepare it first)\n");
        return 1;
    }
    if (url.empty() || Yarrick2::SetEndpoint(domain->controller, 389, url) != 0) {
        std::fprintf(stderr, "full_server_prepare: the controller's endpoint cannot be set\n");
        return 1;
    }
    return 0;
}

int SetRealm(std::string const& realm)
{
    if (realm.empty() || realm.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") !=
                             std::string::npos) {
        return Usage();
    }
    if (!platform::CurrentDomain() || !SetText(L"SOFTWARE\\Velix\\Platform\\Domain", L"Realm", as_wstring(realm))) {
        std::fprintf(stderr, "full_server_prepare: the realm cannot be set (is the root prepared?)\n");
        return 1;
    }
    return 0;
}

char const* AccountRefusal(LONG code)
{
    switch (code) {
    case ERROR_NO_SUCH_DOMAIN:
        return "the machine root is joined to no domain (prepare it first)";
    case ERROR_ALREADY_EXISTS:
        return "the name or the relative id is that of another account";
    case ERROR_INVALID_PARAMETER:
        return "not a plain account name, a relative id below 1000, or a group that names no group";
    default:
        return "the registry refused it";
    }
}

int Account(std::vector<std::string> const& args)
{
    std::wstring const name = as_wstring(args[1]);
    if (args.size() == 3 && args[2] == "--remove") {
        return platform::RemoveDomainAccount(name) == ERROR_SUCCESS ? 0 : 1;
    }
    platform::DomainUserAccount account{name, 0, {}};
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--rid" && i + 1 < args.size()) {
            if (!Rid(args[++i], account.rid)) {
                return Usage();
            }
        } else if (args[i] == "--group" && i + 1 < args.size() && !args[i + 1].empty()) {
            account.groups.push_back(as_wstring(args[++i]));
        } else {
            return Usage();
        }
    }
    std::optional<platform::DomainMembership> const domain = platform::CurrentDomain();
    // An account added again keeps its relative id; a new one takes the
    // first free one.
    if (account.rid == 0 && domain) {
        std::vector<platform::DomainUserAccount> const others = platform::DomainAccounts();
        for (platform::DomainUserAccount const& other : others) {
            if (Lower(as_string(other.name)) == Lower(args[1])) {
                account.rid = other.rid;
            }
        }
        for (DWORD candidate = 1100; account.rid == 0; ++candidate) {
            bool taken = candidate == domain->computerRid;
            for (platform::DomainUserAccount const& other : others) {
                taken = taken || other.rid == candidate;
            }
            if (!taken) {
                account.rid = candidate;
            }
        }
    }
    LONG const code = platform::AddDomainAccount(account);
    if (code != ERROR_SUCCESS) {
        std::fprintf(stderr, "full_server_prepare: account %s refused: %s\n", args[1].c_str(), AccountRefusal(code));
        return 1;
    }
    std::printf("SID=%s-%u\n", as_string(platform::SidToString(const_cast<BYTE*>(domain->sid.data()))).c_str(),
                static_cast<unsigned>(account.rid));
    return 0;
}

// The folders a server installed in INSTALL reads from its configuration:
// the server spools every attached file into the temporary one, so each
// must be there before its first request.
int MakeFolders(std::wstring install)
{
    if (install.empty() || install.back() != L'\\') {
        install += L'\\';
    }
    xml::pdocument document;
    if (!document.load_xml(as_string(install + L"ServerConfig.xml"))) {
        std::fprintf(stderr, "full_server_prepare: %s cannot be read\n", as_string(install + L"ServerConfig.xml").c_str());
        return 1;
    }
    Halcyra::setting::CDirectorySetting directories;
    directories.SetInstallDirectory(install);
    directories.ReadSettings(document);
    for (std::wstring const& folder : {directories.GetTempDirectory(), directories.GetArchiveDirectory(),
                                       directories.GetRepositoryDirectory()}) {
        std::string const host = platform::HostPathFromWindows(folder);
        std::error_code error;
        std::filesystem::create_directories(host, error);
        if (host.empty() || !std::filesystem::is_directory(host)) {
            std::fprintf(stderr, "full_server_prepare: the folder %s cannot be made: %s\n", as_string(folder).c_str(),
                         error.message().c_str());
            return 1;
        }
        std::printf("FOLDER=%s\n", as_string(folder).c_str());
    }
    return 0;
}

int Certificate(std::string const& name, std::string const& out)
{
    std::vector<unsigned char> const der = Tiberan::CCertificateService(nullptr).GetCertificate(as_wstring(name));
    if (der.empty()) {
        std::fprintf(stderr, "full_server_prepare: no certificate %s in the machine's store\n", name.c_str());
        return 1;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(der.data()), static_cast<std::streamsize>(der.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "full_server_prepare: %s cannot be written\n", out.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("VELIX_ROOT") == nullptr) {
        std::fprintf(stderr, "full_server_prepare: VELIX_ROOT names no machine root\n");
        return 2;
    }
    try {
        std::vector<std::string> const args(argv + 1, argv + argc);
        if (args.size() >= 3 && args[0] == "seed") {
            SeedOptions options;
            for (std::size_t i = 3; i < args.size(); ++i) {
                if (args[i] == "--name" && i + 1 < args.size() && PlainName(args[i + 1])) {
                    options.name = args[++i];
                } else if (args[i] == "--computer-rid" && i + 1 < args.size()) {
                    if (!Rid(args[++i], options.computerRid)) {
                        return Usage();
                    }
                } else if (args[i] == "--child" && i + 2 < args.size() && PlainName(args[i + 1])) {
                    options.childName = args[i + 1];
                    if (!Rid(args[i + 2], options.childRid)) {
                        return Usage();
                    }
                    i += 2;
                } else if (args[i] == "--agent" && i + 2 < args.size() && PlainName(args[i + 1])) {
                    DWORD rid = 0;
                    if (!Rid(args[i + 2], rid)) {
                        return Usage();
                    }
                    options.agents.emplace_back(args[i + 1], rid);
                    i += 2;
                } else if (args[i] == "--child-agent" && i + 2 < args.size() && PlainName(args[i + 1])) {
                    DWORD rid = 0;
                    if (!Rid(args[i + 2], rid)) {
                        return Usage();
                    }
                    options.childAgents.emplace_back(args[i + 1], rid);
                    i += 2;
                } else if (args[i] == "--computer" && i + 2 < args.size() && PlainName(args[i + 1])) {
                    DWORD rid = 0;
                    if (!Rid(args[i + 2], rid)) {
                        return Usage();
                    }
                    options.computers.emplace_back(args[i + 1], rid);
                    i += 2;
                } else if (args[i] == "--crypto-key") {
                    options.cryptoKey = true;
                } else if (args[i] == "--unit" && i + 1 < args.size() && PlainName(args[i + 1])) {
                    options.unit = args[++i];
                } else if (args[i] == "--console-sddl" && i + 1 < args.size() && !args[i + 1].empty()) {
                    options.consoleSddl = as_wstring(args[++i]);
                } else if (args[i] == "--parent" && i + 3 < args.size() && PlainName(args[i + 1])) {
                    options.parentName = args[i + 1];
                    options.parentSid = as_wstring(args[i + 2]);
                    options.parentCertificate = args[i + 3];
                    i += 3;
                } else {
                    return Usage();
                }
            }
            if (!options.childAgents.empty() && options.childName.empty()) {
                return Usage();
            }
            return Seed(args[1], as_wstring(args[2]), options);
        }
        if (args.size() >= 4 && args.size() <= 6 && args[0] == "finish") {
            std::wstring folder = args.size() >= 5 ? as_wstring(args[4]) : std::wstring(L"C:\\traces");
            while (folder.size() > 3 && folder.back() == L'\\') {
                folder.pop_back();
            }
            std::wstring const install = args.size() == 6 ? as_wstring(args[5]) : std::wstring(L"C:\\Srv\\");
            auto const drivePath = [](std::wstring const& path) {
                return path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
            };
            if (!drivePath(folder) || !drivePath(install)) {
                return Usage();
            }
            return Finish(as_wstring(args[1]), args[2], as_wstring(args[3]), folder, install);
        }
        if (args.size() == 2 && args[0] == "controller") {
            return PointController(as_wstring(args[1]));
        }
        if (args.size() == 2 && args[0] == "realm") {
            return SetRealm(args[1]);
        }
        if (args.size() >= 2 && args[0] == "account") {
            return Account(args);
        }
        if (args.size() == 3 && args[0] == "certificate") {
            return Certificate(args[1], args[2]);
        }
        if (args.size() == 2 && args[0] == "folders") {
            return MakeFolders(as_wstring(args[1]));
        }
        if (args.size() == 2 && args[0] == "hostpath") {
            std::printf("%s\n", platform::HostPathFromWindows(as_wstring(args[1])).c_str());
            return 0;
        }
        return Usage();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "full_server_prepare: %s\n", e.what());
    } VELIX_CATCH_ALL {
        std::fprintf(stderr, "full_server_prepare: failed\n");
    }
    return 1;
}
