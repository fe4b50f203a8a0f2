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
constexpr int kValuesEach = 40;

// One writer's work: a shared key made by everyone, distinct values in it.
bool Write(int writer)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Shared\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool ok = true;
    for (int i = 0; i < kValuesEach && ok; ++i) {
        std::wstring const name = L"w" + std::to_wstring(writer) + L"-" + std::to_wstring(i);
        DWORD const value = static_cast<DWORD>(writer * 1000 + i);
        ok = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), 4) ==
             ERROR_SUCCESS;
    }
    return RegCloseKey(key) == ERROR_SUCCESS && ok;
}

void ExpectAllWritten(int writers = kWriters)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Shared\\Deep", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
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

void RunWriters(int first, int count)
{
    std::vector<pid_t> children;
    for (int writer = first; writer < first + count; ++writer) {
        pid_t const pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            _exit(Write(writer) ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t const pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(Registry, ProcessesWritingAtOnceLoseNothing)
{
    // First on a machine whose store nobody has made yet, so that the children
    // also race to make it; then with the store open in the parent at the fork.
    RunWriters(0, kWriters);
    HKEY const velix = Make(L"Velix");
    RunWriters(kWriters, kWriters);
    ExpectAllWritten(2 * kWriters);
    // The parent's handles of before the forks still work.
    Set(velix, L"after", REG_BINARY, {1});
}

TEST_F(Registry, ThreadsWritingAtOnceLoseNothing)
{
    std::vector<std::thread> threads;
    std::vector<int> results(kWriters, 0);
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([writer, &results] { results[writer] = Write(writer) ? 1 : 0; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results, std::vector<int>(kWriters, 1));
    ExpectAllWritten();
}

} // namespace
