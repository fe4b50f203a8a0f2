#pragma once
// Files and folders of temporary files handed over for deletion later, on the
// service's own thread.

#include <deque>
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
    // With deleteFiles false the queues are emptied and nothing is deleted.
    CAsyncDeleteFileServiceCore(SmartPtr<IServiceLocator> locator, bool deleteFiles);
    ~CAsyncDeleteFileServiceCore() override;

    void PushFileForDelete(std::wstring path) override;
    void ForceDeleteTempFiles(std::wstring folder) override;
    // Stops the thread and waits for it; what is still queued stays queued.
    void Dispose() override;

    // The masks a sweep deletes, tested in this order.
    static wchar_t const* const kTempMasks[8];

protected:
    // The start of a pass; tests move it.
    virtual _time_t Now() const { return _time_t::time(); }

private:
    bool PopFileForDelete(std::wstring& path);
    bool PopDirectoryForForceDelete(std::wstring& folder);
    void PushFilesForDelete(std::wstring const& folder, _time_t const& before);
    void ThreadFunc();

    TEvent m_work{false, false};
    TEvent m_stop{false, false};
    SmartPtr<TThread_0<CAsyncDeleteFileServiceCore>> m_thread;
    bool m_delete;
    TCriticalSection m_fileLock;
    std::deque<std::wstring> m_files;
    TCriticalSection m_folderLock;
    std::deque<std::wstring> m_folders;
};

} // namespace qe
