// Display texts of journal parameters: the keyword and number tables at their
// edges, the component commands of a real attached description, and the
// identity texts against the model and the machine's account store.

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "meridot/journal_names.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/scoped_machine_root.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace {

using namespace meridot_test;
namespace msg = VelixServer::msg;
using VelixServer::CGetEventLogBeginActivity;


struct KeywordCase {
    std::wstring (*map)(std::wstring);
    std::wstring keyword;
    unsigned id; // 0: the keyword comes back unchanged
};

TEST(JournalNames, KeywordMaps)
{
    using namespace VelixServer;
    KeywordCase const cases[] = {
        {GetReportTypeDisplayName, L"PassportSW", msg::ReportSoftwarePassport},
        {GetReportTypeDisplayName, L"UsersElidInfo", msg::ReportUserIdentifiers},
        {GetReportTypeDisplayName, L"passportsw", 0},
        {GetServerPropertyDisplayName, L"TempDirectory", msg::PropertyTempDirectory},
        {GetServerPropertyDisplayName, L"tempdirectory", 0},
        {GetServerPropertyDisplayName, L"ServerSessionSettings", msg::PropertyServerSessionSettings},
        {GetLogCategoryDisplayName, L"UALog", msg::LogCategoryAlerts},
        {GetLogCategoryDisplayName, L"UALOG", 0},
        {GetEventLogTypeDisplayName, L"Security", msg::LogSecurity},
        {GetEventLogTypeDisplayName, L"system", 0},
        {GetArchiveLogTypeDisplayName, L"system", msg::LogSystem},
        {GetArchiveLogTypeDisplayName, L"ua", msg::ArchiveAlertLog},
        {GetArchiveLogTypeDisplayName, L"Server", msg::ArchiveServerLog},
        {GetArchiveLogTypeDisplayName, L"Station", 0},
        {GetPolicyTypeDisplayName, L"Dacs", msg::PolicyDacs},
        {GetPolicyTypeDisplayName, L"Basic", msg::PolicyBasic},
        {GetPolicyTypeDisplayName, L"antivirus", msg::ComponentAntivirus},
        {GetPolicyTypeDisplayName, L"Nips", msg::ComponentIntrusionPrevention},
        {GetPolicyTypeDisplayName, L"Fw", 0},
        {GetPolicyTypeDisplayName, L"", 0},
        {GetComponentDisplayName, L"fw", msg::ComponentFirewall},
        {GetComponentDisplayName, L"FDE", msg::ComponentDiskEncryption},
        {GetComponentDisplayName, L"Basic", 0},
    };
    for (KeywordCase const& c : cases) {
        std::wstring const expected = c.id == 0 ? c.keyword : LoadText(c.id);
        EXPECT_EQ(expected, c.map(c.keyword)) << c.keyword;
    }
    // The product's own log has no text of its own, in either map.
    EXPECT_EQ(L"Vantorel", GetEventLogTypeDisplayName(L"Vantorel"));
    EXPECT_EQ(L"Vantorel", GetArchiveLogTypeDisplayName(L"VANTOREL"));
    EXPECT_EQ(L"vantorel", GetEventLogTypeDisplayName(L"vantorel"));
}

TEST(JournalNames, NumberMaps)
{
    struct Case {
        std::wstring (*map)(std::int32_t);
        std::int32_t number;
        unsigned id; // 0: the decimal text
    } const cases[] = {
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, 0, msg::ThreatLow},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, 4, msg::ThreatLow},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, 5, msg::ThreatMedium},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, 9, msg::ThreatMedium},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, 10, msg::ThreatHigh},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, INT32_MAX, msg::ThreatHigh},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, -1, 0},
        {CGetEventLogBeginActivity::GetThreatLevelNumberName, INT32_MIN, 0},
        {CGetEventLogBeginActivity::GetEventTypeNumberName, 0, msg::EventTypeInformation},
        {CGetEventLogBeginActivity::GetEventTypeNumberName, 4, msg::EventTypeInformation},
        {CGetEventLogBeginActivity::GetEventTypeNumberName, 16, msg::EventTypeAuditFailure},
        {CGetEventLogBeginActivity::GetEventTypeNumberName, 3, 0},
        {CGetEventLogBeginActivity::GetLogTypeNumberName, 2, msg::LogSecurity},
        {CGetEventLogBeginActivity::GetLogTypeNumberName, 3, msg::LogSystem},
        {CGetEventLogBeginActivity::GetLogTypeNumberName, 0, 0},
    };
    for (Case const& c : cases) {
        std::wstring const expected = c.id == 0 ? std::to_wstring(c.number) : LoadText(c.id);
        EXPECT_EQ(expected, c.map(c.number)) << c.number;
    }
    EXPECT_EQ(L"Vantorel", CGetEventLogBeginActivity::GetLogTypeNumberName(4));
    EXPECT_EQ(L"-1", CGetEventLogBeginActivity::GetThreatLevelNumberName(-1));
}

