// The operation shell over the real framework transport against the scripted
// ZEMP server answering with real envelopes: the server decodes every message
// with the Python envelope code and logs it (action, addresses, session).

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/winhttp_connect_map.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "quornel_shell/operation.h"

#include "quornel_texts.h"
#include "zemp_test_server.h"

namespace {

using quornel_test::Narrow;
using quornel_test::ZempServer;
using velix::messaging::IMessage;

// The text of "key": "..." in a line of the server's log.
std::string Field(std::string const& line, std::string const& key)
{
    std::string const marker = "\"" + key + "\": \"";
    std::size_t const at = line.find(marker);
    if (at == std::string::npos)
        return {};
    std::size_t const begin = at + marker.size();
    return line.substr(begin, line.find('"', begin) - begin);
}

// An operation whose request is one message of the given action.
class CServerTestOperation final : public qox::COperation {
public:
    CServerTestOperation(std::wstring action, std::wstring const& computerSid)
        : COperation(L"TestOperation", L"server.test", computerSid, L"agent",
                     SmartPtr<velix::network::ICommunicationManager>()),
          m_action(std::move(action))
    {
    }
    SmartPtr<IMessage> CreateMessage() override
    {
        return velix::messaging::CreateMessage(0, m_action, std::wstring(L"<Ask>hello</Ask>"));
    }
    void ProcessResponse(SmartPtr<IMessage> const& reply) override
    {
        m_reply = reply;
        COperation::ProcessResponse(reply);
    }
    SmartPtr<IMessage> m_reply;

private:
    std::wstring m_action;
};

class OperationAgainstServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        ASSERT_NE(m_server.Port(), 0);
        platform::WinHttpMapConnect(L"server.test:443", L"127.0.0.1:" + std::to_wstring(m_server.Port()));
        velix::network::RegisterEndpointAddressXmlFactory();
    }
    void TearDown() override
    {
        velix::network::DeregisterEndpointAddressXmlFactory();
        platform::WinHttpClearConnectMap();
    }

    std::vector<std::string> Exchanges() const { return m_server.Lines("exchange"); }
    std::vector<std::string> Actions() const
    {
        std::vector<std::string> actions;
        for (auto const& line : Exchanges())
            actions.push_back(Field(line, "action"));
        return actions;
    }
    // Every envelope the server received or sent is well-formed XML.
    void CheckEnvelopesWithXmllint() const
    {
        int files = 0;
        for (std::string const& line : Exchanges())
            for (char const* key : {"xml", "answer_xml"}) {
                std::string const path = Field(line, key);
                if (path.empty())
                    continue;
                ++files;
                EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << line;
            }
        EXPECT_GT(files, 0);
    }
    std::string OwnAddress(std::wstring const& sid) const
    {
        return "Component.Class=Console;Component.Type=TamselAdministration;Component.Name=" +
               Narrow(qox::GetComputerDnsName()) + ";Component.ID=" + Narrow(sid);
    }

    platform::ScopedMachineRoot m_root;
    ZempServer m_server{std::string("{\"envelopes\": \"") + VELIX_ENVELOPE_CODE_DIR + "\"}"};
};

TEST_F(OperationAgainstServer, AnOperationMakesOpenSessionItsRequestAndCloseSession)
{
    SmartPtr<CServerTestOperation> operation(new CServerTestOperation(L"Test.Echo", L"S-1-5-21-7"));
    operation->ExecOperation();
    ASSERT_TRUE(operation->m_reply);
    EXPECT_EQ(operation->m_reply->GetHeaders()->GetWellKnownHeaders().GetAction(), L"Test.Echo.Response");
    EXPECT_EQ(operation->m_reply->GetBody(), L"<Ask>hello</Ask>");

    EXPECT_EQ(Actions(), (std::vector<std::string>{"OpenSession", "Test.Echo", "CloseSession"}));
    std::vector<std::string> const exchanges = Exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    char const* const commands[] = {"\"command\": 16", "\"command\": 15", "\"command\": 17"};
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        SCOPED_TRACE(exchanges[i]);
        EXPECT_NE(exchanges[i].find(commands[i]), std::string::npos);
        EXPECT_EQ(Field(exchanges[i], "session"), Field(exchanges[0], "session"));
        EXPECT_EQ(Field(exchanges[i], "from").rfind(OwnAddress(L"S-1-5-21-7"), 0), 0u);
        EXPECT_EQ(Field(exchanges[i], "to").rfind(
                      "Component.Class=Server;Component.Type=Vantorel;Component.Name=server.test;", 0),
                  0u);
    }
    EXPECT_EQ(Field(exchanges[1], "source").rfind(OwnAddress(L"S-1-5-21-7"), 0), 0u);
    CheckEnvelopesWithXmllint();
}

