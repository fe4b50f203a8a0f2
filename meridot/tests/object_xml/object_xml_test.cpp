// The object XML of agents, servers and directory containers: golden files
// of a default and a full agent, the answering server and a container, the
// section mask case by case, the patch reader on what the writer and Python
// wrote, and the agent's lock held across a whole write while another
// thread changes the agent.

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "golden_files.h"
#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot_test_support.h"
#include "outside_tools.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace {

using VelixServer::CActivityHelper;
using VelixServer::CComponent;
using VelixServer::CHalcyra;
using VelixServer::CSecuritySubsystem;
using VelixServer::CSecuritySubsystemInfo;
using VelixServer::CUserSessions;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using VelixServer::EObjectSection;
using Errors = std::list<CActivityHelper::EXmlParsingError>;

constexpr wchar_t kNs[] = L" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"";

// A fresh document with its ZemObjects root, so the output of one write cannot mix with that of
// another.
struct Document {
    Document() { root = document << xml::element(L"ZemObjects"); }
    xml::pdocument document;
    xml::pnode root;
    // The one element written under the root.
    xml::pnode Object() const { return root.children().item(0); }
};

// Lets the tests give sections as plain numbers, including combinations and bits that do not apply
// to the object being written.
EObjectSection Mask(std::uint32_t bits) { return static_cast<EObjectSection>(bits); }

// Serves both as the parent of the agents and as the key of the answering server, so the agent's
// parentId and the server's id are the same text.
Rix::CObjectKey const kXmlServerKey = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-41-42-43-1000");

// Without a parent the agent gets the null key, which the header writes as an empty parentId.
SmartPtr<CZemService> NewAgent(bool withParent = true, bool isLinux = false)
{
    return SmartPtr<CZemService>(new CZemService(withParent ? kXmlServerKey : Rix::g_NullKey,
                                                 Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-41-42-43-1001"),
                                                 isLinux));
}

