#include "passports/passport_frame.h"

#include "drumlet/dependency_object.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/passport_activities.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/server/exception_xml.h"
#include "saffen/sw_passport_service.h"

namespace VelixServer {

bool less_no_case::operator()(std::wstring const& a, std::wstring const& b) const
{
    auto const fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    std::size_t const n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t const x = fold(a[i]);
        wchar_t const y = fold(b[i]);
        if (x != y)
            return static_cast<std::uint32_t>(x) < static_cast<std::uint32_t>(y);
    }
    return a.size() < b.size();
}

namespace passport_frame {

SmartPtr<Velix::CDependencyProperty> RegisterPassportProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<velix::messaging::IMessage> Request(Velix::CActivity const& activity,
                                             SmartPtr<Velix::CDependencyProperty> const& property,
                                             char const* function)
{
    _value_t const value = activity.GetValue(property);
    SmartPtr<velix::messaging::IMessage> message;
    if (value.has_value() && value.is_object() && ko::detail::value_const_object(value))
        message = value_cast<SmartPtr<velix::messaging::IMessage>>(value);
    if (!message)
        qe::Guard::ThrowNullArgumentException(property->GetName(), QE_THROW_PLACE(function));
    return message;
}

void Refuse(char const* function, unsigned text)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(text),
                                              QE_THROW_PLACE(function));
}

xml::pdocument ParseBody(SmartPtr<velix::messaging::IMessage> const& message, char const* function)
{
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()) || !document.get_root().valid())
        Refuse(function, msg::RequestBodyNotValid);
    return document;
}

xml::pdocument LoadFile(std::wstring const& path, char const* function)
{
    xml::pdocument document;
    if (!document.load_xml(as_string(path, 0)) || !document.get_root().valid())
        Refuse(function, msg::RequestBodyNotValid);
    return document;
}

std::wstring RequiredText(xml::pnode const& node, wchar_t const* path, char const* function)
{
    xml::pnode const found = node.get_node(path);
    if (!found.valid())
        Refuse(function, msg::RequestBodyNotValid);
    return found.get_text().wstr();
}

SmartPtr<ISWPassportService> Passports(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<ISWPassportService>(CActivityHelper::GetService(provider, typeid(ISWPassportService)));
}

xml::pnode StartReply(xml::pdocument& document, wchar_t const* command)
{
    xml::pnode root = document << xml::element(L"SoftwarePassport.Response");
    TextElement(root, L"Command", command);
    return root << xml::element(L"Response");
}

SmartPtr<velix::messaging::IMessage> ReplyMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                  xml::pdocument const& document)
{
    return CActivityHelper::CreateMessage(provider, L"SoftwarePassport.Response", document);
}

xml::pnode TextElement(xml::pnode& parent, wchar_t const* name, std::wstring const& text)
{
    xml::pnode element = parent << xml::element(name);
    element << text;
    // The typed writer marks the element as a string; these are plain text.
    element.remove(element.get_attribute(L"dt:dt"));
    return element;
}

void MarkOk(xml::pnode& item)
{
    item << xml::attribute(L"responseCode") << L"OK";
}

void MarkError(xml::pnode& item, EGeneric const& exception)
{
    item << xml::attribute(L"responseCode") << L"Error";
    velix::messaging::FormatExceptionToXml(item, exception);
}

void HoldException(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                   EGeneric const& exception)
{
    activity.SetValue(property, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(exception))));
}

_time_t LocalTime(std::wstring const& text)
{
    return _time_t::mktime(as_string(text, 0));
}

void RefuseCode(std::int32_t code, char const* function)
{
    switch (code) {
    case 1:
        Refuse(function, msg::PassportAgentNotRegistered);
    case 2:
        Refuse(function, msg::PassportNotStored);
    case 3:
        Refuse(function, msg::PassportRefused);
    default:
        Refuse(function, msg::DefaultParameter);
    }
}

} // namespace passport_frame
} // namespace VelixServer
