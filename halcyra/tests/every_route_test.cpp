// Every action of the routing table reaches a registered schema: on the
// workflow test host, with the server's own registries, schema list and
// routes, a console session holding every right sends one request per
// routed action; each is answered, and none fails for want of its schema.
// The actions the server starts itself have no route and reach nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qe/guid.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "routed_actions.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::kRoutedActions;
using halcyra_test::Narrow;

constexpr wchar_t kRouteConsoleId[] = L"{C0C0C0C0-0000-4000-8000-0000000000e1}";

class EveryRoute : public ::testing::Test {
protected:
    ClientRequest Request(std::wstring const& action) const
    {
        ClientRequest request;
        request.action = action;
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"CONSOLE-E1";
        request.fromId = kRouteConsoleId;
        request.body = L"<" + action + L"/>";
        return request;
    }

    CWorkflowHost m_host{HostOptions()};
    std::wstring m_session = qe::CGuid::Generate()->toString();
};

TEST_F(EveryRoute, EachRoutedActionIsAnsweredThroughARegisteredSchema)
{
    ASSERT_EQ(42u, std::size(kRoutedActions));
    Rix::CObjectKey const console = m_host.AddConsole(L"TamselAdministration", kRouteConsoleId);
    m_host.AddSession(console, m_session);
    SmartPtr<VelixServer::CSession>(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)))
        ->SetAccessMask(0xFFFFFFFF);

    std::string unanswered, unknown;
    for (wchar_t const* action : kRoutedActions) {
        std::size_t const before = m_host.TraceCount("Unknown schema");
        ClientReply const reply = m_host.Request(Request(action));
        if (!reply.answered)
            unanswered += " " + Narrow(action);
        if (reply.body.find(L"Unknown schema") != std::wstring::npos || m_host.TraceCount("Unknown schema") != before)
            unknown += " " + Narrow(action);
    }
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("", unanswered);
    EXPECT_EQ("", unknown);
}

// What the server starts itself has no route: a request of such an action
// is refused by the dispatcher and starts nothing.
TEST_F(EveryRoute, TheServersOwnWorkHasNoRoute)
{
    Rix::CObjectKey const console = m_host.AddConsole(L"TamselAdministration", kRouteConsoleId);
    m_host.AddSession(console, m_session);
    for (wchar_t const* action : {L"InstallCommand", L"InstallSoftware", L"ServerPropertiesChanged"}) {
        SCOPED_TRACE(Narrow(action));
        std::size_t const contexts = m_host.TaskContexts();
        ClientReply const reply = m_host.Request(Request(action));
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        EXPECT_EQ(contexts, m_host.TaskContexts());
    }
    EXPECT_EQ(0u, m_host.TraceCount("Unknown schema"));
}

} // namespace
