// Arbitrary "PutEventLog" bodies through the intake's reader, against a
// message with one file attachment ("a") and one that is no file ("s").
// Only the EGeneric family may come out, and every path handed on is the
// file attachment's own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/event_log_intake_activity.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    std::wstring body;
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::wstring const received = L"C:\\in\\received.vtzlib.tmp";
    try {
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(3, L"PutEventLog", body);
        message->GetAttachments().Add(
            L"a", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(received)));
        message->GetAttachments().Add(L"s", velix::data::CreateStringReadStream(L"text"));
        auto const info = VelixServer::CPutEventLogActivity::DisassembleMessage(message);
        for (std::wstring const& file : info.files)
            if (file != received)
                std::abort();
    } catch (EGeneric const&) {
    }
    return 0;
}
