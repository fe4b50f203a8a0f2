// Arbitrary "PutZemConfiguration" reports through the workflow test host: the
// dispatcher, the schema, the intake with the object model, the client
// registry in the database and the messaging side. Whatever the report, its
// instance ends in bounded time, the sender hears at most one reply, and the
// server's temporary folder holds only what it held before: every file the
// report came with is gone, also when the report was refused. One host for
// the whole run: it starts a PostgreSQL cluster.
//
// Input: a selector byte, then the body, a byte a character; "$AGENT",
// "$CHILDAGENT" and "$CHILD" in the body stand for the SIDs of this server's
// agent, of the child server's agent and of the child server.
//   bit 0     sent by the child server, else by this server's agent
//   bit 1     a "Source" of class "Server", else "Service"
//   bits 2-3  the Source's id: the sender's own, the child's agent, the
//             child server, an agent the model does not know
//   bit 4     with the attachments "pol" (a policy document) and "cfg" (a
//             configuration document naming all three)
//   bit 5     the Source's class in lower case

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "support/workflow_host.h"
#include "testsupport/pg_cluster.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;

std::wstring const kPutZemConfigurationTemp = L"C:\\tmp\\";

[[noreturn]] void PutZemConfigurationFail(char const* what, std::wstring const& detail = L"")
{
    std::fprintf(stderr, "put_zem_configuration: %s %s\n", what, as_string(detail).c_str());
    std::abort();
}

std::set<std::string> PutZemConfigurationTempFolder()
{
    std::set<std::string> names;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(platform::HostPathFromWindows(kPutZemConfigurationTemp), ignored))
        names.insert(entry.path().filename().string());
    return names;
}

struct PutZemConfigurationFixture {
    std::unique_ptr<CWorkflowHost> host;
    std::wstring agent, childAgent, child;
    std::wstring agentSession, childSession;
    std::wstring policies, configuration;
    std::set<std::string> temp;
};

