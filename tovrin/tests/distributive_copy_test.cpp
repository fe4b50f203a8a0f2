// The copy of a distributive from a share of the machine root into the
// agent's cache: the filter, the stored try count, a break and its resume,
// and a lost network. The copy's waits go through a test sleep, so nothing
// here waits on time. A break comes from the test's thread while the copy's
// runs: concurrency, for ThreadSanitizer's run too.

#include "tovrin/distributive_copy.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/vt_trace.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/machine_root.h"
#include "platform/net_share.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/inst_error.h"
#include "support/registry_values.h"

namespace {

using Tovrin::CCopyJob;
using Tovrin::CCopyPacing;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

constexpr wchar_t kTask[] = L"{6C1F3B4E-0D2A-4E55-9E1B-7A0C2D9F1E01}";
constexpr wchar_t kJobKey[] = L"SYSTEM\\CurrentControlSet\\services\\Tovrin\\CopyJob\\{6C1F3B4E-0D2A-4E55-9E1B-7A0C2D9F1E01}";
constexpr wchar_t kShare[] = L"\\\\srv\\dist";
constexpr wchar_t kCache[] = L"C:\\cache\\job";
constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";

std::string HostFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StoredDword(wchar_t const* name, DWORD& value)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kJobKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = sizeof value;
    LSTATUS const status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD;
}

DWORD Stored(wchar_t const* name)
{
    DWORD value = 0x12345678;
    EXPECT_TRUE(StoredDword(name, value)) << "no value";
    return value;
}

