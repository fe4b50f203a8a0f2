// The agent's kernel object holders: handle, event, file, critical section,
// thread and process.

#include <cstring>
#include <utility>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/input_idle.h"
#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/sync.h"
#include "platform/thread_control.h"
#include "platform/threads.h"
#include "platform/wait.h"
#include "vtbase/buffer.h"
#include "vtbase/security_attributes.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_critical_section.h"
#include "vtbase/win32_event.h"
#include "vtbase/win32_file.h"
#include "vtbase/win32_handle.h"
#include "vtbase/win32_process.h"
#include "vtbase/win32_thread.h"

namespace VtBase {

namespace {

// The place the raised errors name.
constexpr wchar_t kSourceFile[] = L"Win32Objects.cpp";

// Holds a critical section for a scope, also when the scope unwinds (a
// terminated thread's wait unwinds its stack).
class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION* section) : m_section(section) { EnterCriticalSection(m_section); }
    ~SectionLock() { LeaveCriticalSection(m_section); }
    SectionLock(SectionLock const&) = delete;
    SectionLock& operator=(SectionLock const&) = delete;

private:
    CRITICAL_SECTION* m_section;
};

constexpr DWORD kStartupInfoSize = sizeof(STARTUPINFOW);
static_assert(kStartupInfoSize == 104, "STARTUPINFOW is 104 bytes on 64-bit Windows");

} // namespace

// ---- CWin32Handle

CWin32Handle::CWin32Handle(HANDLE handle) : m_handle(handle), m_owned(true) {}

