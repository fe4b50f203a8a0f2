// The envelope codec: a message as one CSP stream that an independent reader
// (tests/csp_codec.py) and xmllint accept, streams written by that reader's
// writer decoded by us, and the decoder's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "outside_tools.h"
#include "platform/com.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"
#include "stream_bytes.h"

namespace {

namespace data = velix::data;
namespace messaging = velix::messaging;
using quornel_test::FromUtf8;
using quornel_test::Pattern;
using quornel_test::Quoted;
using quornel_test::Utf8;

// Up to the stream's size: a file stream starts over after its end.
std::string ReadToSize(SmartPtr<data::IReadStream> const& stream, std::size_t bufferSize = 1 << 16)
{
    std::string bytes;
    std::vector<char> buffer(bufferSize);
    std::uint64_t const size = stream->GetSize();
    for (std::uint64_t n; bytes.size() < size && (n = stream->Read(buffer.data(), buffer.size())) > 0;)
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    return bytes;
}

// "" when the error carries no such value.
std::string ValueOrEmpty(EGeneric const& e, char const* name)
{
    _value_t const value = e.get_value(name);
    return value.has_value() ? value.as_string() : std::string();
}

class MessageCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        std::filesystem::create_directories(Host("in"));
        std::filesystem::create_directories(Host("out"));
    }
    void TearDown() override
    {
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previous);
    }

    std::string Host(std::string const& name) const { return m_root.Path() + "/c/work/" + name; }
    static std::wstring Path(std::wstring const& name) { return L"C:\\work\\" + name; }

    std::vector<std::string> Files(std::string const& folder) const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(Host(folder)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Codec(std::string const& arguments) const
    {
        int status = 0;
        std::string const output =
            quornel_test::Run(quornel_test::Python() + " " + Quoted(VELIX_CSP_CODEC) + " " + arguments + " 2>&1", status);
        EXPECT_EQ(0, status) << output;
        return output;
    }

    // A message with headers, a body of markup characters and one attachment
    // of each kind; the file holds fileBytes.
    SmartPtr<messaging::IMessage> Sample(std::string const& fileBytes) const
    {
        SmartPtr<messaging::IMessage> const message =
            messaging::CreateMessage(3, L"Sample.Do", std::wstring(L"<a x=\"1\">b & c < d</a>"));
        auto const headers = message->GetHeaders();
        headers->GetWellKnownHeaders().SetSessionID(L"session-1");
        headers->Add(messaging::HeaderKey(L"p:Count", L"urn:test"), _value_t(7));
        quornel_test::WriteFile(Host("out/file.bin"), fileBytes);
        auto& attachments = message->GetAttachments();
        std::string const memory("memory\0bytes", 12);
        attachments.Add(L"memory", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(memory.data(), 12)));
        attachments.Add(L"string", SmartPtr<data::IReadStream>(data::CreateStringReadStream(L"text \u00e9")));
        attachments.Add(L"file", SmartPtr<data::IReadStream>(data::CreateFileReadStream(Path(L"out\\file.bin"))));
        return message;
    }

    SmartPtr<data::ICSPDemultiplexer> Receive(std::string const& bytes, std::size_t chunk = 1 << 16) const
    {
        SmartPtr<data::ICSPDemultiplexer> const demux = data::CreateCSPDemultiplexer(nullptr, Path(L"in"));
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            demux->Write(bytes.data() + at, std::min(chunk, bytes.size() - at));
        return demux;
    }

    SmartPtr<data::IMessageEncoder> m_encoder = data::CreateMessageEncoder(nullptr, nullptr);
    SmartPtr<data::IMessageDecoder> m_decoder = data::CreateMessageDecoder(nullptr);
    platform::ScopedMachineRoot m_root;
    xml::factory_callback m_previous = nullptr;
};

