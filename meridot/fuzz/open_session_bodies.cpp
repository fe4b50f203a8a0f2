// Arbitrary "OpenSession" bodies through the three session openers and the
// two key activities behind them, on a real object model with real tokens,
// the real disk-encryption service and the communication manager. Only the
// EGeneric family may come out. A failed opening leaves no session object of
// its id and no console object of it, takes nothing from the session that
// already held the id, answers nothing, and the key activities after it
// change nothing. A successful opening leaves its session below its client;
// the run takes it out again, so that the next run can open once more.
//
// Input: a selector byte, then the body.
//   bits 0-1  the opener: an agent, a configuration console, a child server,
//             a monitoring console
//   bit 2     the crypto-key activity follows
//   bit 3     the session-key activity follows (a fresh sealed pair: slow)
//   bit 4     the server runs in debug mode
//   bit 5     the caller is the domain's administrator, not the client's own
//             account (the agent's or child server's computer, a plain user
//             for a console)
//   bit 6     the body is UTF-8 (a byte that starts no sequence stands for
//             itself); otherwise a byte a character
//   bit 7     the session id is the one a standing agent session holds

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "../tests/support/server_info_fake.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/open_console_session_activity.h"
#include "meridot/open_server_session_activity.h"
#include "meridot/open_service_session_activity.h"
#include "meridot/session_key_activities.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/sid_string.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/server/handle_smart_ptr.h"
#include "quornel/session_tracking.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "tiberan/corbisk_service.h"

#include "fuzz_services.h"

