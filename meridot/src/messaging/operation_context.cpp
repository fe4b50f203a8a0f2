// The per-client record of the send-to-many activity.

#include "meridot/operation_context.h"

#include "qe/exception_holder.h"
#include "quornel/message.h"
#include "quornel/request_channel.h"

namespace VelixServer {

CSendMessage2ClientsActivity::COperationContext::COperationContext() = default;
CSendMessage2ClientsActivity::COperationContext::COperationContext(Rix::CObjectKey const& target) : m_target(target) {}
CSendMessage2ClientsActivity::COperationContext::~COperationContext() = default;

std::optional<Rix::CObjectKey> CSendMessage2ClientsActivity::COperationContext::GetTarget() const
{
    std::lock_guard guard(m_lock);
    return m_target;
}

SmartPtr<Rix::CObjectKey> CSendMessage2ClientsActivity::COperationContext::GetKey() const
{
    std::lock_guard guard(m_lock);
    return m_target ? Rix::MakePObjectKey(*m_target) : SmartPtr<Rix::CObjectKey>();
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

SmartPtr<SmartPtrObj> CSendMessage2ClientsActivity::COperationContext::GetResult() const
{
    _value_t const outcome = GetOutcome();
    return outcome.has_value() && outcome.is_object() ? ko::detail::value_object(outcome) : SmartPtr<SmartPtrObj>();
}

bool CSendMessage2ClientsActivity::COperationContext::IsCompleted() const
{
    std::lock_guard guard(m_lock);
    return m_bCompleted;
}

void CSendMessage2ClientsActivity::COperationContext::SetCompleted()
{
    std::lock_guard guard(m_lock);
    m_bCompleted = true;
}

SmartPtr<velix::network::IRequestChannel> CSendMessage2ClientsActivity::COperationContext::GetChannel() const
{
    std::lock_guard guard(m_lock);
    return m_spChannel;
}

void CSendMessage2ClientsActivity::COperationContext::SetChannel(
    SmartPtr<velix::network::IRequestChannel> const& channel)
{
    std::lock_guard guard(m_lock);
    m_spChannel = channel;
}

SmartPtr<velix::network::IRequestChannel> CSendMessage2ClientsActivity::COperationContext::TakeChannel()
{
    std::lock_guard guard(m_lock);
    return std::exchange(m_spChannel, SmartPtr<velix::network::IRequestChannel>());
}

std::wstring CSendMessage2ClientsActivity::COperationContext::GetData() const
{
    std::lock_guard guard(m_lock);
    return m_strData;
}

void CSendMessage2ClientsActivity::COperationContext::SetData(std::wstring const& data)
{
    std::lock_guard guard(m_lock);
    m_strData = data;
}

} // namespace VelixServer
