/*
 * Starts, fills and stops the one slapd that the store tests share. The first call of Get runs
 * SetUp, which takes a fresh machine root, makes a certificate, fills the seed, writes it to LDIF
 * files, starts the server on them and enters its addresses in the endpoint map. Open and OpenAs
 * then create stores that name only the host and ports of that map, so Get must come before them.
 * Whatever one test changes in the directory, the later ones see. A global test environment calls
 * TearDown after the last test.
 */
#include "directory_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/scoped_machine_root.h"
#include "yarrick/endpoint_map.h"

namespace yarrick_test {

namespace {

// Lives from the start of SetUp to the end of TearDown.
std::unique_ptr<platform::ScopedMachineRoot> g_root;

// TearDown does not clear it, so the directory is started at most once in a run.
bool g_started = false;

// Stops the server at the end of the program, when a test started it.
class Environment : public ::testing::Environment {
public:
    // Get would start the server if none were running, so the flag is asked first; a run that
    // needs no directory starts none.
    void TearDown() override
    {
        if (g_started)
            DirectoryEnv::Get().TearDown();
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Widens byte by byte without decoding, which is right for ASCII only; it is used for the server's
// addresses.
std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }

// Copies by iterators, so NUL bytes inside the string are kept.
Yarrick2::ByteVector Bytes(std::string const& s) { return Yarrick2::ByteVector(s.begin(), s.end()); }

} // namespace

// The domain number goes in the middle: Sid(1, 1000) is S-1-5-21-1-22-33-1000.
std::wstring Sid(unsigned domain, unsigned rid)
{
    return L"S-1-5-21-" + std::to_wstring(domain) + L"-22-33-" + std::to_wstring(rid);
}

DirectoryEnv& DirectoryEnv::Get()
{
    static DirectoryEnv env;
    if (!g_started) {
        // Set before SetUp runs, so that after a SetUp that threw partway the environment still
        // calls TearDown, and no later call runs SetUp again.
        g_started = true;
        env.SetUp();
    }
    return env;
}

void DirectoryEnv::SetUp()
{
    // Must come before the SetEndpoint calls below, which belong in this root and not in the
    // machine's own.
    g_root = std::make_unique<platform::ScopedMachineRoot>();
    // The test program writes as the server's own account on its main
    // thread; a thread a test starts acts for no one until it says so.
    ImpersonateSelf(SecurityImpersonation);
    // A writable array, because mkdtemp puts the name it chose over the X characters.
    char pattern[] = "/tmp/yrkt.XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    // Kept at once, so that TearDown can remove the folder even if a later step throws.
    m_folder = pattern;

    // A certificate for the loopback address, made with the openssl tool; the
    // client library trusts it through its usual setting.
    int status = 0;
    // The key gets no passphrase, since nobody could type one when the server loads it. Error
    // output is joined to the normal output so that the exception below can show it.
    std::string const out = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -addext "
        "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
            Quote(m_folder + "/key.pem") + " -out " + Quote(m_folder + "/cert.pem") + " 2>&1",
        status);
    if (status != 0)
        throw std::runtime_error("openssl failed: " + out);
    // The certificate is self-signed and so serves as its own authority: the file given to the
    // server is also the one clients trust.
    m_caFile = m_folder + "/cert.pem";
    ::setenv("LDAPTLS_CACERT", m_caFile.c_str(), 1);

