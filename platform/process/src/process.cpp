/*
 * Starts, watches, ends and looks up child processes behind the Win32 process calls, using
 * posix_spawn, waitid and signals. CreateProcessW resolves the program, builds arguments and
 * environment, spawns, and wraps the pid in an object that a detached thread watches. That thread
 * stores the exit code under the object's lock before it completes the object, so a waiter reads a
 * final code. A table of weak references by pid serves OpenProcess. ExitProcess is the child's
 * side: it writes the whole 32-bit code into a pipe, which the parent's watcher reads after the
 * exit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_text.h"
#include "platform/codepage.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/net_share.h"
#include "platform/waitable.h"

namespace platform::process {

namespace {

// The process rights that generic read, write, execute and all stand for, in that order.
// OpenProcess has them applied through MapAccess.
kernel::GenericMapping const kProcessMapping{
    STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION |
        PROCESS_VM_WRITE | PROCESS_DUP_HANDLE | PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION |
        PROCESS_SUSPEND_RESUME,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
    PROCESS_ALL_ACCESS,
};

kernel::GenericMapping const kThreadMapping{
    STANDARD_RIGHTS_READ | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | THREAD_TERMINATE | THREAD_SUSPEND_RESUME | THREAD_SET_INFORMATION | THREAD_SET_CONTEXT,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION,
    THREAD_ALL_ACCESS,
};

// The first thread of a child: it ends with the process.
class ChildThread final : public kernel::CompletionObject {
public:
    kernel::GenericMapping const& Mapping() const override { return kThreadMapping; }
};

class ChildProcess final : public kernel::CompletionObject {
public:
    // Takes ownership of the pipe's read end; -1 means there is no pipe, and then only the low
    // byte of the exit code is known.
    ChildProcess(pid_t pid, int exitCodePipe)
        : m_pid(pid), m_exitCodePipe(exitCodePipe), m_thread(std::make_shared<ChildThread>())
    {
    }
    ~ChildProcess() override
    {
        // Still open here only if FullCode never ran, for instance because a signal ended the
        // child.
        if (m_exitCodePipe >= 0) {
            ::close(m_exitCodePipe);
        }
    }
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    kernel::GenericMapping const& Mapping() const override { return kProcessMapping; }

    pid_t Pid() const { return m_pid; }
    std::shared_ptr<ChildThread> const& Thread() const { return m_thread; }

    DWORD ExitCode()
    {
        // Gives STILL_ACTIVE until Watch has stored the final code.
        std::lock_guard guard(m_lock);
        return m_exitCode;
    }

    // Kills the child and every process of its group (what it started, as a
    // job ends on Windows) unless it has ended. The child is reaped only
    // under the same lock, so its id, which is also its group's, cannot name
    // another process here.
    DWORD Terminate(DWORD code)
    {
        std::lock_guard guard(m_lock);
        // Once the child is reaped its pid may belong to someone else, so no signal may be sent
        // after this flag is set.
        if (m_ended) {
            return ERROR_ACCESS_DENIED;
        }
        // The first request wins: codes 42 and then 43, both given before the child is reaped,
        // leave 42.
        if (!m_terminateCode) {
            m_terminateCode = code;
        }
        ::kill(-m_pid, SIGKILL);
        // Returns without waiting for the death; Watch notices it and completes the object later.
        return ERROR_SUCCESS;
    }

    // Runs on a thread of its own until the child ends.
    void Watch()
    {
        siginfo_t info{};
        int result = 0;
        do {
            // WNOWAIT leaves the ended child a zombie, which keeps its pid reserved until waitpid
            // below. The wait itself runs without the lock, so ExitCode and Terminate are not held
            // up while the child lives.
            result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
        } while (result != 0 && errno == EINTR);
        {
            std::lock_guard guard(m_lock);
            if (result == 0) {
                m_exitCode = CodeOf(info);
                // Only a normal exit can have a code in the pipe that belongs to it; a death by
                // signal keeps what CodeOf made of it.
                if (info.si_code == CLD_EXITED) {
                    m_exitCode = FullCode(m_exitCode);
                }
                // The status is known from waitid already; this call only reaps. It must share one
                // locked section with the setting of m_ended, or Terminate could signal a pid that
                // is free again.
                int status = 0;
                ::waitpid(m_pid, &status, 0);
            } else {
                // Someone else reaped it; its code is lost.
                m_exitCode = 0xFFFFFFFF;
            }
            m_ended = true;
        }
        // Completion comes after the code is stored. The thread goes first, so whoever wakes on
        // the process handle finds the thread ended too.
        m_thread->Complete();
        Complete();
    }

private:
    // The 32 bits the child gave ExitProcess, when it gave them through its
    // pipe and they end in the byte the host kept; else that byte.
    DWORD FullCode(DWORD lowByte)
    {
        // Called from Watch with m_lock held, once at most.
        if (m_exitCodePipe < 0) {
            return lowByte;
        }
        std::uint32_t code = 0;
        // The read end is non-blocking, so a child that wrote nothing gives 0 or -1 here instead
        // of a hang, even if a process it started still holds the write end.
        ssize_t const n = ::read(m_exitCodePipe, &code, sizeof code);
        ::close(m_exitCodePipe);
        m_exitCodePipe = -1;
        // For ExitProcess(3010) the pipe holds 0xBC2 and the host kept 0xC2; the low bytes agree,
        // so 3010 is returned. If the child wrote 0xBC2 but then ended with 1, the bytes differ
        // and 1 is returned.
        return n == static_cast<ssize_t>(sizeof code) && (code & 0xFF) == lowByte ? code : lowByte;
    }

    // The caller holds m_lock, which guards m_terminateCode.
    DWORD CodeOf(siginfo_t const& info) const
    {
        // A normal exit comes before a requested termination: a child that finished by itself
        // before the kill reached it keeps its own code.
        if (info.si_code == CLD_EXITED) {
            return static_cast<DWORD>(info.si_status) & 0xFF;
        }
        // After Terminate, a death by signal reports the requested code, whichever signal it was.
        if (m_terminateCode) {
            return *m_terminateCode;
        }
        switch (info.si_status) {
        case SIGSEGV:
        case SIGBUS:
            return STATUS_ACCESS_VIOLATION;
        case SIGILL:
            return STATUS_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            return STATUS_FLOAT_DIVIDE_BY_ZERO;
        // The Windows C runtime's abort also ends a process with code 3.
        case SIGABRT:
            return 3;
        case SIGINT:
        case SIGTERM:
        case SIGHUP:
            return STATUS_CONTROL_C_EXIT;
        default:
            // A signal without a counterpart above becomes an error status with its number in the
            // low bits: signal 9 sent from elsewhere gives 0xC0000009.
            return 0xC0000000u | static_cast<DWORD>(info.si_status);
        }
    }

    pid_t const m_pid;
    // After construction only the watching thread and the destructor touch this, and the watcher's
    // reference keeps the two apart.
    int m_exitCodePipe;
    std::shared_ptr<ChildThread> const m_thread;
    // Guards m_ended, m_exitCode and m_terminateCode, and with them the moment of reaping.
    std::mutex m_lock;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    // Empty until Terminate is called, so that a requested code of 0 differs from no request.
    std::optional<DWORD> m_terminateCode;
};

// Children by pid. The references are weak: handles and the watching thread keep a child's object
// alive, not this table.
struct Children {
    std::mutex lock;
    std::map<pid_t, std::weak_ptr<ChildProcess>> byPid;
};

Children& Known()
{
    // Allocated once and never freed, so the table outlives static destruction and stays usable
    // for threads still running at exit.
    static auto* children = new Children;
    return *children;
}

void Remember(std::shared_ptr<ChildProcess> const& child)
{
    Children& known = Known();
    std::lock_guard guard(known.lock);
    // Each start sweeps out the entries whose objects are gone, which keeps the table from growing
    // with the number of children ever started.
    for (auto it = known.byPid.begin(); it != known.byPid.end();) {
        it = it->second.expired() ? known.byPid.erase(it) : std::next(it);
    }
    // Assigns instead of inserting: the host can give a reaped child's pid to a new one while an
    // old handle still holds the former object, and the new child must win.
    known.byPid[child->Pid()] = child;
}

std::shared_ptr<ChildProcess> FindChild(pid_t pid)
{
    Children& known = Known();
    std::lock_guard guard(known.lock);
    auto const it = known.byPid.find(pid);
    // The entry may have outlived its object; lock() then gives null, the same answer as for an
    // unknown pid.
    return it == known.byPid.end() ? nullptr : it->second.lock();
}

// Compares objects, not handle values, so a real handle to this process counts as well as the
// pseudo handle.
bool IsCurrentProcess(kernel::Object const* object)
{
    return object != nullptr && object == kernel::ReferenceHandle(GetCurrentProcess()).get();
}

// Lets a failing call set the last error and return in one statement.
BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// --- finding the program

bool HasExtension(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    std::size_t const dot = path.rfind('.');
    // The dot must lie in the last component and not begin it: "/v1.2/run" and "/opt/.run" have no
    // extension, "/opt/run.exe" has one.
    return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
}

bool EndsWithExe(std::string const& path)
{
    if (path.size() < 4) {
        return false;
    }
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) {
        // Folds ASCII letters only, whatever the locale is: "RUN.EXE" ends in ".exe" here.
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    }
    return tail == ".exe";
}

// ERROR_SUCCESS with the path of a runnable file, else why not.
DWORD Probe(std::string const& path, std::string& found)
{
    // The name as given is tried first. "run" is then tried as "run.exe", and "run.exe" as "run",
    // so a Windows command line reaches a host program without the suffix; "plain.txt" has no
    // second form.
    std::vector<std::string> candidates{path};
    if (!HasExtension(path)) {
        candidates.push_back(path + ".exe");
    } else if (EndsWithExe(path)) {
        candidates.push_back(path.substr(0, path.size() - 4));
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (std::string const& candidate : candidates) {
        struct stat st{};
        // A folder of that name counts as missing.
        if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            continue;
        }
        if (::access(candidate.c_str(), X_OK) != 0) {
            // Kept even if the next candidate does not exist, since "there but not runnable" says
            // more than "not found".
            error = ERROR_ACCESS_DENIED;
            continue;
        }
        found = candidate;
        return ERROR_SUCCESS;
    }
    // Tells a missing file from a missing folder, which Windows reports with different codes.
    if (error == ERROR_FILE_NOT_FOUND) {
        std::size_t const slash = path.rfind('/');
        // A file directly below the root needs "/" by name, because cutting at slash 0 would leave
        // an empty folder.
        std::string const folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = ERROR_PATH_NOT_FOUND;
        }
    }
    return error;
}

std::string ProgramFolder()
{
    // readlink adds no terminator; the string is built from the returned length.
    char self[4096];
    ssize_t const n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return ".";
    }
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

DWORD Resolve(std::wstring const& name, std::string& found)
{
    if (name.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    // A backslash anywhere, or a colon as the second character, marks a Windows name; anything
    // else is taken as a host path or a bare name.
    bool const windows = name.find(L'\\') != std::wstring::npos || (name.size() >= 2 && name[1] == L':');
    if (windows) {
        // A program on a share runs from the share's folder while its
        // network is up, as Windows runs one from a UNC path.
        DWORD error = ERROR_PATH_NOT_FOUND;
        std::string const host = platform::HostPathOfName(name, error);
        // An empty host path means the name could not be mapped, and error then holds the reason.
        return host.empty() ? error : Probe(host, found);
    }
    std::string const host = Utf8FromWide(name);
    // A name with a slash is used as it stands; only a bare name is searched for.
    if (host.find('/') != std::string::npos) {
        return Probe(host, found);
    }
    // Search order: this program's folder, the current folder, System32, then PATH. The first
    // runnable match wins, and "." is the caller's folder, not the one requested for the child.
    std::vector<std::string> folders{ProgramFolder(), ".", HostPathFromWindows(L"C:\\Windows\\System32")};
    if (char const* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            std::size_t const colon = rest.find(':');
            std::string_view const entry = rest.substr(0, colon);
            // An empty PATH entry means the current folder, as in a host shell: "/bin::/usr/bin"
            // gives "/bin", "." and "/usr/bin".
            folders.emplace_back(entry.empty() ? "." : entry);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (std::string const& folder : folders) {
        DWORD const result = Probe(folder + "/" + host, found);
        if (result == ERROR_SUCCESS) {
            return result;
        }
        // A denied match is remembered while the search goes on. A PATH folder that does not exist
        // is passed over, so a failed search ends in "file not found" and not "path not found".
        if (result == ERROR_ACCESS_DENIED) {
            error = result;
        }
    }
    return error;
}

// --- the child's environment

std::vector<std::string> ChildEnvironment(void const* block, bool wide, std::wstring const& commandLine,
                                          std::string const& exitCodePipe, std::string const& imageName)
{
    std::vector<std::wstring> entries;
    // Without a block the child gets this process's current environment.
    if (block == nullptr) {
        entries = EnvironmentEntries();
    } else if (wide) {
        // A block is a run of terminated strings closed by an empty one: for "A=1", "B=2" the
        // pointer moves 4 units twice and then meets the final null.
        for (auto const* p = static_cast<wchar_t const*>(block); *p != L'\0';) {
            std::wstring entry(p);
            p += entry.size() + 1;
            entries.push_back(std::move(entry));
        }
    } else {
        for (auto const* p = static_cast<char const*>(block); *p != '\0';) {
            std::string const entry(p);
            p += entry.size() + 1;
            // With length -1 the size includes the terminator, which the resize below cuts off.
            // The buffer holds at least one unit, so that this subtraction cannot go below zero
            // when the conversion fails.
            int const size = MultiByteToWideChar(CP_ACP, 0, entry.c_str(), -1, nullptr, 0);
            std::wstring text(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
            MultiByteToWideChar(CP_ACP, 0, entry.c_str(), -1, text.data(), size);
            text.resize(text.size() - 1);
            entries.push_back(std::move(text));
        }
    }
    // These three variables describe one particular child. This process may be such a child
    // itself, so values it inherited, or that the caller put in the block, are dropped before the
    // new ones are added.
    std::string const marker = std::string(kCommandLineVariable) + "=";
    std::string const pipeMarker = std::string(kExitCodePipeVariable) + "=";
    std::string const imageMarker = std::string(kImageNameVariable) + "=";
    std::vector<std::string> out;
    for (std::wstring const& entry : entries) {
        std::string text = Utf8FromWide(entry);
        if (text.compare(0, marker.size(), marker) != 0 && text.compare(0, pipeMarker.size(), pipeMarker) != 0 &&
            text.compare(0, imageMarker.size(), imageMarker) != 0) {
            out.push_back(std::move(text));
        }
    }
    out.push_back(marker + Utf8FromWide(commandLine));
    // The pipe and image variables are left out when there is nothing to say, so their absence
    // tells the child so.
    if (!exitCodePipe.empty()) {
        out.push_back(pipeMarker + exitCodePipe);
    }
    if (!imageName.empty()) {
        out.push_back(imageMarker + imageName);
    }
    return out;
}

DWORD SpawnError(int err)
{
    // Errors with a fixed meaning for starting a program are mapped here; the others take the
    // general errno mapping.
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    default:
        return Win32FromErrno(err);
    }
}

// Ties both spawn objects to a scope, so that each early return of CreateProcessW releases them. A
// copy would destroy them twice.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(SpawnSettings const&) = delete;
    SpawnSettings& operator=(SpawnSettings const&) = delete;
};

} // namespace

} // namespace platform::process

using namespace platform::process;
namespace kernel = platform::kernel;

BOOL CreateProcessW(wchar_t const* applicationName, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL /*inheritHandles*/, DWORD creationFlags,
                    void* environment, wchar_t const* currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation)
{
    if (startupInfo == nullptr || processInformation == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Refused instead of ignored: a caller asking for a suspended child relies on it not running
    // yet.
    if (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    bool const haveLine = commandLine != nullptr && *commandLine != L'\0';
    if (!haveLine && (applicationName == nullptr || *applicationName == L'\0')) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Without a command line the application name serves as the line and as the single argument,
    // unsplit even if it contains spaces.
    std::wstring const line = haveLine ? std::wstring(commandLine) : std::wstring(applicationName);
    std::vector<std::wstring> const arguments =
        haveLine ? platform::SplitCommandLine(line) : std::vector<std::wstring>{applicationName};

    std::string program;
    // A given application name decides which file runs, while the child's first argument still
    // comes from the line. An empty name next to a line fails in Resolve with
    // ERROR_PATH_NOT_FOUND.
    std::wstring const programName = applicationName != nullptr ? std::wstring(applicationName) : arguments[0];
    if (DWORD const error = Resolve(programName, program); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    // Started by a share's name: the child is named so, as it is on Windows.
    std::string imageName;
    // rfind at position 0 is a prefix test. Device names also begin with two backslashes but are
    // no shares.
    if (programName.rfind(L"\\\\", 0) == 0 && !platform::IsDeviceForm(programName)) {
        if (char* const real = ::realpath(program.c_str(), nullptr)) {
            imageName = std::string(real) + "\t" + Utf8FromWide(programName);
            std::free(real);
        }
    }

    SpawnSettings settings;
    if (currentDirectory != nullptr) {
        std::string const folder = platform::HostPathFromWindows(currentDirectory);
        struct stat st{};
        // Checked before the spawn, because a failing chdir there would come back as ENOENT and be
        // reported as a missing program.
        if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return Fail(ERROR_DIRECTORY);
        }
        posix_spawn_file_actions_addchdir_np(&settings.actions, folder.c_str());
    }
    if (startupInfo->dwFlags & STARTF_USESTDHANDLES) {
        // Without the flag the child keeps our standard streams. With it, null or invalid handles
        // mean "no stream" and become /dev/null, and a real handle is refused.
        for (HANDLE h : {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE) {
                return Fail(ERROR_NOT_SUPPORTED);
            }
        }
        posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&settings.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&settings.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child's ExitProcess reports all 32 bits of its code through a pipe
    // at descriptor 3, named with its inode so that no other file there takes
    // them; the host keeps only the low byte.
    int exitPipe[2] = {-1, -1};
    std::string exitCodePipe;
    // The pipe is optional: if it cannot be made or moved, the child starts all the same and its
    // exit code is limited to the low byte.
    if (::pipe2(exitPipe, O_CLOEXEC | O_NONBLOCK) == 0 && exitPipe[1] == kExitCodeDescriptor) {
        // dup2 onto itself would keep close-on-exec.
        int const moved = ::fcntl(exitPipe[1], F_DUPFD_CLOEXEC, kExitCodeDescriptor + 1);
        ::close(exitPipe[1]);
        exitPipe[1] = moved;
    }
    if (exitPipe[0] >= 0 && exitPipe[1] >= 0) {
        struct stat st{};
        ::fstat(exitPipe[1], &st);
        // Gives text such as "3:81234", which ExitProcess parses and compares with what it finds
        // at that descriptor.
        exitCodePipe = std::to_string(kExitCodeDescriptor) + ":" + std::to_string(st.st_ino);
        posix_spawn_file_actions_adddup2(&settings.actions, exitPipe[1], kExitCodeDescriptor);
    }
    // Closes what is left of the pipe on each way out. It looks at the array at that time, so an
    // end handed over and set to -1 is spared.
    struct PipeEnds {
        int* ends;
        ~PipeEnds()
        {
            for (int i = 0; i < 2; ++i) {
                if (ends[i] >= 0) {
                    ::close(ends[i]);
                }
            }
        }
    } const pipeEnds{exitPipe};
    // Only the standard streams (and that pipe) pass to the child.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, kExitCodeDescriptor + 1);

    // Every child leads a process group of its own, so that terminating it
    // ends what it started too (CREATE_NEW_PROCESS_GROUP adds nothing).
    short const spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's pid its group id, which Terminate relies on when it signals the
    // negative pid.
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    posix_spawnattr_setflags(&settings.attributes, spawnFlags);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals would otherwise be inherited; the child starts with none blocked
    // and with default actions.
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    sigset_t all;
    sigfillset(&all);
    // The actions of these two cannot be changed.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);

    std::vector<std::string> hostArguments;
    for (std::wstring const& a : arguments) {
        hostArguments.push_back(Utf8FromWide(a));
    }
    std::vector<std::string> hostEnvironment =
        ChildEnvironment(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0, line, exitCodePipe,
                         imageName);
    // The pointers lead into hostArguments and hostEnvironment, which must stay unchanged until
    // the spawn returns. Both arrays end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : hostArguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : hostEnvironment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns its error and need not set errno.
    if (int const err = ::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(),
                                      envp.data());
        err != 0) {
        return Fail(SpawnError(err));
    }

    auto child = std::make_shared<ChildProcess>(pid, exitPipe[0]);
    // The read end now belongs to the child object; without this line PipeEnds would close it as
    // well.
    exitPipe[0] = -1;
    Remember(child);
    // The thread's own reference keeps the object alive until the child is reaped, even if the
    // caller closes both handles at once.
    std::thread([child] { child->Watch(); }).detach();

    HANDLE const process = kernel::InsertHandle(child, PROCESS_ALL_ACCESS,
                                                processAttributes != nullptr && processAttributes->bInheritHandle);
    HANDLE const thread = process == nullptr ? nullptr
                                             : kernel::InsertHandle(child->Thread(), THREAD_ALL_ACCESS,
                                                                    threadAttributes != nullptr &&
                                                                        threadAttributes->bInheritHandle);
    if (thread == nullptr) {
        // The child runs on; only our handles could not be made.
        if (process != nullptr) {
            CloseHandle(process);
        }
        return FALSE;
    }
    processInformation->hProcess = process;
    processInformation->hThread = thread;
    // The pid serves as process id and thread id; OpenProcess finds the child by it.
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode)
{
    if (exitCode == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::shared_ptr<kernel::Object> object = kernel::ReferenceHandle(process, PROCESS_QUERY_LIMITED_INFORMATION);
    // Either query right is enough. The second attempt is made only after a refusal, so an invalid
    // handle fails at once.
    if (!object && GetLastError() == ERROR_ACCESS_DENIED) {
        object = kernel::ReferenceHandle(process, PROCESS_QUERY_INFORMATION);
    }
    if (!object) {
        return FALSE;
    }
    if (auto* child = dynamic_cast<ChildProcess*>(object.get())) {
        *exitCode = child->ExitCode();
        return TRUE;
    }
    // The calling process is by definition still running.
    if (IsCurrentProcess(object.get())) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    // The handle is good but names some other kind of object.
    return Fail(ERROR_INVALID_HANDLE);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    std::shared_ptr<kernel::Object> const object = kernel::ReferenceHandle(process, PROCESS_TERMINATE);
    if (!object) {
        return FALSE;
    }
    if (auto* child = dynamic_cast<ChildProcess*>(object.get())) {
        DWORD const error = child->Terminate(exitCode);
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }
    if (IsCurrentProcess(object.get())) {
        // Ends at once, without the exit handlers and static destructors that ExitProcess runs.
        std::_Exit(static_cast<int>(exitCode));
    }
    return Fail(ERROR_INVALID_HANDLE);
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId)
{
    // The full query right includes the limited one, so a handle opened with it passes checks for
    // either.
    if (desiredAccess & PROCESS_QUERY_INFORMATION) {
        desiredAccess |= PROCESS_QUERY_LIMITED_INFORMATION;
    }
    if (processId == static_cast<DWORD>(::getpid())) {
        HANDLE handle = nullptr;
        // Turns the pseudo handle into a real one with the rights asked for.
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &handle, desiredAccess,
                             inheritHandle, 0)) {
            return nullptr;
        }
        return handle;
    }
    // To kill, pid 0 means the caller's whole group, so 0 must not reach the test below.
    if (processId != 0) {
        if (std::shared_ptr<ChildProcess> child = FindChild(static_cast<pid_t>(processId))) {
            DWORD const access = kernel::MapAccess(*child, desiredAccess);
            return kernel::InsertHandle(std::move(child), access, inheritHandle != FALSE);
        }
        // Signal 0 only asks whether the process exists, and EPERM also means that it does. A live
        // process that is not a known child is refused; an unused id is an invalid parameter.
        if (::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

DWORD GetProcessId(HANDLE process)
{
    // Asks for no particular right. A result of 0 means failure.
    std::shared_ptr<kernel::Object> const object = kernel::ReferenceHandle(process);
    if (!object) {
        return 0;
    }
    if (auto const* child = dynamic_cast<ChildProcess const*>(object.get())) {
        return static_cast<DWORD>(child->Pid());
    }
    if (IsCurrentProcess(object.get())) {
        return static_cast<DWORD>(::getpid());
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

void ExitProcess(UINT exitCode)
{
    // A parent of ours waits for the whole code on its pipe (CreateProcessW).
    if (char const* pipe = std::getenv(kExitCodePipeVariable)) {
        int descriptor = -1;
        unsigned long long inode = 0;
        struct stat st{};
        // Descriptor 3 may have been closed or reused since the start, so type and inode must
        // match before anything is written there.
        if (std::sscanf(pipe, "%d:%llu", &descriptor, &inode) == 2 && ::fstat(descriptor, &st) == 0 &&
            S_ISFIFO(st.st_mode) && st.st_ino == inode) {
            std::uint32_t const code = exitCode;
            // A failed write is let pass: the parent then falls back to the low byte.
            [[maybe_unused]] ssize_t const n = ::write(descriptor, &code, sizeof code);
        }
    }
    // Runs exit handlers and flushes streams; the host passes on only the low 8 bits.
    std::exit(static_cast<int>(exitCode));
}