namespace {

using meridot_fuzz::CFormattingTrace;

using namespace VelixServer;
namespace messaging = velix::messaging;
using meridot_test::NotInTheTest;

std::wstring const kStanding = L"57a2d000-0000-4000-8000-000000000001";
std::wstring const kSecurityDomain = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
std::wstring const kConsoleId = L"{CONSOLE-9}";

template <class A>
struct Exposed : A {
    using A::Run;
};

[[noreturn]] void OpenSessionFinding(char const* what)
{
    std::fprintf(stderr, "open_session_bodies: %s\n", what);
    std::abort();
}

// The services of a locator as the runtime hands them to an activity: a
// missing one is null.
class COpenSessionBodiesProvider : public qe::IServiceProvider {
public:
    explicit COpenSessionBodiesProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> const m_locator;
};

// The journal, the client registry, the task manager and the network
// layer's session notices as far as an opening reaches them; they keep
// nothing, so that the program's memory stays flat over many runs.
class CJournal : public ITrackingService {
public:
    void OpenSession(CSessionInfo const&, CClientInfo const&, COpeningSessionInfo const&, bool) override {}
    void CloseSession(CSessionInfo const&, CClosingSessionInfo const&) override {}
    void WriteSessionAction(CSessionInfo const&, CSessionActionInfo const&) override {}
    void CloseAbortedSessions() override {}
};

class CClients : public IClientInfoService {
public:
    void SetLastActivity(CClientId const&, _time_t) override {}
    TClients GetClients(std::wstring const&, std::wstring const&) override { NotInTheTest("GetClients"); }
    void RemoveClient(CClientId const&) override { NotInTheTest("RemoveClient"); }
    void RemoveClients(std::vector<CClientId> const&) override { NotInTheTest("RemoveClients"); }
    void SetProductInfo(CClientId const&, CProductInfo const&) override { NotInTheTest("SetProductInfo"); }
    void SetPatches(CClientId const&, std::wstring const&) override { NotInTheTest("SetPatches"); }
    SmartPtr<IClientSecurityWriter> GetSecurityWriter(CClientId const&) override { NotInTheTest("writer"); }
    SmartPtr<IClientPolicyManager> GetPolicyManager(CClientId const&) override { NotInTheTest("policies"); }
};

class CTasks : public ITaskManagerService {
public:
    void OnClientConnected(std::wstring const&) override {}
    TasksUpdatedEvent& GetTasksUpdatedEvent() override { NotInTheTest("GetTasksUpdatedEvent"); }
    std::uint32_t GetRepeatPeriod() override { NotInTheTest("GetRepeatPeriod"); }
    void Start() override { NotInTheTest("Start"); }
    std::list<CTaskInfo> GetTasks() override { NotInTheTest("GetTasks"); }
    CTaskInfo GetTask(std::wstring const&) override { NotInTheTest("GetTask"); }
    void AddTask(std::wstring const&, CTaskInfo const&) override { NotInTheTest("AddTask"); }
    void AddTasks(std::wstring const&, std::list<CTaskInfo> const&) override { NotInTheTest("AddTasks"); }
    void RemoveTask(std::wstring const&, std::wstring const&) override { NotInTheTest("RemoveTask"); }
    void RemoveTasks(std::wstring const&, TaskIdList const&) override { NotInTheTest("RemoveTasks"); }
    void CancelTask(std::wstring const&, std::wstring const&, std::wstring const&) override { NotInTheTest("Cancel"); }
    void CancelTasks(std::wstring const&, TaskIdList const&, std::wstring const&) override { NotInTheTest("Cancel"); }
    void CancelTaskItem(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        NotInTheTest("Cancel");
    }
    void CancelTaskItems(std::wstring const&, ItemIdList const&, std::wstring const&) override
    {
        NotInTheTest("Cancel");
    }
};

class CNotices : public velix::networkwraper::IVelixSessionTrackingService {
public:
    void NotifySessionOpened(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const&,
                             velix::network::CEndpointComponent const&) override
    {
    }
    void NotifySessionClosed(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const&) override {}
};

bool Held(_value_t const& exception)
{
    return exception.has_value() && static_cast<bool>(value_cast<SmartPtr<qe::CExceptionHolder>>(exception));
}

SmartPtr<messaging::IMessage> MessageIn(_value_t const& value)
{
    return value.has_value() ? value_cast<SmartPtr<messaging::IMessage>>(value) : SmartPtr<messaging::IMessage>();
}

Rix::CObjectKey SessionKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Session", L"Logic", id); }

// This server with a console descriptor (rights 0x25 for the domain's
// administrator) and a security domain whose crypto keys chain K1 <- K2 <- K3,
// the last one active; agent 1007 below it, child server 1200, and agent 1008
// whose session holds the standing id.
struct OpenSessionWorld {
    platform::ScopedMachineRoot root;
    std::wstring domain;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> provider{new COpenSessionBodiesProvider(locator)};
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<meridot_test::CServerInfoFake> server{new meridot_test::CServerInfoFake};
    SmartPtr<velix::network::ICommunicationManager> manager;
    Rix::CObjectKey agent = Rix::g_NullKey;
    Rix::CObjectKey child = Rix::g_NullKey;
    SmartPtr<CSession> standing;
    std::vector<BYTE> const standingKey{1, 2, 3};
    // The caller's token per opener: the client's own account, the domain's administrator.
    _value_t agentToken, childToken, userToken, adminToken;
    bool debug = false;
    unsigned long long sessions = 0;
    // The session id of the run under way.
    std::wstring current;

    OpenSessionWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            std::abort();
        domain = platform::SidToString(platform::CurrentDomain()->sid.data());

        locator->Add(typeid(qe::INtSystemService),
                     SmartPtr<qe::IService>(
                         new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        locator->Add(typeid(IRixService), SmartPtr<qe::IService>(new CRixService(rix)));
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new CFormattingTrace));
        locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(new CJournal));
        locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
        locator->Add(typeid(IClientInfoService), SmartPtr<qe::IService>(new CClients));
        locator->Add(typeid(ITaskManagerService), SmartPtr<qe::IService>(new CTasks));
        locator->Add(typeid(velix::networkwraper::IVelixSessionTrackingService),
                     SmartPtr<qe::IService>(new CNotices));
        locator->Add(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(new Tiberan::CorbiskService()));
        manager = velix::network::CreateCommunicationManager(locator, L"", velix::network::CCommunicationTimeout());
        locator->Add(typeid(velix::network::ICommunicationManagerService),
                     SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        server->SetSelfSessionId(L"5e1f0000-0000-4000-8000-000000000001");
        Build();

        agentToken = Token(L"1007", L"515");
        childToken = Token(L"1200", L"515");
        userToken = Token(L"1107", L"513");
        adminToken = Token(L"500", L"513");
    }

