// The privilege check and the routing to child servers in a schema on the
// real runtime: requests arrive as real envelopes with their attachments
// written to files, the sessions and servers live in a real object model,
// and the masks of console users come from real access checks.

#include <filesystem>
#include <fstream>
#include <map>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/is_subordinate_request_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/sid_string.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "quornel/server/handle_smart_ptr.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CCheckPrivilegesActivity;
using VelixServer::CIsSubordinateRequestActivity;

std::wstring const kAdminConsoleSession = L"{C0000000-0000-4000-8000-000000000001}";
std::wstring const kAgent1Session = L"{A0000000-0000-4000-8000-000000000001}";
std::wstring const kUpstreamSession = L"{B0000000-0000-4000-8000-000000000001}";
std::wstring const kAdminConsoleId = L"{CONSOLE-1}";

std::wstring CheckedAgents(std::vector<std::wstring> const& rids)
{
    std::wstring text = L"<Agents>";
    for (auto const& rid : rids)
        text += L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + kMachineDomain + rid + L"\"/>";
    return text + L"</Agents>";
}

// The last activity of the schema: what the check and the routing left.
class CRoutingOutcome : public CActivity {
public:
    static SmartPtr<CDependencyProperty> const& Exception()
    {
        static auto const p = CDependencyProperty::Register(L"Exception", new CValuePropertyMetadata, false);
        return p;
    }
    static SmartPtr<CDependencyProperty> const& ChildKey()
    {
        static auto const p = CDependencyProperty::Register(L"ChildServerKey", new CValuePropertyMetadata, false);
        return p;
    }
    static SmartPtr<CDependencyProperty> const& ChildMessage()
    {
        static auto const p = CDependencyProperty::Register(L"ChildServerMessage", new CValuePropertyMetadata, false);
        return p;
    }
    CRoutingOutcome() : CActivity(1)
    {
        RegisterProperty(Exception());
        RegisterProperty(ChildKey());
        RegisterProperty(ChildMessage());
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        std::wstring line;
        _value_t const held = GetValue(Exception());
        if (auto const holder = held.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(held)
                                                 : SmartPtr<qe::CExceptionHolder>()) {
            _value_t const type = holder->GetException().get_value("TypeName");
            line = type.has_value() ? type.as_wstring() : as_wstring(holder->GetException().what());
        } else
            line = L"ok";
        auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(ChildKey()));
        line += L" " + (key ? key->GetInstanceID().substr(kMachineDomain.size()) : std::wstring(L"-"));
        drumlet_test::ProbeOf(*context)->Log(line);
        if (auto const copy = value_cast<SmartPtr<messaging::IMessage>>(GetValue(ChildMessage())))
            s_lastCopy = copy;
        return Closed;
    }
    static SmartPtr<messaging::IMessage> s_lastCopy;
};
SmartPtr<messaging::IMessage> CRoutingOutcome::s_lastCopy;