void Opened(CWorkflowHost& host, Rix::CObjectKey const& owner, std::wstring const& session)
{
    host.AddSession(owner, session);
    SmartPtr<VelixServer::CSession> const held(
        host.Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", session)));
    held->SetAccessMask(0x80);
}

PutZemConfigurationFixture& PutZemConfigurationTheFixture()
{
    static PutZemConfigurationFixture* fixture = [] {
        auto* made = new PutZemConfigurationFixture;
        made->host = std::make_unique<CWorkflowHost>();
        CWorkflowHost& host = *made->host;
        std::wstring const domain = host.DomainSid();
        Rix::CObjectKey const agent = host.AddAgent(domain + L"-1007", L"pc7.alpha.test");
        Rix::CObjectKey const child = host.AddChildServer(domain + L"-1200", L"child.alpha.test");
        Rix::CObjectKey const childAgent = host.AddAgentUnder(child, domain + L"-1201", L"pc1201.alpha.test");
        for (Rix::CObjectKey const& key : {agent, childAgent}) {
            // The version the seeds report: the directory store hears of no change.
            SmartPtr<VelixServer::CZemService> const held(host.Model()->Select(key));
            held->SetMajorVersion(8);
            held->SetMinorVersion(3);
        }
        made->agent = agent.GetInstanceID();
        made->childAgent = childAgent.GetInstanceID();
        made->child = child.GetInstanceID();
        made->agentSession = qe::CGuid::Generate()->toString();
        Opened(host, agent, made->agentSession);
        made->childSession = qe::CGuid::Generate()->toString();
        Opened(host, child, made->childSession);

        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));
        made->policies = L"C:\\out\\policies.xml";
        std::ofstream(platform::HostPathFromWindows(made->policies))
            << "<ZemConfiguration><Policies type=\"Basic\"><Rule/></Policies></ZemConfiguration>";
        made->configuration = L"C:\\out\\configuration.xml";
        std::string const state =
            "<State session=\"on\" lock=\"false\" functionCheck=\"true\" vantorel=\"true\" alarmFilter=\"false\" "
            "timeMarker=\"3\"/>";
        std::ofstream(platform::HostPathFromWindows(made->configuration))
            << "<ZemConfiguration><ZemObjects><ZemObject class=\"Service\" type=\"Vantorel\" CSID=\""
            << as_string(made->agent) << "\">" << state
            << "</ZemObject><ZemObject class=\"Service\" type=\"Vantorel\" CSID=\"" << as_string(made->childAgent)
            << "\">" << state << "</ZemObject><ZemObject class=\"Server\" type=\"Vantorel\" CSID=\""
            << as_string(made->child) << "\"><TempDirectory>C:\\reported\\</TempDirectory></ZemObject>"
            << "</ZemObjects></ZemConfiguration>";
        std::filesystem::create_directories(platform::HostPathFromWindows(kPutZemConfigurationTemp));
        made->temp = PutZemConfigurationTempFolder();
        std::atexit([] {
            // On a thread of its own: the exiting thread's thread-local
            // converters, which the host's last traces use, are gone already.
            std::thread([] {
                delete fixture;
                testsupport::PgCluster::Get().Remove();
            }).join();
        });
        return made;
    }();
    return *fixture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    PutZemConfigurationFixture& f = PutZemConfigurationTheFixture();
    CWorkflowHost& host = *f.host;
    std::uint8_t const selector = data[0];
    std::wstring body;
    for (std::size_t i = 1; i < size; ++i)
        body.push_back(static_cast<wchar_t>(data[i]));
    for (auto const& [name, sid] : {std::pair<std::wstring, std::wstring>{L"$CHILDAGENT", f.childAgent},
                                    {L"$AGENT", f.agent},
                                    {L"$CHILD", f.child}})
        for (std::size_t at; (at = body.find(name)) != std::wstring::npos;)
            body.replace(at, name.size(), sid);

    ClientRequest request;
    request.action = L"PutZemConfiguration";
    request.body = body;
    bool const fromChild = selector & 1;
    if (fromChild) {
        request.sessionId = f.childSession;
        request.fromClass = L"Server";
        request.fromName = L"child.alpha.test";
        request.fromId = f.child;
    } else {
        request.sessionId = f.agentSession;
        request.fromName = L"pc7.alpha.test";
        request.fromId = f.agent;
    }
    request.sourceClass = selector & 2 ? L"Server" : L"Service";
    if (selector & 0x20)
        request.sourceClass[0] = L's';
    switch ((selector >> 2) & 3) {
    case 0: request.sourceId = request.fromId; break;
    case 1: request.sourceId = f.childAgent; break;
    case 2: request.sourceId = f.child; break;
    default: request.sourceId = host.DomainSid() + L"-1999"; break;
    }
    if (selector & 0x10)
        request.attachments = {{L"pol", f.policies}, {L"cfg", f.configuration}};

    std::wstring id;
    try {
        id = host.Send(request);
    } catch (EGeneric const&) {
        // An envelope the codec will not make never reaches the server.
        return 0;
    }
    ClientReply const reply = host.WaitReply(id);
    if (!reply.answered && !reply.closed && !reply.failed)
        PutZemConfigurationFail("no reply and no close for", body);
    if (!host.WaitRequestEnd(id).ended)
        PutZemConfigurationFail("the instance did not end for", body);
    host.WaitNoTaskContexts();
    if (host.WaitReply(id).replies > 1)
        PutZemConfigurationFail("more than one reply for", body);
    // The report's files go on the deleting service's thread: poll, with a cap.
    auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
    while (PutZemConfigurationTempFolder() != f.temp) {
        if (std::chrono::steady_clock::now() >= until)
            PutZemConfigurationFail("a temporary file stays for", body);
        std::this_thread::yield();
    }
    return 0;
}
