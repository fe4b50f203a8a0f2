/*
 * Answers a network request from inside a workflow instance, with an ordinary reply, an exception
 * reply or a message built earlier. Three of the activities subscribe to a queue named after
 * themselves, start an asynchronous send and stay open. The send's callback ends the reply on
 * another thread, records a failure and puts an item on that queue, and the queue's handler then
 * closes the activity on the instance's own execution. The fourth hands its reply to a posting
 * service and closes at once. The activity's properties carry the state between these steps, so
 * they must not be emptied before the callback has read them.
 */
#include "meridot/response_activities.h"

#include "drumlet/core_runtime.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "reply_steps.h"
#include "saffen/post_message_service.h"

namespace VelixServer {

using velix::messaging::IMessage;
using velix::network::IReplyChannel;
using velix::network::IRequestContext;

// ---------------------------------------------------------------- shared steps

namespace reply {

// Must not return: Required goes on to use the object right after its null test, relying on this
// call to raise.
void ThrowEmpty(SmartPtr<Velix::CDependencyProperty> const& property, char const* function)
{
    qe::Guard::ThrowNullPointerException(property->GetName(), QE_THROW_PLACE(function));
}

SmartPtr<velix::messaging::IMessagingFactories> Factories(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
    return service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
}

// The request gives nothing but its action. The reply's version is the factories' default, not the
// version the request came in.
SmartPtr<IMessage> PlainReply(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<IMessage> const& request)
{
    SmartPtr<velix::messaging::IMessagingFactories> const factories = Factories(provider);
    std::wstring const action = request->GetHeaders()->GetWellKnownHeaders().GetAction();
    return factories->CreateMessage(factories->GetMessageDefaultVersion(),
                                    velix::messaging::GetResponseActionName(action.c_str()));
}

SmartPtr<IMessage> ReplyOf(SmartPtr<qe::IServiceProvider> const& provider, EGeneric const& exception)
{
    SmartPtr<velix::messaging::IMessagingFactories> const factories = Factories(provider);
    return factories->CreateExceptionMessage(factories->GetMessageDefaultVersion(), exception);
}

// Keeps the earliest failure. If the property already holds an exception, a later send error
// neither replaces it nor marks it; if it is empty, the error is wrapped, marked when asked, and
// stored.
void StoreFirst(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                EGeneric const& exception, bool networkMark)
{
    if (Read<qe::CExceptionHolder>(activity, property))
        return;
    SmartPtr<qe::CExceptionHolder> const holder(new qe::CExceptionHolder(exception));
    // The mark goes on before the property is set, so a reader of the property does not meet the
    // holder without it.
    if (networkMark)
        holder->GetException().put_value(qe::Guard::Param_NetworkError, _value_t(true));
    activity.SetValue(property, _value_t(holder));
}

// Swallows EGeneric alone; an exception of another type still leaves this function. It may be
// called again for a channel already given up on, as when a catch block that closed the channel
// fails later and the outer one runs.
void CloseAbandoned(SmartPtr<IReplyChannel> const& channel, SmartPtr<qe::IServiceProvider> const& provider,
                    char const* where)
{
    if (!channel)
        return;
    try {
        channel->CloseIfOpened();
    } catch (EGeneric const& e) {
        // An empty provider also means that the place is not looked at, which is why Completed may
        // pass a null pointer for it.
        if (provider)
            CActivityHelper::WriteTraceEx(provider, where, e);
    }
}

SmartPtr<Velix::IInstanceQueuingService> Queuing(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(provider, typeid(Velix::IInstanceQueuingService)));
}

// Works without an execution context, since it runs outside the instance: services come from the
// activity's core runtime, and closing the activity is left to the queue's handler.
void Completed(Velix::CActivity& activity, CompletionRules const& rules, SmartPtr<velix::IAsyncHandle> const& handle)
{
    // Both objects are taken into locals first, because the properties may be emptied below while
    // the channel is still needed for closing.
    SmartPtr<IRequestContext> const request = Read<IRequestContext>(activity, rules.requestContext);
    SmartPtr<IReplyChannel> const channel = Read<IReplyChannel>(activity, rules.replyChannel);
    try {
        // Raised inside the try, so a missing context is recorded like a failed send and the
        // instance is still woken.
        if (!request)
            ThrowEmpty(rules.requestContext, "VelixServer::reply::Completed");
        // Ending the reply comes before closing the channel: the channel has to stay open until
        // the send is over, and a send error raised here skips the normal close and goes to the
        // catch.
        request->EndReply(handle);
        if (channel)
            channel->Close();
    } catch (EGeneric const& e) {
        StoreFirst(activity, rules.exception, e, rules.networkMark);
        // The exchange failed: the channel would otherwise stay open as long
        // as the instance holds it. This runs on the transport's thread, away
        // from the instance's trace; the send's error is what is kept.
        CloseAbandoned(channel, SmartPtr<qe::IServiceProvider>(), nullptr);
    }
    // Done before the item is queued. Once it is queued the instance may run on at once, and its
    // next steps could otherwise still see the old context and channel.
    if (rules.emptyProperties) {
        activity.SetValue(rules.requestContext, _value_t());
        activity.SetValue(rules.replyChannel, _value_t());
    }
    SmartPtr<Velix::ICoreRuntime> const core = activity.GetCoreRuntime();
    SmartPtr<Velix::IRuntimeQueuingService> const queuing(core->GetService(typeid(Velix::IRuntimeQueuingService)));
    if (!queuing)
        qe::Guard::ThrowServiceNotFoundException(L"class Velix::IRuntimeQueuingService",
                                                 QE_THROW_PLACE("VelixServer::reply::Completed"));
    // The item is only a wake-up: Finish looks at the queue's name and ignores the value 0. The
    // name must be the one given to Subscribe, or the activity would stay open.
    queuing->EnqueueItem(core->GetInstanceId(), rules.queue, _value_t(0));
}

} // namespace reply

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterResponseProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// Prefixes for trace lines, in brackets and with a closing space. The throw places use the bare
// name held in each Execute's local array instead.
char const kResponseExecute[] = "[VelixServer::CResponseActivity::Execute] ";
char const kExceptionExecute[] = "[VelixServer::CResponseExceptionActivity::Execute] ";
char const kMessageExecute[] = "[VelixServer::CResponseMessageActivity::Execute] ";
char const kFastExecute[] = "[VelixServer::CFastResponseActivity::Execute] ";

} // namespace