class Privileges : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        std::filesystem::create_directories(m_root.Path() + "/c/out");
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        SmartPtr<qe::CNtSystemService> const system(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        runtime->AddService(typeid(VelixServer::IRixService),
                            SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(CCheckPrivilegesActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CCheckPrivilegesActivity>));
        activities->Add(CIsSubordinateRequestActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CIsSubordinateRequestActivity>));
        activities->Add(L"Outcome", SmartPtr<IActivityFactory>(new CActivityFactory<CRoutingOutcome>));
        m_self = CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime));
        BuildModel();

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const identify = VelixServer::CGetClientInfoActivity::m_name;
        std::wstring const check = CCheckPrivilegesActivity::m_name;
        std::wstring const route = CIsSubordinateRequestActivity::m_name;
        SmartPtr<CSchemaNode> checkNode = Node(check, check);
        Linked(checkNode, identify, L"Action", L"Action");
        Linked(checkNode, identify, L"ClientSessionId", L"SessionId");
        Linked(checkNode, L"Root", L"Message", L"Message");
        SmartPtr<CSchemaNode> routeNode = Node(route, route);
        Linked(routeNode, L"Root", L"Message", L"Message");
        Linked(routeNode, check, L"Exception", L"Exception");
        SmartPtr<CSchemaNode> outcome = Node(L"Outcome", L"Outcome");
        Linked(outcome, check, L"Exception", L"Exception");
        Linked(outcome, route, L"ChildServerKey", L"ChildServerKey");
        Linked(outcome, route, L"ChildServerMessage", L"ChildServerMessage");
        AddSchema(L"check", Node(L"RequestRoot", L"Root",
                                 {Linked(Node(identify, identify), L"Root", L"Message", L"Message"), checkNode,
                                  routeNode, outcome}));
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // This server under its parent P; S2 below it and S3 below S2; agents
    // A1 of this server, A3 of S2, A2 and A5 of S3, A0 of none.
    void BuildModel()
    {
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, Server(L"1001")));
        m_own = Insert(new VelixServer::CHalcyra(Server(L"1001"), m_self));
        m_s2 = Insert(new VelixServer::CHalcyra(m_self, Server(L"2002")));
        Insert(new VelixServer::CHalcyra(Server(L"2002"), Server(L"3003")));
        for (auto const& [rid, parent] : std::vector<std::pair<std::wstring, Rix::CObjectKey>>{
                 {L"1", m_self}, {L"3", Server(L"2002")}, {L"2", Server(L"3003")}, {L"5", Server(L"3003")},
                 {L"0", Rix::g_NullKey}})
            Insert(new VelixServer::CZemService(parent, Agent(rid), false));

        Rix::CObjectKey const consoleKey =
            Rix::MakeObjectKey(L"Console", L"TamselAdministration", kAdminConsoleSession);
        Insert(new VelixServer::CTamsel(Rix::g_NullKey, consoleKey))->SetConsoleId(kAdminConsoleId);
        m_console = Insert(new VelixServer::CSession(consoleKey, SessionKey(kAdminConsoleSession)));
        m_console->SetUserSid(kMachineDomain + L"1107");
        m_agent = Insert(new VelixServer::CSession(Agent(L"1"), SessionKey(kAgent1Session)));
        m_agent->SetAccessMask(0x80);
        m_agent->SetUserSid(L"S-1-5-18");
        Insert(new VelixServer::CSession(m_self, SessionKey(kUpstreamSession)))->SetAccessMask(0x1065);
    }

    struct Sent {
        std::wstring action, body;
        std::vector<SentAttachment> attachments;
        std::wstring sessionId = kAdminConsoleSession;
        std::wstring fromClass = L"Console", fromType = L"TamselAdministration", fromId = kAdminConsoleId;
        HANDLE token = nullptr; // handed to the message, closed with it
    };

    // "<exception type or ok> <child server rid or ->".
    std::wstring Run(Sent const& sent)
    {
        Request request;
        request.action = sent.action;
        request.body = sent.body;
        request.sessionId = sent.sessionId;
        request.fromClass = sent.fromClass;
        request.fromType = sent.fromType;
        request.fromId = sent.fromId;
        SmartPtr<messaging::IMessage> const composed = Compose(request);
        // Attachments sent from files arrive as files, as the check reads them.
        int n = 0;
        for (auto const& a : sent.attachments) {
            std::string const name = "a" + std::to_string(m_files++) + "-" + std::to_string(n++);
            std::ofstream(m_root.Path() + "/c/out/" + name, std::ios::binary) << a.content;
            composed->GetAttachments().Add(a.name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                       L"C:\\out\\" + std::wstring(name.begin(), name.end()))));
        }
        SmartPtr<messaging::IMessage> const arrived = Receive(composed, L"C:\\in\\");
        if (sent.token)
            arrived->GetHeaders()->Add(EnvelopeKey(L"vq:UserToken"),
                                       _value_t(SmartPtr<qe::CHandleSmartPtr>(new qe::CHandleSmartPtr(sent.token))));
        std::size_t const before = probe->LogCopy().size();
        drumlet_test::Ending const ending = RunToEnd(L"check", {{L"Message", _value_t(arrived)}});
        EXPECT_FALSE(ending.terminated) << ending.description << " "
                                        << (ending.exception ? ending.exception->GetException().what() : "");
        std::vector<std::wstring> const log = probe->LogCopy();
        return log.size() == before + 1 ? log.back() : L"(no outcome)";
    }

    platform::ScopedMachineRoot m_root;
    int m_files = 0;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    Rix::CObjectKey m_self = Rix::g_NullKey;
    SmartPtr<VelixServer::CHalcyra> m_own, m_s2;
    SmartPtr<VelixServer::CSession> m_console, m_agent;
};

// A command to agents; by default to A1, an agent of this server itself.
std::wstring CheckedInvoke(std::wstring const& command, std::wstring const& inner = L"", bool toA1 = true)
{
    return L"<InvokeCommand><Invoke command=\"" + command + L"\">" + inner + (toA1 ? CheckedAgents({L"1"}) : L"") +
           L"</Invoke></InvokeCommand>";
}

std::string ComponentFile(std::string const& component, std::vector<std::string> const& commands)
{
    std::string text = "<SecuritySubsystemInfo><Component><Name>" + component + "</Name>";
    for (auto const& command : commands)
        text += "<Command><Name>" + command + "</Name></Command>";
    return text + "</Component></SecuritySubsystemInfo>";
}