// The fixture keeps its own pointers to the trace and server info fakes it registers, so a test
// can read the trace lines and switch the hiding of names while the writer reaches the same
// objects through m_provider.
class ObjectXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        meridot_test::RegisterXmlFactories();
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
    }

    // The agent's element as text, and the error list the writer left.
    std::wstring Written(SmartPtr<CZemService> const& agent, std::uint32_t mask, Errors* errors = nullptr)
    {
        Document d;
        // The list starts with an entry so that the writer is given one that is not empty, as in
        // the golden file test.
        Errors own{CActivityHelper::XmlParsingErrorObject};
        CActivityHelper::SaveService(m_provider, d.root, agent, Mask(mask), errors ? *errors : own, {});
        return d.Object().get_xml_text();
    }

    // Everything an agent reports, with a stored document of each kind that
    // does not parse.
    static SmartPtr<CZemService> FullAgent()
    {
        SmartPtr<CZemService> const agent = NewAgent();
        agent->SetHostName(L"ws-17.alpha.test");
        agent->SetSecurityDomainId(L"{D0000000-0000-4000-8000-000000000001}");
        // The character U+2028, a line separator, is put into the path, the container and the LDAP
        // path. The mask test shows that the path is written with a question mark in its place,
        // while the container keeps it.
        agent->SetADPath(L"CN=WS-17\x2028,OU=Sales,DC=alpha,DC=test");
        agent->SetADContainer(L"OU=Sales\x2028");
        agent->SetLDAPPath(L"LDAP://dc1.alpha.test/CN=WS-17\x2028,OU=Sales,DC=alpha,DC=test");
        agent->SetUserAccountControl(4096);
        agent->SetIsDC(true);
        agent->SetProperties(L"<Properties><Inventory serial=\"X1\"/></Properties>");
        agent->SetCriticalityLevel(3);
        agent->SetMajorVersion(5);
        agent->SetMinorVersion(2);
        agent->SetUaMarker(77);
        agent->SetLastActivity(_time_t(1700000000));

        CZemService::CState state;
        state.m_session = 1;
        state.m_lock = true;
        state.m_lockReason = 4;
        state.m_functionCheck = false;
        state.m_functionCheckReason = 9;
        state.m_productEnabled = true;
        state.m_alarmFilter = true;
        // One mode is 0 and the other -1, so the golden file covers both a zero and a negative
        // mode.
        state.m_ginaMode = 0;
        state.m_authenticationMode = -1;
        state.m_teReady = L"ready";
        // Holds the characters XML has to escape, while the description below is set but empty.
        state.m_teReadyDescription = L"TE <ok> & \"fine\"";
        state.m_sandReady = L"notReady";
        state.m_sandReadyDescription = L"";
        // State, sessions, subsystems and hardware note get the markers 11, 12, 13 and 14, so a
        // marker written to the wrong section shows up in the golden file.
        agent->SetState(state, 11, CZemService::SenderMarker);

        SmartPtr<CZemObject::CUaCounters> const counters(new CZemObject::CUaCounters);
        // The keys are given out of order and one count is zero, so both cases go into the golden
        // file.
        counters->m_counts = {{3, 12}, {1, 0}};
        agent->SetUaCounters(counters);

        SmartPtr<CUserSessions> const sessions(new CUserSessions);
        CUserSessions::CUserSession console;
        console.m_userName = L"ALPHA\\anna";
        console.m_userSID = L"S-1-5-21-41-42-43-2001";
        console.m_id = L"1";
        sessions->Add(console);
        // Differs from the console session in being not interactive and having a remote address,
        // an integrity level and administrator rights, so the optional values are seen both set
        // and left at their defaults.
        CUserSessions::CUserSession terminal;
        terminal.m_interactive = false;
        terminal.m_remoteIP = L"10.0.0.7";
        terminal.m_userName = L"ALPHA\\bert";
        terminal.m_userSID = L"S-1-5-21-41-42-43-2002";
        terminal.m_integrityPresent = true;
        terminal.m_mandatLevel = L"High";
        terminal.m_isLocalAdmin = true;
        sessions->Add(terminal);
        agent->SetUserSessions(sessions, 12, CZemService::SenderMarker);

        // The second argument is 0, yet the mask test expects version 327682, which is 5 * 65536 +
        // 2: the major and minor version set right after this. The build 1234, the flags 7 and 2
        // and the type 0x100 appear there as given.
        SmartPtr<CZemObject::CProductInfo> const product(new CZemObject::CProductInfo(1234, 0, 7, 0x100, 2, true));
        agent->SetProductInfo(product);
        agent->SetMajorVersion(5);
        agent->SetMinorVersion(2);

        SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo);
        // The first number is the build and the second the version, the reverse of the order in
        // which the elements are written.
        patches->m_patches.insert({0x00030004, 0x00050002, L"Driver update", L"Critical"});
        patches->m_patches.insert({0x00010000, 0x00050002, L"", L"Normal"});
        agent->SetPatchesInfo(patches);

        SmartPtr<CSecuritySubsystemInfo> const info(new CSecuritySubsystemInfo);
        info->AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(L"A", L"<Firewall on=\"1\"/>")));
        // The broken document sits between two good ones, so a writer that stopped at the first
        // failure would lose C.
        info->AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(L"B", L"<Broken>")));
        info->AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(L"C", L"<Antivirus><Db v=\"2\"/></Antivirus>")));
        SmartPtr<CComponent> const component(new CComponent(L"Guard", L"5.2.1", L"installed"));
        component->m_rebootRequired = true;
        // State a does not parse and state b does, so one State element is expected for this
        // component.
        component->m_states[L"a"] = SmartPtr<CComponent::CState>(new CComponent::CState({L"a", L"<Bad"}));
        component->m_states[L"b"] = SmartPtr<CComponent::CState>(new CComponent::CState({L"b", L"<Running since=\"x\"/>"}));
        info->AddComponent(component);
        // This component gets no states, the case in which the writer reports its current state as
        // undefined.
        info->AddComponent(SmartPtr<CComponent>(new CComponent(L"Idle", L"1.0", L"removed")));
        agent->SetSecuritySubsystemInfo(info, 13, CZemService::SenderMarker);

        agent->SetHWConfigurationChange(L"USB disk added", 14, CZemService::SenderMarker);
        agent->GetPolicyManager()->SetPolicy(L"a", L"<Policies><Policy type=\"Firewall\"/></Policies>", 5, 1);
        // The text breaks off inside a tag. It is the source of the policy error that the full
        // agent is expected to report.
        agent->GetPolicyManager()->SetPolicy(L"b", L"<Policies><Policy", 6, 1);
        return agent;
    }

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    // Built from m_locator, which therefore has to be declared first. Services added later in
    // SetUp are still found because the provider was given the locator itself.
    SmartPtr<qe::IServiceProvider> m_provider{new meridot_test::CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_lines{new meridot_test::CTraceLines};
    SmartPtr<meridot_test::CServerInfoFake> m_server{new meridot_test::CServerInfoFake};
};

TEST_F(ObjectXml, DefaultAndFullAgentsMatchTheirGoldenFiles)
{
    // A default agent: every section but the stored Properties document,
    // which an agent that never reported has not got.
    {
        Document d;
        // The list already holds an entry and must come back empty: the writer clears old errors
        // instead of adding to them.
        Errors errors{CActivityHelper::XmlParsingErrorPolicies};
        // 0xFFFD is 0xFFFF without 0x2, the bit that asks for the stored Properties text.
        CActivityHelper::SaveService(m_provider, d.root, NewAgent(false), Mask(0xFFFD), errors, {});
        EXPECT_TRUE(errors.empty());
        meridot_test::ExpectGolden(d.document, "agent_default.xml");
    }
    {
        Document d;
        // The stale object error has to vanish and the policy error may appear just once, so the
        // list is rebuilt by the call. The subsystem error comes first in the result.
        Errors errors{CActivityHelper::XmlParsingErrorObject, CActivityHelper::XmlParsingErrorPolicies};
        CActivityHelper::SaveService(m_provider, d.root, FullAgent(), Mask(0xFFFF), errors, {});
        EXPECT_EQ((Errors{CActivityHelper::XmlParsingErrorSecuritySubsystemInfo, CActivityHelper::XmlParsingErrorPolicies}),
                  errors);
        meridot_test::ExpectGolden(d.document, "agent_full.xml");
    }
    for (char const* name : {"agent_default.xml", "agent_full.xml"})
        meridot_test::CheckGoldenFile(name);
}

