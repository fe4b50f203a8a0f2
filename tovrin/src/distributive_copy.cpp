#include "tovrin/distributive_copy.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <exception>
#include <utility>

#include "ko/vt_trace.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/find_file.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module_texts.h"
#include "platform/net_share.h"
#include "platform/registry.h"
#include "platform/string_resource.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "tovrin/copy_filter.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/paths.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr wchar_t kCopyJobKey[] = L"SYSTEM\\CurrentControlSet\\services\\Tovrin\\CopyJob\\";
constexpr DWORD kCopyAbort = 0x80004004;
constexpr DWORD kCopySuspended = 1604;
constexpr DWORD kCopyTooManyStarts = 1292;
constexpr DWORD kCopyFileFailed = 503;
constexpr DWORD kCopyAccessFailed = 504;
constexpr DWORD kCopyCreateFailed = 505;

constexpr platform::ModuleText kCopyTexts[] = {
    {0x0409, kCopyFileFailed, L"Error while copying file %s (%s)"},
    {0x0409, kCopyAccessFailed, L"Error while accessing %s (%s)"},
    {0x0409, kCopyCreateFailed, L"Error while creating %s (%s)"},
    {0x0419, kCopyFileFailed, L"Ошибка при копировании файла %s (%s)"},
    {0x0419, kCopyAccessFailed, L"Ошибка при обращении к %s (%s)"},
    {0x0419, kCopyCreateFailed, L"Ошибка при создании %s (%s)"},
    {0x0C0A, kCopyFileFailed, L"Error al copiar el archivo %s (%s)"},
    {0x0C0A, kCopyAccessFailed, L"Error al acceder a %s (%s)"},
    {0x0C0A, kCopyCreateFailed, L"Error al crear %s (%s)"},
};

platform::ModuleTextRegistration const g_copyTexts(platform::TextTable::Strings, kCopyTexts);

std::wstring CopyText(DWORD id)
{
    wchar_t const* text = nullptr;
    int const length = LoadStringW(g_copyTexts.Module(), id, reinterpret_cast<wchar_t*>(&text), 0);
    return length > 0 && text != nullptr ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

// The installer error of a message about a path and a system error.
[[noreturn]] void ThrowCopyError(wchar_t const* function, int line, DWORD message, std::wstring const& path,
                                 DWORD code)
{
    std::wstring const systemText = VtBase::CErrorText(code).Text();
    CVtInstError error(L"" __FILE__, line, function, message, {path, systemText});
    error.SetValue(L"Description", platform::FormatW(CopyText(message).c_str(), path.c_str(), systemText.c_str()));
    throw error;
}

[[noreturn]] void ThrowCopyAbort(wchar_t const* function, int line)
{
    throw CVtInstError(L"" __FILE__, line, function, kCopyAbort);
}

void TraceCopyError(VtBase::CTracePrefix& trace, VtBase::CVtError const& error)
{
    std::wstring const line = error.Value(L"Line");
    trace.Trace(VtBase::TraceWarning, L"%s [%s:%d]", error.Description().c_str(), error.Value(L"File").c_str(),
                static_cast<int>(std::wcstol(line.c_str(), nullptr, 10)));
}

std::wstring CopyJoin(std::wstring const& base, std::wstring const& part)
{
    return VtBase::JoinPath(base.c_str(), part.c_str(), L'\\');
}

std::wstring CopyJobKeyName(std::wstring const& name) { return kCopyJobKey + name; }

bool ReadCopyDword(HKEY key, wchar_t const* name, DWORD& value)
{
    DWORD type = 0;
    DWORD size = sizeof value;
    DWORD read = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&read), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof read)
        return false;
    value = read;
    return true;
}

bool ReadCopyText(HKEY key, wchar_t const* name, std::wstring& value)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    std::vector<std::uint8_t> bytes(size);
    if (RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return false;
    std::wstring text = platform::FromUtf16LeBytes(bytes.data(), std::min<std::size_t>(size, bytes.size()));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    value = std::move(text);
    return true;
}

void WriteCopyText(std::wstring const& key, wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0}); // with its terminating zero
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