    ~OpenSessionWorld()
    {
        manager->Dispose();
        locator->RemoveAll();
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    void Build()
    {
        SmartPtr<CHalcyra> const self = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(provider)));
        self->SetHostName(L"srv1.alpha.test");
        self->SetSecurityDomainId(kSecurityDomain);
        std::vector<BYTE> const descriptor = platform::SecurityDescriptorFromSddl(L"D:(A;;0x25;;;" + domain + L"-500)");
        if (descriptor.empty())
            std::abort();
        self->SetSecurityDescriptor(SmartPtr<CHalcyra::ByteBox>(
            new CHalcyra::ByteBox(Yarrick2::ByteVector(descriptor.begin(), descriptor.end()))));

        Rix::CObjectKey const domainKey = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kSecurityDomain);
        Insert(new CSecurityDomain(Rix::g_NullKey, domainKey));
        Rix::CObjectKey previous = Rix::g_NullKey;
        for (int n = 1; n <= 3; ++n) {
            Rix::CObjectKey const key = Rix::MakeObjectKey(
                L"CryptoKeyClass", L"CryptoKeyType", L"{c0000000-0000-4000-8000-00000000000" + std::to_wstring(n) + L"}");
            SmartPtr<CryptoKey> const crypto = Insert(new CryptoKey(domainKey, key));
            crypto->SetStatus(n == 3 ? CryptoKey::Active : CryptoKey::Archive);
            crypto->SetPublicCryptoKey({static_cast<BYTE>(n), 0x11});
            crypto->SetPrivateCryptoKey({0xDE, 0xAD, static_cast<BYTE>(n)});
            if (previous != Rix::g_NullKey)
                crypto->SetPrevious(previous);
            previous = key;
        }

        agent = Rix::MakeObjectKey(L"Service", L"Vantorel", domain + L"-1007");
        Insert(new CZemService(self->GetKey(), agent, false))->SetHostName(L"pc7.alpha.test");
        child = Rix::MakeObjectKey(L"Server", L"Vantorel", domain + L"-1200");
        Insert(new CHalcyra(self->GetKey(), child))->SetHostName(L"s2.alpha.test");
        Rix::CObjectKey const other = Rix::MakeObjectKey(L"Service", L"Vantorel", domain + L"-1008");
        Insert(new CZemService(self->GetKey(), other, false));
        standing = Insert(new CSession(other, SessionKey(kStanding)));
        standing->SetSessionKey(standingKey);
        standing->SetKnownCryptoKey(L"standing");
    }

    // An impersonation token, as the front end hands the caller's over.
    _value_t Token(std::wstring const& user, std::wstring const& group) const
    {
        std::vector<BYTE> userSid = platform::SidFromString(domain + L"-" + user);
        std::vector<BYTE> groupSid = platform::SidFromString(domain + L"-" + group);
        PSID const groups[] = {groupSid.data()};
        HANDLE const primary = platform::CreateAccountToken(userSid.data(), groups, 1);
        HANDLE handle = nullptr;
        if (!DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &handle))
            std::abort();
        CloseHandle(primary);
        return _value_t(SmartPtr<qe::CHandleSmartPtr const>(new qe::CHandleSmartPtr(handle)));
    }

    void DebugMode(bool on)
    {
        if (on == debug)
            return;
        xml::pdocument document;
        document.put_xml_text(std::wstring(L"<ServerConfiguration><Properties><System><DebugMode>") +
                              (on ? L"true" : L"false") + L"</DebugMode></System></Properties></ServerConfiguration>");
        server->GetSystemSetting().ReadSetting(document);
        debug = on;
    }

    // What the run's opening left goes again, whatever the run ended with,
    // so that the next run can open the same client once more.
    void Sweep()
    {
        if (current.empty() || current == kStanding)
            return;
        for (Rix::CObjectKey const& key :
             {SessionKey(current), Rix::MakeObjectKey(L"Console", L"TamselConfiguration", current),
              Rix::MakeObjectKey(L"Console", L"TamselMonitoring", current)})
            if (rix->TrySelect(key))
                rix->Delete(key, nullptr);
        current.clear();
    }

    std::wstring NextSessionId()
    {
        std::wstring digits(12, L'0');
        unsigned long long n = ++sessions;
        for (std::size_t i = digits.size(); i-- > 0 && n != 0; n >>= 4)
            digits[i] = L"0123456789abcdef"[n & 0xF];
        return L"f0000000-0000-4000-8000-" + digits;
    }
};

