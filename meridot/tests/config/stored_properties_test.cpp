// Stored properties of servers and agents as model state and Properties
// documents, the group policies kept in step with the store, and the model
// objects of directory containers.
//
// The records of the first suite come from a private slapd seeded through
// the store's own seed writer and are read back with the store's reads; the
// Properties documents they give are checked by Python's minidom (element
// order, attribute order, base64 decoded by Python). The other suites build
// property lists in memory, for the values a store never returns (null
// boxes, values of the wrong type).

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/parse_configuration_helper.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/codepage.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "seed_writer.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using VelixServer::CHalcyra;
using VelixServer::CParseConfigurationHelper;
using VelixServer::CZemService;
using Yarrick2::Box;
using Bytes = Yarrick2::ByteVector;
using Lines = std::vector<std::pair<int, std::wstring>>;

// The first server is the root of the seeded tree: the second server and both agents name it as
// their parent. Tests pick records by these SIDs.
std::wstring const kStoredServer = L"S-1-5-21-7-23-34-1000";
std::wstring const kServer2 = L"S-1-5-21-7-23-34-1001";
std::wstring const kStoredAgent = L"S-1-5-21-7-23-34-1101";
std::wstring const kAgent2 = L"S-1-5-21-7-23-34-1102";

// The two blanks at the end belong to the trace text. FailedLabels compares from the first
// character, so the prefix has to agree exactly.
wchar_t const kParsePrefix[] = L"[VelixServer::CParseConfigurationHelper::ParseProperties]  ";

// saveLogCopy is set because the default schedule has it off. That one flag tells a schedule read
// from the text from one that was merely defaulted.
std::wstring const kSchedule = L"<CollectSchedule scheduleType=\"None\" saveLogCopy=\"true\"/>";
std::wstring const kFilter =
    L"<UAFilter enable=\"true\"><Rules><Rule name=\"r\" sourceName=\"s\" category=\"1\" eventID=\"2,3\"/></Rules>"
    L"</UAFilter>";

// The name follows from the guid, while type and revision have defaults. Cases that need two
// policies side by side pass a second type or other version numbers, since two templates that
// differ only in guid are treated as one key in the policy table.
Yarrick2::PolicyTemplate PolicyTemplateOf(std::wstring const& guid, std::uint32_t version, std::uint32_t revision = 1,
                                std::wstring const& type = L"Firewall")
{
    Yarrick2::PolicyTemplate t;
    t.guid = guid;
    t.name = L"name of " + guid;
    t.version = version;
    t.revision = revision;
    t.type = type;
    t.content = L"<Policy/>";
    return t;
}

// The nine values all differ, so a field written under another field's element name shows up in
// the expected document.
Yarrick2::HttpTransportSettings Transport()
{
    Yarrick2::HttpTransportSettings s;
    s.ResolveTimeout = 11;
    s.ConnectTimeout = 12;
    s.SendTimeout = 13;
    s.ReceiveTimeout = 14;
    s.BufferSize = 15;
    s.TransmitionBlockSize = 16;
    s.TransmitionBlockTimeout = 17;
    s.ClientPollingTimeout = 18;
    s.ClientResponseTimeout = 19;
    return s;
}

// The child elements of the document's root, by name, in order.
std::vector<std::wstring> ChildNames(std::wstring const& text)
{
    xml::pdocument const document(text.c_str());
    xml::pnode const root = document.get_root();
    std::vector<std::wstring> names;
    // A wrong or missing root gives a marker entry instead of an exception, so the caller's
    // comparison fails with readable text. An empty list thus means a Properties root without
    // child elements.
    if (!root.valid() || root.get_name().wstr() != L"Properties")
        return {L"(no Properties root)"};
    xml::pnodelist children = root.children();
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        names.push_back(child.get_name().wstr());
    return names;
}

// The trace labels of the failed properties; each failure's second line checked.
std::vector<std::wstring> FailedLabels(Lines const& lines, std::wstring const& id)
{
    // Turns a trace into the list of properties that failed, in the order they were handled. A
    // failure of a known kind takes two lines, a summary at level 0 and the exception text at
    // level 2; an unhandled one takes a single line.
    std::vector<std::wstring> labels;
    std::wstring const exception = kParsePrefix + std::wstring(L"Exception for object id = ") + id + L", param ";
    std::wstring const unhandled =
        kParsePrefix + std::wstring(L"Unhandled exception for object id = ") + id + L", param ";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::wstring const& line = lines[i].second;
        // rfind with position 0 looks only at the start of the line, so this is a prefix test. The
        // label is what follows "param ".
        if (line.rfind(exception, 0) == 0) {
            labels.push_back(line.substr(exception.size()));
            EXPECT_EQ(0, lines[i].first);
            // The bound is checked first, so a summary that ends the trace fails the expectation
            // instead of reading past the list.
            EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].first == 2 &&
                        lines[i + 1].second.rfind(kParsePrefix + std::wstring(L"exception\n"), 0) == 0)
                << "no exception line after " << as_string(line);
            // The exception line has been checked along with its summary. Without this step the
            // next round would report it as unexpected.
            ++i;
        } else if (line.rfind(unhandled, 0) == 0) {
            labels.push_back(L"unhandled " + line.substr(unhandled.size()));
        } else {
            // Lines of any other shape fail the test, so a new trace message in ParseProperties
            // has to be taken into account here.
            ADD_FAILURE() << "unexpected trace line " << as_string(line);
        }
    }
    return labels;
}