TEST_F(MessageCodec, PythonAndXmllintReadWhatWeEncode)
{
    std::string const fileBytes = Pattern(3 * 1024 * 1024 + 5);
    SmartPtr<data::ICSPMultiplexer> const stream = m_encoder->Execute(Sample(fileBytes));
    std::string const bytes = ReadToSize(SmartPtr<data::IReadStream>(stream), 4096);
    EXPECT_EQ(stream->GetSize(), bytes.size());
    quornel_test::WriteFile(Host("stream.csp"), bytes);
    std::filesystem::create_directories(Host("items"));

    // name|type|version|options|length|data
    std::string const listing =
        Codec("decode " + Quoted(Host("stream.csp")) + " " + Quoted(Host("items.json")) + " " + Quoted(Host("items")));
    std::vector<std::string> lines;
    for (std::size_t at = 0, next; at < listing.size(); at = next + 1) {
        next = listing.find('\n', at);
        if (next == std::string::npos)
            next = listing.size();
        if (next > at)
            lines.push_back(listing.substr(at, next - at));
    }
    ASSERT_EQ(4u, lines.size()) << listing;
    EXPECT_EQ(0u, lines[0].rfind("MessageEnvelope|1|1||", 0)) << lines[0];
    EXPECT_EQ(0u, lines[1].rfind("memory|2|1||12|", 0)) << lines[1];
    EXPECT_EQ(0u, lines[2].rfind("string|1|1||12|", 0)) << lines[2];
    EXPECT_EQ(0u, lines[3].rfind("file|3|1||" + std::to_string(fileBytes.size()) + "|", 0)) << lines[3];
    EXPECT_EQ(fileBytes, quornel_test::ReadFile(Host("items/item-3.bin")));
    EXPECT_EQ(std::string("memory\0bytes", 12), quornel_test::ReadFile(Host("items/item-1.bin")));

    // The envelope item: UTF-16LE without byte-order mark, a whole document.
    std::string const envelope = quornel_test::ReadFile(Host("items/item-0.bin"));
    ASSERT_GE(envelope.size(), 2u);
    EXPECT_EQ('<', envelope[0]);
    EXPECT_EQ('\0', envelope[1]);
    quornel_test::WriteFile(Host("envelope.xml"), std::string("\xff\xfe") + envelope);
    int status = 0;
    std::string const lint = quornel_test::Run("xmllint --noout " + Quoted(Host("envelope.xml")) + " 2>&1", status);
    EXPECT_EQ(0, status) << lint;
    quornel_test::WriteFile(Host("dom.py"), "import sys, xml.dom.minidom as m\n"
                                            "d = m.parse(sys.argv[1]).documentElement\n"
                                            "b = d.getElementsByTagName('Body')[0]\n"
                                            "print(d.tagName, d.getAttribute('version'), b.firstChild.data)\n");
    std::string const dom = quornel_test::Run(
        quornel_test::Python() + " " + Quoted(Host("dom.py")) + " " + Quoted(Host("envelope.xml")), status);
    EXPECT_EQ(0, status) << dom;
    EXPECT_EQ("Envelope 3 <a x=\"1\">b & c < d</a>\n", dom);
}

TEST_F(MessageCodec, DecodedMessageEqualsTheEncodedOne)
{
    std::string const fileBytes = Pattern(2 * 1024 * 1024 + 3);
    SmartPtr<messaging::IMessage> const sent = Sample(fileBytes);
    std::string const bytes = ReadToSize(SmartPtr<data::IReadStream>(m_encoder->Execute(sent)));
    // Bodies of items spanning many writes; every header arrives whole.
    SmartPtr<messaging::IMessage> const got = m_decoder->Execute(Receive(bytes, 1 << 16));

    EXPECT_EQ(0, got->GetVersion()); // a rebuilt message has the default version
    EXPECT_EQ(sent->GetBody(), got->GetBody());
    auto const sentHeaders = sent->GetHeaders();
    auto const gotHeaders = got->GetHeaders();
    ASSERT_EQ(sentHeaders->GetCount(), gotHeaders->GetCount());
    for (std::uint64_t i = 0; i < sentHeaders->GetCount(); ++i) {
        EXPECT_TRUE(sentHeaders->GetHeader(i)->GetKey() == gotHeaders->GetHeader(i)->GetKey());
        EXPECT_EQ(sentHeaders->GetHeader(i)->GetValue().as_wstring(), gotHeaders->GetHeader(i)->GetValue().as_wstring());
    }
    auto const& attachments = got->GetAttachments();
    ASSERT_EQ(3u, attachments.GetCount());
    EXPECT_EQ(L"memory", attachments.GetAt(0).GetName());
    EXPECT_EQ(std::string("memory\0bytes", 12), ReadToSize(attachments.GetAt(0).GetStream()));
    EXPECT_EQ(L"text \u00e9", SmartPtr<data::IStringReadStream>(attachments.GetAt(1).GetStream())->GetString());
    // The file attachment arrives as the demultiplexer's temporary file.
    SmartPtr<data::IFileReadStream> const file(attachments.GetAt(2).GetStream());
    std::wstring const name = file->GetFileName();
    EXPECT_EQ(0u, name.rfind(Path(L"in\\"), 0)) << Utf8(name);
    EXPECT_NE(std::wstring::npos, name.find(L".vtzlib.tmp"));
    EXPECT_EQ(fileBytes, ReadToSize(SmartPtr<data::IReadStream>(file)));
    EXPECT_EQ(1u, Files("in").size());
}

