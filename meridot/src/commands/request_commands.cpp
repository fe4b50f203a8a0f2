#include "request_commands.h"

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace VelixServer::detail {

namespace {

[[noreturn]] void RefuseBody(char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid), QE_THROW_PLACE(function));
}

xml::pdocument Parse(std::wstring const& body, char const* function)
{
    xml::pdocument document;
    if (!document.put_xml_text(body))
        RefuseBody(function);
    return document;
}

} // namespace

std::wstring ReadPassportCommand(std::wstring const& body, char const* function)
{
    xml::pdocument const document = Parse(body, function);
    xml::pnode const command = document.get_root() >> xml::node(L"//SoftwarePassport/Command", L"");
    if (!command.valid())
        RefuseBody(function);
    return command.get_text().wstr();
}

std::wstring ReadFederationCommand(std::wstring const& body, char const* function)
{
    xml::pdocument const document = Parse(body, function);
    return document.get_root().get_checked_node(L"//FederationCommand/Command").get_text().wstr();
}

} // namespace VelixServer::detail
