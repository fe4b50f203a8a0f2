// A console's changes of the security domain's keys on a model loaded from a
// private slapd, read back with ldapsearch. The keys are made as a console
// makes them: signature pairs and their signatures by OpenSSL (P-256, raw
// points, r || s), the sealed crypto pairs by the disk-encryption tools under
// the domain key password, and the signatures checked by the tools' real
// service. The tools have no session decryption on this machine: the
// password a console sends under its session's key is "encrypted" with a XOR
// of the session key's first byte, and only that call is the test's own.
//
// The suite runs with TZ=Asia/Tokyo: key dates are UTC whatever the zone.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <stdexcept>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corbisk/corbisk.h"
#include "drumlet/runtime.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ldif_values.h"
#include "meridot/activity_helper.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "meridot_test_support.h"
#include "platform/local_memory.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/secure_buf.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "seeded_model.h"
#include "slapd_server.h"
#include "tiberan/corbisk_service.h"
#include "toys.h"
#include "yarrick/yarrick.h"

namespace apply_crypto_key_test {

using namespace meridot_test;
using Bytes = std::vector<unsigned char>;
namespace msg = VelixServer::msg;
using VelixServer::CApplyCryptoKeyActivity;
using VelixServer::CryptoKey;
using Records = std::vector<SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>>;

// Handed both to StartDirectory and to the fixture's constructor, so the directory that is started
// and the model that is loaded from it describe the same domain.
SeededDomain const kKeySeed{"/tmp/merkeys.XXXXXX", L"dirsrv.keys.test", L"0a0a0a0a-7777-4777-8777-aaaaaaaaaaaa",
                            L"{c7000000-0000-4000-8000-000000000001}"};
// One id in three places that must agree: the session node SetUp inserts, the sessionId Run puts
// on each request, and the value CConsoleTools compares before it decrypts.
std::wstring const kSession = L"{5E55101D-0000-4000-8000-0000000000C7}";
std::wstring const kUserSid = L"S-1-5-21-9-8-7-1107";
// First byte of the session key that SetUp stores, and the XOR operand of Xor. Both sides of the
// password exchange depend on it, so a change here needs no other edit.
constexpr unsigned char kSessionByte = 0x3C;
// Salt and ephemeral key take no part in the XOR. DecryptPassword just compares them with what
// arrived; their different lengths and bytes make a swap of the two parameters show up.
Bytes const kSalt{0x51, 0x52};
Bytes const kEphemeral{0x04, 0x77, 0x78};
// The non-ASCII letter makes the encoding count: U+00E4 has to travel as the UTF-16LE bytes E4 00,
// so a narrow or UTF-8 conversion on the way would yield another password.
std::wstring const kPassword = L"Domain p\u00e4ss 1";

// Deleters for the unique_ptrs in Signer::Sign; the OpenSSL objects must be released by their own
// free functions, not by delete.
struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FreeSignature {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// A console's P-256 signature key.
class Signer {
public:
    // Generates a fresh key pair. Copies share it through the shared_ptr, so assigning one Signer
    // to another, as AddKey does, hands over the same key and does not make a new one.
    Signer() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}

    // OpenSSL returns the uncompressed point: the byte 0x04, then 32 bytes of X and 32 of Y, 65 in
    // all. The raw form drops the leading byte and keeps 64.
    Bytes PublicKey() const
    {
        unsigned char point[65] = {};
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(m_key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        return Bytes(point + 1, point + 65);
    }

    // OpenSSL signs into DER, so the result is parsed and written out again as a fixed 64 bytes: r
    // in the first half, s in the second.
    Bytes Sign(Bytes const& data) const
    {
        std::unique_ptr<EVP_MD_CTX, FreeContext> const context(EVP_MD_CTX_new());
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key.get());
        std::size_t length = 0;
        // Called without a buffer, this yields the maximum DER length. The second call stores the
        // real one, which may be shorter, and that value rather than der.size() goes to the
        // parser.
        EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size());
        Bytes der(length);
        EVP_DigestSign(context.get(), der.data(), &length, data.data(), data.size());
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
        unsigned char const* cursor = der.data();
        std::unique_ptr<ECDSA_SIG, FreeSignature> const parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
        Bytes raw(64);
        // The padded form writes leading zeros up to 32 bytes. Without it an r of 31 bytes would
        // sit one place too far left and leave a stray byte before s.
        BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32);
        return raw;
    }

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

// EVP_EncodeBlock also writes a terminating zero, hence the extra byte that resize cuts off again.
// For 56 bytes the buffer is 4 * 19 + 1 = 77 and the text 76 characters; empty input gives an
// empty text.
std::string Base64(Bytes const& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Widens char by char without decoding, so it is right for ASCII alone: Base64 texts and the date.
// Comments and passwords go through Utf16Le instead.
std::wstring Wide(std::string const& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// UTF-16LE of the text, surrogate pairs beyond the basic plane.
Bytes Utf16Le(std::wstring const& text)
{
    // Relies on wchar_t holding a whole code point, as it does on Linux. U+1F511, for instance,
    // leaves 0xF511 after the subtraction, which splits into 0xD83D and 0xDD11 and is written as
    // 3D D8 11 DD.
    Bytes bytes;
    auto unit = [&](unsigned u) {
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    };
    for (wchar_t c : text) {
        auto const code = static_cast<unsigned>(c);
        if (code > 0xFFFF) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return bytes;
}

// Appends the value as eight bytes, lowest first: 0x0102 becomes 02 01 and six zeros. The bytes
// come by value, so the caller's key stays as it was; the cast to unsigned makes the shifts well
// defined for a negative value too.
Bytes LittleEndian(Bytes bytes, long long value)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(value) >> (8 * i)));
    return bytes;
}

// A crypto pair as the tools make it: the private key sealed under the password.
struct CryptoPair {
    // Filled by MakeCryptoPair from property 0 (private) and property 1 (public) of the tools'
    // container.
    Bytes privateKey, publicKey;
};

// Has the tools generate six properties under the password and reads back two of them. The checks
// are EXPECT because gtest's ASSERT macros need a function that returns void.
CryptoPair MakeCryptoPair(std::wstring const& password)
{
    std::uint32_t const made[] = {0, 1, 2, 3, 4, 5};
    VtftBlob container{nullptr, 0};
    EXPECT_EQ(0u, VtftGenerateProperties(0, made, 6, password.c_str(), &container));
    std::uint32_t const ids[] = {0, 1};
    VtftBlob items[2] = {};
    EXPECT_EQ(0u, VtftGetProperties(&container, ids, 2, items, nullptr));
    // Both keys are copied into vectors before the container is freed, so the pair does not depend
    // on the tools' memory.
    CryptoPair pair{Bytes(items[0].data, items[0].data + items[0].size), Bytes(items[1].data, items[1].data + items[1].size)};
    LocalFree(container.data);
    return pair;
}