TEST_F(Privileges, RightsByActionAndSubCommand)
{
    std::wstring const component = CheckedInvoke(
        L"InvokeComponentCommand", L"<InvokeComponentCommand><Reference>cmd</Reference></InvokeComponentCommand>");
    std::wstring const policies = CheckedInvoke(L"Policies", L"<Policies><Reference>cfg</Reference></Policies>");
    std::string const selfProtecting =
        "<ZemConfiguration><Policies><Policy uniqueName=\"SelfProtectEmergency\" value=\"0\"/></Policies>"
        "</ZemConfiguration>";
    std::string const otherPolicies =
        "<ZemConfiguration><Policies><Policy uniqueName=\"Firewall\" value=\"1\"/></Policies></ZemConfiguration>";
    auto const passport = [](std::wstring const& command) {
        return L"<SoftwarePassport><Command>" + command + L"</Command></SoftwarePassport>";
    };
    auto const federation = [](std::wstring const& command) {
        return L"<FederationCommand><Command>" + command + L"</Command></FederationCommand>";
    };
    std::wstring const trace = L"<SetServersProperties><Properties><TraceSettings/><Other/></Properties>"
                               L"</SetServersProperties>";
    std::wstring const plain = L"<SetServersProperties><Properties><Other/></Properties></SetServersProperties>";
    std::wstring const refused = L"PrivilegeNotHeldException -";
    std::wstring const ok = L"ok -";
    struct Case {
        ULONG mask;
        std::wstring action, body;
        std::vector<SentAttachment> attachments;
        std::wstring expected;
    } const cases[] = {
        {0x1, L"InvokeCommand", CheckedInvoke(L"Restart"), {}, refused},
        {0x4, L"InvokeCommand", CheckedInvoke(L"Restart"), {}, ok},
        {0x1, L"InvokeCommand", component, {{L"cmd", ComponentFile("AV", {"VTAV_QUARANTINE_LIST_ITEMS"})}}, ok},
        {0x1, L"InvokeCommand", component, {{L"cmd", ComponentFile("FW", {"VTAV_QUARANTINE_LIST_ITEMS"})}}, refused},
        {0x1,
         L"InvokeCommand",
         component,
         {{L"cmd", ComponentFile("AV", {"VTAV_QUARANTINE_LIST_ITEMS", "X"})}},
         refused},
        {0x1, L"InvokeCommand", component, {{L"cmd", ComponentFile("AV", {"vtav_quarantine_list_items"})}}, refused},
        {0x4, L"InvokeCommand", component, {{L"cmd", ComponentFile("FW", {"Scan"})}}, ok},
        {0x4, L"InvokeCommand", component, {{L"cmd", "not xml"}}, L"ArgumentException -"},
        {0x4, L"InvokeCommand", component, {}, L"InvalidOperationException -"},
        {0x20, L"InvokeCommand", policies, {{L"cfg", selfProtecting}}, refused},
        {0x1020, L"InvokeCommand", policies, {{L"cfg", selfProtecting}}, ok},
        {0x20, L"InvokeCommand", policies, {{L"cfg", otherPolicies}}, ok},
        {0x20, L"InvokeCommand", policies, {{L"cfg", "<broken"}}, L"InvalidOperationException -"},
        {0x20, L"InvokeCommand", CheckedInvoke(L"Policies"), {}, ok},
        {0x1F, L"InvokeCommand", CheckedInvoke(L"Policies"), {}, refused},
        {0xFFFFFFFF, L"InvokeCommand", CheckedInvoke(L"Format"), {}, L"InvalidOperationException -"},
        {0xFFFFFFFF, L"InvokeCommand", L"<InvokeCommand", {}, L"InvalidOperationException -"},
        {0, L"SoftwarePassport", passport(L"GetPassportsMeta"), {}, ok},
        {0, L"SoftwarePassport", passport(L"UploadSES"), {}, refused},
        {0x100, L"SoftwarePassport", passport(L"UploadSES"), {}, ok},
        {0x200, L"SoftwarePassport", passport(L"SetMasterPassport"), {}, ok},
        {0x400, L"SoftwarePassport", passport(L"DeletePassports"), {}, refused},
        {0x800, L"SoftwarePassport", passport(L"DeletePassports"), {}, ok},
        {0x400, L"SoftwarePassport", passport(L"Synchronize"), {}, ok},
        {0, L"FederationCommand", federation(L"Unsubscribe"), {}, ok},
        {0x8, L"FederationCommand", federation(L"ForceSynchronization"), {}, refused},
        {0x4, L"FederationCommand", federation(L"ForceSynchronization"), {}, ok},
        {0x4, L"FederationCommand", federation(L"Subscribe"), {}, refused},
        {0x8, L"FederationCommand", federation(L"Subscribe"), {}, ok},
        {0x4, L"SetServersProperties", trace, {}, ok},
        {0x8, L"SetServersProperties", trace, {}, refused},
        {0x4, L"SetServersProperties", plain, {}, refused},
        {0x8, L"SetServersProperties", plain, {}, ok},
        {0x20, L"ApplyZemPolicies", L"<Request/>", {}, refused},
        {0x8, L"ApplyZemPolicies", L"<Request/>", {}, refused},
        {0x1, L"CreateArchive", L"<Request/>", {}, refused},
        {0x2, L"RestoreArchive", L"<Request/>", {}, ok},
        {0x1, L"AbortReport", L"<Request/>", {}, ok},
        {0x10, L"ConfirmUAEvents", L"<Request/>", {}, ok},
        {0x3F, L"CollectEventLog", L"<Request/>", {}, refused},
        {0x7, L"ApplyZemConfiguration", L"<Request/>", {}, refused},
        {0x8, L"ApplyPenlark", L"<Request/>", {}, ok},
        {0x8, L"ApplyZemRepository", L"<Request/>", {}, ok},
        {0x8, L"ApplyZemTasks", L"<Request/>", {}, ok},
        {0x7F, L"PutUALog", L"<Request/>", {}, refused},
        {0x80, L"InstallCommandNotify", L"<Request/>", {}, ok},
        {0xFFFFFFFF, L"ServerPropertiesChanged", L"<Request/>", {}, refused},
        // Unlisted actions need no right (the read requests rely on it).
        {0, L"GetEventLogBegin", L"<Request/>", {}, ok},
    };
    for (Case const& c : cases) {
        m_console->SetAccessMask(c.mask);
        Sent sent;
        sent.action = c.action;
        sent.body = c.body;
        sent.attachments = c.attachments;
        EXPECT_EQ(c.expected, Run(sent)) << c.action << " " << c.body.substr(0, 60) << " mask " << c.mask;
    }
}

