/*
 * Lets several processes or threads write to one registry key at the same moment, then reads
 * everything back to show that no write was lost. Each writer makes or opens the shared key and
 * adds values whose names and contents follow from its number, so the reader can work out what
 * must be there. Forked writers report through standard error and their exit code, threads through
 * a vector of texts. The check is valid only once all writers have been waited for or joined. A
 * separate test races processes to make the store itself, holding them at a pipe until all can
 * start.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "registry_fixture.h"

using namespace registry_tests;

namespace {

constexpr int kWriters = 4;
// Must not exceed 1000, or the contents writer * 1000 + i of neighbouring writers would overlap.
constexpr int kValuesEach = 40;

// One writer's work: a shared key made by everyone, distinct values in it.
// Returns what went wrong, or an empty text.
std::string Write(int writer)
{
    // Failures are returned as text, not asserted, because this code also runs in forked children.
    auto const failed = [](std::string const& call, LSTATUS status) {
        return call + " failed with " + std::to_string(status);
    };
    HKEY key = nullptr;
    // Making the key and finding it made by another writer are equally good, so the disposition is
    // not asked for.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Shared\\Deep", 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return failed("RegCreateKeyExW", status);
    }
    std::string problem;
    for (int i = 0; i < kValuesEach && problem.empty(); ++i) {
        // Writer 3 ends with the value w3-39, which holds 3039.
        std::wstring const name = L"w" + std::to_wstring(writer) + L"-" + std::to_wstring(i);
        DWORD const value = static_cast<DWORD>(writer * 1000 + i);
        status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), 4);
        if (status != ERROR_SUCCESS) {
            problem = failed("RegSetValueExW of value " + std::to_string(i), status);
        }
    }
    status = RegCloseKey(key);
    // An earlier problem is kept, since it is the one that explains the failure.
    if (problem.empty() && status != ERROR_SUCCESS) {
        problem = failed("RegCloseKey", status);
    }
    return problem;
}

void ExpectAllWritten(int writers = kWriters)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Shared\\Deep", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // The count catches values too many or too few, 4 * 40 = 160 by default; the loop below then
    // checks each content.
    EXPECT_EQ(values, static_cast<DWORD>(writers * kValuesEach));
    for (int writer = 0; writer < writers; ++writer) {
        for (int i = 0; i < kValuesEach; ++i) {
            std::wstring const name = L"w" + std::to_wstring(writer) + L"-" + std::to_wstring(i);
            DWORD value = 0;
            DWORD size = 4;
            ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(writer * 1000 + i));
        }
    }
    RegCloseKey(key);
}

// Runs writers first to first + count - 1, one process each. All are forked before any is waited
// for, so that their work overlaps.
void RunWriters(int first, int count)
{
    std::vector<pid_t> children;
    for (int writer = first; writer < first + count; ++writer) {
        pid_t const pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child says what failed and exits at once: no test machinery runs in it.
            std::string const problem = Write(writer);
            if (!problem.empty()) {
                std::string const line = "writer " + std::to_string(writer) + ": " + problem + "\n";
                // Written straight to the descriptor: _exit does not flush stream buffers, so
                // buffered text could be lost.
                [[maybe_unused]] auto const written = ::write(2, line.data(), line.size());
            }
            // Leaves without exit handlers and without flushing buffers copied from the parent,
            // whose text could otherwise appear twice.
            _exit(problem.empty() ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t const pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "writer process " << pid << " ended by signal " << WTERMSIG(status);
        // A child ended by a signal has no exit code; -1 makes it fail here too.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "writer process " << pid << " failed";
    }
}

TEST_F(Registry, ProcessesWritingAtOnceLoseNothing)
{
    // First on a machine whose store nobody has made yet, so that the children
    // also race to make it; then with the store open in the parent at the fork.
    RunWriters(0, kWriters);
    HKEY const velix = Make(L"Velix");
    // Starts at writer 4, so the second round adds new names instead of overwriting those of the
    // first: 8 * 40 = 320 values in the end.
    RunWriters(kWriters, kWriters);
    ExpectAllWritten(2 * kWriters);
    // The parent's handles of before the forks still work.
    Set(velix, L"after", REG_BINARY, {1});
}

// Processes that all start on a machine whose store does not exist yet, at
// the same moment: each makes the store or finds it made, and none fails.
TEST_F(Registry, ProcessesMakingTheStoreAtOnceAllSucceed)
{
    constexpr int kRounds = 16, kProcesses = 8;
    for (int round = 0; round < kRounds; ++round) {
        platform::ScopedMachineRoot const fresh;
        // Nothing is ever written to this pipe. A read on it returns only when the last write end
        // is closed, so each child has to close its inherited copy first, or it would wait for
        // itself.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int child = 0; child < kProcesses; ++child) {
            pid_t const pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char byte = 0;
                [[maybe_unused]] auto const opened = ::read(gate[0], &byte, 1); // returns when the gate closes
                DWORD const value = static_cast<DWORD>(child);
                std::wstring const name = L"p" + std::to_wstring(child);
                // The children share the path, which none finds at first, and differ in the value
                // name, so one call covers making the store, the keys and a value.
                LSTATUS const status = RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Race", name.c_str(),
                                                       REG_DWORD, &value, sizeof value);
                // An exit code keeps only 8 bits. A status of 1018 becomes 118, and no failure can
                // look like 0.
                _exit(status == ERROR_SUCCESS ? 0 : 100 + static_cast<int>(status % 100));
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]); // all children go at once
        for (pid_t const pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
            EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": 100 + the status modulo 100";
        }
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
        for (int child = 0; child < kProcesses; ++child) {
            // Preset to something no child writes: child 0 stores 0, which a zeroed variable would
            // match even if the call left it alone.
            DWORD value = 0xFFFFFFFF, size = sizeof value;
            std::wstring const name = L"p" + std::to_wstring(child);
            EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(value, static_cast<DWORD>(child));
        }
        RegCloseKey(key);
    }
}

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing)
{
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can fill its own element
    // without a lock.
    std::vector<std::string> results(kWriters);
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([writer, &results] { results[writer] = Write(writer); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Compared with empty texts as a whole, so a mismatch prints what each writer reported.
    EXPECT_EQ(results, std::vector<std::string>(kWriters));
    ExpectAllWritten();
}

} // namespace