// A new key as a console makes it, and what it may get wrong.
struct NewKey {
    // A member initializer, so each NewKey has a signature key and a crypto pair of its own; two
    // NewKeys in one test never share them.
    Signer signature;
    CryptoPair crypto = MakeCryptoPair(kPassword);
    // Sent as PrivateSignatureKey and covered by the common signature. Its Base64 text is also one
    // of those the first test looks for in the trace.
    Bytes privateSignature = Bytes(56, 0x5D);
    // UTC, and early in the day on purpose of the zone check: read as Tokyo time, nine hours
    // ahead, 01:30 would become 16:30 of the day before, so a zone mistake changes the day as well
    // as the hour.
    std::string date = "2026-12-28T01:30:00";
    // Cyrillic letters plus a character beyond the basic plane, so that the comment needs two-byte
    // units and a surrogate pair on its way through request, directory and model.
    std::wstring comment = L"\u041a\u043b\u044e\u0447 \U0001F511";
    // One older key's private key, re-encrypted for the new key. The order number decides its
    // place in the signed text, whatever its place in the request.
    struct Entry {
        std::wstring id;
        int order;
        Bytes key;
    };
    std::vector<Entry> reencrypt;
    // withSign drops the sign attribute. withOldSign drops the PskOldSign element and also its
    // text from the signed data, so the common signature still matches and the missing element is
    // all that is wrong.
    bool withSign = true, withOldSign = true;
    // The check that is to fail: "common", "self", "old", "date" or none.
    std::string broken;
};

// timegm reads the fields as UTC whatever TZ says; mktime would be nine hours off under the
// suite's zone.
long long UtcSeconds(std::string const& date)
{
    std::tm tm{};
    strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    return static_cast<long long>(timegm(&tm));
}

// The "add" element, signed by the active key as a console signs it.
std::wstring AddElement(std::wstring const& id, Signer const& active, NewKey const& key)
{
    // A key unknown to the domain. Its signatures are well formed but do not verify, which is what
    // the "self" and "old" cases need.
    Signer const stranger;
    Bytes const psk = key.signature.PublicKey();
    std::string const pskSelf = Base64((key.broken == "self" ? stranger : key.signature).Sign(psk));
    // For "date" the extra second enters the signed value alone, while the Date element keeps the
    // true text. The common signature therefore still holds and PckNewSign is the one that fails.
    long long const seconds = UtcSeconds(key.date) + (key.broken == "date" ? 1 : 0);
    // The new signature key vouches for the new public crypto key together with its date, the date
    // appended as eight little-endian bytes.
    std::string const pckNew = Base64(key.signature.Sign(LittleEndian(key.crypto.publicKey, seconds)));
    // The active key signs the new public signature key, which ties the new key to the chain.
    // Without the element the text is empty and adds nothing to the common signature.
    std::string const pskOld = key.withOldSign ? Base64((key.broken == "old" ? stranger : active).Sign(psk)) : "";
    std::string const comment = Base64(Utf16Le(key.comment));
    std::vector<NewKey::Entry> sorted = key.reencrypt;
    // The signature covers the re-encrypted keys by ascending order, while the element further
    // down lists them as the test gave them. Orders 2, 1 are thus sent as 2, 1 and signed as 1, 2.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return a.order < b.order; });
    std::string joined;
    for (NewKey::Entry const& e : sorted)
        joined += Base64(e.key);
    // The order of these texts is part of the protocol: the receiver must join the same ones in
    // the same order. The partial signatures enter as they are sent, broken or not, so each case
    // fails its own check and not this one too; "common" adds a letter that is not sent.
    std::string const texts = Base64(key.crypto.privateKey) + Base64(key.crypto.publicKey) +
                              Base64(key.privateSignature) + Base64(psk) + key.date + joined + pskSelf + pckNew +
                              pskOld + comment + (key.broken == "common" ? "x" : "");
    std::wstring element = L"<CryptoKey action=\"add\" id=\"" + id + L"\"";
    // The active key signs, over the UTF-16LE form of the joined text and not its ASCII bytes.
    if (key.withSign)
        element += L" sign=\"" + Wide(Base64(active.Sign(Utf16Le(Wide(texts))))) + L"\"";
    element += L"><PrivateCryptoKey>" + Wide(Base64(key.crypto.privateKey)) + L"</PrivateCryptoKey><PublicCryptoKey>" +
               Wide(Base64(key.crypto.publicKey)) + L"</PublicCryptoKey><PrivateSignatureKey>" +
               Wide(Base64(key.privateSignature)) + L"</PrivateSignatureKey><PublicSignatureKey>" + Wide(Base64(psk)) +
               L"</PublicSignatureKey><Date>" + Wide(key.date) + L"</Date>";
    // With no older keys the whole element is left out, and the joined text is empty to match.
    if (!key.reencrypt.empty()) {
        element += L"<ReencryptPreviousKeys>";
        for (NewKey::Entry const& e : key.reencrypt)
            element += L"<PrivateCryptoKey id=\"" + e.id + L"\" order=\"" + std::to_wstring(e.order) + L"\">" +
                       Wide(Base64(e.key)) + L"</PrivateCryptoKey>";
        element += L"</ReencryptPreviousKeys>";
    }
    element += L"<PskSelfSign>" + Wide(pskSelf) + L"</PskSelfSign><PckNewSign>" + Wide(pckNew) + L"</PckNewSign>";
    if (key.withOldSign)
        element += L"<PskOldSign>" + Wide(pskOld) + L"</PskOldSign>";
    return element + L"<Comment>" + Wide(comment) + L"</Comment></CryptoKey>";
}

// Its own inverse: PasswordElement uses it to encrypt, CConsoleTools::DecryptPassword to decrypt.
Bytes Xor(Bytes bytes)
{
    for (unsigned char& b : bytes)
        b ^= kSessionByte;
    return bytes;
}

// UTF-16LE first, then XOR, then Base64; DecryptPassword undoes the steps from the far end. A
// leading "D" is 44 00 and is sent as 78 3C.
std::wstring PasswordElement(std::wstring const& password)
{
    return L"<Password><Value>" + Wide(Base64(Xor(Utf16Le(password)))) + L"</Value><Salt>" + Wide(Base64(kSalt)) +
           L"</Salt><PublicEphemeralKey>" + Wide(Base64(kEphemeral)) + L"</PublicEphemeralKey></Password>";
}

// The kind names both the opening and the closing tag, CryptoKey or RecoveryKey. An empty comment
// still gives a Comment element, which the activity treats differently from a missing one: the
// first is stored, the second refused.
std::wstring CommentElement(wchar_t const* kind, wchar_t const* action, std::wstring const& id,
                            std::wstring const& comment)
{
    return std::wstring(L"<") + kind + L" action=\"" + action + L"\" id=\"" + id + L"\"><Comment>" +
           Wide(Base64(Utf16Le(comment))) + L"</Comment></" + kind + L">";
}