TEST_F(OperationAgainstServer, AFailedExchangeRaisesAndStillClosesTheSession)
{
    struct Case {
        wchar_t const* action;
        char const* typeName; // of the error carried by an exception reply; null: the transport's error
    } const cases[] = {
        {L"Test.Unknown", "InvalidOperationException"},
        {L"Test.Drop", nullptr},
    };
    std::size_t seen = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.action));
        SmartPtr<CServerTestOperation> operation(new CServerTestOperation(c.action, L"S-1-5-21-7"));
        try {
            operation->ExecOperation();
            ADD_FAILURE() << "no error";
        } catch (EGeneric const& e) {
            if (c.typeName) {
                EXPECT_EQ(e.get_value("TypeName").as_string(), c.typeName);
                EXPECT_EQ(e.get_value("Text").as_string(), "The peer does not serve this action.");
                EXPECT_EQ(e.get_value("InvalidOperationName").as_string(), Narrow(c.action));
            }
        }
        std::vector<std::string> const actions = Actions();
        ASSERT_EQ(actions.size(), seen + 3);
        EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(seen), actions.end()),
                  (std::vector<std::string>{"OpenSession", Narrow(c.action), "CloseSession"}));
        seen = actions.size();
    }
}

TEST_F(OperationAgainstServer, AnEmptyComputerSidPutsTheDomainComputerAccountInTheOwnAddress)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"CONTOSO", L"contoso.example"));
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    std::wstring const expected = qe::CNtSystemService(locator).GetDomainComputerSID()->toString();
    ASSERT_FALSE(expected.empty());
    SmartPtr<CServerTestOperation> operation(new CServerTestOperation(L"Test.Echo", L""));
    operation->ExecOperation();
    std::vector<std::string> const exchanges = Exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    for (auto const& line : exchanges)
        EXPECT_EQ(Field(line, "from").rfind(OwnAddress(expected), 0), 0u) << line;
}

TEST_F(OperationAgainstServer, TheSessionOpenerReturnsTheReplyAndWhatTheServerGranted)
{
    qox::SessionOpening const opening = qox::OpenSessionOnly(L"server.test", L"S-1-5-21-7", L"agent",
                                                             SmartPtr<velix::network::ICommunicationManager>());
    EXPECT_EQ(opening.privilege, 5u);
    ASSERT_TRUE(opening.reply);
    EXPECT_EQ(opening.reply->GetHeaders()->GetWellKnownHeaders().GetAction(), L"OpenSession.Response");
    EXPECT_NE(opening.reply->GetBody().find(L"<Privilege>5</Privilege>"), std::wstring::npos)
        << Narrow(opening.reply->GetBody());
    ASSERT_EQ(opening.cryptoKeys.size(), 2u);
    EXPECT_EQ(opening.cryptoKeys[0].id, L"key-1");
    EXPECT_TRUE(opening.cryptoKeys[0].active);
    EXPECT_EQ(opening.cryptoKeys[0].publicCryptoKey, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(opening.cryptoKeys[1].id, L"key-2");
    EXPECT_FALSE(opening.cryptoKeys[1].active);
    EXPECT_EQ(opening.cryptoKeys[1].publicSignatureKey, (std::vector<std::uint8_t>{10, 11, 12}));
    EXPECT_EQ(Actions(), (std::vector<std::string>{"OpenSession", "CloseSession"}));
}

// The message's attachment files go to the operation's deletion service,
// whose own thread deletes them once the message lets go of them.
TEST_F(OperationAgainstServer, DestroyMessageHandsTheAttachmentFilesToTheDeletionThread)
{
    SmartPtr<CServerTestOperation> operation(new CServerTestOperation(L"Test.Echo", L"S-1-5-21-7"));
    std::string const folder = m_root.Path() + "/c/attachments";
    ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    std::ofstream(folder + "/kept.bin") << "kept";
    std::ofstream(folder + "/attached.bin") << "attached";
    int const watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_DELETE), 0);
    {
        SmartPtr<IMessage> const message = operation->CreateMessage();
        message->GetAttachments().Add(L"file", SmartPtr<velix::data::IReadStream>(
                                                   velix::data::CreateFileReadStream(L"C:\\attachments\\attached.bin")));
        operation->DestroyMessage(message);
    }
    // Waits for the deletion itself, at most 20 s.
    std::string deleted;
    pollfd ready{watch, POLLIN, 0};
    while (deleted.empty() && ::poll(&ready, 1, 20000) == 1) {
        alignas(inotify_event) char buffer[4096];
        ssize_t const n = ::read(watch, buffer, sizeof buffer);
        for (char* at = buffer; n > 0 && at < buffer + n;) {
            auto const* const event = reinterpret_cast<inotify_event const*>(at);
            if (event->len)
                deleted = event->name;
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(deleted, "attached.bin");
    EXPECT_TRUE(std::ifstream(folder + "/kept.bin").good());
}

} // namespace
