// Arbitrary body text through the readers of request bodies: the passport
// and federation sub-commands and the reference node of an attachment. Only
// the EGeneric family may come out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/request_commands.h"
#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"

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
    try {
        VelixServer::detail::ReadPassportCommand(body, "fuzz");
    } catch (EGeneric const&) {
    }
    try {
        VelixServer::detail::ReadFederationCommand(body, "fuzz");
    } catch (EGeneric const&) {
    }
    try {
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(3, L"Put", body);
        VelixServer::CActivityHelper::GetAttachmentFileName(message, L"//Reference");
    } catch (EGeneric const&) {
    }
    return 0;
}