TEST_F(MessageCodec, MessageWithoutAttachmentsIsOneItem)
{
    SmartPtr<data::ICSPMultiplexer> const stream = m_encoder->Execute(messaging::CreateMessage(0, L"Ping"));
    quornel_test::WriteFile(Host("one.csp"), ReadToSize(SmartPtr<data::IReadStream>(stream)));
    std::string const listing = Codec("decode " + Quoted(Host("one.csp")) + " " + Quoted(Host("one.json")));
    EXPECT_EQ(1, std::count(listing.begin(), listing.end(), '\n')) << listing;
    EXPECT_EQ(0u, listing.rfind("MessageEnvelope|1|", 0)) << listing;
}

TEST_F(MessageCodec, PythonWrittenStreamsDecodeInStreamOrder)
{
    // Attachments before the envelope, one of the envelope's name, two of one
    // name, an empty one, and a version-0 header with options.
    std::wstring const envelope =
        L"<?xml version=\"1.0\" encoding=\"utf-16\"?>"
        L"<Envelope xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"int\" version=\"9\"><Header>"
        L"<vq:Action xmlns:vq=\"http://schemas.velix.invalid/velix/messaging\" dt:dt=\"string\">Py.Send</vq:Action>"
        L"</Header><Body dt:dt=\"string\">&lt;x/&gt; &amp;</Body></Envelope>";
    std::string const spec =
        "[{\"name\": \"twin\", \"type\": 2, \"data\": \"0102\"},"
        " {\"name\": \"MessageEnvelope\", \"type\": 1, \"version\": 0, \"options\": \"aabb\", \"text\": " +
        std::string("\"") + [&] {
            std::string escaped;
            for (char c : Utf8(envelope)) {
                if (c == '"' || c == '\\')
                    escaped += '\\';
                escaped += c;
            }
            return escaped;
        }() + "\"}," +
        " {\"name\": \"twin\", \"type\": 3, \"pattern\": 70000},"
        " {\"name\": \"empty\", \"type\": 2},"
        " {\"name\": \"MessageEnvelope\", \"type\": 1, \"text\": \"not the envelope\"}]";
    quornel_test::WriteFile(Host("spec.json"), spec);
    Codec("encode " + Quoted(Host("spec.json")) + " " + Quoted(Host("py.csp")));

    SmartPtr<messaging::IMessage> const got = m_decoder->Execute(Receive(quornel_test::ReadFile(Host("py.csp"))));
    EXPECT_EQ(L"Py.Send", got->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"<x/> &", got->GetBody());
    auto const& attachments = got->GetAttachments();
    ASSERT_EQ(3u, attachments.GetCount());
    EXPECT_EQ(L"twin", attachments.GetAt(0).GetName());
    EXPECT_EQ(std::string("\x01\x02"), ReadToSize(attachments.GetAt(0).GetStream()));
    EXPECT_EQ(L"twin", attachments.GetAt(1).GetName());
    EXPECT_EQ(Pattern(70000), ReadToSize(attachments.GetAt(1).GetStream()));
    EXPECT_EQ(L"empty", attachments.GetAt(2).GetName());
    EXPECT_FALSE(attachments.GetAt(2).GetStream());
    // The first of two "twin"s is the one found by name.
    EXPECT_TRUE(attachments.GetAttachment(L"twin") == attachments.GetAt(0).GetStream());

    // What was decoded encodes again, the empty item still empty.
    for (std::size_t i = 0; i < attachments.GetCount(); ++i) {
        if (SmartPtr<data::IReadStream> const stream = attachments.GetAt(i).GetStream())
            stream->Reset();
    }
    SmartPtr<data::ICSPMultiplexer> const again = m_encoder->Execute(got);
    SmartPtr<messaging::IMessage> const back =
        m_decoder->Execute(Receive(ReadToSize(SmartPtr<data::IReadStream>(again))));
    ASSERT_EQ(3u, back->GetAttachments().GetCount());
    EXPECT_EQ(L"empty", back->GetAttachments().GetAt(2).GetName());
    EXPECT_FALSE(back->GetAttachments().GetAt(2).GetStream());
    EXPECT_EQ(Pattern(70000), ReadToSize(back->GetAttachments().GetAt(1).GetStream()));
}

