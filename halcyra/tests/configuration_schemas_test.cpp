// The configuration reads and writes on the workflow test host: real
// envelopes from a console and an agent through the dispatcher into the
// server's schemas, answered from the host's object model, the documents read
// back from the replies' attachments, the session journal read back with psql
// and the temporary files gone afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;
using halcyra_test::NewSession;

// How many nodes the XPath selects in the document; -1 for a document that
// does not parse.
long Count(std::string const& document, std::wstring const& path)
{
    xml::pdocument parsed;
    if (!parsed.put_xml_text(std::wstring(document.begin(), document.end())))
        return -1;
    return (parsed >> xml::nodelist(_bstr_t(path))).length();
}

class ConfigurationSchemas : public ::testing::Test {
protected:
    static HostOptions Options()
    {
        HostOptions options;
        options.journal = true;
        return options;
    }
    ConfigurationSchemas() : m_host(Options())
    {
        m_domain = m_host.DomainSid();
        m_console = m_host.AddConsole(L"TamselConfiguration", kConsoleId);
        m_agent = m_host.AddAgent(m_domain + L"-1007", L"pc7.alpha.test");
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\tmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        std::filesystem::create_directories(m_temp);
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    }

    // An open session of the client with the access mask.
    std::wstring Session(Rix::CObjectKey const& owner, ULONG mask)
    {
        std::wstring const session = NewSession();
        m_host.AddSession(owner, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(mask);
        return session;
    }
    SmartPtr<VelixServer::CSession> SessionObject(std::wstring const& session) const
    {
        return SmartPtr<VelixServer::CSession>(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
    }

    ClientRequest From(Rix::CObjectKey const& client, std::wstring const& name, std::wstring const& session,
                       std::wstring const& action, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = session;
        request.fromClass = Rix::GetClassValue(client);
        request.fromType = Rix::GetTypeValue(client);
        request.fromName = name;
        request.fromId = client.GetInstanceID();
        request.body = body;
        return request;
    }
    ClientRequest FromConsole(std::wstring const& session, std::wstring const& action, std::wstring const& body) const
    {
        return From(m_console, L"CONSOLE-7", session, action, body);
    }

    // Sends, waits for the reply, the instance's end and the deletion of the
    // files of the kind.
    ClientReply Run(ClientRequest const& request, std::string const& kind = kDocuments)
    {
        std::set<std::string> const before = Files(kind);
        std::wstring const id = m_host.Send(request);
        ClientReply const reply = m_host.WaitReply(id);
        InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        m_host.WaitNoTaskContexts();
        EXPECT_TRUE(WaitFilesGone(before, kind)) << "files of the request stay behind: " << Listed(Files(kind));
        return reply;
    }

    // The files of the kind (how their names end) in the server's temporary
    // folder: the documents the reads write, or the files that arrivals'
    // attachments are kept in (which the client's received replies share).
    std::set<std::string> Files(std::string const& kind) const
    {
        std::set<std::string> files;
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(m_temp, ignored)) {
            std::string const name = entry.path().filename().string();
            if (entry.is_regular_file() && name.size() > kind.size() &&
                name.compare(name.size() - kind.size(), kind.size(), kind) == 0)
                files.insert(name);
        }
        return files;
    }
    static std::string Listed(std::set<std::string> const& files)
    {
        std::string text;
        for (std::string const& file : files)
            text += (text.empty() ? "" : ", ") + file;
        return text;
    }
    // The deletions run on the deleting service's thread: poll, with a cap.
    bool WaitFilesGone(std::set<std::string> const& before, std::string const& kind) const
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        for (;;) {
            std::set<std::string> const now = Files(kind);
            if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
                return true;
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
    }

    // "event|template|result" of the session's journal, one a line.
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    static std::wstring Text(std::wstring const& body, std::wstring const& path)
    {
        xml::pdocument parsed;
        if (!parsed.put_xml_text(body))
            return L"(not XML)";
        xml::pnode const node = parsed >> xml::node(_bstr_t(path));
        return node.valid() ? node.get_text().wstr() : L"";
    }

    static inline std::string const kDocuments = ".vtcfg";
    static inline std::string const kArrivals = ".vtzlib.tmp";
    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000002}";
    CWorkflowHost m_host;
    std::wstring m_domain;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    std::string m_temp;
};

