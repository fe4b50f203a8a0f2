#pragma once
// The interface between the server's report activity and a report data
// source plug-in. The activity loads the plug-in by path, calls its export
// "VtGetReportDataSourceAsync" (no arguments) for an asynchronous data source
// and builds a report with it: BuildAsync starts the build on a worker
// thread of the plug-in, which reports the build's result through the
// activity's completion callback, once per build; Abort stops it. Plain
// abstract classes: no reference counting, no COM registration. Results are
// HRESULT-style 32-bit values, 0 for success.

#include <cstdint>

class IVtReportComplete {
public:
    // 0 done, 1 aborted, any other value the failure of the build. May come
    // on the plug-in's worker thread or on the thread that called Abort.
    virtual void OnComplete(std::int32_t hrResult) = 0;

protected:
    ~IVtReportComplete() = default;
};

class IVtReportDataSourceAsync {
public:
    // Waits a little for a running build, stops it when it does not end,
    // and destroys the object.
    virtual void Release() = 0;
    // 0x80070057 for a null argument, 0xE6210001 while a build runs, the
    // HRESULT of the Win32 code when no thread can be started; otherwise 0,
    // and the callback follows.
    virtual std::int32_t BuildAsync(wchar_t const* lpReqParchetPath, wchar_t const* lpResultReportParchetPath,
                                    IVtReportComplete* pComplete) = 0;
    // Always 0; a running build ends with OnComplete(1).
    virtual std::int32_t Abort() = 0;
    virtual ~IVtReportDataSourceAsync() = default;
};

// The plug-in's export: a new asynchronous data source, which the caller
// ends with Release.
extern "C" IVtReportDataSourceAsync* VtGetReportDataSourceAsync();
using VtGetReportDataSourceAsyncFunction = IVtReportDataSourceAsync* (*)();
inline constexpr char kVtGetReportDataSourceAsyncName[] = "VtGetReportDataSourceAsync";
