// The crypto keys of a security domain in a real object model: the active and
// the archived keys, the key chain as XML in its public and full forms, the
// decryption of what a console sent through the disk-encryption service, and
// the key records of a private slapd.
//
// The key bytes (X25519 crypto pairs, Ed25519 signature pairs and their
// chaining signatures) were made once by openssl (golden/crypto_keys/
// make-keys.sh) and are committed, so that the golden documents stay fixed;
// openssl checks the documents' signatures again on every run.

#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "golden_files.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/library_folder.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "tiberan/corbisk_service.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CryptoKey;
using Bytes = std::vector<unsigned char>;

std::wstring const kKeyless = L"0f0f0f0f-6666-4666-8666-ffffffffffff";
std::wstring const kIds[] = {L"{c0000000-0000-4000-8000-000000000001}", L"{c0000000-0000-4000-8000-000000000002}",
                             L"{c0000000-0000-4000-8000-000000000003}"};
std::wstring const kOtherId = L"{c0000000-0000-4000-8000-0000000000b1}";
// Texts whose UTF-16 form differs from a byte per character and from wchar_t
// on this machine: a Cyrillic word and a character beyond the basic plane.
std::wstring const kComments[] = {L"", L"second key", L"\u041a\u043b\u044e\u0447 \u00fc \U0001F511"};

std::string KeyFolder() { return GoldenPath("crypto_keys"); }

Bytes KeyFile(int n, std::string const& part)
{
    std::string const text = quornel_test::ReadFile(KeyFolder() + "/k" + std::to_string(n) + "-" + part);
    if (text.empty())
        throw std::runtime_error("missing key file " + part);
    return Bytes(text.begin(), text.end());
}

std::vector<std::wstring> KeyIds(xml::pnode const& document)
{
    std::vector<std::wstring> ids;
    xml::pnodelist list = document >> xml::nodelist(L"CryptoKeys/CryptoKey");
    for (LONG i = 0; i < list.length(); ++i)
        ids.push_back((list.item(i) >> xml::attribute(L"id")).get_text().wstr());
    return ids;
}

std::vector<std::wstring> ChainIds(std::initializer_list<int> numbers)
{
    std::vector<std::wstring> ids;
    for (int n : numbers)
        ids.push_back(kIds[n - 1]);
    return ids;
}

class CryptoKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_model));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        m_own->SetSecurityDomainId(kSecurityDomain);
        for (std::wstring const& id : {kSecurityDomain, kOtherDomain, kKeyless})
            Insert(new VelixServer::CSecurityDomain(Rix::g_NullKey, DomainKey(id)));
        // K1 <- K2 <- K3 (active).
        for (int n = 1; n <= 3; ++n) {
            SmartPtr<CryptoKey> const key = Insert(new CryptoKey(DomainKey(kSecurityDomain), KeyKey(kIds[n - 1])));
            key->SetStatus(n == 3 ? CryptoKey::Active : CryptoKey::Archive);
            key->SetDate(_time_t(1700000000LL + 86400LL * n));
            key->SetComment(kComments[n - 1]);
            key->SetPrivateCryptoKey(KeyFile(n, "crypto-private.der"));
            key->SetPublicCryptoKey(KeyFile(n, "crypto-public.der"));
            key->SetPckSign(KeyFile(n, "pck.sig"));
            key->SetPrivateSignatureKey(KeyFile(n, "sign-private.der"));
            key->SetPublicSignatureKey(KeyFile(n, "sign-public.der"));
            // Unused by the documents: it must not turn up in them.
            key->SetPskSelfSign(Bytes{0xEE, 0xEE, 0xEE});
            if (n > 1) {
                key->SetPskSign(KeyFile(n, "psk.sig"));
                key->SetPrevious(KeyKey(kIds[n - 2]));
            }
            m_keys.push_back(key);
        }
        // The active key of another domain, with a server of that domain.
        m_other = Insert(new CryptoKey(DomainKey(kOtherDomain), KeyKey(kOtherId)));
        m_other->SetStatus(CryptoKey::Active);
        m_other->SetDate(_time_t(1600000000LL));
        m_otherServer = Insert(new CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-1000")));
        m_otherServer->SetSecurityDomainId(kOtherDomain);
    }

    void TearDown() override
    {
        // Nothing of the keys reaches a trace, the private halves least of all.
        EXPECT_TRUE(m_trace->Lines().empty());
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    SmartPtr<CryptoKey> const& Key(int n) const { return m_keys[static_cast<std::size_t>(n - 1)]; }

    xml::pdocument Public(std::wstring const& known)
    {
        xml::pdocument document;
        CActivityHelper::SerialiazePublicCryptoKeys(document, known, m_provider);
        return document;
    }

    xml::pdocument Full(SmartPtr<CHalcyra> const& server)
    {
        xml::pdocument document;
        CActivityHelper::SaveCryptoKeys(document, server, m_model);
        return document;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_model{new VelixServer::CRixService(m_rix)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<CHalcyra> m_own, m_otherServer;
    std::vector<SmartPtr<CryptoKey>> m_keys;
    SmartPtr<CryptoKey> m_other;
};

TEST(CryptoKeyFilter, AKeyPassesWhenItsStatusSharesABitWithTheMask)
{
    struct Case {
        ULONG status, mask;
        bool passes;
    } const cases[] = {{1, 1, true}, {2, 1, false}, {2, 2, true}, {1, 2, false}, {3, 1, true},
                       {3, 2, true}, {0, 3, false}, {4, 3, false}, {2, 0, false}};
    for (Case const& c : cases) {
        SmartPtr<CryptoKey> const key(new CryptoKey(DomainKey(kSecurityDomain), KeyKey(L"k")));
        key->SetStatus(c.status);
        EXPECT_EQ(c.passes, VelixServer::CryptoKeyFilter(c.mask)(SmartPtr<Rix::CRixObject const>(key)))
            << c.status << " & " << c.mask;
    }
    SmartPtr<Rix::CRixObject const> const domain(
        new VelixServer::CSecurityDomain(Rix::g_NullKey, DomainKey(kSecurityDomain)));
    EXPECT_THROW(VelixServer::CryptoKeyFilter(1)(domain), EBadCastException);
}

TEST_F(CryptoKeys, TheActiveAndTheArchivedKeysOfThisServersDomain)
{
    EXPECT_EQ(Key(3).get(), CActivityHelper::GetDomainCryptoKey(m_provider).get());
    std::vector<Rix::CRixObject*> archived;
    for (SmartPtr<Rix::CRixObject> const& key : CActivityHelper::GetArchiveKeys(m_provider))
        archived.push_back(key.get());
    EXPECT_EQ((std::vector<Rix::CRixObject*>{Key(1).get(), Key(2).get()}), archived);
}

TEST_F(CryptoKeys, ThePublicFormRunsFromTheActiveKeyBackToTheOneTheClientKnows)
{
    struct Case {
        std::wstring known;
        std::vector<std::wstring> ids;
        char const* golden;
    } const cases[] = {
        {L"", ChainIds({3, 2, 1}), "crypto_keys_public_all.xml"},
        {L"{c0000000-0000-4000-8000-0000000000ff}", ChainIds({3, 2, 1}), "crypto_keys_public_all.xml"},
        {kIds[2], ChainIds({3}), "crypto_keys_public_known.xml"},
        {kIds[1], ChainIds({3, 2}), nullptr},
        {kIds[0], ChainIds({3, 2, 1}), "crypto_keys_public_all.xml"},
    };
    for (Case const& c : cases) {
        xml::pdocument const document = Public(c.known);
        EXPECT_EQ(c.ids, KeyIds(document)) << quornel_test::Utf8(c.known);
        std::wstring const text = document.get_xml_text();
        EXPECT_EQ(std::wstring::npos, text.find(L"Private")) << quornel_test::Utf8(c.known);
        EXPECT_EQ(std::wstring::npos, text.find(L"Comment")) << quornel_test::Utf8(c.known);
        if (c.golden)
            ExpectGolden(document, c.golden);
    }
    CheckGoldenFile("crypto_keys_public_all.xml");
    CheckGoldenFile("crypto_keys_public_known.xml");
}

TEST_F(CryptoKeys, TheFullFormCarriesEveryKeyOfTheServersDomain)
{
    xml::pdocument const document = Full(m_own);
    EXPECT_EQ(ChainIds({3, 2, 1}), KeyIds(document));
    ExpectGolden(document, "crypto_keys_full.xml");
    CheckGoldenFile("crypto_keys_full.xml");

    // The given server's domain, not this server's.
    EXPECT_EQ(std::vector<std::wstring>{kOtherId}, KeyIds(Full(m_otherServer)));
}

// Both forms checked by tools of their own: each blob decodes to the bytes
// openssl made, each signature verifies under the key that made it (the
// key's own for PckSign, its predecessor's for PskSign), the first key has
// neither PskSign nor Previous, and the comment is UTF-16LE.
TEST_F(CryptoKeys, TheDocumentsAgreeWithOpenssl)
{
    ASSERT_TRUE(quornel_test::Have("openssl"));
    static char const script[] = R"(
import base64, subprocess, sys
from xml.dom import minidom
folder, path = sys.argv[1], sys.argv[2]
ids = sys.argv[3:]
files = {"PublicCryptoKey": "crypto-public.der", "PrivateCryptoKey": "crypto-private.der",
         "PublicSignatureKey": "sign-public.der", "PrivateSignatureKey": "sign-private.der",
         "PckSign": "pck.sig", "PskSign": "psk.sig"}
def verify(key, data, sig):
    open(path + ".in", "wb").write(data)
    open(path + ".sig", "wb").write(sig)
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", key,
                        "-rawin", "-in", path + ".in", "-sigfile", path + ".sig"], capture_output=True)
    return r.returncode == 0
for key in minidom.parse(path).getElementsByTagName("CryptoKey"):
    n = ids.index(key.getAttribute("id")) + 1
    fields = {}
    for child in key.childNodes:
        if child.nodeType == child.ELEMENT_NODE:
            fields[child.tagName] = "".join(t.data for t in child.childNodes)
    for name, suffix in files.items():
        if name in fields:
            if base64.b64decode(fields[name]) != open("%s/k%d-%s" % (folder, n, suffix), "rb").read():
                print("k%d %s differs" % (n, name))
    own = "%s/k%d-sign-public.der" % (folder, n)
    if not verify(own, base64.b64decode(fields["PublicCryptoKey"]), base64.b64decode(fields["PckSign"])):
        print("k%d PckSign does not verify" % n)
    if n == 1:
        if "PskSign" in fields or "Previous" in fields:
            print("k1 has a predecessor")
    else:
        if fields.get("Previous") != ids[n - 2]:
            print("k%d Previous wrong" % n)
        if not verify("%s/k%d-sign-public.der" % (folder, n - 1), base64.b64decode(fields["PublicSignatureKey"]),
                      base64.b64decode(fields["PskSign"])):
            print("k%d PskSign does not verify" % n)
    status = key.getAttribute("status") or fields.get("Status")
    comment = base64.b64decode(fields["Comment"]).decode("utf-16-le") if "Comment" in fields else "-"
    sys.stdout.buffer.write(("k%d %s %s\n" % (n, status, comment)).encode("utf-8"))
)";
    std::string const scriptPath = m_root.Path() + "/check.py";
    quornel_test::WriteFile(scriptPath, script);
    std::string const expectedComments = "k3 active " + quornel_test::Utf8(kComments[2]) + "\nk2 archive " +
                                         quornel_test::Utf8(kComments[1]) + "\nk1 archive \n";
    struct Case {
        char const* form;
        xml::pdocument document;
        std::string expected;
    } const cases[] = {
        {"public", Public(L""), "k3 active -\nk2 archive -\nk1 archive -\n"},
        {"full", Full(m_own), expectedComments},
    };
    for (Case const& c : cases) {
        std::string const path = m_root.Path() + "/" + c.form + ".xml";
        quornel_test::WriteFile(path, quornel_test::Utf8(c.document.get_xml_text()));
        std::string command = quornel_test::Python() + " " + quornel_test::Quoted(scriptPath) + " " +
                              quornel_test::Quoted(KeyFolder()) + " " + quornel_test::Quoted(path);
        for (std::wstring const& id : kIds)
            command += " " + quornel_test::Quoted(quornel_test::Utf8(id));
        int status = 0;
        std::string const output = quornel_test::Run(command + " 2>&1", status);
        EXPECT_EQ(0, status) << c.form << ": " << output;
        EXPECT_EQ(c.expected, output) << c.form;
    }
}

