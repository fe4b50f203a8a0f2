// The server's KWB service end to end: the real servicehost program as a
// child process, the real web extension as "Peltro.dll" and a staging server
// module over the KWB service as "Halcyra.dll", driven over HTTPS by curl and
// a Python client that build and read packets from the wire layout alone.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"

#include "../outside_tools.h"
#include "host_process.h"

namespace {

using host_test::HostProcess;
using velix::messaging::IMessage;

// Message bodies as the client's runtime encodes and decodes them.
class CCodec {
public:
    CCodec()
    {
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
    }
    ~CCodec()
    {
        m_manager = nullptr;
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }

    std::string Encode(SmartPtr<IMessage> const& message)
    {
        SmartPtr<velix::data::IReadStream> const stream(m_manager->GetEnvironment()->GetMessageEncoder()->Execute(message));
        std::string bytes;
        char buffer[65536];
        for (std::uint64_t got; (got = stream->Read(reinterpret_cast<BYTE*>(buffer), sizeof buffer)) != 0;)
            bytes.append(buffer, got);
        return bytes;
    }

    SmartPtr<IMessage> Decode(std::string const& bytes)
    {
        auto const environment = m_manager->GetEnvironment();
        auto const demultiplexer = environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
        demultiplexer->Write(reinterpret_cast<BYTE const*>(bytes.data()), bytes.size());
        return environment->GetMessageDecoder()->Execute(demultiplexer);
    }

    // A client's request to the server's port, under the session.
    void WriteRequest(std::string const& file, std::wstring const& action, std::wstring const& body,
                      qe::CGuid const& session)
    {
        using namespace velix::network;
        SmartPtr<IMessage> const message = velix::messaging::CreateMessage(0, action, body);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetFrom(CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"agent-1"),
                                       CEndpointPort(L"ZemClient", 443, L""), L""));
        known.SetTo(CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L""),
                                     CEndpointPort(L"Vantorel", 8443, L"main"), L""));
        known.SetMessageID(qe::CGuid().toString());
        known.SetSessionID(session.toString());
        quornel_test::WriteFile(file, Encode(message));
    }

private:
    xml::factory_callback m_previousFactory = nullptr;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

std::string Python(std::string const& script, std::string const& arguments)
{
    int status = 0;
    std::string const output = quornel_test::Run(
        quornel_test::Python() + " " + quornel_test::Quoted(script) + " " + arguments + " 2>&1", status);
    EXPECT_EQ(0, status) << output;
    return output;
}

std::string Utf16Text(std::string const& bytes)
{
    std::string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return text;
}

class KWBHost : public ::testing::Test {
protected:
    // The test's files (packets, answers, decoded items) go to a folder of
    // its own: other test programs run beside it in the build folder.
    void SetUp() override
    {
        char folder[] = "/tmp/velix-kwb-host-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        m_work = folder;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_work);
        m_host.Install("Halcyra.dll", HALCYRA_KWB_MODULE);
        m_host.Install("Peltro.dll", PELTRO_EXTENSION);
        m_host.Start();
        m_url = m_host.ReadUrl();
        ASSERT_EQ(0u, m_url.rfind("https://127.0.0.1:", 0)) << m_url << m_host.Errors();
    }

    // Posts the packet file with curl; the answer's header fields as the
    // independent reader prints them, its body in answerBody.
    std::string Post(std::string const& packet, std::string const& answerBody)
    {
        int status = 0;
        std::string const out = quornel_test::Run("curl -k --http1.1 -s -S --max-time 20 --data-binary @" + packet +
                                                      " -o " + packet + ".answer -w '%{http_code}' " + m_url + " 2>&1",
                                                  status);
        EXPECT_EQ("200", out);
        return Python(VELIX_KWB_SERVER_CLIENT, "answer " + packet + ".answer " + answerBody);
    }

    // One request of the client through curl; returns the decoded reply.
    SmartPtr<IMessage> Request(int command, std::wstring const& action, std::wstring const& body, std::string const& name)
    {
        qe::CGuid const task;
        m_codec.WriteRequest(name + ".body", action, body, m_session);
        Python(VELIX_KWB_SERVER_CLIENT, "request " + std::to_string(command) + " " + std::string(m_session) + " " +
                                            std::string(task) + " " + name + ".body " + name + ".packet");
        EXPECT_EQ("5 " + std::to_string(command) + " 2 74 " + std::string(m_session) + " " + std::string(task) + "\n",
                  Post(name + ".packet", name + ".reply"));
        return m_codec.Decode(quornel_test::ReadFile(name + ".reply"));
    }

    std::string Record() const { return host_test::Slurp(m_host.RecordFile()); }

    // Polls the record file in short steps, for 20 s at most, until the line
    // is in it count times.
    bool WaitForCount(std::string const& line, std::size_t count) const
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            std::string const record = Record();
            std::size_t seen = 0;
            for (auto at = record.find(line); at != std::string::npos; at = record.find(line, at + line.size()))
                ++seen;
            if (seen >= count)
                return seen == count;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    void TearDown() override
    {
        if (m_work.empty())
            return;
        std::filesystem::current_path(m_previous);
        std::error_code ignored;
        std::filesystem::remove_all(m_work, ignored);
    }

    std::filesystem::path m_work;
    std::filesystem::path m_previous;
    CCodec m_codec;
    HostProcess m_host;
    std::string m_url;
    qe::CGuid const m_session;
};

