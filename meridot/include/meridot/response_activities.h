#pragma once
// The activities that answer a request on the channel it came on: the empty
// ".Response" reply, the exception reply, a reply an earlier activity built,
// a reply handed to the post-message service without waiting, and the file
// reply whose attachments are named by GUIDs that its body holds.
//
// The waiting ones keep their instance open until the request context
// reports the send: they subscribe to a queue of the instance named by their
// m_name before the reply goes out, the completion (on whatever thread
// finished the send) records a failure and puts one item into that queue,
// and the instance then closes the activity.
//
// A reply that could not be sent leaves no channel open behind it: the reply
// channel is closed on every path on which the activity gives up on it,
// whether the hand-over raised, the send failed later, or building the reply
// went wrong, so the client's exchange ends with the activity instead of with
// the workflow instance.

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace qe {
class CExceptionHolder;
struct IServiceProvider;
} // namespace qe

namespace velix {
struct IAsyncHandle;
namespace messaging {
struct IMessage;
}
} // namespace velix

namespace Velix {
class CQueueEventArgs;
}

namespace VelixServer {

// The empty reply: the request's action with ".Response" appended, or the
// exception reply when "Exception" holds one. A failed send is stored with
// "Param_NetworkError" = true when "Exception" was empty; "RequestContext"
// and "ReplyChannel" are emptied once the send has ended.
class CResponseActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ResponseActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReplyChannel;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CResponseActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    void ReplyCallback(SmartPtr<velix::IAsyncHandle> handle);
    void OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
};

// The exception reply of "Exception". Run with nothing there, it answers
// with the null-argument exception naming "Exception" rather than leave the
// client waiting; "Exception" is not written then.
class CResponseExceptionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ResponseExceptionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReplyChannel;

    CResponseExceptionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    void ReplyCallback(SmartPtr<velix::IAsyncHandle> handle);
    void OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
};

// The reply in "Message" as it is, or the exception reply. With neither, no
// reply is sent and no queue made. A failed send is stored without the
// network mark; "RequestContext" and "ReplyChannel" keep their objects.
class CResponseMessageActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ResponseMessageActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReplyChannel;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CResponseMessageActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    void ReplyCallback(SmartPtr<velix::IAsyncHandle> handle);
    void OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
};

// As CResponseActivity, but the reply goes to the post-message service with
// the channel, which sends it and closes the channel; the activity closes at
// once and learns nothing of the send.
class CFastResponseActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "FastResponseActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReplyChannel;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CFastResponseActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// The file reply: body "<Action.Response><Reference>guid</Reference>
// <p:Reference xmlns:p='uri'>guid</p:Reference>...</Action.Response>" and the
// attachments "File", then each of "TempFiles", under those GUIDs. With no
// "File", or with a file of the reply that cannot be opened, it sends the
// exception reply of "Exception"; with neither an invalid-operation
// exception, which names the file that could not be opened. The files are
// read when the reply is sent; the activity deletes none of them.
class CResponseFileMessageActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ResponseFileMessageActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpReplyChannel;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFileUri;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFileNamespaces;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CResponseFileMessageActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The exception reply of every response activity: action "Exception",
    // the held exception's named values as the body. The holder must hold
    // one (the null-argument error "exception" otherwise).
    static SmartPtr<velix::messaging::IMessage> CreateResponseMessage(SmartPtr<qe::IServiceProvider> provider,
                                                                      SmartPtr<qe::CExceptionHolder> exception);

private:
    void ReplyCallback(SmartPtr<velix::IAsyncHandle> handle);
    void OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
    SmartPtr<velix::messaging::IMessage> CreateResponseMessage(SmartPtr<qe::IServiceProvider> provider);
};

} // namespace VelixServer