TEST_F(Privileges, TheSessionMustBeTheSenders)
{
    m_console->SetAccessMask(0xFFFFFFFF);
    std::wstring const refused = L"PrivilegeNotHeldException -";
    struct Case {
        std::wstring sessionId, fromClass, fromType, fromId, action, expected;
    } const cases[] = {
        {kAdminConsoleSession, L"Console", L"TamselAdministration", kAdminConsoleId, L"CreateArchive", L"ok -"},
        // A console borrowing an agent's address, or another console's.
        {kAdminConsoleSession, L"Service", L"Vantorel", kMachineDomain + L"1", L"CreateArchive", refused},
        {kAdminConsoleSession, L"Console", L"TamselAdministration", L"{CONSOLE-2}", L"CreateArchive", refused},
        {kAdminConsoleSession, L"Console", L"TamselAudit", kAdminConsoleId, L"CreateArchive", refused},
        {kAgent1Session, L"Service", L"Vantorel", kMachineDomain + L"1", L"PutEventLog", L"ok -"},
        {kAgent1Session, L"Service", L"Vantorel", kMachineDomain + L"2", L"PutEventLog", refused},
        {kAgent1Session, L"Console", L"TamselAdministration", kAdminConsoleId, L"PutEventLog", refused},
        // This server's own session with its parent, and only it, announces
        // changed server properties.
        {kUpstreamSession, L"Server", L"Vantorel", kMachineDomain + L"1001", L"ServerPropertiesChanged", L"ok -"},
        {kUpstreamSession, L"Console", L"TamselAdministration", kAdminConsoleId, L"ServerPropertiesChanged", refused},
        {kAgent1Session, L"Service", L"Vantorel", kMachineDomain + L"1", L"ServerPropertiesChanged", refused},
        {L"{D0000000-0000-4000-8000-00000000000F}", L"Console", L"TamselAdministration", kAdminConsoleId,
         L"GetEventLogBegin", L"InvalidOperationException -"},
    };
    for (Case const& c : cases) {
        Sent sent;
        sent.action = c.action;
        sent.body = L"<Request/>";
        sent.sessionId = c.sessionId;
        sent.fromClass = c.fromClass;
        sent.fromType = c.fromType;
        sent.fromId = c.fromId;
        EXPECT_EQ(c.expected, Run(sent)) << c.sessionId << " from " << c.fromClass << " " << c.fromId;
    }

    // A request that came with a caller token must come from the session's user.
    for (auto const& [user, expected] : std::vector<std::pair<std::wstring, std::wstring>>{
             {kMachineDomain + L"1107", L"ok -"}, {kMachineDomain + L"1108", refused}}) {
        std::vector<BYTE> sid = platform::SidFromString(user);
        Sent sent;
        sent.action = L"CreateArchive";
        sent.body = L"<Request/>";
        sent.token = platform::CreateAccountToken(sid.data());
        EXPECT_EQ(expected, Run(sent)) << user;
    }
}

// The domain keys with their private parts and the recovery keys go to a
// console session holding 0x8 and to nobody else: not to an agent's or a
// server's session, whatever their masks.
TEST_F(Privileges, KeyRequestsAreForAConsoleAdministratorOnly)
{
    std::wstring const refused = L"PrivilegeNotHeldException -";
    SmartPtr<VelixServer::CSession> const upstream(m_rix->TrySelect(SessionKey(kUpstreamSession)));
    ASSERT_TRUE(upstream);
    struct Case {
        std::wstring sessionId, fromClass, fromType, fromId;
        ULONG mask;
        std::wstring expected;
    } const cases[] = {
        {kAdminConsoleSession, L"Console", L"TamselAdministration", kAdminConsoleId, 0x8, L"ok -"},
        {kAdminConsoleSession, L"Console", L"TamselAdministration", kAdminConsoleId, 0xFFFFFFFF, L"ok -"},
        {kAdminConsoleSession, L"Console", L"TamselAdministration", kAdminConsoleId, 0xFFFFFFF7, refused},
        {kAdminConsoleSession, L"Console", L"TamselAdministration", kAdminConsoleId, 0, refused},
        {kAgent1Session, L"Service", L"Vantorel", kMachineDomain + L"1", 0xFFFFFFFF, refused},
        {kAgent1Session, L"Service", L"Vantorel", kMachineDomain + L"1", 0x80, refused},
        {kUpstreamSession, L"Server", L"Vantorel", kMachineDomain + L"1001", 0xFFFFFFFF, refused},
    };
    for (wchar_t const* action : {L"ApplyCryptoKey", L"GetRecoveryKeys", L"GetCryptoKeys"}) {
        for (Case const& c : cases) {
            for (auto const& session : {m_console, m_agent, upstream})
                session->SetAccessMask(c.mask);
            Sent sent;
            sent.action = action;
            sent.body = L"<" + std::wstring(action) + L"/>";
            sent.sessionId = c.sessionId;
            sent.fromClass = c.fromClass;
            sent.fromType = c.fromType;
            sent.fromId = c.fromId;
            EXPECT_EQ(c.expected, Run(sent)) << action << " from " << c.fromClass << " mask " << c.mask;
        }
    }
}

