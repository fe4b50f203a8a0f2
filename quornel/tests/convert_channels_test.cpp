#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/convert_message_reply_channel.h"
#include "quornel/convert_message_request_channel.h"
#include "quornel/converter_messages.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/request_channel.h"
#include "quornel/stream_factories.h"

#include "gzip_peer.h"
#include "gzip_test_support.h"
#include "outside_tools.h"
#include "recording_trace.h"
#include "stream_bytes.h"
#include "test_transport.h"

namespace quornel_test {
namespace {

using velix::IAsyncHandle;
using velix::messaging::IMessage;
using velix::network::CCommunicationTimeout;
using velix::network::CConvertMessageReplyChannel;
using velix::network::CConvertMessageRequestChannel;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;
using velix::network::CHttpClientRequestChannel;
using velix::network::CSessionParameters;
using velix::network::CZlibConverterMessages;
using velix::network::IConverterMessages;
using velix::network::IRequestChannel;

std::string Gunzipped(std::string const& gz)
{
    char name[] = "/tmp/quornel-gz-XXXXXX";
    int const fd = ::mkstemp(name);
    if (fd < 0)
        return "<no temporary file>";
    ::close(fd);
    WriteFile(name, gz);
    int status = -1;
    std::string const plain = Run("gzip -dc < " + Quoted(name), status);
    ::unlink(name);
    return status == 0 ? plain : "<not gzip>";
}

SmartPtr<velix::data::IReadStream> FileStream(std::wstring const& path)
{
    return SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path));
}

SmartPtr<velix::data::IReadStream> MemoryStream(std::string const& bytes)
{
    return SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream(bytes.data(), bytes.size()));
}

// ----- The converting request channel over the request channel, the test
// transport and the gzip peer.

class ConvertingRequestChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(0, m_peer.Port()) << "the gzip peer did not start";
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_folders.Locator()->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_trace));
        m_folders.Manager()->Open();
        m_transport = SmartPtr<CTestTransport>(new CTestTransport(m_peer.Port(), m_folders.Locator()));
    }
    void TearDown() override
    {
        m_transport->Stop();
        EXPECT_EQ(0, m_transport->Escaped());
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }

    static CSessionParameters Parameters()
    {
        CEndpointAddress const remote(CEndpointComponent(L"Server", L"Halcyra", L"SRV1", L"srv-id"),
                                      CEndpointPort(L"Halcyra", 8443, L"main"), L"");
        CEndpointAddress const local(CEndpointComponent(L"Service", L"Agent", L"HOST1", L"S-1-5-21-1"),
                                     CEndpointPort(L"ZemClient", 443, L"7"), L"");
        return CSessionParameters(qe::CGuid(), remote, local);
    }

    SmartPtr<IConverterMessages> Converter()
    {
        return SmartPtr<IConverterMessages>(
            new CZlibConverterMessages(m_folders.Locator(), CZlibConverterMessages::kArchiverSize));
    }

    SmartPtr<IRequestChannel> Channel(SmartPtr<IConverterMessages> const& converter)
    {
        SmartPtr<IRequestChannel> const next(new CHttpClientRequestChannel(
            Parameters(), CEndpointPort(L"Tovrin", 9000, L"inst-2"), m_folders.Locator(), L"", m_transport.get(), 20000));
        return SmartPtr<IRequestChannel>(new CConvertMessageRequestChannel(
            next, converter, SmartPtr<qe::IAsyncDeleteFileService>(m_folders.DeleteService())));
    }

    static SmartPtr<IMessage> Message(bool compressed, std::wstring const& body = L"")
    {
        SmartPtr<IMessage> const message = velix::messaging::CreateMessage(0, L"Peer.Gzip", body);
        if (compressed)
            message->GetHeaders()->GetWellKnownHeaders().SetCompression(true);
        return message;
    }

    CGzipPeer m_peer;
    xml::factory_callback m_previousFactory = nullptr;
    CGzipFolders m_folders;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<CTestTransport> m_transport;
};