// A chain whose links went wrong ends where it can no longer go on; the
// link that points back is still written.
TEST_F(CryptoKeys, ABrokenOrLoopingChainEndsAtTheLastKeyWritten)
{
    struct Case {
        char const* what;
        std::function<void()> change, undo;
        std::vector<std::wstring> ids;
    } const cases[] = {
        {"the previous key was deleted", [&] { m_rix->Delete(Key(2)->GetKey(), nullptr); },
         [&] {
             SmartPtr<Rix::CRixObject> node(Key(2));
             m_rix->Insert(node);
         },
         ChainIds({3})},
        {"the first key names the active one", [&] { Key(1)->SetPrevious(Key(3)->GetKey()); },
         [&] { Key(1)->SetPrevious(Rix::g_NullKey); }, ChainIds({3, 2, 1})},
        {"a key names itself", [&] { Key(2)->SetPrevious(Key(2)->GetKey()); },
         [&] { Key(2)->SetPrevious(Key(1)->GetKey()); }, ChainIds({3, 2})},
    };
    for (Case const& c : cases) {
        c.change();
        for (xml::pdocument const& document : {Public(L""), Full(m_own)})
            EXPECT_EQ(c.ids, KeyIds(document)) << c.what;
        c.undo();
    }

    // The link back is part of the document.
    Key(1)->SetPrevious(Key(3)->GetKey());
    for (xml::pdocument const& document : {Public(L""), Full(m_own)}) {
        xml::pnode const first = document >> xml::node(L"CryptoKeys/CryptoKey[3]");
        ASSERT_TRUE(first.valid());
        EXPECT_EQ(kIds[2], (first >> xml::node(L"Previous")).get_text().wstr());
        EXPECT_TRUE((first >> xml::node(L"PskSign")).valid());
    }
}

