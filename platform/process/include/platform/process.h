#pragma once
// Processes: CreateProcessW starts a host program (posix_spawn, no shell in
// between) and gives back a process handle that is a kernel waitable object:
// WaitForSingleObject on it returns when the process has ended, and
// GetExitCodeProcess says STILL_ACTIVE (259) until then.
//
// Finding the program. The application name, when given, is the program;
// otherwise the first argument of the command line is. A Windows path ("C:\x",
// "\x", anything with a backslash) is translated below the machine root; a
// path starting with "/" is a host path. A name that does not exist is tried
// with ".exe" added when it has no extension, and without its ".exe" when it
// has one (host programs have none). A bare name is looked for in the
// program's own folder, the current folder, C:\Windows\System32 and the
// folders of the host PATH; an unquoted name with spaces is taken up to its
// first space. Not found: ERROR_FILE_NOT_FOUND (2) (ERROR_PATH_NOT_FOUND for a
// missing folder); not runnable: ERROR_ACCESS_DENIED (5); not a program:
// ERROR_BAD_EXE_FORMAT (193).
//
// The child gets the command line's arguments (split as in command_line.h)
// as its argv, the exact command line for its own GetCommandLineW, the
// environment block given (CREATE_UNICODE_ENVIRONMENT for a wide one, else in
// the ANSI code page) or the environment of environment.h, and the current
// folder given (which must exist: ERROR_DIRECTORY, 267) or ours. It inherits
// the standard streams; STARTF_USESTDHANDLES with handles is not offered
// (ERROR_NOT_SUPPORTED), with null handles it gives the child /dev/null.
// CREATE_SUSPENDED and the debug flags are refused (ERROR_NOT_SUPPORTED).
// Every child leads a new process group (CREATE_NEW_PROCESS_GROUP is what
// happens anyway); the priority, console and window flags change nothing
// here. Handles are not inherited.
//
// Exit codes are what the host keeps: the low 8 bits of the code a program
// exits with, except that a child which ends through ExitProcess hands its
// parent all 32 bits (3010, an HRESULT) through a pipe of its own. TerminateProcess ends the process and every process of its
// group, so what it started ends with it, as in a job; the process has the
// code given there. One that a signal ended has STATUS_ACCESS_VIOLATION
// (SIGSEGV, SIGBUS), STATUS_ILLEGAL_INSTRUCTION (SIGILL),
// STATUS_FLOAT_DIVIDE_BY_ZERO (SIGFPE), 3 (SIGABRT, as abort() gives on
// Windows), STATUS_CONTROL_C_EXIT (SIGINT, SIGTERM, SIGHUP) or 0xC0000000 plus
// the signal number.
//
// The thread handle of PROCESS_INFORMATION names the child's first thread:
// it is waitable and signalled when the process ends; its id is the
// process id, as on Linux.

#include "platform/access_rights.h"
#include "platform/security_attributes.h"
#include "platform/threads.h"
#include "platform/types.h"

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_VM_WRITE = 0x0020;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;

inline constexpr DWORD STATUS_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr DWORD STATUS_CONTROL_C_EXIT = 0xC000013A;

struct STARTUPINFOW {
    DWORD cb;
    wchar_t* lpReserved;
    wchar_t* lpDesktop;
    wchar_t* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The command line may be changed by the call on Windows, so it is not const;
// here it is only read. Handles in the information are opened with all access.
BOOL CreateProcessW(wchar_t const* applicationName, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, wchar_t const* currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// Needs PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
// Needs PROCESS_TERMINATE. The end comes asynchronously, as on Windows: wait
// on the handle for it. A process that has ended already fails with
// ERROR_ACCESS_DENIED. The current process ends at once with the code.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// This process, and the children this process started while one of their
// handles or their run lasts. Another live process fails with
// ERROR_ACCESS_DENIED, an id that names none with ERROR_INVALID_PARAMETER.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// 0 with ERROR_INVALID_HANDLE for a handle that names no process.
DWORD GetProcessId(HANDLE process);
// Runs the exit handlers (as DLL detach would) and ends the process.
[[noreturn]] void ExitProcess(UINT exitCode);
