/*
 * Keeps user-activity file paths by id in two generations and hands the aged ones to the deletion
 * service. AddUaFile fills the current generation, GetUaFiles searches the current and then the
 * old one, and timerCallback moves paths from one to the other. A returned helper counts as a
 * reader until it is destroyed, and that shared count decides whether a tick deletes files or
 * merges the generations. Code that needs both generation locks takes m_oldLock first and
 * m_currentLock second; m_lock guards only the locator.
 */
#include "ua_cashe_service.h"

#include <atomic>
#include <exception>
#include <list>
#include <set>
#include <utility>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/time.h"
#include "platform/catch_all.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

// How many file helpers are alive.
class CUaReaderCount : public SmartPtrObj {
public:
    void Up() noexcept { m_count.fetch_add(1); }
    void Down() noexcept { m_count.fetch_sub(1); }
    std::int32_t Get() const noexcept { return m_count.load(); }

private:
    // Atomic because a helper lowers the count in its destructor without holding any lock of the
    // cache.
    std::atomic<std::int32_t> m_count{0};
};

// The files one reader was given; while it lives the cache deletes nothing.
class CUaFilesHelper : public IUaFilesHelper {
public:
    explicit CUaFilesHelper(SmartPtr<CUaReaderCount> readers) : m_readers(std::move(readers)) { m_readers->Up(); }
    ~CUaFilesHelper() override { m_readers->Down(); }
    // A copy would lower the count a second time for a single Up, and a tick could then delete
    // files that another reader still holds.
    CUaFilesHelper(CUaFilesHelper const&) = delete;
    CUaFilesHelper& operator=(CUaFilesHelper const&) = delete;

    std::list<std::wstring> const& GetFiles() const override { return m_files; }
    void Append(std::wstring const& path) { m_files.push_back(path); }

private:
    SmartPtr<CUaReaderCount> m_readers;
    std::list<std::wstring> m_files;
};