    // Filled in place, so that tests can compare what a store returns with Seed().
    SeedDirectory& d = m_seed;
    d.domainSuffix = "dc=test";
    d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}, {"dc=beta,dc=test", Guid(5)},
                 {"dc=paging,dc=test", Guid(6)}};
    d.ous = {{"ou=Sales,dc=alpha,dc=test", Guid(3)}, {"ou=East,ou=Sales,dc=alpha,dc=test", Guid(4)},
             {"ou=Moved,dc=beta,dc=test", Guid(7)}};
    // SASL EXTERNAL on the local socket identifies a client by its user id. SRV1 is the only
    // computer here given one, which ties this process to that account.
    unsigned const uid = static_cast<unsigned>(::getuid());
    d.computers = {
        {"cn=SRV1,cn=Computers,dc=alpha,dc=test", Sid(1, 1000), Guid(100), "srv1.alpha.test", 532480, "", uid},
        {"cn=PC1,ou=East,ou=Sales,dc=alpha,dc=test", Sid(1, 1001), Guid(101), "pc1.alpha.test", 4096, "first"},
        {"cn=PC2,cn=Computers,dc=alpha,dc=test", Sid(1, 1002), Guid(102), "pc2.alpha.test", 4096, ""},
        {"cn=PC3,cn=Computers,dc=alpha,dc=test", Sid(1, 1003), Guid(103), "pc3.alpha.test", 4096, ""},
        {"cn=PC4,cn=Computers,dc=alpha,dc=test", Sid(1, 1004), Guid(104), "pc4.alpha.test", 4096, ""},
        {"cn=PC5,cn=Computers,dc=alpha,dc=test", Sid(1, 1005), Guid(105), "pc5.alpha.test", 4096, ""},
        {"cn=PCB1,cn=Computers,dc=beta,dc=test", Sid(2, 2001), Guid(201), "pcb1.beta.test", 4096, ""},
    };
    // Account and GUID numbers both run from 10000 to 11199; the loop over the records below must
    // use the same numbers.
    for (int k = 0; k < kPagingAgents; ++k)
        d.computers.push_back({"cn=P" + std::to_string(k) + ",cn=Computers,dc=paging,dc=test",
                               Sid(3, 10000 + static_cast<unsigned>(k)), Guid(10000 + static_cast<unsigned>(k)),
                               "p" + std::to_string(k) + ".paging.test", 4096, ""});
    d.users = {{"cn=admin1,cn=Users,dc=alpha,dc=test", "admin1", "s3cret*pw"}};
    // Alpha names K2, the later of its two keys below. The paging domain has an empty name and
    // only a display name.
    d.securityDomains = {
        {kSdA, L"Alpha", L"Alpha display", "dc=alpha,dc=test", L"", 1, Sid(1, 512), L"srv1.alpha.test",
         Sid(1, 519), L"K2", 1},
        {kSdB, L"Beta", L"Beta display", "dc=beta,dc=test", kSdA, 2, Sid(2, 512), L"", L"", L"", 2},
        {kSdP, L"", L"Paging", "dc=paging,dc=test", L"", 1, L"", L"", L"", L"", 3},
    };
    Yarrick2::HttpTransportSettings transport;
    transport.ReceiveTimeout = 301;
    // Empty and filled fields alternate, so a value read into its neighbour's place would show.
    Yarrick2::VtComputerInfo info{L"Dept", L"", L"Room 1", L"", L"desk", L"Ann", L"10.0.0.1", L"Win", L""};
    Yarrick2::PolicyTemplateList policies = {
        {L"{11111111-0000-0000-0000-000000000001}", L"", 3, 7, L"Firewall", L"<p/>", L""}};
    // A leading true marks a server's record, false an agent's, with the server's SID after its
    // own. The numbers do not follow the SIDs: PC1 has 30 and PC2 has 20, so sorting by number
    // differs from sorting by account. Some properties are present but empty, which must stay
    // distinct from absent ones, and the two links are not in alphabetical order.
    d.records = {
        {true, kSdA, Sid(1, 1000), L"", 10, 5, 1,
         {{L"ZemObjectCollectSchedule", _value_t(std::wstring(L"<Schedule/>"))},
          {L"ZemObjectHttpTransportSetting", Yarrick2::Box(transport)},
          {L"MailSettings", _value_t(std::wstring(L"\u00e9t\u00e9"))},
          {L"SecurityDescriptor", Yarrick2::Box(Yarrick2::ByteVector{})},
          {L"ServerUAFilter", _value_t(std::wstring())},
          {L"ServerCertificate", Yarrick2::Box(Bytes(std::string("\x30\x82\x00\x01", 4)))},
          {L"ServerFlags", _value_t(-2)},
          {L"PolicyLink", Yarrick2::Box(Yarrick2::TextList{L"b-link", L"a-link"})},
          {L"ZemPolicyList", Yarrick2::Box(policies)}}},
        {false, kSdA, Sid(1, 1001), Sid(1, 1000), 30, 5, 0,
         {{L"ServiceVtComputerInfo", Yarrick2::Box(info)},
          {L"ServiceVtComputerCriticalityLevel", _value_t(ULONG(100))},
          {L"ServiceVtComputerOsType", _value_t(ULONG(10))}}},
        {false, kSdA, Sid(1, 1002), Sid(1, 1000), 20, 5, 0,
         {{L"ServiceVtComputerOsType", _value_t(ULONG(0xFFFFFFFFu))}}},
        {false, kSdA, Sid(1, 1003), Sid(1, 1000), 40},
        {false, kSdA, Sid(1, 1004), Sid(1, 1000), 50},
        {false, kSdA, Sid(1, 1099), Sid(1, 1000), 60}, // no computer: lost
        {false, kSdA, Sid(2, 2001), Sid(1, 1000), 70}, // computer in beta: lost here
        {false, kSdB, Sid(2, 2001), Sid(1, 1000), 80}, // and present here
    };
    // One agent for each computer of the paging domain, numbered 1000 to 2199 in the order of
    // their accounts.
    for (int k = 0; k < kPagingAgents; ++k)
        d.records.push_back({false, kSdP, Sid(3, 10000 + static_cast<unsigned>(k)), L"", 1000 + k});
    // Each byte field gets its own prefix and the key's tag, so K2 has pub-c2, prv-c2 and so on,
    // and a mix-up of fields or of keys shows in a comparison.
    auto key = [](std::wstring domain, std::wstring id, std::wstring previous, char tag, std::wstring comment,
                  long long usn) {
        Yarrick2::CCryptoKeyRecord r;
        r.publicCryptoKey = Bytes(std::string("pub-c") + tag);
        r.privateCryptoKey = Bytes(std::string("prv-c") + tag);
        r.pckSign = Bytes(std::string("pck") + tag);
        r.publicSignatureKey = Bytes(std::string("pub-s") + tag);
        r.privateSignatureKey = Bytes(std::string("prv-s") + tag);
        r.pskSign = Bytes(std::string("psk") + tag);
        r.label = L"label";
        r.date = 133000000000000000LL + usn;
        r.pskSelfSign = Bytes(std::string("self") + tag);
        return SeedKey{domain, id, previous, r, comment, usn};
    };
    // K2 stands before K1 although it has the higher number and names K1 as its predecessor.
    // Numbers are counted per domain here: KB also has 1.
    d.keys = {key(kSdA, L"K2", L"K1", '2', L"second \u00fc", 2), key(kSdA, L"K1", L"", '1', L"", 1),
              key(kSdB, L"KB", L"", 'b', L"other domain", 1)};

    // Guid(3) is ou=Sales.
    d.containerPolicies = {{kSdA, L"{00000003-0000-0000-0000-00000000005a}", policies}};

    // Gates in an order their numbers do not follow, so that sorting shows.
    d.gates = {
        {L"_self", 1, L"This server", Sid(1, 1000), L"", 0, 0, false, 0, L"", "", L"", L"", L"", L"", 2},
        {L"{4a000000-0000-4000-8000-000000000003}", 3, L"To parent", Sid(9, 1000), L"parent.test", 3890, 636, true,
         443, L"PARENT\\gate", std::string("\x01\x00\xfe\x7fsecret", 10), L"dc=up", L"dc=down", L"<Partial/>",
         L"<Full/>", 7},
        {L"{4a000000-0000-4000-8000-000000000002}", 2, L"From child", Sid(8, 1000), L"child.test", 389, 0, false, 80,
         L"", "", L"", L"", L"", L"", 5},
    };

    // Recovery keys: each kind and subsystem, a record of the older kind 0,
    // one of a kind no console knows, one whose computer account is gone, and
    // two first stored under one number (ordered by computer, then id).
    auto recovery = [](std::wstring computer, std::wstring id, std::uint32_t kind, std::wstring subsystem,
                       long long usn, std::int64_t time, std::wstring comment) {
        Yarrick2::CRecoveryKeyRecord r;
        r.id = std::move(id);
        r.kind = kind;
        r.subsystem = std::move(subsystem);
        // From here on the id is read from the record, because the parameter was moved into it
        // above.
        r.bindId = L"bind-" + r.id;
        r.bindUniqueId = L"unique-" + r.id;
        r.bindName = L"Volume " + r.id;
        // The length 4 keeps the NUL after the word, and the id makes each container different.
        r.cryptoContainer = Bytes(std::string("box\0", 4) + std::string(r.id.begin(), r.id.end()));
        r.publicKey = Bytes("pk");
        r.time = time;
        r.cryptoKeyId = L"K2";
        r.comment = std::move(comment);
        return SeedRecoveryKey{std::move(computer), std::move(r), usn};
    };
    // Three records share number 6. Ordered by computer and then id they are RK-PC2-A, RK-PC2-R,
    // RK-PC4-Z, the reverse of their order here. The computer 1099 of RK-GONE is not among the
    // seeded ones.
    d.recoveryKeys = {
        recovery(Sid(1, 1001), L"RK-PC1-C", 1, L"FDE", 1, 1700000000, L"first \u00fc"),
        recovery(Sid(1, 1001), L"RK-PC1-R", 2, L"FDE", 2, 1700000001, L""),
        recovery(Sid(1, 1002), L"RK-PC2-D", 0, L"DSKCRYPT", 3, 0, L""),
        recovery(Sid(1, 1099), L"RK-GONE", 1, L"FDE", 4, 1700000003, L""),
        recovery(Sid(1, 1003), L"RK-PC3-X", 3, L"FDE", 5, 1700000004, L"odd"),
        recovery(Sid(1, 1004), L"RK-PC4-Z", 0, L"FDE", 6, 1700000005, L""),
        recovery(Sid(1, 1002), L"RK-PC2-R", 2, L"DSKCRYPT", 6, 1700000006, L""),
        recovery(Sid(1, 1002), L"RK-PC2-A", 1, L"FDE", 6, 1700000007, L""),
    };

    std::string const domainFile = m_folder + "/domain.ldif";
    std::string const keysFile = m_folder + "/keys.ldif";
    // The stream is a temporary, destroyed at the end of the statement, so each file is written
    // out and closed before the server is created.
    std::ofstream(keysFile) << KeysLdif(d);
    std::string const federationFile = m_folder + "/federation.ldif";
    std::string const configFile = m_folder + "/config.ldif";
    std::ofstream(domainFile) << DomainLdif(d);
    std::ofstream(configFile) << ConfigLdif(d);
    std::ofstream(federationFile) << FederationLdif(d);
    // The keys of the map name the databases, each loaded from its own file.
    m_server = std::make_unique<SlapdServer>(
        d.domainSuffix,
        std::map<std::string, std::string>{
            {"domain", domainFile}, {"config", configFile}, {"federation", federationFile}, {"keys", keysFile}},
        m_folder + "/cert.pem", m_folder + "/key.pem");

    // One host name with three ports leads to the local socket, the plain port and the TLS port.
    // The addresses come from the server, so it has to exist first.
    Yarrick2::SetEndpoint(kHost, kLocalPort, Wide(m_server->Ldapi()));
    Yarrick2::SetEndpoint(kHost, kPort, Wide(m_server->Ldap()));
    Yarrick2::SetEndpoint(kHost, kSslPort, Wide(m_server->Ldaps()));
}

// Undoes SetUp in reverse: the server goes before the folder with its certificate and key, and the
// machine root goes last.
void DirectoryEnv::TearDown()
{
    m_server.reset();
    int status = 0;
    // The status is not looked at: a folder left behind does not fail the run.
    RunCommand("rm -rf " + Quote(m_folder), status);
    RevertToSelf();
    g_root.reset();
}

std::shared_ptr<Yarrick2::IYarrick> DirectoryEnv::Open() const
{
    // With the local port set and no user, the store goes over the local socket as the process's
    // own account.
    Yarrick2::CLdsServer server{kHost, kPort, kSslPort, kLocalPort, 0, false};
    return Yarrick2::CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
}

// The password is taken by value, so the buffer is built from a copy and the caller's string stays
// as it was.
std::shared_ptr<Yarrick2::IYarrick> DirectoryEnv::OpenAs(std::wstring const& user, std::wstring password,
                                                         bool ssl) const
{
    // The local port is 0 here, which leaves only the loopback ports; ssl chooses between them.
    Yarrick2::CLdsServer server{kHost, kPort, kSslPort, 0, 0, ssl};
    return Yarrick2::CreateServerObjects(server, user, qe::SecureBuf<wchar_t>(password), false, false);
}

} // namespace yarrick_test