// The group policies of a server S2 and a directory container hold
// "SelfProtectMode" 1 at revision 5.
TEST_F(Privileges, SelfProtectionOfGroupPolicies)
{
    auto const block = [](std::wstring const& mode) {
        return L"<Policies><Policy uniqueName=\"SelfProtectMode\" value=\"" + mode + L"\" type=\"dword\"/></Policies>";
    };
    auto const store = [&](SmartPtr<VelixServer::CZemPolicyContainer> const& container, ULONG revision,
                           std::wstring const& mode) {
        SmartPtr<VelixServer::CZemPolicy> const policy(new VelixServer::CZemPolicy);
        policy->m_revision = revision;
        policy->m_content = block(mode);
        container->Add(policy);
    };
    SmartPtr<VelixServer::CZemPolicyContainer> const serverPolicies(new VelixServer::CZemPolicyContainer);
    store(serverPolicies, 5, L"1");
    m_s2->SetPolicyContainer(serverPolicies);
    SmartPtr<VelixServer::CZemPolicyContainer> const unitPolicies(new VelixServer::CZemPolicyContainer);
    store(unitPolicies, 5, L"1");
    Insert(new VelixServer::CAdOrganizationUnit(Rix::g_NullKey, L"abc-def"))->SetPolicyContainer(unitPolicies);
    m_console->SetAccessMask(0x28);

    auto const holder = [](std::wstring const& attributes, std::wstring const& revision, std::wstring const& policies,
                           std::wstring const& element = L"ZemObject", std::wstring const& type = L"Basic") {
        std::wstring const text = L"<" + element + L" " + attributes + L"><Policies type=\"" + type + L"\" revision=\"" +
                                  revision + L"\">" + policies + L"</Policies></" + element + L">";
        return std::string(text.begin(), text.end());
    };
    std::wstring const s2 = L"CSID=\"" + kMachineDomain + L"2002\"";
    std::wstring const unit = L"type=\"organizationalUnit\" id=\"ABC-Def\"";
    auto const mode = [](std::wstring const& value) {
        return L"<Policy uniqueName=\"SelfProtectMode\" value=\"" + value + L"\"/>";
    };
    std::wstring const refused = L"PrivilegeNotHeldException -";
    struct Case {
        std::string file;
        std::wstring expected;
    } const cases[] = {
        {"<Policies><Other/></Policies>", L"ok -"},
        {holder(s2, L"5", mode(L"1")), L"ok -"},
        {holder(s2, L"5", mode(L"0")), refused},
        {holder(s2, L"5", L""), refused},
        {holder(s2, L"6", mode(L"1")), refused},
        {holder(s2, L"5", mode(L"1") + mode(L"2")), refused},
        {holder(L"CSID=\"" + kMachineDomain + L"9999\"", L"5", mode(L"1")), refused},
        {holder(L"", L"5", mode(L"1"), L"Folder"), refused},
        {holder(L"type=\"OU\" id=\"abc-def\"", L"5", mode(L"1"), L"AdObject"), L"ok -"},
        {holder(L"type=\"OU\" id=\"abc-def\"", L"5", mode(L"3"), L"AdObject"), refused},
        {holder(L"type=\"OU\" id=\"ghi\"", L"5", mode(L"1"), L"AdObject"), refused},
        {holder(L"type=\"container\" id=\"abc-def\"", L"5", mode(L"1"), L"AdObject"), L"ArgumentException -"},
        {holder(unit, L"5", mode(L"1"), L"AdObject"), L"ArgumentException -"},
        {holder(s2, L"x", mode(L"1")), refused},
        // A setting in a policy set of another kind is a change as well.
        {holder(s2, L"5", mode(L"1") + L"<Policy uniqueName=\"SelfProtectEmergency\" value=\"1\"/>", L"ZemObject",
                L"Extended"),
         refused},
        {"not xml", L"InvalidOperationException -"},
    };
    std::wstring const body = L"<ApplyZemPolicies><Reference>p</Reference></ApplyZemPolicies>";
    for (Case const& c : cases) {
        Sent sent;
        sent.action = L"ApplyZemPolicies";
        sent.body = body;
        sent.attachments = {{L"p", c.file}};
        EXPECT_EQ(c.expected, Run(sent)) << c.file;
    }

    // A newer stored revision that keeps the setting: a request naming the
    // older one without it, or a new one without it, may not drop it.
    store(serverPolicies, 7, L"1");
    for (auto const& [file, expected] : std::vector<std::pair<std::string, std::wstring>>{
             {holder(s2, L"5", mode(L"1")), L"ok -"},
             {holder(s2, L"8", L"<Policy uniqueName=\"Firewall\" value=\"1\"/>"), refused},
             {holder(s2, L"7", mode(L"1")), L"ok -"}}) {
        Sent sent;
        sent.action = L"ApplyZemPolicies";
        sent.body = body;
        sent.attachments = {SentAttachment{L"p", file}};
        EXPECT_EQ(expected, Run(sent)) << file;
    }
    m_console->SetAccessMask(0x1028);
    Sent sent;
    sent.action = L"ApplyZemPolicies";
    sent.body = body;
    sent.attachments = {SentAttachment{L"p", holder(s2, L"5", mode(L"0"))}};
    EXPECT_EQ(L"ok -", Run(sent)) << "the self-protection right skips the comparison";
}

