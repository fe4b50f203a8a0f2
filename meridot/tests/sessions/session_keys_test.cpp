// The session lookup and the key activities of the session opening, on a
// real object model with the real disk-encryption service: the public key is
// checked as a P-256 point by openssl, the sealed private key is opened with
// the session id and compared with it, and the domain's crypto key chain goes
// into the reply. Many threads re-key one session while others decrypt with
// it (run under ThreadSanitizer too).

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/session_key_activities.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/library_folder.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/message_headers.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "tiberan/corbisk_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CSession;
using Bytes = std::vector<unsigned char>;

using FindSession = Exposed<VelixServer::CFindSessionActivity>;
using GenerateKey = Exposed<VelixServer::CGenerateSessionKeyActivity>;
using SaveKeys = Exposed<VelixServer::CSaveCryptoKeysActivity>;

std::wstring const kKeyedSession = L"6b29fc40-ca47-1067-b31d-00dd01066201";
std::wstring const kSecond = L"6b29fc40-ca47-1067-b31d-00dd01066202";
std::wstring const kKeyIds[] = {L"{c0000000-0000-4000-8000-000000000001}", L"{c0000000-0000-4000-8000-000000000002}",
                                L"{c0000000-0000-4000-8000-000000000003}"};

// The UTF-16LE bytes of the id: the password the private key is sealed under.
Bytes PasswordBytes(std::wstring const& text)
{
    Bytes bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    }
    return bytes;
}

// The public point of the sealed key opened with the session id, or empty
// when it does not open.
Bytes OpenSealed(std::wstring const& sessionId, Bytes const& sealed)
{
    Bytes const password = PasswordBytes(sessionId);
    DE_KEY_HANDLE key = nullptr;
    if (de_unwrap_priv_key(DE_SUITE, DE_KEY_ECDH, &key, password.data(), static_cast<std::uint32_t>(password.size()),
                           sealed.data(), static_cast<std::uint32_t>(sealed.size())) != DE_OK)
        return {};
    Bytes point(DE_PUBLIC_KEY_SIZE);
    std::int32_t const result = de_export_pub_point(key, point.data(), DE_PUBLIC_KEY_SIZE);
    de_destroy_key(key);
    return result == DE_OK ? point : Bytes{};
}

Bytes Sealed(CSession const& session)
{
    qe::SecureBuf<char> const key = session.GetSessionCryptoKey();
    qe::SecurePlainText<char> const plain = key.GetPlainText();
    auto const* data = reinterpret_cast<unsigned char const*>(plain.Data());
    return Bytes(data, data + plain.Size());
}

SmartPtr<qe::CExceptionHolder> HolderOf(_value_t const& value)
{
    return value.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value) : nullptr;
}

SmartPtr<messaging::IMessage> MessageOf(_value_t const& value)
{
    return value.has_value() ? value_cast<SmartPtr<messaging::IMessage>>(value) : nullptr;
}

class SessionKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(new Tiberan::CorbiskService()));
        m_manager = network::CreateCommunicationManager(m_locator, L"", network::CCommunicationTimeout());
        m_locator->Add(typeid(network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(network::CreateCommunicationManagerService(m_manager)));

        m_own = Insert(new VelixServer::CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        m_own->SetSecurityDomainId(kSecurityDomain);
        Insert(new VelixServer::CSecurityDomain(Rix::g_NullKey, DomainKey(kSecurityDomain)));
        Insert(new VelixServer::CZemService(m_own->GetKey(), Agent(L"1001"), false));
        m_session = Insert(new CSession(Agent(L"1001"), SessionKey(kKeyedSession)));
    }

    void TearDown() override { m_manager->Dispose(); }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // K1 <- K2 <- K3, the last one active.
    void AddKeyChain()
    {
        for (int n = 1; n <= 3; ++n) {
            auto const key = Insert(new VelixServer::CryptoKey(
                DomainKey(kSecurityDomain), Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", kKeyIds[n - 1])));
            key->SetStatus(n == 3 ? VelixServer::CryptoKey::Active : VelixServer::CryptoKey::Archive);
            key->SetPublicCryptoKey(Bytes{static_cast<unsigned char>(n), 0x11});
            key->SetPrivateCryptoKey(Bytes{0xDE, 0xAD, static_cast<unsigned char>(n)});
            if (n > 1)
                key->SetPrevious(Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", kKeyIds[n - 2]));
            m_keys.push_back(key);
        }
    }

    SmartPtr<messaging::IMessage> OpenRequest(std::wstring const& body, std::wstring const& sessionId = kKeyedSession)
    {
        Request request;
        request.action = L"OpenSession";
        request.sessionId = sessionId;
        request.body = body;
        return Compose(request);
    }

    // The opener's reply: its privilege, a task id, a header of no known
    // kind and an attachment.
    SmartPtr<messaging::IMessage> OpenerReply(std::wstring const& body = L"<OpenSession.Response>"
                                                                         L"<Privilege>128</Privilege>"
                                                                         L"</OpenSession.Response>")
    {
        SmartPtr<messaging::IMessage> const reply = CActivityHelper::CreateMessage(m_provider, L"OpenSession.Response", body);
        auto const headers = reply->GetHeaders();
        headers->GetWellKnownHeaders().SetTaskID(L"task-7");
        headers->Add(EnvelopeKey(L"vq:Extra"), _value_t(std::wstring(L"kept")));
        reply->GetAttachments().Add(L"left.bin", SmartPtr<velix::data::IReadStream>(
                                                     velix::data::CreateStringReadStream(L"not carried")));
        return reply;
    }

    template <class A>
    void Prepare(A& activity, SmartPtr<messaging::IMessage> const& request, SmartPtr<messaging::IMessage> const& reply)
    {
        activity.SetValue(A::m_dpOpenSessionMessage, _value_t(request));
        activity.SetValue(A::m_dpResponseMessage, _value_t(reply));
    }

    std::vector<std::wstring> TraceTexts()
    {
        std::vector<std::wstring> texts;
        for (auto const& line : m_trace->Lines())
            texts.push_back(line.second);
        return texts;
    }

    // The extended reply carries everything of the opener's: action, body
    // content, every header; but no attachment.
    static void ExpectExtends(SmartPtr<messaging::IMessage> const& previous, SmartPtr<messaging::IMessage> const& reply)
    {
        ASSERT_TRUE(reply);
        ASSERT_NE(previous.get(), reply.get());
        auto const before = previous->GetHeaders();
        auto const after = reply->GetHeaders();
        EXPECT_EQ(L"OpenSession.Response", after->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(L"task-7", after->GetWellKnownHeaders().GetTaskID());
        auto const extra = after->FindHeader(EnvelopeKey(L"vq:Extra"));
        ASSERT_TRUE(extra);
        EXPECT_EQ(L"kept", extra->GetValue().as_wstring());
        for (std::uint64_t i = 0; i < before->GetCount(); ++i)
            EXPECT_TRUE(after->FindHeader(before->GetHeader(i)->GetKey()))
                << quornel_test::Utf8(before->GetHeader(i)->GetKey().first);
        EXPECT_EQ(before->GetCount(), after->GetCount());
        EXPECT_EQ(0u, reply->GetAttachments().GetCount());
        xml::pdocument const body(reply->GetBody().c_str());
        EXPECT_EQ(L"128", (body >> xml::node(L"/OpenSession.Response/Privilege")).get_text().wstr());
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<VelixServer::CHalcyra> m_own;
    SmartPtr<CSession> m_session;
    std::vector<SmartPtr<VelixServer::CryptoKey>> m_keys;
};

std::wstring const kAskForKey = L"<OpenSession><CreateSessionKey>true</CreateSessionKey></OpenSession>";

TEST_F(SessionKeys, AKeyPairForTheSessionAndItsPublicHalfInTheReply)
{
    ASSERT_TRUE(quornel_test::Have("openssl"));
    SmartPtr<CSession> const second = Insert(new CSession(Agent(L"1002"), SessionKey(kSecond)));
    std::vector<Bytes> publicKeys;
    for (auto const& [session, id] : {std::pair{m_session, kKeyedSession}, std::pair{second, kSecond}}) {
        GenerateKey activity;
        SmartPtr<messaging::IMessage> const previous = OpenerReply();
        Prepare(activity, OpenRequest(kAskForKey, id), previous);
        activity.Run(m_provider);
        EXPECT_FALSE(HolderOf(activity.GetValue(GenerateKey::m_dpException)));

        Bytes const publicKey = session->GetSessionKey();
        ASSERT_EQ(DE_PUBLIC_KEY_SIZE, publicKey.size());
        SmartPtr<messaging::IMessage> const reply = MessageOf(activity.GetValue(GenerateKey::m_dpResponseMessage));
        ExpectExtends(previous, reply);
        xml::pdocument const body(reply->GetBody().c_str());
        xml::pnodelist const texts = body >> xml::nodelist(L"/OpenSession.Response/SessionKey/PublicKey");
        ASSERT_EQ(1, texts.length());
        EXPECT_EQ(publicKey, qe::base64::Decode(as_string(texts.item(0).get_text().wstr())));

        // openssl takes it as a point of the curve.
        static unsigned char const prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                               0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                               0x07, 0x03, 0x42, 0x00, 0x04};
        std::string der(reinterpret_cast<char const*>(prefix), sizeof prefix);
        der.append(publicKey.begin(), publicKey.end());
        std::string const path = m_root.Path() + "/public.der";
        quornel_test::WriteFile(path, der);
        int status = 0;
        std::string const output = quornel_test::Run(
            "openssl pkey -pubin -inform DER -pubcheck -noout -in " + quornel_test::Quoted(path) + " 2>&1", status);
        EXPECT_EQ(0, status) << output;

        // The private key opens with the session id, to that same point.
        Bytes const sealed = Sealed(*session);
        EXPECT_EQ(DE_SEALED_KEY_SIZE, sealed.size());
        EXPECT_EQ(publicKey, OpenSealed(id, sealed));
        EXPECT_TRUE(OpenSealed(id == kKeyedSession ? kSecond : kKeyedSession, sealed).empty());
        publicKeys.push_back(publicKey);
    }
    EXPECT_NE(publicKeys[0], publicKeys[1]);
    // The point's check fails for a point off the curve: the check above means something.
    Bytes bent = publicKeys[0];
    bent.back() ^= 0x01;
    std::string der = std::string("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d"
                                  "\x03\x01\x07\x03\x42\x00\x04",
                                  27);
    der.append(bent.begin(), bent.end());
    quornel_test::WriteFile(m_root.Path() + "/bent.der", der);
    int status = 0;
    quornel_test::Run("openssl pkey -pubin -inform DER -pubcheck -noout -in " +
                          quornel_test::Quoted(m_root.Path() + "/bent.der") + " 2>&1",
                      status);
    EXPECT_NE(0, status);
    EXPECT_TRUE(TraceTexts().empty());
}

// Only the exact text asks; anything else changes nothing at all.
TEST_F(SessionKeys, NoKeyUnlessTheRequestAsksWithExactlyTrue)
{
    struct Case {
        wchar_t const* what;
        std::wstring body;
        std::wstring sessionId;
    } const cases[] = {
        {L"True", L"<OpenSession><CreateSessionKey>True</CreateSessionKey></OpenSession>", kKeyedSession},
        {L"1", L"<OpenSession><CreateSessionKey>1</CreateSessionKey></OpenSession>", kKeyedSession},
        {L"blank around", L"<OpenSession><CreateSessionKey> true</CreateSessionKey></OpenSession>", kKeyedSession},
        {L"empty", L"<OpenSession><CreateSessionKey/></OpenSession>", kKeyedSession},
        {L"missing", L"<OpenSession><KnownCryptoKey/></OpenSession>", kKeyedSession},
        {L"another root", L"<CloseSession><CreateSessionKey>true</CreateSessionKey></CloseSession>", kKeyedSession},
        {L"no session object", kAskForKey, L"6b29fc40-ca47-1067-b31d-00dd0106ffff"},
    };
    for (Case const& c : cases) {
        GenerateKey activity;
        SmartPtr<messaging::IMessage> const previous = OpenerReply();
        Prepare(activity, OpenRequest(c.body, c.sessionId), previous);
        activity.Run(m_provider);
        EXPECT_EQ(previous.get(), MessageOf(activity.GetValue(GenerateKey::m_dpResponseMessage)).get())
            << quornel_test::Utf8(c.what);
        EXPECT_FALSE(HolderOf(activity.GetValue(GenerateKey::m_dpException))) << quornel_test::Utf8(c.what);
        EXPECT_TRUE(m_session->GetSessionKey().empty()) << quornel_test::Utf8(c.what);
        EXPECT_TRUE(m_session->GetSessionCryptoKey().IsEmpty()) << quornel_test::Utf8(c.what);
    }
    EXPECT_TRUE(TraceTexts().empty());
}

// A reply without a body, as the server opener hands it over, gets its root.
TEST_F(SessionKeys, AnEmptyReplyBodyGetsTheResponseRoot)
{
    AddKeyChain();
    struct Step {
        std::function<void(SmartPtr<messaging::IMessage> const&, SmartPtr<messaging::IMessage>&)> run;
        wchar_t const* path;
    } const steps[] = {
        {[&](SmartPtr<messaging::IMessage> const& request, SmartPtr<messaging::IMessage>& reply) {
             GenerateKey a;
             Prepare(a, request, reply);
             a.Run(m_provider);
             EXPECT_FALSE(HolderOf(a.GetValue(GenerateKey::m_dpException)));
             reply = MessageOf(a.GetValue(GenerateKey::m_dpResponseMessage));
         },
         L"/OpenSession.Response/SessionKey/PublicKey"},
        {[&](SmartPtr<messaging::IMessage> const& request, SmartPtr<messaging::IMessage>& reply) {
             SaveKeys a;
             Prepare(a, request, reply);
             a.Run(m_provider);
             EXPECT_FALSE(HolderOf(a.GetValue(SaveKeys::m_dpException)));
             reply = MessageOf(a.GetValue(SaveKeys::m_dpResponseMessage));
         },
         L"/OpenSession.Response/CryptoKeys/CryptoKey"},
    };
    SmartPtr<messaging::IMessage> const request = OpenRequest(
        L"<OpenSession><CreateSessionKey>true</CreateSessionKey><KnownCryptoKey/></OpenSession>");
    SmartPtr<messaging::IMessage> reply = CActivityHelper::CreateMessage(m_provider, L"OpenSession.Response");
    for (Step const& step : steps) {
        step.run(request, reply);
        ASSERT_TRUE(reply);
        xml::pdocument const body(reply->GetBody().c_str());
        EXPECT_TRUE((body >> xml::node(step.path)).valid()) << quornel_test::Utf8(reply->GetBody());
    }
    // Both activities' elements end up in one reply.
    xml::pdocument const body(reply->GetBody().c_str());
    EXPECT_TRUE((body >> xml::node(L"/OpenSession.Response/SessionKey")).valid());
    EXPECT_EQ(3, (body >> xml::nodelist(L"/OpenSession.Response/CryptoKeys/CryptoKey")).length());
}

// Failures are held in "Exception" and traced, and the reply stays the opener's.
TEST_F(SessionKeys, FailuresAreHeldAndLeaveTheReply)
{
    struct Case {
        wchar_t const* what;
        std::wstring requestBody;
        std::wstring replyBody;
        bool withoutTools;
    } const cases[] = {
        {L"request not XML", L"<OpenSession><CreateSessionKey>true", L"<OpenSession.Response/>", false},
        {L"reply not XML", kAskForKey, L"<OpenSession.Response>", false},
        {L"reply of another root", kAskForKey, L"<OpenSession.Refused/>", false},
        {L"no key service", kAskForKey, L"<OpenSession.Response/>", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(quornel_test::Utf8(c.what));
        SmartPtr<messaging::IMessage> const previous = OpenerReply(c.replyBody);
        if (c.withoutTools) {
            m_locator = SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator());
            m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
            m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
            m_provider = SmartPtr<qe::IServiceProvider>(new CLocatorProvider(m_locator));
        }
        std::size_t const traced = m_trace->Lines().size();
        GenerateKey activity;
        Prepare(activity, OpenRequest(c.requestBody), previous);
        activity.Run(m_provider);
        EXPECT_TRUE(HolderOf(activity.GetValue(GenerateKey::m_dpException)));
        EXPECT_EQ(previous.get(), MessageOf(activity.GetValue(GenerateKey::m_dpResponseMessage)).get());
        std::vector<std::wstring> const texts = TraceTexts();
        ASSERT_EQ(traced + 1, texts.size());
        EXPECT_EQ(0u, texts.back().rfind(L"[VelixServer::CGenerateSessionKeyActivity::Execute]  exception\n", 0))
            << quornel_test::Utf8(texts.back());
        // Whatever the session got before the failure, its sealed key is in no trace.
        Bytes const sealed = Sealed(*m_session);
        if (!sealed.empty()) {
            for (std::wstring const& text : texts)
                EXPECT_EQ(std::wstring::npos, text.find(as_wstring(qe::base64::Encode(sealed))));
        }
    }
}

// A failed opening leaves its exception; neither key activity then touches
// the session the request names, which may be another client's.
TEST_F(SessionKeys, AFailedOpeningSkipsBothKeyActivities)
{
    AddKeyChain();
    m_session->SetKnownCryptoKey(kKeyIds[0]);
    SmartPtr<qe::CExceptionHolder> failure;
    try {
        qe::Guard::ThrowInvalidOperationException(L"Insert existing object", QE_THROW_PLACE("Rix::CRix::Insert"));
    } catch (EGeneric const& e) {
        failure = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    }
    SmartPtr<messaging::IMessage> const request = OpenRequest(
        L"<OpenSession><CreateSessionKey>true</CreateSessionKey><KnownCryptoKey/></OpenSession>");
    SmartPtr<messaging::IMessage> const previous = OpenerReply();

    GenerateKey generate;
    Prepare(generate, request, previous);
    generate.SetValue(GenerateKey::m_dpException, _value_t(failure));
    generate.Run(m_provider);
    SaveKeys save;
    Prepare(save, request, previous);
    save.SetValue(SaveKeys::m_dpException, _value_t(failure));
    save.Run(m_provider);

    for (_value_t const& reply :
         {generate.GetValue(GenerateKey::m_dpResponseMessage), save.GetValue(SaveKeys::m_dpResponseMessage)})
        EXPECT_EQ(previous.get(), MessageOf(reply).get());
    EXPECT_EQ(failure.get(), HolderOf(generate.GetValue(GenerateKey::m_dpException)).get());
    EXPECT_EQ(failure.get(), HolderOf(save.GetValue(SaveKeys::m_dpException)).get());
    EXPECT_TRUE(m_session->GetSessionKey().empty());
    EXPECT_TRUE(m_session->GetSessionCryptoKey().IsEmpty());
    EXPECT_EQ(kKeyIds[0], m_session->GetKnownCryptoKey());
    EXPECT_TRUE(TraceTexts().empty());
}

TEST_F(SessionKeys, TheKnownCryptoKeyEndsTheChainInTheReply)
{
    AddKeyChain();
    struct Case {
        wchar_t const* what;
        std::wstring body;
        std::vector<std::wstring> ids;
    } const cases[] = {
        {L"empty: the whole chain", L"<OpenSession><KnownCryptoKey/></OpenSession>",
         {kKeyIds[2], kKeyIds[1], kKeyIds[0]}},
        {L"the middle key", L"<OpenSession><KnownCryptoKey>" + kKeyIds[1] + L"</KnownCryptoKey></OpenSession>",
         {kKeyIds[2], kKeyIds[1]}},
        {L"the active key", L"<OpenSession><KnownCryptoKey>" + kKeyIds[2] + L"</KnownCryptoKey></OpenSession>",
         {kKeyIds[2]}},
        {L"an unknown key", L"<OpenSession><KnownCryptoKey>{nope}</KnownCryptoKey></OpenSession>",
         {kKeyIds[2], kKeyIds[1], kKeyIds[0]}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(quornel_test::Utf8(c.what));
        m_session->SetKnownCryptoKey(L"before");
        SaveKeys activity;
        SmartPtr<messaging::IMessage> const previous = OpenerReply();
        Prepare(activity, OpenRequest(c.body), previous);
        activity.Run(m_provider);
        EXPECT_FALSE(HolderOf(activity.GetValue(SaveKeys::m_dpException)));
        xml::pdocument const request(c.body.c_str());
        EXPECT_EQ((request >> xml::node(L"/OpenSession/KnownCryptoKey")).get_text().wstr(),
                  m_session->GetKnownCryptoKey());
        SmartPtr<messaging::IMessage> const reply = MessageOf(activity.GetValue(SaveKeys::m_dpResponseMessage));
        ExpectExtends(previous, reply);
        xml::pdocument const body(reply->GetBody().c_str());
        xml::pnodelist const keys = body >> xml::nodelist(L"/OpenSession.Response/CryptoKeys/CryptoKey");
        std::vector<std::wstring> ids;
        for (LONG i = 0; i < keys.length(); ++i)
            ids.push_back((keys.item(i) >> xml::attribute(L"id")).get_text().wstr());
        EXPECT_EQ(c.ids, ids);
        EXPECT_EQ(std::wstring::npos, reply->GetBody().find(L"Private"));
    }

    // A request that reports no key leaves the session and the reply alone.
    m_session->SetKnownCryptoKey(L"before");
    SaveKeys activity;
    SmartPtr<messaging::IMessage> const previous = OpenerReply();
    Prepare(activity, OpenRequest(kAskForKey), previous);
    activity.Run(m_provider);
    EXPECT_EQ(previous.get(), MessageOf(activity.GetValue(SaveKeys::m_dpResponseMessage)).get());
    EXPECT_EQ(L"before", m_session->GetKnownCryptoKey());
    EXPECT_TRUE(TraceTexts().empty());
}

TEST_F(SessionKeys, WithoutAnActiveKeyTheFailureIsHeldAndTheReplyStays)
{
    AddKeyChain();
    m_keys[2]->SetStatus(VelixServer::CryptoKey::Archive);
    SaveKeys activity;
    SmartPtr<messaging::IMessage> const previous = OpenerReply();
    Prepare(activity, OpenRequest(L"<OpenSession><KnownCryptoKey/></OpenSession>"), previous);
    activity.Run(m_provider);
    SmartPtr<qe::CExceptionHolder> const held = HolderOf(activity.GetValue(SaveKeys::m_dpException));
    ASSERT_TRUE(held);
    EXPECT_EQ(L"VelixServer::CActivityHelper::SerialiazePublicCryptoKeys",
              held->GetException().get_value("InvalidOperationName").as_wstring());
    EXPECT_EQ(previous.get(), MessageOf(activity.GetValue(SaveKeys::m_dpResponseMessage)).get());
    std::vector<std::wstring> const texts = TraceTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].rfind(L"[VelixServer::CSaveCryptoKeysActivity::Execute]  exception\n", 0));
}

TEST_F(SessionKeys, FindSessionNamesTheStoresFirstSessionOfTheClient)
{
    // Inserted in the reverse of the store's order, which follows the keys.
    Insert(new CSession(Agent(L"1002"), SessionKey(L"bbbbbbbb-0000-4000-8000-000000000002")));
    Insert(new CSession(Agent(L"1002"), SessionKey(L"aaaaaaaa-0000-4000-8000-000000000001")));
    // Not a session, though a child of the client.
    Insert(new VelixServer::CZemService(Agent(L"1002"), Agent(L"1003"), false));
    struct Case {
        wchar_t const* what;
        _value_t clientKey;
        std::wstring expected;
        bool traced;
    } const cases[] = {
        {L"two sessions", _value_t(Rix::MakePObjectKey(Agent(L"1002"))), L"aaaaaaaa-0000-4000-8000-000000000001",
         false},
        {L"one session", _value_t(Rix::MakePObjectKey(Agent(L"1001"))), kKeyedSession, false},
        {L"none", _value_t(Rix::MakePObjectKey(Agent(L"1003"))), L"", false},
        {L"unknown client", _value_t(Rix::MakePObjectKey(Agent(L"4040"))), L"", false},
        {L"no key", _value_t(), L"", true},
        {L"not a key", _value_t(std::wstring(L"S-1-5-21-77-88-99-1001")), L"", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(quornel_test::Utf8(c.what));
        std::size_t const traced = m_trace->Lines().size();
        FindSession activity;
        activity.SetValue(FindSession::m_dpClientSessionId, _value_t(std::wstring(L"stale")));
        activity.SetValue(FindSession::m_dpClientKey, c.clientKey);
        activity.Run(m_provider);
        EXPECT_EQ(c.expected, activity.GetValue(FindSession::m_dpClientSessionId).as_wstring());
        EXPECT_EQ(traced + (c.traced ? 1 : 0), m_trace->Lines().size());
    }
    std::vector<std::wstring> const texts = TraceTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(0u, texts.back().rfind(L"[VelixServer::CFindSessionActivity::Execute]  exception\n", 0));
}

TEST(SessionKeyActivities, NamesAndProperties)
{
    struct Case {
        wchar_t const* name;
        wchar_t const* expected;
        std::vector<std::wstring> properties, registered;
    };
    auto names = [](Velix::CActivity const& activity) {
        std::vector<std::wstring> list;
        for (auto const& property : activity.GetProperties())
            list.push_back(property->GetName());
        return list;
    };
    Case const cases[] = {
        {VelixServer::CFindSessionActivity::m_name, L"FindSessionActivity", {L"ClientKey", L"ClientSessionId"},
         names(VelixServer::CFindSessionActivity())},
        {VelixServer::CGenerateSessionKeyActivity::m_name, L"GenerateSessionKeyActivity",
         {L"OpenSessionMessage", L"ResponseMessage", L"Exception"}, names(VelixServer::CGenerateSessionKeyActivity())},
        {VelixServer::CSaveCryptoKeysActivity::m_name, L"SaveCryptoKeysActivity",
         {L"OpenSessionMessage", L"ResponseMessage", L"Exception"}, names(VelixServer::CSaveCryptoKeysActivity())},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(std::wstring(c.expected), c.name);
        EXPECT_EQ(c.properties, c.registered) << quornel_test::Utf8(c.expected);
    }
}

// Re-keys of one session race readers that decrypt with it. Each reader
// takes the session's pair under its lock and finds it matched: the public
// key a client was sent belongs to the private key the session keeps.
// The tools' library is built beside the test programs; these cases are
// about a host that lacks it, so its library folder is one without it.
struct SessionKeysWithoutTools {
    SessionKeysWithoutTools() { platform::SetLibraryFolder("/nonexistent/velix-without-tools"); }
    ~SessionKeysWithoutTools() { platform::SetLibraryFolder(""); }
    SessionKeysWithoutTools(const SessionKeysWithoutTools&) = delete;
    SessionKeysWithoutTools& operator=(const SessionKeysWithoutTools&) = delete;
};

TEST_F(SessionKeys, ReKeysRaceDecryptingReaders)
{
    SessionKeysWithoutTools const withoutTools;
    constexpr int kWriters = 8, kRekeys = 3, kReaders = 8;
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> mismatched{0}, notLoaded{0}, other{0}, replies{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kRekeys; ++i) {
                GenerateKey activity;
                SmartPtr<messaging::IMessage> const previous = OpenerReply();
                Prepare(activity, OpenRequest(kAskForKey), previous);
                activity.Run(m_provider);
                auto const reply = MessageOf(activity.GetValue(GenerateKey::m_dpResponseMessage));
                if (reply && reply.get() != previous.get() && !HolderOf(activity.GetValue(GenerateKey::m_dpException)))
                    ++replies;
            }
            --writersLeft;
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            xml::pdocument document(L"<Request><Blob>AAEC/w==</Blob></Request>");
            xml::pnode const node = document >> xml::node(L"/Request/Blob");
            SmartPtr<messaging::IMessage> const message = OpenRequest(L"<Request/>");
            auto& known = message->GetHeaders()->GetWellKnownHeaders();
            known.SetSalt(Bytes{0x5A, 0x17});
            known.SetPublicKey(Bytes{0x04, 0x01});
            // At least one round, then until the writers are done.
            do {
                try {
                    CActivityHelper::DecryptBlob(m_provider, message, node);
                    ++other;
                } catch (ESystemException const& e) {
                    if (static_cast<int>(e.get_value("Code")) == static_cast<int>(ERROR_MOD_NOT_FOUND))
                        ++notLoaded;
                    else
                        ++other;
                }
                Bytes publicKey, sealed;
                {
                    TLock const lock(*m_session);
                    publicKey = m_session->GetSessionKey();
                    sealed = Sealed(*m_session);
                }
                if (!publicKey.empty() && OpenSealed(kKeyedSession, sealed) != publicKey)
                    ++mismatched;
            } while (writersLeft.load() > 0);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(kWriters * kRekeys, replies.load());
    EXPECT_EQ(0, mismatched.load());
    EXPECT_EQ(0, other.load());
    EXPECT_GE(notLoaded.load(), kReaders);
    Bytes const publicKey = m_session->GetSessionKey();
    EXPECT_EQ(publicKey, OpenSealed(kKeyedSession, Sealed(*m_session)));
}

} // namespace
