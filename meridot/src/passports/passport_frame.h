#pragma once
// What the passport commands share: the request, the reply frame, per-item
// results, the passport service and the texts of its result codes.

#include <cstdint>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

class _time_t;

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

struct ISWPassportService;

namespace passport_frame {

SmartPtr<Velix::CDependencyProperty> RegisterPassportProperty(wchar_t const* name);

// The message the property holds; a null-argument error naming the property
// when it holds none.
SmartPtr<velix::messaging::IMessage> Request(Velix::CActivity const& activity,
                                             SmartPtr<Velix::CDependencyProperty> const& property,
                                             char const* function);

// The invalid-operation error of the function with the text as description.
[[noreturn]] void Refuse(char const* function, unsigned text);

// The body as a document; one that does not parse is refused with text 11.
xml::pdocument ParseBody(SmartPtr<velix::messaging::IMessage> const& message, char const* function);
// The file as a document (a Windows path); one that does not load, text 11.
xml::pdocument LoadFile(std::wstring const& path, char const* function);
// The text of the node the path selects below the node; text 11 when none.
std::wstring RequiredText(xml::pnode const& node, wchar_t const* path, char const* function);

SmartPtr<ISWPassportService> Passports(SmartPtr<qe::IServiceProvider> const& provider);

// "SoftwarePassport.Response" with "Command" and an empty "Response";
// returns "Response".
xml::pnode StartReply(xml::pdocument& document, wchar_t const* command);
// The reply message, action "SoftwarePassport.Response".
SmartPtr<velix::messaging::IMessage> ReplyMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                  xml::pdocument const& document);

// A child element holding the text as it stands (not typed).
xml::pnode TextElement(xml::pnode& parent, wchar_t const* name, std::wstring const& text);
void MarkOk(xml::pnode& item);
// "responseCode" "Error" and the exception's XML in the element.
void MarkError(xml::pnode& item, EGeneric const& exception);
// A new holder of the exception in the property.
void HoldException(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                   EGeneric const& exception);

// A local time "%d-%d-%dT%d:%d:%d.000"; the invalid time for other text.
_time_t LocalTime(std::wstring const& text);

// Codes 1, 2 and 3 of an upload or a signature refused with texts 249, 250
// and 251; any other code but those that succeed with text 37.
[[noreturn]] void RefuseCode(std::int32_t code, char const* function);

} // namespace passport_frame
} // namespace VelixServer