// ---------------------------------------------------------------- CResponseActivity

wchar_t const* const CResponseActivity::m_name = L"ResponseActivity";
// The request being answered, not the text of the answer: its action names the reply. It is needed
// only when no exception is held.
SmartPtr<Velix::CDependencyProperty> const CResponseActivity::m_dpMessage = RegisterResponseProperty(L"Message");
// May be empty. The reply goes through the request context, and the channel is kept here just to
// be closed afterwards.
SmartPtr<Velix::CDependencyProperty> const CResponseActivity::m_dpReplyChannel = RegisterResponseProperty(L"ReplyChannel");
SmartPtr<Velix::CDependencyProperty> const CResponseActivity::m_dpRequestContext = RegisterResponseProperty(L"RequestContext");
// Works in both directions: a holder found at the start is sent as the reply, and a send failure
// is left here when the property was empty.
SmartPtr<Velix::CDependencyProperty> const CResponseActivity::m_dpException = RegisterResponseProperty(L"Exception");

CResponseActivity::CResponseActivity() : Velix::CActivity(17)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpReplyChannel);
    RegisterProperty(m_dpRequestContext);
    RegisterProperty(m_dpException);
}

// Has two stages with different outcomes. A failure while preparing is raised to the runtime; a
// failure to start the send is traced and stored, and the activity closes normally.
Velix::CActivity::EStatus CResponseActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    char const function[] = "VelixServer::CResponseActivity::Execute";
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IReplyChannel> const channel = reply::Read<IReplyChannel>(*this, m_dpReplyChannel);
    // Finish and Unsubscribe must be given the same object and method as Subscribe, or the handler
    // would stay on the event.
    auto const handler = std::make_pair(this, &CResponseActivity::OnNotificationsComplete);
    SmartPtr<IMessage> message;
    SmartPtr<IRequestContext> request;
    SmartPtr<Velix::IInstanceQueuingService> queuing;
    try {
        SmartPtr<qe::CExceptionHolder> const held = reply::Read<qe::CExceptionHolder>(*this, m_dpException);
        // A held exception wins over Message, which is then not read and may be empty.
        message = held ? CResponseFileMessageActivity::CreateResponseMessage(provider, held)
                       : reply::PlainReply(provider, reply::Required<IMessage>(*this, m_dpMessage, function));
        request = reply::Required<IRequestContext>(*this, m_dpRequestContext, function);
        queuing = reply::Queuing(provider);
        // Subscribing is the last step of this stage, so a missing message or context is raised
        // before there is a queue to remove.
        reply::Subscribe(queuing, m_name, handler);
    } catch (...) {
        // The failure is the runtime's; the client's exchange ends here.
        reply::CloseAbandoned(channel, provider, kResponseExecute);
        throw;
    }
    try {
        // The completion may run on another thread before this call returns, and it empties two
        // properties. Nothing after the call reads those properties; the catch works from the
        // locals.
        request->BeginReply(message, reply::Completion(this, &CResponseActivity::ReplyCallback),
                            SmartPtr<SmartPtrObj>());
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kResponseExecute, e);
        reply::StoreFirst(*this, m_dpException, e, true);
        // No completion will come to wake the handler, so the queue goes now rather than in
        // Finish.
        reply::Unsubscribe(queuing, m_name, handler);
        reply::CloseAbandoned(channel, provider, kResponseExecute);
        return Closed;
    }
    // Keeps the activity open until Finish calls CloseActivity.
    return Executing;
}

