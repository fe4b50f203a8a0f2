#pragma once
// The interfaces of a synchronous report data source and of the directory
// algorithm it delegates to, their owning pointer, and the asynchronous
// wrapper that runs a data source's Build on a worker thread of its own.
//
// A worker that does not end in time after Abort (3000 ms) or Release
// (1000 ms) cannot be ended by force here: that would leave whatever it held
// (the directory layer's lock, the heap's) held for good. It is stopped
// instead: the build counts as ended and its callback has had its one call,
// its abort probe is signalled, the cancel hooks it registered run (the
// directory layer closes its connections there, so a blocked call returns),
// and it is left to run out on its own. It keeps what it uses (paths,
// callback, data source, probe) in a state of its own, delivers nothing
// further, and the plug-in's code stays loaded for it (the module is pinned
// once its first worker starts). The next build gets a new data source.
//
// Release returns only once no call into the caller's completion object can
// still come: a completion under way on another thread (the worker's, or an
// abort's) ends first, however long it takes. Released from inside
// OnComplete, it does not wait for the call it is made from.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/threads.h"
#include "platform/types.h"
#include "reports/report_data_source.h"
#include "vtbase/vt_error.h"

class RequestAttributes;
class IReportWriter;

class IVtReportAbort {
public:
    virtual bool IsAborted() = 0;

protected:
    ~IVtReportAbort() = default;
};

// 0 done (the report is complete), 1 aborted (the report is left unfinished),
// any other value the code of a failure to read the request or write the
// report. Release deletes the object.
class IVtReportDataSource {
public:
    virtual void Release() = 0;
    virtual std::int32_t Build(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                               IVtReportAbort* pAbort) = 0;

protected:
    ~IVtReportDataSource() = default;
};

// 0 done, 1 aborted, any other value an error code the data source writes
// into the report. Release deletes the object.
struct IReportAlgorithm {
    virtual void Release() = 0;
    virtual std::int32_t Build(RequestAttributes const& request, IReportWriter* pWriter, IVtReportAbort* pAbort) = 0;

protected:
    ~IReportAlgorithm() = default;
};

namespace reports_detail {
template <class T>
struct SmartReportPtrName;
template <>
struct SmartReportPtrName<IReportAlgorithm> {
    static constexpr wchar_t const* function = L"CSmartReportPtr<struct IReportAlgorithm>::operator ->";
};
template <>
struct SmartReportPtrName<IVtReportDataSource> {
    static constexpr wchar_t const* function = L"CSmartReportPtr<class IVtReportDataSource>::operator ->";
};
inline constexpr wchar_t kReportHelpersFile[] = L"Common\\VtReport\\Include\\ReportHelpers";
inline constexpr int kSmartReportPtrLine = 58;
} // namespace reports_detail

// Owns one object and ends it with its Release.
template <class T>
class CSmartReportPtr {
public:
    explicit CSmartReportPtr(T* p = nullptr) noexcept : m_p(p) {}
    ~CSmartReportPtr()
    {
        if (m_p) {
            m_p->Release();
            m_p = nullptr;
        }
    }
    CSmartReportPtr(CSmartReportPtr const&) = delete;
    CSmartReportPtr& operator=(CSmartReportPtr const&) = delete;

    explicit operator bool() const noexcept { return m_p != nullptr; }
    // A null pointer raises E_POINTER.
    T* operator->() const
    {
        if (!m_p)
            VtBase::ThrowError(0x80004003u, reports_detail::kReportHelpersFile, reports_detail::kSmartReportPtrLine,
                               reports_detail::SmartReportPtrName<T>::function);
        return m_p;
    }

private:
    T* m_p;
};

class CVtReportDataSourceAsyncImpl : public IVtReportDataSourceAsync {
public:
    // The abort probe of one build: an unnamed manual-reset event.
    class CReportAbort : public IVtReportAbort {
    public:
        CReportAbort();
        ~CReportAbort();
        CReportAbort(CReportAbort const&) = delete;
        CReportAbort& operator=(CReportAbort const&) = delete;
        bool IsAborted() override;
        void Set();
        void Reset();

    private:
        HANDLE m_hEvent;
    };

    void Release() override;
    std::int32_t BuildAsync(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                            IVtReportComplete* pComplete) override;
    std::int32_t Abort() override;
    ~CVtReportDataSourceAsyncImpl() override;

    CVtReportDataSourceAsyncImpl(CVtReportDataSourceAsyncImpl const&) = delete;
    CVtReportDataSourceAsyncImpl& operator=(CVtReportDataSourceAsyncImpl const&) = delete;

    // What one build shares between the wrapper and its worker.
    struct BuildState;

protected:
    using DataSourceFactory = IVtReportDataSource* (*)();

    CVtReportDataSourceAsyncImpl();
    // The data source of the next build, and how to make another one when a
    // stopped worker keeps it.
    void SetDataSource(IVtReportDataSource* dataSource, DataSourceFactory factory);
    // How long Abort and Release wait for the worker before they stop it.
    void SetStopWaits(DWORD abortMilliseconds, DWORD releaseMilliseconds);
    // Makes the worker thread, suspended; null with the last error when it
    // cannot.
    virtual HANDLE CreateWorker(LPTHREAD_START_ROUTINE start, void* parameter);

private:
    static DWORD ThreadProc(void* parameter);
    void Stop(BuildState& build);

    HANDLE m_hThread = nullptr;
    IVtReportComplete* m_pComplete = nullptr;
    std::wstring m_strRequestPath;
    std::wstring m_strResultPath;
    std::shared_ptr<BuildState> m_build; // the latest build
    std::shared_ptr<CSmartReportPtr<IVtReportDataSource>> m_pDataSource;
    DataSourceFactory m_factory = nullptr;
    DWORD m_abortWait = 3000;
    DWORD m_releaseWait = 1000;
};

// The wrapper over one data source class.
template <class TDataSource>
class TReportDataSourceAsync : public CVtReportDataSourceAsyncImpl {
public:
    TReportDataSourceAsync() { SetDataSource(Make(), &Make); }

private:
    static IVtReportDataSource* Make() { return new TDataSource; }
};

// While the calling thread runs a build's Build, registers a function to be
// called when that build is stopped (see above), on the thread that stops
// it; when the build is stopped already, it is called at once. Elsewhere it
// registers nothing. The function must not throw; it may run while the
// worker goes on. It is not called after the hook is destroyed.
class CReportCancelHook {
public:
    explicit CReportCancelHook(std::function<void()> cancel);
    ~CReportCancelHook();
    CReportCancelHook(CReportCancelHook const&) = delete;
    CReportCancelHook& operator=(CReportCancelHook const&) = delete;

    bool Registered() const noexcept { return m_cookie != 0; }

private:
    std::shared_ptr<void> m_build;
    unsigned m_cookie = 0;
};
