#pragma once
// The service that tells agents and child servers that their effective
// policies changed. Notices are gathered until none has come for the delay;
// then one "ZemPoliciesChanged" run names every object noticed since the
// last run.

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "halcyra/server_services.h"
#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "ko/sync.h"
#include "ko/thread.h"
#include "platform/types.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"

namespace Halcyra {

class CZemPolicyNotifyService : public IZemPolicyNotifyService {
public:
    CZemPolicyNotifyService(SmartPtr<qe::IServiceLocator> locator, ULONG updateDelaySeconds);
    ~CZemPolicyNotifyService() override;

    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override;
    void NotifyPolicyChanged(std::wstring const& className, std::wstring const& id) override;
    // Ends the worker; notices still pending are dropped.
    void Dispose() override;

    // The delay that gathers notices, in milliseconds.
    ULONG GetDelay() const { return m_delayMilliseconds; }

private:
    using Notices = std::set<std::pair<std::wstring, std::wstring>>;

    void WorkThread();
    void Notify();
    void Record(std::pair<std::wstring, std::wstring> const* first, std::size_t count);
    Rix::CObjectKey const& OwnServerKey();
    SmartPtr<qe::IServiceLocator> Locator() const;

    qe::CTraceObject m_trace;
    // The setting keeps the seconds below 4294968, so this fits.
    ULONG m_delayMilliseconds;
    TEvent m_stopEvent{true, false};
    TWaitableTimer m_timer{false};
    mutable TCriticalSection m_lock;
    Notices m_pending;
    SmartPtr<qe::IServiceLocator> m_locator;
    // Taken at the first run on the worker, not at construction: the service
    // table makes this service before every machine has joined its domain.
    std::unique_ptr<Rix::CObjectKey> m_selfKey;
    // Last: the worker starts once everything it uses exists.
    SmartPtr<IThread> m_thread;
};

} // namespace Halcyra