// The peer reads with Python what we compressed, and answers with Python's
// gzip; a synchronous request decompresses the reply whatever its header
// says, EndRequest only when the header reads "true". Nothing stays in the
// work folder once the messages are let go.
TEST_F(ConvertingRequestChannel, AttachmentsTravelGzipCompressedBothWays)
{
    std::string const report = MixedBytes(1 << 20, 11);
    WriteFile(m_folders.SourceHost("report.xml"), report);
    struct Case {
        char const* name;
        bool synchronous;
        bool replyHeader;
        bool replyDecompressed;
    };
    Case const cases[] = {
        {"Request, reply marked", true, true, true},
        {"Request, reply unmarked", true, false, true},
        {"Begin/End, reply marked", false, true, true},
        {"Begin/End, reply unmarked", false, false, false},
    };
    int item = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<IMessage> message = Message(true, c.replyHeader ? L"" : L"Peer.NoHeader");
        message->GetAttachments().Add(L"report", FileStream(CGzipFolders::Source(L"report.xml")));
        message->GetAttachments().Add(L"memo", MemoryStream("memo!"));
        SmartPtr<IRequestChannel> const channel = Channel(Converter());
        SmartPtr<IMessage> reply;
        if (c.synchronous)
            reply = channel->Request(message);
        else
            reply = channel->EndRequest(channel->BeginRequest(message));
        message = SmartPtr<IMessage>();

        ASSERT_EQ(L"Peer.Gzip.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        ++item;
        EXPECT_TRUE(m_peer.Item(item) == report) << "Python's gzip read our file";
        ASSERT_EQ(2u, reply->GetAttachments().GetCount());
        EXPECT_EQ(L"report", reply->GetAttachments().GetAt(0).GetName());
        std::string const got = ReadAll(reply->GetAttachments().GetAt(0).GetStream());
        if (c.replyDecompressed)
            EXPECT_TRUE(got == report) << "decompressed";
        else
            EXPECT_TRUE(Gunzipped(got) == report) << "left as the peer's gzip";
        EXPECT_EQ("memo!", ReadAll(reply->GetAttachments().GetAt(1).GetStream()));
        reply = SmartPtr<IMessage>();
        std::set<std::string> const left = m_folders.WorkFiles();
        if (c.replyDecompressed) {
            EXPECT_TRUE(left.empty()) << *left.begin();
        } else {
            // A reply left as it came keeps the decoder's spool file: the
            // work folder's sweep takes those, not the converter.
            ASSERT_EQ(1u, left.size());
            EXPECT_EQ(".vtzlib.tmp", left.begin()->substr(36));
            std::filesystem::remove(m_folders.WorkHost() + "/" + *left.begin());
        }
    }
}

TEST_F(ConvertingRequestChannel, AnUncompressedRequestIsNotConverted)
{
    std::string const data = MixedBytes(50000, 12);
    WriteFile(m_folders.SourceHost("data.bin"), data);
    SmartPtr<IMessage> const message = Message(false);
    message->GetAttachments().Add(L"data", FileStream(CGzipFolders::Source(L"data.bin")));
    SmartPtr<IMessage> const reply = Channel(Converter())->Request(message);
    ASSERT_EQ(1u, reply->GetAttachments().GetCount());
    EXPECT_TRUE(ReadAll(reply->GetAttachments().GetAt(0).GetStream()) == data) << "the plain bytes went out";
    EXPECT_FALSE(m_peer.HasItem(1)) << "nothing gzip reached the peer";
}

TEST_F(ConvertingRequestChannel, AFailedConversionSendsNothingAndLeavesNoFile)
{
    WriteFile(m_folders.SourceHost("a.bin"), MixedBytes(20000, 13));
    SmartPtr<IMessage> const message = Message(true);
    message->GetAttachments().Add(L"a", FileStream(CGzipFolders::Source(L"a.bin")));
    message->GetAttachments().Add(L"gone", FileStream(CGzipFolders::Source(L"missing.bin")));
    EXPECT_THROW(Channel(Converter())->Request(message), EGeneric);
    EXPECT_THROW(Channel(Converter())->BeginRequest(message), EGeneric);
    EXPECT_TRUE(m_transport->Calls().empty());
    EXPECT_TRUE(m_folders.WorkFiles().empty());
}

