// The domain's crypto keys end to end on the workflow test host, with a
// private slapd behind the directory store, the server's own command service
// and an agent session below the server: a console adds a key signed by the
// active one, ldapsearch finds it in the store, the agent is told to fetch
// the new keys, and "GetCryptoKeys" answers with the chain, all through the
// server's own schemas; psql reads the journal.
//
// Signature keys and signatures are OpenSSL's (P-256, raw points, r || s),
// checked by the tools' real service. The tools have no session decryption
// here: the console's password travels XORed with the session key's first
// byte, and that one call is the test's own.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ldif_values.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/conditions.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/check_integrity_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_command_service.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/chain/relay_net.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/penlark_service.h"
#include "tiberan/trace_settings_service.h"
#include "yarrick/endpoint_map.h"
#include "zem_policy_notify_service.h"

namespace crypto_key_schemas_test {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CTestAgent;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::kDirectoryPort;
using halcyra_test::Narrow;
using halcyra_test::WideAscii;
using namespace VelixServer;
using Bytes = std::vector<unsigned char>;

namespace fs = std::filesystem;

constexpr wchar_t kKeysDirectoryHost[] = L"dirsrv.keys.test";
// The seed and the partition name in SetUp are both built from this value, so the directory
// services look in the subtree that slapd was filled with.
std::wstring const kKeysSecurityDomain = L"d0000000-0000-4000-8000-0000000000c7";
std::wstring const kKeysConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000c7}";
std::wstring const kKeysMonitorId = L"{C0C0C0C0-0000-4000-8000-0000000000c8}";
// The one-byte XOR key shared by both ends: the Xor helper applies it to a password, the tests put
// it first in the session key, and CConsoleTools checks for it before it decrypts.
constexpr unsigned char kSessionByte = 0x2D;
// KeyElementsOneByOne counts this text in the trace before and after a request, and the difference
// is the number of notices that request caused.
constexpr char kNoticeTrace[] = "VelixServer::CSendEventsActivity::Execute exception";

struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeSignature {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// A fresh P-256 key pair for each object, giving its public point and its signatures as raw
// fixed-size bytes. A copy shares the pair of its source, because the key is held by a shared_ptr
// that frees it with EVP_PKEY_free.
class Signer {
public:
    Signer() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}
    Bytes PublicKey() const
    {
        // An uncompressed P-256 point takes 65 bytes: a format byte, then X and Y of 32 bytes
        // each.
        unsigned char point[65] = {};
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        // Drops the format byte, which leaves the 64 bytes of X and Y.
        return Bytes(point + 1, point + 65);
    }
    // OpenSSL signs in DER, whose length varies, so the signature is parsed and written out again
    // as r and s of 32 bytes each.
    Bytes Sign(Bytes const& data) const
    {
        std::unique_ptr<EVP_MD_CTX, FreeContext> const context(EVP_MD_CTX_new());
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get());
        std::size_t length = 0;
        // With no output buffer this call only reports the largest size the signature may have.
        // The second call writes the signature and lowers length to what it really used, so the
        // parser below is given length and not der.size().
        EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size());
        Bytes der(length);
        EVP_DigestSign(context.get(), der.data(), &length, data.data(), data.size());
        // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a cursor
        // of its own.
        unsigned char const* cursor = der.data();
        std::unique_ptr<ECDSA_SIG, FreeSignature> const parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
        Bytes raw(64);
        // BN_bn2binpad fills up with leading zeros to 32 bytes. An r that needs just 31 bytes is
        // written with 00 in front, and s still starts at offset 32; without the padding the two
        // halves would shift.
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32);
        return raw;
    }

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

