#include "reports/report_helpers.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

constexpr std::int32_t kBuildRunning = static_cast<std::int32_t>(0xE6210001u);
constexpr std::int32_t kAborted = 1;

// What a build's worker needs, shared with the wrapper, so that a stopped
// worker never reaches back into a wrapper that may be gone.
struct SharedBuild;

thread_local SharedBuild* t_currentBuild = nullptr;

} // namespace

struct CVtReportDataSourceAsyncImpl::BuildState {
    std::wstring request;
    std::wstring result;
    IVtReportComplete* complete = nullptr;
    std::shared_ptr<CSmartReportPtr<IVtReportDataSource>> dataSource;
    CReportAbort abort;
    std::atomic<bool> stopped{false};

    std::mutex cancelLock;
    std::vector<std::pair<unsigned, std::function<void()>>> cancels;
    unsigned nextCookie = 1;

    // The first delivery wins: the worker's result or the stop's 1. Silence
    // waits for a delivery under way, so that after it nothing reaches the
    // caller's object.
    void Deliver(std::int32_t result)
    {
        {
            std::lock_guard guard(deliverLock);
            if (delivered)
                return;
            delivered = true;
            delivering = true;
            deliverer = std::this_thread::get_id();
        }
        struct Done {
            BuildState& build;
            ~Done()
            {
                std::lock_guard guard(build.deliverLock);
                build.delivering = false;
                build.deliveryEnded.notify_all();
            }
        } const done{*this};
        complete->OnComplete(result);
    }
    // No delivery starts after this; one under way on another thread has
    // returned. One under way on this thread (Release from inside OnComplete)
    // is the caller itself and is not waited for.
    void Silence()
    {
        std::unique_lock guard(deliverLock);
        delivered = true;
        deliveryEnded.wait(guard, [this] { return !delivering || deliverer == std::this_thread::get_id(); });
    }

    std::mutex deliverLock;
    std::condition_variable deliveryEnded;
    bool delivered = false;
    bool delivering = false;
    std::thread::id deliverer;
};

namespace {

struct SharedBuild {
    std::shared_ptr<CVtReportDataSourceAsyncImpl::BuildState> build;
};

// Marks the thread as running the build while it calls the data source.
class CurrentBuildScope {
public:
    explicit CurrentBuildScope(SharedBuild* build) noexcept { t_currentBuild = build; }
    ~CurrentBuildScope() { t_currentBuild = nullptr; }
    CurrentBuildScope(CurrentBuildScope const&) = delete;
    CurrentBuildScope& operator=(CurrentBuildScope const&) = delete;
};

// The worker's code must stay in the process as long as a worker may run,
// also one that was stopped and left to run out after its caller unloaded
// the plug-in.
void PinOwnModule()
{
    static std::once_flag pinned;
    std::call_once(pinned, [] {
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<wchar_t const*>(&PinOwnModule), &module);
    });
}

} // namespace

// ---------------------------------------------------------------------------

