// The operation shell against the messaging runtime's loopback peer, reached
// through the runtime's test transport: the peer answers OpenSession and
// CloseSession, "Peer.Call" with a plain reply, "Peer.Drop" by dropping the
// connection and every other action with an exception reply.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/account_store.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/kwb_service.h"
#include "quornel/messaging_factories.h"
#include "quornel_shell/operation.h"

#include "messaging_peer.h"
#include "quornel_texts.h"
#include "test_transport.h"

namespace {

using quornel_test::CMessagingPeer;
using quornel_test::Narrow;
using quornel_test::PeerRequest;
using velix::messaging::IMessage;

// An operation whose request is one message of the given action.
class CPeerTestOperation final : public qox::COperation {
public:
    CPeerTestOperation(std::wstring action, std::wstring const& computerSid)
        : COperation(L"TestOperation", L"server.test", computerSid, L"agent",
                     SmartPtr<velix::network::ICommunicationManager>()),
          m_action(std::move(action))
    {
    }
    SmartPtr<IMessage> CreateMessage() override
    {
        SmartPtr<IMessage> message = velix::messaging::CreateMessage(0, m_action, std::wstring(L"<Ask/>"));
        if (m_presetSource)
            message->GetHeaders()->Add(velix::messaging::HeaderKey(L"Source", velix::messaging::EnvelopeNamespace),
                                       _value_t(SmartPtr<velix::network::CEndpointAddress>(
                                           new velix::network::CEndpointAddress(velix::network::CEndpointComponent(
                                               L"Preset", L"Caller", L"elsewhere", L"S-1-5-99")))));
        return message;
    }
    void OnSessionOpened(SmartPtr<velix::network::ISession> const& session) override
    {
        m_privilege = session->GetPrivilege();
    }
    bool m_presetSource = false;
    std::uint32_t m_privilege = 0;

private:
    std::wstring m_action;
};

class OperationShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(0, m_peer.Port()) << "the messaging peer did not start";
        // As the agent does at start-up.
        velix::network::RegisterEndpointAddressXmlFactory();
        std::uint16_t const port = m_peer.Port();
        m_previous = velix::network::SetKWBTransportFactory(
            [port, this](std::wstring const& kind, std::wstring const& server, Logon const& logon,
                         std::wstring const& path, SmartPtr<qe::IServiceLocator> const& spLocator) {
                m_transportCalls.push_back(kind + L"|" + server + L"|" + path + L"|" + logon.m_userName + L"|" +
                                           logon.m_domain);
                auto const plain = logon.m_password.GetPlainText();
                m_passwords.emplace_back(plain.Data(), plain.Length());
                return SmartPtr<zemclienttransport::IKWBClientTransport>(
                    new quornel_test::CTestTransport(port, spLocator));
            });
    }
    void TearDown() override
    {
        velix::network::SetKWBTransportFactory(m_previous);
        velix::network::DeregisterEndpointAddressXmlFactory();
    }

    // A death test's child ends by exit, which runs none of the fixture's
    // destructors: it stops the peer and removes its machine root itself.
    [[noreturn]] void EndChild(int code)
    {
        m_peer.Stop();
        std::error_code error;
        std::filesystem::remove_all(m_root.Path(), error);
        std::exit(code);
    }

    std::vector<std::string> Actions() const
    {
        std::vector<std::string> actions;
        for (auto const& r : m_peer.Requests())
            actions.push_back(r.Header("vq:Action"));
        return actions;
    }

    // The operations' folders and the domain membership live in it.
    platform::ScopedMachineRoot m_root;
    CMessagingPeer m_peer;
    velix::network::KWBTransportFactory m_previous;
    // Kind, server, request path, user and domain of each transport made,
    // and the password it was given.
    std::vector<std::wstring> m_transportCalls;
    std::vector<std::wstring> m_passwords;
};

