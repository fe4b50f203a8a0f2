#pragma once
// The activity that sends one request to each of many clients, at most a
// bound of them in flight at once, and the record it keeps per client in
// its "Results" list.
//
// A record is written from two sides: the transport's thread stores the
// reply (or the failure) and lets go of the channel, the instance's
// execution marks the record complete, and the activities that follow in
// the schema read it. Every field is therefore behind the record's lock.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "rix/object_key.h"

namespace qe {
class CExceptionHolder;
struct ITraceService;
} // namespace qe
namespace velix {
struct IAsyncHandle;
}
namespace velix::messaging {
struct IMessage;
}
namespace velix::network {
struct ICommunicationManager;
struct IRequestChannel;
} // namespace velix::network
namespace Rix {
class IRix;
}
namespace Velix {
class CQueueEventArgs;
}

namespace VelixServer {

class CSendMessage2ClientsActivity : public Velix::CActivity {
public:
    class COperationContext : public virtual SmartPtrObj {
    public:
        COperationContext();
        // The model key of the client the message went to, when the sender
        // knows it: a reply must then come from that client.
        explicit COperationContext(Rix::CObjectKey const& target);
        ~COperationContext() override;

        std::optional<Rix::CObjectKey> GetTarget() const;
        // The target as a shared key; null when the record names none.
        SmartPtr<Rix::CObjectKey> GetKey() const;

        // The reply, or the failure of the send; the later call wins.
        void SetReply(SmartPtr<velix::messaging::IMessage> const& reply);
        void SetException(SmartPtr<qe::CExceptionHolder> const& failure);
        // Empty while nothing arrived; else a value holding the reply message
        // or the exception holder.
        _value_t GetOutcome() const;
        // The same as an object: the reply message, the exception holder, or
        // null for a target that was never sent.
        SmartPtr<SmartPtrObj> GetResult() const;

        // True once the sender no longer waits for this target.
        bool IsCompleted() const;
        void SetCompleted();

        // The request channel while the request is in flight.
        SmartPtr<velix::network::IRequestChannel> GetChannel() const;
        void SetChannel(SmartPtr<velix::network::IRequestChannel> const& channel);
        // Hands out the channel and forgets it.
        SmartPtr<velix::network::IRequestChannel> TakeChannel();

        // Left empty by the sender: what a completion activity keeps of a reply.
        std::wstring GetData() const;
        void SetData(std::wstring const& data);

    private:
        mutable std::mutex m_lock;
        bool m_bCompleted = false;
        std::optional<Rix::CObjectKey> m_target;
        SmartPtr<velix::network::IRequestChannel> m_spChannel;
        _value_t m_outcome;
        std::wstring m_strData;
    };

    static wchar_t const* const m_name; // "SendMessage2ClientsActivity", also its queue's name

    static SmartPtr<Velix::CDependencyProperty> const m_dpSendMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSendMessages;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectKeys;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBalancingParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;

    CSendMessage2ClientsActivity();
    ~CSendMessage2ClientsActivity() override;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // On the thread that completes a request: keeps its reply or error in
    // the record and hands the record to the instance's queue.
    void OnNotificationCallBack(SmartPtr<velix::IAsyncHandle> handle);
    // On the instance's execution: a finished record (the next target is
    // sent in its place) or a cancellation.
    void OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
    // The completion of an abort request: its answer is of no interest.
    static void OnCancelOperationCallBack(SmartPtr<velix::IAsyncHandle> handle);

private:
    using MessagePair = std::pair<SmartPtr<Rix::CObjectKey>, SmartPtr<velix::messaging::IMessage>>;

    bool SendNextMessage(SmartPtr<Rix::IRix> const& store,
                         SmartPtr<velix::network::ICommunicationManager> const& manager);
    MessagePair NextSendingPair();
    bool IsOperationsCompleted() const;
    bool IsOwnOperation(COperationContext const* record) const;
    void CancelOperation(SmartPtr<Rix::IRix> const& store,
                         SmartPtr<velix::network::ICommunicationManager> const& manager);
    void WriteResults();
    void Trace(wchar_t const* format, std::wstring const& id) const;

    std::mutex m_lock;
    std::list<SmartPtr<SmartPtrObj>> m_keys;
    std::list<SmartPtr<SmartPtrObj>> m_messages;
    SmartPtr<velix::messaging::IMessage> m_message;
    std::list<SmartPtr<COperationContext>> m_operations;
    SmartPtr<qe::ITraceService> m_spTrace;
};

} // namespace VelixServer