std::string Base64(Bytes const& bytes)
{
    // Four characters for each group of three bytes begun, plus one for the NUL that
    // EVP_EncodeBlock writes. For 56 bytes that is 4 * 19 + 1 = 77; the call returns 76, and the
    // resize below cuts the NUL off.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Widens char by char, with no decoding, so it is right for 7-bit text such as Base64 and dates
// but not for UTF-8.
std::wstring Ascii(std::string const& text) { return std::wstring(text.begin(), text.end()); }

// UTF-16LE of a text of the basic plane.
Bytes Utf16(std::wstring const& text)
{
    Bytes bytes;
    for (wchar_t c : text) {
        // The low byte goes first: L'x' becomes 78 00.
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    }
    return bytes;
}

// XOR undoes itself, so the same function hides the password in a request and opens it in
// CConsoleTools. The parameter is taken by value and serves as the working copy.
Bytes Xor(Bytes bytes)
{
    for (unsigned char& b : bytes)
        b ^= kSessionByte;
    return bytes;
}

// Overrides the password decryption alone; the rest of the service, signature checks included, is
// inherited.
class CConsoleTools : public Tiberan::CorbiskService {
public:
    // Apart from the session key and the data, the arguments are ignored, which is why the
    // requests can carry a constant salt and ephemeral key.
    qe::SecureBuf<wchar_t> DecryptPassword(qe::SecureBuf<char> const& sessionKey, Bytes const&,
                                           qe::SecureBuf<wchar_t> const&, Bytes const&, Bytes const& data,
                                           DWORD) override
    {
        auto const key = sessionKey.GetPlainText();
        // The length is tested first, so an empty key is never indexed. A key from another session
        // throws here instead of yielding a garbled password that would look like a wrong one.
        if (key.Length() == 0 || static_cast<unsigned char>(key.Data()[0]) != kSessionByte)
            throw std::logic_error("decrypted with another session's key");
        std::wstring text = as_wstring(Xor(data));
        return qe::SecureBuf<wchar_t>(text);
    }
};

// The server's own schemas and routes, with the host in debug mode.
HostOptions KeyOptions()
{
    HostOptions options;
    options.debugMode = true;
    return options;
}

// Google Test builds a new fixture for each test, so each has its own host, slapd and folder, and
// a key changed by one test is not seen by the next. All of them start from the active key K1,
// whose signing half is m_rootSigner, and from the recovery key RK-7.
class CryptoKeySchemas : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_domain = m_host.DomainSid();
        m_self = m_host.SelfKey().GetInstanceID();
        // The key is kept because the sessions the tests open are attached to this console.
        m_console = m_host.AddConsole(L"TamselConfiguration", kKeysConsoleId);
        // Without a transport session each notice it is sent fails and is
        // traced: the trace counts the notices.
        m_host.AddConsole(L"TamselMonitoring", kKeysMonitorId);
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\keytmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        // The settings have to be read before the next line, which creates on the host whatever
        // directory the server then reports as its temporary one.
        server->GetDirectorySetting().ReadSettings(settings);
        fs::create_directories(platform::HostPathFromWindows(server->GetTempDirectory()));

        // The store: this server and the domain's first key, signed by
        // nothing before it.
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kKeysSecurityDomain);
        Yarrick2::CCryptoKeyRecord key;
        // The temporary Signer is gone after this line; nothing here needs the private half of
        // K1's encryption key.
        key.publicCryptoKey = Signer().PublicKey();
        key.privateCryptoKey = Bytes(56, 0x11);
        // Unlike the encryption key, this pair stays in a member: the first test has to sign its
        // new key with the active one.
        key.publicSignatureKey = m_rootSigner.PublicKey();
        key.date = 133000000000000000LL;
        // Must name a key in seed.keys below, since this is what makes K1 the active key.
        seed.securityDomains.front().activeKeyId = L"K1";
        seed.keys = {{kKeysSecurityDomain, L"K1", L"", key, L"", 1}};
        Yarrick2::CRecoveryKeyRecord recovery;
        recovery.id = L"RK-7";
        recovery.kind = 1;
        recovery.subsystem = L"FDE";
        recovery.bindName = L"C:";
        recovery.cryptoContainer = {7, 7};
        recovery.time = 1700000000;
        // Belongs to the computer with the suffix -1207, the same one the first test adds as an
        // agent. KeyElementsOneByOne refers to the record by its id, RK-7.
        seed.recoveryKeys.push_back({m_domain + L"-1207", recovery, 2});
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/keys.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        // Ties the made-up host name to slapd's LDAPI address. The directory services below are
        // given just the name and the port, so the mapping has to exist before they use it.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kKeysDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));

        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(m_host);
        std::wstring const partition = L"DC={" + kKeysSecurityDomain + L"},DC=Vantorel-GC";
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            locator, false, kKeysDirectoryHost, 0, 0, kDirectoryPort, 0, partition));
        m_integrity = SmartPtr<VelixServer::CCheckIntegrityService>(
            new VelixServer::CCheckIntegrityService(locator, false, kKeysDirectoryHost, kDirectoryPort, 0, partition));
        std::wstring password = L"unused";
        m_penlark = SmartPtr<Tiberan::CPenlarkService>(new Tiberan::CPenlarkService(
            {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(password)}, L"C:\\Penlark"));
        // One object is registered under two interfaces, so both kinds of callers work on the same
        // directory connection settings and state.
        Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        Add(typeid(VelixServer::IVtServerObjectsService), SmartPtr<qe::IService>(m_directory));
        Add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(m_integrity));
        Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        Add(typeid(Halcyra::IZemPolicyNotifyService),
            SmartPtr<qe::IService>(new Halcyra::CZemPolicyNotifyService(locator, 3600)));
        Add(typeid(Tiberan::ITraceSettingsService), SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
        // The registered service is taken out first, so that a lookup of this type ends at
        // CConsoleTools.
        m_host.Runtime().RemoveService(qe::TypeInfo(typeid(Tiberan::ICorbiskService)));
        Add(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(new CConsoleTools));
        halcyra_test::Started<Halcyra::CServerCommandService, Halcyra::IServerCommandService>(m_host);

        // The model as the server's own load leaves it.
        InstanceEnd const load = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadConfiguration", {}));
        // An instance can end by being terminated, so both flags are checked; a model that was
        // loaded halfway would make the tests fail in misleading places.
        ASSERT_TRUE(load.ended && !load.terminated) << Narrow(load.description);
        // Lets the work left over from the load finish, so that the tests which count traces and
        // agent arrivals start from an idle host.
        m_host.WaitNoTaskContexts();
    }
    void TearDown() override
    {
        // The order matters: the services let go of the directory first, then slapd stops, and its
        // folder is deleted last because its files are in it.
        m_directory->Dispose();
        m_integrity->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    void Add(std::type_info const& type, SmartPtr<qe::IService> const& service)
    {
        m_host.Runtime().AddService(qe::TypeInfo(type), service);
    }

    // A session of the test's console holding mask, whose session key
    // opens the passwords the test sends.
    std::wstring ConsoleSession(ULONG mask)
    {
        // Each session gets a new GUID, so Entries() for it returns the rows of the requests sent
        // in that session and no others.
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        SmartPtr<CSession> const held(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(mask);
        held->SetUserName(L"operator");
        held->SetUserSid(m_domain + L"-2001");
        // CConsoleTools looks at the first byte alone; the text added after it just makes the key
        // longer.
        std::string sessionKey(1, static_cast<char>(kSessionByte));
        sessionKey += "-key";
        held->SetSessionCryptoKey(qe::SecureBuf<char>(sessionKey));
        return session;
    }

    // Returns one "action|template|result" line per journal row in the order of the row ids, for
    // example "633|633|1\n632|632|0" for a failed element followed by a good one, or an empty
    // string when the session has no rows.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    // Sends a request as the fixture's console and waits for the reply and then for the end of the
    // workflow instance, since work may go on after the reply has left. An exception reply must
    // also come from an instance that ended without being terminated.
    ClientReply Send(std::wstring const& session, std::wstring const& action, std::wstring const& body)
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-1";
        request.fromId = kKeysConsoleId;
        request.body = body;
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        // EXPECT and not ASSERT, because Google Test's fatal assertions return without a value and
        // this method has to return the reply.
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        return reply;
    }

    // Declared first and so destroyed last, after the service pointers below it have been
    // released.
    CWorkflowHost m_host{KeyOptions()};
    std::wstring m_domain, m_self;
    std::string m_folder;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    Signer m_rootSigner;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<VelixServer::CCheckIntegrityService> m_integrity;
    SmartPtr<Tiberan::CPenlarkService> m_penlark;
};

