#pragma once
// One send operation of the activity that sends a message to many clients:
// the record that activity keeps per client in its "Results" list. The
// outcome is set once the send completes, from the transport's thread, and
// read by the activities that follow in the schema, so it is locked.
//
// The send activity itself joins this class when it is built; until then
// the class holds only its per-operation record.

#include <mutex>
#include <optional>

#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "rix/object_key.h"

namespace qe {
class CExceptionHolder;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CSendMessage2ClientsActivity {
public:
    class COperationContext : public virtual SmartPtrObj {
    public:
        COperationContext() = default;
        // The model key of the client the message went to, when the sender
        // knows it: a reply must then come from that client.
        explicit COperationContext(Rix::CObjectKey const& target) : m_target(target) {}

        std::optional<Rix::CObjectKey> GetTarget() const;

        // The reply, or the failure of the send; the later call wins.
        void SetReply(SmartPtr<velix::messaging::IMessage> const& reply);
        void SetException(SmartPtr<qe::CExceptionHolder> const& failure);
        // Empty while nothing arrived; else a value holding the reply message
        // or the exception holder.
        _value_t GetOutcome() const;

    private:
        mutable std::mutex m_lock;
        std::optional<Rix::CObjectKey> m_target;
        _value_t m_outcome;
    };
};

} // namespace VelixServer