TEST_F(MessageCodec, DecoderRefusals)
{
    std::wstring const good = L"<Envelope><Header/><Body dt:dt=\"string\" "
                              L"xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">b</Body></Envelope>";
    struct Case {
        char const* what;
        std::function<void(SmartPtr<data::ICSPMultiplexer> const&)> items;
        char const* name; // the operation named; none for a bad cast
    };
    auto text = [](std::wstring const& t) { return SmartPtr<data::IReadStream>(data::CreateStringReadStream(t)); };
    Case const cases[] = {
        {"no envelope", [&](auto const& m) { m->AddItem(L"other", text(good)); }, "GetItem"},
        {"envelope as memory",
         [&](auto const& m) {
             m->AddItem(L"MessageEnvelope", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream("<a/>", 4)));
         },
         nullptr},
        {"envelope as a file",
         [&](auto const& m) {
             quornel_test::WriteFile(Host("out/env.xml"), Utf8(good));
             m->AddItem(L"MessageEnvelope", SmartPtr<data::IReadStream>(data::CreateFileReadStream(Path(L"out\\env.xml"))));
         },
         nullptr},
        {"no XML", [&](auto const& m) { m->AddItem(L"MessageEnvelope", text(L"<Envelope>")); },
         "doc.put_xml"},
        {"another root", [&](auto const& m) { m->AddItem(L"MessageEnvelope", text(L"<Letter><Header/><Body/></Letter>")); },
         "xml::element(MessageFormat_Envelope)"},
        {"empty envelope", [&](auto const& m) { m->AddItem(L"MessageEnvelope", text(L"")); },
         "xml::element(MessageFormat_Envelope)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<data::ICSPMultiplexer> const m = data::CreateCSPMultiplexer(nullptr);
        c.items(m);
        SmartPtr<data::ICSPDemultiplexer> const demux = Receive(ReadToSize(SmartPtr<data::IReadStream>(m)));
        try {
            m_decoder->Execute(demux);
            ADD_FAILURE() << "decoded";
        } catch (EBadCastException const& e) {
            EXPECT_FALSE(c.name);
            EXPECT_NE(std::string::npos, ValueOrEmpty(e, "To").find("IStringReadStream")) << ValueOrEmpty(e, "To");
        } catch (EGeneric const& e) {
            EXPECT_EQ("InvalidOperationException", ValueOrEmpty(e, "TypeName"));
            EXPECT_EQ(c.name ? c.name : "a bad cast", ValueOrEmpty(e, "InvalidOperationName"));
        }
    }

    // An envelope without "Header" is the message's own COM error.
    SmartPtr<data::ICSPMultiplexer> const m = data::CreateCSPMultiplexer(nullptr);
    m->AddItem(L"MessageEnvelope", text(L"<Envelope><Body/></Envelope>"));
    try {
        m_decoder->Execute(Receive(ReadToSize(SmartPtr<data::IReadStream>(m))));
        ADD_FAILURE();
    } catch (EComException const& e) {
        EXPECT_EQ(E_POINTER, static_cast<HRESULT>(e.get_value("Code").as_int()));
    }

    try {
        m_decoder->Execute(SmartPtr<data::ICSPDemultiplexer>());
        ADD_FAILURE();
    } catch (EGeneric const& e) {
        EXPECT_EQ("spCSPDemultiplexer", ValueOrEmpty(e, "ArgumentName"));
    }
    try {
        m_encoder->Execute(SmartPtr<messaging::IMessage>());
        ADD_FAILURE();
    } catch (EGeneric const& e) {
        EXPECT_EQ("spMessage", ValueOrEmpty(e, "ArgumentName"));
    }
}

