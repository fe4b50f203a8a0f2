/*
 * Gathers class name and id pairs from its callers in a set and, once a timer has run out, hands
 * them from one worker thread to the "ZemPoliciesChanged" command. Record fills the set and
 * restarts the timer; WorkThread waits for the timer or the stop event, and Notify takes the set
 * and sorts it into server and container keys. m_lock guards the set, the locator and the thread
 * pointer, which callers and worker share. Dispose has to end the worker before it clears what a
 * run still uses.
 */
#include "zem_policy_notify_service.h"

#include <cwctype>
#include <exception>
#include <list>

#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "platform/catch_all.h"
#include "platform/wait.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/type_info.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"

namespace Halcyra {

namespace {

constexpr wchar_t kNotifyScope[] = L"[Halcyra::CZemPolicyNotifyService::NotifyPolicyChanged] ";

// "ZEM" in any case names a server.
bool IsServerClass(std::wstring const& className)
{
    return className.size() == 3 && std::towupper(className[0]) == L'Z' && std::towupper(className[1]) == L'E' &&
           std::towupper(className[2]) == L'M';
}

} // namespace

// m_trace is declared before m_locator and is therefore initialised first, while locator still
// holds its pointer; with the declarations swapped it would get a moved-from one. A delay of 30
// seconds is kept as 30000.
CZemPolicyNotifyService::CZemPolicyNotifyService(SmartPtr<qe::IServiceLocator> locator, ULONG updateDelaySeconds)
    : m_trace(locator, nullptr), m_delayMilliseconds(updateDelaySeconds * 1000u), m_locator(std::move(locator))
{
    m_thread = SmartPtr<IThread>(new TThread_0<CZemPolicyNotifyService>(this, &CZemPolicyNotifyService::WorkThread));
}

CZemPolicyNotifyService::~CZemPolicyNotifyService()
{
    // An exception that left a destructor would end the process. Calling Dispose after an earlier
    // Dispose is fine: it finds no thread to stop.
    try {
        Dispose();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CZemPolicyNotifyService::Dispose()
{
    m_stopEvent.SetEvent();
    m_timer.CancelTimer();
    SmartPtr<IThread> thread;
    {
        // The pointer is taken under the lock, but the thread is joined outside it: the worker
        // takes m_lock in Notify and Locator, so joining with the lock held could deadlock.
        TLock const lock(m_lock);
        thread = m_thread;
        m_thread = nullptr;
    }
    // The worker may be in a run: it ends after it, and nothing is cut off.
    if (thread)
        thread->StopThread(INFINITE);
    // Cleared only after the join, because a run in progress still asks for the locator.
    TLock const lock(m_lock);
    m_pending.clear();
    m_locator = nullptr;
}

SmartPtr<qe::IServiceLocator> CZemPolicyNotifyService::Locator() const
{
    TLock const lock(m_lock);
    return m_locator;
}

void CZemPolicyNotifyService::Record(std::pair<std::wstring, std::wstring> const* first, std::size_t count)
{
    // With a delay of 60 seconds, notices at 0, 40 and 90 seconds give one run at 150. The set
    // drops a pair that is noticed twice.
    qe::CTraceScope const scope(m_trace.GetTraceService(), kNotifyScope);
    // Every notice pushes the run back by the whole delay: it comes once a
    // burst is over.
    m_timer.CancelTimer();
    {
        TLock const lock(m_lock);
        m_pending.insert(first, first + count);
    }
    // Armed after the insert, so that an expiry follows each recorded notice. Armed earlier, a
    // short delay could fire on a set that does not hold it yet.
    m_timer.SetTimer(m_delayMilliseconds, 0);
}

void CZemPolicyNotifyService::NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners)
{
    // Without this return an empty list would push back the run for notices already pending.
    if (owners.empty())
        return;
    Record(owners.data(), owners.size());
}

void CZemPolicyNotifyService::NotifyPolicyChanged(std::wstring const& className, std::wstring const& id)
{
    std::pair<std::wstring, std::wstring> const owner(className, id);
    Record(&owner, 1);
}

void CZemPolicyNotifyService::WorkThread()
{
    for (;;) {
        // The stop event comes first because the wait reports the lowest signalled index: when
        // both are signalled, the stop wins.
        HANDLE const events[] = {m_stopEvent, m_timer};
        DWORD const waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0)
            return;
        if (waited != WAIT_OBJECT_0 + 1) {
            // Ending here would leave every later notice recorded and never
            // run: trace, and wait again after a pause that a stop cuts short.
            m_trace.WriteTrace(qe::ITraceService::Exception,
                               "[Halcyra::CZemPolicyNotifyService::WorkThread] Waiting for policy notices failed: %lu",
                               static_cast<unsigned long>(GetLastError()));
            if (m_stopEvent.Signaled(1000))
                return;
            continue;
        }
        // An exception ends just this run; the loop then waits for the next expiry.
        try {
            Notify();
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx(
                "[Halcyra::CZemPolicyNotifyService::WorkThread] Generating list of changed policies error: ", e);
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(
                qe::ITraceService::Exception,
                "[Halcyra::CZemPolicyNotifyService::WorkThread] Generating list of changed policies unknown error");
        }
    }
}

// Built on the first call and then kept. If a step throws, m_selfKey stays empty and the next run
// tries again.
Rix::CObjectKey const& CZemPolicyNotifyService::OwnServerKey()
{
    // Only the worker reads and writes the key.
    if (!m_selfKey) {
        SmartPtr<qe::IServiceLocator> const locator = Locator();
        if (!locator)
            qe::Guard::ThrowNullArgumentException(L"locator");
        SmartPtr<qe::INtSystemService> const system(locator->Get(qe::TypeInfo(typeid(qe::INtSystemService))));
        if (!system)
            qe::Guard::ThrowNullArgumentException(L"INtSystemService");
        m_selfKey = std::make_unique<Rix::CObjectKey>(
            Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString()));
    }
    return *m_selfKey;
}

