#pragma once
// What the report activities share: the agents text of the journal, the
// names of report files, the four journal parameters of the requester.

#include <list>
#include <string>

#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "rix/object_key.h"

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}
namespace Rix {
class IRix;
}

namespace VelixServer {

class CSessionActionWriter;

namespace report {

// The object a property value holds, or null when it holds nothing (or no object).
template <class T>
SmartPtr<T> ObjectOf(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

// The host names of the keys' machines in key order, joined by ", "; keys
// without an object are left out; "0" when none is found.
std::wstring HostNames(SmartPtr<Rix::IRix> const& store, std::list<Rix::CObjectKey> const& keys);

// A new file of the server's temporary directory: a new GUID and ".vtrep",
// joined to the directory with exactly one separator.
std::wstring NewReportPath(SmartPtr<qe::IServiceProvider> const& provider, char const* function);

// Session user name and SID, sender name and sender id, "-" for what
// cannot be read.
void AddRequester(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<velix::messaging::IMessage> const& request,
                  CSessionActionWriter& writer);

// The session user's SID of the request, "-" when it cannot be read.
std::wstring RequesterSid(SmartPtr<qe::IServiceProvider> const& provider,
                          SmartPtr<velix::messaging::IMessage> const& request);

} // namespace report
} // namespace VelixServer
