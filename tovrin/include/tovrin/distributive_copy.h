#pragma once
// The background copy of a distributive from a network share into the agent's
// local cache. Only the parts the agent needs are taken (copy_filter.h); files
// the cache already holds with the same attributes, time and size are left.
// The copy waits while the network is down, can be broken from another
// thread, and keeps its state under HKLM "...\Tovrin\CopyJob\<name>" so that
// the next run of the same task resumes it. One task gets at most four starts.
//
// Order of calls: Load or the constructor, Start, Wait, Stop; later
// IsCompleted and Clear. Break may come at any time from another thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace Tovrin {

// The waits of the copy. The defaults are the service's: the stop flag is
// looked at each second while the network is down, ten times between two
// looks at the network, and a share that stays away after the network came
// back is probed each second for 30 s. Tests make them short and deterministic.
struct CCopyPacing {
    DWORD sliceMs = 1000;        // one sleep while waiting, one probe, one wait on the thread's end
    unsigned checksPerWait = 10; // stop checks between two looks at the network
    unsigned shareProbes = 30;
    std::function<void(DWORD)> sleep;                  // Sleep when empty
    std::function<void(std::wstring const&)> beforeCopy; // called before each copy of a file, with its source
};

// A snapshot of one folder and, recursively, of the folders below it. Files
// directly in the top folder (empty name) are not recorded.
class CFolderContent {
public:
    // Lists the tree at once; a folder that cannot be listed raises the
    // installer error 504 with the folder and the system's text.
    CFolderContent(std::wstring root, std::wstring name);

    // Creates the root, then this folder and every folder below it (one level
    // per folder: the root's parent must exist). Raises 505 on a failure other
    // than "already exists".
    void CreateTree() const;
    // Appends the full path of each file, this folder's first, then each
    // sub-folder's, in listing order.
    void GetFiles(std::vector<std::wstring>& files) const;
    // Moves the snapshot below another root, in place.
    void SetRoot(std::wstring const& root);
    std::wstring FullPath() const;

    std::vector<std::wstring> const& Files() const { return m_files; }
    std::vector<CFolderContent> const& Folders() const { return m_folders; }

private:
    std::vector<std::wstring> m_files;
    std::vector<CFolderContent> m_folders;
    std::wstring m_root;
    std::wstring m_name;
};

// (source path, destination path) for each file of the snapshot; the snapshot
// is moved to the destination.
std::vector<std::pair<std::wstring, std::wstring>> MakeCopyList(CFolderContent& content,
                                                                std::wstring const& destination);

// Both files exist with equal attributes, last-write times and sizes.
bool IsSameFile(std::wstring const& source, std::wstring const& destination);

// Whether the copy takes the file: its path, lower-cased, holds one of the
// filter texts.
bool IsCopiedPath(std::wstring path);

// The cache folder of a task's copy: "Cache\<task id>" in the agent's own
// folder ("%ProgramFiles%\Brelmont\Vantorel Agent"), whose list lets only
// LocalSystem and administrators write, so that nobody else can plant a file
// the upgrade then runs. The "Cache" folder is made with that list. Raises
// VtBase::CVtError ERROR_INVALID_NAME for a task id that is no plain folder
// name, ERROR_PATH_NOT_FOUND when the program folder is unknown.
std::wstring CopyCacheFolder(std::wstring const& taskId);

class CCopyJob {
public:
    CCopyJob(std::wstring name, std::wstring source, std::wstring destination, CCopyPacing pacing = {});
    // Asks a running copy to stop and joins its thread.
    ~CCopyJob();
    CCopyJob(CCopyJob const&) = delete;
    CCopyJob& operator=(CCopyJob const&) = delete;

    // The job stored under the name, or empty when none is.
    static std::shared_ptr<CCopyJob> Load(std::wstring const& name, CCopyPacing pacing = {});

    // Reads "TryCount", "src" and "dest"; false when the key is missing.
    bool LoadState();
    // Writes the four values; write failures are ignored.
    void SaveState();
    // Deletes the key and the destination tree (what is in use goes at restart).
    void Clear();

    // Counts the start and starts the copy thread; raises 1292 when the job
    // was started four times already (nothing is saved then). Once per object.
    void Start();
    // Returns when the copy thread has ended or a stop was asked for.
    void Wait();
    // Takes the copy's result: 0 stored on success; a break (0, 1604, E_ABORT)
    // stores 1604 and raises the installer error 1604; another failure stores
    // its code with the try count 3 and is raised again.
    void Stop();
    // Asks the copy to stop and waits at most one slice for its end.
    void Break();

    static bool NetworkAvailable();
    static bool IsBreakError(DWORD code) { return code == 0 || code == 1604 || code == 0x80004004; }

    bool IsRunning() const { return m_running.load(); }
    std::int32_t GetLastErrorCode() const { return m_lastError.load(); }
    bool IsCompleted() const { return m_lastError.load() == 0; }
    DWORD GetTryCount() const;
    std::wstring GetSource() const;
    std::wstring GetDestination() const;

private:
    void CopyThread(std::wstring source, std::wstring destination);
    bool WaitForNetwork(std::wstring const& source);
    void Pause() const;
    void NotifyEnd();

    std::wstring const m_name;
    CCopyPacing const m_pacing;
    mutable std::mutex m_stateLock; // m_tryCount, m_src, m_dest, m_started
    DWORD m_tryCount = 0;
    std::wstring m_src;
    std::wstring m_dest;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<std::int32_t> m_lastError{-1};
    std::promise<DWORD> m_result;
    std::future<DWORD> m_future;
    std::condition_variable m_cv;
    std::mutex m_mutex;
    std::thread m_thread;
};

} // namespace Tovrin