// One key is followed all the way: signed and sent by the console, linked to K1 in the store,
// announced to the agent, and read back by the console.
TEST_F(CryptoKeySchemas, AConsolesNewKeyReachesTheStoreAndTheAgents)
{
    // The front and the board come before the agent, which is built on both of them.
    CZempFront front(m_host);
    CAgentBoard board;
    Rix::CObjectKey const agentKey = m_host.AddAgent(m_domain + L"-1207", L"pc1207.alpha.test");
    CTestAgent agent(front, board, agentKey, CTestAgent::Kind::Answers);

    std::wstring const session = qe::CGuid::Generate()->toString();
    m_host.AddSession(m_console, session);
    SmartPtr<CSession> const console(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
    // Includes the bit 0x8, without which RefusedKeyRequests shows these requests being refused.
    console->SetAccessMask(0xFFFF);
    console->SetUserName(L"operator");
    console->SetUserSid(m_domain + L"-2001");
    std::string sessionKey(1, static_cast<char>(kSessionByte));
    sessionKey += "-key";
    console->SetSessionCryptoKey(qe::SecureBuf<char>(sessionKey));

    // The console's new key, signed as a console signs it.
    Signer const signer;
    Bytes const psk = signer.PublicKey();
    // The encryption key is a separate pair, of which only the public half is used.
    Bytes const crypto = Signer().PublicKey();
    std::string const date = "2026-12-28T03:00:00";
    // Zeroed first, because strptime sets just the fields its format names.
    std::tm tm{};
    strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    // timegm reads the fields as UTC, so the signed value doesn't depend on the time zone of the
    // machine. Here it gives 1798426800.
    long long const seconds = static_cast<long long>(timegm(&tm));
    Bytes dated = crypto;
    // Appends the time as eight bytes, lowest first: 1798426800 is 0x6B31D0B0, so B0 D0 31 6B 00
    // 00 00 00 follows the 64 bytes of the key, 72 bytes in all.
    for (int i = 0; i < 8; ++i)
        dated.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(seconds) >> (8 * i)));
    // The private keys are filler that doesn't match the public ones. Three signatures tie the new
    // key in: the new signature key signs itself (self) and the dated encryption key (pck), and
    // the active key K1 signs the new signature key (old).
    std::string const privateCrypto = Base64(Bytes(56, 0x22)), publicCrypto = Base64(crypto),
                      privateSign = Base64(Bytes(56, 0x33)), publicSign = Base64(psk),
                      self = Base64(signer.Sign(psk)), pck = Base64(signer.Sign(dated)),
                      old = Base64(m_rootSigner.Sign(psk)), comment = Base64(Utf16(L"second key"));
    // The texts are joined in the order in which their elements stand in the request. The "sign"
    // attribute is K1's signature over the UTF-16LE form of this string, so it covers the Base64
    // texts and not the decoded bytes; a change to a text or to the order has to be made in both
    // places.
    std::string const texts =
        privateCrypto + publicCrypto + privateSign + publicSign + date + self + pck + old + comment;
    std::wstring const id = L"{c7000000-0000-4000-8000-0000000000a2}";
    std::wstring const body =
        L"<ApplyCryptoKey><Password><Value>" + Ascii(Base64(Xor(Utf16(L"Domain pass 1")))) +
        L"</Value><Salt>AQI=</Salt><PublicEphemeralKey>BAE=</PublicEphemeralKey></Password>"
        L"<CryptoKey action=\"add\" id=\"" + id + L"\" sign=\"" + Ascii(Base64(m_rootSigner.Sign(Utf16(Ascii(texts))))) +
        L"\"><PrivateCryptoKey>" + Ascii(privateCrypto) + L"</PrivateCryptoKey><PublicCryptoKey>" + Ascii(publicCrypto) +
        L"</PublicCryptoKey><PrivateSignatureKey>" + Ascii(privateSign) + L"</PrivateSignatureKey><PublicSignatureKey>" +
        Ascii(publicSign) + L"</PublicSignatureKey><Date>" + Ascii(date) + L"</Date><PskSelfSign>" + Ascii(self) +
        L"</PskSelfSign><PckNewSign>" + Ascii(pck) + L"</PckNewSign><PskOldSign>" + Ascii(old) +
        L"</PskOldSign><Comment>" + Ascii(comment) + L"</Comment></CryptoKey></ApplyCryptoKey>";

    ClientReply const applied = Send(session, L"ApplyCryptoKey", body);
    EXPECT_EQ(L"ApplyCryptoKey.Response", applied.action) << Narrow(applied.body);
    EXPECT_NE(std::wstring::npos, applied.body.find(L"result=\"ok\"")) << Narrow(applied.body);

    // ldapsearch finds the key, chained to the first one.
    auto const previous = yarrick_test::FromLdif(
        m_slapd->Search("dc=Vantorel-GC", "(yrkKeyId=" + Narrow(id) + ")", "yrkPreviousKeyId"), "yrkPreviousKeyId");
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(1u, previous.size());
    EXPECT_EQ("K1", previous.begin()->second);

    // The agent is told to fetch the new keys.
    std::vector<CAgentBoard::Arrival> const arrivals = board.WaitArrivals(1);
    ASSERT_EQ(1u, arrivals.size());
    EXPECT_EQ(agentKey.GetInstanceID(), arrivals[0].agent);
    EXPECT_EQ(L"ServerCommand", arrivals[0].action);
    // The notice names the kind of change, and the next line checks that it also names the new
    // key's id.
    EXPECT_NE(std::wstring::npos, arrivals[0].body.find(L"type=\"ChangeCryptoKey\"")) << Narrow(arrivals[0].body);
    EXPECT_NE(std::wstring::npos, arrivals[0].body.find(id)) << Narrow(arrivals[0].body);

    // The console reads the chain back, the new key first.
    ClientReply const keys = Send(session, L"GetCryptoKeys", L"<GetCryptoKeys/>");
    EXPECT_EQ(L"GetCryptoKeys.Response", keys.action) << Narrow(keys.body);
    xml::pdocument document;
    ASSERT_TRUE(document.put_xml_text(keys.body)) << Narrow(keys.body);
    // XPath counts from 1, so [1] is the new key and [2] is K1, the one it follows.
    EXPECT_EQ(id, document.get_node(L"/GetCryptoKeys.Response/CryptoKeys/CryptoKey[1]/@id").get_text().wstr());
    EXPECT_EQ(L"K1", document.get_node(L"/GetCryptoKeys.Response/CryptoKeys/CryptoKey[2]/@id").get_text().wstr());

    m_host.WaitNoTaskContexts();
    // Two requests were sent but one row is expected: adding the key is journaled, while a
    // successful listing leaves no entry.
    EXPECT_EQ("630|630|0", Entries(session));
    front.Dispose();
}