// The tools' service with the session decryption a console's password
// needs; everything else is the real service.
class CConsoleTools : public Tiberan::CorbiskService {
public:
    // Checks that the session's key, its id, the ephemeral key and the salt each arrive in their
    // own parameter, then undoes the XOR. A wrong domain password passes through here unchanged;
    // it is refused later, when it is tried on the key.
    qe::SecureBuf<wchar_t> DecryptPassword(qe::SecureBuf<char> const& sessionKey, Bytes const& publicKey,
                                           qe::SecureBuf<wchar_t> const& sessionId, Bytes const& salt,
                                           Bytes const& data, DWORD) override
    {
        auto const key = sessionKey.GetPlainText();
        std::wstring const id(sessionId.GetPlainText().Data());
        // The length is tested first, so an empty session key is reported and its first byte is
        // not read.
        if (key.Length() == 0 || static_cast<unsigned char>(key.Data()[0]) != kSessionByte || id != kSession ||
            publicKey != kEphemeral || salt != kSalt)
            throw std::logic_error("decrypted with another session's key or values");
        Bytes const plain = Xor(data);
        std::wstring text = as_wstring(plain);
        return qe::SecureBuf<wchar_t>(text);
    }
    // Fails as no framework error does, when the test asks it to.
    bool VerifySignature(Bytes const& publicKey, Bytes const& data, Bytes const& signature, DWORD flags) override
    {
        if (m_failStandard)
            throw std::runtime_error("signature check broke down");
        // The qualified call goes to the real check; an unqualified one would call this override
        // again.
        return Tiberan::CorbiskService::VerifySignature(publicKey, data, signature, flags);
    }
    // Set by TheRequestAsAWhole around a single request and cleared after it, since later requests
    // of that test use the same service.
    bool m_failStandard = false;
};

// Takes the place of the agents' command service and keeps, for each call, the instance ids of the
// targets in the order given. The number of entries is the number of refreshes, which tests check
// as closely as the ids.
class CRecordingCommands : public Halcyra::IServerCommandService {
public:
    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets) override
    {
        std::vector<std::wstring> ids;
        for (SmartPtr<Rix::CRixObject> const& target : targets)
            ids.push_back(target->GetKey().GetInstanceID());
        m_calls.push_back(ids);
    }
    std::vector<std::vector<std::wstring>> m_calls;
};

// What one activity run left behind, as Run collects it. A member stays empty when the activity
// set no such output, and the tests rely on that to prove that nothing was sent or journaled.
struct Applied {
    xml::pdocument reply;
    SmartPtr<qe::CExceptionHolder> failure;
    Records records;
    SmartPtr<messaging::IMessage> notice;
};

// Starts one directory for the suite and, for each test, a new active key, model and session. Run
// carries one request through a workflow runtime; the helpers below it read the outcome from three
// sides: reply, directory and model.
class ApplyCryptoKeys : public SeededModelTest {
protected:
    ApplyCryptoKeys() : SeededModelTest(kKeySeed) {}