// The reads a console makes, answered here from the model: the document as
// the reply's one attachment, named by its reference, or the reader's
// failure as the error reply; either way the document file goes.
TEST_F(ConfigurationSchemas, ReadsAnswerWithTheDocumentOrTheReadersFailure)
{
    std::wstring const agent = m_agent.GetInstanceID();
    struct Case {
        char const* what;
        std::wstring action;
        std::wstring body;
        // The document's root, and how many nodes the path selects in it;
        // no root: the error reply, without attachment.
        std::wstring root;
        std::wstring path;
        long count;
    } const cases[] = {
        {"the federation through no gateway", L"GetZemFederation",
         L"<GetZemFederation><Gateways/></GetZemFederation>", L"ZemFederation", L"/ZemFederation/*", 0},
        {"a gateway the model does not hold", L"GetZemFederation",
         L"<GetZemFederation><Gateways><Gateway>{0000000A-0000-0000-0000-000000000000}</Gateway></Gateways>"
         L"</GetZemFederation>",
         L"", L"", 0},
        {"an agent's attributes", L"GetZemObjectsProperties",
         L"<GetZemObjectsProperties><Select><ZemAttributes/><Objects><Service>" + agent +
             L"</Service></Objects></Select></GetZemObjectsProperties>",
         L"ZemConfiguration", L"/ZemConfiguration/ZemObjects/*", 1},
        {"an agent the model does not hold", L"GetZemObjectsProperties",
         L"<GetZemObjectsProperties><Select><ZemAttributes/><Objects><Service>" + m_domain +
             L"-1999</Service></Objects></Select></GetZemObjectsProperties>",
         L"", L"", 0},
        {"an agent's state, without a reload", L"GetZemConfiguration",
         L"<GetZemConfiguration><Selects><Select><Fields><State/></Fields><Objects type=\"services\"><Object>" +
             agent + L"</Object></Objects></Select></Selects></GetZemConfiguration>",
         L"ZemConfiguration", L"/ZemConfiguration", 1},
        {"a configuration read without its objects", L"GetZemConfiguration",
         L"<GetZemConfiguration><Selects><Select/></Selects></GetZemConfiguration>", L"", L"", 0},
        {"a body that is not XML", L"GetZemConfiguration", L"<GetZemConfiguration", L"", L"", 0},
        {"a hierarchy read without its scale", L"GetZemHierarchy", L"<GetZemHierarchy/>", L"", L"", 0},
    };
    std::wstring const session = Session(m_console, 0);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ClientReply const reply = Run(FromConsole(session, c.action, c.body));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        if (c.root.empty()) {
            EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
            EXPECT_TRUE(reply.attachments.empty());
            continue;
        }
        ASSERT_EQ(c.action + L".Response", reply.action) << Narrow(reply.body);
        ASSERT_EQ(1u, reply.attachments.size());
        EXPECT_EQ(Text(reply.body, L"/" + c.action + L".Response/Reference"), reply.attachments.front().first);
        std::string const& document = reply.attachments.front().second;
        EXPECT_EQ(1, Count(document, L"/" + c.root)) << document;
        EXPECT_EQ(c.count, Count(document, c.path)) << document;
    }
}