TEST_F(KWBHost, ACurlPostedFrameOpensASessionIsEchoedByThePortAndClosesIt)
{
    qe::CGuid const task;
    m_codec.WriteRequest("open.body", L"OpenSession", L"", m_session);
    Python(VELIX_KWB_SERVER_CLIENT,
           "request 16 " + std::string(m_session) + " " + std::string(task) + " open.body open.packet");
    EXPECT_EQ("5 16 2 74 " + std::string(m_session) + " " + std::string(task) + "\n", Post("open.packet", "open.reply"));
    // The envelope, as the independent codec reads the container.
    std::string const items = Python(VELIX_CSP_CODEC, "decode open.reply open.json .");
    ASSERT_EQ(0u, items.rfind("MessageEnvelope|1|", 0)) << items;
    std::string const envelope = Utf16Text(quornel_test::ReadFile("item-0.bin"));
    EXPECT_NE(std::string::npos, envelope.find("OpenSession.Response")) << envelope;
    SmartPtr<IMessage> const opened = m_codec.Decode(quornel_test::ReadFile("open.reply"));
    EXPECT_EQ(L"OpenSession.Response", opened->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_NE(std::wstring::npos, opened->GetBody().find(L">128</Privilege>"));

    SmartPtr<IMessage> const echoed = Request(15, L"Echo", L"round trip", "echo");
    EXPECT_EQ(L"Echo.Response", echoed->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"round trip", echoed->GetBody());

    SmartPtr<IMessage> const closed = Request(17, L"CloseSession", L"", "close");
    EXPECT_EQ(L"CloseSession.Response", closed->GetHeaders()->GetWellKnownHeaders().GetAction());
    // The session is gone: a request under it is refused.
    m_codec.WriteRequest("late.body", L"Echo", L"late", m_session);
    Python(VELIX_KWB_SERVER_CLIENT,
           "request 15 " + std::string(m_session) + " " + std::string(qe::CGuid()) + " late.body late.packet");
    int status = 0;
    EXPECT_NE("200", quornel_test::Run("curl -k --http1.1 -s --max-time 20 --data-binary @late.packet -o /dev/null -w "
                                       "'%{http_code}' " + m_url,
                                       status));

    m_host.Signal(SIGTERM);
    EXPECT_EQ(0, m_host.Wait()) << m_host.Errors();
    std::string const record = Record();
    EXPECT_NE(std::string::npos, record.find("Request OpenSession\nRequest Echo\nRequest CloseSession\n")) << record;
    EXPECT_NE(std::string::npos, record.find("Stop\nAccepting ended AbortOperationException\nStopped\n")) << record;
}

TEST_F(KWBHost, APollingClientTakesTheServersRequestsAloneAndThreeInOneAndAnswersThem)
{
    Request(16, L"OpenSession", L"", "open");
    m_codec.WriteRequest("push1.body", L"Push", L"1", m_session);
    m_codec.WriteRequest("push3.body", L"Push", L"3", m_session);
    SmartPtr<IMessage> const reply = velix::messaging::CreateMessage(0, L"InvokeCommand.Response", L"done");
    quornel_test::WriteFile("reply.body", m_codec.Encode(reply));

    EXPECT_EQ("events 1 3\n", Python(VELIX_KWB_HOST_CLIENT, "push " + m_url + " " + std::string(m_session) + " ."));
    for (int i = 0; i < 4; ++i) {
        SmartPtr<IMessage> const event = m_codec.Decode(quornel_test::ReadFile("event-" + std::to_string(i) + ".bin"));
        auto& known = event->GetHeaders()->GetWellKnownHeaders();
        EXPECT_EQ(L"InvokeCommand", known.GetAction());
        EXPECT_EQ(L"ZemClient", known.GetTo()->GetPort().GetName());
        EXPECT_EQ(m_session, qe::CGuid(known.GetSessionID()));
    }
    EXPECT_EQ(L"run 0", m_codec.Decode(quornel_test::ReadFile("event-0.bin"))->GetBody());
    // The module records each answer once its request channel has it.
    EXPECT_TRUE(WaitForCount("Answered InvokeCommand.Response done\n", 4)) << Record();
    m_host.Signal(SIGTERM);
    EXPECT_EQ(0, m_host.Wait()) << m_host.Errors();
    EXPECT_EQ(std::string::npos, Record().find("Unanswered")) << Record();
}

TEST_F(KWBHost, TermDuringAHeldPollEndsTheHostWithZeroInTime)
{
    Request(16, L"OpenSession", L"", "open");
    std::string const command = quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_HOST_CLIENT) + " hold " +
                                m_url + " " + std::string(m_session) + " 2>&1";
    FILE* client = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, client);
    char line[256] = {};
    // The client's own time-outs bound this read.
    ASSERT_NE(nullptr, std::fgets(line, sizeof line, client));
    ASSERT_EQ(std::string("held\n"), line);

    auto const signalled = std::chrono::steady_clock::now();
    m_host.Signal(SIGTERM);
    EXPECT_EQ(0, m_host.Wait()) << m_host.Errors();
    // Only a bound on a hang: the held poll would keep it for three minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(60));
    std::string rest;
    while (std::fgets(line, sizeof line, client) != nullptr)
        rest += line;
    pclose(client);
    EXPECT_NE(std::string::npos, Record().find("Stopped\n")) << Record();
    EXPECT_EQ(0u, rest.rfind("ended", 0)) << rest;
}

} // namespace