TEST_F(Privileges, RoutingTowardsTheChildServer)
{
    m_console->SetAccessMask(0xFFFF);
    auto const server = [](std::wstring const& rid) {
        return L"<GetEventLog><Server class=\"Server\" type=\"Vantorel\" CSID=\"" + kMachineDomain + rid +
            L"\"/></GetEventLog>";
    };
    auto const configuration = [](std::wstring const& fields, std::wstring const& type, std::wstring const& objects) {
        return L"<GetZemConfiguration><Selects><Select><Fields>" + fields + L"</Fields><Objects type=\"" + type +
               L"\">" + objects + L"</Objects></Select></Selects></GetZemConfiguration>";
    };
    std::wstring const own = L"<GetEventLog><Server class=\"Server\" type=\"Vantorel\" CSID=\"" +
                             m_self.GetInstanceID() + L"\"/></GetEventLog>";
    struct Case {
        std::wstring action, body, expected;
    } const cases[] = {
        {L"InvokeCommand", CheckedInvoke(L"Lock", CheckedAgents({L"1"}), false), L"ok -"},
        {L"InvokeCommand", CheckedInvoke(L"Lock", CheckedAgents({L"2", L"5"}), false), L"ok 2002"},
        {L"InvokeCommand", CheckedInvoke(L"Lock", CheckedAgents({L"3"}), false), L"ok 2002"},
        {L"InvokeCommand", CheckedInvoke(L"Lock", CheckedAgents({L"2", L"1"}), false), L"InvalidOperationException -"},
        {L"InvokeCommand", CheckedInvoke(L"Lock", CheckedAgents({L"9"}), false), L"InvalidOperationException -"},
        {L"InvokeCommand", CheckedInvoke(L"Lock", CheckedAgents({L"0"}), false), L"InvalidOperationException -"},
        {L"InvokeCommand", CheckedInvoke(L"Lock", L"", false), L"InvalidOperationException -"},
        {L"CollectEventLog", L"<CollectEventLog>" + CheckedAgents({L"5"}) + L"</CollectEventLog>", L"ok 2002"},
        {L"GetUADescription", L"<GetUADescription>" + CheckedAgents({L"3"}) + L"</GetUADescription>", L"ok 2002"},
        {L"GetServiceInfo",
         L"<GetServiceInfo><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + kMachineDomain +
             L"2\"/></GetServiceInfo>",
         L"ok 2002"},
        {L"GetEventLog", own, L"ok -"},
        {L"GetEventLog", server(L"3003"), L"ok 2002"},
        {L"GetEventLog", server(L"2002"), L"ok 2002"},
        {L"GetEventLog", server(L"1001"), L"ArgumentException -"},
        {L"GetEventLog", L"<GetEventLog><Server class=\"Server\" type=\"Vantorel\"/></GetEventLog>",
         L"InvalidOperationException -"},
        {L"GetZemConfiguration",
         configuration(L"<Properties/>", L"services", L"<Object>" + kMachineDomain + L"2</Object>"), L"ok 2002"},
        {L"GetZemConfiguration",
         configuration(L"<Policies/>", L"services", L"<Object>" + kMachineDomain + L"1</Object>"), L"ok -"},
        {L"GetZemConfiguration",
         configuration(L"<Policies/>", L"servers", L"<Object>" + kMachineDomain + L"2</Object>"), L"ok -"},
        {L"GetZemConfiguration", configuration(L"<Name/>", L"services", L"<Object>" + kMachineDomain + L"2</Object>"),
         L"ok -"},
        {L"GetZemConfiguration", configuration(L"<Properties/>", L"services", L""), L"InvalidOperationException -"},
        // The agent named last decides.
        {L"GetZemConfiguration",
         configuration(L"<Properties/>", L"services",
                       L"<Object>" + kMachineDomain + L"1</Object><Object>" + kMachineDomain + L"2</Object>"),
         L"ok 2002"},
        {L"GetZemConfiguration",
         configuration(L"<Properties/>", L"services",
                       L"<Object>" + kMachineDomain + L"2</Object><Object>" + kMachineDomain + L"1</Object>"),
         L"ok -"},
        {L"GetEventLogBegin", L"<x/>", L"ok -"},
        {L"GetEventLogBegin", L"<x", L"InvalidOperationException -"},
    };
    for (Case const& c : cases) {
        Sent sent;
        sent.action = c.action;
        sent.body = c.body;
        EXPECT_EQ(c.expected, Run(sent)) << c.action << " " << c.body;
    }

    // A refusal of the check leaves the routing alone: no copy is made.
    CRoutingOutcome::s_lastCopy = nullptr;
    m_console->SetAccessMask(0);
    Sent refused;
    refused.action = L"InvokeCommand";
    refused.body = CheckedInvoke(L"Lock", CheckedAgents({L"2"}), false);
    EXPECT_EQ(L"PrivilegeNotHeldException -", Run(refused));
    EXPECT_FALSE(CRoutingOutcome::s_lastCopy);
}

