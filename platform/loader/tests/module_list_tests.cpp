#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/loader_lock.h"
#include "platform/module.h"
#include "platform/module_list.h"

namespace {

int LocalFunction() { return 1; }

} // namespace

TEST(ModuleList, ProgramComesFirstAndHoldsItsCode)
{
    auto const modules = platform::LoadedModules();
    ASSERT_GE(modules.size(), 2u);
    EXPECT_TRUE(modules.front().isProgram);
    EXPECT_EQ(modules.front().path, std::filesystem::read_symlink("/proc/self/exe").string());
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (auto const& m : modules) {
        EXPECT_EQ(m.base % page, 0u) << m.path;
        EXPECT_EQ(m.size % page, 0u) << m.path;
        EXPECT_GT(m.size, 0u) << m.path;
    }
    auto const holder = platform::ModuleContaining(reinterpret_cast<std::uintptr_t>(&LocalFunction));
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->isProgram);
    EXPECT_EQ(reinterpret_cast<HMODULE>(holder->base), GetModuleHandleW(nullptr));
    auto const libc = platform::ModuleContaining(reinterpret_cast<std::uintptr_t>(&::getpid));
    ASSERT_TRUE(libc);
    EXPECT_EQ(platform::ModuleNameFromPath(libc->path), "c");
    EXPECT_FALSE(platform::ModuleContaining(16));
}

TEST(ModuleList, WindowsModuleNames)
{
    struct Case {
        char const* path;
        char const* name;
    } const cases[] = {
        {"/opt/velix/libko.so", "ko"},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "stdc++"},
        {"/lib64/ld-linux-x86-64.so.2", "ld-linux-x86-64"},
        {"linux-vdso.so.1", "linux-vdso"},
        {"/opt/velix/bin/tovrin", "tovrin"},
        {"/opt/velix/bin/Agent.exe", "Agent"},
        {"/x/libfoo.solver.so", "foo.solver"},
        {"/x/.hidden", ".hidden"},
        {"libqe.so.1.2", "qe"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(platform::ModuleNameFromPath(c.path), c.name) << c.path;
}

TEST(LoaderLock, TryOnlyFailsWhileAnotherThreadHoldsIt)
{
    ULONG disposition = 99;
    void* cookie = nullptr;
    ASSERT_EQ(LdrLockLoaderLock(0, &disposition, &cookie), 0);
    EXPECT_EQ(disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED);
    // The owner may take it again.
    void* inner = nullptr;
    ASSERT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &disposition, &inner), 0);
    EXPECT_EQ(disposition, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED);
    EXPECT_EQ(LdrUnlockLoaderLock(0, inner), 0);

    std::thread([&] {
        ULONG d = 99;
        void* c = nullptr;
        EXPECT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &d, &c), 0);
        EXPECT_EQ(d, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED);
        EXPECT_EQ(c, nullptr);
        // Not this thread's to release.
        EXPECT_EQ(LdrUnlockLoaderLock(0, cookie), static_cast<NTSTATUS>(0xC00000F0u));
    }).join();

    EXPECT_EQ(LdrUnlockLoaderLock(0, cookie), 0);
    std::thread([&] {
        ULONG d = 0;
        void* c = nullptr;
        EXPECT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &d, &c), 0);
        EXPECT_EQ(d, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED);
        EXPECT_EQ(LdrUnlockLoaderLock(0, c), 0);
    }).join();

    EXPECT_EQ(LdrLockLoaderLock(0x10, &disposition, &cookie), static_cast<NTSTATUS>(0xC00000EFu));
    EXPECT_EQ(LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, nullptr, &cookie), static_cast<NTSTATUS>(0xC00000F0u));
}