// A send error is marked as a network failure, and the context and channel are emptied whether or
// not the send succeeded.
void CResponseActivity::ReplyCallback(SmartPtr<velix::IAsyncHandle> handle)
{
    reply::Completed(*this, {m_dpRequestContext, m_dpReplyChannel, m_dpException, true, true, m_name}, handle);
}

void CResponseActivity::OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                Velix::CQueueEventArgs& args)
{
    reply::Finish(context, args, std::make_pair(this, &CResponseActivity::OnNotificationsComplete));
}

// ---------------------------------------------------------------- CResponseExceptionActivity

wchar_t const* const CResponseExceptionActivity::m_name = L"ResponseExceptionActivity";
// The reply's content here, where the activity above treats it as an alternative to Message.
SmartPtr<Velix::CDependencyProperty> const CResponseExceptionActivity::m_dpException = RegisterResponseProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CResponseExceptionActivity::m_dpRequestContext = RegisterResponseProperty(L"RequestContext");
SmartPtr<Velix::CDependencyProperty> const CResponseExceptionActivity::m_dpReplyChannel = RegisterResponseProperty(L"ReplyChannel");

CResponseExceptionActivity::CResponseExceptionActivity() : Velix::CActivity(15)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpRequestContext);
    RegisterProperty(m_dpReplyChannel);
}