TEST_F(Privileges, TheChildCopyKeepsBodyAttachmentsAndTheClaimedNames)
{
    m_console->SetAccessMask(0xFFFF);
    Request request;
    request.action = L"InvokeCommand";
    request.body = CheckedInvoke(L"Lock", CheckedAgents({L"2"}), false);
    request.sessionId = kAdminConsoleSession;
    request.fromClass = L"Console";
    request.fromType = L"TamselAdministration";
    request.fromId = kAdminConsoleId;
    SmartPtr<messaging::IMessage> const composed = Compose(request);
    composed->GetHeaders()->Add(EnvelopeKey(L"vq:UserSid"), _value_t(std::wstring(L"S-1-5-21-1-2-3-500")));
    composed->GetHeaders()->Add(EnvelopeKey(L"vq:UserName"), _value_t(std::wstring(L"ALPHA\\Administrator")));
    composed->GetHeaders()->Add(EnvelopeKey(L"vq:Other"), _value_t(std::wstring(L"x")));
    composed->GetAttachments().Add(L"one", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("1", 1)));
    composed->GetAttachments().Add(L"two", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("22", 2)));
    CRoutingOutcome::s_lastCopy = nullptr;
    SmartPtr<messaging::IMessage> const arrived = Receive(composed, L"C:\\in\\");
    RunToEnd(L"check", {{L"Message", _value_t(arrived)}});
    ASSERT_EQ(L"ok 2002", probe->LogCopy().back());
    SmartPtr<messaging::IMessage> const copy = CRoutingOutcome::s_lastCopy;
    ASSERT_TRUE(copy);
    EXPECT_EQ(request.body, copy->GetBody());
    EXPECT_EQ(arrived->GetVersion(), copy->GetVersion());
    ASSERT_EQ(2u, copy->GetAttachments().GetCount());
    EXPECT_EQ(L"one", copy->GetAttachments().GetAt(0).GetName());
    EXPECT_EQ(L"two", copy->GetAttachments().GetAt(1).GetName());
    std::map<std::wstring, std::wstring> headers;
    auto const all = copy->GetHeaders();
    for (std::uint64_t i = 0; i < all->GetCount(); ++i) {
        auto const header = all->GetHeader(i);
        headers[header->GetName()] = header->GetValue().is_object() ? L"<object>" : header->GetValue().as_wstring();
    }
    // The action stays: the child needs it to dispatch the copy.
    EXPECT_EQ((std::map<std::wstring, std::wstring>{{L"vq:Action", L"InvokeCommand"},
                                                    {L"vq:UserName", L"ALPHA\\Administrator"},
                                                    {L"vq:UserSid", L"S-1-5-21-1-2-3-500"}}),
              headers);
}

TEST_F(Privileges, NextChainServerClimbsAndRefusesRings)
{
    EXPECT_EQ(Server(L"2002"), *CIsSubordinateRequestActivity::GetNextChainServer(m_rix, m_self, Server(L"3003")));
    EXPECT_EQ(Server(L"2002"), *CIsSubordinateRequestActivity::GetNextChainServer(m_rix, m_self, Server(L"2002")));
    for (Rix::CObjectKey const& target : {Rix::g_NullKey, Server(L"1001")}) {
        try {
            CIsSubordinateRequestActivity::GetNextChainServer(m_rix, m_self, target);
            ADD_FAILURE() << "no refusal";
        } catch (EGeneric const& e) {
            EXPECT_EQ(L"targetServerKey", e.get_value("ArgumentName").as_wstring());
        }
    }
    // Two servers naming each other as parent.
    Insert(new VelixServer::CHalcyra(Server(L"6006"), Server(L"5005")));
    Insert(new VelixServer::CHalcyra(Server(L"5005"), Server(L"6006")));
    EXPECT_THROW(CIsSubordinateRequestActivity::GetNextChainServer(m_rix, m_self, Server(L"5005")), EGeneric);
}