CWin32Handle::~CWin32Handle()
{
    if (m_handle != INVALID_HANDLE_VALUE && m_owned) {
        ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
}

void CWin32Handle::Attach(HANDLE handle)
{
    Close();
    m_handle = handle;
}

HANDLE CWin32Handle::Detach()
{
    HANDLE const handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return handle;
}

CWin32Handle::operator HANDLE() const { return m_handle; }

HANDLE CWin32Handle::GetHandle() const { return m_handle; }

bool CWin32Handle::IsValid() const { return m_handle != INVALID_HANDLE_VALUE; }

CWin32Handle::operator bool() const { return IsValid(); }

void CWin32Handle::Close()
{
    if (m_handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
}

void CWin32Handle::Reserved() {}

// ---- CWin32Event

CWin32Event::CWin32Event(bool manualReset) : CWin32Handle(nullptr), m_manualReset(manualReset) {}

CWin32Event::~CWin32Event()
{
    if (m_handle == nullptr)
        m_handle = INVALID_HANDLE_VALUE;
}

// An event without a handle holds null, also after giving its handle away.
HANDLE CWin32Event::Detach()
{
    HANDLE const handle = m_handle;
    m_handle = nullptr;
    return handle;
}

bool CWin32Event::IsValid() const { return m_handle != nullptr; }

void CWin32Event::Close()
{
    if (IsValid()) {
        ::CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

DWORD CWin32Event::Reset()
{
    BOOL const done = ResetEvent(m_handle);
    return done ? static_cast<DWORD>(done) : GetLastError();
}

DWORD CWin32Event::Create(bool initialState, wchar_t const* name, LPSECURITY_ATTRIBUTES attributes)
{
    Close();
    // An event of that name that exists already is opened and shared; the
    // call's ERROR_ALREADY_EXISTS stays the last error for whoever asks.
    HANDLE const handle = CreateEventW(attributes, m_manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, name);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    m_handle = handle;
    m_name = name ? name : L"";
    return ERROR_SUCCESS;
}

void CWin32Event::Create_Ex(bool initialState, wchar_t const* name, LPSECURITY_ATTRIBUTES attributes)
{
    Close();
    if (DWORD const code = Create(initialState, name, attributes); code != ERROR_SUCCESS)
        ThrowError(code, kSourceFile, __LINE__, L"VtBase::CWin32Event::Create_Ex");
}

DWORD CWin32Event::Open(wchar_t const* name, DWORD desiredAccess)
{
    Close();
    HANDLE const handle = OpenEventW(desiredAccess, FALSE, name);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    m_handle = handle;
    m_name = name ? name : L"";
    return ERROR_SUCCESS;
}

DWORD CWin32Event::Set() { return SetEvent(m_handle) ? ERROR_SUCCESS : GetLastError(); }

DWORD CWin32Event::Wait(DWORD milliseconds) { return WaitForSingleObject(m_handle, milliseconds); }

// ---- CWin32File

CWin32File::CWin32File(HANDLE handle) : CWin32Handle(handle) {}

DWORD CWin32File::Open(wchar_t const* path, DWORD desiredAccess, DWORD creationDisposition, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES attributes, DWORD flagsAndAttributes, HANDLE templateFile)
{
    Close();
    m_name = path ? path : L"";
    m_handle =
        CreateFileW(path, desiredAccess, shareMode, attributes, creationDisposition, flagsAndAttributes, templateFile);
    return IsValid() ? ERROR_SUCCESS : GetLastError();
}

void CWin32File::Open_Ex(wchar_t const* path, DWORD desiredAccess, DWORD creationDisposition, DWORD shareMode,
                         LPSECURITY_ATTRIBUTES attributes, DWORD flagsAndAttributes, HANDLE templateFile)
{
    if (DWORD const code =
            Open(path, desiredAccess, creationDisposition, shareMode, attributes, flagsAndAttributes, templateFile);
        code != ERROR_SUCCESS)
        ThrowError(code, kSourceFile, __LINE__, L"VtBase::CWin32File::Open_Ex");
}

DWORD CWin32File::Write(void const* data, DWORD size)
{
    DWORD written = 0;
    if (!WriteFile(m_handle, data, size, &written, nullptr))
        return GetLastError();
    // A device may take fewer bytes than given and still report success; the
    // rest would be lost without a word.
    if (written != size) {
        SetLastError(ERROR_WRITE_FAULT);
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

void CWin32File::Write_Ex(void const* data, DWORD size)
{
    if (DWORD const code = Write(data, size); code != ERROR_SUCCESS)
        ThrowError(code, kSourceFile, __LINE__, L"VtBase::CWin32File::Write_Ex");
}

// ---- CWin32CriticalSection

CWin32CriticalSection::CWin32CriticalSection()
{
    try {
        InitializeCriticalSection(&m_section);
    } VELIX_CATCH_ALL {
    }
}

CWin32CriticalSection::~CWin32CriticalSection() { DeleteCriticalSection(&m_section); }

// ---- CWin32Thread

CWin32Thread::CWin32Thread() : m_stopEvent(true) { m_stopEvent.Create(false, nullptr, nullptr); }

CWin32Thread::~CWin32Thread()
{
    m_stopEvent.Set();
    if (WaitToEnd(INFINITE) != 0)
        Terminate(1);
    {
        SectionLock lock(m_lock);
        m_parameter = nullptr;
    }
    // A failed start left null, which is no handle to close.
    if (m_handle == nullptr)
        m_handle = INVALID_HANDLE_VALUE;
}

// A failed start leaves null, which names no thread either.
bool CWin32Thread::IsValid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }

DWORD CWin32Thread::Entry(void* self) { return static_cast<CWin32Thread*>(self)->ThreadMain(); }

bool CWin32Thread::Create(void* parameter, bool suspended, LPSECURITY_ATTRIBUTES attributes)
{
    SectionLock lock(m_lock);
    if (IsValid())
        ::CloseHandle(m_handle);
    m_suspended = suspended;
    m_parameter = parameter;
    m_handle = CreateThread(attributes, 0, &Entry, this, suspended ? CREATE_SUSPENDED : 0, &m_threadId);
    if (m_handle == nullptr) {
        m_parameter = nullptr;
        m_suspended = false;
        return false;
    }
    m_stopEvent.Reset();
    return true;
}

void CWin32Thread::Stop(DWORD milliseconds)
{
    m_stopEvent.Set();
    if (WaitToEnd(milliseconds) != 0)
        Terminate(1);
    SectionLock lock(m_lock);
    m_parameter = nullptr;
}

DWORD CWin32Thread::Terminate(DWORD milliseconds)
{
    if (!IsValid())
        return 0;
    DWORD const waited = WaitForSingleObject(m_handle, milliseconds);
    if (waited == WAIT_OBJECT_0)
        return waited;
    BOOL const terminated = TerminateThread(m_handle, 0);
    // The terminated thread unwinds its stack (through this object's lock
    // among others) before it ends; the object must outlive that.
    if (terminated)
        WaitForSingleObject(m_handle, INFINITE);
    return static_cast<DWORD>(terminated);
}

DWORD CWin32Thread::Suspend()
{
    DWORD const previous = SuspendThread(m_handle);
    if (previous != 0xFFFFFFFFu)
        m_suspended = true;
    return previous;
}

DWORD CWin32Thread::Resume()
{
    if (!m_suspended)
        return 0;
    DWORD const previous = ResumeThread(m_handle);
    // Held no longer once the count was down to its last suspension.
    if (previous != 0xFFFFFFFFu && previous <= 1)
        m_suspended = false;
    return previous;
}

int CWin32Thread::GetPriority() { return GetThreadPriority(m_handle); }

BOOL CWin32Thread::SetPriority(int priority) { return SetThreadPriority(m_handle, priority); }

bool CWin32Thread::IsStopRequested()
{
    // The handle is read under the lock: Create stores it while the new
    // thread may already be asking.
    SectionLock lock(m_lock);
    if (m_handle == nullptr)
        return true;
    return m_stopEvent.Wait(2) == WAIT_OBJECT_0;
}

void* CWin32Thread::GetParameter()
{
    SectionLock lock(m_lock);
    return m_parameter;
}

namespace {

// Handles the calling thread's messages until the thread ends, the time runs
// out without a new message, or a WM_QUIT arrives (then quit is set and the
// quit request is put back for the caller's own loop).
void PumpWhileWaiting(HANDLE thread, DWORD milliseconds, bool& quit)
{
    quit = false;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(message.wParam));
                quit = true;
                return;
            }
            DispatchMessageW(&message);
        }
        if (MsgWaitForMultipleObjects(1, &thread, FALSE, milliseconds, QS_ALLINPUT) != WAIT_OBJECT_0 + 1)
            return;
    }
}

DWORD ExitCodeOf(HANDLE thread)
{
    DWORD code = STILL_ACTIVE;
    if (!GetExitCodeThread(thread, &code))
        return STILL_ACTIVE;
    return code;
}

} // namespace

DWORD CWin32Thread::Wait(bool pumpMessages, DWORD milliseconds)
{
    if (!IsValid())
        return 0;
    if (!pumpMessages)
        return WaitForSingleObject(m_handle, milliseconds);
    bool quit = false;
    PumpWhileWaiting(m_handle, milliseconds, quit);
    if (quit)
        return 0;
    return ExitCodeOf(m_handle);
}

// A WM_QUIT must not make the owner take a running thread for ended: the
// waiting goes on, without the messages.
DWORD CWin32Thread::WaitToEnd(DWORD milliseconds)
{
    if (!IsValid())
        return 0;
    bool quit = false;
    PumpWhileWaiting(m_handle, milliseconds, quit);
    if (quit)
        WaitForSingleObject(m_handle, milliseconds);
    return ExitCodeOf(m_handle);
}

// ---- CSecurityAttributes

CSecurityAttributes::CSecurityAttributes() : m_record{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE} {}

CSecurityAttributes::CSecurityAttributes(CSecurityAttributes const& other)
    : m_record(other.m_record), m_descriptor(other.m_descriptor)
{
    Point();
}

CSecurityAttributes& CSecurityAttributes::operator=(CSecurityAttributes const& other)
{
    if (this != &other) {
        m_record = other.m_record;
        m_descriptor = other.m_descriptor;
        Point();
    }
    return *this;
}

void CSecurityAttributes::Set(std::vector<unsigned char> descriptor, bool inheritHandle)
{
    m_descriptor = std::move(descriptor);
    m_record.bInheritHandle = inheritHandle ? TRUE : FALSE;
    Point();
}

void CSecurityAttributes::Point()
{
    m_record.nLength = sizeof(SECURITY_ATTRIBUTES);
    m_record.lpSecurityDescriptor = m_descriptor.empty() ? nullptr : m_descriptor.data();
}

// ---- CWin32Process

CWin32Process::CWin32Process() : m_startupInfo{}, m_processInformation{}, m_exitCode(0xFFFFFFFFu)
{
    m_startupInfo.cb = kStartupInfoSize;
}

DWORD CWin32Process::Create(wchar_t const* application, wchar_t const* arguments, bool waitForInputIdle,
                            DWORD creationFlags, BOOL inheritHandles, void* environment)
{
    // Each start has its own command line; one kept from an earlier start
    // would run the program with both.
    std::wstring commandLine;
    if (application) {
        commandLine += L'"';
        commandLine += application;
        commandLine += L"\" ";
    }
    if (arguments)
        commandLine += arguments;
    m_commandLine = commandLine;

    CBuffer<wchar_t> writable(static_cast<DWORD>(m_commandLine.size() + 1));
    std::wmemcpy(writable.Data(), m_commandLine.c_str(), m_commandLine.size());
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(application, writable.Data(), m_security.Record(), nullptr, inheritHandles, creationFlags,
                        environment, m_currentDirectory.empty() ? nullptr : m_currentDirectory.c_str(),
                        &m_startupInfo, &started))
        return GetLastError();

    m_processInformation = started;
    Attach(started.hProcess);
    ::CloseHandle(started.hThread);
    m_exitCode = STILL_ACTIVE;
    if (waitForInputIdle && WaitForInputIdle(m_handle, INFINITE) == WAIT_FAILED) {
        // A program without windows has no input to be idle for: it is started.
        DWORD const code = GetLastError();
        if (code != ERROR_NOT_GUI_PROCESS)
            return code;
    }
    return ERROR_SUCCESS;
}

