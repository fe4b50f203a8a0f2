// Arbitrary bytes as the component description an "InvokeCommand" request
// attaches, and as the request body itself, put into journal words. Only the
// EGeneric family may come out.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/journal_names.h"
#include "platform/scoped_machine_root.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    // The static initialiser runs the registration on the first call alone, and before any
    // document is parsed.
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below. Opening truncates, so a shorter input keeps no
    // tail of the previous one.
    std::ofstream(root.Path() + "/c/components.xml", std::ios::binary)
        .write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    std::wstring const body(reinterpret_cast<char const*>(data), reinterpret_cast<char const*>(data) + size);

    std::wstring const reference = L"<InvokeCommand><Invoke><InvokeComponentCommand><Reference>c</Reference>"
                                   L"</InvokeComponentCommand></Invoke></InvokeCommand>";
    // The first text names attachment "c", so the bytes are read as a component description; the
    // second makes the same bytes the request. The attachment is present both times, so a body
    // that refers to "c" finds it.
    for (std::wstring const& text : {reference, body}) {
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(3, L"InvokeCommand", text);
        message->GetAttachments().Add(
            L"c", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\components.xml")));
        // Caught inside the loop, so a refusal of the first text does not skip the second.
        try {
            (void)VelixServer::GetInvokeCommandDisplayName(L"InvokeComponentCommand", message);
        } catch (EGeneric const&) {
        }
    }
    return 0;
}