TEST_F(CryptoKeys, APreviousKeyOfAnotherClassIsABadCast)
{
    Key(2)->SetPrevious(DomainKey(kSecurityDomain));
    EXPECT_THROW(Public(L""), EBadCastException);
    EXPECT_THROW(Full(m_own), EBadCastException);
    // The client that knows the key before the bad link is not affected.
    EXPECT_EQ(ChainIds({3, 2}), KeyIds(Public(kIds[1])));
}

TEST_F(CryptoKeys, WithoutAnActiveKeyBothWritersRaiseAfterAnEmptyElement)
{
    struct Case {
        char const* what;
        std::function<void()> change;
        std::size_t archived;
    } const cases[] = {
        {"only archived keys", [&] { Key(3)->SetStatus(CryptoKey::Archive); }, 3},
        {"a domain without keys", [&] { m_own->SetSecurityDomainId(kKeyless); }, 0},
    };
    std::wstring const text = VelixServer::msg::MessageText(VelixServer::msg::NoActiveCryptoKey);
    EXPECT_EQ(std::wstring::npos, text.find(L"not found")) << "message 301 is in the table";
    for (Case const& c : cases) {
        c.change();
        EXPECT_FALSE(CActivityHelper::GetDomainCryptoKey(m_provider)) << c.what;
        EXPECT_EQ(c.archived, CActivityHelper::GetArchiveKeys(m_provider).size()) << c.what;
        struct Writer {
            char const* function;
            std::function<void(xml::pdocument&)> write;
        } const writers[] = {
            {"VelixServer::CActivityHelper::SerialiazePublicCryptoKeys",
             [&](xml::pdocument& d) { CActivityHelper::SerialiazePublicCryptoKeys(d, L"", m_provider); }},
            {"VelixServer::CActivityHelper::SaveCryptoKeys",
             [&](xml::pdocument& d) { CActivityHelper::SaveCryptoKeys(d, m_own, m_model); }},
        };
        for (Writer const& w : writers) {
            xml::pdocument document;
            try {
                w.write(document);
                ADD_FAILURE() << c.what << ", " << w.function << ": no error";
            } catch (qe::Guard::CInvalidOperationException const& e) {
                EXPECT_EQ(text, e.get_value("Description").as_wstring()) << w.function;
                EXPECT_EQ(as_wstring(w.function), e.get_value("InvalidOperationName").as_wstring());
                EXPECT_EQ(w.function, e.get_value("SourceFunction").as_string());
            }
            xml::pnode const list = document >> xml::node(L"CryptoKeys");
            ASSERT_TRUE(list.valid()) << c.what << ", " << w.function;
            EXPECT_EQ(0, list.children().length()) << c.what << ", " << w.function;
        }
    }
}