// Envelopes as they have always been written, kept as files: the encoder
// writes exactly those bytes, and the decoder reads them back into the same
// message, which encodes to the same bytes again. Texts beyond ASCII, pairs
// of surrogates, markup, breaks and attachments of each kind take the paths
// that skip the wide text between the markup and its UTF-16 bytes.
TEST_F(MessageCodec, EnvelopesAreTheKeptBytesBothWays)
{
    struct Case {
        char const* file;
        std::wstring action;
        std::wstring body;
        std::wstring headerValue;
        bool attachments;
    };
    std::wstring const pairs = L"\U0001F600 \U00010000 \U0010FFFF";
    Case const cases[] = {
        {"envelope_ascii.csp", L"Plain.Do", L"just text", L"", false},
        {"envelope_empty_body.csp", L"Empty", L"", L"", false},
        {"envelope_markup.csp", L"Markup.Do", L"<a x=\"1\">b & c < d > e</a>\r\n\tq\"uote'", L"x & <y>\r\n", false},
        {"envelope_non_ascii.csp", L"Gr\u00fc\u00dfe", L"\u00e9t\u00e9 \u0416\u0438 \u4e2d\u6587 \uffe5 \u00a0", L"\u00fc\u00f1", false},
        {"envelope_pairs.csp", L"Pairs.\U0001F600", L"a" + pairs + L"b", pairs, false},
        {"envelope_attachments.csp", L"Attach", L"body \u00e9 " + pairs, L"h", true},
    };
    auto const kept = [](char const* file) {
        std::ifstream in(std::string(VELIX_ZEMP_DATA) + "/" + file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.file);
        SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(0, c.action, c.body);
        if (!c.headerValue.empty())
            message->GetHeaders()->Add(messaging::HeaderKey(L"p:Value", L"urn:test"), _value_t(c.headerValue));
        if (c.attachments) {
            std::string const memory("memory\0\xff bytes", 14);
            auto& attachments = message->GetAttachments();
            attachments.Add(L"m\u00e9moire", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(memory.data(), 14)));
            attachments.Add(L"string " + pairs,
                            SmartPtr<data::IReadStream>(data::CreateStringReadStream(L"text \u00e9 " + pairs)));
            attachments.Add(L"empty", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(nullptr, 0)));
        }
        std::string const bytes = ReadToSize(SmartPtr<data::IReadStream>(m_encoder->Execute(message)));
        std::string const expected = kept(c.file);
        ASSERT_FALSE(expected.empty());
        if (bytes != expected)
            quornel_test::WriteFile(Host(c.file), bytes); // beside the test's root, to compare by hand
        EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes against " << expected.size();

        SmartPtr<messaging::IMessage> const back = m_decoder->Execute(Receive(expected));
        EXPECT_TRUE(back->GetBody() == c.body);
        EXPECT_TRUE(back->GetHeaders()->GetWellKnownHeaders().GetAction() == c.action);
        if (!c.headerValue.empty()) {
            EXPECT_TRUE(back->GetHeaders()->GetHeader(messaging::HeaderKey(L"p:Value", L"urn:test"))->GetValue().as_wstring() ==
                        c.headerValue);
        }
        EXPECT_EQ(c.attachments ? 3u : 0u, back->GetAttachments().GetCount());
        EXPECT_TRUE(ReadToSize(SmartPtr<data::IReadStream>(m_encoder->Execute(back))) == expected);
    }

    // A lone surrogate in the envelope's UTF-16 is no XML: refused as a text
    // that does not parse, as ever.
    std::wstring const lone = L"<Envelope><Header/><Body>a" + std::wstring(1, static_cast<wchar_t>(0xD800)) +
                              L"b</Body></Envelope>";
    SmartPtr<data::ICSPMultiplexer> const m = data::CreateCSPMultiplexer(nullptr);
    m->AddItem(L"MessageEnvelope", SmartPtr<data::IReadStream>(data::CreateStringReadStream(lone)));
    try {
        m_decoder->Execute(Receive(ReadToSize(SmartPtr<data::IReadStream>(m))));
        ADD_FAILURE() << "decoded";
    } catch (EGeneric const& e) {
        EXPECT_EQ("doc.put_xml", ValueOrEmpty(e, "InvalidOperationName"));
    }
}

TEST_F(MessageCodec, OneCodecServesManyThreads)
{
    // Threads share one encoder and one decoder; each call has the object to
    // itself, so every thread gets its own message back whole.
    constexpr int kThreads = 8;
    std::vector<std::wstring> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                std::wstring const body = L"thread " + std::to_wstring(t) + L" round " + std::to_wstring(round);
                SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(0, L"T", body);
                std::string const payload(1000 + t, static_cast<char>('a' + t));
                message->GetAttachments().Add(
                    L"a", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(payload.data(), payload.size())));
                std::string const bytes = ReadToSize(SmartPtr<data::IReadStream>(m_encoder->Execute(message)));
                SmartPtr<data::ICSPDemultiplexer> const demux = data::CreateCSPDemultiplexer(nullptr, Path(L"in"));
                demux->Write(bytes.data(), bytes.size());
                SmartPtr<messaging::IMessage> const back = m_decoder->Execute(demux);
                if (back->GetBody() != body || ReadToSize(back->GetAttachments().GetAttachment(L"a")) != payload)
                    got[t] = L"mismatch";
                else if (got[t].empty() || got[t] != L"mismatch")
                    got[t] = body;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(L"thread " + std::to_wstring(t) + L" round 9", got[t]);
}

} // namespace
