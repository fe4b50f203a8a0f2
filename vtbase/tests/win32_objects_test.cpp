#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/io_object.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/message_queue.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "vtbase/vt_error.h"
#include "vtbase/win32_event.h"
#include "vtbase/win32_file.h"
#include "vtbase/win32_process.h"
#include "vtbase/win32_thread.h"

namespace {

using VtBase::CVtError;
using VtBase::CWin32Event;
using VtBase::CWin32File;
using VtBase::CWin32Handle;
using VtBase::CWin32Process;
using VtBase::CWin32Thread;

template <class Call>
CVtError Raised(Call const& call)
{
    try {
        call();
    } catch (CVtError const& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was raised";
    return CVtError(0, L"", 0, L"");
}

void ExpectRaised(CVtError const& error, DWORD code, wchar_t const* function)
{
    EXPECT_EQ(error.Code(), code);
    EXPECT_EQ(error.Value(L"Function"), function);
    EXPECT_EQ(error.Value(L"File"), L"Win32Objects.cpp");
    EXPECT_FALSE(error.Value(L"Line").empty());
}

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Whether the handle still names an open object.
bool IsOpen(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(Win32Handle, DetachLeavesTheHandleOpenAndAttachClosesTheOldOne)
{
    HANDLE const first = NewEvent();
    HANDLE const second = NewEvent();
    {
        CWin32Handle holder(first);
        EXPECT_TRUE(holder.IsValid());
        EXPECT_TRUE(static_cast<bool>(holder));
        EXPECT_EQ(static_cast<HANDLE>(holder), first);
        holder.Attach(second);
        EXPECT_FALSE(IsOpen(first)) << "closed by Attach";
        EXPECT_EQ(holder.Detach(), second);
        EXPECT_FALSE(holder.IsValid());
        EXPECT_EQ(holder.GetHandle(), INVALID_HANDLE_VALUE);
    }
    EXPECT_TRUE(IsOpen(second)) << "a detached handle outlives its holder";
    CloseHandle(second);

    HANDLE const third = NewEvent();
    {
        CWin32Handle holder(third);
    }
    EXPECT_FALSE(IsOpen(third)) << "closed with its holder";
}

TEST(Win32Event, SetResetAndWait)
{
    CWin32Event event(true);
    EXPECT_FALSE(event.IsValid());
    EXPECT_EQ(event.GetHandle(), nullptr) << "an event without a handle holds null";
    EXPECT_EQ(event.Reset(), ERROR_INVALID_HANDLE);

    ASSERT_EQ(event.Create(false, nullptr, nullptr), 0u);
    EXPECT_TRUE(event.IsManualReset());
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(event.Set(), 0u);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0) << "manual reset";
    EXPECT_EQ(event.Reset(), 1u) << "the call's own success value";
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);

    HANDLE const given = event.Detach();
    EXPECT_FALSE(event.IsValid()) << "null again, not the invalid value";
    CloseHandle(given);

    CWin32Event automatic(false);
    ASSERT_EQ(automatic.Create(true, nullptr, nullptr), 0u);
    EXPECT_EQ(automatic.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(automatic.Wait(0), WAIT_TIMEOUT);
}

TEST(Win32Event, CreatingANamedEventThatExistsOpensIt)
{
    std::wstring const name = L"Local\\VtBaseEventTest" + std::to_wstring(GetCurrentProcessId());
    CWin32Event owner(true);
    SetLastError(ERROR_INVALID_FUNCTION);
    ASSERT_EQ(owner.Create(false, name.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "made, not found";
    EXPECT_EQ(owner.GetName(), name);

    // A second creator (a client waiting for the owner, say) shares the event;
    // the system's word that it existed stays readable.
    CWin32Event second(true);
    ASSERT_EQ(second.Create(true, name.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(second.IsValid());
    EXPECT_EQ(second.GetName(), name);
    EXPECT_EQ(owner.Wait(0), WAIT_TIMEOUT) << "the existing event keeps its state";
    EXPECT_EQ(second.Set(), 0u);
    EXPECT_EQ(owner.Wait(0), WAIT_OBJECT_0) << "one event shared";
    EXPECT_EQ(owner.Reset(), 1u);

    CWin32Event third(true);
    third.Create_Ex(false, name.c_str(), nullptr); // raises nothing
    EXPECT_TRUE(third.IsValid());

    CWin32Event client(true);
    ASSERT_EQ(client.Open(name.c_str(), EVENT_MODIFY_STATE | SYNCHRONIZE), 0u);
    EXPECT_EQ(client.GetName(), name);
    EXPECT_EQ(client.Set(), 0u);
    EXPECT_EQ(third.Wait(0), WAIT_OBJECT_0);

    owner.Close();
    second.Close();
    third.Close();
    client.Close();
    CWin32Event missing(true);
    EXPECT_EQ(missing.Open(name.c_str(), SYNCHRONIZE), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.IsValid());
    SetLastError(ERROR_INVALID_FUNCTION);
    EXPECT_EQ(missing.Create(false, name.c_str(), nullptr), 0u) << "free again once its handles are closed";
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST(Win32Event, ANameThatAnotherKindOfObjectHoldsFails)
{
    std::wstring const name = L"Local\\VtBaseEventMutex" + std::to_wstring(GetCurrentProcessId());
    HANDLE const mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    CWin32Event event(true);
    EXPECT_EQ(event.Create(false, name.c_str(), nullptr), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(event.IsValid());
    EXPECT_EQ(event.GetHandle(), nullptr);
    ExpectRaised(Raised([&] { event.Create_Ex(false, name.c_str(), nullptr); }), ERROR_INVALID_HANDLE,
                 L"VtBase::CWin32Event::Create_Ex");
    CloseHandle(mutex);
}

class Win32Files : public ::testing::Test {
protected:
    std::wstring At(std::wstring const& name) const { return L"C:\\" + name; }
    platform::ScopedMachineRoot m_root;
};

TEST_F(Win32Files, OpenWriteAndTheirCodes)
{
    CWin32File file;
    ASSERT_EQ(file.Open(At(L"data.bin").c_str(), GENERIC_WRITE, CREATE_ALWAYS, 0, nullptr, FILE_ATTRIBUTE_NORMAL,
                        nullptr),
              0u);
    EXPECT_EQ(file.GetName(), At(L"data.bin"));
    EXPECT_EQ(file.Write("abc", 3), 0u);
    file.Write_Ex("def", 3);
    EXPECT_EQ(file.Write(nullptr, 0), 0u);
    ASSERT_EQ(file.Open(At(L"data.bin").c_str(), GENERIC_WRITE, CREATE_ALWAYS, 0, nullptr, FILE_ATTRIBUTE_NORMAL,
                        nullptr),
              0u)
        << "CREATE_ALWAYS over an existing file succeeds";
    file.Close();

    CWin32File reader;
    ASSERT_EQ(reader.Open(At(L"data.bin").c_str(), GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ, nullptr,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              0u);
    EXPECT_EQ(reader.Write("x", 1), ERROR_ACCESS_DENIED) << "a handle opened for reading";
    ExpectRaised(Raised([&] { reader.Write_Ex("x", 1); }), ERROR_ACCESS_DENIED, L"VtBase::CWin32File::Write_Ex");

    CWin32File missing;
    EXPECT_EQ(missing.Open(At(L"missing.bin").c_str(), GENERIC_READ, OPEN_EXISTING, 0, nullptr, 0, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(missing.GetName(), At(L"missing.bin")) << "the path is kept also when the open fails";
    ExpectRaised(Raised([&] { missing.Open_Ex(At(L"no\\such.bin").c_str(), GENERIC_READ, OPEN_EXISTING, 0, nullptr,
                                              0, nullptr); }),
                 ERROR_PATH_NOT_FOUND, L"VtBase::CWin32File::Open_Ex");
}

// A pipe device in non-blocking mode, as a named pipe in no-wait mode is on
// Windows: one write takes what the pipe has room for and reports success.
class NonBlockingPipe final : public platform::IoObject {
public:
    NonBlockingPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            m_read = fds[0];
            m_write = fds[1];
        }
    }
    ~NonBlockingPipe() override
    {
        ::close(m_read);
        ::close(m_write);
    }
    DWORD Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        ssize_t const n = ::read(m_read, buffer, size);
        done = n > 0 ? static_cast<DWORD>(n) : 0;
        return n >= 0 ? ERROR_SUCCESS : platform::Win32FromErrno(errno);
    }
    DWORD Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const*) override
    {
        ssize_t const n = ::write(m_write, data, size);
        done = n > 0 ? static_cast<DWORD>(n) : 0;
        return n >= 0 ? ERROR_SUCCESS : platform::Win32FromErrno(errno);
    }
    DWORD FileType() const override { return FILE_TYPE_PIPE; }

private:
    int m_read = -1;
    int m_write = -1;
};

TEST(Win32File, AShortWriteIsReported)
{
    CWin32File pipe(platform::kernel::InsertHandle(std::make_shared<NonBlockingPipe>(),
                                                   FILE_READ_DATA | FILE_WRITE_DATA, false));
    ASSERT_TRUE(pipe.IsValid());
    std::vector<char> const block(1 << 20, 'x'); // more than any pipe holds
    EXPECT_EQ(pipe.Write("ok", 2), 0u);
    EXPECT_EQ(pipe.Write(block.data(), static_cast<DWORD>(block.size())), ERROR_WRITE_FAULT);
    char drained[4096];
    DWORD got = 0;
    while (ReadFile(pipe, drained, sizeof drained, &got, nullptr) && got != 0) {
    }
    ExpectRaised(Raised([&] { pipe.Write_Ex(block.data(), static_cast<DWORD>(block.size())); }), ERROR_WRITE_FAULT,
                 L"VtBase::CWin32File::Write_Ex");
}

// A thread whose body the test chooses.
class TestThread : public CWin32Thread {
public:
    enum class Body { UntilStopped, Ignoring, Returning7 };
    explicit TestThread(Body body) : m_body(body), m_started(NewEvent()), m_never(NewEvent()) {}
    ~TestThread() override
    {
        Stop(INFINITE);
        CloseHandle(m_started);
        CloseHandle(m_never);
    }

    DWORD ThreadMain() override
    {
        parameterSeen = GetParameter();
        SetEvent(m_started);
        switch (m_body) {
        case Body::UntilStopped:
            while (!IsStopRequested()) {
            }
            ended = true;
            return 0;
        case Body::Ignoring:
            // Only a termination ends this wait.
            WaitForSingleObject(m_never, INFINITE);
            return 5;
        case Body::Returning7:
            return 7;
        }
        return 1;
    }

    HANDLE Started() const { return m_started; }
    using CWin32Thread::GetParameter;

    std::atomic<void*> parameterSeen{nullptr};
    std::atomic<bool> ended{false};

private:
    Body const m_body;
    HANDLE const m_started;
    HANDLE const m_never;
};

DWORD ExitCode(HANDLE thread)
{
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

TEST(Win32Thread, StopsABodyThatPollsTheStopRequest)
{
    int value = 0;
    TestThread thread(TestThread::Body::UntilStopped);
    EXPECT_FALSE(thread.IsStopRequested()) << "no thread yet, and no request";
    ASSERT_TRUE(thread.Create(&value, false, nullptr));
    ASSERT_EQ(WaitForSingleObject(thread.Started(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(thread.parameterSeen.load(), &value);
    EXPECT_NE(thread.GetThreadId(), 0u);
    thread.Stop(INFINITE);
    EXPECT_TRUE(thread.ended) << "ended by itself, not terminated";
    EXPECT_EQ(ExitCode(thread), 0u);
    EXPECT_EQ(thread.GetParameter(), nullptr) << "cleared by Stop";
    EXPECT_TRUE(thread.IsStopRequested()) << "the request stays until the next start";

    ASSERT_TRUE(thread.Create(nullptr, false, nullptr));
    ASSERT_EQ(WaitForSingleObject(thread.Started(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(thread.Wait(false, 0), WAIT_TIMEOUT) << "a new start resets the request";
}

TEST(Win32Thread, OneStillRunningAtTheEndOfTheTimeIsTerminatedWithZero)
{
    TestThread thread(TestThread::Body::Ignoring);
    ASSERT_TRUE(thread.Create(nullptr, false, nullptr));
    ASSERT_EQ(WaitForSingleObject(thread.Started(), INFINITE), WAIT_OBJECT_0);
    thread.Stop(10);
    EXPECT_EQ(thread.Wait(false, 0), WAIT_OBJECT_0) << "ended when Stop returns";
    EXPECT_EQ(ExitCode(thread), 0u);
}

TEST(Win32Thread, OneThatEndedIsNotTerminated)
{
    TestThread thread(TestThread::Body::Returning7);
    ASSERT_TRUE(thread.Create(nullptr, false, nullptr));
    EXPECT_EQ(thread.Wait(true, INFINITE), 7u) << "the exit code, after pumping";
    thread.Stop(INFINITE);
    EXPECT_EQ(ExitCode(thread), 7u);
    EXPECT_EQ(thread.Terminate(0), 0u);
}

TEST(Win32Thread, WithoutAThreadStopIsAskedAndNothingIsWaitedFor)
{
    TestThread thread(TestThread::Body::UntilStopped);
    EXPECT_EQ(thread.Wait(true, INFINITE), 0u);
    EXPECT_EQ(thread.Terminate(INFINITE), 0u);
    // The state a failed start leaves: no thread could be made.
    thread.Attach(nullptr);
    EXPECT_FALSE(thread.IsValid());
    EXPECT_TRUE(thread.IsStopRequested());
}

TEST(Win32Thread, ACreatedSuspendedThreadRunsOnResume)
{
    TestThread thread(TestThread::Body::UntilStopped);
    ASSERT_TRUE(thread.Create(nullptr, true, nullptr));
    EXPECT_EQ(WaitForSingleObject(thread.Started(), 10), WAIT_TIMEOUT) << "held before its body";
    EXPECT_EQ(thread.Resume(), 1u);
    EXPECT_EQ(WaitForSingleObject(thread.Started(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(thread.Resume(), 0u) << "a running thread is not resumed";
    EXPECT_EQ(thread.Suspend(), 0u);
    EXPECT_EQ(thread.Resume(), 1u) << "suspended through the object, resumed through it";
    EXPECT_EQ(thread.SetPriority(THREAD_PRIORITY_BELOW_NORMAL), TRUE);
    EXPECT_EQ(thread.GetPriority(), THREAD_PRIORITY_BELOW_NORMAL);
}

TEST(Win32Thread, WaitingHandlesTheCallersMessagesAndLeavesAQuitForItsLoop)
{
    TestThread thread(TestThread::Body::UntilStopped);
    ASSERT_TRUE(thread.Create(nullptr, false, nullptr));
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    EXPECT_EQ(thread.Wait(true, 10), STILL_ACTIVE) << "the time ran out";
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) << "the message was handled";

    PostQuitMessage(3);
    EXPECT_EQ(thread.Wait(true, INFINITE), 0u) << "a quit ends the wait";
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.message, WM_QUIT) << "and is left for the caller's loop";
    EXPECT_EQ(message.wParam, 3u);

    // Stopping with the quit still there waits for the thread all the same.
    thread.Stop(INFINITE);
    EXPECT_TRUE(thread.ended);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
}

class Win32Processes : public ::testing::Test {
protected:
    platform::ScopedMachineRoot m_root;
};

TEST_F(Win32Processes, StartWaitAndExitCode)
{
    CWin32Process process;
    EXPECT_EQ(process.WaitFor(INFINITE), 0u) << "never started: nothing to wait for";
    EXPECT_EQ(process.GetExitCode(), 0xFFFFFFFFu);

    ASSERT_EQ(process.Create(L"/bin/sh", L"-c \"exit 7\"", false, 0, FALSE, nullptr), 0u);
    EXPECT_EQ(process.GetCommandLine(), L"\"/bin/sh\" -c \"exit 7\"");
    EXPECT_TRUE(process.IsValid());
    EXPECT_EQ(process.GetExitCode(), STILL_ACTIVE);
    EXPECT_EQ(process.WaitFor(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(process.GetExitCode(), 7u);
}

TEST_F(Win32Processes, ASecondStartRunsItsOwnCommandLineOnly)
{
    // The shell's exit code is the number of arguments it was given after
    // the script's name: 0 for one command line, more for two in a row.
    CWin32Process process;
    for (int start = 0; start < 2; ++start) {
        ASSERT_EQ(process.Create(L"/bin/sh", L"-c \"exit $#\" name", false, 0, FALSE, nullptr), 0u);
        EXPECT_EQ(process.GetCommandLine(), L"\"/bin/sh\" -c \"exit $#\" name");
        ASSERT_EQ(process.WaitFor(INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(process.GetExitCode(), 0u) << "start " << start;
    }
}

TEST_F(Win32Processes, WaitingForInputIdleOfAProgramWithoutWindows)
{
    CWin32Process process;
    ASSERT_EQ(process.Create(nullptr, L"/bin/sh -c \"exit 0\"", true, 0, FALSE, nullptr), 0u);
    EXPECT_EQ(process.GetCommandLine(), L"/bin/sh -c \"exit 0\"");
    EXPECT_EQ(process.WaitFor(INFINITE), WAIT_OBJECT_0);
}

TEST_F(Win32Processes, TimeOutsAndTermination)
{
    CWin32Process process;
    ASSERT_EQ(process.Create(L"/bin/sleep", L"30", false, 0, FALSE, nullptr), 0u);
    ExpectRaised(Raised([&] { process.WaitFor_Ex(5); }), WAIT_TIMEOUT, L"VtBase::CWin32Process::WaitFor_Ex");
    EXPECT_EQ(process.Terminate(9), TRUE);
    EXPECT_EQ(process.GetExitCode(), 9u);
    process.WaitFor_Ex(INFINITE);
    EXPECT_EQ(process.GetExitCode(), 9u);
}

TEST_F(Win32Processes, FailedStartsLeaveTheObjectAsItWas)
{
    CWin32Process process;
    EXPECT_EQ(process.Create(L"C:\\missing\\tool.exe", nullptr, false, 0, FALSE, nullptr), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(process.IsValid());
    EXPECT_EQ(process.GetExitCode(), 0xFFFFFFFFu);
    ExpectRaised(Raised([&] { process.Create_Ex(L"C:\\tool.exe", nullptr, false, 0, FALSE, nullptr); }),
                 ERROR_FILE_NOT_FOUND, L"VtBase::CWin32Process::Create_Ex");

    process.SetCurrentDirectory(L"C:\\Not There");
    EXPECT_EQ(process.GetCurrentDirectory(), L"C:\\Not There");
    EXPECT_EQ(process.Create(L"/bin/true", nullptr, false, 0, FALSE, nullptr), ERROR_DIRECTORY)
        << "the folder reaches the start";
    process.SetCurrentDirectory(L"");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = NewEvent();
    process.SetStartupInfo(startup);
    EXPECT_EQ(process.Create(L"/bin/true", nullptr, false, 0, FALSE, nullptr), ERROR_NOT_SUPPORTED)
        << "the startup information reaches the start";
    EXPECT_FALSE(process.IsValid());
    CloseHandle(startup.hStdOutput);
}

TEST(SecurityAttributes, CopiesOwnTheirDescriptor)
{
    VtBase::CSecurityAttributes attributes;
    EXPECT_EQ(attributes.Record()->lpSecurityDescriptor, nullptr);
    EXPECT_EQ(attributes.Record()->nLength, sizeof(SECURITY_ATTRIBUTES));
    attributes.Set({1, 0, 4, 0x80}, true);

    CWin32Process process;
    process.SetSecurityAttributes(attributes);
    VtBase::CSecurityAttributes back;
    process.GetSecurityAttributes(back);
    EXPECT_EQ(back.Descriptor(), attributes.Descriptor());
    EXPECT_TRUE(back.InheritHandle());
    EXPECT_EQ(back.Record()->lpSecurityDescriptor, back.Descriptor().data()) << "its own copy";
    EXPECT_NE(back.Record()->lpSecurityDescriptor, attributes.Record()->lpSecurityDescriptor);
}

} // namespace