    // The old zone is copied before setenv, which may invalidate the pointer getenv returned. The
    // flag keeps an unset TZ apart from an empty one, as the two mean different zones to the C
    // library. tzset makes the change take effect.
    static void SetUpTestSuite()
    {
        char const* zone = std::getenv("TZ");
        s_zone = zone ? zone : "";
        s_hadZone = zone != nullptr;
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        StartDirectory(kKeySeed);
    }
    // An unset TZ is removed again rather than set to an empty string, which would select UTC.
    static void TearDownTestSuite()
    {
        StopDirectory();
        if (s_hadZone)
            ::setenv("TZ", s_zone.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // The order matters: services first, then the root key into the store, then LoadModel, which
    // must find that key, and last the session, which needs the loaded model to be inserted into.
    void SetUp() override
    {
        AddServices();
        // Removed first so that the recorder replaces what AddServices registered for this type,
        // and the tests can see which agents would be told.
        m_locator->Remove(typeid(Halcyra::IServerCommandService));
        m_locator->Add(typeid(Halcyra::IServerCommandService), SmartPtr<qe::IService>(m_commands));
        m_locator->Add(typeid(VelixServer::IVtServerObjectsService),
                       SmartPtr<qe::IService>(SmartPtr<VelixServer::IVtServerObjectsService>(m_store)));
        m_locator->Add(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(m_tools));
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        // Every test starts from an active key of its own, made as the first
        // key of a domain is, so that the suite's tests do not depend on
        // each other's keys.
        m_rootId = NewId();
        m_root = MakeCryptoPair(kPassword);
        // A first key has no predecessor, so the record names none and the call below passes an
        // empty password: there is no older key to open.
        Yarrick2::CCryptoKeyRecord record;
        record.publicCryptoKey = m_root.publicKey;
        record.privateCryptoKey = m_root.privateKey;
        record.publicSignatureKey = m_rootSigner.PublicKey();
        record.date = 133000000000000000LL;
        {
            // The write to the store runs under the service identity, which lasts until the end of
            // this block. The object needs its name: an unnamed temporary would be gone before
            // AddKey runs.
            platform::ScopedServiceIdentity const identity;
            m_store->GetStore()->GetCryptoKeys()->AddKey(m_rootId, record, qe::SecureBuf<wchar_t>(),
                                                         L"root of " + m_rootId);
        }
        // Only now, after AddKey: a model loaded earlier would lack the root key, and
        // ModelKey(m_rootId) would come back empty.
        LoadModel();
        m_own = VelixServer::CActivityHelper::GetSelfServer(m_provider);
        SmartPtr<VelixServer::CSession> const session(
            new VelixServer::CSession(m_own->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        // DecryptPassword looks at the first byte alone; the rest gives the key a realistic length
        // greater than one.
        std::string sessionKey(1, static_cast<char>(kSessionByte));
        sessionKey += "-session-key";
        session->SetSessionCryptoKey(qe::SecureBuf<char>(sessionKey));
        // Name and SID of the session's user come back as the first two parameters of each journal
        // entry the tests check.
        session->SetUserName(L"operator");
        session->SetUserSid(kUserSid);
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);
    }

    // Unique per call and per process. The counter is static because the directory outlives a
    // single test and keeps the keys of earlier ones. The third call in process 4660 (0x1234)
    // gives {c7001234-0000-4000-8000-000000000003}.
    static std::wstring NewId()
    {
        static int counter = 0;
        wchar_t text[64];
        std::swprintf(text, 64, L"{c7%06x-0000-4000-8000-%012x}", static_cast<unsigned>(::getpid() & 0xFFFFFF), ++counter);
        return text;
    }

    // Runs one activity as the root of its own workflow and waits for it to end. The request
    // always carries kSession; pending is the error an error activity is to report, and is left
    // out of the properties when null.
    Applied Run(std::wstring const& body, wchar_t const* activity = CApplyCryptoKeyActivity::m_name,
                SmartPtr<qe::CExceptionHolder> const& pending = {})
    {
        Request request;
        request.action = L"ApplyCryptoKey";
        request.sessionId = kSession;
        request.body = body;
        SmartPtr<messaging::IMessage> const message = Compose(request);
        SmartPtr<drumlet_test::CProbe> const probe(new drumlet_test::CProbe);
        SmartPtr<Velix::CVelixRuntime> const runtime(new Velix::CVelixRuntime(L"keys"));
        runtime->AddService(typeid(drumlet_test::CProbe), SmartPtr<qe::IService>(probe));
        // Both events are connected before the runtime starts, so an instance that ends at once is
        // still noticed.
        runtime->GetInstanceCompletedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnCompleted));
        runtime->GetInstanceTerminatedEvent().Add(std::make_pair(probe.get(), &drumlet_test::CProbe::OnTerminated));
        // The runtime gets the very objects registered in the fixture's locator, so the activity
        // works on the test's model, store, tools and recorder, and the test can inspect them
        // afterwards.
        for (qe::TypeInfo const& type :
             {qe::TypeInfo(typeid(qe::INtSystemService)), qe::TypeInfo(typeid(VelixServer::IRixService)),
              qe::TypeInfo(typeid(VelixServer::IVtServerObjectsService)), qe::TypeInfo(typeid(qe::ITraceService)),
              qe::TypeInfo(typeid(Halcyra::IServerCommandService)), qe::TypeInfo(typeid(Tiberan::ICorbiskService)),
              qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))})
            runtime->AddService(type, m_locator->Get(type));
        // All three activities are registered on each run; the schema's root node below picks the
        // one to execute.
        auto const factories = runtime->GetActivityFactoryLocatorService();
        factories->Add(CApplyCryptoKeyActivity::m_name,
                       SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CApplyCryptoKeyActivity>));
        factories->Add(VelixServer::CApplyCryptoKeyErrorActivity::m_name,
                       SmartPtr<Velix::IActivityFactory>(
                           new Velix::CActivityFactory<VelixServer::CApplyCryptoKeyErrorActivity>));
        factories->Add(VelixServer::CGetCryptoKeysActivity::m_name,
                       SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<VelixServer::CGetCryptoKeysActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"root");
        schema->SetRootNode(drumlet_test::Node(activity));
        runtime->GetInstanceSchemaLocatorService()->Add(L"root", schema);
        runtime->StartRuntime();
        Velix::TPropertyMap properties{{L"InMessage", _value_t(message)}};
        if (pending)
            properties[L"Exception"] = _value_t(pending);
        runtime->CreateInstance(Velix::EExecutionPriority::Normal, L"root", properties,
                                Velix::CVelixRuntime::CreateNewInstanceID())
            ->Start();
        // Blocks until the instance has completed or terminated. The ending is copied out, so it
        // can still be read after the runtime has stopped.
        drumlet_test::Ending const ending = probe->WaitEndings(1).at(0);
        runtime->StopRuntime();
        EXPECT_FALSE(ending.terminated) << as_string(ending.description);
        Applied applied;
        // Gives an empty value for an output that is missing, unset or not an object, so the casts
        // below run on objects alone.
        auto const object = [&](wchar_t const* name) {
            auto const found = ending.outputs.find(name);
            return found == ending.outputs.end() || !found->second.has_value() || !found->second.is_object()
                       ? _value_t()
                       : found->second;
        };
        // The error activity receives its pending error under this same name, so what stands there
        // is no failure of its own. The names are compared by address: callers must pass the
        // class's own m_name, not a literal of the same text.
        if (_value_t const v = object(L"Exception"); v.has_value() && activity != VelixServer::CApplyCryptoKeyErrorActivity::m_name)
            applied.failure = value_cast<SmartPtr<qe::CExceptionHolder>>(v);
        if (_value_t const v = object(L"OutMessage"); v.has_value())
            if (SmartPtr<messaging::IMessage> const reply = value_cast<SmartPtr<messaging::IMessage>>(v))
                applied.reply = ParseXml(reply->GetBody());
        if (_value_t const v = object(L"TamselMessage"); v.has_value())
            applied.notice = value_cast<SmartPtr<messaging::IMessage>>(v);
        // The records arrive as a list of plain objects. Each is converted to its real type, and
        // the list's order is kept, which tests with several elements depend on.
        auto const info = ending.outputs.find(L"SessionActionInfo");
        if (info != ending.outputs.end() && info->second.has_value())
            for (SmartPtr<SmartPtrObj> const& record : static_cast<std::list<SmartPtr<SmartPtrObj>>>(info->second))
                applied.records.push_back(SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>(record));
        return applied;
    }

    static std::wstring Body(std::wstring const& elements) { return L"<ApplyCryptoKey>" + elements + L"</ApplyCryptoKey>"; }

    // The results of the reply, "id=result" per element.
    static std::vector<std::wstring> Results(xml::pdocument const& reply)
    {
        // Each text starts with the element's name, as in "CryptoKey:{id}=ok", and the order is
        // that of the reply. A missing root gives an empty list, just like a reply without
        // elements, so a test that must tell them apart looks for the root itself.
        std::vector<std::wstring> results;
        xml::pnode const root = reply.get_node(L"/ApplyCryptoKey.Response");
        if (!root.valid())
            return results;
        xml::pnodelist items = root.children();
        for (xml::pnode item = items.nextnode(); item.valid(); item = items.nextnode())
            results.push_back(item.get_name().wstr() + L":" + item.get_attribute(L"id").get_text().wstr() + L"=" +
                              item.get_attribute(L"result").get_text().wstr());
        return results;
    }

    static std::vector<std::wstring> Parameters(SmartPtr<VelixServer::ITrackingService::CSessionActionInfo> const& r)
    {
        return std::vector<std::wstring>(r->parameters.begin(), r->parameters.end());
    }

    // What ldapsearch finds of one attribute of the key's entry; empty when
    // the key is not stored.
    static std::map<std::string, std::string> Stored(std::wstring const& id, std::string const& attr)
    {
        // The braces of a key id need no escaping in an LDAP filter, so the id goes in as it is.
        return yarrick_test::FromLdif(s_server->Search("dc=Vantorel-GC", "(yrkKeyId=" + as_string(id) + ")", attr), attr);
    }
    static std::string StoredOne(std::wstring const& id, std::string const& attr)
    {
        // Anything but exactly one entry becomes a text such as "<0 entries>", so a comparison
        // with a real value fails readably and a removed key can be tested for directly.
        auto const found = Stored(id, attr);
        return found.size() == 1 ? found.begin()->second : "<" + std::to_string(found.size()) + " entries>";
    }

    SmartPtr<CryptoKey> ModelKey(std::wstring const& id)
    {
        // TrySelect gives an empty pointer for an unknown id; tests use that to show a key is not
        // in the model.
        return SmartPtr<CryptoKey>(m_rix->TrySelect(Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id)));
    }

    // A new key applied in a request of its own, signed by the active key;
    // the test expects it to pass, and its signer is the active one then.
    std::wstring AddKey(NewKey const& key)
    {
        std::wstring const id = NewId();
        Applied const applied = Run(Body(PasswordElement(kPassword) + AddElement(id, m_activeSigner, key)));
        EXPECT_EQ(std::vector<std::wstring>{L"CryptoKey:" + id + L"=ok"}, Results(applied.reply))
            << as_string(applied.reply.get_xml_text());
        // The new key is the active one now, and the next AddElement must be signed by it. The
        // copy shares the key pair, so it stays usable after the caller's NewKey is gone.
        m_activeSigner = key.signature;
        return id;
    }

    // Reads the store's own settings, not the model, so that a change made in the model alone does
    // not pass for a stored one.
    std::wstring ActiveInStore() { return m_store->GetStore()->GetKeySettings().GetActiveKeyInfo().id; }

    static std::string s_zone;
    static bool s_hadZone;

    // Held by their concrete types so that tests can read m_calls and set m_failStandard. gtest
    // builds a new fixture for each test, so both start clean.
    SmartPtr<CRecordingCommands> m_commands{new CRecordingCommands};
    SmartPtr<CConsoleTools> m_tools{new CConsoleTools};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    Signer m_rootSigner;
    // Must stay below m_rootSigner: members are initialized in the order they are declared, and
    // this one copies the other. The root is the active key until AddKey succeeds.
    Signer m_activeSigner = m_rootSigner;
    CryptoPair m_root;
    std::wstring m_rootId;
    SmartPtr<VelixServer::CHalcyra> m_own;
};

