// The per-client record of the send-to-many activity.

#include "meridot/operation_context.h"

#include "qe/exception_holder.h"
#include "quornel/message.h"

namespace VelixServer {

std::optional<Rix::CObjectKey> CSendMessage2ClientsActivity::COperationContext::GetTarget() const
{
    std::lock_guard guard(m_lock);
    return m_target;
}

void CSendMessage2ClientsActivity::COperationContext::SetReply(SmartPtr<velix::messaging::IMessage> const& reply)
{
    std::lock_guard guard(m_lock);
    m_outcome = _value_t(reply);
}

void CSendMessage2ClientsActivity::COperationContext::SetException(SmartPtr<qe::CExceptionHolder> const& failure)
{
    std::lock_guard guard(m_lock);
    m_outcome = _value_t(failure);
}

_value_t CSendMessage2ClientsActivity::COperationContext::GetOutcome() const
{
    std::lock_guard guard(m_lock);
    return m_outcome;
}

} // namespace VelixServer