void CWin32Process::Create_Ex(wchar_t const* application, wchar_t const* arguments, bool waitForInputIdle,
                              DWORD creationFlags, BOOL inheritHandles, void* environment)
{
    if (DWORD const code = Create(application, arguments, waitForInputIdle, creationFlags, inheritHandles, environment);
        code != ERROR_SUCCESS)
        ThrowError(code, kSourceFile, __LINE__, L"VtBase::CWin32Process::Create_Ex");
}

void CWin32Process::Reserved2() {}

void CWin32Process::SetStartupInfo(STARTUPINFOW const& startupInfo)
{
    std::memcpy(&m_startupInfo, &startupInfo, kStartupInfoSize);
}

std::wstring CWin32Process::GetCurrentDirectory() { return m_currentDirectory; }

void CWin32Process::SetCurrentDirectory(std::wstring directory) { m_currentDirectory = std::move(directory); }

void CWin32Process::SetSecurityAttributes(CSecurityAttributes const& attributes) { m_security = attributes; }

void CWin32Process::GetSecurityAttributes(CSecurityAttributes& attributes) { attributes = m_security; }

BOOL CWin32Process::Terminate(DWORD exitCode)
{
    m_exitCode = exitCode;
    return TerminateProcess(m_handle, exitCode);
}

DWORD CWin32Process::WaitFor(DWORD milliseconds)
{
    if (!IsValid())
        return 0;
    DWORD const waited = WaitForSingleObject(m_handle, milliseconds);
    if (waited == WAIT_OBJECT_0)
        GetExitCodeProcess(m_handle, &m_exitCode);
    return waited;
}

void CWin32Process::WaitFor_Ex(DWORD milliseconds)
{
    if (DWORD const waited = WaitFor(milliseconds); waited != 0)
        ThrowError(waited, kSourceFile, __LINE__, L"VtBase::CWin32Process::WaitFor_Ex");
}

DWORD CWin32Process::GetExitCode() { return m_exitCode; }

} // namespace VtBase
