#pragma once
// What the send activities share: reaching a client through its session,
// copies of a message for one addressee, and the way back into the
// instance's queue from a transport thread.

#include <string>

#include "drumlet/activity.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "qe/guid.h"
#include "rix/object_key.h"

namespace Rix {
class IRix;
}
namespace velix::messaging {
struct IMessage;
}
namespace velix::network {
struct ICommunicationManager;
struct IRequestChannel;
struct ISession;
} // namespace velix::network

namespace VelixServer::send {

// The object a property value holds, or null when it holds nothing (or no object).
template <class T>
SmartPtr<T> Object(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

// The communication session registered under the GUID; none raises the
// manager's argument error "sessionID".
SmartPtr<velix::network::ISession> SessionOf(SmartPtr<velix::network::ICommunicationManager> const& manager,
                                             qe::CGuid const& guid);

// The session of the client's one session object in the model; an empty
// session raises the null-pointer error "spSession".
SmartPtr<velix::network::ISession> ClientSession(SmartPtr<Rix::IRix> const& store,
                                                 SmartPtr<velix::network::ICommunicationManager> const& manager,
                                                 Rix::CObjectKey const& key);

// An opened request channel of the session to the clients' port; an empty
// channel factory raises the null-pointer error "spFactory".
SmartPtr<velix::network::IRequestChannel> OpenClientChannel(SmartPtr<velix::network::ISession> const& session);

// The message without its addressing headers, which the channel sets anew
// for each addressee; other headers and all attachments stay.
SmartPtr<velix::messaging::IMessage> CopyForClient(SmartPtr<velix::messaging::IMessage> const& message);
// Version, action, body and attachments only.
SmartPtr<velix::messaging::IMessage> BareCopy(SmartPtr<velix::messaging::IMessage> const& message);

// Puts the item into the named queue of the activity's instance; callable
// on any thread.
void Enqueue(Velix::CActivity const& activity, wchar_t const* queue, _value_t const& item);

} // namespace VelixServer::send