TEST_F(ObjectXml, TheMaskChoosesTheAgentsSections)
{
    SmartPtr<CZemService> const agent = FullAgent();
    // What remains with no header bit set: id, class and type are written for any mask, while
    // parentId and the directory attributes need 0x1.
    std::wstring const shortHeader = L"<ZemObject id=\"S-1-5-21-41-42-43-1001\" class=\"Service\" type=\"Vantorel\"";
    std::wstring const properties = L"<Properties><Inventory serial=\"X1\"/></Properties>";
    // With 0x8000 alone a Properties element is built around the criticality level 3. With 0x2 as
    // well, the stored text is written as it is and the level does not appear. In the Version case
    // 327682 is 5 * 65536 + 2, and productType 256 is the 0x100 of FullAgent.
    struct Case {
        std::uint32_t mask;
        std::wstring expected;
    } const cases[] = {
        {0, shortHeader + L"/>"},
        // Bits of servers only add nothing to an agent.
        {0x800 | 0x1000 | 0x4000, shortHeader + L"/>"},
        {0x2 | 0x8000, shortHeader + L">" + properties + L"</ZemObject>"},
        {0x8000, shortHeader +
                     L"><Properties><CriticalityLevel dt:dt=\"int\">3</CriticalityLevel></Properties></ZemObject>"},
        {0x40, shortHeader + L"><ProductVersion major=\"5\" minor=\"2\" OStype=\"Windows\"/></ZemObject>"},
        {0x400, shortHeader + L"><HWChangeConfiguration value=\"USB disk added\" timeMarker=\"14\"/></ZemObject>"},
        {0x20, shortHeader + L"><Version build=\"1234\" version=\"327682\" versionFlags=\"7\" productType=\"256\" "
                             L"productFlags=\"2\"/></ZemObject>"},
    };
    // The mask is streamed in hexadecimal, as the table gives it, so a failing case can be found
    // by its number.
    for (Case const& c : cases)
        EXPECT_EQ(c.expected, Written(agent, c.mask)) << std::hex << c.mask;

    // The full header alone has no child.
    Document d;
    Errors errors;
    CActivityHelper::SaveService(m_provider, d.root, agent, Mask(0x1), errors, {});
    // The full header adds attributes and no elements, so even a complete agent has no child here.
    EXPECT_EQ(0, d.Object().children().length());
    EXPECT_EQ(L"S-1-5-21-41-42-43-1000", d.Object().get_attribute(L"parentId").get_text().wstr());
    // The stored path has U+2028 after WS-17, which comes out as a question mark.
    EXPECT_EQ(L"CN=WS-17?,OU=Sales,DC=alpha,DC=test", d.Object().get_attribute(L"ADPath").get_text().wstr());
    // The container is written as held.
    EXPECT_EQ(L"OU=Sales\x2028", d.Object().get_attribute(L"ADContainer").get_text().wstr());
}

