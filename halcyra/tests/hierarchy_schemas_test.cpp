// A child's configuration notices on the server's own "ZemConfigurationChanged",
// in a hierarchy of two workflow hosts linked by the real messaging side: a
// server below the middle host sends its notices, the middle host answers,
// shows the monitoring console only what changed the hierarchy and forwards
// a bare copy to the top host, which has no parent to forward to. And the
// computers of a security domain on the server's own "GetSecurityDomainInfo",
// from a private slapd behind the directory store.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CServerLink;
using halcyra_test::CTestConsole;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
namespace fs = std::filesystem;

// Yields a null pointer when the instance ended without a "Message" output or when that output
// holds no object. Callers have to test the result before using it, as Forwarded and the test
// below do.
SmartPtr<velix::messaging::IMessage> MessageOf(InstanceEnd const& end)
{
    auto const message = end.outputs.find(L"Message");
    if (message == end.outputs.end() || !message->second.is_object())
        return SmartPtr<velix::messaging::IMessage>();
    return value_cast<SmartPtr<velix::messaging::IMessage>>(message->second);
}

// Collects the names into a set, so a repeated header counts once and count() on the result is 0
// or 1.
std::set<std::wstring> HeaderNames(velix::messaging::IMessage& message)
{
    std::set<std::wstring> names;
    auto const headers = message.GetHeaders()->GetEnumerator();
    while (headers->MoveNext())
        names.insert(headers->GetCurrent()->GetName());
    return names;
}

// Two hosts in one process, the middle one built on a pointer to the top one. Each test gets a
// fresh pair with its own console, board and session for the server below.
class HierarchyNotices : public ::testing::Test {
protected:
    // The order follows the references: the middle host needs the top host, the link needs the top
    // front and the middle host, and the console needs the middle front and the board.
    HierarchyNotices()
    {
        HostOptions middle;
        // A plain pointer to a member, so m_top has to outlive the middle host. It does: m_top is
        // declared first, and the destructor resets m_middle in its body, before any member is
        // destroyed.
        middle.parent = &m_top;
        middle.computerSid = m_top.DomainSid() + L"-1300";
        m_middle = std::make_unique<CWorkflowHost>(middle);
        m_topFront = std::make_unique<CZempFront>(m_top);
        m_link = std::make_unique<CServerLink>(*m_topFront, *m_middle, true);
        m_middle->AddServerUnder(Rix::g_NullKey, m_top.SelfKey().GetInstanceID(), m_top.HostName());
        m_middleFront = std::make_unique<CZempFront>(*m_middle);
        m_console = std::make_unique<CTestConsole>(*m_middleFront, m_board, m_top.DomainSid() + L"-500");
        // A server below the middle one, known with its session but without
        // a link: what it is asked for goes nowhere.
        m_belowSid = m_top.DomainSid() + L"-1301";
        // The key of the new child server goes straight into its session. m_belowSession has its
        // value from its member initializer by now, and Notice sends under the same session and
        // the same sid.
        m_middle->AddSession(m_middle->AddChildServer(m_belowSid, L"srv1301.alpha.test"), m_belowSession);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\below"));
    }

    // Both fronts are disposed while the link, the console and both hosts still exist; plain
    // member destruction would not make these calls. Then each object goes before the ones it was
    // built on. m_board and m_top outlive this body, so the console is gone before its board and
    // the middle host before its parent.
    ~HierarchyNotices() override
    {
        m_middleFront->Dispose();
        m_topFront->Dispose();
        m_console.reset();
        m_link.reset();
        m_middleFront.reset();
        m_topFront.reset();
        m_middle.reset();
    }