// Comments travel as Base64 of their UTF-16LE bytes, the same form the first test uses for its new
// key.
std::wstring Comment(std::wstring const& text) { return Ascii(Base64(Utf16(text))); }

// The value takes the path that CConsoleTools reverses: UTF-16LE, then XOR with the session byte,
// then Base64.
std::wstring Password(std::wstring const& text)
{
    return L"<Password><Value>" + Ascii(Base64(Xor(Utf16(text)))) +
           L"</Value><Salt>AQI=</Salt><PublicEphemeralKey>BAE=</PublicEphemeralKey></Password>";
}

// Element by element: a failing element is answered "error" and journaled
// as failed while the others go on; an element the request may not hold
// stops the request after what came before it; the consoles hear of a
// changed crypto key once, and of nothing else.
TEST_F(CryptoKeySchemas, KeyElementsOneByOne)
{
    // Changes just the comment of K1, which needs no password element. Two of the cases reuse it
    // as their good element.
    std::wstring const update = L"<CryptoKey action=\"update\" id=\"K1\"><Comment>" + Comment(L"renamed") +
                                L"</Comment></CryptoKey>";
    struct Case {
        char const* what;
        std::wstring elements;
        // Each element's "result", or "Exception" for the exception reply.
        std::vector<std::wstring> results;
        std::string entries;
        std::size_t notices;
    } const cases[] = {
        {"an unknown key, then a good one",
         L"<CryptoKey action=\"update\" id=\"nokey\"><Comment>" + Comment(L"x") + L"</Comment></CryptoKey>" + update,
         {L"error", L"ok"}, "633|633|1\n632|632|0", 1},
        {"a recovery key added after a good crypto key", update + L"<RecoveryKey action=\"add\" id=\"RK-7\"/>",
         {L"Exception"}, "632|632|0", 1},
        {"comments of recovery keys only",
         L"<RecoveryKey action=\"update\" id=\"RK-7\"><Comment>" + Comment(L"drive") + L"</Comment></RecoveryKey>",
         {L"ok"}, "636|636|0", 0},
        {"a removal with a wrong password", Password(L"Wrong pass") + L"<CryptoKey action=\"remove\" id=\"K1\"/>",
         {L"error"}, "635|635|1", 0},
    };
    // The cases run against one store, so what an earlier case changed is still there for the
    // next; the removal comes last and must fail, which leaves K1 for the check after the loop.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The bit 0x8 alone is enough for these requests.
        std::wstring const session = ConsoleSession(0x8);
        // The trace keeps growing over the cases, so each one compares against its own starting
        // count.
        std::size_t const before = m_host.TraceCount(kNoticeTrace);
        ClientReply const reply = Send(session, L"ApplyCryptoKey", L"<ApplyCryptoKey>" + c.elements + L"</ApplyCryptoKey>");
        std::vector<std::wstring> results;
        // An exception reply has no answers per element, so it is recorded as a single marker. In
        // the second case the journal row and the notice still show that the update before the
        // refused element was carried out.
        if (reply.action == L"Exception") {
            results.push_back(L"Exception");
        } else {
            EXPECT_EQ(L"ApplyCryptoKey.Response", reply.action) << Narrow(reply.body);
            xml::pdocument document;
            ASSERT_TRUE(document.put_xml_text(reply.body)) << Narrow(reply.body);
            // The wildcard takes crypto and recovery keys alike. A password element gets no result
            // of its own: the removal case sends two elements and expects one answer.
            xml::pnodelist const answers = document >> xml::nodelist(L"/ApplyCryptoKey.Response/*/@result");
            for (LONG i = 0; i < answers.length(); ++i)
                results.push_back(answers.item(i).get_text().wstr());
        }
        // Comparing whole vectors also catches an answer that is missing, extra or out of order.
        EXPECT_EQ(c.results, results) << Narrow(reply.body);
        // Notices go out in tasks that may outlast the reply, so both the journal and the trace
        // are read after these have finished.
        m_host.WaitNoTaskContexts();
        EXPECT_EQ(c.entries, Entries(session));
        EXPECT_EQ(c.notices, m_host.TraceCount(kNoticeTrace) - before);
    }
    // The wrong password left the active key in place.
    EXPECT_NE("", m_slapd->Search("dc=Vantorel-GC", "(yrkKeyId=K1)", "1.1"));
}

