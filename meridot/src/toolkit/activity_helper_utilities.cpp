// The toolkit's small helpers for requests and journal texts: dates for XML
// replies, the XML document an attachment carries, the text of a stored
// document that did not parse, and the lines of a passport journal record.

#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/time.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kXmlFromAttach[] = "VelixServer::CActivityHelper::XmlFromAttach";

[[noreturn]] void AttachmentNotXml(int line)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(kXmlFromAttach), msg::MessageText(msg::AttachmentNotXml),
                                              QE_THROW_PLACE_AT(line, kXmlFromAttach));
}

} // namespace

std::wstring CActivityHelper::FormatDate(_time_t const& time)
{
    static _time_t const zero(0);
    if (static_cast<long long>(time) == static_cast<long long>(zero))
        return {};
    return qe::SystemTime2Iso8601Time(time.systemtime());
}

xml::pdocument CActivityHelper::XmlFromAttach(SmartPtr<velix::messaging::IMessage> const& message,
                                              xml::pnode const& node)
{
    std::wstring const name = node.get_text().wstr();
    SmartPtr<velix::data::IReadStream> const stream = message->GetAttachments().GetAttachment(name);
    if (auto const file = smart_cast<velix::data::IFileReadStream>(stream)) {
        // The path is the file the receiving side wrote, not one made from the
        // attachment's name.
        xml::pdocument document;
        if (!document.load_xml(as_string(file->GetFileName(), 0)))
            AttachmentNotXml(1326);
        return document;
    }
    if (auto const text = smart_cast<velix::data::IStringReadStream>(stream))
        return xml::pdocument(text->GetString().c_str());
    if (auto const memory = smart_cast<velix::data::IMemoryReadStream>(stream)) {
        // The content is UTF-16LE text of the stream's size in bytes; an odd
        // last byte is no character.
        std::uint8_t const* const bytes = memory->GetBuffer();
        std::vector<unsigned char> const content(bytes, bytes ? bytes + memory->GetSize() : bytes);
        return xml::pdocument(as_wstring(content).c_str());
    }
    AttachmentNotXml(1339);
}

std::wstring CActivityHelper::GetXmlParsingErrorMessage(EXmlParsingError error, std::wstring const& name)
{
    unsigned id = 0;
    switch (error) {
    case XmlParsingErrorObject:
        id = msg::XmlParsingFailed;
        break;
    case XmlParsingErrorSecuritySubsystemInfo:
        id = msg::SecuritySubsystemXmlParsingFailed;
        break;
    case XmlParsingErrorPolicies:
        id = msg::PoliciesXmlParsingFailed;
        break;
    default:
        qe::Guard::ThrowArgumentException(
            L"error", QE_THROW_PLACE_AT(1353, "VelixServer::CActivityHelper::GetXmlParsingErrorMessage"));
    }
    return FormatMessageString(msg::MessageText(id), name);
}

std::wstring CActivityHelper::CreatePassportLogRecord(SmartPtr<IRixService> const& model, std::wstring const& agentId)
{
    SmartPtr<CZemService> const agent(
        model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Service", L"Vantorel", agentId)));
    if (!agent)
        return agentId;
    return agent->GetHostName() + L" (" + agentId + L")";
}

std::wstring CActivityHelper::CreatePassportLogRecord(SmartPtr<IRixService> const& model, std::wstring const& agentId,
                                                      std::wstring const& text)
{
    return L"\n\t" + msg::MessageText(msg::PassportOperationLabel) + L": " + text + L"\n\t" +
           msg::MessageText(msg::PassportAgentLabel) + L": " + CreatePassportLogRecord(model, agentId) + L"\n";
}

} // namespace VelixServer
