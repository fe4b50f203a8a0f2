#include <string>
#include <vector>

#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"

namespace velix::messaging {

namespace {

wchar_t const kExceptionAction[] = L"Exception";
wchar_t const kExceptionRoot[] = L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>";

std::wstring LowerHex(ULONG value)
{
    wchar_t const digits[] = L"0123456789abcdef";
    std::wstring text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

void AppendBlankIfAny(std::wstring& text)
{
    if (!text.empty())
        text += L' ';
}

} // namespace

bool IsMessageException(SmartPtr<IMessage const> const& message)
{
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"spMessage", QE_THROW_PLACE("velix::messaging::IsMessageException"));
    return message->GetHeaders()->GetWellKnownHeaders().GetAction() == kExceptionAction;
}

void CheckMessageException(SmartPtr<IMessage const> const& message)
{
    if (IsMessageException(message))
        ThrowMessageException(message);
}

SmartPtr<IMessage> CreateExceptionMessage(std::int32_t version, EGeneric const& exception)
{
    ko::CoInitializeEx com;
    TXmlPropertyList body;
    body.SetPropertiesXml(kExceptionRoot);
    for (named_value const& value : exception.values())
        body.PutProperty(_bstr_t(std::wstring_view(as_wstring(value.first, 0))), value.second);
    return CreateMessage(version, kExceptionAction, body);
}

EGeneric ParseMessageException(SmartPtr<IMessage const> const& message)
{
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"spMessage", QE_THROW_PLACE("velix::messaging::ParseMessageException"));
    ko::CoInitializeEx com;
    return ParseMessageExceptionFromXml(message->GetBody());
}

EGeneric ParseMessageExceptionFromXml(std::wstring const& xml)
{
    EGeneric result;
    std::wstring::size_type const start = xml.find(L'<');
    if (start == std::wstring::npos)
        return result;
    std::wstring const text = xml.substr(start);
    if (text.compare(0, 10, L"<Exception") != 0)
        return result;
    TXmlPropertyList list;
    list.SetPropertiesXml(_bstr_t(std::wstring_view(text)));
    std::vector<_bstr_t> names;
    list.GetPropertyNames(names);
    for (_bstr_t const& name : names)
        result.put_value(as_string(name.wstr(), 0), list.GetProperty(name));
    return result;
}

namespace {

// The place of a throw in the sender's code (qe/throw_place.h).
wchar_t const* const kThrowPlace[] = {L"SourceFile", L"SourceLine", L"SourceFunction"};

// Copies a message with its exception body less the place of the throw.
class CWithoutThrowPlace final : public CTransformSchema {
public:
    std::wstring TransformBody(std::wstring const& body) override
    {
        std::wstring::size_type const start = body.find(L'<');
        if (start == std::wstring::npos || body.compare(start, 10, L"<Exception") != 0)
            return body;
        TXmlPropertyList list;
        list.SetPropertiesXml(_bstr_t(std::wstring_view(body).substr(start)));
        for (wchar_t const* name : kThrowPlace)
            list.RemoveProperty(_bstr_t(name));
        return std::wstring(list.GetPropertiesXml().wstr());
    }
};

} // namespace

SmartPtr<IMessage> WithoutThrowPlace(SmartPtr<IMessage> const& message)
{
    if (!message)
        return message;
    bool exception = false;
    try {
        exception = IsMessageException(message);
    } catch (EGeneric const&) {
        return message; // no Action header: no exception message either
    }
    if (!exception)
        return message;
    std::wstring const& body = message->GetBody();
    bool placed = false;
    for (wchar_t const* name : kThrowPlace)
        placed = placed || body.find(std::wstring(L"<") + name) != std::wstring::npos;
    if (!placed)
        return message;
    ko::CoInitializeEx com;
    CWithoutThrowPlace schema;
    return CreateMessage(SmartPtr<IMessage const>(message), schema);
}

void ThrowMessageException(SmartPtr<IMessage const> const& message) { throw ParseMessageException(message); }

std::wstring GetMessageExceptionDescription(EGeneric const& exception)
{
    _value_t const typeName = exception.get_value(qe::Guard::Param_TypeName);
    std::string const type = typeName.has_value() ? typeName.as_string() : std::string();
    _value_t const text = exception.get_value(qe::Guard::Param_ExceptionText);
    _value_t const description = exception.get_value(qe::Guard::Param_Description);

    std::wstring result = text.has_value() ? text.as_wstring() : std::wstring();
    if (type == qe::Guard::TypeName_AbortOperationException) {
        _value_t const operation = exception.get_value(qe::Guard::Param_AbortOperationName);
        if (operation.has_value()) {
            AppendBlankIfAny(result);
            result += operation.as_wstring();
        }
        if (description.has_value()) {
            if (!result.empty())
                result += operation.has_value() ? L" - " : L" ";
            result += description.as_wstring();
        }
    } else if (type == qe::Guard::TypeName_TransportException) {
        _value_t const code = exception.get_value(qe::Guard::Param_NetworkError);
        if (code.has_value()) {
            AppendBlankIfAny(result);
            result += LoadResourceString(velix::msg::NetworkErrorCaption);
            result += L" - ";
            result += code.as_wstring();
            result += L"(0x";
            result += LowerHex(code.as_ulong());
            result += L").";
        }
    } else if (description.has_value()) {
        AppendBlankIfAny(result);
        result += description.as_wstring();
    }
    if (result.empty())
        result = as_wstring(std::string(exception.what()), 0);
    return result;
}

} // namespace velix::messaging
