#include "quornel/client_transport.h"

namespace zemclienttransport {

CTransportReach::Use::~Use()
{
    if (!m_pReach || !m_p)
        return;
    std::lock_guard<std::mutex> lock(m_pReach->m_lock);
    if (--m_pReach->m_inside == 0)
        m_pReach->m_left.notify_all();
}

CTransportReach::Use CTransportReach::Enter()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pTransport)
        return Use(this, nullptr);
    ++m_inside;
    return Use(this, m_pTransport);
}

void CTransportReach::Close()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_pTransport = nullptr;
    m_left.wait(lock, [this] { return m_inside == 0; });
}

} // namespace zemclienttransport
