// Feeds arbitrary text to the reader of an envelope's "Header" element: the
// document element of whatever parses stands for "Header". What is read must
// write itself again and read back to the same keys.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/codepage.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_headers.h"

namespace {

using velix::messaging::CMessageHeaders;
using velix::messaging::IMessageHeaders;

bool MessageHeadersPrepare()
{
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    velix::network::RegisterEndpointAddressXmlFactory();
    return true;
}

// Every getter once; each may refuse what it finds.
void ReadWellKnown(IMessageHeaders::CWellKnownHeaders& known)
{
    auto const attempt = [](auto&& call) {
        try {
            call();
        } catch (EGeneric const&) {
        }
    };
    attempt([&] { known.GetAction(); });
    attempt([&] { known.GetFrom(); });
    attempt([&] { known.GetTo(); });
    attempt([&] { known.GetReplyTo(); });
    attempt([&] { known.GetMessageID(); });
    attempt([&] { known.GetRelatesTo(); });
    attempt([&] { known.GetSessionID(); });
    attempt([&] { known.GetTaskID(); });
    attempt([&] { known.GetCompression(); });
    attempt([&] { known.GetUserSid(); });
    attempt([&] { known.GetUserName(); });
    attempt([&] { known.GetPublicKey(); });
    attempt([&] { known.GetSalt(); });
}

SmartPtr<CMessageHeaders> Read(std::wstring const& text)
{
    xml::pdocument doc;
    if (!doc.put_xml(_bstr_t(std::wstring_view(text))))
        return SmartPtr<CMessageHeaders>();
    return SmartPtr<CMessageHeaders>(new CMessageHeaders(doc.get_root()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = MessageHeadersPrepare();
    (void)ready;
    std::wstring text;
    try {
        text = as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));
    } catch (EGeneric const&) {
        return 0;
    }
    SmartPtr<CMessageHeaders> headers;
    try {
        headers = Read(text);
    } catch (EGeneric const&) {
        return 0;
    }
    if (!headers)
        return 0;
    ReadWellKnown(headers->GetWellKnownHeaders());

    std::wstring written;
    try {
        // Written straight into a document, "Header" is its document element.
        xml::pdocument doc;
        headers->Serialize(doc);
        written = doc.get_xml().wstr();
    } catch (EGeneric const&) {
        return 0;
    }
    SmartPtr<CMessageHeaders> const again = Read(written);
    if (!again || again->GetCount() != headers->GetCount())
        __builtin_trap();
    for (std::uint64_t i = 0; i < headers->GetCount(); ++i) {
        if (again->GetHeader(i)->GetKey() != headers->GetHeader(i)->GetKey())
            __builtin_trap();
    }
    return 0;
}
