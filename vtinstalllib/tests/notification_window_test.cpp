// The notification window hears session changes made by another process
// (wtsctl) and passes them to its receiver on the notification thread.

#include "vtinstalllib/notification_window.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/wts_session.h"
#include "test_support.h"
#include "vtbase/vt_error.h"

namespace {

// Collects what the notification thread reports; optionally throws on an event.
class Receiver : public ISessionNotifyReceiver {
public:
    void Notify(DWORD event, DWORD sessionId) override
    {
        {
            std::lock_guard lock(m_lock);
            m_events.emplace_back(event, sessionId);
        }
        m_changed.notify_all();
        if (event == m_throwOn)
            throw VtBase::CVtError(ERROR_ACCESS_DENIED, L"" __FILE__, __LINE__, L"Receiver::Notify");
    }

    // Whether the event arrived within a generous bound.
    bool WaitFor(DWORD event, DWORD sessionId)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            for (auto const& e : m_events)
                if (e == std::make_pair(event, sessionId))
                    return true;
            return false;
        });
    }

    DWORD m_throwOn = 0xFFFFFFFF;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<DWORD, DWORD>> m_events;
};

// The notification thread of one job, stopped and joined at the end.
class NotificationThread {
public:
    explicit NotificationThread(Receiver& receiver) : m_thread([this, &receiver] {
        _NotificationThread(m_run, &receiver);
    })
    {
    }
    ~NotificationThread() { Stop(); }
    NotificationThread(NotificationThread const&) = delete;
    NotificationThread& operator=(NotificationThread const&) = delete;

    void Stop()
    {
        m_run = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    void Join() { m_thread.join(); }

    // The window, once the thread has it registered (a few microseconds after the start).
    static HWND Window()
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!NotificationWindow() && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return NotificationWindow();
    }

private:
    std::atomic<bool> m_run{true};
    std::thread m_thread;
};

int Wtsctl(std::string const& arguments)
{
    std::string const command = std::string("'") + VELIX_WTSCTL + "' " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

std::string Me()
{
    passwd const* const entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "root";
}

std::size_t Count(std::string const& text, std::string const& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class NotificationWindowTest : public vtinst_test::WorkFolder {};

TEST_F(NotificationWindowTest, ALogonByAnotherProcessReachesTheReceiver)
{
    vtinst_test::LibraryTraceToFile const trace;
    Receiver receiver;
    NotificationThread thread(receiver);
    HWND const window = NotificationThread::Window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));

    ASSERT_EQ(Wtsctl("logon 3 '" + Me() + "'"), 0);
    EXPECT_TRUE(receiver.WaitFor(WTS_SESSION_LOGON, 3));
    ASSERT_EQ(Wtsctl("disconnect 3"), 0);
    EXPECT_TRUE(receiver.WaitFor(WTS_REMOTE_DISCONNECT, 3));
    // A code the table does not name still reaches the receiver, untraced.
    ASSERT_TRUE(PostMessageW(window, WM_WTSSESSION_CHANGE, 42, 7));
    EXPECT_TRUE(receiver.WaitFor(42, 7));
    thread.Stop();
    EXPECT_EQ(NotificationWindow(), nullptr);
    EXPECT_FALSE(IsWindow(window));

    std::string const log = vtinst_test::LibraryTraceToFile::Log();
    EXPECT_NE(log.find("WTS_SESSION_LOGON:3"), std::string::npos) << log;
    EXPECT_NE(log.find("WTS_REMOTE_DISCONNECT:3"), std::string::npos) << log;
    EXPECT_EQ(log.find(":7"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "_NotificationThread end"), 1u) << log;
}

TEST_F(NotificationWindowTest, AFalseRunFlagEndsTheThreadWithoutAWindow)
{
    vtinst_test::LibraryTraceToFile const trace;
    std::atomic<bool> const run{false};
    Receiver receiver;
    _NotificationThread(run, &receiver);
    EXPECT_EQ(NotificationWindow(), nullptr);
    EXPECT_EQ(vtinst_test::LibraryTraceToFile::Log().find("_NotificationThread end"), std::string::npos);
}

TEST_F(NotificationWindowTest, ALaterThreadFindsTheClassRegisteredAndGoesOn)
{
    vtinst_test::LibraryTraceToFile const trace;
    Receiver receiver;
    for (DWORD round = 1; round <= 2; ++round) {
        NotificationThread thread(receiver);
        HWND const window = NotificationThread::Window();
        ASSERT_NE(window, nullptr) << round;
        ASSERT_TRUE(PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF, static_cast<LPARAM>(round)));
        EXPECT_TRUE(receiver.WaitFor(WTS_SESSION_LOGOFF, round));
    }
    std::string const log = vtinst_test::LibraryTraceToFile::Log();
    EXPECT_EQ(Count(log, "_NotificationThread end"), 2u) << log;
    EXPECT_NE(log.find("WTS_SESSION_LOGOFF:2"), std::string::npos) << log;
}

TEST_F(NotificationWindowTest, AReceiverErrorEndsTheLoopWithItsDump)
{
    vtinst_test::LibraryTraceToFile const trace;
    Receiver receiver;
    receiver.m_throwOn = WTS_SESSION_LOCK;
    NotificationThread thread(receiver);
    HWND const window = NotificationThread::Window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 2));
    // The thread ends by itself while its run flag is still set.
    thread.Join();
    EXPECT_TRUE(receiver.WaitFor(WTS_SESSION_LOCK, 2));
    std::string const log = vtinst_test::LibraryTraceToFile::Log();
    EXPECT_NE(log.find("Receiver::Notify"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "_NotificationThread end"), 1u) << log;
    EXPECT_EQ(NotificationWindow(), nullptr);
}

TEST_F(NotificationWindowTest, TheProcedureAnswersEndOfSessionQueriesWithZero)
{
    vtinst_test::LibraryTraceToFile const trace;
    // The reason bits, here ENDSESSION_LOGOFF, are traced as a signed number.
    EXPECT_EQ(_WndProc(nullptr, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(0x80000000u)), 0);
    EXPECT_EQ(_WndProc(nullptr, WM_QUERYENDSESSION, 0, 1), 0);
    std::string const log = vtinst_test::LibraryTraceToFile::Log();
    EXPECT_NE(log.find("WM_QUERYENDSESSION:-2147483648"), std::string::npos) << log;
    EXPECT_NE(log.find("WM_QUERYENDSESSION:1"), std::string::npos) << log;
}

} // namespace