// The federation read records each gateway it is asked for in the client's
// session before looking it up, so a failed lookup keeps those recorded up to
// and including it and none after; the properties read leaves the session
// alone. A reader that fails before it has anything to journal journals
// nothing.
TEST_F(ConfigurationSchemas, TheFederationReadRecordsTheGatewaysInTheSession)
{
    std::wstring const known = L"{0000000B-0000-0000-0000-000000000000}";
    std::wstring const unknown = L"{0000000C-0000-0000-0000-000000000000}";
    std::wstring const after = L"{0000000D-0000-0000-0000-000000000000}";
    SmartPtr<VelixServer::Gateway> const gateway(new VelixServer::Gateway(known, 2));
    gateway->SetServerId(m_host.SelfKey().GetInstanceID());
    // A gateway's part names the security domains this server's own one among.
    SmartPtr<VelixServer::CHalcyra> const self(m_host.Model()->Select(m_host.SelfKey()));
    for (SmartPtr<Rix::CRixObject> object :
         {SmartPtr<Rix::CRixObject>(gateway),
          SmartPtr<Rix::CRixObject>(new VelixServer::CSecurityDomain(
              Rix::g_NullKey, Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", self->GetSecurityDomainId())))})
        m_host.Model()->Insert(object);
    auto const body = [](std::vector<std::wstring> const& ids) {
        std::wstring text = L"<GetZemFederation><Gateways>";
        for (std::wstring const& id : ids)
            text += L"<Gateway>" + id + L"</Gateway>";
        return text + L"</Gateways></GetZemFederation>";
    };
    struct Case {
        char const* what;
        std::vector<std::wstring> asked;
        bool answered;
        std::set<std::wstring> recorded;
    } const cases[] = {
        {"a known gateway", {known}, true, {known}},
        {"an unknown one between two others", {known, unknown, after}, false, {known, unknown}},
        {"an unknown one first", {unknown, known}, false, {unknown}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const session = Session(m_console, 0);
        ClientReply const reply = Run(FromConsole(session, L"GetZemFederation", body(c.asked)));
        EXPECT_EQ(1, reply.replies);
        EXPECT_EQ(c.answered ? L"GetZemFederation.Response" : L"Exception", reply.action) << Narrow(reply.body);
        for (std::wstring const& id : {known, unknown, after})
            EXPECT_EQ(c.recorded.count(id) != 0, SessionObject(session)->HasGateway(id)) << Narrow(id);
        if (!c.answered) {
            EXPECT_EQ("", Entries(session)) << "nothing was read, so nothing is journaled";
        }
    }

    std::wstring const other = Session(m_console, 0);
    Run(FromConsole(other, L"GetZemObjectsProperties",
                    L"<GetZemObjectsProperties><Select><ZemAttributes/><Objects><Service>" +
                        m_agent.GetInstanceID() + L"</Service></Objects></Select></GetZemObjectsProperties>"));
    EXPECT_FALSE(SessionObject(other)->HasGateway(unknown));
    EXPECT_FALSE(SessionObject(other)->HasGateway(known));
    std::wstring const failed = Session(m_console, 0);
    EXPECT_EQ(L"Exception", Run(FromConsole(failed, L"GetZemObjectsProperties", L"<GetZemObjectsProperties")).action);
    EXPECT_EQ("", Entries(failed));
}

// A forced reload that fails (this host has no directory store): the
// hierarchy read journals it as 617, answers with the failure alone and ends;
// the configuration read has no such branch and answers with the document of
// the model as it is, journaling no 617.
TEST_F(ConfigurationSchemas, AFailedForcedReloadEndsTheHierarchyReadButNotTheConfigurationRead)
{
    struct Case {
        std::wstring action;
        std::wstring body;
        std::wstring answer;
        std::string journal;
    } const cases[] = {
        {L"GetZemHierarchy",
         L"<GetZemHierarchy><Scale>all</Scale><ForceReadPersistentStorage>true</ForceReadPersistentStorage>"
         L"</GetZemHierarchy>",
         L"Exception", "617|617|1"},
        {L"GetZemConfiguration",
         L"<GetZemConfiguration><ForceReadPersistentStorage>true</ForceReadPersistentStorage><Selects><Select>"
         L"<Fields><State/></Fields><Objects type=\"services\"><Object>" +
             m_agent.GetInstanceID() + L"</Object></Objects></Select></Selects></GetZemConfiguration>",
         L"GetZemConfiguration.Response", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.action));
        std::wstring const session = Session(m_console, 0);
        std::size_t const loads = m_host.TraceCount("[VelixServer::CLoadZemConfigurationActivity::Execute] ");
        ClientReply const reply = Run(FromConsole(session, c.action, c.body));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        EXPECT_EQ(c.answer, reply.action) << Narrow(reply.body);
        EXPECT_EQ(c.answer == L"Exception" ? 0u : 1u, reply.attachments.size());
        EXPECT_EQ(loads + 1, m_host.TraceCount("[VelixServer::CLoadZemConfigurationActivity::Execute] "))
            << "the reload ran and failed";
        EXPECT_EQ(c.journal, Entries(session));
    }
}

// Which server answers a configuration read is the one the agent named last
// belongs to, and only when it asks for "Properties" or "Policies" of
// "services": then a child server's agent has the request passed down, with
// nothing read or journaled here (this host reaches no child, so the
// passing down fails and that failure is the answer). Anything else is
// answered here from this server's own model.
TEST_F(ConfigurationSchemas, AConfigurationReadIsAnsweredWhereTheAgentNamedLastIs)
{
    Rix::CObjectKey const child = m_host.AddChildServer(m_domain + L"-1200", L"child.alpha.test");
    Rix::CObjectKey const below = Rix::MakeObjectKey(L"Service", L"Vantorel", m_domain + L"-1201");
    SmartPtr<Rix::CRixObject> belowChild(new VelixServer::CZemService(child, below, false));
    m_host.Model()->Insert(belowChild);
    for (Rix::CObjectKey const& agent : {m_agent, below})
        SmartPtr<VelixServer::CZemService>(m_host.Model()->TrySelect(agent))->SetProperties(L"<Properties/>");
    std::wstring const own = m_agent.GetInstanceID();
    std::wstring const theirs = below.GetInstanceID();
    auto const body = [](std::wstring const& fields, std::wstring const& type, std::wstring const& first,
                         std::wstring const& last) {
        return L"<GetZemConfiguration><Selects><Select><Fields>" + fields + L"</Fields><Objects type=\"" + type +
               L"\"><Object>" + first + L"</Object><Object>" + last + L"</Object></Objects></Select></Selects>"
               L"</GetZemConfiguration>";
    };
    struct Case {
        char const* what;
        std::wstring body;
        bool here;
    } const cases[] = {
        {"properties, an agent of a child server last", body(L"<Properties/>", L"services", own, theirs), false},
        {"policies, an agent of a child server last", body(L"<Policies/>", L"services", own, theirs), false},
        {"properties, an own agent last", body(L"<Properties/>", L"services", theirs, own), true},
        {"the state alone of a child server's agent", body(L"<State/>", L"services", own, theirs), true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const reads = m_host.TraceCount("[VelixServer::CGetZemConfigurationActivity");
        std::wstring const session = Session(m_console, 0);
        ClientReply const reply = Run(FromConsole(session, L"GetZemConfiguration", c.body));
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(1, reply.replies);
        EXPECT_EQ(c.here ? L"GetZemConfiguration.Response" : L"Exception", reply.action) << Narrow(reply.body);
        EXPECT_EQ(c.here ? 1u : 0u, reply.attachments.size());
        EXPECT_EQ(reads, m_host.TraceCount("[VelixServer::CGetZemConfigurationActivity")) << "no read failed";
        if (!c.here) {
            EXPECT_EQ("", Entries(session)) << "a request passed down is journaled below";
        }
    }
}

// A report from a sender without the right gets the error reply at once,
// nothing is journaled, and the attachment it came with is dropped all the
// same.
TEST_F(ConfigurationSchemas, ARefusedReportIsAnsweredWithTheFailureAndItsFilesGo)
{
    std::wstring const session = Session(m_agent, 0x01);
    std::wstring const file = L"C:\\out\\report.xml";
    std::ofstream(platform::HostPathFromWindows(file)) << "<State/>";
    ClientRequest request = From(m_agent, L"pc7.alpha.test", session, L"PutZemConfiguration", L"<PutZemConfiguration/>");
    request.attachments = {{L"r", file}};
    ClientReply const reply = Run(request, kArrivals);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(1, reply.replies);
    EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
    EXPECT_EQ("", Entries(session));
}

} // namespace
