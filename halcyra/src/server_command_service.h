#pragma once
// The service that sends commands ("ServerCommand") to child servers and
// agents: one instance per send, delivering message i to target i.

#include <functional>
#include <list>
#include <memory>

#include "halcyra/server_services.h"
#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace Halcyra {

class CServerCommandService : public IServerCommandService {
public:
    explicit CServerCommandService(SmartPtr<qe::IServiceLocator> locator);

    void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets) override;

private:
    using MessageList = std::list<SmartPtr<SmartPtrObj>>;
    using MessageBuilder = std::function<MessageList(std::list<SmartPtr<Rix::CRixObject>> const&)>;

    void Send(std::list<SmartPtr<Rix::CRixObject>> const& targets, MessageBuilder const& builder);

    qe::CTraceObject m_trace;
    TCriticalSection m_sendLock;
    SmartPtr<qe::IServiceLocator> m_locator;
    // Guarded by m_sendLock.
    std::unique_ptr<Rix::CObjectKey> m_selfKey;
};

} // namespace Halcyra