// A crypto service that keeps what it was given and answers with fixed values.
class CRecordingCorbisk : public Tiberan::ICorbiskService {
public:
    void GenerateSessionKeys(CKeyPair&, qe::SecureBuf<wchar_t> const&, DWORD) override
    {
        throw std::logic_error("not called here");
    }
    Bytes DecryptBlob(qe::SecureBuf<char> const& sessionKey, Bytes const& publicKey,
                      qe::SecureBuf<wchar_t> const& sessionId, Bytes const& salt, Bytes const& data,
                      DWORD flags) override
    {
        Keep(L"blob", sessionKey, publicKey, sessionId, salt, data, flags);
        return {'p', 'l', 'a', 'i', 'n'};
    }
    qe::SecureBuf<wchar_t> DecryptPassword(qe::SecureBuf<char> const& sessionKey, Bytes const& publicKey,
                                           qe::SecureBuf<wchar_t> const& sessionId, Bytes const& salt,
                                           Bytes const& data, DWORD flags) override
    {
        Keep(L"password", sessionKey, publicKey, sessionId, salt, data, flags);
        std::wstring password = L"Pa55-w\u00f6rd";
        return qe::SecureBuf<wchar_t>(password);
    }
    bool VerifySignature(Bytes const&, Bytes const&, Bytes const&, DWORD) override
    {
        throw std::logic_error("not called here");
    }
    bool VerifyKeySignature(Bytes const&, Bytes const&, std::int64_t, Bytes const&, DWORD) override
    {
        throw std::logic_error("not called here");
    }
    CKeyTriple ChangeKeyPassword(CKeyTriple const&, qe::SecureBuf<wchar_t> const&, qe::SecureBuf<wchar_t> const&,
                                 DWORD) override
    {
        throw std::logic_error("not called here");
    }
    void Dispose() override {}

    struct CCall {
        std::wstring kind;
        std::string sessionKey;
        Bytes publicKey;
        std::wstring sessionId;
        Bytes salt, data;
        DWORD flags;
    };
    std::vector<CCall> m_calls;

private:
    void Keep(std::wstring kind, qe::SecureBuf<char> const& sessionKey, Bytes const& publicKey,
              qe::SecureBuf<wchar_t> const& sessionId, Bytes const& salt, Bytes const& data, DWORD flags)
    {
        m_calls.push_back({std::move(kind), std::string(sessionKey.GetPlainText().Data()), publicKey,
                           std::wstring(sessionId.GetPlainText().Data()), salt, data, flags});
    }
};

