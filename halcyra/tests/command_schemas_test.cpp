// The command schemas on the workflow test host, from request to reply and
// journal: a command to an agent that cannot be reached comes back as that
// agent's error entry, and the server's own command with messages and
// clients that do not pair up sends nothing, says why and ends normally. An
// agent's refused service commands are answered with the exception reply;
// what came before a refused command stays stored, read back from a private
// slapd.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "qe/base64.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/type_info.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_object.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "yarrick/endpoint_map.h"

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

// A text of the activities library's string table, formatted with the inserts.
std::wstring CommandLibraryText(unsigned id, std::vector<std::wstring> const& inserts = {})
{
    std::wstring const format = qe::LoadModuleString(
        qe::ModuleOfAddress(reinterpret_cast<void const*>(&VelixServer::CActivityHelper::Exception2XmlString)), id);
    if (inserts.empty())
        return format;
    return qe::FormatMessageInserts(format, {inserts.front()});
}

std::wstring RecoveryKeyCommand(std::wstring const& id, std::wstring const& type = L"computer",
                                std::wstring const& subsystem = L"FDE")
{
    std::vector<unsigned char> container;
    for (int i = 0; i < 256; ++i)
        container.push_back(static_cast<unsigned char>(255 - i));
    return L"<Command type=\"setRecoveryKey\"><RecoveryKey id=\"" + id + L"\"><Type>" + type + L"</Type><Subsystem>" +
           subsystem + L"</Subsystem><BindId>vol-1</BindId><BindUniqueId>uniq-1</BindUniqueId><BindName>C:"
           L"</BindName><PublicCryptoKey>" + as_wstring(qe::base64::Encode(std::vector<unsigned char>(32, 9))) +
           L"</PublicCryptoKey><CryptoContainer>" + as_wstring(qe::base64::Encode(container)) +
           L"</CryptoContainer></RecoveryKey></Command>";
}

// The agent's service commands through the server's schema, the keys in a
// private slapd: a refused command gets the exception reply with its reason;
// a key stored before the refusal stays, none after it is stored.
TEST_F(CommandSchemas, RefusedServiceCommandsAreAnsweredWithTheReasonAndKeepWhatWasStoredBefore)
{
    std::wstring const securityDomain = L"5e5e5e5e-0000-4000-8000-00000000c0de";
    std::wstring const domainKeyId = L"{5e5e5e5e-0000-4000-8000-0000000000a1}";
    yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(securityDomain);
    seed.computers.push_back({"cn=PC7,cn=Computers,dc=alpha,dc=test", m_agent.GetInstanceID(), yarrick_test::Guid(1007),
                              "pc7.alpha.test", 4096, ""});
    char pattern[] = "/tmp/svccmd.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string const folder = pattern;
    std::shared_ptr<void> const removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
    std::unique_ptr<yarrick_test::SlapdServer> const slapd = halcyra_test::StartSeededSlapd(seed, folder);
    ASSERT_EQ(0, Yarrick2::SetEndpoint(L"dirsrv.service-command.test", halcyra_test::kDirectoryPort,
                                       halcyra_test::WideAscii(slapd->Ldapi())));
    SmartPtr<VelixServer::CYarrickServiceCore> const directory(new VelixServer::CYarrickServiceCore(
        halcyra_test::ServiceLocatorOf(m_host), false, L"dirsrv.service-command.test", 0, 0,
        halcyra_test::kDirectoryPort, 0, L"DC={" + securityDomain + L"},DC=Vantorel-GC"));
    std::shared_ptr<void> const dispose(nullptr, [&](void*) { directory->Dispose(); });
    m_host.Runtime().AddService(qe::TypeInfo(typeid(VelixServer::IYarrickService)),
                                SmartPtr<qe::IService>(SmartPtr<VelixServer::IYarrickService>(directory)));

    // The security domain with its key in the model, as the server's load leaves them.
    SmartPtr<Rix::IRix> const model = m_host.Model();
    Rix::CObjectKey const domain = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", L"{" + securityDomain + L"}");
    SmartPtr<Rix::CRixObject> node(new VelixServer::CSecurityDomain(Rix::g_NullKey, domain));
    model->Insert(node);
    SmartPtr<VelixServer::CZemObject>(model->Select(m_host.SelfKey()))->SetSecurityDomainId(L"{" + securityDomain + L"}");
    SmartPtr<VelixServer::CryptoKey> const domainKey(new VelixServer::CryptoKey(
        domain, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", domainKeyId)));
    domainKey->SetPublicCryptoKey({1, 2, 3});
    SmartPtr<Rix::CRixObject> held(domainKey);
    model->Insert(held);

    auto const stored = [&] {
        return slapd->Search("o=Vantorel Recovery Keys", "(objectClass=yrkRecoveryKey)", "yrkRkId yrkRkCryptoKeyId");
    };
    struct Case {
        char const* name;
        bool activeKey;
        std::wstring commands;
        std::wstring reason;
        char const* storedId; // the key in the directory afterwards; null: none new
    } const cases[] = {
        {"NoActiveDomainKey", false, RecoveryKeyCommand(L"RK-0"), CommandLibraryText(301), nullptr},
        {"TypeDiffersInCase", true, RecoveryKeyCommand(L"RK-1", L"Computer"),
         CommandLibraryText(305, {L"Computer"}), nullptr},
        {"SubsystemDiffersInCase", true, RecoveryKeyCommand(L"RK-2", L"computer", L"fde"),
         CommandLibraryText(306, {L"fde"}), nullptr},
        // The first command's key is stored before the second is refused.
        {"SecondCommandUnknown", true, RecoveryKeyCommand(L"RK-3") + L"<Command type=\"wipe\"/>",
         CommandLibraryText(10), "RK-3"},
    };
    std::string before = stored();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.reason.empty());
        domainKey->SetStatus(c.activeKey ? VelixServer::CryptoKey::Active : VelixServer::CryptoKey::Archive);
        ClientRequest request;
        request.action = L"ServiceCommand";
        request.sessionId = AgentSession();
        request.fromName = L"pc7.alpha.test";
        request.fromId = m_agent.GetInstanceID();
        request.body = L"<ServiceCommand>" + c.commands + L"</ServiceCommand>";
        ClientReply const reply = m_host.Request(request);
        ASSERT_TRUE(reply.answered);
        EXPECT_EQ(L"Exception", reply.action) << Narrow(reply.body);
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply.body)) << Narrow(reply.body);
        EXPECT_NE(std::wstring::npos, body.get_xml_text().find(c.reason))
            << Narrow(reply.body) << "\n" << Narrow(c.reason);
        std::string const after = stored();
        if (c.storedId == nullptr) {
            EXPECT_EQ(before, after);
        } else {
            EXPECT_NE(std::string::npos, after.find("yrkRkId: " + std::string(c.storedId) + "\n")) << after;
            EXPECT_NE(std::string::npos, after.find("yrkRkCryptoKeyId: " + Narrow(domainKeyId) + "\n")) << after;
        }
        before = after;
    }
}

} // namespace
