// A console's query of the recovery keys over an object model that the
// configuration load filled from a private slapd seeded with recovery keys:
// which keys each filter returns, the key file read back by Python's
// minidom and base64, its mode, the reply and the journal record, all under
// TZ=Asia/Tokyo so that a date written in local time shows.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caught.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/message_ids.h"
#include "meridot/recovery_key_query.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/host_path.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/tracking_service.h"
#include "seeded_model.h"
#include "slapd_server.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::Exposed;
using meridot_test::kSeededTemp;
using meridot_test::LoadText;
using meridot_test::ServerKey;
using meridot_test::SiblingSid;
using VelixServer::CGetRecoveryKeysActivity;
using VelixServer::CGetRecoveryKeysErrorActivity;
namespace msg = VelixServer::msg;
using RkqRecord = SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>;

constexpr wchar_t kRecoveryHost[] = L"dirsrv.recovery.test";
std::wstring const kRecoveryDomain = L"d0000000-0000-4000-8000-0000000000c5";
std::wstring const kRecoveryKey = L"{7e000000-0000-4000-8000-0000000000c5}";
meridot_test::SeededDomain const kRecoverySeed{"/tmp/merrkq.XXXXXX", kRecoveryHost, kRecoveryDomain, kRecoveryKey,
                                               true};
std::wstring const kRkqSession = L"5e55104e-0000-4000-8000-0000000000c5";
std::wstring const kRkqUser = L"ALPHA\\keeper";
std::wstring const kRkqUserSid = L"S-1-5-21-1-22-33-2005";

// Per key of the file: its id and each child as name=text, the comment
// decoded from base64 and UTF-16LE (escaped), the container as hex; a child
// with attributes is marked "!". The first line is the root and the key
// elements' attribute counts.
std::string RkqKeyFileListing(std::string const& path)
{
    std::string const script =
        "import sys, base64, xml.dom.minidom as m\n"
        "r = m.parse(sys.argv[1]).documentElement\n"
        "keys = [k for k in r.childNodes if k.nodeType == k.ELEMENT_NODE]\n"
        "print(r.tagName, [k.tagName + str(k.attributes.length) for k in keys][:1])\n"
        "for k in keys:\n"
        "    parts = [k.getAttribute('id')]\n"
        "    for c in k.childNodes:\n"
        "        if c.nodeType != c.ELEMENT_NODE: continue\n"
        "        t = ''.join(x.data for x in c.childNodes if x.nodeType == x.TEXT_NODE)\n"
        "        if c.tagName == 'Comment': t = base64.b64decode(t).decode('utf-16-le').encode('unicode_escape').decode()\n"
        "        if c.tagName == 'CryptoContainer': t = base64.b64decode(t).hex()\n"
        "        parts.append(c.tagName + ('!' if c.attributes.length else '') + '=' + t)\n"
        "    print('|'.join(parts))\n";
    int status = 0;
    std::string const out = yarrick_test::RunCommand(
        "python3 -c " + yarrick_test::Quote(script) + " " + yarrick_test::Quote(path) + " 2>&1", status);
    EXPECT_EQ(0, status) << out;
    return out;
}