void WriteCopyDword(std::wstring const& key, wchar_t const* name, DWORD value)
{
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value);
}

std::uint64_t CopyCombined64(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Closes a folder listing at the end of its scope.
class CCopyFindGuard {
public:
    explicit CCopyFindGuard(HANDLE search) : m_search(search) {}
    ~CCopyFindGuard() { FindClose(m_search); }
    CCopyFindGuard(CCopyFindGuard const&) = delete;
    CCopyFindGuard& operator=(CCopyFindGuard const&) = delete;

private:
    HANDLE m_search;
};

bool FindOneCopyEntry(std::wstring const& path, WIN32_FIND_DATAW& data)
{
    HANDLE const search = FindFirstFileW(path.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

} // namespace

bool IsCopiedPath(std::wstring path)
{
    MakeLower(path);
    for (wchar_t const* text : kCopyFilterFolders) {
        if (path.find(text) != std::wstring::npos)
            return true;
    }
    return false;
}

std::wstring CopyCacheFolder(std::wstring const& taskId)
{
    bool const plain = !taskId.empty() && taskId != L"." && taskId != L".." &&
                       taskId.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
    if (!plain)
        VtBase::ThrowError(ERROR_INVALID_NAME, L"" __FILE__, __LINE__, L"CopyCacheFolder");
    std::wstring const programFiles = VtBase::GetSystemFolder(VtBase::kProgramFilesFolder, nullptr);
    if (programFiles.size() < 3 || programFiles[1] != L':')
        VtBase::ThrowError(ERROR_PATH_NOT_FOUND, L"" __FILE__, __LINE__, L"CopyCacheFolder");
    std::wstring const cache = CopyJoin(CopyJoin(programFiles, L"Brelmont\\Vantorel Agent"), L"Cache");
    CreateAppPackageFolder(cache.c_str());
    return CopyJoin(cache, taskId);
}

// The snapshot.

CFolderContent::CFolderContent(std::wstring root, std::wstring name) : m_root(std::move(root)), m_name(std::move(name))
{
    CFuncTraceContext trace(L"CFolderContent::CFolderContent", L"" __FILE__, __LINE__);
    std::wstring const full = FullPath();
    WIN32_FIND_DATAW found{};
    HANDLE const search = FindFirstFileW(CopyJoin(full, L"*.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        ThrowCopyError(L"CFolderContent::CFolderContent", __LINE__, kCopyAccessFailed, full, GetLastError());
    CCopyFindGuard const closer(search);
    do {
        std::wstring const entry = found.cFileName;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (entry != L"." && entry != L"..")
                m_folders.emplace_back(full, entry);
        } else if (!m_name.empty()) {
            m_files.push_back(entry);
        }
    } while (FindNextFileW(search, &found));
}

std::wstring CFolderContent::FullPath() const { return CopyJoin(m_root, m_name); }

void CFolderContent::CreateTree() const
{
    CFuncTraceContext trace(L"CFolderContent::CreateTree", L"" __FILE__, __LINE__);
    try {
        std::wstring const full = FullPath();
        for (std::wstring const& folder : {m_root, full}) {
            if (&folder != &m_root)
                trace.Trace(VtBase::TraceInformation, L"%s", full.c_str());
            if (!CreateDirectoryW(folder.c_str(), nullptr)) {
                DWORD const code = GetLastError();
                if (code != ERROR_ALREADY_EXISTS)
                    ThrowCopyError(L"CFolderContent::CreateTree", __LINE__, kCopyCreateFailed, folder, code);
            }
        }
        for (CFolderContent const& folder : m_folders)
            folder.CreateTree();
    } catch (CVtInstError const& error) {
        TraceCopyError(trace, error);
        throw;
    }
}

void CFolderContent::GetFiles(std::vector<std::wstring>& files) const
{
    std::wstring const full = FullPath();
    for (std::wstring const& name : m_files)
        files.push_back(CopyJoin(full, name));
    for (CFolderContent const& folder : m_folders)
        folder.GetFiles(files);
}

void CFolderContent::SetRoot(std::wstring const& root)
{
    m_root = root;
    std::wstring const full = FullPath();
    for (CFolderContent& folder : m_folders)
        folder.SetRoot(full);
}

std::vector<std::pair<std::wstring, std::wstring>> MakeCopyList(CFolderContent& content,
                                                                std::wstring const& destination)
{
    std::vector<std::wstring> sources;
    content.GetFiles(sources);
    content.SetRoot(destination);
    std::vector<std::wstring> targets;
    content.GetFiles(targets);
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    pairs.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size() && i < targets.size(); ++i)
        pairs.emplace_back(std::move(sources[i]), std::move(targets[i]));
    return pairs;
}

bool IsSameFile(std::wstring const& source, std::wstring const& destination)
{
    WIN32_FIND_DATAW target{};
    WIN32_FIND_DATAW origin{};
    if (!FindOneCopyEntry(destination, target) || !FindOneCopyEntry(source, origin))
        return false;
    return target.dwFileAttributes == origin.dwFileAttributes &&
           CopyCombined64(target.ftLastWriteTime.dwHighDateTime, target.ftLastWriteTime.dwLowDateTime) ==
               CopyCombined64(origin.ftLastWriteTime.dwHighDateTime, origin.ftLastWriteTime.dwLowDateTime) &&
           CopyCombined64(target.nFileSizeHigh, target.nFileSizeLow) == CopyCombined64(origin.nFileSizeHigh, origin.nFileSizeLow);
}

// The job.

CCopyJob::CCopyJob(std::wstring name, std::wstring source, std::wstring destination, CCopyPacing pacing)
    : m_name(std::move(name)), m_pacing(std::move(pacing)), m_src(std::move(source)), m_dest(std::move(destination))
{
    m_future = m_result.get_future();
    LoadState();
    m_stop = false;
}

CCopyJob::~CCopyJob()
{
    // The thread works on this object: it is asked to stop at its next check
    // and joined, also when nobody took its result.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_ptr<CCopyJob> CCopyJob::Load(std::wstring const& name, CCopyPacing pacing)
{
    auto job = std::make_shared<CCopyJob>(name, L"", L"", std::move(pacing));
    return job->LoadState() ? job : nullptr;
}

bool CCopyJob::LoadState()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CopyJobKeyName(m_name).c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return false;
    DWORD tryCount = 0;
    std::wstring source;
    std::wstring destination;
    ReadCopyDword(key, L"TryCount", tryCount);
    ReadCopyText(key, L"src", source);
    ReadCopyText(key, L"dest", destination);
    RegCloseKey(key);
    std::lock_guard<std::mutex> const lock(m_stateLock);
    m_tryCount = tryCount;
    m_src = std::move(source);
    m_dest = std::move(destination);
    return true;
}

void CCopyJob::SaveState()
{
    std::wstring const key = CopyJobKeyName(m_name);
    std::lock_guard<std::mutex> const lock(m_stateLock);
    WriteCopyDword(key, L"TryCount", m_tryCount);
    WriteCopyText(key, L"src", m_src);
    WriteCopyText(key, L"dest", m_dest);
    WriteCopyDword(key, L"LastError", static_cast<DWORD>(m_lastError.load()));
}

void CCopyJob::Clear()
{
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, CopyJobKeyName(m_name).c_str());
    std::wstring const destination = GetDestination();
    if (!destination.empty())
        DeleteDirectoryTree(destination.c_str(), false);
}

DWORD CCopyJob::GetTryCount() const
{
    std::lock_guard<std::mutex> const lock(m_stateLock);
    return m_tryCount;
}

std::wstring CCopyJob::GetSource() const
{
    std::lock_guard<std::mutex> const lock(m_stateLock);
    return m_src;
}

std::wstring CCopyJob::GetDestination() const
{
    std::lock_guard<std::mutex> const lock(m_stateLock);
    return m_dest;
}

void CCopyJob::Start()
{
    CFuncTraceContext trace(L"CCopyJob::Start", L"" __FILE__, __LINE__);
    std::wstring source;
    std::wstring destination;
    {
        std::lock_guard<std::mutex> const lock(m_stateLock);
        if (m_started)
            VtBase::ThrowError(ERROR_INVALID_FUNCTION, L"" __FILE__, __LINE__, L"CCopyJob::Start");
        DWORD const before = m_tryCount++;
        if (before > 3)
            VtBase::ThrowError(kCopyTooManyStarts, L"" __FILE__, __LINE__, L"CCopyJob::Start");
        source = m_src;
        destination = m_dest;
    }
    SaveState();
    m_stop = false;
    m_running = true;
    {
        std::lock_guard<std::mutex> const lock(m_stateLock);
        m_started = true;
    }
    try {
        m_thread = std::thread(&CCopyJob::CopyThread, this, std::move(source), std::move(destination));
    } catch (std::system_error const& error) {
        m_running = false;
        std::lock_guard<std::mutex> const lock(m_stateLock);
        m_started = false;
        VtBase::ThrowError(static_cast<DWORD>(error.code().value()), L"" __FILE__, __LINE__, L"CCopyJob::Start");
    }
}

void CCopyJob::Pause() const
{
    if (m_pacing.sleep)
        m_pacing.sleep(m_pacing.sliceMs);
    else
        Sleep(m_pacing.sliceMs);
}

void CCopyJob::NotifyEnd()
{
    // Under the lock, so that a waiter between its check and its wait does
    // not miss the end.
    std::lock_guard<std::mutex> const lock(m_mutex);
    m_running = false;
    m_cv.notify_all();
}

void CCopyJob::CopyThread(std::wstring source, std::wstring destination)
{
    VtBase::CSehCatcher const seh;
    CFuncTraceContext trace(L"CCopyJob::CopyThread", L"" __FILE__, __LINE__);
    try {
        if (!WaitForNetwork(source))
            ThrowCopyAbort(L"CCopyJob::CopyThread", __LINE__);
        CFolderContent content(source, L"");
        std::vector<std::pair<std::wstring, std::wstring>> const pairs = MakeCopyList(content, destination);
        content.CreateTree();
        for (auto const& [from, to] : pairs) {
            for (;;) {
                trace.Trace(VtBase::TraceInformation, L"%s -> %s", from.c_str(), to.c_str());
                if (m_stop)
                    ThrowCopyAbort(L"CCopyJob::CopyThread", __LINE__);
                if (!IsCopiedPath(from)) {
                    trace.Trace(VtBase::TraceInformation, L"Skipped");
                    break;
                }
                if (IsSameFile(from, to))
                    break;
                if (m_pacing.beforeCopy)
                    m_pacing.beforeCopy(from);
                // A cached copy left hidden or read-only would refuse to be
                // overwritten, and the copy would fail on the very file it
                // must renew.
                DWORD const cachedAttributes = GetFileAttributesW(to.c_str());
                if (cachedAttributes != INVALID_FILE_ATTRIBUTES &&
                    (cachedAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)))
                    SetFileAttributesW(to.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (CopyFileW(from.c_str(), to.c_str(), FALSE))
                    break;
                DWORD const code = GetLastError();
                if (NetworkAvailable())
                    ThrowCopyError(L"CCopyJob::CopyThread", __LINE__, kCopyFileFailed, from, code);
                if (!WaitForNetwork(source))
                    ThrowCopyAbort(L"CCopyJob::CopyThread", __LINE__);
            }
        }
        m_result.set_value(0);
    } catch (VtBase::CVtError const& error) {
        // Any error of ours ends the copy with its code, not only an
        // installer error: the waiter must always get a result.
        TraceCopyError(trace, error);
        m_result.set_exception(std::current_exception());
    } VELIX_CATCH_ALL {
        m_result.set_exception(std::current_exception());
    }
    NotifyEnd();
}

bool CCopyJob::NetworkAvailable()
{
    bool const alive = IsNetworkAlive(nullptr) != FALSE;
    VtBase::CScopeLine line(L"CCopyJob::NetworkAvailable");
    line.Params() << (alive ? 1 : 0);
    return alive;
}

bool CCopyJob::WaitForNetwork(std::wstring const& source)
{
    CFuncTraceContext trace(L"CCopyJob::WaitForNetwork", L"" __FILE__, __LINE__);
    // A local folder (an upgrade's local source) needs no network.
    if (!source.empty() && !PathIsNetworkPathW(source.c_str()))
        return true;
    bool wasDown = false;
    while (!NetworkAvailable()) {
        for (unsigned i = 0; i < m_pacing.checksPerWait; ++i) {
            if (m_stop) {
                trace.Trace(VtBase::TraceInformation, L"Wait interrupted");
                return false;
            }
            Pause();
        }
        wasDown = true;
    }
    if (wasDown) {
        trace.Trace(VtBase::TraceInformation, L"Network is ready now. Checking share..");
        for (unsigned probe = 0; probe < m_pacing.shareProbes; ++probe) {
            WIN32_FIND_DATAW found{};
            if (FindOneCopyEntry(CopyJoin(source, L"*.*"), found))
                break;
            trace.Trace(VtBase::TraceInformation, L"Share %s is unavailable (%d)", source.c_str(),
                        static_cast<int>(GetLastError()));
            // A stop asked for meanwhile is seen at the next file.
            if (m_stop)
                break;
            Pause();
        }
    }
    return true;
}

void CCopyJob::Stop()
{
    CFuncTraceContext trace(L"CCopyJob::Stop", L"" __FILE__, __LINE__);
    m_stop = true;
    {
        std::lock_guard<std::mutex> const lock(m_stateLock);
        if (!m_started || !m_future.valid())
            return; // no copy ran, or its result was taken already
    }
    trace.Trace(VtBase::TraceInformation, L"Waiting for copy thread");
    // The thread ends right after handing over its result.
    VtBase::CScopeExit const join([this] {
        if (m_thread.joinable())
            m_thread.join();
    });
    try {
        DWORD const result = m_future.get();
        m_lastError = static_cast<std::int32_t>(result);
        trace.Trace(VtBase::TraceInformation, L"Waiting for copy thread done");
        SaveState();
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceInformation, L"Waiting for copy thread done");
        TraceCopyError(trace, error);
        DWORD const code = error.Code();
        if (IsBreakError(code)) {
            m_lastError = static_cast<std::int32_t>(kCopySuspended);
            SaveState();
            throw CVtInstError(L"" __FILE__, __LINE__, L"CCopyJob::Stop", kCopySuspended);
        }
        {
            std::lock_guard<std::mutex> const lock(m_stateLock);
            m_tryCount = 3;
        }
        m_lastError = static_cast<std::int32_t>(code);
        SaveState();
        throw;
    }
}