class Decryption : public CryptoKeys {
protected:
    void SetUp() override
    {
        CryptoKeys::SetUp();
        SmartPtr<VelixServer::CSession> const session(
            new VelixServer::CSession(m_own->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        std::string secret = "session-private-key";
        session->SetSessionCryptoKey(qe::SecureBuf<char>(secret));
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);
    }

    void UseCrypto(SmartPtr<Tiberan::ICorbiskService> const& crypto)
    {
        m_locator->Add(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(crypto));
    }

    SmartPtr<messaging::IMessage> Message(std::wstring const& sessionId)
    {
        Request request;
        request.sessionId = sessionId;
        SmartPtr<messaging::IMessage> const message = Compose(request);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetSalt(Bytes{0x5A, 0x17});
        known.SetPublicKey(KeyFile(1, "crypto-public.der"));
        return message;
    }

    // The value as a console sends it: base64 text; "AAEC/w==" is 00 01 02 FF.
    xml::pnode Value()
    {
        m_request = xml::pdocument(L"<Request><Password>AAEC/w==</Password></Request>");
        return m_request >> xml::node(L"Request/Password");
    }

    static constexpr wchar_t kSession[] = L"{5E55101D-0000-4000-8000-0000000000A1}";
    xml::pdocument m_request;
};

TEST_F(Decryption, TheServiceGetsTheSessionsKeyAndTheRequestsValuesInOrder)
{
    SmartPtr<CRecordingCorbisk> const crypto(new CRecordingCorbisk());
    UseCrypto(SmartPtr<Tiberan::ICorbiskService>(crypto));
    SmartPtr<messaging::IMessage> const message = Message(kSession);
    EXPECT_EQ((Bytes{'p', 'l', 'a', 'i', 'n'}), CActivityHelper::DecryptBlob(m_provider, message, Value()));
    EXPECT_EQ(std::wstring(L"Pa55-w\u00f6rd"),
              std::wstring(CActivityHelper::DecryptPassword(m_provider, message, Value()).GetPlainText().Data()));
    ASSERT_EQ(2u, crypto->m_calls.size());
    for (std::size_t i = 0; i < 2; ++i) {
        CRecordingCorbisk::CCall const& call = crypto->m_calls[i];
        EXPECT_EQ(i == 0 ? L"blob" : L"password", call.kind);
        EXPECT_EQ("session-private-key", call.sessionKey);
        EXPECT_EQ(KeyFile(1, "crypto-public.der"), call.publicKey);
        EXPECT_EQ(kSession, call.sessionId);
        EXPECT_EQ((Bytes{0x5A, 0x17}), call.salt);
        EXPECT_EQ((Bytes{0x00, 0x01, 0x02, 0xFF}), call.data);
        EXPECT_EQ(0u, call.flags);
    }
}

// The tools' library is built beside the test programs; these cases are
// about a host that lacks it, so its library folder is one without it.
struct DecryptionWithoutTools {
    DecryptionWithoutTools() { platform::SetLibraryFolder("/nonexistent/velix-without-tools"); }
    ~DecryptionWithoutTools() { platform::SetLibraryFolder(""); }
    DecryptionWithoutTools(const DecryptionWithoutTools&) = delete;
    DecryptionWithoutTools& operator=(const DecryptionWithoutTools&) = delete;
};

TEST_F(Decryption, TheToolsLoadersErrorPassesUnchanged)
{
    DecryptionWithoutTools const withoutTools;
    UseCrypto(SmartPtr<Tiberan::ICorbiskService>(new Tiberan::CorbiskService()));
    SmartPtr<messaging::IMessage> const message = Message(kSession);
    struct Case {
        char const* function;
        std::function<void()> call;
    } const cases[] = {
        {"Tiberan::CorbiskService::DecryptBlob", [&] { CActivityHelper::DecryptBlob(m_provider, message, Value()); }},
        {"Tiberan::CorbiskService::DecryptPassword",
         [&] { CActivityHelper::DecryptPassword(m_provider, message, Value()); }},
    };
    for (Case const& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.function << ": no error";
        } catch (ESystemException const& e) {
            EXPECT_EQ(static_cast<int>(ERROR_MOD_NOT_FOUND), static_cast<int>(e.get_value("Code")));
            EXPECT_EQ(c.function, e.get_value("SourceFunction").as_string());
        }
    }
}

TEST_F(Decryption, ASessionIdNamingNoSessionIsTheStoresNotFound)
{
    for (bool real : {true, false}) {
        SmartPtr<CRecordingCorbisk> const recording(new CRecordingCorbisk());
        m_locator = SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator());
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_model));
        m_provider = SmartPtr<qe::IServiceProvider>(new CLocatorProvider(m_locator));
        UseCrypto(real ? SmartPtr<Tiberan::ICorbiskService>(new Tiberan::CorbiskService())
                       : SmartPtr<Tiberan::ICorbiskService>(recording));
        SmartPtr<messaging::IMessage> const message = Message(L"{5E55101D-0000-4000-8000-00000000FFFF}");
        for (bool password : {false, true}) {
            try {
                if (password)
                    CActivityHelper::DecryptPassword(m_provider, message, Value());
                else
                    CActivityHelper::DecryptBlob(m_provider, message, Value());
                ADD_FAILURE() << "no error";
            } catch (qe::Guard::CInvalidOperationException const& e) {
                EXPECT_EQ(L"No Object found", e.get_value("InvalidOperationName").as_wstring());
            }
        }
        EXPECT_TRUE(recording->m_calls.empty());
    }
}

