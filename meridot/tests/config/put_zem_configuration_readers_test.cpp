// The readers of an agent's report sections: what each stores on the agent,
// under which marker rule, what it refuses, and what it tells the client
// database. The client database's side is a recorder: these readers fix only
// which calls reach it and in which order.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "qe/exception_holder.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CPutZemConfigurationActivity;
using VelixServer::CZemObject;
using VelixServer::CZemService;

// Serves both as the client database and as the writer it hands out, so calls made through either
// interface land in one list in order of arrival. Tests compare that list as text, which fixes the
// arguments as well as the order.
class CRecorder : public VelixServer::IClientInfoService, public VelixServer::IClientSecurityWriter {
public:
    // Returns a copy made under the lock, so a caller can hold and compare it while further calls
    // are recorded.
    std::vector<std::wstring> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    // Answers with no clients and leaves no entry, so a comparison of Calls() would not show that
    // it was asked.
    TClients GetClients(std::wstring const&, std::wstring const&) override { return {}; }
    void RemoveClient(CClientId const&) override { Add(L"RemoveClient"); }
    void RemoveClients(std::vector<CClientId> const&) override { Add(L"RemoveClients"); }
    // The numbers go into the text as build, product flags, product type, version flags and
    // version, which is not the attribute order of the report: build 7, version 327682, version
    // flags 1, product flags 4 and type 256 become "7,4,256,1,327682".
    void SetProductInfo(CClientId const& client, CProductInfo const& p) override
    {
        Add(L"product " + client.id + L" " + std::to_wstring(p.build) + L"," + std::to_wstring(p.productFlags) + L"," +
            std::to_wstring(p.productType) + L"," + std::to_wstring(p.versionFlags) + L"," +
            std::to_wstring(p.version));
    }
    void SetLastActivity(CClientId const&, _time_t) override { Add(L"SetLastActivity"); }
    void SetPatches(CClientId const&, std::wstring const&) override { Add(L"SetPatches"); }
    // Hands itself out as the writer, so no second object has to be watched. The new SmartPtr is
    // built from a raw pointer while the fixture already holds the recorder, which needs the
    // reference count to live in the object itself.
    SmartPtr<VelixServer::IClientSecurityWriter> GetSecurityWriter(CClientId const& client) override
    {
        Add(L"writer " + client.clientClass + L"|" + client.clientType + L"|" + client.id);
        return SmartPtr<VelixServer::IClientSecurityWriter>(this);
    }
    // Gives out a null policy manager without an entry in the list; the readers tested here are
    // expected to work without policies.
    SmartPtr<VelixServer::IClientPolicyManager> GetPolicyManager(CClientId const&) override { return {}; }

    void RemoveItem(std::wstring const& name) override { Add(L"RemoveItem " + name); }
    void RemoveState(std::wstring const& c, std::wstring const& s) override { Add(L"RemoveState " + c + L" " + s); }
    void RemoveConfiguration(std::wstring const& c, std::wstring const& n) override
    {
        Add(L"RemoveConfiguration " + c + L" " + n);
    }
    // The second argument is dropped from the entry, so a change in that text would not fail a
    // comparison here. SetState and SetConfiguration leave out their values in the same way.
    void SetSubsystem(std::wstring const& name, std::wstring const&) override { Add(L"SetSubsystem " + name); }
    void SetComponent(std::wstring const& name, std::wstring const& version, std::wstring const& state) override
    {
        Add(L"SetComponent " + name + L" " + version + L" " + state);
    }
    void SetState(std::wstring const& c, std::wstring const& s, std::wstring const&) override
    {
        Add(L"SetState " + c + L" " + s);
    }
    void SetConfiguration(std::wstring const& c, std::wstring const& n, std::wstring const&) override
    {
        Add(L"SetConfiguration " + c + L" " + n);
    }
    void Rollback() override { Add(L"Rollback"); }
    void Commit() override { Add(L"Commit"); }

private:
    // The single way into m_calls. It takes the same lock as Calls(), so entries stay whole and
    // ordered even if calls come from several threads.
    void Add(std::wstring call)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
};

