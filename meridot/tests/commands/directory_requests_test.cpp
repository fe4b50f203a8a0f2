// The requests answered from the directory store of a private slapd: an
// agent's recovery keys, read back with ldapsearch, and the computers of a
// security domain, read back with Python's minidom. The model is the one the
// configuration load makes of the seeded directory; the sessions are added
// to it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "caught.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/message_ids.h"
#include "meridot/token_service_commands.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/host_path.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "seeded_model.h"
#include "slapd_server.h"
#include "trace_lines.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::Exposed;
using meridot_test::kSeededTemp;
using meridot_test::LoadText;
using meridot_test::SiblingSid;
using VelixServer::CGetSecurityDomainInfoActivity;
using VelixServer::CServiceCommandActivity;
namespace msg = VelixServer::msg;

constexpr wchar_t kDirectoryHost[] = L"dirsrv.requests.test";
std::wstring const kDirectoryDomain = L"d0000000-0000-4000-8000-0000000000a7";
std::wstring const kDirectoryKey = L"{7e000000-0000-4000-8000-0000000000a7}";
meridot_test::SeededDomain const kDirectorySeed{"/tmp/merdreq.XXXXXX", kDirectoryHost, kDirectoryDomain,
                                                kDirectoryKey};
std::wstring const kAgentSession = L"5e55104e-0000-4000-8000-0000000000a1";
std::wstring const kServerSession = L"5e55104e-0000-4000-8000-0000000000a2";
std::wstring const kListingId = L"{4d0c0000-0000-4000-8000-0000000000a7}";

// Key material with every byte value, so that nothing text-like survives a
// wrong encoding.
std::vector<unsigned char> DirectoryAllBytes(unsigned char first)
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<unsigned char>(first + i));
    return bytes;
}

struct DirectoryKey {
    std::wstring id, type = L"computer", subsystem = L"FDE";
    std::vector<unsigned char> container = DirectoryAllBytes(0), publicKey = DirectoryAllBytes(7);
    std::wstring bindName = L"C:";
};

std::wstring DirectoryKeyCommand(DirectoryKey const& k)
{
    return L"<Command type='setRecoveryKey'><RecoveryKey id='" + k.id + L"'><Type>" + k.type + L"</Type><Subsystem>" +
           k.subsystem + L"</Subsystem><BindId>vol-1</BindId><BindUniqueId>uniq-1</BindUniqueId><BindName>" +
           k.bindName + L"</BindName><PublicCryptoKey>" + as_wstring(qe::base64::Encode(k.publicKey)) +
           L"</PublicCryptoKey><CryptoContainer>" + as_wstring(qe::base64::Encode(k.container)) +
           L"</CryptoContainer></RecoveryKey></Command>";
}

class DirectoryRequests : public meridot_test::SeededModelTest {
protected:
    DirectoryRequests() : SeededModelTest(kDirectorySeed) {}
    static void SetUpTestSuite() { StartDirectory(kDirectorySeed); }
    static void TearDownTestSuite() { StopDirectory(); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AddServices());
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        LoadModel();
        m_pc1 = AgentKey(SiblingSid(s_self, 4001));
        Insert(new VelixServer::CSession(m_pc1, Rix::MakeObjectKey(L"Session", L"Logic", kAgentSession)));
        Insert(new VelixServer::CSession(CActivityHelperSelf(),
                                         Rix::MakeObjectKey(L"Session", L"Logic", kServerSession)));
    }

    Rix::CObjectKey CActivityHelperSelf() { return VelixServer::CActivityHelper::GetSelfServerKey(m_provider); }

    SmartPtr<velix::messaging::IMessage> Request(std::wstring const& action, std::wstring const& body,
                                                 std::wstring const& session, std::wstring const& id = kListingId,
                                                 std::wstring const& claimedFrom = L"")
    {
        meridot_test::Request r;
        r.action = action;
        r.body = body;
        r.sessionId = session;
        // What a sender writes into its address decides nothing.
        r.fromId = claimedFrom.empty() ? SiblingSid(s_self, 4003) : claimedFrom;
        SmartPtr<velix::messaging::IMessage> const message = meridot_test::Compose(r);
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(id);
        return message;
    }

    // The LDIF of the keys below the computer, as ldapsearch prints it.
    std::string StoredKeys(std::wstring const& sid)
    {
        std::string const all = s_server->Search(
            "o=Vantorel Recovery Keys", "(objectClass=yrkRecoveryKey)",
            "cn yrkRkType yrkRkSubsystem yrkRkBindName yrkRkCryptoContainer yrkRkPublicKey yrkRkCryptoKeyId");
        // The entries below the computer's own entry.
        std::string const below = ",cn=" + as_string(sid) + ",o=";
        std::string out;
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = all.find("\n\n", at);
            end = end == std::string::npos ? all.size() : end + 2;
            std::string const entry = all.substr(at, end - at);
            std::string const dn = entry.substr(0, entry.find('\n'));
            if (strlower(dn).find(strlower(below)) != std::string::npos)
                out += entry;
            at = end;
        }
        return out;
    }

    std::string AllTraces()
    {
        std::string text;
        for (auto const& [category, line] : m_lines->Lines())
            text += as_string(line) + "\n";
        return text;
    }

    SmartPtr<velix::network::ICommunicationManager> m_manager;
    Rix::CObjectKey m_pc1 = Rix::MakeObjectKey(L"Service", L"Vantorel", L"-");
};