// The share \\srv\dist over ROOT/exported with a distributive's parts: two in
// the filter's folders, one outside, one directly in the top folder.
class DistributiveCopy : public testing::Test {
protected:
    void SetUp() override
    {
        SetValue(kTraceKey, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        SetValue(std::wstring(kTraceKey) + L"\\CopyTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetValue(std::wstring(kTraceKey) + L"\\CopyTest", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"CopyTest");
        VtBase::SetModuleTrace(m_trace.get());
        m_exported = platform::MachineRoot() + "/exported";
        Put("top.txt", "top");
        Put("setup/Client/x64/Pendrel.dll", "library");
        Put("setup/Client/x64/sub/data.bin", "data");
        Put("Tools/Brelmont/Patches/p1.bin", "patch one");
        Put("Tools/Brelmont/Patches/p2.bin", "patch two");
        Put("docs/readme.txt", "read me");
        ASSERT_TRUE(platform::AddNetworkShare(kShare, m_exported));
        ASSERT_TRUE(CreateDirectoryW(L"C:\\cache", nullptr));
    }
    void TearDown() override { VtBase::SetModuleTrace(nullptr); }

    void Put(std::string const& path, std::string const& content)
    {
        std::filesystem::path const file = m_exported + "/" + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    static std::string Cached(std::string const& path)
    {
        return HostFile(platform::HostPathFromWindows(kCache) + "/" + path);
    }
    static bool IsCached(std::string const& path)
    {
        return std::filesystem::exists(platform::HostPathFromWindows(kCache) + "/" + path);
    }
    std::string Traced() const { return HostFile(platform::HostPathFromWindows(L"C:\\traces\\CopyTest.log")); }

    // Waits that take no time; the sleeps are counted.
    CCopyPacing Pacing()
    {
        CCopyPacing pacing;
        pacing.sliceMs = 1;
        pacing.sleep = [this](DWORD) {
            ++m_sleeps;
            if (m_onSleep)
                m_onSleep(m_sleeps);
        };
        pacing.beforeCopy = [this](std::wstring const& source) {
            {
                std::lock_guard<std::mutex> const lock(m_copiesLock);
                m_copies.push_back(source.substr(source.find_last_of(L'\\') + 1));
            }
            if (m_onCopy)
                m_onCopy(source);
        };
        return pacing;
    }

    std::vector<std::wstring> Copies()
    {
        std::lock_guard<std::mutex> const lock(m_copiesLock);
        return m_copies;
    }

    // Start, Wait and Stop, as the upgrade job runs them; the code the job
    // ends with (0 for none).
    static DWORD Run(CCopyJob& job)
    {
        try {
            job.Start();
            job.Wait();
            job.Stop();
            return 0;
        } catch (VtBase::CVtError const& error) {
            return error.Code();
        }
    }

    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
    std::string m_exported;
    std::atomic<unsigned> m_sleeps{0};
    std::function<void(unsigned)> m_onSleep;
    std::function<void(std::wstring const&)> m_onCopy;
    std::mutex m_copiesLock;
    std::vector<std::wstring> m_copies;
};

TEST_F(DistributiveCopy, CopiesOnlyTheFilteredFoldersBelowTheSource)
{
    CCopyJob job(kTask, kShare, kCache, Pacing());
    EXPECT_EQ(job.GetLastErrorCode(), -1);
    ASSERT_EQ(Run(job), 0u);
    EXPECT_TRUE(job.IsCompleted());
    EXPECT_FALSE(job.IsRunning());
    EXPECT_EQ(Cached("setup/Client/x64/Pendrel.dll"), "library");
    EXPECT_EQ(Cached("setup/Client/x64/sub/data.bin"), "data");
    EXPECT_EQ(Cached("Tools/Brelmont/Patches/p1.bin"), "patch one");
    EXPECT_EQ(Cached("Tools/Brelmont/Patches/p2.bin"), "patch two");
    EXPECT_TRUE(IsCached("docs")) << "every folder is made";
    EXPECT_FALSE(IsCached("docs/readme.txt"));
    EXPECT_FALSE(IsCached("top.txt"));
    EXPECT_NE(Traced().find("\\\\srv\\dist\\docs\\readme.txt -> C:\\cache\\job\\docs\\readme.txt"), std::string::npos);
    EXPECT_NE(Traced().find("Skipped"), std::string::npos);
    EXPECT_EQ(Stored(L"LastError"), 0u);
    EXPECT_EQ(Stored(L"TryCount"), 1u);

    // The same copy again takes nothing: every file is there as it was.
    m_copies.clear();
    CCopyJob again(kTask, kShare, kCache, Pacing());
    ASSERT_EQ(Run(again), 0u);
    EXPECT_TRUE(Copies().empty());

    again.Clear();
    DWORD value = 0;
    EXPECT_FALSE(StoredDword(L"TryCount", value));
    EXPECT_FALSE(IsCached(""));
    EXPECT_EQ(CCopyJob::Load(kTask), nullptr);
}

TEST_F(DistributiveCopy, NeverCopiesFilesDirectlyInTheSourceFolder)
{
    // The filter holds for every path below this source, its own files too.
    CCopyJob job(kTask, L"\\\\srv\\dist\\setup\\Client\\x64", kCache, Pacing());
    ASSERT_EQ(Run(job), 0u);
    EXPECT_FALSE(IsCached("Pendrel.dll"));
    EXPECT_EQ(Cached("sub/data.bin"), "data");
}

TEST_F(DistributiveCopy, StoresTheStartBeforeTheThreadRunsAndRecordsABreakWhileTheNetworkIsDown)
{
    ASSERT_TRUE(platform::SetShareNetwork(kShare, false));
    std::promise<void> waiting;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_onSleep = [&](unsigned count) {
        if (count == 1) {
            waiting.set_value();
            released.wait();
        }
    };
    CCopyJob job(kTask, kShare, kCache, Pacing());
    job.Start();
    waiting.get_future().wait();
    EXPECT_EQ(Stored(L"TryCount"), 1u);
    EXPECT_EQ(Stored(L"LastError"), 0xFFFFFFFFu);
    EXPECT_TRUE(job.IsRunning());

    // Break gives up after its slice while the thread still sleeps; a Wait
    // after it returns at once.
    job.Break();
    EXPECT_TRUE(job.IsRunning());
    job.Wait();
    release.set_value();
    try {
        job.Stop();
        ADD_FAILURE() << "a broken copy must fail";
    } catch (CVtInstError const& error) {
        EXPECT_EQ(error.Code(), 1604u);
    }
    EXPECT_FALSE(job.IsRunning());
    EXPECT_EQ(job.GetLastErrorCode(), 1604);
    EXPECT_EQ(Stored(L"LastError"), 1604u);
    EXPECT_EQ(Stored(L"TryCount"), 1u);
    EXPECT_NE(Traced().find("Wait interrupted"), std::string::npos);
}

TEST_F(DistributiveCopy, ResumesABrokenCopyWithWhatIsMissingOrDiffers)
{
    std::promise<void> third;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_onCopy = [&](std::wstring const&) {
        if (Copies().size() == 3) {
            third.set_value();
            released.wait();
        }
    };
    {
        CCopyJob job(kTask, kShare, kCache, Pacing());
        job.Start();
        third.get_future().wait();
        job.Break();
        release.set_value();
        job.Wait();
        try {
            job.Stop();
            ADD_FAILURE() << "a broken copy must fail";
        } catch (CVtInstError const& error) {
            EXPECT_EQ(error.Code(), 1604u);
        }
    }
    // The key and the partial cache stay for the next run of the task.
    EXPECT_EQ(Stored(L"LastError"), 1604u);
    EXPECT_TRUE(IsCached("setup/Client/x64/Pendrel.dll"));
    EXPECT_TRUE(IsCached("setup/Client/x64/sub/data.bin"));
    EXPECT_TRUE(IsCached("Tools/Brelmont/Patches/p1.bin")) << "the file being copied is finished first";
    EXPECT_FALSE(IsCached("Tools/Brelmont/Patches/p2.bin"));

    // Same size and time but other attributes counts as different.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\cache\\job\\setup\\Client\\x64\\sub\\data.bin", FILE_ATTRIBUTE_HIDDEN));
    m_onCopy = nullptr;
    m_copies.clear();
    std::shared_ptr<CCopyJob> const resumed = CCopyJob::Load(kTask, Pacing());
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(resumed->GetSource(), kShare);
    EXPECT_EQ(resumed->GetDestination(), kCache);
    EXPECT_EQ(resumed->GetTryCount(), 1u);
    ASSERT_EQ(Run(*resumed), 0u);
    EXPECT_EQ(Copies(), (std::vector<std::wstring>{L"data.bin", L"p2.bin"}));
    EXPECT_EQ(Cached("Tools/Brelmont/Patches/p2.bin"), "patch two");
    EXPECT_EQ(Stored(L"TryCount"), 2u);
    EXPECT_EQ(Stored(L"LastError"), 0u);
}

TEST_F(DistributiveCopy, RefusesTheFifthStartOfATask)
{
    for (DWORD start = 1; start <= 4; ++start) {
        std::shared_ptr<CCopyJob> job = CCopyJob::Load(kTask, Pacing());
        if (!job)
            job = std::make_shared<CCopyJob>(kTask, kShare, kCache, Pacing());
        ASSERT_EQ(Run(*job), 0u) << "start " << start;
        EXPECT_EQ(Stored(L"TryCount"), start);
    }
    std::shared_ptr<CCopyJob> const fifth = CCopyJob::Load(kTask, Pacing());
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(Run(*fifth), 1292u);
    EXPECT_FALSE(fifth->IsRunning());
    EXPECT_EQ(Stored(L"TryCount"), 4u);
    EXPECT_EQ(Stored(L"LastError"), 0u);
}

TEST_F(DistributiveCopy, WaitsForTheNetworkAndCopiesTheSameFileAgain)
{
    // netctl cuts the share as the first file is about to be copied; the
    // network comes back during the first wait.
    std::string const netctl = "VELIX_ROOT='" + platform::MachineRoot() + "' " VELIX_NETCTL " ";
    m_onCopy = [&](std::wstring const&) {
        if (Copies().size() == 1) {
            EXPECT_EQ(0, std::system((netctl + "down '\\\\srv\\dist'").c_str()));
        }
    };
    m_onSleep = [&](unsigned count) {
        if (count == 3) {
            EXPECT_EQ(0, std::system((netctl + "up '\\\\srv\\dist'").c_str()));
        }
    };
    CCopyJob job(kTask, kShare, kCache, Pacing());
    ASSERT_EQ(Run(job), 0u);
    std::vector<std::wstring> const copies = Copies();
    ASSERT_GE(copies.size(), 2u);
    EXPECT_EQ(copies[0], L"Pendrel.dll");
    EXPECT_EQ(copies[1], L"Pendrel.dll");
    EXPECT_EQ(m_sleeps.load(), 10u) << "ten stop checks per look at the network";
    EXPECT_EQ(Cached("setup/Client/x64/Pendrel.dll"), "library");
    EXPECT_EQ(Cached("Tools/Brelmont/Patches/p2.bin"), "patch two");
    EXPECT_NE(Traced().find("Network is ready now. Checking share.."), std::string::npos);
    EXPECT_NE(Traced().find("CCopyJob::NetworkAvailable { 0}"), std::string::npos);
}

TEST_F(DistributiveCopy, AShareThatStaysAwayFailsTheCopyAfterItsProbes)
{
    m_onCopy = [&](std::wstring const&) {
        if (Copies().size() == 1) {
            EXPECT_TRUE(platform::SetShareNetwork(kShare, false));
        }
    };
    // The network returns without the share's folder.
    m_onSleep = [&](unsigned count) {
        if (count == 10) {
            std::filesystem::rename(m_exported, m_exported + ".gone");
            ASSERT_TRUE(platform::SetShareNetwork(kShare, true));
        }
    };
    CCopyPacing pacing = Pacing();
    pacing.shareProbes = 3;
    CCopyJob job(kTask, kShare, kCache, pacing);
    job.Start();
    job.Wait();
    try {
        job.Stop();
        ADD_FAILURE() << "the copy must fail";
    } catch (CVtInstError const& error) {
        EXPECT_EQ(error.Code(), 503u);
        EXPECT_NE(error.Description().find(L"Error while copying file \\\\srv\\dist\\setup\\Client\\x64\\Pendrel.dll"),
                  std::wstring::npos)
            << std::string(error.what());
    }
    EXPECT_EQ(m_sleeps.load(), 13u);
    EXPECT_NE(Traced().find("Share \\\\srv\\dist is unavailable (3)"), std::string::npos);
    // A failure that is no break leaves one start for the task.
    EXPECT_EQ(Stored(L"LastError"), 503u);
    EXPECT_EQ(Stored(L"TryCount"), 3u);
}

TEST_F(DistributiveCopy, AMissingSourceFailsWithItsFolder)
{
    CCopyJob job(kTask, L"\\\\srv\\dist\\missing", kCache, Pacing());
    EXPECT_EQ(Run(job), 504u);
    EXPECT_EQ(Stored(L"LastError"), 504u);
}

TEST(CopyFilter, TakesThePathsOfTheThreeFoldersWithoutRegardToCase)
{
    struct Case {
        wchar_t const* path;
        bool copied;
    } const cases[] = {
        {L"\\\\s\\d\\Tools\\Brelmont\\Patches\\a.bin", true},
        {L"\\\\s\\d\\TOOLS\\MICROSOFT\\PREREQUISITES\\vc.exe", true},
        {L"\\\\s\\d\\setup\\client\\x64\\sub\\b", true},
        {L"\\\\s\\d\\setup\\client\\x86\\b", false},
        {L"\\\\s\\d\\tools\\brelmont\\b", false},
        {L"\\\\s\\d\\docs\\readme.txt", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Tovrin::IsCopiedPath(c.path), c.copied) << "case " << (&c - cases);
}

TEST(CopyCache, LiesInTheAgentsProtectedFolder)
{
    platform::ScopedMachineRoot const root;
    SetValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", REG_SZ,
             Utf16z(L"C:\\Program Files"));
    EXPECT_EQ(Tovrin::CopyCacheFolder(kTask), std::wstring(L"C:\\Program Files\\Brelmont\\Vantorel Agent\\Cache\\") + kTask);
    EXPECT_EQ(GetFileAttributesW(L"C:\\Program Files\\Brelmont\\Vantorel Agent\\Cache"), FILE_ATTRIBUTE_DIRECTORY);
    for (wchar_t const* bad : {L"", L"..", L"..\\..\\Windows", L"a/b", L"C:x"}) {
        try {
            Tovrin::CopyCacheFolder(bad);
            ADD_FAILURE() << "accepted a task id that is no folder name";
        } catch (VtBase::CVtError const& error) {
            EXPECT_EQ(error.Code(), static_cast<DWORD>(ERROR_INVALID_NAME));
        }
    }
}

} // namespace