TEST_F(OperationShell, RunMakesOpenSessionTheRequestAndCloseSessionWithOwnAddress)
{
    SmartPtr<CPeerTestOperation> operation(new CPeerTestOperation(L"Peer.Call", L"S-1-5-21-7"));
    operation->ExecOperation();
    EXPECT_EQ(7u, operation->m_privilege);
    EXPECT_EQ((std::vector<std::wstring>{L"Console|server.test|/Peltro/Peltro.dll|agent|"}), m_transportCalls);
    EXPECT_EQ((std::vector<std::string>{"OpenSession", "Peer.Call", "CloseSession"}), Actions());
    auto const requests = m_peer.Requests();
    ASSERT_EQ(3u, requests.size());
    std::string const own = "Component.Class=Console;Component.Type=TamselAdministration;Component.Name=" +
                            Narrow(qox::GetComputerDnsName()) + ";Component.ID=S-1-5-21-7";
    for (auto const& r : requests) {
        SCOPED_TRACE(r.Header("vq:Action"));
        EXPECT_EQ(requests[0].session, r.session);
        EXPECT_EQ(0u, r.Header("vq:From").rfind(own, 0)) << r.Header("vq:From");
        EXPECT_NE(std::string::npos,
                  r.Header("vq:To").find("Component.Class=Server;Component.Type=Vantorel;Component.Name=server.test;"))
            << r.Header("vq:To");
    }
    // The request gained exactly one "Source": the own address.
    int sources = 0;
    for (auto const& h : requests[1].headers)
        sources += h.first == "vq:Source";
    EXPECT_EQ(1, sources);
    EXPECT_EQ(0u, requests[1].Header("vq:Source").rfind(own, 0)) << requests[1].Header("vq:Source");
}

TEST_F(OperationShell, PresetSourceStaysAndEveryRunHasItsOwnSession)
{
    SmartPtr<CPeerTestOperation> operation(new CPeerTestOperation(L"Peer.Call", L"S-1-5-21-7"));
    operation->m_presetSource = true;
    operation->ExecOperation();
    operation->ExecOperation();
    auto const requests = m_peer.Requests();
    ASSERT_EQ(6u, requests.size());
    EXPECT_NE(requests[0].session, requests[3].session);
    EXPECT_EQ(0u, requests[1].Header("vq:Source").rfind("Component.Class=Preset;Component.Type=Caller;", 0))
        << requests[1].Header("vq:Source");
}

TEST_F(OperationShell, ExceptionReplyRaisesTheCarriedErrorAfterTheSessionClosed)
{
    SmartPtr<CPeerTestOperation> operation(new CPeerTestOperation(L"Test.Unknown", L"S-1-5-21-7"));
    try {
        operation->ExecOperation();
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ("InvalidOperationException", e.get_value("TypeName").as_string());
        EXPECT_EQ("The peer does not serve this action.", e.get_value("Text").as_string());
        EXPECT_EQ("Test.Unknown", e.get_value("InvalidOperationName").as_string());
        EXPECT_EQ("messaging_peer.answer", e.get_value("SourceFunction").as_string());
    }
    EXPECT_EQ((std::vector<std::string>{"OpenSession", "Test.Unknown", "CloseSession"}), Actions());
}

TEST_F(OperationShell, FailedRequestStillClosesTheSessionAndRaises)
{
    SmartPtr<CPeerTestOperation> operation(new CPeerTestOperation(L"Peer.Drop", L"S-1-5-21-7"));
    EXPECT_THROW(operation->ExecOperation(), EGeneric);
    auto const actions = Actions();
    ASSERT_LE(2u, actions.size());
    EXPECT_EQ("OpenSession", actions[0]);
    EXPECT_EQ("Peer.Drop", actions[1]);
    EXPECT_EQ("CloseSession", actions.back());
}

TEST_F(OperationShell, EmptyComputerSidBecomesTheDomainComputerAccount)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"CONTOSO", L"contoso.example"));
    SmartPtr<CPeerTestOperation> operation(new CPeerTestOperation(L"Peer.Call", L""));
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    std::wstring const expected = qe::CNtSystemService(locator).GetDomainComputerSID()->toString();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, operation->GetComputerSid());
    operation->ExecOperation();
    auto const requests = m_peer.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_NE(std::string::npos, requests[1].Header("vq:From").find(";Component.ID=" + Narrow(expected)))
        << requests[1].Header("vq:From");
}

