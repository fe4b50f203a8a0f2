/*
 * Tracks a service's state and runtime pointer across start and stop, and hands the load limit to
 * the runtime.
 */
#include "drumlet/runtime_services.h"

#include "drumlet/runtime.h"
#include "runtime_internal.h"

namespace Velix {

void IRuntimeService::Start(SmartPtr<CVelixRuntime> runtime)
{
    SetState(Starting);
    // Stored before the state becomes Started, since CheckLoad asks for the runtime once it sees
    // that state.
    m_runtime.store(runtime.get());
    SetState(Started);
}

void IRuntimeService::Stop()
{
    SetState(Stopping);
    // The runtime may go once its services have stopped.
    m_runtime.store(nullptr);
    SetState(Stopped);
}

SmartPtr<CVelixRuntime> IRuntimeService::GetRuntime() const { return SmartPtr<CVelixRuntime>(m_runtime.load()); }

void RuntimeHighloadService::Start(SmartPtr<CVelixRuntime> runtime)
{
    IRuntimeHighloadService::Start(runtime);
    runtime->Impl().SetLoadLimit(m_limit.load());
}

std::int64_t RuntimeHighloadService::CheckLoad(std::int64_t limit)
{
    // Kept even when the service isn't started, so that a later Start applies it; the call then
    // returns 0.
    m_limit.store(limit);
    SmartPtr<CVelixRuntime> const runtime = GetState() == Started ? GetRuntime() : SmartPtr<CVelixRuntime>();
    if (!runtime)
        return 0;
    runtime->Impl().SetLoadLimit(limit);
    return runtime->Impl().LiveCount();
}

} // namespace Velix