// ---------------------------------------------------------------------------
// Records read from the store.

char const kPropertiesMinidom[] = R"PY(
import base64, json, sys
from xml.dom import minidom

root = minidom.parse(sys.argv[1]).documentElement
assert root.tagName == 'Properties', root.tagName
for e in root.childNodes:
    if e.nodeType != e.ELEMENT_NODE:
        print('non-element', repr(e.data))
        continue
    text = ''.join(t.data for t in e.childNodes if t.nodeType == t.TEXT_NODE)
    parts = [e.tagName]
    if e.tagName in ('SecurityDescriptor', 'Certificate'):
        parts.append(base64.b64decode(text, validate=True).hex())
    elif e.tagName == 'TransportSettings':
        parts += [c.tagName + '=' + c.firstChild.data for c in e.childNodes if c.nodeType == c.ELEMENT_NODE]
    else:
        parts += [k + '=' + json.dumps(v) for k, v in e.attributes.items() if not k.startswith('dt:')]
        if text:
            parts.append(text)
    print(' '.join(parts))
)PY";

// One seeded slapd serves the whole suite, while each test gets its own locator, trace and model
// and reads the records anew. Tests may therefore change model objects freely but should leave the
// directory as it was seeded.
class StoredRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The machine root is set up before anything else in the suite and is deleted last, after
        // the server and the folder have gone.
        s_root = new platform::ScopedMachineRoot();
        // mkdtemp writes the chosen name back into its argument, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/merprops.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        using yarrick_test::Guid;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        unsigned const uid = static_cast<unsigned>(::getuid());
        d.computers = {
            {"cn=SRV,cn=Computers,dc=alpha,dc=test", kStoredServer, Guid(100), "srv.alpha.test", 532480, "", uid},
            {"cn=SRV2,cn=Computers,dc=alpha,dc=test", kServer2, Guid(101), "srv2.alpha.test", 532480, ""},
            {"cn=PC1,cn=Computers,dc=alpha,dc=test", kStoredAgent, Guid(102), "pc1.alpha.test", 4096, ""},
            {"cn=PC2,cn=Computers,dc=alpha,dc=test", kAgent2, Guid(103), "pc2.alpha.test", 4096, ""}};
        d.securityDomains = {{kSecurityDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"", L"", L"", 1}};
        // The values hold characters that XML must escape, a quotation mark, Cyrillic letters and
        // an empty last field. The Agents test expects all of them back unchanged, the empty one
        // as an attribute with no text.
        Yarrick2::VtComputerInfo info{L"Sales & <Marketing>", L"sys", L"\u041a\u043e\u043c\u043d\u0430\u0442\u0430 1",
                                      L"42", L"desktop", L"J. \"Doe\"", L"10.0.0.7", L"Windows", L""};
        // The leading flag is true for the servers and false for the agents. The first server has
        // a value for each kind of property the server tests look at, including a schedule text
        // that is no document; the second has empty byte values and a broken filter. The second
        // agent has only an OS type, so its document must come out empty.
        d.records = {
            {true,
             kSecurityDomain,
             kStoredServer,
             L"",
             10,
             5,
             0,
             {{L"ZemObjectCollectSchedule", _value_t(kSchedule)},
              {L"ArchiveSchedule", _value_t(std::wstring(L"not a schedule"))},
              {L"ZemObjectHttpTransportSetting", Box(Transport())},
              {L"MailSettings",
               _value_t(std::wstring(L"<MailSettings from=\"a@alpha.test\" mailServer=\"smtp\" port=\"25\" "
                                     L"authenticate=\"false\" user=\"u\" password=\"cA==\"/>"))},
              {L"SecurityDescriptor", Box(Bytes{0x01, 0x00, 0x04, 0x80, 0xff, 0x00, 0x3e})},
              {L"ServerUAFilter", _value_t(kFilter)},
              {L"ServerCertificate", Box(Bytes{0x30, 0x82, 0x01, 0x0a})},
              {L"ServerFlags", _value_t(-2)},
              {L"PolicyLink", Box(Yarrick2::TextList{L"link-b", L"link-a"})},
              {L"ZemLocale", _value_t(std::wstring(L"de-DE"))},
              {L"ZemPolicyList",
               Box(Yarrick2::PolicyTemplateList{PolicyTemplateOf(L"{p1}", 1), PolicyTemplateOf(L"{p2}", 3, 2)})}}},
            {true,
             kSecurityDomain,
             kServer2,
             kStoredServer,
             11,
             5,
             0,
             {{L"SecurityDescriptor", Box(Bytes{})},
              {L"ServerUAFilter", _value_t(std::wstring(L"<broken"))},
              {L"ServerCertificate", Box(Bytes{})},
              {L"ServerFlags", _value_t(7)}}},
            {false,
             kSecurityDomain,
             kStoredAgent,
             kStoredServer,
             12,
             5,
             0,
             {{L"ZemObjectCollectSchedule", _value_t(kSchedule)},
              {L"ZemObjectHttpTransportSetting", Box(Transport())},
              {L"ServiceVtComputerInfo", Box(info)},
              {L"ServiceVtComputerCriticalityLevel", _value_t(ULONG(4000000000u))},
              {L"ServiceVtComputerOsType", _value_t(ULONG(10))}}},
            {false,
             kSecurityDomain,
             kAgent2,
             kStoredServer,
             13,
             5,
             0,
             {{L"ServiceVtComputerOsType", _value_t(ULONG(10))}}},
        };
        std::string const base = s_folder + "/props";
        // Each stream is a temporary that is flushed and closed at the end of its statement, so
        // the files are complete before slapd is started on them.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        std::ofstream(s_folder + "/check.py") << kPropertiesMinidom;
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        // Maps the made-up host and port to the socket of the private slapd. This must precede
        // SetUp, where the store is opened under the same pair. Widening the text character by
        // character is enough for a plain ASCII address.
        Yarrick2::SetEndpoint(kHost, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
    }

    // The server is stopped before its folder is removed. The status of the removal is not looked
    // at, so a leftover folder doesn't fail the suite.
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(VelixServer::IRixService),
                       SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        // Host and local port must be the pair given to SetEndpoint, and the naming context
        // carries the id of the seeded security domain. A change to one of them has to be made in
        // both places.
        Yarrick2::CLdsServer server{
            kHost, 3890, 636, kLocalPort, 0, false, L"DC={" + kSecurityDomain + L"},DC=Vantorel-GC"};
        std::shared_ptr<Yarrick2::IYarrick> const store =
            Yarrick2::CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
        // Both reads take the same list for lost records, and it is dropped at the end of SetUp. A
        // record that didn't come back shows later, when Properties throws for its id.
        std::vector<Yarrick2::CServerInfo> lost;
        store->GetServers(m_servers, lost);
        store->GetServices(m_agents, lost);
    }

    // Puts a new, empty trace in place of the old one, in the member and in the locator alike.
    // Both must refer to the same object, or a test would look at a trace that nobody writes to.
    void FreshTrace()
    {
        m_trace = SmartPtr<CTraceLines>(new CTraceLines());
        m_locator->Remove(typeid(qe::ITraceService));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
    }

    // The result refers into the given vector, which must outlive it. An unknown id throws,
    // because an empty property list could let a test pass without testing anything.
    Yarrick2::PropertyList const& Properties(std::vector<Yarrick2::CServerInfo> const& records, std::wstring const& id)
    {
        for (Yarrick2::CServerInfo const& r : records)
            if (r.id == id)
                return r.properties;
        throw std::runtime_error("no record " + as_string(id));
    }

    // What minidom reads of the document, a line per child element.
    static std::string Minidom(std::wstring const& text)
    {
        // Every call writes to the same file, so the calls have to follow one another. The text
        // goes out as UTF-8 in binary mode, which keeps its bytes as they were converted.
        std::string const file = s_folder + "/properties.xml";
        std::ofstream(file, std::ios::binary) << as_string(text, static_cast<int>(CP_UTF8));
        int status = 0;
        // The error output is joined to the normal output, so a failed assertion or a parse error
        // in the script appears in the test's message. A document without child elements gives an
        // empty string.
        std::string const out =
            yarrick_test::RunCommand("python3 " + yarrick_test::Quote(s_folder + "/check.py") + " " +
                                         yarrick_test::Quote(file) + " 2>&1",
                                     status);
        EXPECT_EQ(0, status) << out;
        return out;
    }

    static constexpr wchar_t kHost[] = L"dirsrv.props.test";
    static constexpr std::uint32_t kLocalPort = 389;
    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;

    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    // Members are initialised in the order they are declared, so the locator has to stand above
    // the provider that is built from it.
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    std::vector<Yarrick2::CServerInfo> m_servers;
    std::vector<Yarrick2::CServiceInfo> m_agents;
};