TEST(JournalNames, ListsAndJoins)
{
    using VelixServer::JoinDistinctNames;
    EXPECT_EQ(L"a, b", JoinDistinctNames({L"b", L"a", L"b"}));
    EXPECT_EQ(L"0", JoinDistinctNames({}));
    EXPECT_EQ(L"", JoinDistinctNames({L""}));
    // Plain ordering of wide strings: upper case first.
    EXPECT_EQ(L"B, a", JoinDistinctNames({L"a", L"B", L"a"}));

    std::wstring text;
    VelixServer::AppendEventLogDisplayName(L"Application", text);
    VelixServer::AppendEventLogDisplayName(L"Other", text);
    EXPECT_EQ(LoadText(msg::LogApplication) + L", Other", text);
    VelixServer::TrimTrailingSeparator(text);
    EXPECT_EQ(LoadText(msg::LogApplication) + L", Oth", text);
    // A text too short for a separator cannot underflow.
    std::wstring shortText = L"x";
    VelixServer::TrimTrailingSeparator(shortText);
    EXPECT_EQ(L"", shortText);
    VelixServer::TrimTrailingSeparator(shortText);
    EXPECT_EQ(L"", shortText);

    xml::pdocument const document(L"<L><T>ua</T><T>Other</T><T>Security</T></L>");
    EXPECT_EQ(LoadText(msg::ArchiveAlertLog) + L", Other, " + LoadText(msg::LogSecurity),
              VelixServer::GetNodeListValues(document >> xml::nodelist(L"/L/T")));
    EXPECT_EQ(L"0", VelixServer::GetNodeListValues(document >> xml::nodelist(L"/L/None")));
    EXPECT_EQ(L"0", VelixServer::GetNodeListValues(xml::pnodelist()));
    // A node that cannot be read ends the list; what came before it stands.
    xml::pnodelist withHole(std::vector<xml::pnode>{document.get_node(L"/L/T"), xml::pnode()});
    EXPECT_EQ(LoadText(msg::ArchiveAlertLog), VelixServer::GetNodeListValues(withHole));
}

TEST(JournalNames, PolicyNameTable)
{
    VelixServer::CPolicyNameTable table;
    EXPECT_EQ(LoadText(msg::PolicyPrinting), table.GetDisplayName(L"Marker"));
    EXPECT_EQ(LoadText(msg::PolicyDeviceControl), table.GetDisplayName(L"ControlBrisquePrivilege"));
    EXPECT_EQ(LoadText(msg::PolicyAccessControl), table.GetDisplayName(L"RdpClipDefined"));
    EXPECT_EQ(LoadText(msg::PolicyBasic), table.GetDisplayName(L"marker"));
    EXPECT_EQ(LoadText(msg::PolicyBasic), table.GetDisplayName(L"Unknown"));

    // One table read from many threads at once.
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (table.GetDisplayName(i % 2 ? L"Prn" : L"EraseLocal") !=
                    LoadText(i % 2 ? msg::PolicyPrinting : msg::PolicyAccessControl))
                    ++wrong[t];
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(8, 0), wrong);
}