// Produces a reply with or without an exception to send. Only the request context is
// indispensable: without it the channel is closed and the error is raised.
Velix::CActivity::EStatus CResponseExceptionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    char const function[] = "VelixServer::CResponseExceptionActivity::Execute";
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IReplyChannel> const channel = reply::Read<IReplyChannel>(*this, m_dpReplyChannel);
    auto const handler = std::make_pair(this, &CResponseExceptionActivity::OnNotificationsComplete);
    SmartPtr<IMessage> message;
    SmartPtr<IRequestContext> request;
    SmartPtr<Velix::IInstanceQueuingService> queuing;
    try {
        SmartPtr<qe::CExceptionHolder> const held = reply::Read<qe::CExceptionHolder>(*this, m_dpException);
        if (held) {
            message = CResponseFileMessageActivity::CreateResponseMessage(provider, held);
        } else {
            // Run without an exception, it still answers: the client hears
            // what is missing instead of waiting for its session to end.
            try {
                // Thrown and caught on the spot, so that the reply is built from a complete
                // exception carrying its parameter name and throw place.
                qe::Guard::ThrowNullArgumentException(m_dpException->GetName(), QE_THROW_PLACE(function));
            } catch (EGeneric const& e) {
                message = reply::ReplyOf(provider, e);
            }
        }
        request = reply::Required<IRequestContext>(*this, m_dpRequestContext, function);
        queuing = reply::Queuing(provider);
        reply::Subscribe(queuing, m_name, handler);
    } catch (...) {
        reply::CloseAbandoned(channel, provider, kExceptionExecute);
        throw;
    }
    try {
        request->BeginReply(message, reply::Completion(this, &CResponseExceptionActivity::ReplyCallback),
                            SmartPtr<SmartPtrObj>());
    } catch (EGeneric const& e) {
        // A send that cannot start goes to the trace alone; the Exception property stays as it
        // was.
        CActivityHelper::WriteTraceEx(provider, kExceptionExecute, e);
        reply::Unsubscribe(queuing, m_name, handler);
        reply::CloseAbandoned(channel, provider, kExceptionExecute);
        return Closed;
    }
    return Executing;
}

// When the activity was run with an exception, that one stays in the property even if the send
// fails. When it was run without, the marked send error is stored.
void CResponseExceptionActivity::ReplyCallback(SmartPtr<velix::IAsyncHandle> handle)
{
    reply::Completed(*this, {m_dpRequestContext, m_dpReplyChannel, m_dpException, true, true, m_name}, handle);
}

void CResponseExceptionActivity::OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                         Velix::CQueueEventArgs& args)
{
    reply::Finish(context, args, std::make_pair(this, &CResponseExceptionActivity::OnNotificationsComplete));
}

// ---------------------------------------------------------------- CResponseMessageActivity

wchar_t const* const CResponseMessageActivity::m_name = L"ResponseMessageActivity";
// The finished reply itself, sent as it stands; no action is derived from it.
SmartPtr<Velix::CDependencyProperty> const CResponseMessageActivity::m_dpMessage = RegisterResponseProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CResponseMessageActivity::m_dpReplyChannel = RegisterResponseProperty(L"ReplyChannel");
SmartPtr<Velix::CDependencyProperty> const CResponseMessageActivity::m_dpRequestContext = RegisterResponseProperty(L"RequestContext");
SmartPtr<Velix::CDependencyProperty> const CResponseMessageActivity::m_dpException = RegisterResponseProperty(L"Exception");

CResponseMessageActivity::CResponseMessageActivity() : Velix::CActivity(19)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpReplyChannel);
    RegisterProperty(m_dpRequestContext);
    RegisterProperty(m_dpException);
}

// The inner try turns an EGeneric from any step into a stored exception and a normal close. The
// outer one takes other exception types and failures of the inner handler itself, closes the
// channel and raises them.
Velix::CActivity::EStatus CResponseMessageActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    char const function[] = "VelixServer::CResponseMessageActivity::Execute";
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IReplyChannel> const channel = reply::Read<IReplyChannel>(*this, m_dpReplyChannel);
    auto const handler = std::make_pair(this, &CResponseMessageActivity::OnNotificationsComplete);
    try {
        // Declared outside the inner try because the catch tests it to learn how far the run got.
        SmartPtr<Velix::IInstanceQueuingService> queuing;
        try {
            SmartPtr<qe::CExceptionHolder> const held = reply::Read<qe::CExceptionHolder>(*this, m_dpException);
            // Read, not Required: an empty Message is allowed. The activity then closes before it
            // has subscribed to anything, and leaves the channel as it is.
            SmartPtr<IMessage> const message = held ? CResponseFileMessageActivity::CreateResponseMessage(provider, held)
                                                    : reply::Read<IMessage>(*this, m_dpMessage);
            // Nothing to answer with: the schema answers some other way.
            if (!message)
                return Closed;
            // Looked up only once there is a message, so a run with nothing to send needs no
            // request context.
            SmartPtr<IRequestContext> const request =
                reply::Required<IRequestContext>(*this, m_dpRequestContext, function);
            queuing = reply::Queuing(provider);
            reply::Subscribe(queuing, m_name, handler);
            request->BeginReply(message, reply::Completion(this, &CResponseMessageActivity::ReplyCallback),
                                SmartPtr<SmartPtrObj>());
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kMessageExecute, e);
            // Not marked as a network failure, since this catch also covers building the message
            // and finding the context and services.
            reply::StoreFirst(*this, m_dpException, e, false);
            // Null means the run failed before the queue could be created. If it is set,
            // Unsubscribe checks that the queue exists before it removes the handler.
            if (queuing)
                reply::Unsubscribe(queuing, m_name, handler);
            reply::CloseAbandoned(channel, provider, kMessageExecute);
            return Closed;
        }
    } catch (...) {
        reply::CloseAbandoned(channel, provider, kMessageExecute);
        throw;
    }
    return Executing;
}