yarrick_test::SlapdServer* StoredRecords::s_server = nullptr;
platform::ScopedMachineRoot* StoredRecords::s_root = nullptr;
std::string StoredRecords::s_folder;

TEST_F(StoredRecords, ServersAsCreatedThenAsStable)
{
    // Elements exist only for what the document carries. The archive schedule is absent because
    // its text is no document, the mail element has lost its user and password, and filter, policy
    // links, locale and policies leave no element. Descriptor and certificate are shown as hex
    // after Python has decoded the base64.
    std::string const expected =
        "CollectSchedule scheduleType=\"None\" saveLogCopy=\"true\"\n"
        "TransportSettings ResolveTimeout=11 SendTimeout=13 ReceiveTimeout=14 BufferSize=15 ClientPollingTimeout=18 "
        "ClientResponseTimeout=19 ConnectTimeout=12 TransmitionBlockSize=16 TransmitionBlockTimeout=17\n"
        "MailSettings from=\"a@alpha.test\" mailServer=\"smtp\" port=\"25\" authenticate=\"false\"\n"
        "SecurityDescriptor 01000480ff003e\n"
        "Certificate 3082010a\n"
        "ServerFlags -2\n";
    // Both objects live through the two rounds, so the stable round starts from the state the
    // created round left behind, as a reload does.
    SmartPtr<CHalcyra> const server(new CHalcyra(Rix::g_NullKey, ServerKey(kStoredServer)));
    SmartPtr<CHalcyra> const second(new CHalcyra(ServerKey(kStoredServer), ServerKey(kServer2)));
    // Carries the container of the first round into the second, where pointer equality shows that
    // it was kept and not rebuilt with equal contents.
    SmartPtr<VelixServer::CZemPolicyContainer> policies;
    // Created has to come first: it builds the policy container that the stable round must find
    // unchanged.
    for (bool const created : {true, false}) {
        SCOPED_TRACE(created ? "created" : "stable");
        FreshTrace();
        // The helper gathers its change marks over its whole life, so each round needs a new one.
        // Otherwise the stable round would still see the mark set by the created round.
        CParseConfigurationHelper helper;
        std::wstring const text =
            helper.ParseProperties(server, m_provider, Properties(m_servers, kStoredServer), created);
        EXPECT_EQ(expected, Minidom(text));
        // The unreadable archive schedule is no traced failure either; it quietly becomes the
        // default schedule.
        EXPECT_TRUE(m_trace->Lines().empty());

        EXPECT_TRUE(server->GetCollectSchedule()->m_saveLogCopy);
        // Not a document: the default schedule.
        EXPECT_FALSE(server->GetBackupSchedule()->m_saveLogCopy);
        EXPECT_TRUE(server->GetUaFilter()->IsValid());
        EXPECT_EQ((Bytes{0x01, 0x00, 0x04, 0x80, 0xff, 0x00, 0x3e}), server->GetSecurityDescriptor()->Get());
        ASSERT_TRUE(server->GetMailSettings());
        EXPECT_EQ("smtp", server->GetMailSettings()->m_mailServer);
        SmartPtr<VelixServer::Federation> const federation =
            VelixServer::CActivityHelper::Federation(SmartPtr<VelixServer::IRixService>(
                m_locator->Get(typeid(VelixServer::IRixService))));
        // Links leave no element but are entered in the model's federation, which maps each link
        // to the server that owns it. Both links of the list must be there.
        EXPECT_EQ(ServerKey(kStoredServer), federation->GetPolicyOwnerKey(L"link-a"));
        EXPECT_EQ(ServerKey(kStoredServer), federation->GetPolicyOwnerKey(L"link-b"));

        // A created server gets a container of its own and is no changed
        // owner; the same templates again leave a stable one as it is.
        ASSERT_TRUE(server->GetPolicyContainer());
        EXPECT_EQ(2u, server->GetPolicyContainer()->GetPolicies().size());
        EXPECT_TRUE(helper.m_changedPolicyOwners.empty());
        EXPECT_EQ(created, helper.m_policiesChanged);
        if (created) {
            policies = server->GetPolicyContainer();
        } else {
            EXPECT_EQ(policies.get(), server->GetPolicyContainer().get());
        }

        // Empty bytes: the descriptor is replaced all the same, no element
        // either way; a text that is no filter is traced and skipped.
        second->SetSecurityDescriptor(SmartPtr<CHalcyra::ByteBox>(new CHalcyra::ByteBox(Bytes{9})));
        SmartPtr<VelixServer::CUaFilter const> const filter(new VelixServer::CUaFilter(kFilter));
        second->SetUaFilter(filter);
        std::wstring const text2 = helper.ParseProperties(second, m_provider, Properties(m_servers, kServer2), created);
        EXPECT_EQ("ServerFlags 7\n", Minidom(text2));
        EXPECT_TRUE(second->GetSecurityDescriptor()->Get().empty());
        EXPECT_EQ(filter.get(), second->GetUaFilter().get());
        // The broken filter is the single failure. The empty certificate and the empty descriptor
        // count as valid values and leave no trace.
        EXPECT_EQ(std::vector<std::wstring>{L"ServerUAFilter"}, FailedLabels(m_trace->Lines(), kServer2));
    }
}