void CZemPolicyNotifyService::Notify()
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), L"[Halcyra::CZemPolicyNotifyService::Notify] ");
    Notices notices;
    {
        TLock const lock(m_lock);
        // An expiry can find nothing: a run may take a notice between its insert and its SetTimer,
        // and that timer then fires on an empty set.
        if (m_pending.empty())
            return;
        // Swapping keeps the lock short, so Record is not held up while the keys are built and the
        // command starts.
        notices.swap(m_pending);
    }
    std::list<SmartPtr<SmartPtrObj>> servers;
    std::list<SmartPtr<SmartPtrObj>> containers;
    for (auto const& [className, id] : notices) {
        if (IsServerClass(className)) {
            servers.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(L"Server", L"Vantorel", id)));
        } else {
            containers.push_back(
                SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(VelixServer::MakeAdObjectKey(className, id))));
        }
    }
    SmartPtr<Velix::CVelixRuntime> const runtime = GetRuntime();
    if (!runtime)
        qe::Guard::ThrowNullArgumentException(L"runtime");
    SmartPtr<VelixServer::CTaskContext> const context(
        new VelixServer::CTaskContext(OwnServerKey(), VelixServer::CTaskContext::MakeInternalCommandKey(),
                                      L"ZEM\\InternalCommand\\ZemPoliciesChanged", Locator()));
    Velix::TPropertyMap properties;
    // The announcement's root takes the servers as "HalcyrasList": the name
    // its activities bind, so that the list reaches them.
    properties[L"HalcyrasList"] = _value_t(servers);
    properties[L"AdContainersList"] = _value_t(containers);
    VelixServer::StartInternalCommand(runtime, context, L"ZemPoliciesChanged", properties);
}

} // namespace Halcyra