TEST_F(ObjectXml, AgentValuesAtTheirEdges)
{
    // No parent and the Linux flag, the opposite of the defaults of NewAgent.
    SmartPtr<CZemService> const agent = NewAgent(false, true);
    Document d;
    // The header call returns the new ZemObject element, and the section writers below are called
    // on it one by one, without SaveService and its mask.
    xml::pnode header = CActivityHelper::SaveHeader(d.root, agent);
    EXPECT_EQ(L"", header.get_attribute(L"parentId").get_text().wstr());
    CActivityHelper::SaveProductVersion(header, agent);
    EXPECT_EQ(L"Linux", (header >> xml::node(L"ProductVersion")).get_attribute(L"OStype").get_text().wstr());

    // Modes of 0 are written; the hardware note may be empty.
    CZemService::CState state;
    state.m_ginaMode = 0;
    state.m_authenticationMode = 0;
    agent->SetState(state, 0, CZemService::SenderMarker);
    CActivityHelper::SaveState(header, agent);
    xml::pnode const written = header >> xml::node(L"State");
    EXPECT_EQ(L"0", written.get_attribute(L"ginaMode").get_text().wstr());
    EXPECT_EQ(L"0", written.get_attribute(L"authenticationMode").get_text().wstr());
    CActivityHelper::SaveHWConfigurationChange(header, agent);
    // No hardware note was ever set on this agent, yet the element is written, with an empty value
    // and marker 0.
    EXPECT_EQ(L"<HWChangeConfiguration value=\"\" timeMarker=\"0\"/>",
              (header >> xml::node(L"HWChangeConfiguration")).get_xml_text());

    // An agent without subsystems or components: the three attributes only.
    bool failed = false;
    // The flag is how this writer reports a document that did not parse. SaveService gives its
    // caller an error list instead.
    CActivityHelper::SaveSecuritySubsystemInfo(m_provider, header, agent, failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(L"<SecuritySubsystemInfo version=\"3.0\" operation=\"new\" timeMarker=\"0\"/>",
              (header >> xml::node(L"SecuritySubsystemInfo")).get_xml_text());
    // With nothing to parse there is nothing to trace.
    EXPECT_TRUE(m_lines->Lines().empty());
}

TEST_F(ObjectXml, AnUnparsableSubsystemIsTracedWithTheSecureHostName)
{
    for (bool const hide : {false, true}) {
        m_server->HideNames(hide);
        // The trace fake is shared by both passes and keeps its lines, so each pass counts from
        // the number found here.
        std::size_t const before = m_lines->Lines().size();
        Document d;
        bool failed = false;
        // Written straight under the root, without a ZemObject, which is why the section is looked
        // up from d.root.
        CActivityHelper::SaveSecuritySubsystemInfo(m_provider, d.root, FullAgent(), failed);
        EXPECT_TRUE(failed);
        xml::pnode const section = d.root >> xml::node(L"SecuritySubsystemInfo");
        // The first and third roots in key order, then the components.
        xml::pnodelist const children = section.children();
        // Two of the three subsystem documents plus two components: B is dropped without leaving
        // an empty element behind.
        ASSERT_EQ(4, children.length());
        EXPECT_EQ(L"Firewall", children.item(0).get_name().wstr());
        EXPECT_EQ(L"Antivirus", children.item(1).get_name().wstr());
        // A state that does not parse is left out silently.
        EXPECT_EQ(1, (section >> xml::nodelist(L"Component[Name='Guard']/Data/States/State")).length());
        // The States element is there even though the component has none to list.
        EXPECT_EQ(1, (section >> xml::nodelist(L"Component[Name='Idle']/Data/States")).length());
        EXPECT_EQ(L"undefined", (section >> xml::node(L"Component[Name='Idle']/CurrentState")).get_text().wstr());

        auto const lines = m_lines->Lines();
        // Exactly two lines, an exception and then a warning, and both come from subsystem B. The
        // broken state of the Guard component would raise the count if it were traced too.
        ASSERT_EQ(before + 2, lines.size());
        EXPECT_EQ(qe::ITraceService::Exception, lines[before].first);
        EXPECT_EQ(qe::ITraceService::Warning, lines[before + 1].first);
        // With names hidden the host is masked in the message, while the subsystem name and the
        // raw XML are still given in full.
        std::wstring const host = hide ? L"*****" : L"ws-17.alpha.test";
        EXPECT_EQ(L"[VelixServer::CActivityHelper::SaveSecuritySubsystemInfo] An error occurred while parsing "
                  L"subsystem XML. Computer: " + host + L", subsystem: B, invalid xml:\n<Broken>",
                  lines[before + 1].second);
    }
}

TEST_F(ObjectXml, AStoredPropertiesTextThatDoesNotParseRaises)
{
    // An empty text counts as stored and fails to parse just like an unclosed element. An agent on
    // which SetProperties was never called is a different case.
    for (wchar_t const* text : {L"", L"<Properties>"}) {
        SmartPtr<CZemService> const agent = NewAgent();
        agent->SetProperties(text);
        Document d;
        Errors errors;
        try {
            // 0x2 requests the stored text and so causes the exception; the other two bits ask for
            // sections around it.
            CActivityHelper::SaveService(m_provider, d.root, agent, Mask(0x4 | 0x2 | 0x200), errors, {});
            // Reached when the call returns normally; without it a writer that swallowed the error
            // would pass.
            ADD_FAILURE() << "no exception";
        } catch (EGeneric const& e) {
            // Unlike broken subsystems and policies, which end up in the error list, this failure
            // leaves the call as an exception. Its recorded function and line are compared
            // exactly, so a change to either fails the test.
            EXPECT_EQ(L"VelixServer::CActivityHelper::SaveProperties", e.get_value("SourceFunction").as_wstring());
            EXPECT_EQ(1602, e.get_value("SourceLine").as_int());
        }
        // What was written before stays.
        EXPECT_EQ(1, d.Object().children().length());
    }
}

TEST(ObjectXmlPatches, WrittenPatchesReadBack)
{
    SmartPtr<CZemService> const agent = NewAgent();
    SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo);
    // The largest 32-bit value has to come out as 4294967295; going through a signed type would
    // turn it into -1.
    patches->m_patches.insert({0xFFFFFFFFu, 0x00050002, L"A <b> & c", L"Critical"});
    patches->m_patches.insert({1, 2, L"", L"Normal"});
    agent->SetPatchesInfo(patches);
    Document d;
    CActivityHelper::SavePatches(d.root, agent);
    xml::pnode const written = d.root >> xml::node(L"Patches");
    // The patch inserted second is written first, because the order is that of the set and not of
    // insertion. Version 327682 is 0x00050002 in decimal.
    EXPECT_EQ(L"<Patches><Patch><Version dt:dt=\"ui4\">2</Version><Build dt:dt=\"ui4\">1</Build>"
              L"<Description dt:dt=\"string\"/><Severity dt:dt=\"string\">Normal</Severity></Patch>"
              L"<Patch><Version dt:dt=\"ui4\">327682</Version><Build dt:dt=\"ui4\">4294967295</Build>"
              L"<Description dt:dt=\"string\">A &lt;b&gt; &amp; c</Description>"
              L"<Severity dt:dt=\"string\">Critical</Severity></Patch></Patches>",
              written.get_xml_text());
    // Compares whole sets, so build, version, description and severity all have to survive the
    // round trip, including the escaped text and the empty description.
    EXPECT_EQ(patches->m_patches, CActivityHelper::GetPatches(written)->m_patches);

    Document empty;
    // An agent without patch information must give output that reads back as an empty set and not
    // as an error.
    CActivityHelper::SavePatches(empty.root, NewAgent());
    EXPECT_TRUE(CActivityHelper::GetPatches(empty.root >> xml::node(L"Patches"))->m_patches.empty());
}

