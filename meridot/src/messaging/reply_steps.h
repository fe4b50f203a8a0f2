#pragma once
// The steps the response activities share: reading their properties, the two
// standard replies, recording a failure, waiting on the instance's queue and
// the completion of a send.

#include <string>
#include <utility>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "qe/exception_holder.h"
#include "quornel/async_operation.h"
#include "quornel/message.h"
#include "quornel/reply_channel.h"

namespace velix::messaging {
struct IMessagingFactories;
}

namespace VelixServer::reply {

// The object a property holds, or null when it holds nothing.
template <class T>
SmartPtr<T> Object(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

template <class T>
SmartPtr<T> Read(Velix::CActivity const& activity, SmartPtr<Velix::CDependencyProperty> const& property)
{
    return Object<T>(activity.GetValue(property));
}

// The property's object; an empty property raises the null-pointer error
// with the property's name.
[[noreturn]] void ThrowEmpty(SmartPtr<Velix::CDependencyProperty> const& property, char const* function);

template <class T>
SmartPtr<T> Required(Velix::CActivity const& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                     char const* function)
{
    SmartPtr<T> object = Read<T>(activity, property);
    if (!object)
        ThrowEmpty(property, function);
    return object;
}

SmartPtr<velix::messaging::IMessagingFactories> Factories(SmartPtr<qe::IServiceProvider> const& provider);

// The request's action with ".Response" appended, empty body, no attachments.
SmartPtr<velix::messaging::IMessage> PlainReply(SmartPtr<qe::IServiceProvider> const& provider,
                                                SmartPtr<velix::messaging::IMessage> const& request);

// The exception reply of an exception raised and caught here.
SmartPtr<velix::messaging::IMessage> ReplyOf(SmartPtr<qe::IServiceProvider> const& provider,
                                             EGeneric const& exception);

// A new holder of the exception into the property, unless the property holds
// one already; with the mark, the stored copy says it is a network failure.
void StoreFirst(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                EGeneric const& exception, bool networkMark);

// Closes a channel the activity gives up on. Its own failure is traced when
// a provider is given and is not raised: the reply's failure is what counts.
void CloseAbandoned(SmartPtr<velix::network::IReplyChannel> const& channel,
                    SmartPtr<qe::IServiceProvider> const& provider, char const* where);

SmartPtr<Velix::IInstanceQueuingService> Queuing(SmartPtr<qe::IServiceProvider> const& provider);

// The queue and the activity's handler on it, before the reply goes out, so
// that a completion on another thread always finds them.
template <class Handler>
void Subscribe(SmartPtr<Velix::IInstanceQueuingService> const& queuing, wchar_t const* queue, Handler handler)
{
    queuing->CreateQueue(queue)->GetItemAvailableEvent().Add(handler);
}

// Undoes Subscribe when no completion will come.
template <class Handler>
void Unsubscribe(SmartPtr<Velix::IInstanceQueuingService> const& queuing, wchar_t const* queue, Handler handler)
{
    if (queuing->QueueExists(queue))
        queuing->GetQueue(queue)->GetItemAvailableEvent().Remove(handler);
    queuing->DeleteQueue(queue);
}

// The completion delegate, holding the activity until the send has ended.
template <class A>
velix::AsyncCallback Completion(A* activity, void (A::*member)(SmartPtr<velix::IAsyncHandle>))
{
    velix::AsyncCallback callback;
    callback.Add(std::make_pair(SmartPtr<A>(activity), member));
    return callback;
}

// What the completion of a send does with the activity's properties.
struct CompletionRules {
    SmartPtr<Velix::CDependencyProperty> requestContext;
    SmartPtr<Velix::CDependencyProperty> replyChannel;
    SmartPtr<Velix::CDependencyProperty> exception;
    bool networkMark;       // a send error stored gets "Param_NetworkError"
    bool emptyProperties;   // "RequestContext" and "ReplyChannel" are emptied
    wchar_t const* queue;
};

// On the thread that finished the send: ends the reply, closes the channel
// (also after a failed send), records a failure and wakes the instance.
void Completed(Velix::CActivity& activity, CompletionRules const& rules, SmartPtr<velix::IAsyncHandle> const& handle);

// On the instance's execution: unsubscribes, deletes the queue and closes
// the activity.
template <class Handler>
void Finish(SmartPtr<Velix::CActivityExecutionContext> const& context, Velix::CQueueEventArgs& args,
            Handler handler)
{
    SmartPtr<Velix::IInstanceQueuingService> const queuing(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(Velix::IInstanceQueuingService)));
    queuing->GetQueue(args.GetQueueName())->GetItemAvailableEvent().Remove(handler);
    queuing->DeleteQueue(args.GetQueueName());
    context->CloseActivity();
}

} // namespace VelixServer::reply