std::string ApplyCryptoKeys::s_zone;
bool ApplyCryptoKeys::s_hadZone = false;

// The text of a message up to its first insert.
std::wstring MessageStart(unsigned id)
{
    // The inserts are filled in at run time, so only the fixed beginning can be looked for. With
    // no "%" in the text, find returns npos and the whole text is used.
    std::wstring const text = LoadText(id);
    return text.substr(0, text.find(L'%'));
}

// Turns Unix seconds into a Windows FILETIME: 11644473600 seconds lie between 1601 and 1970, and
// the unit is 100 ns. Second 0 becomes 116444736000000000.
long long FileTime(long long seconds) { return (seconds + 11644473600LL) * 10000000LL; }

// Built from a range, so zero bytes, frequent in UTF-16LE and in keys, stay in the string and are
// compared too.
std::string Narrow(Bytes const& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(ApplyCryptoKeys, ANewKeyContinuesTheChainInStoreAndModel)
{
    NewKey const first;
    // The host name differs from the schema master's only in letter case.
    std::wstring const host = m_own->GetHostName();
    // Set just for the first key and put back below, so the second key is applied under the name
    // the model was loaded with.
    m_own->SetHostName(L"SRV.Alpha.TEST");
    std::wstring const firstId = AddKey(first);
    m_own->SetHostName(host);

    // Both older keys re-encrypted for the new one, sent as orders 2 and 1:
    // the common signature covers them as 1 then 2. The password comes
    // after the key and still counts.
    NewKey key;
    // Different fill bytes, so a mix-up of the two older keys shows when each is read back below.
    Bytes const forRoot(56, 0xA1), forFirst(56, 0xA2);
    key.reencrypt = {{firstId, 2, forFirst}, {m_rootId, 1, forRoot}};
    std::wstring const id = NewId();
    // AddKey has already caused a refresh; without this the count below would include it.
    m_commands->m_calls.clear();
    Applied const applied = Run(Body(AddElement(id, m_activeSigner, key) + PasswordElement(kPassword)));
    ASSERT_EQ(std::vector<std::wstring>{L"CryptoKey:" + id + L"=ok"}, Results(applied.reply))
        << as_string(applied.reply.get_xml_text());
    EXPECT_FALSE(applied.failure);

    // The directory, as ldapsearch reads it.
    EXPECT_EQ(id, ActiveInStore());
    EXPECT_EQ(as_string(firstId), StoredOne(id, "yrkPreviousKeyId"));
    EXPECT_EQ(Narrow(key.crypto.privateKey), StoredOne(id, "yrkPrivateCryptoKey"));
    EXPECT_EQ(Narrow(key.signature.PublicKey()), StoredOne(id, "yrkPublicSignatureKey"));
    // The directory holds the date as a FILETIME number, while the model, checked below, gives
    // Unix seconds. Both must come from the same UTC reading.
    EXPECT_EQ(std::to_string(FileTime(UtcSeconds(key.date))), StoredOne(id, "yrkKeyDate"));
    EXPECT_EQ(Narrow(Utf16Le(key.comment)), StoredOne(id, "yrkKeyComment"));
    // Each older entry now has the private key that was sent for it, in place of the one it was
    // made with.
    EXPECT_EQ(Narrow(forRoot), StoredOne(m_rootId, "yrkPrivateCryptoKey"));
    EXPECT_EQ(Narrow(forFirst), StoredOne(firstId, "yrkPrivateCryptoKey"));

    // The model.
    SmartPtr<CryptoKey> const added = ModelKey(id);
    ASSERT_TRUE(added);
    EXPECT_EQ(CryptoKey::Active, added->GetStatus());
    EXPECT_EQ(ModelKey(firstId)->GetKey(), added->GetPrevious());
    EXPECT_EQ(CryptoKey::Archive, ModelKey(firstId)->GetStatus());
    EXPECT_EQ(UtcSeconds(key.date), static_cast<long long>(added->GetDate()));
    EXPECT_EQ(key.comment, added->GetComment());
    EXPECT_EQ(forRoot, ModelKey(m_rootId)->GetCryptoKey().m_privateKey);
    // The crypto key's signature is the console's, as the tools read it.
    EXPECT_TRUE(Tiberan::CorbiskService().VerifyKeySignature(key.signature.PublicKey(), key.crypto.publicKey,
                                                             UtcSeconds(key.date), added->GetCryptoKey().m_sign, 0));

    // The journal entry, the console notice and the agents' refresh.
    ASSERT_EQ(1u, applied.records.size());
    EXPECT_EQ(630u, applied.records[0]->eventCode);
    std::vector<std::wstring> const parameters = Parameters(applied.records[0]);
    ASSERT_EQ(5u, parameters.size());
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, id, key.comment}),
              std::vector<std::wstring>(parameters.begin(), parameters.begin() + 4));
    // The fifth parameter lists the older keys that were re-encrypted; the new key's own id must
    // not be among them.
    EXPECT_NE(std::wstring::npos, parameters[4].find(firstId));
    EXPECT_NE(std::wstring::npos, parameters[4].find(m_rootId));
    EXPECT_EQ(std::wstring::npos, parameters[4].find(id));
    ASSERT_TRUE(applied.notice);
    xml::pdocument const notice = ParseXml(applied.notice->GetBody());
    EXPECT_EQ(L"ApplyCryptoKeys", notice.get_node(L"/ZemConfigurationChanged/@reason").get_text().wstr());
    EXPECT_TRUE(notice.get_node(L"/ZemConfigurationChanged/CryptoKeys").valid());
    EXPECT_EQ(L"ZemConfigurationChanged", applied.notice->GetHeaders()->GetWellKnownHeaders().GetAction());
    ASSERT_EQ(1u, m_commands->m_calls.size());
    std::vector<std::wstring> agents = m_commands->m_calls[0];
    // Sorted first, as the order in which the agents are told is not part of what is checked.
    std::sort(agents.begin(), agents.end());
    EXPECT_EQ((std::vector<std::wstring>{SiblingSid(s_self, 4001), SiblingSid(s_self, 4003)}), agents);

    // No trace line carries the password or a private key.
    for (auto const& [category, line] : m_lines->Lines())
        for (std::wstring const& secret : {kPassword, Wide(Base64(key.crypto.privateKey)),
                                           Wide(Base64(key.privateSignature))})
            EXPECT_EQ(std::wstring::npos, line.find(secret)) << as_string(line);
}

