// A message of 50 headers and a 1 MiB body, encoded into its CSP stream and
// decoded back, against a bare libxml2 parse and serialise of the same
// envelope text in the same run:
//   ours: CreateMessageEncoder()->Execute, the stream read out, written into a
//         demultiplexer, CreateMessageDecoder()->Execute;
//   anchor: the envelope text (UTF-8) parsed by xmlReadMemory and written
//           again by xmlDocDumpMemory.
// Each figure is the best of several runs; the ratio (ours / anchor) is the
// figure to watch, with a goal of at most 3.
//
// The heap is kept between runs (no trimming, no separate mappings), for
// both sides alike: otherwise each run pays for first touching its pages
// again, which says nothing of either code.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <malloc.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/codepage.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"

namespace {

constexpr int kRuns = 7;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

SmartPtr<velix::messaging::IMessage> MakeMessage()
{
    std::wstring body;
    body.reserve(1 << 20);
    while (body.size() < (1u << 20))
        body += L"<row id=\"42\">a &amp; b, c &lt; d: the quick brown fox</row>\n";
    body.resize(1 << 20);
    SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(0, L"Bench.Action", body);
    auto const headers = message->GetHeaders();
    for (int i = 1; i < 50; ++i)
        headers->Add(velix::messaging::HeaderKey(L"b:Header" + std::to_wstring(i), L"urn:bench"),
                     _value_t(std::wstring(L"value number ") + std::to_wstring(i)));
    return message;
}

std::vector<std::uint8_t> ReadAll(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stream->GetSize()));
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        std::uint64_t const n = stream->Read(bytes.data() + done, std::min<std::uint64_t>(bytes.size() - done, 1 << 16));
        if (n == 0)
            break;
        done += n;
    }
    bytes.resize(static_cast<std::size_t>(done));
    return bytes;
}

} // namespace

int main()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    velix::network::RegisterEndpointAddressXmlFactory();
    auto const encoder = velix::data::CreateMessageEncoder(SmartPtr<velix::data::ICSPMultiplexerFactories>(),
                                                           SmartPtr<velix::data::IStreamFactories>());
    auto const decoder = velix::data::CreateMessageDecoder(SmartPtr<velix::messaging::IMessagingFactories>());
    auto const factories = velix::data::CreateStreamFactories();
    SmartPtr<velix::messaging::IMessage> const message = MakeMessage();

    // The envelope text the anchor parses: the same as the item carries.
    std::string envelopeUtf8;
    {
        xml::pdocument document;
        document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-16\"");
        message->Serialize(document);
        std::wstring const text = document.get_xml().wstr();
        // Read as UTF-8 text, the declaration must not claim UTF-16.
        std::wstring const declaration = L"encoding=\"utf-16\"";
        std::wstring plain = text;
        auto const at = plain.find(declaration);
        if (at != std::wstring::npos)
            plain.replace(at, declaration.size(), L"encoding=\"utf-8\"");
        envelopeUtf8 = as_string(plain, static_cast<int>(CP_UTF8));
    }

    double ours = 1e9;
    std::size_t streamBytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto const start = Clock::now();
        SmartPtr<velix::data::ICSPMultiplexer> const multiplexer = encoder->Execute(message);
        std::vector<std::uint8_t> const bytes = ReadAll(SmartPtr<velix::data::IReadStream>(multiplexer));
        SmartPtr<velix::data::ICSPDemultiplexer> const demultiplexer =
            velix::data::CreateCSPDemultiplexer(factories, L"/tmp/");
        demultiplexer->Write(bytes.data(), bytes.size());
        SmartPtr<velix::messaging::IMessage> const back = decoder->Execute(demultiplexer);
        ours = std::min(ours, Seconds(start));
        streamBytes = bytes.size();
        if (back->GetBody() != message->GetBody() || back->GetHeaders()->GetCount() != 50) {
            std::fprintf(stderr, "the decoded message differs\n");
            return 1;
        }
    }

    double anchor = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        auto const start = Clock::now();
        xmlDocPtr const doc = xmlReadMemory(envelopeUtf8.data(), static_cast<int>(envelopeUtf8.size()), nullptr,
                                            nullptr, XML_PARSE_NONET);
        xmlChar* out = nullptr;
        int outSize = 0;
        xmlDocDumpMemory(doc, &out, &outSize);
        anchor = std::min(anchor, Seconds(start));
        xmlFree(out);
        xmlFreeDoc(doc);
    }

    std::printf("envelope of %zu bytes as a CSP stream of %zu bytes\n", envelopeUtf8.size(), streamBytes);
    std::printf("ours   (encode + decode):        %8.2f ms\n", ours * 1e3);
    std::printf("anchor (libxml2 parse + dump):   %8.2f ms\n", anchor * 1e3);
    std::printf("ratio ours / anchor: %.2f (goal: at most 3)\n", ours / anchor);
    return 0;
}