class JournalNamesWithRoot : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(m_root.Path() + "/c/in"); }

    // An "InvokeCommand" request whose reference names an attached file with
    // the description.
    SmartPtr<messaging::IMessage> ComponentRequest(std::string const& description, bool asFile = true)
    {
        std::ofstream(m_root.Path() + "/c/in/components.xml", std::ios::binary) << description;
        SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(
            3, L"InvokeCommand",
            std::wstring(L"<InvokeCommand><Invoke><InvokeComponentCommand><Reference>c</Reference>"
                         L"</InvokeComponentCommand></Invoke></InvokeCommand>"));
        message->GetAttachments().Add(
            L"c", asFile ? SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\in\\components.xml"))
                         : SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream(description.data(),
                                                                                                   description.size())));
        return message;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(JournalNamesWithRoot, ComponentCommands)
{
    std::wstring const fw = LoadText(msg::ComponentFirewall);
    struct Case {
        std::string description;
        std::wstring expected;
    } const cases[] = {
        {"<SecuritySubsystemInfo><Component Name='FW'><Command><Name>Activate</Name></Command>"
         "<Command><Name>Sample</Name></Command></Component></SecuritySubsystemInfo>",
         LoadText(msg::ComponentCommandActivate) + L" (" + fw + L"); Sample (" + fw + L")"},
        // The table compares exactly; a component without a name is shown as empty.
        {"<SecuritySubsystemInfo><Component><Command><Name>activate</Name></Command></Component>"
         "<Component Name='Other'><Command><Name>GetRecoveryFile</Name></Command></Component>"
         "</SecuritySubsystemInfo>",
         L"activate (); " + LoadText(msg::ComponentCommandGetRecoveryFile) + L" (Other)"},
        {"<SecuritySubsystemInfo><Component Name='AV'/></SecuritySubsystemInfo>", L""},
        {"<Other/>", L""},
    };
    for (Case const& c : cases) {
        SmartPtr<messaging::IMessage> const message = ComponentRequest(c.description);
        EXPECT_EQ(c.expected, VelixServer::GetComponentCommandDisplayName(message)) << c.description;
        EXPECT_EQ(c.expected, VelixServer::GetInvokeCommandDisplayName(L"invokecomponentcommand", message));
    }
}

TEST_F(JournalNamesWithRoot, ComponentCommandRefusals)
{
    auto const placeOf = [](SmartPtr<messaging::IMessage> const& message) {
        try {
            VelixServer::GetComponentCommandDisplayName(message);
        } catch (EGeneric const& e) {
            EXPECT_EQ(LoadText(msg::RequestBodyNotValid), e.get_value("InvalidOperationName").as_wstring());
            return e.get_value("SourceLine").as_int();
        }
        return 0;
    };
    EXPECT_EQ(655, placeOf(ComponentRequest("<SecuritySubsystemInfo>")));
    // An attachment that is no received file has nothing to load.
    EXPECT_EQ(655, placeOf(ComponentRequest("<SecuritySubsystemInfo/>", false)));
    EXPECT_EQ(647, placeOf(messaging::CreateMessage(3, L"InvokeCommand", std::wstring(L"<InvokeCommand>"))));
    // No reference, and a reference to no attachment: the XML and messaging errors.
    EXPECT_THROW(VelixServer::GetComponentCommandDisplayName(
                     messaging::CreateMessage(3, L"InvokeCommand", std::wstring(L"<InvokeCommand/>"))),
                 EGeneric);
    SmartPtr<messaging::IMessage> const dangling = messaging::CreateMessage(
        3, L"InvokeCommand",
        std::wstring(L"<InvokeCommand><Invoke><InvokeComponentCommand><Reference>none</Reference>"
                     L"</InvokeComponentCommand></Invoke></InvokeCommand>"));
    EXPECT_THROW(VelixServer::GetComponentCommandDisplayName(dangling), EGeneric);
}

TEST(JournalNames, InvokeCommands)
{
    SmartPtr<messaging::IMessage> const message = Compose(Request{});
    EXPECT_EQ(LoadText(msg::CommandLock), VelixServer::GetInvokeCommandDisplayName(L"lock", message));
    EXPECT_EQ(LoadText(msg::CommandLock), VelixServer::GetInvokeCommandDisplayName(L"LOCK", message));
    EXPECT_EQ(LoadText(msg::CommandTerminateSession),
              VelixServer::GetInvokeCommandDisplayName(L"TerminateSession", message));
    EXPECT_EQ(L"Reboot", VelixServer::GetInvokeCommandDisplayName(L"Reboot", message));
    // Only the component commands read the message: a request without one is refused, not read.
    EXPECT_EQ(L"Reboot", VelixServer::GetInvokeCommandDisplayName(L"Reboot", nullptr));
    EXPECT_THROW(VelixServer::GetInvokeCommandDisplayName(L"InvokeComponentCommand", nullptr), EGeneric);
}