// The store's key records, read from a private slapd seeded with the three
// keys (in an order their creation does not follow) and a key of another
// security domain.
class DomainKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        char pattern[] = "/tmp/merkeys.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", L"S-1-5-21-7-23-34-1000", yarrick_test::Guid(100),
                        "srv.alpha.test", 532480, "", static_cast<unsigned>(::getuid())}};
        d.securityDomains = {
            {kSecurityDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"", L"", kIds[2], 1},
            {kOtherDomain, L"Other", L"Other", "dc=test", L"", 1, L"", L"", L"", kOtherId, 2},
        };
        for (int n : {3, 1, 2})
            d.keys.push_back(Seed(n));
        d.keys.push_back({kOtherDomain, kOtherId, L"", {}, L"other", 9});
        std::string const base = s_folder + "/keys";
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    static Yarrick2::CCryptoKeyRecord Record(int n)
    {
        Yarrick2::CCryptoKeyRecord r;
        r.publicCryptoKey = KeyFile(n, "crypto-public.der");
        r.privateCryptoKey = KeyFile(n, "crypto-private.der");
        r.pckSign = KeyFile(n, "pck.sig");
        r.publicSignatureKey = KeyFile(n, "sign-public.der");
        r.privateSignatureKey = KeyFile(n, "sign-private.der");
        if (n > 1)
            r.pskSign = KeyFile(n, "psk.sig");
        r.label = L"key " + std::to_wstring(n);
        r.date = 133000000000000000LL + n;
        return r;
    }

    static yarrick_test::SeedKey Seed(int n)
    {
        // The seed writer puts one UTF-16 unit per character, so the comments
        // here stay in the basic plane.
        std::wstring const comments[] = {L"", L"second key", L"\u041a\u043b\u044e\u0447 \u00fc"};
        return {kSecurityDomain, kIds[n - 1], n > 1 ? kIds[n - 2] : L"", Record(n), comments[n - 1], n};
    }

    static std::shared_ptr<Yarrick2::IYarrick> Open()
    {
        Yarrick2::CLdsServer server{
            kHost, 3890, 636, kLocalPort, 0, false, L"DC={" + kSecurityDomain + L"},DC=Vantorel-GC"};
        return Yarrick2::CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
    }

    static constexpr wchar_t kHost[] = L"dirsrv.keys.test";
    static constexpr std::uint32_t kLocalPort = 389;
    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
};

yarrick_test::SlapdServer* DomainKeys::s_server = nullptr;
platform::ScopedMachineRoot* DomainKeys::s_root = nullptr;
std::string DomainKeys::s_folder;

TEST_F(DomainKeys, EveryRecordOfTheOwnDomainInEnumerationOrder)
{
    std::list<std::unique_ptr<Yarrick2::ICryptoKey>> const keys = CActivityHelper::GetDomainKeys(Open());
    ASSERT_EQ(3u, keys.size());
    int n = 1;
    for (std::unique_ptr<Yarrick2::ICryptoKey> const& key : keys) {
        ASSERT_TRUE(key) << n;
        yarrick_test::SeedKey const expected = Seed(n);
        EXPECT_EQ(expected.id, key->GetId());
        EXPECT_EQ(expected.previous, key->GetPreviousId());
        EXPECT_EQ(expected.comment, key->GetComment());
        Yarrick2::CCryptoKeyRecord const r = key->GetKeyData();
        EXPECT_EQ(expected.record.publicCryptoKey, r.publicCryptoKey) << n;
        EXPECT_EQ(expected.record.privateCryptoKey, r.privateCryptoKey) << n;
        EXPECT_EQ(expected.record.pckSign, r.pckSign) << n;
        EXPECT_EQ(expected.record.publicSignatureKey, r.publicSignatureKey) << n;
        EXPECT_EQ(expected.record.privateSignatureKey, r.privateSignatureKey) << n;
        EXPECT_EQ(expected.record.pskSign, r.pskSign) << n;
        EXPECT_EQ(expected.record.date, r.date) << n;
        ++n;
    }
}

} // namespace
