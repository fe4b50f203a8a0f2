#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/library_folder.h"
#include "platform/loader_lock.h"
#include "platform/module.h"
#include "platform/module_list.h"
#include "platform/scoped_machine_root.h"

namespace {

struct Notification {
    HMODULE module;
    DWORD reason;
    ULONG otherThreadGotLoaderLock;
};
std::vector<Notification> g_notifications;
BOOL g_attachAnswer = TRUE;

int BuiltinFunction() { return 7; }
int OtherFunction() { return 8; }

std::string ProgramFolder()
{
    std::string const exe = std::filesystem::read_symlink("/proc/self/exe");
    return exe.substr(0, exe.rfind('/'));
}

bool InProcess(std::string const& fileName)
{
    for (auto const& m : platform::LoadedModules()) {
        if (m.path.size() >= fileName.size() && m.path.compare(m.path.size() - fileName.size(), fileName.size(), fileName) == 0)
            return true;
    }
    return false;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_notifications.clear();
        g_attachAnswer = TRUE;
    }
    void TearDown() override { platform::SetLibraryFolder(""); }
};

} // namespace

// The probe plug-in finds this through the program's exports.
extern "C" __attribute__((visibility("default"))) BOOL LoaderTestNotify(HMODULE module, DWORD reason)
{
    // DllMain runs under the loader lock: no other thread can have it meanwhile.
    ULONG disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_INVALID;
    std::thread([&] {
        void* cookie = nullptr;
        LdrLockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &disposition, &cookie);
        LdrUnlockLoaderLock(0, cookie);
    }).join();
    g_notifications.push_back({module, reason, disposition});
    return reason == DLL_PROCESS_ATTACH ? g_attachAnswer : TRUE;
}

TEST_F(Loader, SystemLibrariesAreBuiltInAndResident)
{
    HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    for (wchar_t const* name : {L"KERNEL32", L"kernel32.DLL", L"C:\\Windows\\System32\\kernel32.dll", L"kernel32."}) {
        EXPECT_EQ(GetModuleHandleW(name), kernel32) << name;
        EXPECT_EQ(LoadLibraryW(name), kernel32) << name;
        EXPECT_TRUE(FreeLibrary(kernel32));
    }
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetProcAddress")),
              reinterpret_cast<void*>(&GetProcAddress));
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(kernel32, reinterpret_cast<char const*>(std::uintptr_t{1})), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(GetModuleHandleW(L"ntdll"), "LdrLockLoaderLock"), nullptr);
    // Still there after more frees than loads.
    EXPECT_TRUE(FreeLibrary(kernel32));
    EXPECT_EQ(GetModuleHandleW(L"kernel32"), kernel32);
}

TEST_F(Loader, BuiltinIsLoadedWhileReferenced)
{
    ASSERT_TRUE(platform::RegisterBuiltinModule(L"VelixTest.dll", {{"Seven", reinterpret_cast<void*>(&BuiltinFunction)}}));
    // A second registration of the same name keeps the first address.
    EXPECT_FALSE(platform::RegisterBuiltinModule(L"velixtest", {{"Seven", reinterpret_cast<void*>(&OtherFunction)}}));
    EXPECT_TRUE(platform::RegisterBuiltinModule(L"velixtest", {{"Seven", reinterpret_cast<void*>(&BuiltinFunction)}}));

    SetLastError(0);
    EXPECT_EQ(GetModuleHandleW(L"VelixTest.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    HMODULE const first = LoadLibraryW(L"velixtest");
    HMODULE const second = LoadLibraryA("VELIXTEST.DLL");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GetModuleHandleW(L"VelixTest.dll"), first);
    auto const seven = reinterpret_cast<int (*)()>(GetProcAddress(first, "Seven"));
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven(), 7);
    wchar_t name[64] = {};
    EXPECT_EQ(GetModuleFileNameW(first, name, 64), 13u);
    EXPECT_STREQ(name, L"velixtest.dll");

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleW(L"VelixTest.dll"), first);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleW(L"VelixTest.dll"), nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(first, "Seven"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Loader, AbsentBuiltinIsNotFoundUntilItComesBack)
{
    ASSERT_TRUE(platform::RegisterBuiltinModule(L"VelixAbsent.dll", {{"Seven", reinterpret_cast<void*>(&BuiltinFunction)}}));
    HMODULE const held = LoadLibraryW(L"VelixAbsent.dll");
    ASSERT_NE(held, nullptr);

    platform::SetBuiltinModuleAbsent(L"velixabsent", true);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"VelixAbsent.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(L"VelixAbsent.dll"), nullptr);
    // A handle taken before keeps its exports.
    EXPECT_NE(GetProcAddress(held, "Seven"), nullptr);

    platform::SetBuiltinModuleAbsent(L"VELIXABSENT.DLL", false);
    HMODULE const again = LoadLibraryW(L"VelixAbsent.dll");
    EXPECT_EQ(again, held);
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(FreeLibrary(held));
}