// A session without 0x8 gets the exception reply for each of the three;
// the refused key change and recovery-key query are journaled as failed,
// the refused key listing not at all.
TEST_F(CryptoKeySchemas, RefusedKeyRequests)
{
    struct Case {
        wchar_t const* action;
        std::wstring body;
        std::string entries;
    } const cases[] = {
        {L"GetCryptoKeys", L"<GetCryptoKeys/>", ""},
        {L"ApplyCryptoKey",
         L"<ApplyCryptoKey><CryptoKey action=\"update\" id=\"K1\"><Comment>" + Comment(L"x") +
             L"</Comment></CryptoKey></ApplyCryptoKey>",
         "633|633|1"},
        {L"GetRecoveryKeys", L"<GetRecoveryKeys scale='self' bind='computer' subSystem='FDE'/>", "629|629|1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.action));
        // Every bit but 0x8 is set (the last byte, F7, is 1111 0111), so a refusal can come from
        // that one missing right and not from a session that has none.
        std::wstring const session = ConsoleSession(0xFFFFFFF7);
        ClientReply const reply = Send(session, c.action, c.body);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        // A refused request must not hand out key data as an attachment either.
        EXPECT_TRUE(reply.attachments.empty());
        m_host.WaitNoTaskContexts();
        // For the key listing the expected text is empty, so this also proves that its refusal
        // added no row.
        EXPECT_EQ(c.entries, Entries(session));
    }
}

} // namespace crypto_key_schemas_test
