// Feeds arbitrary bytes as a received CSP stream: written into a demultiplexer
// in one piece, then decoded into a message whose headers and attachments are
// all walked and read. Whatever decodes must encode again.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/com.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"

namespace {

std::string g_folder;

bool PrepareEnvelope()
{
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    velix::network::RegisterEndpointAddressXmlFactory();
    char pattern[] = "/tmp/envelope_decoder_fuzz.XXXXXX";
    if (!::mkdtemp(pattern))
        __builtin_trap();
    g_folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_folder, ignored);
    });
    return true;
}

// Up to its size: a file stream starts over after its end.
void Drain(SmartPtr<velix::data::IReadStream> const& stream)
{
    if (!stream)
        return;
    std::uint8_t buffer[4096];
    std::uint64_t const size = stream->GetSize();
    for (std::uint64_t done = 0, n; done < size && (n = stream->Read(buffer, sizeof buffer)) > 0;)
        done += n;
}

void Walk(SmartPtr<velix::messaging::IMessage> const& message)
{
    auto const headers = message->GetHeaders();
    for (std::uint64_t i = 0; i < headers->GetCount(); ++i) {
        auto const header = headers->GetHeader(i);
        header->GetKey();
        try {
            header->GetValue().as_wstring();
        } catch (EGeneric const&) {
        }
    }
    auto& attachments = message->GetAttachments();
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i)
        Drain(attachments.GetAt(i).GetStream());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = PrepareEnvelope();
    (void)ready;
    SmartPtr<velix::data::IStreamFactories> const factories = velix::data::CreateStreamFactories();
    {
        SmartPtr<velix::data::ICSPDemultiplexer> const demultiplexer = velix::data::CreateCSPDemultiplexer(
            factories, std::wstring(g_folder.begin(), g_folder.end()) + L"/");
        SmartPtr<velix::messaging::IMessage> message;
        try {
            demultiplexer->Write(data, size);
            message = velix::data::CreateMessageDecoder(SmartPtr<velix::messaging::IMessagingFactories>())
                          ->Execute(demultiplexer);
        } catch (EGeneric const&) {
        } catch (_com_error const&) {
        }
        if (message) {
            Walk(message);
            SmartPtr<velix::data::ICSPMultiplexer> const again =
                velix::data::CreateMessageEncoder(SmartPtr<velix::data::ICSPMultiplexerFactories>(), factories)
                    ->Execute(message);
            // The attachments were read to their ends above.
            again->Reset();
            Drain(SmartPtr<velix::data::IReadStream>(again));
        }
    }
    // The temporary files of file items stay with their streams, which are gone now.
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(g_folder, ignored))
        std::filesystem::remove(entry.path(), ignored);
    return 0;
}