TEST_F(StoredRecords, Agents)
{
    SmartPtr<CZemService> const agent(new CZemService(ServerKey(kStoredServer), AgentKey(kStoredAgent), false));
    CParseConfigurationHelper helper;
    // Agents go through an overload without the created flag.
    std::wstring const text = helper.ParseProperties(agent, m_provider, Properties(m_agents, kStoredAgent));
    EXPECT_EQ("CollectSchedule scheduleType=\"None\" saveLogCopy=\"true\"\n"
              "TransportSettings ResolveTimeout=11 SendTimeout=13 ReceiveTimeout=14 BufferSize=15 "
              "ClientPollingTimeout=18 ClientResponseTimeout=19 ConnectTimeout=12 TransmitionBlockSize=16 "
              "TransmitionBlockTimeout=17\n"
              "RegistrationInfo department=\"Sales & <Marketing>\" system=\"sys\" "
              "location=\"\\u041a\\u043e\\u043c\\u043d\\u0430\\u0442\\u0430 1\" number=\"42\" type=\"desktop\" "
              "responsibleEmployee=\"J. \\\"Doe\\\"\" networkAddress=\"10.0.0.7\" operatingSystem=\"Windows\" "
              "dbms=\"\"\n"
              "CriticalityLevel 4000000000\n",
              Minidom(text));
    EXPECT_TRUE(m_trace->Lines().empty());
    // 4000000000 is above 2147483647, the largest signed 32-bit value, so a detour through a
    // signed type would show here or in the element.
    EXPECT_EQ(4000000000u, agent->GetCriticalityLevel());
    EXPECT_TRUE(agent->GetCollectSchedule()->m_saveLogCopy);
    EXPECT_EQ(10u, agent->GetProductInfo()->m_productType);

    // What the agent reported itself outweighs the store.
    SmartPtr<CZemService> const reported(new CZemService(ServerKey(kStoredServer), AgentKey(kAgent2), false));
    // The last argument marks the product info as reported by the agent. With true, the stored OS
    // type 10 is ignored and 0x100 stays; with false, as in the test of wrong agent values, 10
    // takes its place.
    reported->SetProductInfo(SmartPtr<CZemService::CProductInfo>(new CZemService::CProductInfo(1, 2, 0, 0x100, 0, true)));
    EXPECT_EQ("", Minidom(helper.ParseProperties(reported, m_provider, Properties(m_agents, kAgent2))));
    EXPECT_EQ(0x100u, reported->GetProductInfo()->m_productType);
}