// One agent, one recorder and one trace sink for each test. The framework builds a new fixture
// object per test, so markers begin unset and the recorder is empty at the start.
class SectionReaders : public ::testing::Test {
protected:
    // Registers the two services under their interface types, because the readers are handed only
    // m_provider and must find them through it.
    void SetUp() override
    {
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_lines));
        m_locator->Add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_clients));
    }

    // The element of the text, kept alive with its document.
    xml::pnode Element(std::wstring const& text)
    {
        m_documents.emplace_back();
        // A text that does not parse is reported but does not end the helper: the ASSERT forms
        // return without a value and cannot be used in a function that returns one.
        EXPECT_TRUE(m_documents.back().put_xml_text(text)) << as_string(text, 0);
        return m_documents.back().get_root();
    }

    std::vector<xml::pdocument> m_documents;
    // Declared before m_provider because members are initialised in declaration order and the
    // provider's initialiser reads this one.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CTraceLines> m_lines{new CTraceLines};
    SmartPtr<CRecorder> m_clients{new CRecorder};
    // The first key is the parent server, the second the agent itself. The agent's id, ending in
    // 11, is the one the recorder shows in its "product" and "writer" entries.
    SmartPtr<CZemService> m_agent{new CZemService(Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-10"),
                                                  Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-9-9-9-11"),
                                                  false)};
};

// The attribute values that GetState accepts. The failing rows below write them out again with a
// single value changed, so that value alone can explain the refusal.
std::wstring const kBase = L"lock=\"false\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\"";

// The rows run in order on one agent, so each expected marker builds on the row before. Three
// reports without a marker count 1, 2, 3; then 10 is newer and taken, while 9 is older and leaves
// both session and marker as they were.
TEST_F(SectionReaders, StateReadsItsAttributesAndItsMarker)
{
    struct Case {
        std::wstring element;
        bool fails;
        // Becomes 1 for the exact text "on". The rows with "ON" and "1" store 0, so the comparison
        // respects letter case and knows no other spelling of true.
        ULONG session;
        // Stays -1 when the report has no ginaMode attribute; the row with "3" shows the value
        // being read.
        LONG gina;
        ULONG marker;
    } const cases[] = {
        {L"<State session=\"on\" " + kBase + L"/>", false, 1, -1, 1},
        {L"<State session=\"ON\" " + kBase + L" ginaMode=\"3\"/>", false, 0, 3, 2},
        {L"<State session=\"1\" " + kBase + L"/>", false, 0, -1, 3},
        // A relayed copy with its own marker, then an older one that is refused.
        {L"<State session=\"on\" " + kBase + L" timeMarker=\"10\"/>", false, 1, -1, 10},
        {L"<State session=\"off\" " + kBase + L" timeMarker=\"9\"/>", false, 1, -1, 10},
        {L"<State session=\"on\" lock=\"true\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\"/>", true,
         1, -1, 10},
        {L"<State session=\"on\" lock=\"false\" functionCheck=\"false\" vantorel=\"true\" alarmFilter=\"false\"/>",
         true, 1, -1, 10},
        {L"<State session=\"on\" " + kBase + L" teReady=\"ready\"/>", true, 1, -1, 10},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(as_string(c.element, 0));
        if (c.fails) {
            EXPECT_THROW(CPutZemConfigurationActivity::GetState(Element(c.element), m_agent), EGeneric);
        } else {
            CPutZemConfigurationActivity::GetState(Element(c.element), m_agent);
        }
        // Checked after the refused rows too: a report that throws must leave session, mode and
        // marker at the values of the last accepted one, here 1, -1 and 10.
        EXPECT_EQ(c.session, m_agent->GetState()->m_value.m_session);
        EXPECT_EQ(c.gina, m_agent->GetState()->m_value.m_ginaMode);
        EXPECT_EQ(c.marker, m_agent->GetState()->m_marker);
    }
}