std::vector<std::string> RkqLines(std::string const& text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t const end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The ids of a listing's key lines, in order.
std::vector<std::string> RkqListedIds(std::string const& listing)
{
    std::vector<std::string> ids;
    std::vector<std::string> const lines = RkqLines(listing);
    for (std::size_t i = 1; i < lines.size(); ++i)
        ids.push_back(lines[i].substr(0, lines[i].find('|')));
    return ids;
}

struct RkqOutcome {
    SmartPtr<velix::messaging::IMessage> reply;
    std::vector<std::wstring> tempFiles;
    RkqRecord record;
    SmartPtr<qe::CExceptionHolder> exception;
};

class RecoveryKeyQuery : public meridot_test::SeededModelTest {
protected:
    RecoveryKeyQuery() : SeededModelTest(kRecoverySeed) {}
    static void SetUpTestSuite()
    {
        if (char const* zone = std::getenv("TZ"))
            s_zone = zone;
        setenv("TZ", "Asia/Tokyo", 1);
        tzset();
        StartDirectory(kRecoverySeed);
    }
    static void TearDownTestSuite()
    {
        StopDirectory();
        if (s_zone)
            setenv("TZ", s_zone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AddServices());
        m_locator->Add(typeid(VelixServer::IVtServerObjectsService), SmartPtr<qe::IService>(m_store));
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        LoadModel();
        SmartPtr<VelixServer::CSession> const session =
            Insert(new VelixServer::CSession(VelixServer::CActivityHelper::GetSelfServerKey(m_provider),
                                             Rix::MakeObjectKey(L"Session", L"Logic", kRkqSession)));
        session->SetUserName(kRkqUser);
        session->SetUserSid(kRkqUserSid);
    }

    SmartPtr<velix::messaging::IMessage> Request(std::wstring const& body)
    {
        meridot_test::Request r;
        r.action = L"GetRecoveryKeys";
        r.body = body;
        r.sessionId = kRkqSession;
        return meridot_test::Compose(r);
    }

    static std::wstring Body(std::wstring const& scale, std::wstring const& bind, std::wstring const& subsystem,
                             std::wstring const& children = L"")
    {
        return L"<GetRecoveryKeys scale='" + scale + L"' bind='" + bind + L"' subSystem='" + subsystem + L"'>" +
               children + L"</GetRecoveryKeys>";
    }

    RkqOutcome Query(std::wstring const& body)
    {
        Exposed<CGetRecoveryKeysActivity> activity;
        EXPECT_EQ(std::vector<std::wstring>{},
                  static_cast<std::vector<std::wstring>>(activity.GetValue(CGetRecoveryKeysActivity::m_dpTempFiles)));
        activity.SetValue(CGetRecoveryKeysActivity::m_dpInMessage, _value_t(Request(body)));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        RkqOutcome out;
        _value_t const reply = activity.GetValue(CGetRecoveryKeysActivity::m_dpOutMessage);
        if (reply.has_value())
            out.reply = value_cast<SmartPtr<velix::messaging::IMessage>>(reply);
        out.tempFiles =
            static_cast<std::vector<std::wstring>>(activity.GetValue(CGetRecoveryKeysActivity::m_dpTempFiles));
        out.record = value_cast<RkqRecord>(activity.GetValue(CGetRecoveryKeysActivity::m_dpSessionActionInfo));
        _value_t const held = activity.GetValue(CGetRecoveryKeysActivity::m_dpException);
        if (held.has_value())
            out.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(held);
        return out;
    }

    // The listing of the reply's key file; a failed query fails the test.
    std::string Listing(RkqOutcome const& out)
    {
        if (out.exception) {
            ADD_FAILURE() << as_string(out.exception->GetException().get_value("Description").as_wstring());
            return {};
        }
        if (!out.reply || out.tempFiles.size() != 1) {
            ADD_FAILURE() << "no reply or no key file";
            return {};
        }
        return RkqKeyFileListing(platform::HostPathFromWindows(out.tempFiles[0]));
    }

    std::wstring Sid(unsigned rid) const { return SiblingSid(s_self, rid); }

    static inline std::optional<std::string> s_zone;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// Each filter over the seed, with the model changed where a case says: the
// agents below this server (through the child server of the same security
// domain) first, then the kinds that are no computer keys; "all" first
// adds the computer keys of computers the model does not know; "list" reads
// ids whatever the subsystem and SIDs of any kind.
TEST_F(RecoveryKeyQuery, EachFilterReturnsItsKeysInOrder)
{
    struct Case {
        char const* name;
        std::wstring body;
        std::vector<std::string> ids;
        void (*change)(Rix::IRix&, std::wstring const& self) = nullptr;
    };
    std::wstring const listed = L"<RecoveryKey propertyType='id' propertyValue='RK-PC3-X'/>"
                                L"<RecoveryKey propertyType='sid' propertyValue='" +
                                Sid(4009) +
                                L"'/>"
                                L"<RecoveryKey propertyType='id' propertyValue='RK-PC1-C'/>";
    std::vector<Case> const cases = {
        {"self computer FDE", Body(L"self", L"computer", L"FDE"), {"RK-PC1-C", "RK-PC1-R", "RK-PC2-C", "RK-PC3-X"}},
        {"self computer DSKCRYPT", Body(L"self", L"computer", L"DSKCRYPT"), {"RK-PC3-D"}},
        {"self removable drives of every computer", Body(L"self", L"removableDrives", L"FDE"),
         {"RK-PC1-R", "RK-PC9-R"}},
        {"self all: the agents' keys, then every removable-drive key", Body(L"self", L"all", L"FDE"),
         {"RK-PC1-C", "RK-PC1-R", "RK-PC2-C", "RK-PC3-X", "RK-PC1-R", "RK-PC9-R"}},
        {"all computer: unknown computers first", Body(L"all", L"computer", L"FDE"),
         {"RK-GONE-C", "RK-PC9-C", "RK-PC1-C", "RK-PC1-R", "RK-PC2-C", "RK-PC3-X"}},
        {"all removable drives", Body(L"all", L"removableDrives", L"FDE"),
         {"RK-GONE-C", "RK-PC9-C", "RK-PC1-R", "RK-PC9-R"}},
        {"list: ids then sids, bind ignored", Body(L"list", L"removableDrives", L"FDE", listed),
         {"RK-PC1-C", "RK-PC3-X", "RK-PC9-C", "RK-PC9-R"}},
        {"list: ids whatever the subsystem", Body(L"list", L"computer", L"DSKCRYPT", listed),
         {"RK-PC1-C", "RK-PC3-X"}},
        {"list without keys", Body(L"list", L"all", L"FDE"), {}},
        {"a child server of another security domain is not descended into", Body(L"self", L"computer", L"FDE"),
         {"RK-PC1-C", "RK-PC1-R", "RK-PC3-X"},
         [](Rix::IRix& rix, std::wstring const& self) {
             SmartPtr<VelixServer::CHalcyra>(rix.Select(ServerKey(SiblingSid(self, 4100))))->SetSecurityDomainId(L"other");
         }},
        {"a federated agent is another hierarchy's", Body(L"self", L"computer", L"FDE"), {"RK-PC1-C", "RK-PC1-R", "RK-PC2-C"},
         [](Rix::IRix& rix, std::wstring const& self) {
             SmartPtr<VelixServer::CZemService>(rix.Select(AgentKey(SiblingSid(self, 4003))))->SetGateway(L"gate");
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change) {
            LoadModel();
            c.change(*m_rix, s_self);
        }
        RkqOutcome const out = Query(c.body);
        EXPECT_EQ(RkqListedIds(Listing(out)), c.ids);
        if (c.change)
            LoadModel();
    }
}

// The file and the reply of one query in full: the layout of each key (no
// "Type" for a kind no console knows, an empty "Date" for none, the comment
// with its surrogate pair), the file's mode, the reference naming the one
// attachment and "TempFiles", and the journal record.
TEST_F(RecoveryKeyQuery, TheKeyFileReplyAndJournalRecord)
{
    RkqOutcome const out = Query(Body(L"list", L"all", L"FDE",
                                   L"<RecoveryKey propertyType='id' propertyValue='RK-PC1-C'/>"
                                   L"<RecoveryKey propertyType='id' propertyValue='RK-PC1-R'/>"
                                   L"<RecoveryKey propertyType='id' propertyValue='RK-PC3-X'/>"
                                   L"<RecoveryKey propertyType='id' propertyValue='RK-PC1-C'/>"));
    std::string const key = as_string(kRecoveryKey);
    auto sid = [&](unsigned rid) { return as_string(Sid(rid)); };
    std::vector<std::string> const expected = {
        "RecoveryKeys ['RecoveryKey1']",
        "RK-PC1-C|Type=computer|Subsystem=FDE|BindId=bind-RK-PC1-C|BindName=Volume RK-PC1-C|CryptoKeyId=" + key +
            "|Sid=" + sid(4001) + "|Date=2023-11-14T22:13:20.000Z|Comment=B\\xfcro \\U0001f511|CryptoContainer=00ff01",
        "RK-PC1-R|Type=removableDrive|Subsystem=FDE|BindId=bind-RK-PC1-R|BindName=Volume RK-PC1-R|CryptoKeyId=" + key +
            "|Sid=" + sid(4001) + "|Date=|Comment=|CryptoContainer=00ff02",
        "RK-PC3-X|Subsystem=FDE|BindId=bind-RK-PC3-X|BindName=Volume RK-PC3-X|CryptoKeyId=" + key + "|Sid=" +
            sid(4003) + "|Date=2023-11-14T22:13:24.000Z|Comment=|CryptoContainer=00ff05",
    };
    EXPECT_EQ(RkqLines(Listing(out)), expected);

    ASSERT_TRUE(out.reply);
    EXPECT_EQ(L"GetRecoveryKeys.Response", out.reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument const body = meridot_test::ParseXml(out.reply->GetBody());
    xml::pnodelist const children = body.get_root().children();
    ASSERT_EQ(1, children.length());
    EXPECT_EQ(L"Reference", std::wstring(children.item(0).get_name().wstr()));
    EXPECT_FALSE(children.item(0).exist_attribute(L"dt:dt"));
    std::wstring const reference = children.item(0).get_text().wstr();
    ASSERT_EQ(36u, reference.size());
    EXPECT_EQ(std::wstring::npos, reference.find_first_not_of(L"0123456789abcdef-")) << as_string(reference);
    EXPECT_TRUE(out.reply->GetAttachments().GetAttachment(reference));
    EXPECT_EQ(std::vector<std::wstring>{kSeededTemp + reference + L".tmp"}, out.tempFiles);
    struct stat st {};
    ASSERT_EQ(0, ::stat(platform::HostPathFromWindows(out.tempFiles[0]).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    ASSERT_TRUE(out.record);
    EXPECT_EQ(628u, out.record->eventCode);
    EXPECT_EQ(628u, out.record->messageTemplate);
    EXPECT_EQ(0u, out.record->result);
    std::list<std::wstring> const parameters = {
        kRkqUser, kRkqUserSid, LoadText(msg::RecoveryKeyKindsBoth),
        LoadText(msg::RecoveryKeyScopeList) + L"\n\t\tIDs = {RK-PC1-C, RK-PC1-R, RK-PC3-X, RK-PC1-C}",
        LoadText(msg::ComponentDiskEncryption)};
    EXPECT_EQ(parameters, out.record->parameters);
}

// The journal's words for each filter.
TEST_F(RecoveryKeyQuery, JournalTextsOfTheFilter)
{
    struct Case {
        std::wstring body;
        unsigned kinds;
        std::wstring scope;
        unsigned subsystem;
    };
    std::vector<Case> const cases = {
        {Body(L"self", L"computer", L"FDE"), msg::RecoveryKeyKindComputer, LoadText(msg::RecoveryKeyScopeSelf),
         msg::ComponentDiskEncryption},
        {Body(L"all", L"removableDrives", L"DSKCRYPT"), msg::RecoveryKeyKindRemovable,
         LoadText(msg::RecoveryKeyScopeAll), msg::RecoveryKeySubsystemDrives},
        {Body(L"list", L"computer", L"DSKCRYPT",
              L"<RecoveryKey propertyType='sid' propertyValue='" + Sid(4001) +
                  L"'/><RecoveryKey propertyType='sid' propertyValue='" + Sid(4001) + L"'/>"),
         msg::RecoveryKeyKindComputer, LoadText(msg::RecoveryKeyScopeList) + L"\n\t\tSIDs = {" + Sid(4001) + L", " +
                                           Sid(4001) + L"}",
         msg::RecoveryKeySubsystemDrives},
        {Body(L"list", L"all", L"FDE",
              L"<RecoveryKey propertyType='sid' propertyValue='" + Sid(4003) +
                  L"'/><RecoveryKey propertyType='id' propertyValue='x'/>"),
         msg::RecoveryKeyKindsBoth,
         LoadText(msg::RecoveryKeyScopeList) + L"\n\t\tIDs = {x}\n\t\tSIDs = {" + Sid(4003) + L"}",
         msg::ComponentDiskEncryption},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.body));
        RkqOutcome const out = Query(c.body);
        ASSERT_TRUE(out.record);
        EXPECT_EQ(628u, out.record->eventCode);
        std::list<std::wstring> const parameters = {kRkqUser, kRkqUserSid, LoadText(c.kinds), c.scope,
                                                    LoadText(c.subsystem)};
        EXPECT_EQ(parameters, out.record->parameters);
    }
}

// A value the request does not take (names compared exactly, "fde" too), an
// unknown property type and a missing attribute: no key read, no file, the
// failure held and journaled as 629 with its description.
TEST_F(RecoveryKeyQuery, ABadFilterFailsTheQueryAndIsJournaled)
{
    struct Case {
        std::wstring body;
        std::wstring attribute, value; // empty: the missing-attribute error
    };
    std::vector<Case> const cases = {
        {Body(L"Self", L"computer", L"FDE"), L"scale", L"Self"},
        {Body(L"self", L"drives", L"FDE"), L"bind", L"drives"},
        {Body(L"self", L"computer", L"fde"), L"subSystem", L"fde"},
        {Body(L"list", L"computer", L"FDE", L"<RecoveryKey propertyType='name' propertyValue='x'/>"), L"propertyType",
         L"name"},
        {L"<GetRecoveryKeys scale='self' subSystem='FDE'/>", L"", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.body));
        RkqOutcome const out = Query(c.body);
        ASSERT_TRUE(out.exception);
        EGeneric const& e = out.exception->GetException();
        if (!c.attribute.empty()) {
            EXPECT_TRUE(out.exception->IsInvalidOperationException());
            EXPECT_EQ(FormatMessageString(LoadText(msg::RecoveryKeyFilterValue), c.attribute, c.value),
                      meridot_test::Named(e, "Description"));
            EXPECT_EQ(L"VelixServer::CGetRecoveryKeysBase::ReadFilter", meridot_test::Named(e, "InvalidOperationName"));
        }
        EXPECT_FALSE(out.reply);
        EXPECT_TRUE(out.tempFiles.empty());
        ASSERT_TRUE(out.record);
        EXPECT_EQ(629u, out.record->eventCode);
        EXPECT_EQ(1u, out.record->result);
        ASSERT_EQ(6u, out.record->parameters.size());
        EXPECT_EQ(velix::messaging::GetMessageExceptionDescription(e), out.record->parameters.back());
    }
    // A body that is not XML.
    RkqOutcome const broken = Query(L"<GetRecoveryKeys");
    ASSERT_TRUE(broken.exception);
    EXPECT_EQ(LoadText(msg::RequestBodyNotValid), meridot_test::Named(broken.exception->GetException(), "Description"));
}

// The error step journals the pending failure with the request's filter;
// a filter it cannot read leaves no record.
TEST_F(RecoveryKeyQuery, TheErrorStepJournalsThePendingFailure)
{
    std::optional<EGeneric> held;
    try {
        qe::Guard::ThrowUnauthorizedAccessException(L"not allowed", QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        held.emplace(e);
    }
    ASSERT_TRUE(held);
    EGeneric const& refused = *held;
    auto run = [&](std::wstring const& body) {
        Exposed<CGetRecoveryKeysErrorActivity> activity;
        activity.SetValue(CGetRecoveryKeysErrorActivity::m_dpInMessage, _value_t(Request(body)));
        activity.SetValue(CGetRecoveryKeysErrorActivity::m_dpException,
                          _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(refused))));
        EXPECT_EQ(Velix::CActivity::Closed, activity.Run(m_provider));
        _value_t const record = activity.GetValue(CGetRecoveryKeysErrorActivity::m_dpSessionActionInfo);
        return record.has_value() ? value_cast<RkqRecord>(record) : RkqRecord();
    };
    RkqRecord const record = run(Body(L"all", L"computer", L"DSKCRYPT"));
    ASSERT_TRUE(record);
    EXPECT_EQ(629u, record->eventCode);
    EXPECT_EQ(629u, record->messageTemplate);
    std::list<std::wstring> const parameters = {kRkqUser,
                                                kRkqUserSid,
                                                LoadText(msg::RecoveryKeyKindComputer),
                                                LoadText(msg::RecoveryKeyScopeAll),
                                                LoadText(msg::RecoveryKeySubsystemDrives),
                                                velix::messaging::GetMessageExceptionDescription(refused)};
    EXPECT_EQ(parameters, record->parameters);
    EXPECT_FALSE(run(Body(L"all", L"computer", L"dskcrypt")));
    EXPECT_FALSE(run(L"not xml"));
}

} // namespace