// The console user's rights as this server's console security descriptor
// grants them; computers and the local agent get the agent mask.
TEST_F(Privileges, AccessMaskFromTheConsoleDescriptor)
{
    std::wstring const domain = platform::SidToString(platform::CurrentDomain()->sid.data());
    auto const token = [](std::wstring const& user, std::vector<std::wstring> const& groups, bool impersonation) {
        std::vector<BYTE> userSid = platform::SidFromString(user);
        std::vector<std::vector<BYTE>> groupSids;
        std::vector<PSID> pointers;
        for (auto const& group : groups)
            groupSids.push_back(platform::SidFromString(group));
        for (auto& sid : groupSids)
            pointers.push_back(sid.data());
        HANDLE const primary =
            platform::CreateAccountToken(userSid.data(), pointers.data(), static_cast<DWORD>(pointers.size()));
        if (!impersonation)
            return primary;
        HANDLE duplicate = nullptr;
        EXPECT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                     &duplicate));
        CloseHandle(primary);
        return duplicate;
    };
    std::wstring const user = domain + L"-1107";
    std::wstring const users = domain + L"-513";
    struct Case {
        std::wstring sddl; // "-" for no descriptor, "!" for bytes that are no descriptor
        std::wstring user;
        std::vector<std::wstring> groups;
        bool domainUsersToo, impersonation;
        std::wstring expected;
    } const cases[] = {
        {L"D:(A;;0x5;;;WD)", user, {}, false, true, L"5"},
        {L"D:(A;;0x20001;;;WD)", user, {}, false, true, L"1"},
        {L"D:(A;;0x20000;;;WD)", user, {}, false, true, L"PrivilegeNotHeldException"},
        {L"D:", user, {}, false, true, L"PrivilegeNotHeldException"},
        {L"-", user, {}, false, true, L"PrivilegeNotHeldException"},
        {L"D:(D;;0x4;;;WD)(A;;0x5;;;WD)", user, {}, false, true, L"1"},
        {L"D:(A;;0x1;;;WD)(D;;0x4;;;WD)(A;;0x4;;;WD)", user, {}, false, true, L"1"},
        {L"D:(A;IO;0x4;;;WD)(A;;0x1;;;WD)", user, {}, false, true, L"1"},
        {L"O:" + user + L"D:(A;;0x2;;;WD)", user, {}, false, true, L"2"},
        {L"O:" + user + L"D:", user, {}, false, true, L"PrivilegeNotHeldException"},
        // With no generic mapping a NULL DACL maps to no console right.
        {L"D:NO_ACCESS_CONTROL", user, {}, false, true, L"PrivilegeNotHeldException"},
        {L"D:(A;;0x1F7F;;;" + users + L")", user, {users}, false, true, L"1f7f"},
        {L"D:(A;;0x1F7F;;;" + users + L")", user, {users}, true, true, L"80"},
        {L"D:(A;;0x1;;;WD)", user, {}, false, false, L"SystemException 1309"},
        {L"!", user, {}, false, true, L"SystemException 1338"},
        // No access check for the local agent and for computers of any domain.
        {L"-", L"S-1-5-18", {}, false, false, L"80"},
        {L"-", domain + L"-1000", {domain + L"-515"}, false, false, L"80"},
        {L"-", L"S-1-5-21-4-5-6-1000", {L"S-1-5-21-4-5-6-516"}, false, false, L"80"},
    };
    for (Case const& c : cases) {
        if (c.sddl == L"-") {
            m_own->SetSecurityDescriptor(nullptr);
        } else {
            std::vector<BYTE> bytes =
                c.sddl == L"!" ? std::vector<BYTE>{1, 0, 4, 0x80, 0xFF, 0, 0, 0} : platform::SecurityDescriptorFromSddl(c.sddl);
            ASSERT_FALSE(bytes.empty()) << c.sddl;
            m_own->SetSecurityDescriptor(SmartPtr<VelixServer::CHalcyra::ByteBox>(
                new VelixServer::CHalcyra::ByteBox(Yarrick2::ByteVector(bytes.begin(), bytes.end()))));
        }
        HANDLE const handle = token(c.user, c.groups, c.impersonation);
        std::wstring got;
        try {
            wchar_t text[16];
            swprintf(text, 16, L"%lx",
                     static_cast<unsigned long>(
                         CActivityHelper::GetAccessMask(handle, SmartPtr<qe::IServiceProvider>(runtime), c.domainUsersToo)));
            got = text;
        } catch (EGeneric const& e) {
            got = e.get_value("TypeName").as_wstring();
            if (got == L"SystemException")
                got += L" " + std::to_wstring(e.get_value("Code").as_int());
        }
        CloseHandle(handle);
        EXPECT_EQ(c.expected, got) << c.sddl << " " << c.user;
    }
}

} // namespace