TEST_F(Loader, PluginLoadsByWindowsNameAndUnloadsWithLastReference)
{
    ASSERT_FALSE(InProcess("/libLoaderProbe.so"));
    HMODULE const module = LoadLibraryW(L"loaderprobe.dll"); // the file is libLoaderProbe.so
    ASSERT_NE(module, nullptr) << GetLastError();
    ASSERT_TRUE(InProcess("/libLoaderProbe.so"));
    ASSERT_EQ(g_notifications.size(), 1u);
    EXPECT_EQ(g_notifications[0].module, module);
    EXPECT_EQ(g_notifications[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_EQ(g_notifications[0].otherThreadGotLoaderLock, LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED);

    auto const answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "ProbeAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // The handle is the image start, so code finds its own module.
    HMODULE fromAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<wchar_t const*>(answer), &fromAddress));
    EXPECT_EQ(fromAddress, module);
    // Symbols of the libraries it uses are not its exports.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "dlsym"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    EXPECT_EQ(GetModuleHandleW(L"LoaderProbe.dll"), module);
    EXPECT_EQ(GetModuleHandleA("LOADERPROBE"), module);
    wchar_t path[4096] = {};
    DWORD const length = GetModuleFileNameW(module, path, 4096);
    std::string const expected = ProgramFolder() + "/libLoaderProbe.so";
    EXPECT_EQ(std::wstring(path), std::wstring(expected.begin(), expected.end()));
    EXPECT_EQ(length, std::wstring(path).size());
    EXPECT_EQ(platform::ModuleHostPath(module), ProgramFolder() + "/libLoaderProbe.so");

    EXPECT_EQ(LoadLibraryW(L"LoaderProbe"), module);
    HMODULE referenced = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, L"LoaderProbe.dll", &referenced));
    EXPECT_EQ(referenced, module);
    EXPECT_EQ(g_notifications.size(), 1u);

    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(InProcess("/libLoaderProbe.so"));
    EXPECT_EQ(g_notifications.size(), 1u);
    EXPECT_TRUE(FreeLibrary(module));
    ASSERT_EQ(g_notifications.size(), 2u);
    EXPECT_EQ(g_notifications[1].reason, DLL_PROCESS_DETACH);
    EXPECT_FALSE(InProcess("/libLoaderProbe.so"));
    EXPECT_EQ(GetModuleHandleW(L"LoaderProbe.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Loader, RefusedAttachFailsTheLoad)
{
    g_attachAnswer = FALSE;
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"LoaderProbe.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    ASSERT_EQ(g_notifications.size(), 2u);
    EXPECT_EQ(g_notifications[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_EQ(g_notifications[1].reason, DLL_PROCESS_DETACH);
    EXPECT_FALSE(InProcess("/libLoaderProbe.so"));
}

TEST_F(Loader, FailuresCarryWindowsCodes)
{
    std::filesystem::path const folder = std::filesystem::temp_directory_path() / ("loader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "libBroken.so") << "not an image";
    platform::SetLibraryFolder(folder.string());

    struct Case {
        wchar_t const* name;
        DWORD error;
    } const cases[] = {
        {L"NoSuchModule.dll", ERROR_MOD_NOT_FOUND},
        {L"LoaderProbe.dll", ERROR_MOD_NOT_FOUND}, // not in this folder
        {L"Broken.dll", ERROR_BAD_FORMAT},
        {L"", ERROR_INVALID_PARAMETER},
        {L"\\\\server\\share\\Probe.dll", ERROR_MOD_NOT_FOUND},
    };
    for (Case const& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.name), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryExW(L"kernel32.dll", reinterpret_cast<HANDLE>(1), 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(std::uintptr_t{0x1000}), "x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    std::filesystem::remove_all(folder);
}

TEST_F(Loader, PathsNameTheFileDirectly)
{
    std::string const host = ProgramFolder() + "/libLoaderProbe.so";
    HMODULE const byHostPath = LoadLibraryW(std::wstring(host.begin(), host.end()).c_str());
    ASSERT_NE(byHostPath, nullptr);
    std::string const dllForm = ProgramFolder() + "/LoaderProbe.dll";
    EXPECT_EQ(LoadLibraryW(std::wstring(dllForm.begin(), dllForm.end()).c_str()), byHostPath);
    EXPECT_TRUE(FreeLibrary(byHostPath));
    EXPECT_TRUE(FreeLibrary(byHostPath));

    // A Windows path lives below the machine root.
    platform::ScopedMachineRoot root;
    std::filesystem::path const plugins = std::filesystem::path(root.Path()) / "c" / "Plugins";
    std::filesystem::create_directories(plugins);
    std::filesystem::copy_file(host, plugins / "libLoaderProbe.so");
    HMODULE const byWindowsPath = LoadLibraryW(L"c:\\plugins\\..\\Plugins\\LOADERPROBE.DLL");
    ASSERT_NE(byWindowsPath, nullptr) << GetLastError();
    EXPECT_EQ(platform::ModuleHostPath(byWindowsPath), (plugins / "libLoaderProbe.so").string());
    // Callers see such a module's file name in Windows form.
    wchar_t name[260] = {};
    DWORD const length = GetModuleFileNameW(byWindowsPath, name, 260);
    EXPECT_EQ(std::wstring(name), L"C:\\Plugins\\libLoaderProbe.so");
    EXPECT_EQ(length, std::wstring(name).size());
    char narrow[260] = {};
    EXPECT_EQ(GetModuleFileNameA(byWindowsPath, narrow, 260), length);
    EXPECT_STREQ(narrow, "C:\\Plugins\\libLoaderProbe.so");
    EXPECT_TRUE(FreeLibrary(byWindowsPath));
}

TEST_F(Loader, APathLoadsTheFileOfItsWindowsNameWhenNoHostLibraryIsThere)
{
    platform::ScopedMachineRoot root;
    std::filesystem::path const package = std::filesystem::path(root.Path()) / "c" / "Package";
    std::filesystem::create_directories(package);
    std::filesystem::copy_file(ProgramFolder() + "/libLoaderProbe.so", package / "Probe.dll");
    HMODULE const module = LoadLibraryW(L"C:\\Package\\Probe.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(platform::ModuleHostPath(module), (package / "Probe.dll").string());
    EXPECT_NE(GetProcAddress(module, "ProbeAnswer"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
    // Neither form of the name there: not found.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"C:\\Package\\Missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(Loader, DataFilesAreFoundButNotRun)
{
    HMODULE const data = LoadLibraryExW(L"LoaderProbe.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) & 1u, 1u);
    EXPECT_TRUE(g_notifications.empty());
    EXPECT_FALSE(InProcess("/libLoaderProbe.so"));
    EXPECT_EQ(platform::ModuleHostPath(data), ProgramFolder() + "/libLoaderProbe.so");
    EXPECT_EQ(LoadLibraryExW(L"LoaderProbe.dll", nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE), data);
    EXPECT_EQ(GetProcAddress(data, "ProbeAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    wchar_t name[16];
    EXPECT_EQ(GetModuleFileNameW(data, name, 16), 0u);
    EXPECT_TRUE(FreeLibrary(data));
    EXPECT_TRUE(FreeLibrary(data));
    EXPECT_FALSE(FreeLibrary(data));
    EXPECT_EQ(platform::ModuleHostPath(data), "");
}

TEST_F(Loader, TheProgramItself)
{
    HMODULE const program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleW(L"platform_loader_tests.exe"), program);
    EXPECT_EQ(GetModuleHandleW(L"PLATFORM_LOADER_TESTS"), program);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(program, "LoaderTestNotify")),
              reinterpret_cast<void*>(&LoaderTestNotify));
    // A function of the C library that the program only calls is no export of
    // the program's (dlopen is no good here: clang's sanitizers define their
    // interceptor of it in the program).
    EXPECT_EQ(GetProcAddress(program, "getpid"), nullptr);
    HMODULE fromAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<wchar_t const*>(&LoaderTestNotify), &fromAddress));
    EXPECT_EQ(fromAddress, program);
    EXPECT_TRUE(FreeLibrary(program));

    std::string const exe = std::filesystem::read_symlink("/proc/self/exe");
    std::wstring const expected(exe.begin(), exe.end());
    wchar_t path[4096];
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, 4096), expected.size());
    EXPECT_EQ(std::wstring(path), expected);
    EXPECT_EQ(GetModuleFileNameW(program, path, 4096), expected.size());
    // Too small: truncated, terminated, the buffer size comes back with 122.
    wchar_t small[5];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(small), expected.substr(0, 4));
    char narrow[4096];
    EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 4096), exe.size());
    EXPECT_EQ(std::string(narrow), exe);

    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<wchar_t const*>(16),
                                    &fromAddress));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(fromAddress, nullptr);
    EXPECT_FALSE(GetModuleHandleExW(0x80, nullptr, &fromAddress));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LibraryFolder, DefaultsToTheProgramsFolderAndMapsNames)
{
    EXPECT_EQ(platform::LibraryFolder(), ProgramFolder());
    platform::SetLibraryFolder("/opt/velix/lib/");
    EXPECT_EQ(platform::LibraryFolder(), "/opt/velix/lib");
    platform::SetLibraryFolder("");
    EXPECT_EQ(platform::LibraryFolder(), ProgramFolder());

    struct Case {
        wchar_t const* windows;
        char const* host;
    } const cases[] = {
        {L"Halmet.dll", "libHalmet.so"}, {L"Halmet.DLL", "libHalmet.so"}, {L"Halmet", "libHalmet.so"},
        {L"Halmet.", "libHalmet.so"},    {L"Ctl.ocx", "libCtl.ocx.so"},   {L"a.b.dll", "liba.b.so"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(platform::HostLibraryFileName(c.windows), c.host) << c.host;
}

TEST(LoaderDataFiles, AProgramIsReadByItsOwnName)
{
    platform::ScopedMachineRoot root;
    std::filesystem::create_directories(root.Path() + "/c/Tools");
    {
        std::ofstream out(root.Path() + "/c/Tools/Setup.exe", std::ios::binary);
        out << "not a library";
    }
    struct Case {
        wchar_t const* name;
        bool found;
    };
    Case const cases[] = {{L"C:\\Tools\\Setup.exe", true}, {L"C:\\Tools\\SETUP.EXE", true},
                          {L"C:\\Tools\\Other.exe", false}, {L"C:\\Tools\\", false}};
    for (Case const& c : cases) {
        HMODULE const data = LoadLibraryExW(c.name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        EXPECT_EQ(data != nullptr, c.found) << c.name;
        if (data) {
            EXPECT_EQ(platform::ModuleHostPath(data), root.Path() + "/c/Tools/Setup.exe");
            FreeLibrary(data);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << c.name;
        }
    }
    EXPECT_EQ(LoadLibraryExW(L"C:\\Tools\\Setup.exe", nullptr, 0), nullptr) << "only read, never run";
}