TEST_F(SectionReaders, StatisticsTakeCountersOnlyWithANewerMarker)
{
    try {
        // A statistics element without lastActivity is refused as a whole, even though its marker
        // 1 would be new to the agent.
        CPutZemConfigurationActivity::GetStatistics(Element(L"<Statistics uaMarker=\"1\"/>"), m_agent);
        ADD_FAILURE() << "read without lastActivity";
    } catch (EGeneric const& e) {
        EXPECT_EQ(LoadText(VelixServer::msg::StatisticsIncomplete), e.get_value("InvalidOperationName").as_wstring());
    }
    CPutZemConfigurationActivity::GetStatistics(
        Element(L"<Statistics lastActivity=\"2024-01-02T03:04:05.000Z\" uaMarker=\"5\"><UACounts>"
                L"<Count threatLevel=\"2\">7</Count><Count threatLevel=\"2\">1</Count></UACounts></Statistics>"),
        m_agent);
    EXPECT_EQ(5u, m_agent->GetUaMarker());
    // Two counts for the same threat level stay two entries in document order. They are neither
    // summed to 8 nor replaced by the later one, so index 1 holds level 2 with count 1.
    ASSERT_EQ(2u, m_agent->GetUaCounters()->m_counts.size());
    EXPECT_EQ(std::make_pair(2u, 1u), m_agent->GetUaCounters()->m_counts[1]);
    // The same marker: the time moves, the counters stay.
    CPutZemConfigurationActivity::GetStatistics(
        Element(L"<Statistics lastActivity=\"2024-01-03T00:00:00.000Z\" uaMarker=\"5\"><UACounts/></Statistics>"),
        m_agent);
    EXPECT_EQ(2u, m_agent->GetUaCounters()->m_counts.size());
    // The fields left at zero stand for midnight, which matches the reported 00:00:00.000.
    SYSTEMTIME expected{};
    expected.wYear = 2024;
    expected.wMonth = 1;
    expected.wDay = 3;
    EXPECT_EQ(_time_t::mktime(expected, true), m_agent->GetLastActivity());
}

TEST_F(SectionReaders, ProductInfoStoredOnlyWhenItDiffers)
{
    // The reported version 327682 is 0x50002, major 5 in the high word and minor 2 in the low
    // word. Setting both beforehand means the report brings no change of version, just a new
    // product record.
    m_agent->SetMajorVersion(5);
    m_agent->SetMinorVersion(2);
    std::wstring const version =
        L"<Version build=\"7\" version=\"327682\" versionFlags=\"1\" productFlags=\"4\" productType=\"256\"/>";
    CPutZemConfigurationActivity::GetProductInfo(Element(version), m_agent, m_provider);
    SmartPtr<CZemObject::CProductInfo> const first = m_agent->GetProductInfo();
    EXPECT_EQ(7u, first->m_build);
    EXPECT_EQ(327682u, first->m_version);
    // The same numbers again: the stored record stays, the database hears nothing.
    CPutZemConfigurationActivity::GetProductInfo(Element(version), m_agent, m_provider);
    // Compares the pointers: an equal report must not even replace the record by an equal copy.
    // The call list below therefore holds one entry after two reads.
    EXPECT_EQ(first, m_agent->GetProductInfo());
    EXPECT_EQ((std::vector<std::wstring>{L"product S-1-5-21-9-9-9-11 7,4,256,1,327682"}), m_clients->Calls());
    // Without a provider the model alone changes.
    CPutZemConfigurationActivity::GetProductInfo(
        Element(L"<Version build=\"8\" version=\"327682\" versionFlags=\"1\" productFlags=\"4\" productType=\"256\"/>"),
        m_agent, {});
    EXPECT_EQ(8u, m_agent->GetProductInfo()->m_build);
    EXPECT_EQ(1u, m_clients->Calls().size());
    try {
        // The element lacks versionFlags, productFlags and productType. The build number it does
        // carry must not get through, which the last check confirms by finding build 8 still
        // stored.
        CPutZemConfigurationActivity::GetProductInfo(Element(L"<Version build=\"9\" version=\"1\"/>"), m_agent, {});
        ADD_FAILURE() << "read an incomplete version";
    } catch (EGeneric const& e) {
        EXPECT_EQ(LoadText(VelixServer::msg::VersionIncomplete), e.get_value("InvalidOperationName").as_wstring());
    }
    EXPECT_EQ(8u, m_agent->GetProductInfo()->m_build);
}