void CCopyJob::Wait()
{
    CFuncTraceContext trace(L"CCopyJob::Wait", L"" __FILE__, __LINE__);
    for (;;) {
        if (m_stop)
            return;
        std::unique_lock<std::mutex> lock(m_mutex);
        bool const ended = m_cv.wait_for(lock, std::chrono::milliseconds(m_pacing.sliceMs), [&] {
            bool const running = m_running.load();
            trace.Trace(VtBase::TraceInformation, L"CCopyJob::Wait %d", running ? 1 : 0);
            return !running;
        });
        if (ended)
            return;
    }
}

void CCopyJob::Break()
{
    CFuncTraceContext trace(L"CCopyJob::Break", L"" __FILE__, __LINE__);
    m_stop = true;
    try {
        std::unique_lock<std::mutex> lock(m_mutex);
        trace.Trace(VtBase::TraceInformation, L"Waiting for job");
        m_cv.wait_for(lock, std::chrono::milliseconds(m_pacing.sliceMs), [&] {
            bool const running = m_running.load();
            trace.Trace(VtBase::TraceInformation, L"CCopyJob::Break %d", running ? 1 : 0);
            return !running;
        });
        trace.Trace(VtBase::TraceInformation, L"Waiting for job done");
    } catch (std::exception const& error) {
        trace.Trace(VtBase::TraceInformation, L"%s", VtBase::A2W(error.what(), 0).c_str());
    }
}

} // namespace Tovrin