class JournalIdentities : public ::testing::Test {
protected:
    Rix::CObjectKey const kServer = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1-2-3-1000");
    platform::ScopedMachineRoot m_root;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_model{new VelixServer::CRixService(m_rix)};
};

TEST_F(JournalIdentities, ComputerNameBySid)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"CORP", L"corp.test"));
    std::wstring const domain = platform::SidToString(platform::CurrentDomain()->sid.data());
    wchar_t computer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    struct Case {
        std::wstring sid;
        std::wstring expected;
    } const cases[] = {
        // This computer's account "<COMPUTER>$" in the domain, without its "$".
        {domain + L"-1000", std::wstring(computer) + L".CORP"},
        {domain + L"-500", L"Administrator.CORP"},
        {L"S-1-5-18", L"SYSTEM.NT AUTHORITY"},
        {domain + L"-424242", L""},
        {L"S-1-5-21-444-555-666-1001", L""},
        {L"not a sid", L""},
        {L"", L""},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.expected, VelixServer::GetComputerNameBySid(c.sid)) << c.sid;
    ASSERT_EQ(ERROR_SUCCESS, platform::LeaveDomain());
    EXPECT_EQ(L"", VelixServer::GetComputerNameBySid(domain + L"-1000"));
}

TEST_F(JournalIdentities, SessionUser)
{
    Request request;
    SmartPtr<messaging::IMessage> const message = Compose(request);
    std::wstring name = L"x", sid = L"y";
    VelixServer::GetSessionUserInfo(message, m_model, name, sid);
    EXPECT_EQ(L"-", name);
    EXPECT_EQ(L"-", sid);

    Rix::CObjectKey const agentKey = Rix::MakeObjectKey(L"Service", L"Vantorel", request.fromId);
    SmartPtr<Rix::CRixObject> agent(new VelixServer::CZemService(kServer, agentKey, false));
    m_rix->Insert(agent);
    SmartPtr<VelixServer::CSession> const session(
        new VelixServer::CSession(agentKey, Rix::MakeObjectKey(L"Session", L"Logic", request.sessionId)));
    session->SetUserName(L"ALPHA\\PC1");
    session->SetUserSid(L"S-1-5-21-1-2-3-1001");
    SmartPtr<Rix::CRixObject> node(session);
    m_rix->Insert(node);
    VelixServer::GetSessionUserInfo(message, m_model, name, sid);
    EXPECT_EQ(L"ALPHA\\PC1", name);
    EXPECT_EQ(L"S-1-5-21-1-2-3-1001", sid);

    // The key of another kind of object under that id is no session; a
    // disposed model cannot be read.
    request.sessionId = L"{5E55101D-0000-4000-8000-000000000002}";
    VelixServer::GetSessionUserInfo(Compose(request), m_model, name, sid);
    EXPECT_EQ(L"-", name);
    m_model->Dispose();
    VelixServer::GetSessionUserInfo(message, m_model, name, sid);
    EXPECT_EQ(L"-", name);
    EXPECT_EQ(L"-", sid);
}

TEST_F(JournalIdentities, Sender)
{
    Request request;
    EXPECT_EQ(L"pc1.alpha.test", VelixServer::GetSenderName(Compose(request)));
    EXPECT_EQ(request.fromId, VelixServer::GetSenderInstanceId(Compose(request)));
    request.fromClass = L"-";
    EXPECT_EQ(L"-", VelixServer::GetSenderName(Compose(request)));
    EXPECT_EQ(L"-", VelixServer::GetSenderInstanceId(Compose(request)));
}

TEST_F(JournalIdentities, ReportTargets)
{
    Rix::CObjectKey const first = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001");
    Rix::CObjectKey const second = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1002");
    for (auto const& [key, host] : {std::pair{first, L"pc1.alpha.test"}, std::pair{second, L"pc2.alpha.test"}}) {
        SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(kServer, key, false));
        agent->SetHostName(host);
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
    }
    // Keys the store lacks (and objects that are no machines) name nothing.
    Rix::CObjectKey const gone = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1003");
    EXPECT_EQ(L"pc2.alpha.test, pc1.alpha.test", VelixServer::GetReportTargetNames(m_rix, {second, gone, first}));
    EXPECT_EQ(L"0", VelixServer::GetReportTargetNames(m_rix, {gone}));
    EXPECT_EQ(L"0", VelixServer::GetReportTargetNames(m_rix, {}));
}

} // namespace