TEST(ObjectXmlPatches, PatchesAsAgentsSendThem)
{
    // Untyped values as Python's DOM writes them; the second Patch has no
    // Severity, the third repeats the first.
    std::string const script =
        "from xml.dom import minidom\n"
        "doc = minidom.Document()\n"
        "root = doc.createElement(\"Patches\")\n"
        "doc.appendChild(root)\n"
        "def patch(version, build, text, severity=None):\n"
        "    p = doc.createElement(\"Patch\")\n"
        "    values = [(\"Version\", version), (\"Build\", build), (\"Description\", text)]\n"
        "    if severity is not None:\n"
        "        values.append((\"Severity\", severity))\n"
        "    for tag, value in values:\n"
        "        e = doc.createElement(tag)\n"
        "        e.appendChild(doc.createTextNode(value))\n"
        "        p.appendChild(e)\n"
        "    root.appendChild(p)\n"
        "patch(\"327682\", \"196612\", \"Kernel fix \\u00e9\", \"Critical\")\n"
        "patch(\"1\", \"2\", \"\")\n"
        "patch(\"327682\", \"196612\", \"Kernel fix \\u00e9\", \"Critical\")\n"
        "print(doc.documentElement.toxml())\n";
    // Set by Run. It is checked before the output is parsed, and the output is shown on failure,
    // so a Python error is not mistaken for a reader error.
    int status = 0;
    std::string const output =
        quornel_test::Run(quornel_test::Python() + " -c " + quornel_test::Quoted(script), status);
    ASSERT_EQ(0, status) << output;
    // Python's output is converted from UTF-8 before parsing. The accented letter in the
    // description would show a wrong conversion.
    xml::pdocument const document(quornel_test::FromUtf8(output).c_str());
    SmartPtr<CZemObject::CPatchesInfo> const read = CActivityHelper::GetPatches(document.get_root());
    // Three patches become two entries, since the repeated one falls together with the first in
    // the set. The script passes the version first, so version 327682 and build 196612 appear here
    // as {196612, 327682}. The missing severity is read as Normal.
    std::set<CZemObject::CPatchesInfo::CPatch> const expected{{196612, 327682, L"Kernel fix \u00e9", L"Critical"},
                                                              {2, 1, L"", L"Normal"}};
    EXPECT_EQ(expected, read->m_patches);

    // A Patch lacking one of its three values fails the read.
    for (wchar_t const* missing : {L"Version", L"Build", L"Description"}) {
        // Leaves out one name per pass: without Build the text has just Version and Description,
        // each with the value 1. Severity is absent as well, but the read above shows that this
        // alone does no harm.
        std::wstring text = L"<Patches><Patch>";
        for (wchar_t const* name : {L"Version", L"Build", L"Description"})
            if (std::wstring(name) != missing)
                text += std::wstring(L"<") + name + L">1</" + name + L">";
        text += L"</Patch></Patches>";
        xml::pdocument const bad(text.c_str());
        EXPECT_ANY_THROW(CActivityHelper::GetPatches(bad.get_root())) << missing;
    }
}

