// The command schemas on the workflow test host, from request to reply and
// journal: a command to an agent that cannot be reached comes back as that
// agent's error entry, and the server's own command with messages and
// clients that do not pair up sends nothing, says why and ends normally.

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "ko/strings.h"
#include "ko/xml.h"
#include "qe/guid.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::InstanceEnd;
using halcyra_test::Narrow;

class CommandSchemas : public ::testing::Test {
protected:
    CommandSchemas()
    {
        m_agent = m_host.AddAgent(m_host.DomainSid() + L"-1007", L"pc7.alpha.test");
        m_other = m_host.AddAgent(m_host.DomainSid() + L"-1008", L"pc8.alpha.test");
    }

    // An open session of the agent with every right.
    std::wstring AgentSession()
    {
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_agent, session);
        SmartPtr<VelixServer::CSession> const held(
            m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)));
        held->SetAccessMask(0xFFFFFFFF);
        return session;
    }

    CWorkflowHost m_host;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    Rix::CObjectKey m_other = Rix::g_NullKey;
};

TEST_F(CommandSchemas, ACommandToAnUnreachableAgentIsAnsweredWithThatAgentsErrorAndJournaled)
{
    std::wstring const session = AgentSession();
    ClientRequest request;
    request.action = L"InvokeCommand";
    request.sessionId = session;
    request.fromName = L"pc7.alpha.test";
    request.fromId = m_agent.GetInstanceID();
    // The second agent has no session of its own: its send fails.
    request.body = L"<InvokeCommand><Invoke command=\"Lock\"><Agents><Agent class=\"Service\" type=\"Vantorel\" "
                   L"CSID=\"" + m_other.GetInstanceID() + L"\"/></Agents></Invoke></InvokeCommand>";
    ClientReply const reply = m_host.Request(request);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(L"InvokeCommand.Response", reply.action) << Narrow(reply.body);
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(reply.body)) << Narrow(reply.body);
    xml::pnodelist agents = body >> xml::nodelist(L"//ResponseAgents/Agent");
    ASSERT_EQ(1, agents.length()) << Narrow(reply.body);
    EXPECT_EQ(m_other.GetInstanceID(), agents.item(0).get_checked_attribute(L"CSID").get_text().wstr());
    EXPECT_EQ(L"Error", agents.item(0).get_checked_attribute(L"responseCode").get_text().wstr());

    // The command's journal entry, with the agent's line.
    std::string const entries = m_host.Psql(
        "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || a.actionparameters "
        "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
        "where s.sessionguid = '" + Narrow(session) + "' and a.actioncode = 10");
    EXPECT_EQ(0u, entries.rfind("10|810|0|", 0)) << entries;
    EXPECT_NE(std::string::npos, entries.find("pc8.alpha.test")) << entries;
}

TEST_F(CommandSchemas, TheServersCommandWithMessagesAndClientsThatDoNotPairUpSendsNothingAndSaysSo)
{
    SmartPtr<velix::messaging::IMessage> const message =
        velix::messaging::CreateMessage(velix::messaging::GetMessageDefaultVersion(), L"ApplyCryptoKeys");
    std::list<SmartPtr<SmartPtrObj>> const messages = {SmartPtr<SmartPtrObj>(message), SmartPtr<SmartPtrObj>(message)};
    std::list<SmartPtr<SmartPtrObj>> const clients = {SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(m_agent))};
    _GUID const id = m_host.StartInternalCommand(
        L"ServerCommand", {{L"MessagesList", _value_t(messages)}, {L"ServicesList", _value_t(clients)}});
    InstanceEnd const end = m_host.WaitInstanceEnd(id);
    EXPECT_TRUE(end.ended);
    EXPECT_FALSE(end.terminated) << Narrow(end.description);
    EXPECT_TRUE(m_host.WaitTrace(
        "[VelixServer::CSendMessage2ClientsActivity::Execute] 2 messages for 1 clients: nothing is sent"));
    EXPECT_EQ(0u, m_host.TraceCount("Send a request to the client"));
}

} // namespace