TEST_F(ApplyCryptoKeys, EachFailedCheckLeavesTheDomainAsItWas)
{
    Bytes const rootPrivate = m_root.privateKey;
    // One row per refusal: spoil edits an otherwise valid NewKey, and message is the text expected
    // in both reply and journal. The defaults describe a good request, so a row names just what
    // differs from it.
    struct Case {
        char const* what;
        unsigned message;
        std::function<void(NewKey&)> spoil;
        bool password = true;
        std::wstring host = L"";
        bool takenId = false;
    } const cases[] = {
        {"common signature", msg::CryptoKeySignatureInvalid, [](NewKey& k) { k.broken = "common"; }},
        {"self signature", msg::CryptoKeySignatureInvalid, [](NewKey& k) { k.broken = "self"; }},
        {"old key's signature", msg::CryptoKeySignatureInvalid, [](NewKey& k) { k.broken = "old"; }},
        {"crypto key and date", msg::CryptoKeySignatureInvalid, [](NewKey& k) { k.broken = "date"; }},
        {"no sign", msg::CryptoKeySignatureInvalid, [](NewKey& k) { k.withSign = false; }},
        {"no PskOldSign", msg::CryptoKeySignatureInvalid, [](NewKey& k) { k.withOldSign = false; }},
        {"taken id", msg::CryptoKeyIdTaken, [](NewKey&) {}, true, L"", true},
        {"unknown older key", msg::CryptoKeyNotFound,
         [this](NewKey& k) { k.reencrypt = {{m_rootId, 1, Bytes(56, 0xB1)}, {L"{no-such-key}", 2, Bytes(56, 0xB2)}}; }},
        {"no password", msg::CryptoKeyPasswordMissing, [](NewKey&) {}, false},
        {"not the schema master", msg::CryptoKeyNotSchemaMaster, [](NewKey&) {}, true, L"srv2.alpha.test"},
    };
    std::wstring const host = m_own->GetHostName();
    for (Case const& c : cases) {
        NewKey key;
        c.spoil(key);
        // For the taken id the root's own is used, which is stored already. That is why the checks
        // below that the key is absent skip this row.
        std::wstring const id = c.takenId ? m_rootId : NewId();
        if (!c.host.empty())
            m_own->SetHostName(c.host);
        m_commands->m_calls.clear();
        Applied const applied = Run(Body((c.password ? PasswordElement(kPassword) : L"") +
                                            AddElement(id, m_activeSigner, key)));
        // Restored before the first check, because an ASSERT further down would leave the test
        // with the wrong host name still set.
        m_own->SetHostName(host);
        EXPECT_EQ(std::vector<std::wstring>{L"CryptoKey:" + id + L"=error"}, Results(applied.reply)) << c.what;
        std::wstring const reply = applied.reply.get_xml_text();
        EXPECT_NE(std::wstring::npos, reply.find(MessageStart(c.message))) << c.what << ": " << as_string(reply);
        // A refused element is an error in the reply, not a failure of the request, and with
        // nothing changed there is no notice and no refresh.
        EXPECT_FALSE(applied.failure) << c.what;
        EXPECT_FALSE(applied.notice) << c.what;
        EXPECT_TRUE(m_commands->m_calls.empty()) << c.what;
        // Nothing changed: the active key, the older key, the model.
        EXPECT_EQ(m_rootId, ActiveInStore()) << c.what;
        // Matters most for the unknown older key: that request also carries a valid replacement
        // for the root's private key, which must not be written when the other one is refused.
        EXPECT_EQ(Narrow(rootPrivate), StoredOne(m_rootId, "yrkPrivateCryptoKey")) << c.what;
        EXPECT_EQ(CryptoKey::Active, ModelKey(m_rootId)->GetStatus()) << c.what;
        if (!c.takenId) {
            EXPECT_EQ("<0 entries>", StoredOne(id, "yrkKeyId")) << c.what;
            EXPECT_FALSE(ModelKey(id)) << c.what;
        }
        // A failure entry: who, where, which key and why, nothing else.
        ASSERT_EQ(1u, applied.records.size()) << c.what;
        EXPECT_EQ(631u, applied.records[0]->eventCode) << c.what;
        std::vector<std::wstring> const parameters = Parameters(applied.records[0]);
        ASSERT_EQ(4u, parameters.size()) << c.what;
        EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, id}),
                  std::vector<std::wstring>(parameters.begin(), parameters.begin() + 3))
            << c.what;
        // Searched for rather than compared, since the text after the first insert depends on the
        // case.
        EXPECT_NE(std::wstring::npos, parameters[3].find(MessageStart(c.message))) << c.what;
    }
}

TEST_F(ApplyCryptoKeys, CommentsChangeAndOnlyTheRightPasswordRemoves)
{
    NewKey const first;
    std::wstring const firstId = AddKey(first);
    // The comment SetUp stored. The journal entry of an update carries the old comment as well as
    // the new one.
    std::wstring const rootComment = L"root of " + m_rootId;
    m_commands->m_calls.clear();

    // An archived key's comment: store, model, journal, notice; no agent refresh.
    std::wstring const comment = L"archived été 🔒";
    // No password is sent: changing a comment does not need one, unlike adding or removing a key.
    Applied updated = Run(Body(CommentElement(L"CryptoKey", L"update", m_rootId, comment)));
    EXPECT_EQ(std::vector<std::wstring>{L"CryptoKey:" + m_rootId + L"=ok"}, Results(updated.reply));
    EXPECT_EQ(Narrow(Utf16Le(comment)), StoredOne(m_rootId, "yrkKeyComment"));
    EXPECT_EQ(comment, ModelKey(m_rootId)->GetComment());
    ASSERT_EQ(1u, updated.records.size());
    EXPECT_EQ(632u, updated.records[0]->eventCode);
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, m_rootId, rootComment, comment}),
              Parameters(updated.records[0]));
    EXPECT_TRUE(updated.notice);
    EXPECT_TRUE(m_commands->m_calls.empty());

    // The element failures: no such key, no comment, a wrong password, the
    // active key.
    Applied const refused = Run(Body(
        PasswordElement(L"not the password") + CommentElement(L"CryptoKey", L"update", L"{no-such-key}", L"x") +
        L"<CryptoKey action=\"update\" id=\"" + m_rootId + L"\"/>" + L"<CryptoKey action=\"remove\" id=\"" + m_rootId +
        L"\"/>"));
    // Three answers in request order: a refused element does not stop the ones after it.
    EXPECT_EQ((std::vector<std::wstring>{L"CryptoKey:{no-such-key}=error", L"CryptoKey:" + m_rootId + L"=error",
                                         L"CryptoKey:" + m_rootId + L"=error"}),
              Results(refused.reply));
    std::wstring const refusedText = refused.reply.get_xml_text();
    for (unsigned message : {msg::CryptoKeyNotFound, msg::ConfirmedNodeMissing, msg::CryptoKeyPasswordWrong})
        EXPECT_NE(std::wstring::npos, refusedText.find(MessageStart(message))) << message;
    ASSERT_EQ(3u, refused.records.size());
    // Refused updates are journaled as 633 and the refused removal as 635, so the event tells
    // which action failed.
    EXPECT_EQ(633u, refused.records[0]->eventCode);
    EXPECT_EQ(633u, refused.records[1]->eventCode);
    EXPECT_EQ(635u, refused.records[2]->eventCode);
    EXPECT_EQ(4u, Parameters(refused.records[2]).size());
    EXPECT_EQ(comment, ModelKey(m_rootId)->GetComment());
    // Counted in the directory: the entry is still there after the wrong password.
    EXPECT_EQ("1 entries", std::to_string(Stored(m_rootId, "yrkKeyId").size()) + " entries");

    // The right password removes the archived key, from store and model;
    // the active key stays, and the store refuses to remove it.
    Applied const removed = Run(Body(PasswordElement(kPassword) + L"<CryptoKey action=\"remove\" id=\"" + m_rootId +
                                        L"\"/>" + L"<CryptoKey action=\"remove\" id=\"" + firstId + L"\"/>"));
    EXPECT_EQ((std::vector<std::wstring>{L"CryptoKey:" + m_rootId + L"=ok", L"CryptoKey:" + firstId + L"=error"}),
              Results(removed.reply))
        << as_string(removed.reply.get_xml_text());
    EXPECT_EQ("<0 entries>", StoredOne(m_rootId, "yrkKeyId"));
    EXPECT_FALSE(ModelKey(m_rootId));
    EXPECT_EQ(as_string(firstId), StoredOne(firstId, "yrkKeyId"));
    EXPECT_EQ(CryptoKey::Active, ModelKey(firstId)->GetStatus());
    ASSERT_EQ(2u, removed.records.size());
    EXPECT_EQ(634u, removed.records[0]->eventCode);
    // Seven parameters: user and SID, id and comment of the removed key, id and comment of the
    // active key, and a last text in which the removed key must not appear. The comment is the one
    // set above, not the root's first one.
    std::vector<std::wstring> const parameters = Parameters(removed.records[0]);
    ASSERT_EQ(7u, parameters.size());
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, m_rootId, comment, firstId, first.comment}),
              std::vector<std::wstring>(parameters.begin(), parameters.begin() + 6));
    EXPECT_EQ(std::wstring::npos, parameters[6].find(m_rootId));
    EXPECT_EQ(635u, removed.records[1]->eventCode);
    // Counted since the clear at the start of the test: of the three requests, just the successful
    // removal told the agents.
    EXPECT_EQ(1u, m_commands->m_calls.size());

    // An empty comment is stored empty and journaled as "-".
    Applied const emptied = Run(Body(CommentElement(L"CryptoKey", L"update", firstId, L"")));
    // An empty value in exactly one entry; a lost entry would read "<0 entries>".
    EXPECT_EQ("", StoredOne(firstId, "yrkKeyComment"));
    ASSERT_EQ(1u, emptied.records.size());
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, firstId, first.comment, L"-"}),
              Parameters(emptied.records[0]));
}