TEST_F(SectionReaders, UserSessionsAndHardwareChangeKeepTheirMarkers)
{
    CPutZemConfigurationActivity::GetUserSessions(
        Element(L"<UserSessions timeMarker=\"4\"><UserSession type=\"interactive\" userName=\"u\" userSID=\"S-1\" "
                L"id=\"1\"/></UserSessions>"),
        m_agent, {});
    EXPECT_EQ(4u, m_agent->GetUserSessions()->m_marker);
    EXPECT_EQ(1u, m_agent->GetUserSessions()->m_value->GetSessions().size());
    // Neither element has a marker, so the section counts by itself, 1 and then 2. The marker 4
    // stored for the user sessions does not affect it.
    CPutZemConfigurationActivity::GetHWConfigurationChange(Element(L"<HWChangeConfiguration value=\"x\"/>"), m_agent);
    CPutZemConfigurationActivity::GetHWConfigurationChange(Element(L"<HWChangeConfiguration value=\"y\"/>"), m_agent);
    EXPECT_EQ(L"y", m_agent->GetHWConfigurationChange()->m_value);
    EXPECT_EQ(2u, m_agent->GetHWConfigurationChange()->m_marker);
    EXPECT_THROW(CPutZemConfigurationActivity::GetHWConfigurationChange(Element(L"<HWChangeConfiguration/>"), m_agent),
                 EGeneric);
}

// Builds a component with the fixed version 1 and state "on", which the recorder shows as
// "SetComponent <name> 1 on". The extra elements go beside Data, not inside it; configurations and
// states belong in data.
std::wstring ComponentXml(std::wstring const& name, std::wstring const& extra, std::wstring const& data)
{
    return L"<Component><Name>" + name + L"</Name><Version>1</Version><ComponentState>on</ComponentState>" + extra +
           L"<Data>" + data + L"</Data></Component>";
}