// Unlike the two activities above, it leaves the context and channel in the properties, and stores
// a send error without the network mark.
void CResponseMessageActivity::ReplyCallback(SmartPtr<velix::IAsyncHandle> handle)
{
    reply::Completed(*this, {m_dpRequestContext, m_dpReplyChannel, m_dpException, false, false, m_name}, handle);
}

void CResponseMessageActivity::OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                       Velix::CQueueEventArgs& args)
{
    reply::Finish(context, args, std::make_pair(this, &CResponseMessageActivity::OnNotificationsComplete));
}

// ---------------------------------------------------------------- CFastResponseActivity

wchar_t const* const CFastResponseActivity::m_name = L"FastResponseActivity";
SmartPtr<Velix::CDependencyProperty> const CFastResponseActivity::m_dpMessage = RegisterResponseProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CFastResponseActivity::m_dpReplyChannel = RegisterResponseProperty(L"ReplyChannel");
SmartPtr<Velix::CDependencyProperty> const CFastResponseActivity::m_dpException = RegisterResponseProperty(L"Exception");

CFastResponseActivity::CFastResponseActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpReplyChannel);
    RegisterProperty(m_dpException);
}

// Does not wait: there is no queue, callback or request context, and the result is Closed whether
// the reply was posted or an EGeneric was caught.
Velix::CActivity::EStatus CFastResponseActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    char const function[] = "VelixServer::CFastResponseActivity::Execute";
    SmartPtr<qe::IServiceProvider> const provider(context);
    // Read before the try because the catch needs to know whether an exception was already there.
    SmartPtr<qe::CExceptionHolder> const held = reply::Read<qe::CExceptionHolder>(*this, m_dpException);
    SmartPtr<IReplyChannel> const channel = reply::Read<IReplyChannel>(*this, m_dpReplyChannel);
    try {
        try {
            SmartPtr<IMessage> const message =
                held ? CResponseFileMessageActivity::CreateResponseMessage(provider, held)
                     : reply::PlainReply(provider, reply::Required<IMessage>(*this, m_dpMessage, function));
            // Here the channel is what the reply is posted to, so an empty one is an error, where
            // the other activities carry on without it.
            if (!channel)
                reply::ThrowEmpty(m_dpReplyChannel, function);
            SmartPtr<IPostMessageService> const post(
                CActivityHelper::GetService(provider, typeid(IPostMessageService)));
            // After a successful post this activity leaves the channel alone. Closing it here
            // could cut off a reply still on its way.
            post->Post(channel, message);
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kFastExecute, e);
            // The exception the schema supplied is kept; a failure to post it shows in the trace.
            if (!held)
                reply::StoreFirst(*this, m_dpException, e, true);
            // Nobody took the reply: nobody else will close the channel.
            reply::CloseAbandoned(channel, provider, kFastExecute);
        }
    } catch (...) {
        reply::CloseAbandoned(channel, provider, kFastExecute);
        throw;
    }
    return Closed;
}

} // namespace VelixServer