// UTF-8 without judgement: a lead byte takes the continuation bytes that
// follow it (so lone surrogates and overlong forms come through as they
// are); a byte that starts no sequence stands for itself.
std::wstring Utf8(std::uint8_t const* data, std::size_t size)
{
    std::wstring text;
    for (std::size_t i = 0; i < size;) {
        std::uint8_t const lead = data[i];
        std::size_t const length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        char32_t point = length == 4 ? lead & 0x07u : length == 3 ? lead & 0x0Fu : length == 2 ? lead & 0x1Fu : lead;
        std::size_t taken = 1;
        while (length > 1 && taken < length && i + taken < size && (data[i + taken] & 0xC0) == 0x80)
            point = (point << 6) | (data[i + taken++] & 0x3Fu);
        // Past the last code point the wire's UTF-16 cannot carry it.
        if (taken != length || point > 0x10FFFF) {
            text += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        text += static_cast<wchar_t>(point);
        i += taken;
    }
    return text;
}

// What an opener left for the schema.
struct Opening {
    _value_t exception;
    _value_t reply;
    Rix::CObjectKey client = Rix::g_NullKey;
    // The console object the opening makes, or the null key.
    Rix::CObjectKey console = Rix::g_NullKey;
    // A failed child-server opening must not leave its hierarchy messages.
    bool messagesLeft = false;
};

Opening OpenAgent(OpenSessionWorld& world, std::wstring const& sessionId, _value_t const& token,
                  SmartPtr<messaging::IMessage> const& request)
{
    SmartPtr<Exposed<COpenServiceSessionActivity>> const opener(new Exposed<COpenServiceSessionActivity>);
    opener->SetValue(COpenServiceSessionActivity::m_dpServiceKey, _value_t(Rix::MakePObjectKey(world.agent)));
    opener->SetValue(COpenServiceSessionActivity::m_dpServiceSessionId, _value_t(sessionId));
    opener->SetValue(COpenServiceSessionActivity::m_dpServiceComputerName, _value_t(std::wstring(L"pc7.alpha.test")));
    opener->SetValue(COpenServiceSessionActivity::m_dpUserToken, token);
    opener->SetValue(COpenServiceSessionActivity::m_dpInMessage, _value_t(request));
    if (opener->Run(world.provider) != Velix::CActivity::Closed)
        OpenSessionFinding("the agent opener did not close");
    Opening opening;
    opening.exception = opener->GetValue(COpenServiceSessionActivity::m_dpException);
    opening.reply = opener->GetValue(COpenServiceSessionActivity::m_dpOutMessage);
    opening.client = world.agent;
    opening.messagesLeft = MessageIn(opener->GetValue(COpenServiceSessionActivity::m_dpCollectMessage)) != nullptr;
    return opening;
}

Opening OpenConsole(OpenSessionWorld& world, std::wstring const& type, std::wstring const& sessionId, _value_t const& token,
                    SmartPtr<messaging::IMessage> const& request)
{
    SmartPtr<Exposed<COpenConsoleSessionActivity>> const opener(new Exposed<COpenConsoleSessionActivity>);
    opener->SetValue(COpenConsoleSessionActivity::m_dpMessage, _value_t(request));
    opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleKey,
                     _value_t(Rix::MakePObjectKey(L"Console", type, kConsoleId)));
    opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleSessionId, _value_t(sessionId));
    opener->SetValue(COpenConsoleSessionActivity::m_dpConsoleComputerName, _value_t(std::wstring(L"desk9.alpha.test")));
    opener->SetValue(COpenConsoleSessionActivity::m_dpUserToken, token);
    if (opener->Run(world.provider) != Velix::CActivity::Closed)
        OpenSessionFinding("the console opener did not close");
    Opening opening;
    opening.exception = opener->GetValue(COpenConsoleSessionActivity::m_dpException);
    opening.reply = opener->GetValue(COpenConsoleSessionActivity::m_dpResponseMessage);
    opening.console = Rix::MakeObjectKey(L"Console", type, sessionId);
    opening.client = opening.console;
    return opening;
}