TEST_F(ConvertingRequestChannel, RefusesAMissingChannelOrConverter)
{
    SmartPtr<IRequestChannel> const next(new CHttpClientRequestChannel(
        Parameters(), CEndpointPort(L"Tovrin", 9000, L"inst-2"), m_folders.Locator(), L"", m_transport.get(), 20000));
    struct Case {
        SmartPtr<IRequestChannel> next;
        SmartPtr<IConverterMessages> converter;
        std::wstring argument;
    };
    for (Case const& c : std::vector<Case>{{SmartPtr<IRequestChannel>(), Converter(), L"spNextRequestChannel"},
                                           {next, SmartPtr<IConverterMessages>(), L"spConverterMessages"}}) {
        try {
            CConvertMessageRequestChannel(c.next, c.converter, SmartPtr<qe::IAsyncDeleteFileService>());
            ADD_FAILURE() << "nothing raised";
        } catch (qe::Guard::CNullArgumentException const& e) {
            EXPECT_EQ(c.argument, e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ("velix::network::CConvertMessageRequestChannel::CConvertMessageRequestChannel",
                      e.get_value("SourceFunction").as_string());
        }
    }
}

// Many channels on many threads share one converter and the transport; each
// gets its own bytes back.
TEST_F(ConvertingRequestChannel, ManyThreadsShareOneConverter)
{
    constexpr int kThreads = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < kThreads; ++i) {
        contents.push_back(MixedBytes(30000 + i * 1000, 20 + i));
        WriteFile(m_folders.SourceHost("t" + std::to_string(i) + ".bin"), contents.back());
    }
    SmartPtr<IConverterMessages> const converter = Converter();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            try {
                SmartPtr<IMessage> const message = Message(true);
                message->GetAttachments().Add(L"t", FileStream(CGzipFolders::Source(L"t" + std::to_wstring(i) + L".bin")));
                SmartPtr<IRequestChannel> const channel = Channel(converter);
                SmartPtr<IMessage> const reply =
                    i % 2 ? channel->Request(message) : channel->EndRequest(channel->BeginRequest(message));
                if (reply->GetAttachments().GetCount() == 1 &&
                    ReadAll(reply->GetAttachments().GetAt(0).GetStream()) == contents[i])
                    ++good;
            } catch (EGeneric const&) {
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(kThreads, good.load());
    EXPECT_TRUE(m_folders.WorkFiles().empty());
}

// ----- The converting reply channel over a reply channel that already holds
// the server's request.

class CHeldRequestChannel final : public velix::network::CCommunicationObject<velix::network::IReplyChannel>,
                                  public velix::network::IRequestContext {
public:
    explicit CHeldRequestChannel(SmartPtr<IMessage> request, bool giveContext = true)
        : m_request(std::move(request)), m_giveContext(giveContext)
    {
    }
    SmartPtr<velix::network::IRequestContext> ReceiveRequest() override { return Context(); }
    SmartPtr<IAsyncHandle> BeginReceiveRequest(velix::AsyncCallback const&, SmartPtr<SmartPtrObj> const&) override
    {
        return SmartPtr<IAsyncHandle>();
    }
    SmartPtr<IAsyncHandle> BeginReceiveRequest() override { return SmartPtr<IAsyncHandle>(); }
    SmartPtr<velix::network::IRequestContext> EndReceiveRequest(SmartPtr<IAsyncHandle> const&) override
    {
        return Context();
    }
    void Reply(SmartPtr<IMessage> const& reply) override { m_replies.push_back(reply); }
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<IMessage> const& reply, velix::AsyncCallback const&,
                                      SmartPtr<SmartPtrObj> const&) override
    {
        m_replies.push_back(reply);
        return SmartPtr<IAsyncHandle>();
    }
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<IMessage> const& reply) override
    {
        m_replies.push_back(reply);
        return SmartPtr<IAsyncHandle>();
    }
    void EndReply(SmartPtr<IAsyncHandle> const&) override {}
    SmartPtr<IMessage> GetRequestMessage() override { return m_request; }

    std::vector<SmartPtr<IMessage>> m_replies;

private:
    SmartPtr<velix::network::IRequestContext> Context()
    {
        if (!m_giveContext)
            return SmartPtr<velix::network::IRequestContext>();
        return SmartPtr<velix::network::IRequestContext>(static_cast<velix::network::IRequestContext*>(this));
    }
    SmartPtr<IMessage> m_request;
    bool m_giveContext;
};

class ConvertingReplyChannel : public ::testing::Test {
protected:
    SmartPtr<CConvertMessageReplyChannel> Decorate(SmartPtr<CHeldRequestChannel> const& next)
    {
        return SmartPtr<CConvertMessageReplyChannel>(new CConvertMessageReplyChannel(
            SmartPtr<velix::network::IReplyChannel>(next),
            SmartPtr<IConverterMessages>(
                new CZlibConverterMessages(m_folders.Locator(), CZlibConverterMessages::kArchiverSize)),
            SmartPtr<qe::IAsyncDeleteFileService>(m_folders.DeleteService())));
    }

    CGzipFolders m_folders;
};

TEST_F(ConvertingReplyChannel, WithoutAReceivedRequestEveryContextCallRaises)
{
    SmartPtr<CHeldRequestChannel> const next(new CHeldRequestChannel(velix::messaging::CreateMessage(0, L"A", L"")));
    SmartPtr<CConvertMessageReplyChannel> const channel = Decorate(next);
    SmartPtr<IMessage> const reply = velix::messaging::CreateMessage(0, L"A.Response", L"");
    struct Case {
        char const* function;
        std::function<void()> call;
    };
    std::vector<Case> const cases{
        {"velix::network::CConvertMessageReplyChannel::Reply", [&] { channel->Reply(reply); }},
        {"velix::network::CConvertMessageReplyChannel::BeginReply", [&] { channel->BeginReply(reply); }},
        {"velix::network::CConvertMessageReplyChannel::EndReply", [&] { channel->EndReply(SmartPtr<IAsyncHandle>()); }},
        {"velix::network::CConvertMessageReplyChannel::GetRequestMessage", [&] { channel->GetRequestMessage(); }},
    };
    for (Case const& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.function << ": nothing raised";
        } catch (EGeneric const& e) {
            EXPECT_EQ(L"RequestContext is null", e.get_value("CConvertMessageReplyChannel error").as_wstring());
            EXPECT_EQ(c.function, e.get_value("SourceFunction").as_string());
        }
    }
    EXPECT_TRUE(next->m_replies.empty());

    SmartPtr<CConvertMessageReplyChannel> const empty =
        Decorate(SmartPtr<CHeldRequestChannel>(new CHeldRequestChannel(reply, false)));
    EXPECT_THROW(empty->ReceiveRequest(), EGeneric);
    EXPECT_THROW(empty->EndReceiveRequest(SmartPtr<IAsyncHandle>()), EGeneric);
}