TEST(ObjectXmlRecordSet, IdsJoinedByCommaAndBlank)
{
    // The objects differ only in their id, the one part of the key that the joined text shows.
    auto const object = [](wchar_t const* id) {
        return SmartPtr<Rix::CRixObject>(
            new CZemService(Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", id), false));
    };
    // The separator stands between ids: none for an empty list, none after a single id and two for
    // three ids.
    EXPECT_EQ(L"", CActivityHelper::SerializeRecordSet({}));
    EXPECT_EQ(L"S-1", CActivityHelper::SerializeRecordSet({object(L"S-1")}));
    EXPECT_EQ(L"S-1, S-2, S-3", CActivityHelper::SerializeRecordSet({object(L"S-1"), object(L"S-2"), object(L"S-3")}));
}

// The writer holds the agent's lock from its first value to its last: a
// change made under the same lock never shows half done.
TEST_F(ObjectXml, OneStateOfTheAgentPerCall)
{
    SmartPtr<CZemService> const agent = NewAgent();
    // Puts the same number n into the lock reason, the hardware note, the major version and the
    // uaMarker, so a reader can recognize a half-done change by comparing the values with one
    // another.
    auto const setAll = [&agent](ULONG n) {
        // Held across all the setters. With a lock per setter, a write could fall between two of
        // them.
        TLock const lock(*agent);
        CZemService::CState state;
        state.m_lockReason = n;
        agent->SetState(state, n, CZemService::SenderMarker);
        agent->SetHWConfigurationChange(std::to_wstring(n), n, CZemService::SenderMarker);
        agent->SetMajorVersion(n);
        agent->SetUaMarker(n);
    };
    // The readers may run before the writer's first change: start from a consistent agent.
    setAll(1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Starts at 2 because setAll(1) has already run, so the first change made by the thread
        // differs from the initial state.
        for (ULONG n = 2; !stop.load(); ++n)
            setAll(n);
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The document and the error list belong to one pass, so the agent is the data the
                // readers contend for.
                Document d;
                Errors errors;
                CActivityHelper::SaveService(m_provider, d.root, agent, Mask(0x4 | 0x8 | 0x40 | 0x400), errors, {});
                xml::pnode const object = d.Object();
                // Which n a reader meets depends on timing, so no fixed value is expected. The
                // lock reason serves as the reference for the other three sections of the same
                // document.
                std::wstring const reason = (object >> xml::node(L"State")).get_attribute(L"lockReason").get_text().wstr();
                EXPECT_EQ(reason, (object >> xml::node(L"HWChangeConfiguration")).get_attribute(L"value").get_text().wstr());
                EXPECT_EQ(reason, (object >> xml::node(L"ProductVersion")).get_attribute(L"major").get_text().wstr());
                EXPECT_EQ(reason, (object >> xml::node(L"Statistics")).get_attribute(L"uaMarker").get_text().wstr());
            }
        });
    for (std::thread& t : readers)
        t.join();
    // Set after the readers have finished, so that changes go on during their writes. The writer
    // must then be joined, since destroying a thread that is still joinable ends the program.
    stop = true;
    writer.join();
}

// Servers.

SmartPtr<VelixServer::CZemPolicyContainer> GroupPolicies()
{
    // One policy with two documents. At reference detail it gives two Policies elements with the
    // same guid, one for each document.
    SmartPtr<VelixServer::CZemPolicyContainer> const container(new VelixServer::CZemPolicyContainer());
    SmartPtr<VelixServer::CZemPolicy> const policy(new VelixServer::CZemPolicy());
    policy->m_guid = L"{G1}";
    policy->m_revision = 1;
    policy->m_version = 3;
    // The two documents hold policies of different types, so a type list such as the one with
    // Basic, used for the directory container, can tell them apart.
    policy->m_content = L"<Policies><Policy type=\"Basic\"/></Policies>";
    policy->m_extendedContent = L"<Policies><Policy type=\"Dacs\"/></Policies>";
    container->Add(policy);
    return container;
}