TEST_F(ApplyCryptoKeys, TheRequestAsAWhole)
{
    // Only the password: an empty reply, no journal, no notice.
    Applied const passwordOnly = Run(Body(PasswordElement(kPassword)));
    EXPECT_TRUE(passwordOnly.reply.get_node(L"/ApplyCryptoKey.Response").valid());
    EXPECT_TRUE(Results(passwordOnly.reply).empty());
    EXPECT_TRUE(passwordOnly.records.empty());
    EXPECT_FALSE(passwordOnly.notice);
    EXPECT_FALSE(passwordOnly.failure);

    // A failed element, one that passes, then one the request may not hold:
    // the request fails, the first two stay answered, journaled and applied.
    NewKey unsigned_;
    unsigned_.withSign = false;
    std::wstring const id = NewId();
    // The unknown element ends the processing, so the last comment, "never", must not reach the
    // model. What was done before it is kept: two answers, two journal entries and a notice for
    // the one change.
    Applied const mixed = Run(Body(PasswordElement(kPassword) + AddElement(id, m_activeSigner, unsigned_) +
                                      CommentElement(L"CryptoKey", L"update", m_rootId, L"kept") +
                                      L"<Bogus action=\"add\" id=\"x\"/>" +
                                      CommentElement(L"CryptoKey", L"update", m_rootId, L"never")));
    EXPECT_EQ((std::vector<std::wstring>{L"CryptoKey:" + id + L"=error", L"CryptoKey:" + m_rootId + L"=ok"}),
              Results(mixed.reply));
    ASSERT_TRUE(mixed.failure);
    EXPECT_NE(std::wstring::npos,
              static_cast<std::wstring>(mixed.failure->GetException().get_value(qe::Guard::Param_Description))
                  .find(MessageStart(msg::CryptoKeyElementUnknown)));
    ASSERT_EQ(2u, mixed.records.size());
    EXPECT_EQ(631u, mixed.records[0]->eventCode);
    EXPECT_EQ(632u, mixed.records[1]->eventCode);
    EXPECT_EQ(L"kept", ModelKey(m_rootId)->GetComment());
    EXPECT_TRUE(mixed.notice);

    // A recovery key cannot be added; a missing id fails the request.
    for (std::wstring const& element :
         {std::wstring(L"<RecoveryKey action=\"add\" id=\"r\"/>"), std::wstring(L"<CryptoKey action=\"update\"/>")}) {
        Applied const refused = Run(Body(element));
        EXPECT_TRUE(refused.failure) << as_string(element);
        EXPECT_TRUE(Results(refused.reply).empty()) << as_string(element);
        EXPECT_TRUE(refused.records.empty()) << as_string(element);
    }
    // A failure outside the framework's errors fails the request, and the
    // element is still answered and journaled as failed.
    m_tools->m_failStandard = true;
    std::wstring const broken = NewId();
    Applied const standard = Run(Body(PasswordElement(kPassword) + AddElement(broken, m_activeSigner, NewKey{}) +
                                      CommentElement(L"CryptoKey", L"update", m_rootId, L"never")));
    m_tools->m_failStandard = false;
    // The broken element is answered, the one after it is not reached; the comment further down is
    // therefore still "kept".
    EXPECT_EQ(std::vector<std::wstring>{L"CryptoKey:" + broken + L"=error"}, Results(standard.reply));
    ASSERT_TRUE(standard.failure);
    // For such an error the description names the activity's method and is not the text of the
    // exception thrown by the tools.
    EXPECT_EQ(L"VelixServer::CApplyCryptoKeyActivity::Execute",
              static_cast<std::wstring>(standard.failure->GetException().get_value(qe::Guard::Param_Description)));
    ASSERT_EQ(1u, standard.records.size());
    EXPECT_EQ(631u, standard.records[0]->eventCode);
    EXPECT_EQ(L"kept", ModelKey(m_rootId)->GetComment());

    // An unclosed element: a body that is not XML fails the request.
    Applied const notXml = Run(L"<ApplyCryptoKey>");
    ASSERT_TRUE(notXml.failure);
}

TEST_F(ApplyCryptoKeys, TheErrorActivityJournalsEveryElementAsFailed)
{
    // The error of an earlier step, handed to the activity as its pending exception. Its
    // description has to turn up in each journal entry.
    EGeneric refused;
    refused.put_value(qe::Guard::Param_Description, _value_t(std::wstring(L"privilege check refused")));
    SmartPtr<qe::CExceptionHolder> const pending(new qe::CExceptionHolder(refused));
    // The password element stands between the keys and gets no entry: four elements give three
    // records.
    Applied const applied =
        Run(Body(L"<CryptoKey action=\"add\" id=\"a\"/>" + PasswordElement(kPassword) +
                    L"<CryptoKey action=\"remove\" id=\"b\"/><RecoveryKey action=\"remove\" id=\"c\"/>"),
            VelixServer::CApplyCryptoKeyErrorActivity::m_name, pending);
    ASSERT_EQ(3u, applied.records.size());
    // The failure event follows kind and action: 631 for adding a crypto key, 635 for removing
    // one, 639 for removing a recovery key.
    std::uint32_t const events[] = {631, 635, 639};
    wchar_t const* const ids[] = {L"a", L"b", L"c"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i], applied.records[i]->eventCode);
        std::vector<std::wstring> const parameters = Parameters(applied.records[i]);
        ASSERT_EQ(4u, parameters.size());
        EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, ids[i]}),
                  std::vector<std::wstring>(parameters.begin(), parameters.begin() + 3));
        EXPECT_NE(std::wstring::npos, parameters[3].find(L"privilege check refused"));
    }
    Applied const passwordOnly = Run(Body(PasswordElement(kPassword)), VelixServer::CApplyCryptoKeyErrorActivity::m_name,
                                     pending);
    EXPECT_TRUE(passwordOnly.records.empty());
}