CUaCasheServiceCore::CUaCasheServiceCore(SmartPtr<qe::IServiceLocator> locator, ULONG lifeTimeSeconds)
    : m_trace(locator, nullptr), m_readers(new CUaReaderCount), m_lifeTime(lifeTimeSeconds),
      m_locator(std::move(locator))
{
    // The check reads the member because the parameter has been moved from by now; m_trace is
    // declared first and so took its copy before the move.
    if (!m_locator)
        qe::Guard::ThrowNullArgumentException(
            L"spServiceLocator", QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::CUaCasheServiceCore"));
    if (m_lifeTime == 0)
        qe::Guard::ThrowArgumentException(L"lifeTimeSeconds", L"The life time of cached files must not be 0",
                                          QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::CUaCasheServiceCore"));
    m_scheduler = SmartPtr<qe::timer::CTimerScheduler>(new qe::timer::CTimerScheduler(m_trace.GetTraceService()));
    qe::timer::CTimerScheduler::Handler handler;
    // The handler holds a plain pointer to this object, so the scheduler has to be stopped before
    // the object goes; Dispose and the destructor both do that.
    handler.Add(std::make_pair(this, &CUaCasheServiceCore::timerCallback));
    // Starting now, the first tick comes one life time later.
    m_scheduler->SetTimer(qe::timer::CTimerScheduler::TimerInfo(_time_t::time(), m_lifeTime, handler));
    m_scheduler->Start();
}

CUaCasheServiceCore::~CUaCasheServiceCore()
{
    // An exception leaving a destructor would end the process, so a failing Stop is swallowed
    // here.
    try {
        if (m_scheduler)
            m_scheduler->Stop();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CUaCasheServiceCore::AddUaFile(std::wstring const& uaId, std::wstring const& path)
{
    TLock const lock(m_currentLock);
    // The id keeps its first path; the refused file is the cache's all the
    // same, and ages with this generation.
    auto const [kept, inserted] = m_current.emplace(uaId, path);
    // With p1 kept for an id, adding p2 puts p2 into m_refused, while adding p1 again changes
    // nothing.
    if (!inserted && kept->second != path)
        m_refused.push_back(path);
}

SmartPtr<IUaFilesHelper> CUaCasheServiceCore::GetUaFiles(std::wstring const& uaId)
{
    return GetUaFiles(std::vector<std::wstring>{uaId});
}

SmartPtr<IUaFilesHelper> CUaCasheServiceCore::GetUaFiles(std::vector<std::wstring> const& uaIds)
{
    // Counted as a reader before the locks: a tick that comes first then
    // leaves the files alone.
    SmartPtr<CUaFilesHelper> const helper(new CUaFilesHelper(m_readers));
    // The same order as in timerCallback; taking the two locks the other way round in either place
    // could deadlock a reader against a tick.
    TLock const old(m_oldLock);
    TLock const current(m_currentLock);
    for (std::wstring const& id : uaIds) {
        // The current generation wins: an id with p1 in old and p2 in current yields p2.
        auto found = m_current.find(id);
        if (found == m_current.end()) {
            found = m_old.find(id);
            // One unknown id fails the whole request with null, and destroying the helper takes
            // its count back.
            if (found == m_old.end())
                return SmartPtr<IUaFilesHelper>();
        }
        helper->Append(found->second);
    }
    return SmartPtr<IUaFilesHelper>(helper);
}

void CUaCasheServiceCore::Dispose()
{
    // Stopped before m_lock is taken: a running tick needs that lock in Locator, so a Stop that
    // waited for the tick while holding it could never return.
    m_scheduler->Stop();
    TLock const lock(m_lock);
    m_locator = nullptr;
}

SmartPtr<qe::IServiceLocator> CUaCasheServiceCore::Locator() const
{
    TLock const lock(m_lock);
    return m_locator;
}

void CUaCasheServiceCore::timerCallback(SmartPtr<SmartPtrObj>)
{
    // An escaping exception would end the scheduler's thread and the cache
    // would grow for good.
    try {
        m_trace.WriteTrace(qe::ITraceService::Information,
                           L"[Halcyra::CUaCasheServiceCore::timerCallback] Deleting UA files from cache\n");
        TLock const old(m_oldLock);
        TLock const current(m_currentLock);
        // Read under both locks. A reader that raises the count after this test waits at m_oldLock
        // until the tick is done, and then finds only what the tick left listed.
        if (m_readers->Get() != 0) {
            for (auto& entry : m_current) {
                auto const [kept, inserted] = m_old.emplace(entry.first, entry.second);
                // The old path stays for its id; the newer file must still go.
                if (!inserted && kept->second != entry.second)
                    m_displaced.push_back(std::move(entry.second));
            }
            // The merged ids can still be found through m_old, and the next tick without readers
            // hands their files over.
            m_current.clear();
            m_displaced.insert(m_displaced.end(), m_refused.begin(), m_refused.end());
            m_refused.clear();
            return;
        }
        try {
            // A local reference keeps the locator usable for this pass even if Dispose clears the
            // member meanwhile.
            SmartPtr<qe::IServiceLocator> const locator = Locator();
            if (!locator)
                qe::Guard::ThrowNullPointerException(
                    L"spServiceLocator", QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::timerCallback"));
            SmartPtr<qe::IAsyncDeleteFileService> const deleter(
                locator->Get(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService))));
            if (!deleter)
                qe::Guard::ThrowNullPointerException(
                    L"IAsyncDeleteFileService", QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::timerCallback"));
            // A path registered again since stays listed, so its file stays.
            std::set<std::wstring> held;
            for (auto const& entry : m_current)
                held.insert(entry.second);
            // The same path may stand under two ids, or in both m_old and m_displaced; it is
            // pushed once.
            std::set<std::wstring> queued;
            auto const push = [&](std::wstring const& path) {
                if (held.count(path) == 0 && queued.insert(path).second)
                    deleter->PushFileForDelete(path);
            };
            for (auto const& entry : m_old)
                push(entry.second);
            for (std::wstring const& path : m_displaced)
                push(path);
        } catch (EGeneric const& e) {
            m_trace.WriteTraceEx("[Halcyra::CUaCasheServiceCore::timerCallback] oO Wtf?", e);
        }
        // With a life time of 600 seconds, a file added at second 100 moves to old at 600 and is
        // handed over at 1200. The refused paths move along into m_displaced, and the list just
        // handed over is emptied.
        m_old.clear();
        m_old.swap(m_current);
        m_displaced.swap(m_refused);
        m_refused.clear();
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::CUaCasheServiceCore::timerCallback] Exception:%s",
                           e.what());
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           "[Halcyra::CUaCasheServiceCore::timerCallback] Unknown exception");
    }
}

} // namespace Halcyra