TEST_F(SectionReaders, SecuritySubsystemsCompleteAndIncremental)
{
    std::wstring const complete =
        L"<SecuritySubsystemInfo><SecuritySubsystem name=\"AV\"/>" +
        ComponentXml(L"fw", L"<CurrentState>running</CurrentState><RebootRequired>true</RebootRequired>",
                  L"<Configurations><Configuration><Name>c1</Name><Version>1</Version><Source>s</Source>"
                  L"<Value>1</Value></Configuration></Configurations><States><State><Name>s1</Name><Value>a</Value>"
                  L"</State></States>") +
        ComponentXml(L"old", L"", L"") + L"</SecuritySubsystemInfo>";
    // The last argument true marks the report as complete: what it does not mention is removed.
    // With false it is merged into what is stored.
    CPutZemConfigurationActivity::GetSecuritySubsystemInfo({}, Element(complete), m_agent, m_provider, true);
    // Kept for later: after the merge below, this same record must still show one state, which
    // proves that the merge worked on a copy.
    auto const stored = m_agent->GetSecuritySubsystemInfo()->m_value;
    EXPECT_TRUE(stored->FindSubsystem(L"AV"));
    ASSERT_TRUE(stored->FindComponent(L"fw"));
    EXPECT_TRUE(stored->FindComponent(L"fw")->m_rebootRequired);
    // A missing current state reads as running, with a trace.
    EXPECT_EQ(L"running", stored->FindComponent(L"old")->m_currentState);
    EXPECT_EQ(1u, m_lines->Lines().size());
    // The component is announced again before its configuration and again before its state, so
    // "fw" appears three times. "old" has empty data and appears once. Commit closes the sequence,
    // with no Rollback before it.
    EXPECT_EQ(
        (std::vector<std::wstring>{L"writer Service|Vantorel|S-1-5-21-9-9-9-11", L"SetSubsystem AV",
                                   L"SetComponent fw 1 on", L"SetComponent fw 1 on", L"SetConfiguration fw c1",
                                   L"SetComponent fw 1 on", L"SetState fw s1", L"SetComponent old 1 on", L"Commit"}),
        m_clients->Calls());

    // An incremental merge keeps the stored reboot flag and what it does not
    // mention; the stored record itself is not changed in place.
    std::wstring const merge = L"<SecuritySubsystemInfo operation=\"update\">" +
                               ComponentXml(L"fw", L"<CurrentState>stopped</CurrentState><Operation>merge</Operation>",
                                         L"<States><State><Name>s2</Name><Value>b</Value></State></States>") +
                               L"</SecuritySubsystemInfo>";
    CPutZemConfigurationActivity::GetSecuritySubsystemInfo({}, Element(merge), m_agent, m_provider, false);
    auto const merged = m_agent->GetSecuritySubsystemInfo()->m_value->FindComponent(L"fw");
    EXPECT_TRUE(merged->m_rebootRequired);
    EXPECT_EQ(L"stopped", merged->m_currentState);
    // The merged component named no configurations, so c1 survives, and the new state s2 joins s1
    // to make two.
    EXPECT_EQ(1u, merged->m_configurations.size());
    EXPECT_EQ(2u, merged->m_states.size());
    EXPECT_EQ(1u, stored->FindComponent(L"fw")->m_states.size());
    EXPECT_TRUE(m_agent->GetSecuritySubsystemInfo()->m_value->FindComponent(L"old"));

    // A complete report without "old" removes it from the database and the model.
    std::wstring const shorter = L"<SecuritySubsystemInfo operation=\"new\"><SecuritySubsystem name=\"AV\"/>" +
                                 ComponentXml(L"fw", L"<CurrentState>running</CurrentState>", L"") +
                                 L"</SecuritySubsystemInfo>";
    // Now "fw" comes without configurations and states, and since the report is complete, c1, s1
    // and s2 are removed one by one. s2 is among them, so the comparison runs against the merged
    // record and not against the first report.
    CPutZemConfigurationActivity::GetSecuritySubsystemInfo({}, Element(shorter), m_agent, m_provider, true);
    EXPECT_FALSE(m_agent->GetSecuritySubsystemInfo()->m_value->FindComponent(L"old"));
    std::vector<std::wstring> const calls = m_clients->Calls();
    // Both iterators must come from the one copy in calls; each call to Calls() returns a separate
    // vector. The last five entries cover the removals and the commit.
    std::vector<std::wstring> const tail(calls.end() - 5, calls.end());
    EXPECT_EQ((std::vector<std::wstring>{L"RemoveConfiguration fw c1", L"RemoveState fw s1", L"RemoveState fw s2",
                                         L"RemoveItem old", L"Commit"}),
              tail);

    // Components both inline and in an attachment are refused.
    try {
        // The externalInfo attribute announces an attachment while a component also stands inline.
        // The reader refuses the pair, and the text is found under "Description", not under
        // "InvalidOperationName" as with the earlier refusals.
        CPutZemConfigurationActivity::GetSecuritySubsystemInfo({},
                                                               Element(L"<SecuritySubsystemInfo externalInfo=\"x\">" +
                                                                       ComponentXml(L"fw", L"", L"") +
                                                                       L"</SecuritySubsystemInfo>"),
                                                               m_agent, m_provider, false);
        ADD_FAILURE() << "read components twice";
    } catch (EGeneric const& e) {
        EXPECT_EQ(LoadText(VelixServer::msg::ComponentsTwice), e.get_value("Description").as_wstring());
    }
}

} // namespace