// ---------------------------------------------------------------------------
// Property lists made in memory.

// Fails the lookup of the object model with something that is no exception
// of ours.
class CFailingModelProvider : public CLocatorProvider {
public:
    using CLocatorProvider::CLocatorProvider;
    // Only the lookup of the model service fails; other lookups go on to the locator. The int
    // thrown has no exception class as a base, so only a catch-all handler can take it.
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        if (std::string(type.GetRawName()) == typeid(VelixServer::IRixService).name())
            throw 42;
        return CLocatorProvider::Get(type);
    }
};

// Needs no directory: the property lists are written out in the tests and handed straight to the
// helper. The fake server info decides whether container names may appear in the trace.
class StoredProperties : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_info));
        // Names start out visible; DirectoryContainers switches this for each of its cases.
        m_info->HideNames(false);
    }

    void FreshTrace()
    {
        m_trace = SmartPtr<CTraceLines>(new CTraceLines());
        m_locator->Remove(typeid(qe::ITraceService));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
    }

    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<CServerInfoFake> m_info{new CServerInfoFake()};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CHalcyra> m_server{new CHalcyra(Rix::g_NullKey, ServerKey(kStoredServer))};
};

TEST_F(StoredProperties, ServerEdgeCases)
{
    // Descriptor and policy container are put into the server before each case. Finding the same
    // pointers afterwards proves that a property was skipped, which equal contents would not.
    SmartPtr<CHalcyra::ByteBox> const descriptor(new CHalcyra::ByteBox(Bytes{1, 2, 3}));
    SmartPtr<VelixServer::CZemPolicyContainer> const policies(new VelixServer::CZemPolicyContainer());
    // A case names the child elements and the failed trace labels it expects, both in order, and
    // its check then looks at the server and at the document root.
    struct Case {
        char const* what;
        Yarrick2::PropertyList properties;
        std::vector<std::wstring> elements;
        std::vector<std::wstring> failed;
        std::function<void(CHalcyra&, xml::pnode const&)> check;
    };
    // Trace labels are not the stored names: ZemObjectCollectSchedule is reported as
    // CollectEventLogSchedule, ZemObjectHttpTransportSetting as HttpTransportSettings and
    // ZemPolicyList as PolicyList. The expected failures use the labels.
    std::vector<Case> const cases = {
        {"no names of the table", {{L"ZemLocale", _value_t(std::wstring(L"x"))}, {L"Unknown", _value_t(1)}}, {}, {},
         [&](CHalcyra& s, xml::pnode const&) { EXPECT_EQ(descriptor.get(), s.GetSecurityDescriptor().get()); }},
        {"a name twice",
         {{L"ServerFlags", _value_t(1)},
          {L"ArchiveSchedule", _value_t(std::wstring(L"<A scheduleType=\"None\"/>"))},
          {L"ServerFlags", _value_t(2)},
          {L"ArchiveSchedule", _value_t(std::wstring(L"<B scheduleType=\"None\" takeLogLogin=\"true\"/>"))}},
         {L"ServerFlags", L"A", L"ServerFlags", L"B"},
         {},
         [](CHalcyra& s, xml::pnode const& root) {
             // Both schedules are appended under their own root names, A and B, but the server
             // keeps the last one. Only B sets takeLogLogin.
             EXPECT_TRUE(s.GetBackupSchedule()->m_takeLogLogin);
             // XPath counts from 1, so this is the second element, with the value 2.
             EXPECT_EQ(L"2", root.get_node(L"ServerFlags[2]").get_text().wstr());
         }},
        {"a null transport box is the default profile",
         {{L"ZemObjectHttpTransportSetting", _value_t(SmartPtr<CParseConfigurationHelper::TransportBox>())}},
         {L"TransportSettings"},
         {},
         [](CHalcyra&, xml::pnode const& root) {
             std::wstring values;
             xml::pnodelist children = root.get_node(L"TransportSettings").children();
             for (xml::pnode c = children.nextnode(); c.valid(); c = children.nextnode())
                 values += c.get_text().wstr() + L" ";
             // In document order these are the resolve, send and receive timeouts, the buffer
             // size, the polling and response timeouts, the connect timeout, and the block size
             // and block timeout.
             EXPECT_EQ(L"60 60 300 1024 180 60 60 1024 60 ", values);
         }},
        {"a null descriptor replaces the server's, an empty certificate changes nothing",
         {{L"SecurityDescriptor", _value_t(SmartPtr<CHalcyra::ByteBox>())},
          {L"ServerCertificate", Box(Bytes{})},
          {L"ServerCertificate", _value_t(SmartPtr<CHalcyra::ByteBox>())}},
         {},
         {},
         [](CHalcyra& s, xml::pnode const&) { EXPECT_FALSE(s.GetSecurityDescriptor()); }},
        {"values of the wrong type are traced and skipped",
         {{L"SecurityDescriptor", _value_t(std::wstring(L"text"))},
          {L"ServerFlags", _value_t(std::wstring(L"5"))},
          {L"ZemObjectCollectSchedule", Box(Bytes{1})},
          {L"ZemObjectHttpTransportSetting", _value_t()},
          {L"PolicyLink", _value_t(SmartPtr<Yarrick2::CObjectContainer<Yarrick2::TextList>>())},
          {L"ZemPolicyList", Box(Bytes{})},
          {L"ServerUAFilter", _value_t(std::wstring(L"<UAFilter enable=\"true\"><Rules><Rule/></Rules></UAFilter>"))},
          {L"MailSettings", _value_t(std::wstring(L"<Mail/>"))},
          {L"ServerFlags", _value_t(9)}},
         {L"ServerFlags"},
         {L"SecurityDescriptor", L"ServerFlags", L"CollectEventLogSchedule", L"HttpTransportSettings", L"PolicyLink",
          L"PolicyList", L"ServerUAFilter", L"MailSettings"},
         [&](CHalcyra& s, xml::pnode const& root) {
             EXPECT_EQ(descriptor.get(), s.GetSecurityDescriptor().get());
             // A value of the wrong type never reaches the schedule parser, so the server gets no
             // schedule at all. A text that can't be read would have given it the default one.
             EXPECT_FALSE(s.GetCollectSchedule());
             EXPECT_EQ(policies.get(), s.GetPolicyContainer().get());
             // The text "5" is refused and the number 9 after it is accepted, so one failure
             // doesn't end the walk over the list or block a later value of the same name.
             EXPECT_EQ(L"9", root.get_node(L"ServerFlags").get_text().wstr());
         }},
        {"a null policy list changes nothing",
         {{L"ZemPolicyList", _value_t(SmartPtr<Yarrick2::CObjectContainer<Yarrick2::PolicyTemplateList>>())}},
         {},
         {},
         [&](CHalcyra& s, xml::pnode const&) { EXPECT_EQ(policies.get(), s.GetPolicyContainer().get()); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        FreshTrace();
        // A new server per case keeps the changes of one case out of the next. The collect
        // schedule starts out null, which the wrong-type case relies on.
        SmartPtr<CHalcyra> const server(new CHalcyra(Rix::g_NullKey, ServerKey(kStoredServer)));
        server->SetSecurityDescriptor(descriptor);
        server->SetPolicyContainer(policies);
        CParseConfigurationHelper helper;
        std::wstring const text = helper.ParseProperties(server, m_provider, c.properties, false);
        EXPECT_EQ(c.elements, ChildNames(text));
        EXPECT_EQ(c.failed, FailedLabels(m_trace->Lines(), kStoredServer));
        xml::pdocument const document(text.c_str());
        // The document is a local that lives through the check, because the nodes passed in belong
        // to it.
        c.check(*server, document.get_root());
    }
}

TEST_F(StoredProperties, AnExceptionOfNoKnownKindIsTracedAsUnhandled)
{
    SmartPtr<qe::IServiceProvider> const provider(new CFailingModelProvider(m_locator));
    CParseConfigurationHelper helper;
    // Storing the policy link needs the model and so meets the thrown int, while the flags after
    // it don't. Their element shows that even an unknown exception ends only the property that
    // raised it.
    std::wstring const text = helper.ParseProperties(
        m_server, provider,
        {{L"PolicyLink", Box(Yarrick2::TextList{L"l"})}, {L"ServerFlags", _value_t(3)}}, false);
    EXPECT_EQ(std::vector<std::wstring>{L"ServerFlags"}, ChildNames(text));
    EXPECT_EQ(std::vector<std::wstring>{L"unhandled PolicyLink"}, FailedLabels(m_trace->Lines(), kStoredServer));
}

TEST_F(StoredProperties, AgentValuesOfTheWrongTypeAndTheOsType)
{
    SmartPtr<CZemService> const agent(new CZemService(ServerKey(kStoredServer), AgentKey(kStoredAgent), false));
    // The false at the end means that the agent hasn't reported this itself, so the stored OS type
    // may replace it.
    SmartPtr<CZemService::CProductInfo> const info(new CZemService::CProductInfo(7, 8, 0, 0x100, 0, false));
    agent->SetProductInfo(info);
    CParseConfigurationHelper helper;
    // Here a null box is a failure, unlike the null transport box, which stands for the default
    // profile. The level fails first as text and then succeeds as a number, so one label is traced
    // and one element written.
    std::wstring const text = helper.ParseProperties(
        agent, m_provider,
        {{L"ServiceVtComputerInfo", _value_t(SmartPtr<CZemService::ComputerInfoBox>())},
         {L"ServiceVtComputerCriticalityLevel", _value_t(std::wstring(L"3"))},
         // Server properties mean nothing for an agent.
         {L"ServerFlags", _value_t(1)},
         {L"ServiceVtComputerOsType", _value_t(ULONG(10))},
         {L"ServiceVtComputerCriticalityLevel", _value_t(ULONG(3))}});
    EXPECT_EQ(std::vector<std::wstring>{L"CriticalityLevel"}, ChildNames(text));
    EXPECT_EQ((std::vector<std::wstring>{L"VtComputerInfo", L"CriticalityLevel"}),
              FailedLabels(m_trace->Lines(), kStoredAgent));
    EXPECT_EQ(3u, agent->GetCriticalityLevel());
    // A new record: the one shared before keeps its values.
    EXPECT_EQ(10u, agent->GetProductInfo()->m_productType);
    EXPECT_EQ(7u, agent->GetProductInfo()->m_build);
    EXPECT_EQ(0x100u, info->m_productType);
}

TEST_F(StoredProperties, PoliciesOfServersAndContainers)
{
    using Templates = Yarrick2::PolicyTemplateList;
    // An empty current means an owner without a container. replaced says that the owner holds
    // another container object afterwards, policiesChanged that a policy came or went; a new
    // version of the same policy sets the first but not the second.
    struct Case {
        char const* what;
        std::optional<Templates> current;
        Templates stored;
        bool created;
        bool replaced;
        bool policiesChanged;
        bool changedFlag = false;
    };
    Templates const one = {PolicyTemplateOf(L"{a}", 1)};
    // From {a} version 1 to version 2 the container is rebuilt, yet the set of policies counts as
    // unchanged. From {a} to {b} one policy goes and another comes, so both marks are set. An
    // owner being created always gets a new container, even for an empty list.
    std::vector<Case> const cases = {
        {"stable and equal", one, one, false, false, false},
        {"only the version differs", one, {PolicyTemplateOf(L"{a}", 2)}, false, true, false},
        {"a new guid for the same key", one, {PolicyTemplateOf(L"{b}", 1)}, false, true, true},
        {"one policy more",
         one,
         {PolicyTemplateOf(L"{a}", 1), PolicyTemplateOf(L"{b}", 1, 1, L"Antivirus")},
         false,
         true,
         true},
        {"one policy fewer", Templates{PolicyTemplateOf(L"{a}", 1), PolicyTemplateOf(L"{b}", 1, 1, L"Antivirus")}, one,
         false, true, true},
        {"a model policy marked changed", one, one, false, true, false, true},
        {"created with policies", std::nullopt, one, true, true, true},
        {"created and equal", one, one, true, true, false},
        {"created without policies", std::nullopt, {}, true, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<VelixServer::CZemPolicyContainer> before;
        if (c.current) {
            before = SmartPtr<VelixServer::CZemPolicyContainer>(new VelixServer::CZemPolicyContainer(*c.current));
            // The mark on a policy in the model forces a new container although the stored
            // templates are equal to the current ones.
            if (c.changedFlag)
                before->begin()->second->m_changed = true;
        }

        SmartPtr<CHalcyra> const server(new CHalcyra(Rix::g_NullKey, ServerKey(kStoredServer)));
        server->SetPolicyContainer(before);
        CParseConfigurationHelper helper;
        helper.ParseProperties(server, m_provider, {{L"ZemPolicyList", Box(c.stored)}}, c.created);
        // With no container before, the old pointer is null, so even the empty list has to produce
        // a container object here.
        EXPECT_EQ(c.replaced, server->GetPolicyContainer().get() != before.get());
        EXPECT_EQ(c.stored.size(), server->GetPolicyContainer()->GetPolicies().size());
        EXPECT_EQ(c.policiesChanged, helper.m_policiesChanged);
        CParseConfigurationHelper::PolicyOwners expected;
        // Only owners that existed before are listed as changed. A created one gets its container
        // without an entry.
        if (c.replaced && !c.created)
            expected.emplace_back(L"ZEM", kStoredServer);
        EXPECT_EQ(expected, helper.m_changedPolicyOwners);

        Yarrick2::CContainerInfo record;
        record.id = {L"{C0FFEE00-0000-4000-8000-00000000000A}", 2};
        // The second half runs the same case for a directory container. It takes a helper of its
        // own, since the marks set for the server would carry over.
        CParseConfigurationHelper containers;
        SmartPtr<VelixServer::CAdObject> const container = CParseConfigurationHelper::CreateAdObject(m_provider, record);
        // The container given to the server is used again as the starting point. That works only
        // because a change puts a new container in place and leaves the old one as it was.
        container->SetPolicyContainer(before);
        containers.SetContainerPolicies(container, c.stored, c.created);
        EXPECT_EQ(c.replaced, container->GetPolicyContainer().get() != before.get());
        EXPECT_EQ(c.policiesChanged, containers.m_policiesChanged);
        expected.clear();
        // The record's id is in upper case, but the owner is listed under the lower-case id of the
        // object's key, with OU for kind 2.
        if (c.replaced && !c.created)
            expected.emplace_back(L"OU", L"{c0ffee00-0000-4000-8000-00000000000a}");
        EXPECT_EQ(expected, containers.m_changedPolicyOwners);
    }

    // Once a policy came or went, the load says so to its end.
    CParseConfigurationHelper helper;
    // The first comparison, against no container, reports a difference and sets the mark. The
    // second finds nothing to report and must not clear it.
    EXPECT_FALSE(helper.ComparePolicies(nullptr, one).empty());
    EXPECT_TRUE(helper.ComparePolicies(SmartPtr<VelixServer::CZemPolicyContainer>(
                                           new VelixServer::CZemPolicyContainer(one)),
                                       one)
                    .empty());
    EXPECT_TRUE(helper.m_policiesChanged);
}

TEST_F(StoredProperties, DirectoryContainers)
{
    std::wstring const id = L"{AB000000-0000-4000-8000-0000000000CD}";
    // A null parentType stands for the null key, and a null cycleName for a trace that stays
    // empty.
    struct Case {
        char const* what;
        Yarrick2::CContainerId parent;
        bool hide;
        // Null for the null key; "throws" when the parent's kind is refused.
        wchar_t const* parentType;
        wchar_t const* cycleName;
    };
    // Kind 1 gives a DC key, kind 2 an OU key, and kind 5 is refused. In the last case the parent
    // has the container's id but kind 1 where the container has 2, so a cycle is recognised by the
    // id alone.
    std::vector<Case> const cases = {
        {"no parent", {}, false, nullptr, nullptr},
        {"a domain parent", {L"{DD000000-0000-4000-8000-0000000000EE}", 1}, false, L"DC", nullptr},
        {"an organisational unit parent", {L"{DD000000-0000-4000-8000-0000000000EE}", 2}, false, L"OU", nullptr},
        {"a parent of no known kind", {L"{DD000000-0000-4000-8000-0000000000EE}", 5}, false, L"throws", nullptr},
        {"its own parent", {id, 2}, false, nullptr, L"Sales"},
        {"its own parent, names hidden", {id, 1}, true, nullptr, L"*****"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        FreshTrace();
        m_info->HideNames(c.hide);
        Yarrick2::CContainerInfo record;
        record.id = {id, 2};
        record.parentId = c.parent;
        record.name = L"Sales";
        if (c.parentType && std::wstring(c.parentType) == L"throws") {
            // Making the object needs the parent key, so the refusal must come through both
            // functions. No object exists afterwards, hence the jump to the next case.
            EXPECT_THROW(CParseConfigurationHelper::CreateAdObjectParentKey(m_provider, record),
                         qe::Guard::CArgumentException);
            EXPECT_THROW(CParseConfigurationHelper::CreateAdObject(m_provider, record), qe::Guard::CArgumentException);
            continue;
        }
        // The record gives the parent's id in upper case; the key must hold it in lower case, or
        // it would not equal the parent's own key.
        Rix::CObjectKey const expected =
            c.parentType ? Rix::MakeObjectKey(L"ActiveDirectory", c.parentType, L"{dd000000-0000-4000-8000-0000000000ee}")
                         : Rix::g_NullKey;
        EXPECT_EQ(expected, CParseConfigurationHelper::CreateAdObjectParentKey(m_provider, record));
        // Taken before CreateAdObject runs, so the count below covers the direct call alone.
        Lines const lines = m_trace->Lines();
        if (c.cycleName) {
            // A container that is its own parent is traced once and then placed under the null
            // key, so the load goes on. The trace masks a hidden name but still gives the id, in
            // the case the record had.
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(0, lines[0].first);
            EXPECT_EQ(L"[VelixServer::CParseConfigurationHelper::CreateAdObjectParentKey] Ad container cycling "
                      L"detected: " + std::wstring(c.cycleName) + L", Id: " + id,
                      lines[0].second);
        } else {
            EXPECT_TRUE(lines.empty());
        }

        SmartPtr<VelixServer::CAdObject> const container = CParseConfigurationHelper::CreateAdObject(m_provider, record);
        // The record's kind picks the class as well as the key's type: 2 makes an organisational
        // unit, and 1 makes a domain further down.
        EXPECT_TRUE(dynamic_cast<VelixServer::CAdOrganizationUnit*>(container.get()));
        EXPECT_EQ(expected, container->GetParentKey());
        EXPECT_EQ(Rix::MakeObjectKey(L"ActiveDirectory", L"OU", strlower(id)), container->GetKey());
    }

    Yarrick2::CContainerInfo domain;
    domain.id = {id, 1};
    EXPECT_TRUE(dynamic_cast<VelixServer::CAdDomain*>(CParseConfigurationHelper::CreateAdObject(m_provider, domain).get()));
    for (std::uint32_t kind : {0u, 3u}) {
        domain.id.kind = kind;
        // Caught by hand instead of with EXPECT_THROW, because the argument name and the
        // description inside the exception are checked too.
        try {
            CParseConfigurationHelper::CreateAdObject(m_provider, domain);
            ADD_FAILURE() << "kind " << kind << " made an object";
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_EQ(L"ContainerType", e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ(LoadText(VelixServer::msg::ContainerKindUnknown), e.get_value("Description").as_wstring());
        }
    }
    // The text for a kind is a mere lookup: kind 0 reads as UNKNOWN here, though CreateAdObject
    // refuses it.
    EXPECT_EQ(L"UNKNOWN", CParseConfigurationHelper::AdContainerTypeText(0));
}

TEST_F(StoredProperties, SchedulesNeverFail)
{
    // appended tells whether the schedule's element was copied under the parent, saveLogCopy what
    // the returned object says.
    struct Case {
        char const* what;
        std::wstring text;
        bool appended;
        bool saveLogCopy;
    };
    std::vector<Case> const cases = {
        {"empty", L"", false, false},
        {"not a document", L"<Schedule", false, false},
        {"a schedule", L"<S scheduleType=\"None\" saveLogCopy=\"1\"/>", true, true},
        // A periodic schedule without its period raises while it is read.
        {"one that does not read", L"<S scheduleType=\"Periodic\" saveLogCopy=\"1\"/>", false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        xml::pdocument document;
        xml::pnode parent = document << xml::element(L"Properties");
        // The result is an object for every text, so callers can store it without a null check.
        // What tells a failure apart is that the parent gets no child.
        SmartPtr<VelixServer::CSchedule> const schedule = CParseConfigurationHelper::ParseSchedule(c.text, parent);
        ASSERT_TRUE(schedule);
        // The periodic text sets saveLogCopy to 1, yet false is expected: a schedule that fails
        // halfway is given up whole for the default, and its element is not appended either.
        EXPECT_EQ(c.saveLogCopy, schedule->m_saveLogCopy);
        EXPECT_TRUE(schedule->m_items.empty());
        EXPECT_EQ(c.appended ? 1 : 0, parent.children().length());
    }
}

} // namespace
