/*
 * Checks objects that are shared by name, between handles, threads and processes. For the tests
 * across processes the program starts itself again: StartChild passes a job and up to two names
 * through the environment, s_child picks them up during static initialisation, ChildJob does the
 * work, and its result becomes the exit code that WaitChild hands to the test. Parent and child
 * keep in step only through the named objects, so where a job merely opens an object the parent
 * must create it before it starts the child. Other tests look at the backing file under /dev/shm
 * to see when a name comes and goes.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "handle_guard.h"
#include "patience.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/named_objects.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"

// StartChild copies these entries, so a child sees the parent's environment plus its job.
extern char** environ;

namespace {

// ----- the child side: this same program, started with VELIX_KERNEL_CHILD set,
// does one job before any test runs and exits with its result.

std::wstring Wide(char const* text) { return std::wstring(text, text + std::strlen(text)); }

// Names a child makes while the parent keeps opening each.
constexpr int kOneAfterAnother = 300;

// What a and b name depends on the job. The result is the exit code: 0 for success, a small number
// for the step that failed, and 100 for a job that is not known.
int ChildJob(std::string const& job, std::wstring const& a, std::wstring const& b)
{
    if (job == "ping-pong") {
        // Wait for the parent's event, answer on the second.
        HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, a.c_str());
        // Each handle asks only for the access its use needs: SYNCHRONIZE to wait,
        // EVENT_MODIFY_STATE to set.
        HANDLE pong = OpenEventW(EVENT_MODIFY_STATE, FALSE, b.c_str());
        if (!ping || !pong)
            return 2;
        // Bounded, so a parent that never sets the event leads to exit code 3 instead of a child
        // that stays forever.
        if (WaitForSingleObject(ping, kPatienceMs) != WAIT_OBJECT_0)
            return 3;
        return SetEvent(pong) ? 0 : 4;
    }
    if (job == "hold-mutex") {
        // Take the mutex, say so, and stay until killed.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, a.c_str());
        HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, b.c_str());
        // The parent has already made the mutex, so the call above opened it without owning it;
        // this wait is what takes it.
        if (!mutex || !held || WaitForSingleObject(mutex, kPatienceMs) != WAIT_OBJECT_0)
            return 2;
        // Set only once the mutex is owned, because the parent takes this event as proof of
        // ownership.
        SetEvent(held);
        // Ends only with the kill, so the process dies while it still owns the mutex.
        Sleep(INFINITE);
    }
    if (job == "create-one-after-another") {
        // Make the names a.0, a.1, ... each only once the parent has opened
        // and set the one before, and count each on the semaphore b.
        HANDLE made = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, b.c_str());
        if (!made)
            return 2;
        for (int i = 0; i < kOneAfterAnother; ++i) {
            // The handle is never closed. The child thus keeps each name alive until it exits, and
            // the parent may count on opening a name whenever it gets to it.
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, (a + L"." + std::to_wstring(i)).c_str());
            // Counted after the creation, so a count taken by the parent means that the object
            // exists.
            if (!event || !ReleaseSemaphore(made, 1, nullptr))
                return 3;
            // Holds the child back until the parent has opened this name, so each name is met
            // while it is new.
            if (WaitForSingleObject(event, kPatienceMs) != WAIT_OBJECT_0)
                return 4;
        }
        return 0;
    }
    // The process ends through _exit with the handle still open, which leaves the backing file for
    // the parent to find.
    if (job == "create-and-exit") {
        // Leave without closing anything.
        return CreateEventW(nullptr, TRUE, FALSE, a.c_str()) ? 0 : 2;
    }
    return 100;
}

// Initialised before main, hence before any test. Without the variable it yields 0 and the tests
// run as usual; with it the initialiser never returns. _exit skips static destructors and exit
// handlers, so nothing is tidied up on the way out.
[[maybe_unused]] int const s_child = [] {
    char const* job = std::getenv("VELIX_KERNEL_CHILD");
    if (!job)
        return 0;
    // getenv gives null for a variable that is not set, and strlen in Wide must not get one.
    char const* a = std::getenv("VELIX_KERNEL_CHILD_A");
    char const* b = std::getenv("VELIX_KERNEL_CHILD_B");
    _exit(ChildJob(job, Wide(a ? a : ""), Wide(b ? b : "")));
}();

// Cuts each wide character down to one char, which is right for the ASCII names used here and
// would garble others.
std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

// Starts this program again with the given job and gives its process id, or -1 if it could not be
// started. The copied environment cannot hold a job already: a process that has one exits in
// s_child before it gets here.
pid_t StartChild(char const* job, std::wstring const& a, std::wstring const& b = L"")
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string("VELIX_KERNEL_CHILD=") + job);
    env.push_back("VELIX_KERNEL_CHILD_A=" + Narrow(a));
    env.push_back("VELIX_KERNEL_CHILD_B=" + Narrow(b));
    // Filled only after env is complete, since another push_back could move the strings and leave
    // these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    // The array has no length of its own; the null marks its end.
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

// Waits for the child to end and folds both ways of ending into one number: the exit code, or 128
// plus the signal, so SIGKILL (9) gives 137. Callers check the pid first, because waitpid with -1
// would wait for any child, and kill with -1 would signal every process it may reach.
int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test gets a machine root of its own, so names never meet other runs.
class Named : public ::testing::Test {
protected:
    // The process id keeps runs apart. A child has another id, so it must be handed the finished
    // name and not build its own.
    static std::wstring Name(wchar_t const* base)
    {
        return std::wstring(L"Global\\Velix.Test.") + base + L"." + std::to_wstring(getpid());
    }

    // Looks at the file only and opens no handle, so the check itself neither keeps an object
    // alive nor removes a stale one.
    static bool ShmExists(std::wstring const& name)
    {
        return std::filesystem::exists("/dev/shm" + platform::kernel::NamedObjectShmName(name));
    }

private:
    // Set up before the test body and torn down after it, so guards local to a test close their
    // handles while the root still exists.
    platform::ScopedMachineRoot m_root;
};

TEST_F(Named, CreateTwiceOpensTheSameObject)
{
    std::wstring const name = Name(L"Event");
    HandleGuard first(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(first.get(), nullptr);
    // Success here against ERROR_ALREADY_EXISTS below is how a caller tells a new object from one
    // that was there; both calls return a handle.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The second creation's settings are ignored.
    HandleGuard second(CreateEventW(nullptr, FALSE, TRUE, name.c_str()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The second call asked for an event that starts set. The timeout shows that the first one's
    // state was kept.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0); // manual reset, as first created
    HandleGuard opened(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_NE(opened.get(), nullptr);
    ASSERT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
}

TEST_F(Named, PrefixesShareOneNamespace)
{
    std::wstring const plain = L"Velix.Test.Prefix." + std::to_wstring(getpid());
    // Made with one prefix and then opened without any, with Global and with global, so the prefix
    // plays no part in the match and its case does not matter.
    HandleGuard created(CreateEventW(nullptr, TRUE, TRUE, (L"Local\\" + plain).c_str()));
    for (std::wstring const& other : {plain, L"Global\\" + plain, L"global\\" + plain}) {
        HandleGuard opened(OpenEventW(SYNCHRONIZE, FALSE, other.c_str()));
        ASSERT_NE(opened.get(), nullptr) << Narrow(other);
        EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    }
    // Names are case-sensitive.
    std::wstring upper = plain;
    // Changes the leading V only; the rest of the name still matches.
    upper[0] = L'v';
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, upper.c_str()), nullptr);
}

TEST_F(Named, NamingErrors)
{
    std::wstring const name = Name(L"Kinds");
    HandleGuard event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    struct Case {
        char const* what;
        HANDLE result;
        DWORD error;
    };
    std::vector<Case> cases;
    // The handle argument is evaluated before the body runs, so GetLastError reads the error of
    // exactly that call. Nothing may come before it in here that could change the error.
    auto add = [&](char const* what, HANDLE h) { cases.push_back({what, h, GetLastError()}); };
    add("mutex over an event", CreateMutexW(nullptr, FALSE, name.c_str()));
    add("semaphore over an event", CreateSemaphoreW(nullptr, 0, 1, name.c_str()));
    add("open as mutex", OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    add("missing", OpenEventW(SYNCHRONIZE, FALSE, Name(L"Missing").c_str()));
    add("null name", OpenEventW(SYNCHRONIZE, FALSE, nullptr));
    add("path", CreateEventW(nullptr, TRUE, FALSE, L"Global\\Some\\Path"));
    // One character over the limit; the 260 characters further down are the longest name that is
    // accepted.
    add("too long", CreateEventW(nullptr, TRUE, FALSE, std::wstring(261, L'x').c_str()));
    // In the order of the add calls above: a new case needs its error at the same position.
    std::vector<DWORD> const expected{ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE,
                                      ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER, ERROR_PATH_NOT_FOUND,
                                      ERROR_FILENAME_EXCED_RANGE};
    ASSERT_EQ(cases.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].result, nullptr) << cases[i].what;
        EXPECT_EQ(cases[i].error, expected[i]) << cases[i].what;
    }
    HandleGuard longest(CreateEventW(nullptr, TRUE, FALSE, std::wstring(260, L'y').c_str()));
    EXPECT_NE(longest.get(), nullptr);
}

TEST_F(Named, NameGoesAwayWithTheLastHandle)
{
    std::wstring const name = Name(L"Lifetime");
    // Raw handles, because the test closes them one at a time and looks at the name after each.
    HANDLE a = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ShmExists(name));
    CloseHandle(a);
    EXPECT_TRUE(ShmExists(name));
    CloseHandle(b);
    EXPECT_FALSE(ShmExists(name));
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// An open that meets a name while another process is still making its object
// waits for it: it neither fails nor takes the name from under its maker.
TEST_F(Named, AnOpenDuringTheCreationInAnotherProcessGetsTheObject)
{
    std::wstring const base = Name(L"Fresh");
    std::wstring const madeName = Name(L"Made");
    HandleGuard made(CreateSemaphoreW(nullptr, 0, kOneAfterAnother, madeName.c_str()));
    pid_t const child = StartChild("create-one-after-another", base, madeName);
    ASSERT_GT(child, 0);
    // The index of the first name that could not be opened, or -1 while there is none.
    int lost = -1;
    for (int i = 0; i < kOneAfterAnother && lost < 0; ++i) {
        std::wstring const name = base + L"." + std::to_wstring(i);
        // Tried again and again while it is being made, so that some opens
        // meet it half made; once the child has counted it, it must open.
        bool counted = false;
        HANDLE event = nullptr;
        for (;;) {
            // If this fails, the semaphore is polled. Once the poll takes a count, counted becomes
            // true and the open is tried exactly once more; a failure then means the name is lost,
            // since the child made the object before it counted.
            event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
            if (event || counted)
                break;
            counted = WaitForSingleObject(made, 0) == WAIT_OBJECT_0;
        }
        if (!event) {
            lost = i;
            break;
        }
        // The open won the race against the count, so the count is taken here. Left over, it would
        // pass for the next name's, and that name could be called lost before it was made.
        if (!counted) {
            EXPECT_EQ(WaitForSingleObject(made, kPatienceMs), WAIT_OBJECT_0);
        }
        // Lets the child go on to the next name. The child's own handle keeps the event set after
        // this one is closed.
        EXPECT_TRUE(SetEvent(event));
        CloseHandle(event);
    }
    EXPECT_EQ(lost, -1) << "a name the child holds could no longer be opened";
    // The child is still waiting for an event that will not be set; the kill saves waiting out its
    // time limit.
    if (lost >= 0)
        kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), lost >= 0 ? 128 + SIGKILL : 0);
}

TEST_F(Named, EventSetInOneProcessWakesAWaiterInAnother)
{
    std::wstring const ping = Name(L"Ping");
    std::wstring const pong = Name(L"Pong");
    // Both events exist before the child starts, because the child only opens them.
    HandleGuard pingEvent(CreateEventW(nullptr, FALSE, FALSE, ping.c_str()));
    HandleGuard pongEvent(CreateEventW(nullptr, FALSE, FALSE, pong.c_str()));
    pid_t const child = StartChild("ping-pong", ping, pong);
    ASSERT_GT(child, 0);
    // It does not matter whether the child is waiting yet: the event stays set until a wait takes
    // it.
    ASSERT_TRUE(SetEvent(pingEvent));
    EXPECT_EQ(WaitForSingleObject(pongEvent, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(Named, MutexOfAKilledOwnerProcessIsAbandoned)
{
    std::wstring const mutexName = Name(L"Mutex");
    std::wstring const heldName = Name(L"Held");
    HandleGuard mutex(CreateMutexW(nullptr, FALSE, mutexName.c_str()));
    HandleGuard held(CreateEventW(nullptr, TRUE, FALSE, heldName.c_str()));
    pid_t const child = StartChild("hold-mutex", mutexName, heldName);
    ASSERT_GT(child, 0);
    // Without this wait, the checks below could run before the child owns the mutex.
    ASSERT_EQ(WaitForSingleObject(held, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    DWORD result = 0;
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, kPatienceMs);
        // Releases what the wait took. A thread that ended as the owner would abandon the mutex
        // again, and the last wait of the test would not get WAIT_OBJECT_0.
        ReleaseMutex(mutex);
    });
    // The waiter may or may not be blocked by now; either way the dead child was the last owner,
    // so the wait reports abandonment.
    kill(child, SIGKILL);
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED_0);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(Named, ObjectWhoseHoldersAllDiedIsGone)
{
    std::wstring const name = Name(L"Orphan");
    pid_t const child = StartChild("create-and-exit", name);
    ASSERT_GT(child, 0);
    // The child must be gone before the name is looked at, or its handle would still keep the
    // object alive.
    ASSERT_EQ(WaitChild(child), 0);
    EXPECT_TRUE(ShmExists(name)); // left behind by the dead process
    SetLastError(0);
    // The open finds the leftover file, sees no living holder, reports the name as missing and
    // removes the file.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ShmExists(name));
    HandleGuard fresh(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST_F(Named, MutexOwnershipRecursionAndAbandonmentByAThread)
{
    std::wstring const name = Name(L"ThreadMutex");
    // Created owned, and the wait below takes it a second time, so two releases succeed and the
    // third fails.
    HandleGuard mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    std::thread([&] {
        otherWait = WaitForSingleObject(mutex, 20);
        otherRelease = ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // The thread takes the mutex and ends without releasing it. The join makes sure of that before
    // the next wait.
    std::thread([&] { WaitForSingleObject(mutex, 0); }).join();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(Named, SemaphoreCountsAreShared)
{
    std::wstring const name = Name(L"Semaphore");
    // One of at most two: the release through b brings it to 2, the one through a would make 3 and
    // is refused. Two waits, one through each handle, then empty it.
    HandleGuard a(CreateSemaphoreW(nullptr, 1, 2, name.c_str()));
    HandleGuard b(OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name.c_str()));
    LONG previous = -1;
    ASSERT_TRUE(ReleaseSemaphore(b, 1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(a, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

TEST_F(Named, MixedWaitsOverNamedAndUnnamedObjects)
{
    std::wstring const name = Name(L"Mixed");
    HandleGuard unnamed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard named(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    // The order fixes the result: a wait for any returns WAIT_OBJECT_0 plus the index, so the
    // named event gives 1.
    HANDLE const both[] = {unnamed, named};

    DWORD any = 0;
    std::thread waiter([&] { any = WaitForMultipleObjects(2, both, FALSE, kPatienceMs); });
    SetEvent(named);
    waiter.join();
    EXPECT_EQ(any, WAIT_OBJECT_0 + 1);
    // The events are manual reset, so without this the named one would still count as set in the
    // wait for both.
    ResetEvent(named);

    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
    DWORD all = 0;
    std::thread allWaiter([&] { all = WaitForMultipleObjects(2, both, TRUE, kPatienceMs); });
    SetEvent(unnamed);
    SetEvent(named);
    allWaiter.join();
    EXPECT_EQ(all, WAIT_OBJECT_0);
}

TEST_F(Named, WaitAllTakesNamedAndUnnamedTogether)
{
    std::wstring const name = Name(L"AllSemaphore");
    HandleGuard unnamed(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HandleGuard named(CreateSemaphoreW(nullptr, 0, 1, name.c_str()));
    HANDLE const both[] = {named, unnamed};
    // The named semaphore is at 0, so the wait fails as a whole and must not have taken the
    // unnamed one's count.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_OBJECT_0); // untouched
    // Puts back the count that the check above took, so that both stand at 1.
    ReleaseSemaphore(unnamed, 1, nullptr);
    ReleaseSemaphore(named, 1, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(unnamed, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT);
}

TEST_F(Named, NamedMutexUnderContention)
{
    std::wstring const name = Name(L"Contended");
    HandleGuard mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    std::atomic<int> inside{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread opens a handle of its own, so the exclusion has to come from the shared
            // object. SYNCHRONIZE is enough both to wait for a mutex and to release it.
            HANDLE own = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
            for (int i = 0; i < 200; ++i) {
                if (WaitForSingleObject(own, INFINITE) != WAIT_OBJECT_0)
                    broken = true;
                // Any value but 1 means that another thread is between its wait and its release at
                // the same time.
                if (++inside != 1)
                    broken = true;
                --inside;
                ReleaseMutex(own);
            }
            CloseHandle(own);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(broken.load());
}

TEST_F(Named, AlertableWaitOnANamedObjectRunsQueuedCalls)
{
    std::wstring const name = Name(L"Alertable");
    HandleGuard named(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    HandleGuard ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> calls{0};
    DWORD result = 0;
    DWORD id = 0;
    std::thread target([&] {
        // Written before ready is set and read after the wait on it, so the main thread sees the
        // finished id.
        id = GetCurrentThreadId();
        SetEvent(ready);
        result = WaitForSingleObjectEx(named, kPatienceMs, TRUE);
    });
    WaitForSingleObject(ready, INFINITE);
    HandleGuard thread(OpenThread(THREAD_SET_CONTEXT, FALSE, id));
    // The named event is never set, so only this call can end the wait early. If it is queued
    // before the target waits, it stays pending until the alertable wait starts. The counter is
    // passed by address and outlives the thread, which is joined below.
    QueueUserAPC([](ULONG_PTR p) { ++*reinterpret_cast<std::atomic<int>*>(p); }, thread,
                 reinterpret_cast<ULONG_PTR>(&calls));
    target.join();
    EXPECT_EQ(result, WAIT_IO_COMPLETION);
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