TEST_F(OperationShell, SessionOpenerReturnsWhatTheServerGrantedWithoutARequest)
{
    qox::SessionOpening const opening = qox::OpenSessionOnly(L"server.test", L"S-1-5-21-7", L"agent",
                                                             SmartPtr<velix::network::ICommunicationManager>());
    EXPECT_EQ(7u, opening.privilege);
    EXPECT_EQ((std::vector<std::string>{"OpenSession", "CloseSession"}), Actions());

    // Under a whole account the transport gets its password, still protected.
    std::wstring password = L"pa\u00dfwort";
    qox::OpenSessionOnly(L"server.test", L"S-1-5-21-7", ::Logon(L"alice", qe::SecureBuf<wchar_t>(password), L"DOM"),
                         SmartPtr<velix::network::ICommunicationManager>());
    EXPECT_TRUE(password.empty());
    ASSERT_EQ(2u, m_transportCalls.size());
    EXPECT_EQ(L"Console|server.test|/Peltro/Peltro.dll|agent|", m_transportCalls[0]);
    EXPECT_EQ(L"", m_passwords[0]);
    EXPECT_EQ(L"Console|server.test|/Peltro/Peltro.dll|alice|DOM", m_transportCalls[1]);
    EXPECT_EQ(L"pa\u00dfwort", m_passwords[1]);
}

// The shell's trace goes to "<root>/c/traces/QuornelShell.log".
void TraceShellToFile()
{
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    std::wstring const folder = L"C:\\traces";
    std::vector<std::uint8_t> path;
    for (wchar_t c : folder)
        path.insert(path.end(), {static_cast<std::uint8_t>(c & 0xFF), static_cast<std::uint8_t>(c >> 8)});
    path.insert(path.end(), {0, 0});
    std::uint8_t const enable[] = {2, 0, 0, 0};
    std::uint8_t const params[] = {1, 0, 0, 0};
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(),
                    static_cast<DWORD>(path.size()));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\QuornelShell").c_str(), L"EnableMask", REG_DWORD, enable, 4);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\QuornelShell").c_str(), L"ParamsMask", REG_DWORD, params, 4);
}

// One run with the shell's trace going to a file; the count of the lines
// that the trace lacks.
int MissingTraceLines(std::string const& root)
{
    TraceShellToFile();
    {
        SmartPtr<CPeerTestOperation> operation(new CPeerTestOperation(L"Peer.Call", L"S-1-5-21-7"));
        operation->ExecOperation();
    }
    std::ifstream in(root + "/c/traces/QuornelShell.log", std::ios::binary);
    std::string const log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char const* const wanted[] = {
        "[qox::COperation::COperation] Begin",
        "[qox::COperation::COperation] End",
        "[qox::COperation::ExecOperation] Begin",
        "[qox::COperation::TraceMessage] The message sended. Action: Peer.Call. Content = <Ask/>",
        "[qox::COperation::SendMessageW] Begin",
        "[qox::COperation::TraceMessage] The message received. Action: Peer.Call.Response.",
        "[qox::COperation::ExecOperation] Command 'TestOperation' executed on server 'server.test' SUCCESSFULLY",
        "[qox::COperation::ExecOperation] End",
        "[qox::COperation::Clear] Begin",
    };
    int missing = 0;
    for (char const* w : wanted)
        if (log.find(w) == std::string::npos) {
            std::fprintf(stderr, "missing: %s\n", w);
            ++missing;
        }
    if (missing)
        std::fputs(log.c_str(), stderr);
    return missing;
}

// The shell's trace service is made once per process: the run goes in a child.
TEST_F(OperationShell, RunWritesItsScopesMessagesAndSuccessLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndChild(MissingTraceLines(m_root.Path())), testing::ExitedWithCode(0), "");
}

TEST(OperationFolders, TrailingSeparator)
{
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    Case const cases[] = {{L"", L""}, {L"C:\\data", L"C:\\data\\"}, {L"C:\\data\\", L"C:\\data\\"},
                          {L"/var/x/", L"/var/x/"}, {L"/var/x", L"/var/x\\"}};
    for (auto const& c : cases)
        EXPECT_EQ(c.out, qox::WithTrailingSeparator(c.in)) << Narrow(c.in);
    std::wstring const dir = qox::GetUserSystemDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(dir.back() == L'\\' || dir.back() == L'/');
}

} // namespace
