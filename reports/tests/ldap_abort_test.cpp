// A report build stopped while its directory search waits for the server:
// the session's socket is closed through the build's cancel hook, the
// search ends with an error and nothing hangs.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "ldap_directory_env.h"
#include "ldaphelper/ldap_session.h"
#include "reports/report_helpers.h"

namespace {

using ldap_test::Env;

// What the worker and the test tell each other.
struct LdapAbortControl {
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
    bool go = false;
    bool ended = false;
    std::string failure;
    std::vector<std::int32_t> completions;

    // The predicate runs with the lock held, so it reads the flags directly and must not take the
    // lock itself. The result is its last value: false after 30 seconds, which turns a hang into a
    // failed check.
    template <class Predicate>
    bool WaitFor(Predicate predicate)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), predicate);
    }
    void Set(bool LdapAbortControl::*flag)
    {
        std::lock_guard guard(lock);
        this->*flag = true;
        changed.notify_all();
    }
};

// One object for the process, because the factory handed to the build is a plain function pointer
// and cannot carry a reference to the test's state.
LdapAbortControl& ldap_abort_control()
{
    static LdapAbortControl control;
    return control;
}

// Opens a session and searches once the test says so.
class LdapSearchingSource final : public IVtReportDataSource {
public:
    void Release() override { delete this; }
    std::int32_t Build(wchar_t const*, wchar_t const*, IVtReportAbort*) override
    {
        LdapAbortControl& control = ldap_abort_control();
        try {
            LdapHelper::session_ptr const opened = Env().Open();
            control.Set(&LdapAbortControl::opened);
            control.WaitFor([&] { return control.go; });
            opened->search(LdapHelper::search_root(L"OU=Uei,DC=dom,DC=example", LdapHelper::subtree,
                                                   LdapHelper::filter()),
                           {L"cn"}, false);
        } catch (std::exception const& e) {
            std::lock_guard guard(control.lock);
            control.failure = e.what();
        }
        // The failure text is stored before this flag goes up, so the test may read it once it has
        // seen the flag. The catch block's guard is gone by now; Set takes the same mutex, which
        // is not recursive.
        control.Set(&LdapAbortControl::ended);
        return 0;
    }

private:
    ~LdapSearchingSource() = default;
};

class LdapSearchingAsync final : public CVtReportDataSourceAsyncImpl {
public:
    LdapSearchingAsync()
    {
        SetDataSource(Make(), &Make);
        // Stopped at once: the search will not end by itself.
        SetStopWaits(0, 0);
    }

private:
    static IVtReportDataSource* Make() { return new LdapSearchingSource; }
};

class LdapAbortCompletion final : public IVtReportComplete {
public:
    void OnComplete(std::int32_t result) override
    {
        LdapAbortControl& control = ldap_abort_control();
        std::lock_guard guard(control.lock);
        control.completions.push_back(result);
        control.changed.notify_all();
    }
};

TEST(LdapAbort, StoppedBuildEndsTheWaitingSearch)
{
    LdapAbortControl& control = ldap_abort_control();
    // Starts the directory on the test's own thread, so that its start-up does not use up the 30
    // seconds allowed for the session to open.
    Env();
    LdapAbortCompletion completion;
    auto* const source = new LdapSearchingAsync;
    ASSERT_EQ(source->BuildAsync(L"C:\\request.xml", L"C:\\report.xml", &completion), 0);
    ASSERT_TRUE(control.WaitFor([&] { return control.opened; }));
    pid_t const server = Env().Server().Pid();
    // kill treats zero and negative numbers as process groups, so the pid must be positive before
    // any signal is sent.
    ASSERT_GT(server, 0);
    ::kill(server, SIGSTOP);
    control.Set(&LdapAbortControl::go);
    EXPECT_EQ(source->Abort(), 0);
    // Kept rather than asserted here: a failed assertion would leave before SIGCONT and the shared
    // server would stay stopped for later tests.
    bool const ended = control.WaitFor([&] { return control.ended; });
    ::kill(server, SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(control.failure.empty());
    // Exactly one completion, with result 1, although Build itself returns 0 after a failed
    // search.
    EXPECT_EQ(control.completions, std::vector<std::int32_t>{1});
    source->Release();
}

} // namespace
