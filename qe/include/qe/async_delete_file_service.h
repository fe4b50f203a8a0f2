#pragma once
// Files and folders of temporary files handed over for deletion later, on the
// service's own thread.

#include <deque>
#include <functional>
#include <string>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/thread.h"
#include "ko/time.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/trace_service.h"

namespace qe {

struct IAsyncDeleteFileService : virtual IService {
    virtual void PushFileForDelete(std::wstring path) = 0;
    // Sweeps the folder of its temporary files (created before the sweep began).
    virtual void ForceDeleteTempFiles(std::wstring folder) = 0;
};

class CAsyncDeleteFileServiceCore : public IAsyncDeleteFileService, private CTraceObject {
public:
    // What a pass takes as its start; the service's thread calls it.
    using Clock = std::function<_time_t()>;

    // With deleteFiles false the queues are emptied and nothing is deleted.
    CAsyncDeleteFileServiceCore(SmartPtr<IServiceLocator> locator, bool deleteFiles);
    // The same with another clock (tests move the start of a pass). The
    // clock is a member rather than a virtual function: the thread runs from
    // the end of this constructor to the start of the destructor, while a
    // derived part is not yet or no longer there.
    CAsyncDeleteFileServiceCore(SmartPtr<IServiceLocator> locator, bool deleteFiles, Clock clock);
    ~CAsyncDeleteFileServiceCore() override;

    void PushFileForDelete(std::wstring path) override;
    void ForceDeleteTempFiles(std::wstring folder) override;
    // Stops the thread and waits for it; what is still queued stays queued.
    void Dispose() override;

    // The masks a sweep deletes, tested in this order.
    static wchar_t const* const kTempMasks[8];

private:
    bool PopFileForDelete(std::wstring& path);
    bool PopDirectoryForForceDelete(std::wstring& folder);
    void PushFilesForDelete(std::wstring const& folder, _time_t const& before);
    void ThreadFunc();

    TEvent m_work{false, false};
    TEvent m_stop{false, false};
    SmartPtr<TThread_0<CAsyncDeleteFileServiceCore>> m_thread;
    bool m_delete;
    Clock m_clock;
    TCriticalSection m_fileLock;
    std::deque<std::wstring> m_files;
    TCriticalSection m_folderLock;
    std::deque<std::wstring> m_folders;
};

} // namespace qe