Opening OpenServer(OpenSessionWorld& world, std::wstring const& sessionId, _value_t const& token)
{
    SmartPtr<Exposed<COpenServerSessionActivity>> const opener(new Exposed<COpenServerSessionActivity>);
    opener->SetValue(COpenServerSessionActivity::m_dpServerKey, _value_t(Rix::MakePObjectKey(world.child)));
    opener->SetValue(COpenServerSessionActivity::m_dpServerSessionId, _value_t(sessionId));
    opener->SetValue(COpenServerSessionActivity::m_dpServerComputerName, _value_t(std::wstring(L"s2.alpha.test")));
    opener->SetValue(COpenServerSessionActivity::m_dpUserToken, token);
    if (opener->Run(world.provider) != Velix::CActivity::Closed)
        OpenSessionFinding("the server opener did not close");
    Opening opening;
    opening.exception = opener->GetValue(COpenServerSessionActivity::m_dpException);
    opening.reply = opener->GetValue(COpenServerSessionActivity::m_dpResponseMessage);
    opening.client = world.child;
    for (auto const& property : {COpenServerSessionActivity::m_dpChildServerMessage,
                                 COpenServerSessionActivity::m_dpParentServerMessage,
                                 COpenServerSessionActivity::m_dpTamselMessage})
        opening.messagesLeft = opening.messagesLeft || MessageIn(opener->GetValue(property)) != nullptr;
    return opening;
}

// One key activity as the schema runs it after the opener: the request, the
// reply so far and the exception so far in; the reply and exception out.
template <class A>
void KeyStep(OpenSessionWorld& world, SmartPtr<messaging::IMessage> const& request, _value_t& reply, _value_t& exception)
{
    SmartPtr<Exposed<A>> const step(new Exposed<A>);
    step->SetValue(A::m_dpOpenSessionMessage, _value_t(request));
    step->SetValue(A::m_dpResponseMessage, reply);
    step->SetValue(A::m_dpException, exception);
    step->Run(world.provider);
    reply = step->GetValue(A::m_dpResponseMessage);
    exception = step->GetValue(A::m_dpException);
}

SmartPtr<SmartPtrObj const> ObjectOf(_value_t const& value)
{
    return value.has_value() ? ko::detail::value_const_object(value) : SmartPtr<SmartPtrObj const>();
}