TEST_F(DirectoryRequests, RecoveryKeysLandUnderTheSendingAgentAndReplaceByIdentifier)
{
    DirectoryKey first{L"{0b000000-0000-4000-8000-000000000001}"};
    DirectoryKey second{L"{0b000000-0000-4000-8000-000000000002}", L"removableDrives", L"DSKCRYPT", DirectoryAllBytes(100), DirectoryAllBytes(200),
               L"E:"};
    Exposed<CServiceCommandActivity> activity;
    // The sender claims to be PC3; its session is PC1's.
    activity.SetValue(CServiceCommandActivity::m_dpInMessage,
                      _value_t(Request(L"ServiceCommand",
                                       L"<ServiceCommand>" + DirectoryKeyCommand(first) + DirectoryKeyCommand(second) + L"</ServiceCommand>",
                                       kAgentSession)));
    ASSERT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
    ASSERT_FALSE(activity.GetValue(CServiceCommandActivity::m_dpException).has_value()) << AllTraces();
    auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(activity.GetValue(CServiceCommandActivity::m_dpOutMessage));
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"ServiceCommand.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument const answer = meridot_test::ParseXml(reply->GetBody());
    xml::pnodelist commands = answer >> xml::nodelist(L"/ServiceCommand.Response/Command");
    ASSERT_EQ(2, commands.length());
    for (long i = 0; i < 2; ++i) {
        EXPECT_EQ(L"setRecoveryKey", commands.item(i).get_attribute(L"type").get_text().wstr());
        EXPECT_EQ(L"ok", commands.item(i).get_attribute(L"result").get_text().wstr());
    }

    std::string const pc1 = StoredKeys(SiblingSid(s_self, 4001));
    for (DirectoryKey const& k : {first, second}) {
        SCOPED_TRACE(as_string(k.id));
        EXPECT_NE(std::string::npos, pc1.find("yrkRkCryptoContainer:: " + qe::base64::Encode(k.container))) << pc1;
        EXPECT_NE(std::string::npos, pc1.find("yrkRkPublicKey:: " + qe::base64::Encode(k.publicKey))) << pc1;
        EXPECT_NE(std::string::npos, pc1.find("yrkRkSubsystem: " + as_string(k.subsystem))) << pc1;
        EXPECT_NE(std::string::npos, pc1.find("yrkRkBindName: " + as_string(k.bindName))) << pc1;
    }
    // Each key names the domain key that was active when it came.
    EXPECT_NE(std::string::npos, pc1.find("yrkRkCryptoKeyId: " + as_string(kDirectoryKey))) << pc1;
    EXPECT_NE(std::string::npos, pc1.find("yrkRkType: 1")) << pc1;
    EXPECT_NE(std::string::npos, pc1.find("yrkRkType: 2")) << pc1;
    EXPECT_EQ(std::string::npos, StoredKeys(SiblingSid(s_self, 4003)).find("yrkRkType")) << "the claimed sender got a key";

    // A second key of the first identifier replaces it.
    DirectoryKey again = first;
    again.container = {1, 2, 3};
    Exposed<CServiceCommandActivity> replace;
    replace.SetValue(CServiceCommandActivity::m_dpInMessage,
                     _value_t(Request(L"ServiceCommand", L"<ServiceCommand>" + DirectoryKeyCommand(again) + L"</ServiceCommand>",
                                      kAgentSession)));
    replace.Run(m_provider);
    std::string const after = StoredKeys(SiblingSid(s_self, 4001));
    EXPECT_EQ(std::string::npos, after.find(qe::base64::Encode(first.container))) << after;
    EXPECT_NE(std::string::npos, after.find("yrkRkCryptoContainer:: " + qe::base64::Encode(again.container))) << after;
    EXPECT_NE(std::string::npos, after.find(qe::base64::Encode(second.container))) << after;

    // The key material went to the store only.
    std::string const traces = AllTraces();
    for (DirectoryKey const& k : {first, second, again})
        for (auto const& bytes : {k.container, k.publicKey})
            EXPECT_EQ(std::string::npos, traces.find(qe::base64::Encode(bytes)));
}

