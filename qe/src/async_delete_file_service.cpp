#include "qe/async_delete_file_service.h"

#include "ko/exceptions.h"
#include "platform/crt_find.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "platform/wait.h"

namespace qe {

wchar_t const* const CAsyncDeleteFileServiceCore::kTempMasks[8] = {L"*.vtlog", L"*.vtua",  L"*.vtreq", L"*.tmp",
                                                                   L"*.vtcfg", L"*.vtrep", L"*.vtrps", L"*.vtzlib"};

CAsyncDeleteFileServiceCore::CAsyncDeleteFileServiceCore(SmartPtr<IServiceLocator> locator, bool deleteFiles)
    : CAsyncDeleteFileServiceCore(std::move(locator), deleteFiles, [] { return _time_t::time(); })
{
}

CAsyncDeleteFileServiceCore::CAsyncDeleteFileServiceCore(SmartPtr<IServiceLocator> locator, bool deleteFiles,
                                                         Clock clock)
    : CTraceObject(std::move(locator), nullptr), m_delete(deleteFiles), m_clock(std::move(clock))
{
    // Every member the thread uses exists before it starts.
    m_thread = SmartPtr<TThread_0<CAsyncDeleteFileServiceCore>>(
        new TThread_0<CAsyncDeleteFileServiceCore>(this, &CAsyncDeleteFileServiceCore::ThreadFunc));
}

CAsyncDeleteFileServiceCore::~CAsyncDeleteFileServiceCore()
{
    // The thread is joined before any member goes.
    try {
        Dispose();
    } catch (EGeneric const&) {
    }
}

void CAsyncDeleteFileServiceCore::PushFileForDelete(std::wstring path)
{
    {
        TLock lock(m_fileLock);
        m_files.push_back(std::move(path));
    }
    m_work.Set();
}

void CAsyncDeleteFileServiceCore::ForceDeleteTempFiles(std::wstring folder)
{
    // The sweep appends names to the folder as it stands: without a separator
    // "C:\dir" would reach the siblings "C:\dir*.tmp".
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    {
        TLock lock(m_folderLock);
        m_folders.push_back(std::move(folder));
    }
    m_work.Set();
}

void CAsyncDeleteFileServiceCore::Dispose()
{
    m_stop.Set();
    if (!m_thread || !m_thread->IsValidHandle())
        return;
    // A queued call that ran in the wait ends the wait, not the thread; the
    // destructor relies on the thread being gone when this returns.
    while (m_thread->WaitForSingleObject(INFINITE, 1) == WAIT_IO_COMPLETION) {
    }
}

bool CAsyncDeleteFileServiceCore::PopFileForDelete(std::wstring& path)
{
    TLock lock(m_fileLock);
    if (m_files.empty())
        return false;
    path = std::move(m_files.front());
    m_files.pop_front();
    return true;
}

bool CAsyncDeleteFileServiceCore::PopDirectoryForForceDelete(std::wstring& folder)
{
    TLock lock(m_folderLock);
    if (m_folders.empty())
        return false;
    folder = std::move(m_folders.front());
    m_folders.pop_front();
    return true;
}

void CAsyncDeleteFileServiceCore::PushFilesForDelete(std::wstring const& folder, _time_t const& before)
{
    _wfinddata64i32_t entry{};
    std::intptr_t const search = _wfindfirst64i32((folder + L"*.*").c_str(), &entry);
    if (search == -1)
        return;
    do {
        if (entry.attrib & _A_SUBDIR)
            continue;
        bool temporary = false;
        for (wchar_t const* mask : kTempMasks) {
            if (PathMatchSpecW(entry.name, mask)) {
                temporary = true;
                break;
            }
        }
        // Files made during this pass, or later, stay.
        if (!temporary || static_cast<long long>(before) <= entry.time_create)
            continue;
        TLock lock(m_fileLock);
        m_files.push_back(folder + entry.name);
    } while (_wfindnext64i32(search, &entry) == 0);
    _findclose(search);
}

void CAsyncDeleteFileServiceCore::ThreadFunc()
{
    for (;;) {
        HANDLE const events[] = {m_work.GetHandle(), m_stop.GetHandle()};
        DWORD const woken = WaitForMultipleObjectsEx(2, events, FALSE, INFINITE, FALSE);
        if (woken == WAIT_FAILED) {
            // Said before the thread ends, so the end is not silent.
            DWORD const error = GetLastError();
            WriteTrace(ITraceService::Error,
                       L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] Waiting failed with error %u; the deletion "
                       L"thread ends.\n",
                       error);
            SetLastError(error);
            ThrowSystemException();
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            WriteTrace(L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] CAsyncDeleteFileServiceCore(): thread exit.");
            return;
        }
        _time_t const start = m_clock();
        std::wstring folder;
        while (PopDirectoryForForceDelete(folder)) {
            if (m_stop.Signaled(0)) {
                WriteTrace(L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] CAsyncDeleteFileServiceCore(): stop "
                           L"event signaled in PopDirectoryForForceDelete().");
                return;
            }
            if (m_delete)
                PushFilesForDelete(folder, start);
        }
        std::wstring path;
        while (PopFileForDelete(path)) {
            if (m_stop.Signaled(0)) {
                WriteTrace(L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] CAsyncDeleteFileServiceCore(): stop "
                           L"event signaled in PopFileForDelete().");
                return;
            }
            if (!m_delete)
                continue;
            WriteTrace(L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] Deleting file: %s\n", path.c_str());
            if (!DeleteFileW(path.c_str()))
                WriteTrace(L"[qe::CAsyncDeleteFileServiceCore::ThreadFunc] Failed to delete the file: %s\n",
                           path.c_str());
        }
    }
}

} // namespace qe