// A compressed request from the server, gzipped by Python, is read
// decompressed, once; a compressed reply leaves gzipped, an uncompressed
// one as it is.
TEST_F(ConvertingReplyChannel, ConvertsTheRequestOnceAndACompressedReply)
{
    std::string const plain = MixedBytes(200000, 31);
    WriteFile(m_folders.SourceHost("plain"), plain);
    int status = -1;
    quornel_test::Run(Python() + " -c 'import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.compress(open(sys.argv[1],\"rb\").read()))' " +
            Quoted(m_folders.SourceHost("plain")) + " " + Quoted(m_folders.SourceHost("in.txt.vtzlib")),
        status);
    ASSERT_EQ(0, status);

    SmartPtr<IMessage> const request = velix::messaging::CreateMessage(0, L"Server.Push", L"");
    request->GetHeaders()->GetWellKnownHeaders().SetCompression(true);
    request->GetAttachments().Add(L"in", FileStream(CGzipFolders::Source(L"in.txt.vtzlib")));
    SmartPtr<CHeldRequestChannel> const next(new CHeldRequestChannel(request));
    SmartPtr<CConvertMessageReplyChannel> const channel = Decorate(next);
    SmartPtr<velix::network::IRequestContext> const context = channel->ReceiveRequest();
    EXPECT_EQ(static_cast<velix::network::IRequestContext*>(channel.get()), context.get());

    SmartPtr<IMessage> const got = context->GetRequestMessage();
    ASSERT_NE(request.get(), got.get());
    EXPECT_EQ(got.get(), context->GetRequestMessage().get()) << "converted once";
    EXPECT_TRUE(ReadAll(got->GetAttachments().GetAt(0).GetStream()) == plain);

    SmartPtr<IMessage> const compressed = velix::messaging::CreateMessage(0, L"Server.Push.Response", L"");
    compressed->GetHeaders()->GetWellKnownHeaders().SetCompression(true);
    compressed->GetAttachments().Add(L"out", FileStream(CGzipFolders::Source(L"plain")));
    SmartPtr<IMessage> const bare = velix::messaging::CreateMessage(0, L"Server.Push.Response", L"");
    bare->GetAttachments().Add(L"out", FileStream(CGzipFolders::Source(L"plain")));
    context->Reply(compressed);
    context->BeginReply(bare);
    ASSERT_EQ(2u, next->m_replies.size());
    EXPECT_NE(compressed.get(), next->m_replies[0].get());
    EXPECT_TRUE(Gunzipped(ReadAll(next->m_replies[0]->GetAttachments().GetAt(0).GetStream())) == plain);
    EXPECT_EQ(bare.get(), next->m_replies[1].get());
}

TEST_F(ConvertingReplyChannel, RefusesAMissingChannelOrConverter)
{
    SmartPtr<velix::network::IReplyChannel> const next(
        new CHeldRequestChannel(velix::messaging::CreateMessage(0, L"A", L"")));
    SmartPtr<IConverterMessages> const converter(
        new CZlibConverterMessages(m_folders.Locator(), CZlibConverterMessages::kArchiverSize));
    struct Case {
        SmartPtr<velix::network::IReplyChannel> next;
        SmartPtr<IConverterMessages> converter;
        std::wstring argument;
    };
    for (Case const& c : std::vector<Case>{{SmartPtr<velix::network::IReplyChannel>(), converter, L"spNextReplyChannel"},
                                           {next, SmartPtr<IConverterMessages>(), L"spConverterMessages"}}) {
        try {
            CConvertMessageReplyChannel(c.next, c.converter, SmartPtr<qe::IAsyncDeleteFileService>());
            ADD_FAILURE() << "nothing raised";
        } catch (qe::Guard::CNullArgumentException const& e) {
            EXPECT_EQ(c.argument, e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ("velix::network::CConvertMessageReplyChannel::CConvertMessageReplyChannel",
                      e.get_value("SourceFunction").as_string());
        }
    }
}

} // namespace
} // namespace quornel_test