TEST_F(DirectoryRequests, RefusedServiceCommandsStoreNothingAndSayWhy)
{
    DirectoryKey good{L"{0c000000-0000-4000-8000-000000000001}"};
    DirectoryKey badType = good, badSubsystem = good;
    badType.type = L"Computer";
    badSubsystem.subsystem = L"fde";
    struct Case {
        char const* name;
        std::wstring body;
        std::wstring session;
        std::wstring expected; // the description or operation name
    };
    std::vector<Case> const cases = {
        {"UnknownCommand", L"<ServiceCommand><Command type='wipe'/></ServiceCommand>", kAgentSession,
         LoadText(msg::InvokeCommandUnknown)},
        {"TypeCaseMatters", L"<ServiceCommand>" + DirectoryKeyCommand(badType) + L"</ServiceCommand>", kAgentSession,
         FormatMessageString(LoadText(msg::RecoveryKeyTypeUnknown), L"Computer")},
        {"SubsystemCaseMatters", L"<ServiceCommand>" + DirectoryKeyCommand(badSubsystem) + L"</ServiceCommand>", kAgentSession,
         FormatMessageString(LoadText(msg::RecoveryKeySubsystemUnknown), L"fde")},
        {"NotAnAgentsSession", L"<ServiceCommand>" + DirectoryKeyCommand(good) + L"</ServiceCommand>", kServerSession,
         LoadText(msg::ServiceCommandNotFromAgent)},
        {"NotXml", L"<ServiceCommand>", kAgentSession, LoadText(msg::RequestBodyNotValid)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Exposed<CServiceCommandActivity> activity;
        activity.SetValue(CServiceCommandActivity::m_dpInMessage, _value_t(Request(L"ServiceCommand", c.body, c.session)));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        auto const held = value_cast<SmartPtr<qe::CExceptionHolder>>(activity.GetValue(CServiceCommandActivity::m_dpException));
        ASSERT_TRUE(held);
        EGeneric const& e = held->GetException();
        EXPECT_TRUE(meridot_test::Named(e, "Description") == c.expected ||
                    meridot_test::Named(e, "InvalidOperationName") == c.expected)
            << as_string(meridot_test::Named(e, "Description")) << " / "
            << as_string(meridot_test::Named(e, "InvalidOperationName"));
        EXPECT_FALSE(activity.GetValue(CServiceCommandActivity::m_dpOutMessage).has_value());
    }
    EXPECT_EQ(std::string::npos, StoredKeys(SiblingSid(s_self, 4001)).find(as_string(good.id).substr(1, 8)));
    EXPECT_EQ(std::string::npos, AllTraces().find(qe::base64::Encode(good.container)));
}

// A listing file lies in the temporary folder under a GUID of the server's
// own, never under the sender's message id.
bool IsFreshListingPath(std::wstring const& path)
{
    std::wstring const temp = kSeededTemp;
    if (path.rfind(temp, 0) != 0 || path.size() != temp.size() + 36 + 4 || path.compare(path.size() - 4, 4, L".xml") != 0)
        return false;
    std::wstring const name = path.substr(temp.size(), 36);
    return name != kListingId && qe::CGuid::IsValid(name);
}

// The attached listing, checked by Python's minidom: per computer its id and
// the attribute names in document order with their values.
std::string DirectoryMinidomListing(std::string const& path)
{
    std::string const script =
        "import sys, xml.dom.minidom as m\n"
        "d = m.parse(sys.argv[1])\n"
        "r = d.documentElement\n"
        "print(r.tagName, r.getAttribute('version'), open(sys.argv[1], 'rb').read().split(b'?>')[0].decode() + '?>')\n"
        "for c in r.getElementsByTagName('Computers')[0].getElementsByTagName('ComputerInfo'):\n"
        "    a = c.attributes\n"
        "    print(' '.join(a.item(i).name + '=' + a.item(i).value for i in range(a.length)))\n";
    int status = 0;
    std::string const out = yarrick_test::RunCommand(
        "python3 -c " + yarrick_test::Quote(script) + " " + yarrick_test::Quote(path) + " 2>&1", status);
    EXPECT_EQ(0, status) << out;
    return out;
}

TEST_F(DirectoryRequests, ListingsFollowEachConditionsFilterInTheStoresOrder)
{
    std::wstring const pc1 = SiblingSid(s_self, 4001), pc3 = SiblingSid(s_self, 4003), srv2 = SiblingSid(s_self, 4100);
    SmartPtr<VelixServer::CZemService> const agent(m_rix->Select(AgentKey(pc1)));
    agent->SetMajorVersion(5);
    agent->SetMinorVersion(2);
    SmartPtr<VelixServer::CZemService> const linux(m_rix->Select(AgentKey(pc3)));
    linux->SetProductInfo(SmartPtr<VelixServer::CZemObject::CProductInfo>(
        new VelixServer::CZemObject::CProductInfo(1, 1, 0, 10, 0, false)));
    struct Case {
        char const* name;
        std::wstring conditions;
        std::vector<std::wstring> ids; // in order
    };
    std::wstring const all = L"<Condition computerType='all' domainId='" + kDirectoryDomain + L"'/>";
    std::vector<Case> const cases = {
        {"NoService", L"<Condition computerType='noService' domainId='" + kDirectoryDomain + L"'/>", {s_self, srv2}},
        {"NoServer", L"<Condition computerType='noServer' domainId='" + kDirectoryDomain + L"'/>",
         {pc1, SiblingSid(s_self, 4002), pc3}},
        {"UnknownTypeAndAll", L"<Condition computerType='some' domainId='x'/>" + all, {}},
        {"TwiceTheSameDomain", all + all, {}},
        {"NoConditions", L"", {}},
    };
    std::string allOnce;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Exposed<CGetSecurityDomainInfoActivity> activity;
        activity.SetValue(CGetSecurityDomainInfoActivity::m_dpInMessage,
                          _value_t(Request(L"GetSecurityDomainInfo",
                                           L"<GetSecurityDomainInfo><Conditions>" + c.conditions +
                                               L"</Conditions></GetSecurityDomainInfo>",
                                           kServerSession)));
        ASSERT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(
            activity.GetValue(CGetSecurityDomainInfoActivity::m_dpOutMessage));
        ASSERT_TRUE(reply);
        ASSERT_EQ(L"GetSecurityDomainInfo.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction())
            << as_string(reply->GetBody()) << AllTraces();
        std::vector<std::wstring> const files =
            static_cast<std::vector<std::wstring>>(activity.GetValue(CGetSecurityDomainInfoActivity::m_dpTempFiles));
        ASSERT_EQ(1u, files.size());
        std::wstring const path = files.front();
        EXPECT_TRUE(IsFreshListingPath(path)) << as_string(path);
        xml::pdocument const body = meridot_test::ParseXml(reply->GetBody());
        std::wstring const reference = body.get_node(L"/GetSecurityDomainInfo.Response/Reference").get_text().wstr();
        EXPECT_TRUE(reply->GetAttachments().GetAttachment(reference));
        std::string const listing = DirectoryMinidomListing(platform::HostPathFromWindows(path));
        EXPECT_EQ(0u, listing.rfind("SecurityDomainInfo 1.0 <?xml version=\"1.0\" encoding=\"utf-8\"?>", 0)) << listing;
        std::vector<std::wstring> ids;
        for (std::size_t at = listing.find("\nid="); at != std::string::npos; at = listing.find("\nid=", at + 1))
            ids.push_back(as_wstring(listing.substr(at + 4, listing.find(' ', at) - at - 4)));
        if (std::string(c.name) == "UnknownTypeAndAll") {
            allOnce = listing;
        } else if (std::string(c.name) == "TwiceTheSameDomain") {
            // Each condition lists its computers again.
            std::string const once = allOnce.substr(allOnce.find('\n'));
            EXPECT_EQ(once + once.substr(1), listing.substr(listing.find('\n')));
        } else {
            EXPECT_EQ(c.ids, ids) << listing;
        }
        std::filesystem::remove(platform::HostPathFromWindows(path));
    }
    // The attributes of each kind, in their order.
    EXPECT_NE(std::string::npos,
              allOnce.find("id=" + as_string(pc1) + " dnsName=pc1.alpha.test adPath=") ) << allOnce;
    std::string const pc1Line = allOnce.substr(allOnce.find("id=" + as_string(pc1)));
    EXPECT_NE(std::string::npos, pc1Line.substr(0, pc1Line.find('\n')).find(
                                     " userAccountControl=4096 service=true server=false description= serviceMajor=5 "
                                     "serviceMinor=2 osType=Windows"))
        << pc1Line;
    std::string const pc3Line = allOnce.substr(allOnce.find("id=" + as_string(pc3)));
    EXPECT_NE(std::string::npos, pc3Line.substr(0, pc3Line.find('\n')).find("osType=Linux")) << pc3Line;
    std::string const srv2Line = allOnce.substr(allOnce.find("id=" + as_string(srv2)));
    EXPECT_NE(std::string::npos,
              srv2Line.substr(0, srv2Line.find('\n')).find("service=false server=true description= serverMajor="))
        << srv2Line;
    EXPECT_EQ(std::string::npos, srv2Line.substr(0, srv2Line.find('\n')).find("serviceMajor")) << srv2Line;
}

TEST_F(DirectoryRequests, FailedListingsAnswerWithAnExceptionAndLeaveNoFile)
{
    struct Case {
        char const* name;
        std::wstring body, session, id;
    };
    std::vector<Case> const cases = {
        {"NotXml", L"<GetSecurityDomainInfo>", kServerSession, kListingId},
        {"MissingDomainId", L"<GetSecurityDomainInfo><Conditions><Condition computerType='all'/></Conditions>"
                            L"</GetSecurityDomainInfo>",
         kServerSession, kListingId},
        {"AgentsSession", L"<GetSecurityDomainInfo/>", kAgentSession, kListingId},
        {"NoSession", L"<GetSecurityDomainInfo/>", L"5e55104e-0000-4000-8000-0000000000ff", kListingId},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Exposed<CGetSecurityDomainInfoActivity> activity;
        activity.SetValue(CGetSecurityDomainInfoActivity::m_dpInMessage,
                          _value_t(Request(L"GetSecurityDomainInfo", c.body, c.session, c.id)));
        ASSERT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(
            activity.GetValue(CGetSecurityDomainInfoActivity::m_dpOutMessage));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(velix::messaging::IsMessageException(reply));
        EXPECT_TRUE(static_cast<std::vector<std::wstring>>(activity.GetValue(CGetSecurityDomainInfoActivity::m_dpTempFiles)).empty());
        EXPECT_TRUE(std::filesystem::is_empty(platform::HostPathFromWindows(kSeededTemp)));
    }
}

// The sender's message id names nothing: not another request's listing, not
// a place outside the temporary folder; each listing has a name of its own.
TEST_F(DirectoryRequests, AListingIsNamedByTheServerWhateverMessageIdTheSenderWrites)
{
    std::string const temp = platform::HostPathFromWindows(kSeededTemp);
    std::string const other = temp + "/" + as_string(kListingId) + ".xml";
    std::ofstream(other) << "another request's listing";
    std::vector<std::wstring> seen;
    for (std::wstring const& id : {kListingId, std::wstring(L"..\\..\\evil"), std::wstring(L"a.b"), kListingId}) {
        SCOPED_TRACE(as_string(id));
        Exposed<CGetSecurityDomainInfoActivity> activity;
        activity.SetValue(CGetSecurityDomainInfoActivity::m_dpInMessage,
                          _value_t(Request(L"GetSecurityDomainInfo", L"<GetSecurityDomainInfo/>", kServerSession, id)));
        ASSERT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(
            activity.GetValue(CGetSecurityDomainInfoActivity::m_dpOutMessage));
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"GetSecurityDomainInfo.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        std::vector<std::wstring> const files =
            static_cast<std::vector<std::wstring>>(activity.GetValue(CGetSecurityDomainInfoActivity::m_dpTempFiles));
        ASSERT_EQ(1u, files.size());
        EXPECT_TRUE(IsFreshListingPath(files.front())) << as_string(files.front());
        EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(files.front())));
        for (std::wstring const& earlier : seen)
            EXPECT_NE(earlier, files.front());
        seen.push_back(files.front());
    }
    std::ifstream kept(other);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ("another request's listing", text);
    EXPECT_FALSE(std::filesystem::exists(platform::HostPathFromWindows(L"C:\\evil.xml")));
    for (std::wstring const& file : seen)
        std::filesystem::remove(platform::HostPathFromWindows(file));
    std::filesystem::remove(other);
}

} // namespace