SmartPtr<CHalcyra> AnsweringServer()
{
    // The server has no parent, so its key is built on the null key.
    SmartPtr<CHalcyra> const server(new CHalcyra(Rix::g_NullKey, kXmlServerKey));
    server->SetHostName(L"srv.alpha.test");
    server->SetSecurityDomainId(L"{D0000000-0000-4000-8000-000000000001}");
    server->SetADPath(L"CN=SRV,CN=Computers,DC=alpha,DC=test");
    server->SetADContainer(L"CN=Computers");
    // Here U+2028 stands in the LDAP path alone; the directory path and the container are plain.
    server->SetLDAPPath(L"LDAP://dc1.alpha.test/CN=SRV\x2028,CN=Computers,DC=alpha,DC=test");
    server->SetUserAccountControl(532480);
    server->SetLdsSsl(true);
    server->SetState(CHalcyra::On);
    server->SetServerHealth(false);
    server->SetServerHealthReason(L"Disk almost full");
    server->SetDbState(CHalcyra::DbState::DBFull, L"No space left");
    // The version pair is set after the product info here too, and the Version element reads
    // 327681, which is 5 * 65536 + 1. The type 0x100 is not written for a server, unlike for an
    // agent.
    server->SetProductInfo(SmartPtr<CZemObject::CProductInfo>(new CZemObject::CProductInfo(900, 0, 0, 0x100, 0, true)));
    server->SetMajorVersion(5);
    server->SetMinorVersion(1);
    SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo);
    patches->m_patches.insert({0x00010002, 0x00050001, L"Server fix", L"Normal"});
    server->SetPatchesInfo(patches);
    server->SetProperties(L"<Properties><Mail server=\"mx.alpha.test\"/></Properties>");
    // Binary data with 0xFF and a final zero byte, which handling as text would damage or cut off.
    server->SetCertificateCrypt(SmartPtr<CHalcyra::ByteBox>(new CHalcyra::ByteBox({0x30, 0x82, 0x01, 0xFF, 0x00})));
    server->SetPolicyContainer(GroupPolicies());
    // The two directories take opposite edges: a path with true, and an empty path with false.
    server->SetArchivesDirectory(L"D:\\Archives", true);
    server->SetTempDirectory(L"", false);
    // The first rule has an empty event list and the second has two ids joined by a comma.
    server->SetUaFilter(SmartPtr<VelixServer::CUaFilter const>(new VelixServer::CUaFilter(
        L"<UAFilter enable=\"true\" inversion=\"false\"><Rules>"
        L"<Rule name=\"none\" sourceName=\"Guard\" category=\"0\" eventID=\"\"/>"
        L"<Rule name=\"two\" sourceName=\"Guard\" category=\"7\" eventID=\"4624,4625\"/></Rules></UAFilter>")));
    return server;
}

// SaveServer takes the server info service directly, so this fixture needs neither locator nor
// provider, and there is no error list to pass.
class ServerXml : public ::testing::Test {
protected:
    void SetUp() override { meridot_test::RegisterXmlFactories(); }

    std::wstring Written(SmartPtr<CHalcyra> const& server, std::uint32_t mask, bool answering)
    {
        Document d;
        // Policies are requested in full and without a type list; whether the server is the
        // answering one is left to the test.
        CActivityHelper::SaveServer(m_server, d.root, server, Mask(mask), answering, VelixServer::PolicyDetailFull, {});
        return d.Object().get_xml_text();
    }

    SmartPtr<Halcyra::IServerInfoService> m_server{new meridot_test::CServerInfoFake};
};

TEST_F(ServerXml, TheAnsweringServerMatchesItsGoldenFile)
{
    Document d;
    CActivityHelper::SaveServer(m_server, d.root, AnsweringServer(), Mask(0xFFFF), true,
                                VelixServer::PolicyDetailReference, {});
    // The whole document is compared at reference detail, while the tests below look at single
    // sections.
    meridot_test::ExpectGolden(d.document, "server_answering.xml");
    meridot_test::CheckGoldenFile("server_answering.xml");
}

TEST_F(ServerXml, SectionsAndTheirEdges)
{
    SmartPtr<CHalcyra> const server = AnsweringServer();
    std::wstring const shortHeader = L"<ZemObject id=\"S-1-5-21-41-42-43-1000\" class=\"Server\" type=\"Vantorel\"";
    EXPECT_EQ(shortHeader + L"/>", Written(server, 0, true));
    // Bits of agents only add nothing to a server.
    EXPECT_EQ(shortHeader + L"/>", Written(server, 0x8 | 0x10 | 0x80 | 0x400 | 0x8000, true));
    // For a server the Version element has just build and version, and ProductVersion has no
    // OStype, in contrast to the agent's sections.
    EXPECT_EQ(shortHeader + L"><Version build=\"900\" version=\"327681\"/><ProductVersion major=\"5\" minor=\"1\"/>"
                            L"</ZemObject>",
              Written(server, 0x20 | 0x40, true));

    // Another server: no connection marks, and its certificate stays home.
    std::wstring const other = Written(server, 0x1 | 0x2, false);
    // The answering server's header carries marks about the connection that must not appear for
    // another server. Searching the whole text catches them on any element.
    EXPECT_EQ(std::wstring::npos, other.find(L"connectionServer"));
    EXPECT_EQ(std::wstring::npos, other.find(L"LDAPType"));
    EXPECT_EQ(std::wstring::npos, other.find(L"isRing"));
    // The closing tag directly after Mail shows that nothing was added to the stored text,
    // although this server holds a certificate.
    EXPECT_NE(std::wstring::npos, other.find(L"<Properties><Mail server=\"mx.alpha.test\"/></Properties>"));
    // An empty certificate has the same effect on the answering server: the Properties element
    // stays as stored.
    server->SetCertificateCrypt(SmartPtr<CHalcyra::ByteBox>(new CHalcyra::ByteBox()));
    EXPECT_NE(std::wstring::npos,
              Written(server, 0x2, true).find(L"<Properties><Mail server=\"mx.alpha.test\"/></Properties>"));

    // A healthy database is written without dbHealthCode, while the reason appears in every case.
    // The attributes are matched as one piece of text, so their order counts too.
    struct Health {
        CHalcyra::DbState::EHealthCode code;
        std::wstring expected;
    } const health[] = {
        {CHalcyra::DbState::Healthy, L"dbHealth=\"ok\" dbHealthReason=\"r\""},
        {CHalcyra::DbState::ConnectionLost, L"dbHealth=\"bad\" dbHealthCode=\"ConnectionLost\" dbHealthReason=\"r\""},
        {CHalcyra::DbState::DBFull, L"dbHealth=\"bad\" dbHealthCode=\"DBFull\" dbHealthReason=\"r\""},
    };
    for (Health const& h : health) {
        server->SetDbState(h.code, L"r");
        EXPECT_NE(std::wstring::npos, Written(server, 0x4, true).find(h.expected)) << h.code;
    }

    // A filter built without text is still written, as an empty UAFilter element inside the
    // session settings.
    server->SetUaFilter(SmartPtr<VelixServer::CUaFilter const>(new VelixServer::CUaFilter()));
    EXPECT_EQ(shortHeader + L"><ServerSessionSettings><UAFilter/></ServerSessionSettings></ZemObject>",
              Written(server, 0x4000, true));
}