    // A notice of the server below, with an attachment and a header of its
    // own that no copy may carry on.
    ClientRequest Notice(std::wstring const& body) const
    {
        ClientRequest request;
        request.action = L"ZemConfigurationChanged";
        request.sessionId = m_belowSession;
        request.fromClass = L"Server";
        request.fromType = L"Vantorel";
        request.fromName = L"srv1301.alpha.test";
        request.fromId = m_belowSid;
        request.body = body;
        request.headers = {{L"Extra", L"below"}};
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the request carries its path. Each call writes the file anew.
        std::ofstream(platform::HostPathFromWindows(L"C:\\below\\note.bin"), std::ios::binary) << "NOTE";
        request.attachments = {{L"note", L"C:\\below\\note.bin"}};
        return request;
    }

    // The top host's ending of the forwarded copy of that body.
    InstanceEnd Forwarded(std::wstring const& body) const
    {
        // Stays default-constructed if the wait runs out. MessageOf then finds no message in it,
        // and the caller reports the notice as not forwarded.
        InstanceEnd found;
        halcyra_test::WaitUntil([&] {
            for (InstanceEnd const& end : m_top.RequestEnds()) {
                SmartPtr<velix::messaging::IMessage> const message = MessageOf(end);
                // The copy is recognised by its body text alone, character for character. So the
                // forwarding must not reformat the body, and two notices in one test must not
                // share a body. The null check comes first because an ended request may have no
                // message.
                if (message && message->GetBody() == body) {
                    found = end;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Declared before everything that refers to it, because members are built in this order and
    // destroyed in reverse.
    CWorkflowHost m_top;
    std::unique_ptr<CWorkflowHost> m_middle;
    std::unique_ptr<CZempFront> m_topFront, m_middleFront;
    std::unique_ptr<CServerLink> m_link;
    CAgentBoard m_board;
    std::unique_ptr<CTestConsole> m_console;
    std::wstring m_belowSid;
    std::wstring const m_belowSession = qe::CGuid::Generate()->toString();
};

TEST_F(HierarchyNotices, EveryNoticeIsAnsweredAndForwardedBareAndOnlyAHierarchyChangeIsShown)
{
    struct Case {
        char const* name;
        // Must differ from row to row, since Forwarded searches all ended requests of the top
        // host, including those of earlier rows. The reason attribute, "a" to "d", keeps the
        // bodies apart.
        std::wstring body;
    };
    // The last row names a changed hierarchy: asking the server below fails
    // (it has no link), the console is told all the same.
    std::vector<Case> const cases = {
        {"no localChanged", L"<ZemConfigurationChanged reason=\"a\"/>"},
        {"localChanged false", L"<ZemConfigurationChanged reason=\"b\" localChanged=\"false\"/>"},
        {"localChanged true", L"<ZemConfigurationChanged reason=\"c\" localChanged=\"true\"><Policies/>"
                              L"</ZemConfigurationChanged>"},
        {"hierarchy", L"<ZemConfigurationChanged reason=\"d\"><Hierarchy/></ZemConfigurationChanged>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const id = m_middle->Send(Notice(c.body));
        ClientReply const reply = m_middle->WaitReply(id);
        EXPECT_EQ(L"ZemConfigurationChanged.Response", reply.action) << Narrow(reply.body);
        EXPECT_EQ(1, reply.replies);
        InstanceEnd const here = m_middle->WaitRequestEnd(id);
        EXPECT_TRUE(here.ended);
        EXPECT_FALSE(here.terminated) << Narrow(here.description);

        // The copy the top host got: the body alone, without the sender's
        // attachment or header. The top has no parent and ends well.
        InstanceEnd const above = Forwarded(c.body);
        SmartPtr<velix::messaging::IMessage> const copy = MessageOf(above);
        // Has to be fatal: the checks below dereference the copy, which is null when nothing was
        // forwarded.
        ASSERT_TRUE(copy) << "not forwarded";
        EXPECT_EQ(L"ZemConfigurationChanged", copy->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(0, copy->GetAttachments().GetCount());
        EXPECT_EQ(0u, HeaderNames(*copy).count(L"Extra"));
        EXPECT_FALSE(above.terminated) << Narrow(above.description);
    }
    // Only the hierarchy change reached the console, once, as sent.
    std::vector<CAgentBoard::Arrival> const arrivals = m_board.WaitArrivals(1);
    ASSERT_EQ(1u, arrivals.size());
    EXPECT_EQ(m_console->Id(), arrivals[0].agent);
    // Relies on the hierarchy row being the last of the cases. A row added after it would make
    // this compare against the wrong body.
    EXPECT_EQ(cases.back().body, arrivals[0].body);
    // The top host handled the same action four times, and its trace must show no run of the
    // activity that sends to a parent.
    EXPECT_EQ(0u, m_top.TraceCount("[VelixServer::CSendMessage2ParentServerActivity::Execute]"));
}

// ---- the computers of a security domain

constexpr wchar_t kDomainsDirectoryHost[] = L"dirsrv.domains.test";
// The seed, the directory service's base name and the request conditions all use this one id. It
// is kept without braces; the base name adds them, giving "DC={5d000000-...},DC=Vantorel-GC".
std::wstring const kListedDomain = L"5d000000-0000-4000-8000-0000000000b1";

class SecurityDomainListing : public ::testing::Test {
protected:
    // The setup is here and not in a constructor because the ASSERT macros return from the
    // function, which a constructor does not allow. After a fatal failure here the test body is
    // skipped but TearDown still runs, so it has to cope with a half-built fixture.
    void SetUp() override
    {
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\sdtmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        // Asked back from the server, so that the test watches the folder the server really uses.
        // It must exist before TempEmpty runs, because fs::is_empty throws on a missing path.
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        fs::create_directories(m_temp);

        // This server and one agent's computer in the domain.
        m_self = m_host.SelfKey().GetInstanceID();
        m_agentSid = m_host.DomainSid() + L"-4001";
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kListedDomain);
        seed.computers.push_back({"cn=PC1,cn=Computers,dc=alpha,dc=test", m_agentSid, yarrick_test::Guid(102),
                                  "pc1.alpha.test", 4096, ""});
        seed.records.push_back({false, kListedDomain, m_agentSid, m_self, 20});
        // A writable array, because mkdtemp replaces the X characters in place. The finished name
        // is copied to m_folder only after success, so an empty m_folder means there is nothing to
        // remove.
        char pattern[] = "/tmp/domains.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        // Maps the invented host name and port to the local socket of slapd. This is in place
        // before the directory service is constructed with the same name and port.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kDomainsDirectoryHost, halcyra_test::kDirectoryPort,
                                           halcyra_test::WideAscii(m_slapd->Ldapi())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            halcyra_test::ServiceLocatorOf(m_host), false, kDomainsDirectoryHost, 0, 0, halcyra_test::kDirectoryPort,
            0, L"DC={" + kListedDomain + L"},DC=Vantorel-GC"));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(VelixServer::IYarrickService)),
                                    SmartPtr<qe::IService>(m_directory));

        m_agent = m_host.AddAgent(m_agentSid, L"pc1.alpha.test");
        m_console = m_host.AddConsole(L"TamselAdministration", kDomainsConsoleId);
        m_host.AddSession(m_console, m_session);
    }
    // The directory service is disposed while its slapd still runs, and the folder is removed
    // after slapd has stopped using it. The checks cover a SetUp that stopped early.
    void TearDown() override
    {
        if (m_directory)
            m_directory->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    // Returns after the instance has ended. The end must be a normal one for each request, the
    // malformed body included: a refusal is a reply, not a terminated instance.
    ClientReply Send(std::wstring const& body)
    {
        ClientRequest request;
        request.action = L"GetSecurityDomainInfo";
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"CONSOLE-1";
        request.fromId = kDomainsConsoleId;
        request.body = body;
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        return reply;
    }

    bool TempEmpty() const { return fs::is_empty(m_temp); }

    static inline std::wstring const kDomainsConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000b1}";
    CWorkflowHost m_host;
    std::string m_temp, m_folder;
    std::wstring m_self, m_agentSid;
    std::wstring const m_session = qe::CGuid::Generate()->toString();
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
};

TEST_F(SecurityDomainListing, EachRequestIsAnsweredAndItsFileDeletedAfterwards)
{
    struct Case {
        char const* name;
        std::wstring conditions; // empty: no Conditions element
        // The mark is put on the shared host model and never taken back, so a row that sets it
        // must follow the rows that still expect the agent in the listing.
        bool corruptAgent;
        std::vector<std::wstring> ids; // listed, in order
    };
    std::wstring const all = L"<Conditions><Condition computerType=\"all\" domainId=\"" + kListedDomain +
                             L"\"/></Conditions>";
    // Missing conditions and an unknown computer type are not errors: both get the normal response
    // with an empty listing.
    std::vector<Case> const cases = {
        {"no conditions", L"", false, {}},
        {"all", all, false, {m_self, m_agentSid}},
        {"unknown computer type",
         L"<Conditions><Condition computerType=\"some\" domainId=\"" + kListedDomain + L"\"/></Conditions>", false, {}},
        {"agent corrupted", all, true, {m_self}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.corruptAgent) {
            SmartPtr<VelixServer::CZemService> const agent(m_host.Model()->TrySelect(m_agent));
            SmartPtr<VelixServer::CZemObject::CReasonCorrupt> reason(new VelixServer::CZemObject::CReasonCorrupt);
            // One reason with a single code is enough to drop the agent from the listing, which
            // leaves this server alone.
            reason->m_reasons[L"CN=pc1"].m_codes.insert(VelixServer::CZemObject::CReasonCorrupt::Lost);
            agent->SetReasonCorrupt(reason);
        }
        ClientReply const reply = Send(L"<GetSecurityDomainInfo>" + c.conditions + L"</GetSecurityDomainInfo>");
        ASSERT_EQ(L"GetSecurityDomainInfo.Response", reply.action) << Narrow(reply.body);
        // Fatal, because front() on an empty list would be undefined.
        ASSERT_EQ(1u, reply.attachments.size());
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply.body));
        EXPECT_EQ(body.get_node(L"/GetSecurityDomainInfo.Response/Reference").get_text().wstr(),
                  reply.attachments.front().first);
        xml::pdocument listing;
        // 65001 is the UTF-8 code page: the attachment's bytes are decoded to wide text before
        // parsing.
        ASSERT_TRUE(listing.put_xml_text(as_wstring(reply.attachments.front().second, 65001)));
        // The Computers element has to be there even when no computer is listed, so an empty
        // listing differs from a broken one.
        EXPECT_TRUE(listing.get_node(L"/SecurityDomainInfo/Computers").valid());
        std::vector<std::wstring> ids;
        xml::pnodelist const listed = listing >> xml::nodelist(L"/SecurityDomainInfo/Computers/ComputerInfo");
        for (LONG i = 0; i < listed.length(); ++i)
            ids.push_back(listed.item(i).get_attribute(L"id").get_text().wstr());
        // Compares order as well as content: for "all", this server comes first and the agent
        // second.
        EXPECT_EQ(c.ids, ids);
        // The file went with the reply and is deleted after it.
        EXPECT_TRUE(halcyra_test::WaitUntil([&] { return TempEmpty(); }));
    }

    // A body that is not XML: the exception reply, and no file left.
    ClientReply const refused = Send(L"<GetSecurityDomainInfo>");
    EXPECT_NE(L"GetSecurityDomainInfo.Response", refused.action);
    EXPECT_TRUE(refused.attachments.empty());
    // The parser's own text in the reply shows that the unclosed element failed while the body was
    // being read, and not at some later step.
    EXPECT_NE(std::wstring::npos, refused.body.find(L"xml::pdocument doc()")) << Narrow(refused.body);
    // Checked once without polling, as the loop waited for an empty folder after its last case and
    // a refused request should add nothing.
    EXPECT_TRUE(TempEmpty());
}

} // namespace