void Run(OpenSessionWorld& world, unsigned selector, std::wstring const& body)
{
    bool const onStanding = (selector & 0x80) != 0;
    bool const admin = (selector & 0x20) != 0;
    std::wstring const sessionId = onStanding ? kStanding : world.NextSessionId();
    world.current = sessionId;
    Rix::CObjectKey const sessionKey = SessionKey(sessionId);
    world.DebugMode((selector & 0x10) != 0);

    SmartPtr<messaging::IMessage> const request = messaging::CreateMessage(3, L"OpenSession", body);
    request->GetHeaders()->GetWellKnownHeaders().SetSessionID(sessionId);

    Opening opening;
    switch (selector & 3) {
    case 0:
        opening = OpenAgent(world, sessionId, admin ? world.adminToken : world.agentToken, request);
        break;
    case 1:
        opening = OpenConsole(world, L"TamselConfiguration", sessionId, admin ? world.adminToken : world.userToken,
                              request);
        break;
    case 2:
        opening = OpenServer(world, sessionId, admin ? world.adminToken : world.childToken);
        break;
    default:
        opening = OpenConsole(world, L"TamselMonitoring", sessionId, admin ? world.adminToken : world.userToken,
                              request);
        break;
    }
    bool const failed = Held(opening.exception);
    bool const console = opening.console != Rix::g_NullKey;

    SmartPtr<Rix::CRixObject> const left = world.rix->TrySelect(sessionKey);
    if (failed) {
        if (onStanding ? left.get() != SmartPtr<Rix::CRixObject>(world.standing).get() : left != nullptr)
            OpenSessionFinding("a failed opening left a session of its id behind, or took another's away");
        if (console && world.rix->TrySelect(opening.console))
            OpenSessionFinding("a failed opening left its console object behind");
        if (MessageIn(opening.reply) || opening.messagesLeft)
            OpenSessionFinding("a failed opening answered");
    } else {
        if (onStanding)
            OpenSessionFinding("an opening succeeded on a session id in use");
        if (!left || !(left->GetParentKey() == opening.client))
            OpenSessionFinding("an opening succeeded without its session below its client");
        if (console && !world.rix->TrySelect(opening.console))
            OpenSessionFinding("a console opening succeeded without its console object");
        if (!MessageIn(opening.reply))
            OpenSessionFinding("an opening succeeded without a reply");
    }

    _value_t reply = opening.reply;
    _value_t exception = opening.exception;
    if (selector & 0x08)
        KeyStep<CGenerateSessionKeyActivity>(world, request, reply, exception);
    if (selector & 0x04)
        KeyStep<CSaveCryptoKeysActivity>(world, request, reply, exception);

    if (failed) {
        // The request's id may be another client's: after a failure nothing
        // of that session changes and the failure stays what the schema sees.
        if (ObjectOf(reply).get() != ObjectOf(opening.reply).get() ||
            ObjectOf(exception).get() != ObjectOf(opening.exception).get())
            OpenSessionFinding("a key activity acted after a failed opening");
        if (world.standing->GetSessionKey() != world.standingKey || world.standing->GetKnownCryptoKey() != L"standing")
            OpenSessionFinding("a key activity changed the standing session");
        return;
    }

    if (!Held(exception)) {
        SmartPtr<messaging::IMessage> const answer = MessageIn(reply);
        if (!answer || answer->GetHeaders()->GetWellKnownHeaders().GetAction() != L"OpenSession.Response")
            OpenSessionFinding("the key activities lost the reply");
        // The child server's reply stays empty unless a key activity fills it.
        if (answer->GetBody().empty() && (selector & 3) == 2)
            return;
        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(answer->GetBody()) || !(document >> xml::node(L"/OpenSession.Response")).valid())
            OpenSessionFinding("the reply's body is no \"OpenSession.Response\"");
        // The client must get the public key that its session keeps.
        xml::pnode const key = document >> xml::node(L"/OpenSession.Response/SessionKey/PublicKey");
        if (key.valid() &&
            key.get_text().wstr() != as_wstring(qe::base64::Encode(SmartPtr<CSession>(left)->GetSessionKey())))
            OpenSessionFinding("the reply's public key is not the session's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static OpenSessionWorld world;
    if (size < 1)
        return 0;
    unsigned const selector = data[0];
    std::wstring body;
    if (selector & 0x40)
        body = Utf8(data + 1, size - 1);
    else
        for (std::size_t i = 1; i < size; ++i)
            body += static_cast<wchar_t>(data[i]);
    try {
        Run(world, selector, body);
    } catch (EGeneric const&) {
    }
    world.Sweep();
    return 0;
}