TEST_F(ServerXml, AStoredPropertiesTextThatDoesNotParseRaises)
{
    SmartPtr<CHalcyra> const server = AnsweringServer();
    // An empty text is a stored document that does not parse, as with agents.
    server->SetProperties(L"");
    Document d;
    try {
        CActivityHelper::SaveServer(m_server, d.root, server, Mask(0x4 | 0x2), true, VelixServer::PolicyDetailFull, {});
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        // For a server the exception names SaveServer itself, whereas for an agent it names
        // SaveProperties.
        EXPECT_EQ(L"VelixServer::CActivityHelper::SaveServer", e.get_value("SourceFunction").as_wstring());
        EXPECT_EQ(668, e.get_value("SourceLine").as_int());
    }
    // The section requested by 0x4 was written before the exception and is not taken back.
    EXPECT_EQ(1, d.Object().children().length());
}

TEST_F(ServerXml, DirectoryContainers)
{
    // The parent key belongs to a domain and {o1} is the unit's own id.
    SmartPtr<VelixServer::CAdObject> const ou(new VelixServer::CAdOrganizationUnit(
        Rix::MakeObjectKey(L"ActiveDirectory", L"DC", L"{d1}"), L"{o1}"));
    ou->SetName(L"Sales\x2028");
    ou->SetADPath(L"OU=Sales\x2028,DC=alpha,DC=test");
    // Two domains, the case that the table below leaves out: it has one and none.
    ou->SetSecurityDomains({{L"{S1}", 1}, {L"{S2}", 1}});
    ou->SetPolicyContainer(GroupPolicies());
    Document d;
    CActivityHelper::SaveAdObject(d.root, ou, VelixServer::PolicyDetailFull, {L"Basic"});
    meridot_test::ExpectGolden(d.document, "ad_object.xml");
    meridot_test::CheckGoldenFile("ad_object.xml");

    // One security domain is written as its id and none as an empty attribute. Omitted detail
    // leaves the element without children, though a policy is set. Reference detail gives the guid
    // twice, once for the content and once for the extended content.
    struct Case {
        VelixServer::CAdObject::SecurityDomains domains;
        VelixServer::EPolicyDetail detail;
        std::wstring expected;
    } const cases[] = {
        {{{L"{S1}", 1}}, VelixServer::PolicyDetailOmitted,
         L"<AdObject id=\"{d2}\" class=\"ActiveDirectory\" type=\"DC\" name=\"alpha\" parentId=\"\" ADPath=\"DC=alpha\" "
         L"securityDomainId=\"{S1}\"/>"},
        {{}, VelixServer::PolicyDetailReference,
         L"<AdObject id=\"{d2}\" class=\"ActiveDirectory\" type=\"DC\" name=\"alpha\" parentId=\"\" ADPath=\"DC=alpha\" "
         L"securityDomainId=\"\"><Policies guid=\"{G1}\"/><Policies guid=\"{G1}\"/></AdObject>"},
    };
    for (Case const& c : cases) {
        // A domain at the top of the tree: the null parent key becomes an empty parentId.
        SmartPtr<VelixServer::CAdObject> const domain(new VelixServer::CAdDomain(Rix::g_NullKey, L"{d2}"));
        domain->SetName(L"alpha");
        domain->SetADPath(L"DC=alpha");
        domain->SetSecurityDomains(c.domains);
        domain->SetPolicyContainer(GroupPolicies());
        Document one;
        // An empty type list holds nothing back, since both Policies references are expected with
        // it.
        CActivityHelper::SaveAdObject(one.root, domain, c.detail, {});
        EXPECT_EQ(c.expected, one.Object().get_xml_text());
    }
}

} // namespace