CVtReportDataSourceAsyncImpl::CReportAbort::CReportAbort() : m_hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CVtReportDataSourceAsyncImpl::CReportAbort::~CReportAbort()
{
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

bool CVtReportDataSourceAsyncImpl::CReportAbort::IsAborted() { return WaitForSingleObject(m_hEvent, 0) == WAIT_OBJECT_0; }

void CVtReportDataSourceAsyncImpl::CReportAbort::Set() { SetEvent(m_hEvent); }

void CVtReportDataSourceAsyncImpl::CReportAbort::Reset() { ResetEvent(m_hEvent); }

// ---------------------------------------------------------------------------

CVtReportDataSourceAsyncImpl::CVtReportDataSourceAsyncImpl() = default;

CVtReportDataSourceAsyncImpl::~CVtReportDataSourceAsyncImpl()
{
    if (m_hThread)
        CloseHandle(m_hThread);
}

void CVtReportDataSourceAsyncImpl::SetDataSource(IVtReportDataSource* dataSource, DataSourceFactory factory)
{
    m_pDataSource = std::make_shared<CSmartReportPtr<IVtReportDataSource>>(dataSource);
    m_factory = factory;
}

void CVtReportDataSourceAsyncImpl::SetStopWaits(DWORD abortMilliseconds, DWORD releaseMilliseconds)
{
    m_abortWait = abortMilliseconds;
    m_releaseWait = releaseMilliseconds;
}

HANDLE CVtReportDataSourceAsyncImpl::CreateWorker(LPTHREAD_START_ROUTINE start, void* parameter)
{
    return CreateThread(nullptr, 0, start, parameter, CREATE_SUSPENDED, nullptr);
}

std::int32_t CVtReportDataSourceAsyncImpl::BuildAsync(wchar_t const* lpReqParchetPath,
                                                      wchar_t const* lpResultReportParchetPath,
                                                      IVtReportComplete* pComplete)
{
    if (!lpReqParchetPath || !lpResultReportParchetPath || !pComplete)
        return E_INVALIDARG;
    if (m_hThread) {
        // A stopped worker may still run out; its build has ended all the same.
        bool const ended = m_build->stopped.load() || WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0;
        if (!ended)
            return kBuildRunning;
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        if (m_build->stopped.load() && m_factory)
            m_pDataSource = std::make_shared<CSmartReportPtr<IVtReportDataSource>>(m_factory());
    }

    auto build = std::make_shared<BuildState>();
    build->request = lpReqParchetPath;
    build->result = lpResultReportParchetPath;
    build->complete = pComplete;
    build->dataSource = m_pDataSource;
    auto* const shared = new SharedBuild{build};
    HANDLE const thread = CreateWorker(&ThreadProc, shared);
    if (!thread) {
        DWORD const error = GetLastError();
        delete shared;
        return HRESULT_FROM_WIN32(error);
    }
    m_hThread = thread;
    m_strResultPath = lpResultReportParchetPath;
    m_strRequestPath = lpReqParchetPath;
    m_pComplete = pComplete;
    m_build = std::move(build);
    PinOwnModule();
    ResumeThread(thread);
    return S_OK;
}

DWORD CVtReportDataSourceAsyncImpl::ThreadProc(void* parameter)
{
    std::unique_ptr<SharedBuild> const shared(static_cast<SharedBuild*>(parameter));
    BuildState& build = *shared->build;
    HRESULT const com = CoInitialize(nullptr);
    std::int32_t result = E_UNEXPECTED;
    {
        CurrentBuildScope const scope(shared.get());
        try {
            result = (*build.dataSource)->Build(build.request.c_str(), build.result.c_str(), &build.abort);
        } catch (VtBase::CVtError const& error) {
            result = static_cast<std::int32_t>(error.GetCode());
        } VELIX_CATCH_ALL {
            // A failure nobody caught on the way (no memory, the directory
            // layer's exceptions) ends the build, not the process, and the
            // caller still hears of it.
            result = E_UNEXPECTED;
        }
    }
    // A stopped build has ended with the stop's 1: its cancel hooks may have
    // let the worker run out first, and what it delivers then comes too late.
    if (!build.stopped.load())
        build.Deliver(result);
    if (com == S_OK || com == S_FALSE)
        CoUninitialize();
    return static_cast<DWORD>(result);
}

void CVtReportDataSourceAsyncImpl::Stop(BuildState& build)
{
    build.abort.Set();
    std::lock_guard guard(build.cancelLock);
    build.stopped.store(true);
    for (auto const& [cookie, cancel] : build.cancels)
        cancel();
}

std::int32_t CVtReportDataSourceAsyncImpl::Abort()
{
    if (!m_hThread)
        return S_OK;
    // Held here: the caller may release the wrapper from inside OnComplete.
    std::shared_ptr<BuildState> const build = m_build;
    build->abort.Set();
    if (build->stopped.load() || WaitForSingleObject(m_hThread, m_abortWait) == WAIT_OBJECT_0)
        return S_OK;
    Stop(*build);
    build->Deliver(kAborted);
    return S_OK;
}

void CVtReportDataSourceAsyncImpl::Release()
{
    if (m_hThread) {
        BuildState& build = *m_build;
        // Called from inside OnComplete on the worker, the worker cannot end
        // before this returns.
        bool const onWorker = GetThreadId(m_hThread) == GetCurrentThreadId();
        if (!build.stopped.load() && (onWorker || WaitForSingleObject(m_hThread, m_releaseWait) != WAIT_OBJECT_0)) {
            // Silently: the caller hears nothing more of this build.
            build.Silence();
            Stop(build);
        }
        // The caller may go once this returns: a completion under way on a
        // worker that was stopped, or on a thread that aborted, ends first.
        build.Silence();
    }
    delete this;
}

// ---------------------------------------------------------------------------

CReportCancelHook::CReportCancelHook(std::function<void()> cancel)
{
    if (!t_currentBuild)
        return;
    std::shared_ptr<CVtReportDataSourceAsyncImpl::BuildState> const& build = t_currentBuild->build;
    {
        std::lock_guard guard(build->cancelLock);
        if (!build->stopped.load()) {
            m_cookie = build->nextCookie++;
            build->cancels.emplace_back(m_cookie, std::move(cancel));
            m_build = build;
            return;
        }
    }
    cancel();
}

CReportCancelHook::~CReportCancelHook()
{
    if (!m_build)
        return;
    auto* const build = static_cast<CVtReportDataSourceAsyncImpl::BuildState*>(m_build.get());
    std::lock_guard guard(build->cancelLock);
    std::erase_if(build->cancels, [&](auto const& entry) { return entry.first == m_cookie; });
}