TEST_F(ApplyCryptoKeys, GetCryptoKeysAnswersWithTheWholeChain)
{
    NewKey const first;
    std::wstring const firstId = AddKey(first);
    Applied const applied = Run(L"<GetCryptoKeys/>", VelixServer::CGetCryptoKeysActivity::m_name);
    EXPECT_FALSE(applied.failure);
    // XPath counts from 1. The active key comes first, and its Previous leads to the root.
    xml::pnode const active = applied.reply.get_node(L"/GetCryptoKeys.Response/CryptoKeys/CryptoKey[1]");
    ASSERT_TRUE(active.valid()) << as_string(applied.reply.get_xml_text());
    EXPECT_EQ(firstId, active.get_attribute(L"id").get_text().wstr());
    EXPECT_EQ(L"active", active.get_node(L"Status").get_text().wstr());
    // The private key is given out as it is stored, still sealed under the domain key password,
    // and in Base64.
    EXPECT_EQ(Wide(Base64(first.crypto.privateKey)), active.get_node(L"PrivateCryptoKey").get_text().wstr());
    EXPECT_EQ(m_rootId, active.get_node(L"Previous").get_text().wstr());
    EXPECT_EQ(Wide(Base64(Utf16Le(first.comment))), active.get_node(L"Comment").get_text().wstr());
}

TEST_F(ApplyCryptoKeys, RecoveryKeyCommentsAndRemovals)
{
    // Two keys of the agent PC1: its volumes under the other subsystem, as
    // an older agent stores them, and a removable drive under full-disk
    // encryption.
    std::wstring const drive = NewId(), volume = NewId();
    std::wstring const pc1 = SiblingSid(s_self, 4001);
    // Builds a record without a comment, which is why the first update below journals "-" as the
    // old one. The bind texts are derived from the id, so each key's journal entry can be told
    // from the other's.
    auto record = [](std::wstring const& id, std::uint32_t kind, wchar_t const* subsystem) {
        Yarrick2::CRecoveryKeyRecord r;
        r.id = id;
        r.kind = kind;
        r.subsystem = subsystem;
        r.bindId = L"bind-" + id;
        r.bindName = L"Volume " + id;
        r.cryptoContainer = Bytes{1, 2, 3};
        r.time = 1700000000;
        return r;
    };
    {
        // As in SetUp, the store is written under the service identity, which ends with this
        // block.
        platform::ScopedServiceIdentity const identity;
        auto const keys = m_store->GetStore()->GetRecoveryKeys();
        keys->SetRecoveryKey(Yarrick2::CObjectId(pc1), record(drive, 2, L"FDE"));
        keys->SetRecoveryKey(Yarrick2::CObjectId(pc1), record(volume, 0, L"DSKCRYPT"));
    }
    // Asks the store again on each call, so it shows the state after the last request; the result
    // is empty once a key has been removed.
    auto stored = [&](std::wstring const& id) { return m_store->GetStore()->GetRecoveryKeys()->FindKey(id); };
    m_commands->m_calls.clear();

    std::wstring const comment = L"Laufwerk \U0001F4BE";
    Applied const updated = Run(Body(CommentElement(L"RecoveryKey", L"update", drive, comment) +
                                     CommentElement(L"RecoveryKey", L"update", volume, L"system") +
                                     CommentElement(L"RecoveryKey", L"update", L"{no-such-key}", L"x")));
    EXPECT_EQ((std::vector<std::wstring>{L"RecoveryKey:" + drive + L"=ok", L"RecoveryKey:" + volume + L"=ok",
                                         L"RecoveryKey:{no-such-key}=error"}),
              Results(updated.reply));
    EXPECT_EQ(comment, stored(drive)->GetComment());
    ASSERT_EQ(3u, updated.records.size());
    EXPECT_EQ(636u, updated.records[0]->eventCode);
    // The fourth parameter is the readable name of the subsystem: "FDE" gives the disk encryption
    // component, "DSKCRYPT" the drives text checked next. Old and new comment follow.
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, drive, LoadText(msg::ComponentDiskEncryption), L"-",
                                         comment}),
              Parameters(updated.records[0]));
    EXPECT_EQ(LoadText(msg::RecoveryKeySubsystemDrives), Parameters(updated.records[1])[3]);
    EXPECT_EQ(637u, updated.records[2]->eventCode);
    // Two updates passed and still no notice, whereas a changed crypto key comment sends one.
    EXPECT_FALSE(updated.notice);

    // Removal needs the domain key password; a key removed twice is "ok"
    // twice, the second entry without the key's data.
    Applied const wrong =
        Run(Body(PasswordElement(L"wrong") + L"<RecoveryKey action=\"remove\" id=\"" + volume + L"\"/>"));
    EXPECT_EQ(std::vector<std::wstring>{L"RecoveryKey:" + volume + L"=error"}, Results(wrong.reply));
    EXPECT_TRUE(stored(volume));
    std::wstring const remove = L"<RecoveryKey action=\"remove\" id=\"" + volume + L"\"/>";
    Applied const removed = Run(Body(PasswordElement(kPassword) + remove + remove +
                                     L"<RecoveryKey action=\"remove\" id=\"" + drive + L"\"/>"));
    EXPECT_EQ((std::vector<std::wstring>{L"RecoveryKey:" + volume + L"=ok", L"RecoveryKey:" + volume + L"=ok",
                                         L"RecoveryKey:" + drive + L"=ok"}),
              Results(removed.reply));
    EXPECT_FALSE(stored(volume));
    EXPECT_FALSE(stored(drive));
    ASSERT_EQ(3u, removed.records.size());
    EXPECT_EQ(638u, removed.records[0]->eventCode);
    // Eight parameters: user, SID, key id, subsystem, kind, bind id, bind name and comment. Kind 0
    // reads as the earlier computer text, kind 2 as the removable one, and "system" is the comment
    // set by the update above.
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, volume, LoadText(msg::RecoveryKeySubsystemDrives),
                                         LoadText(msg::RecoveryKeyKindEarlierComputer), L"bind-" + volume,
                                         L"Volume " + volume, L"system"}),
              Parameters(removed.records[0]));
    // The second removal finds no key, so the five fields after the id are dashes; the count of
    // parameters stays at eight.
    EXPECT_EQ((std::vector<std::wstring>{L"operator", kUserSid, volume, L"-", L"-", L"-", L"-", L"-"}),
              Parameters(removed.records[1]));
    EXPECT_EQ(LoadText(msg::RecoveryKeyKindRemovable), Parameters(removed.records[2])[4]);
    EXPECT_FALSE(removed.notice);
    // Recovery keys, updated or removed, cause no refresh of the agents; the list was cleared
    // before the first request of this test.
    EXPECT_TRUE(m_commands->m_calls.empty());
}

} // namespace apply_crypto_key_test
