// A child's configuration notices on the server's own "ZemConfigurationChanged",
// in a hierarchy of two workflow hosts linked by the real messaging side: a
// server below the middle host sends its notices, the middle host answers,
// shows the monitoring console only what changed the hierarchy and forwards
// a bare copy to the top host, which has no parent to forward to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "wait_until.h"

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

SmartPtr<velix::messaging::IMessage> MessageOf(InstanceEnd const& end)
{
    auto const message = end.outputs.find(L"Message");
    if (message == end.outputs.end() || !message->second.is_object())
        return SmartPtr<velix::messaging::IMessage>();
    return value_cast<SmartPtr<velix::messaging::IMessage>>(message->second);
}

std::set<std::wstring> HeaderNames(velix::messaging::IMessage& message)
{
    std::set<std::wstring> names;
    auto const headers = message.GetHeaders()->GetEnumerator();
    while (headers->MoveNext())
        names.insert(headers->GetCurrent()->GetName());
    return names;
}

class HierarchyNotices : public ::testing::Test {
protected:
    HierarchyNotices()
    {
        HostOptions middle;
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
        m_middle->AddSession(m_middle->AddChildServer(m_belowSid, L"srv1301.alpha.test"), m_belowSession);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\below"));
    }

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
        std::ofstream(platform::HostPathFromWindows(L"C:\\below\\note.bin"), std::ios::binary) << "NOTE";
        request.attachments = {{L"note", L"C:\\below\\note.bin"}};
        return request;
    }

    // The top host's ending of the forwarded copy of that body.
    InstanceEnd Forwarded(std::wstring const& body) const
    {
        InstanceEnd found;
        halcyra_test::WaitUntil([&] {
            for (InstanceEnd const& end : m_top.RequestEnds()) {
                SmartPtr<velix::messaging::IMessage> const message = MessageOf(end);
                if (message && message->GetBody() == body) {
                    found = end;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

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
    EXPECT_EQ(cases.back().body, arrivals[0].body);
    EXPECT_EQ(0u, m_top.TraceCount("[VelixServer::CSendMessage2ParentServerActivity::Execute]"));
}

} // namespace
