// The upgrade job against the test installer main library and real agent
// programs (this build's and the one a build higher): which versions and
// bytes replace the running program, what a failed or a successful upgrade
// leaves of the old one, the refusals, and the file hashes against zlib.

#include "tovrin/upgrade_job.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/net_share.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "ko/vt_trace.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/runtime_packages.h"
#include "support/registry_values.h"
#include "support/test_text.h"

namespace upgrade_job_test {

namespace fs = std::filesystem;

using Tovrin::CUpgradeJob;
using tovrin_test::HostFile;
using tovrin_test::Narrow;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

constexpr wchar_t kDist[] = L"C:\\dist";
constexpr wchar_t kClient[] = L"C:\\dist\\setup\\client\\x64";
constexpr wchar_t kAgentFolder[] = L"C:\\Program Files\\Brelmont\\Vantorel Agent";
constexpr wchar_t kTaskId[] = L"{00000000-0000-0000-0000-000000000041}";

std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }
// A file's bytes in one read: the programs are tens of megabytes.
std::string Bytes(std::string const& host)
{
    std::error_code error;
    std::uintmax_t const size = fs::file_size(host, error);
    if (error)
        return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::ifstream(host, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
}
std::string Agent(char const* name) { return Host(kAgentFolder) + "/" + name; }

class UpgradeJob : public testing::Test {
protected:
    void SetUp() override
    {
        SetValue(kTraceKey, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        SetValue(std::wstring(kTraceKey) + L"\\UpgradeTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"UpgradeTest");
        VtBase::SetModuleTrace(m_trace.get());
        std::string const tray = VTINSTALL_TRAY_MODULE;
        m_tray = LoadLibraryExW(std::wstring(tray.begin(), tray.end()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_tray, nullptr);
        for (CRuntimeEx const& package : RuntimePackages())
            for (std::wstring const& code : {package.m_productCodes[0].first, package.m_productCodes[0].second}) {
                platform::InstalledProduct product;
                product.productCode = code;
                product.version = L"14.0.0.0";
                product.name = L"runtime";
                ASSERT_EQ(platform::RecordInstalledProduct(product), 0u);
            }
        // The tray program is written to the system's temporary folder.
        fs::create_directories(Host(L"C:\\Windows\\Temp"));
        // The restore point is asked of the management tool.
        fs::create_directories(Host(L"C:\\Windows\\System32\\wbem"));
        fs::create_symlink(VELIX_WMIC, Host(L"C:\\Windows\\System32\\wbem\\wmic.exe"));
        fs::create_directories(Host(kClient));
        fs::create_directories(Host(kAgentFolder));
        fs::create_directories(std::string(std::getenv("VELIX_ROOT")) + "/pendrel-test");
        // The package's name for the description's hash; the loader takes
        // the library by its host name, as the other job tests give it.
        fs::copy_file(TOVRIN_TEST_PENDREL_FILE, Host(kClient) + "/Pendrel.dll");
        fs::copy_file(TOVRIN_TEST_PENDREL_FILE, Host(kClient) + "/libPendrel.so");
        SetInstalled(L"8.8.100.0");
        // The agent's cache lies below the program files folder.
        SetValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", REG_SZ,
                 Utf16z(L"C:\\Program Files"));
    }
    void TearDown() override
    {
        VtBase::SetModuleTrace(nullptr);
        if (m_tray)
            FreeLibrary(m_tray);
    }

    static void SetInstalled(std::wstring const& version)
    {
        SetValue(L"SOFTWARE\\Dunmarrow\\VtInstall", L"version", REG_SZ, Utf16z(version));
    }
    // The package's agent program and its description with the hashes of
    // the programs it carries (a listed hash may be given instead).
    static void Package(std::string const& program, std::string const& listedAgentHash = {})
    {
        fs::copy_file(program, Host(kClient) + "/Tovrin.exe", fs::copy_options::overwrite_existing);
        std::string const agentHash = listedAgentHash.empty() ? Tovrin::FileSha256(std::wstring(kClient) + L"\\Tovrin.exe")
                                                              : listedAgentHash;
        std::ofstream(Host(kClient) + "/product.xml")
            << "<product code=\"{6D1C0A52-0F0B-4C55-9E07-4A1D5C3E7B10}\" "
               "upgradeCode=\"{B74F2F11-6BDC-4B70-B8DC-9A4D15B69CFB}\" name=\"Vantorel\" version=\"8.8.200.0\" "
               "installDir=\"C:\\Program Files\\Brelmont\\Vantorel\" localCache=\"C:\\ProgramData\\Setup\">\n"
            << "  <module name=\"Tovrin.exe\" sha256=\"" << agentHash << "\"/>\n"
            << "  <module name=\"Pendrel.dll\" sha256=\""
            << Tovrin::FileSha256(std::wstring(kClient) + L"\\Pendrel.dll") << "\"/>\n</product>\n";
    }
    static void Running(std::string const& program, std::string const& extra = {})
    {
        fs::copy_file(program, Agent("Tovrin.exe"), fs::copy_options::overwrite_existing);
        if (!extra.empty())
            std::ofstream(Agent("Tovrin.exe"), std::ios::app | std::ios::binary) << extra;
    }
    static void Answer(std::string const& line)
    {
        std::ofstream(std::string(std::getenv("VELIX_ROOT")) + "/pendrel-test/" + Narrow(kTaskId)) << line << "\n";
    }
    static bool Called()
    {
        return fs::exists(std::string(std::getenv("VELIX_ROOT")) + "/pendrel-test/" + Narrow(kTaskId) + ".called");
    }

    std::shared_ptr<CUpgradeJob> Job(std::uint32_t options = 0)
    {
        auto context = std::make_shared<CUpgradeInstallContext>(L"en-US", kDist, kDist);
        context->SetTask(std::make_shared<CUpgradeTask>(kTaskId, kDist, 0, std::list<std::wstring>{}, 0));
        auto job = std::make_shared<CUpgradeJob>(context, options);
        job->SetTrayResourceModule(m_tray);
        job->SetLogonTrayDelay(0);
        job->SetRebootWaitPass(1);
        job->SetRebootWaitLimit(20);
        job->SetAgentFolder(kAgentFolder);
        return job;
    }
    // The job's end: its code, or the code of the error it left with.
    static DWORD Run(CUpgradeJob& job)
    {
        try {
            return static_cast<DWORD>(job.Execute().code);
        } catch (VtBase::CVtError const& error) {
            return error.Code();
        }
    }
    static constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
    HMODULE m_tray = nullptr;
};

TEST(FileHash, EqualsZlibsCrc32)
{
    platform::ScopedMachineRoot root;
    fs::create_directories(platform::HostPathFromWindows(L"C:\\h"));
    std::mt19937 random(7);
    for (std::size_t const size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3 * 65536 + 5}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        std::ofstream(platform::HostPathFromWindows(L"C:\\h\\f.bin"), std::ios::binary) << bytes;
        std::uint32_t hash = 1;
        ASSERT_TRUE(Tovrin::FileHash(L"C:\\h\\f.bin", hash));
        uLong const expected = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<Bytef const*>(bytes.data()),
                                     static_cast<uInt>(bytes.size()));
        EXPECT_EQ(hash, static_cast<std::uint32_t>(expected));
        if (size == 0) {
            EXPECT_EQ(hash, 0u);
        }
    }
    std::uint32_t hash = 5;
    EXPECT_FALSE(Tovrin::FileHash(L"C:\\h\\missing.bin", hash));
    EXPECT_EQ(hash, 5u);
}

// Which package program takes the running one's place: a newer one, or the
// same version with other bytes; never an older one, nor the same bytes.
TEST_F(UpgradeJob, ReplacesTheRunningProgramOnlyWhenNewerOrOtherBytes)
{
    struct Case {
        char const* name;
        char const* package;
        char const* running;
        char const* extra;   // bytes appended to the running program
        char const* agentVersion; // the running agent's, "" for the build's
        DWORD code;
    };
    Case const cases[] = {
        {"same version, same bytes", TOVRIN_PROGRAM, TOVRIN_PROGRAM, "", "", 0},
        {"same version, other bytes", TOVRIN_PROGRAM, TOVRIN_PROGRAM, "x", "", 753},
        {"newer package", TOVRIN_NEXT_PROGRAM, TOVRIN_PROGRAM, "", "", 753},
        {"older package", TOVRIN_PROGRAM, TOVRIN_NEXT_PROGRAM, "", "8.8.15892.0", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Agent("Tovrin.exeold"));
        fs::remove(std::string(std::getenv("VELIX_ROOT")) + "/pendrel-test/" + Narrow(kTaskId) + ".called");
        Package(c.package);
        Running(c.running, c.extra);
        std::string const before = Bytes(Agent("Tovrin.exe"));
        Answer("0");
        auto job = Job();
        if (*c.agentVersion)
            job->SetAgentVersion(ModuleVersion(std::wstring(c.agentVersion, c.agentVersion + std::strlen(c.agentVersion))));
        EXPECT_EQ(Run(*job), c.code);
        if (c.code == 753) {
            EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == Bytes(c.package));
            EXPECT_TRUE(Bytes(Agent("Tovrin.exeold")) == before);
            EXPECT_FALSE(Called());
            EXPECT_NE(HostFile(Host(L"C:\\ProgramData\\Brelmont\\Vticheck\\PatchFiles.journal"))
                          .find("Vantorel Agent\\Tovrin.exe\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == before);
            EXPECT_FALSE(fs::exists(Agent("Tovrin.exeold")));
            EXPECT_TRUE(Called());
        }
    }
    // A local source is copied into the agent's cache as a share is; the
    // copy goes when the job ends.
    EXPECT_TRUE(fs::exists(Agent("Cache")));
    EXPECT_FALSE(fs::exists(Host(std::wstring(kAgentFolder) + L"\\Cache\\" + kTaskId)));
}

// A job whose reboot wait changes what the local source holds, as anybody
// who may write to the source's folder could in the hours it may last.
class SourceChangingJob : public CUpgradeJob {
public:
    using CUpgradeJob::CUpgradeJob;
    std::function<void()> duringWait;

protected:
    void WaitForReboot() override
    {
        if (duringWait)
            duringWait();
        CUpgradeJob::WaitForReboot();
    }
};

// The upgrade library checked against the description is the one loaded:
// the bytes checked are the cache's copy, and a library put in the source
// after the check is never run.
TEST_F(UpgradeJob, ALocalSourceChangedDuringTheRebootWaitIsNotUsed)
{
    Package(TOVRIN_PROGRAM);
    Running(TOVRIN_PROGRAM);
    Answer("0");
    auto context = std::make_shared<CUpgradeInstallContext>(L"en-US", kDist, kDist);
    context->SetTask(std::make_shared<CUpgradeTask>(kTaskId, kDist, 0, std::list<std::wstring>{}, 0));
    auto job = std::make_shared<SourceChangingJob>(context, 0);
    job->SetTrayResourceModule(m_tray);
    job->SetLogonTrayDelay(0);
    job->SetRebootWaitPass(1);
    job->SetRebootWaitLimit(20);
    job->SetAgentFolder(kAgentFolder);
    bool changed = false;
    job->duringWait = [&] {
        for (char const* name : {"/Pendrel.dll", "/libPendrel.so"})
            std::ofstream(Host(kClient) + name, std::ios::binary | std::ios::trunc) << "not the checked library";
        changed = true;
    };
    EXPECT_EQ(Run(*job), 0u) << Narrow(job->Text());
    EXPECT_TRUE(changed);
    // The checked library ran, from the cache.
    EXPECT_TRUE(Called());
    EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == Bytes(TOVRIN_PROGRAM));
}

// The second run after a replacement: a failed upgrade puts the old program
// back and leaves the new one for deletion at restart; a successful one
// leaves the old one for deletion.
TEST_F(UpgradeJob, TheSecondRunKeepsOrRestoresTheOldProgram)
{
    for (char const* answer : {"1603 text=broken", "0"}) {
        SCOPED_TRACE(answer);
        Package(TOVRIN_PROGRAM);
        Running(TOVRIN_PROGRAM);
        std::ofstream(Agent("Tovrin.exeold"), std::ios::binary) << "the old agent";
        Answer(answer);
        auto job = Job();
        bool const fails = answer[0] != '0';
        EXPECT_EQ(Run(*job), fails ? 1603u : 0u) << Narrow(job->Text());
        EXPECT_TRUE(Called());
        auto const pending = platform::PendingFileRenames();
        ASSERT_FALSE(pending.empty());
        EXPECT_EQ(pending.back().first, std::wstring(kAgentFolder) + L"\\Tovrin.exeold_");
        EXPECT_TRUE(pending.back().second.empty());
        EXPECT_FALSE(fs::exists(Agent("Tovrin.exeold")));
        if (fails) {
            EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == "the old agent");
            EXPECT_TRUE(Bytes(Agent("Tovrin.exeold_")) == Bytes(TOVRIN_PROGRAM));
        } else {
            EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == Bytes(TOVRIN_PROGRAM));
            EXPECT_TRUE(Bytes(Agent("Tovrin.exeold_")) == "the old agent");
        }
        fs::remove(Agent("Tovrin.exeold_"));
    }
}

// Refusals before anything is replaced: a product already at the package's
// version, a package without an agent program, a program the description
// does not vouch for. The running program stays; without a saved one
// nothing is moved.
TEST_F(UpgradeJob, RefusesWithoutTouchingTheRunningProgram)
{
    struct Case {
        char const* name;
        std::wstring installed;
        bool program;
        std::string listedHash;
        DWORD code;
    };
    Case const cases[] = {
        {"installed at the version", L"8.8.15892.0", true, {}, 1638},
        {"installed above it", L"9.0.0.0", true, {}, 1638},
        {"no agent program", L"8.8.100.0", false, {}, 777},
        {"another program than listed", L"8.8.100.0", true, std::string(64, 'a'), 1392},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetInstalled(c.installed);
        Package(TOVRIN_NEXT_PROGRAM, c.listedHash);
        if (!c.program)
            fs::remove(Host(kClient) + "/Tovrin.exe");
        Running(TOVRIN_PROGRAM);
        Answer("0");
        auto job = Job();
        EXPECT_EQ(Run(*job), c.code);
        EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == Bytes(TOVRIN_PROGRAM));
        EXPECT_FALSE(fs::exists(Agent("Tovrin.exeold")));
        EXPECT_FALSE(fs::exists(Agent("Tovrin.exeold_")));
        EXPECT_FALSE(Called());
    }
}

// A package on a share is fetched into the agent's cache first; a cancel
// during the fetch ends the job with 1604 and leaves the task pending, and
// the next run resumes the copy and upgrades from the cache, which goes
// when the job ends.
TEST_F(UpgradeJob, ACancelDuringTheFetchEndsWith1604AndTheNextRunResumes)
{
    SetValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir", REG_SZ,
             Utf16z(L"C:\\Program Files"));
    ASSERT_TRUE(platform::AddNetworkShare(L"\\\\srv\\dist", Host(kDist)));
    Package(TOVRIN_NEXT_PROGRAM);
    Running(TOVRIN_PROGRAM);
    Answer("0");
    auto const shareJob = [&](bool cancel) {
        auto context = std::make_shared<CUpgradeInstallContext>(L"en-US", L"\\\\srv\\dist", L"\\\\srv\\dist");
        context->SetTask(
            std::make_shared<CUpgradeTask>(kTaskId, L"\\\\srv\\dist", 0, std::list<std::wstring>{}, 0));
        auto job = std::make_shared<CUpgradeJob>(context, 0);
        job->SetTrayResourceModule(m_tray);
        job->SetLogonTrayDelay(0);
        job->SetRebootWaitPass(1);
        job->SetRebootWaitLimit(20);
        job->SetAgentFolder(kAgentFolder);
        Tovrin::CCopyPacing pacing;
        pacing.sliceMs = 10;
        pacing.sleep = [](DWORD) {};
        CUpgradeJob* raw = job.get();
        if (cancel)
            // The service's control thread asks while the first file is copied.
            pacing.beforeCopy = [raw](std::wstring const&) {
                std::thread control([raw] {
                    EXPECT_TRUE(raw->CanCancel());
                    raw->Cancel();
                });
                control.join();
            };
        job->SetCopyPacing(pacing);
        return job;
    };
    std::string const cache = Host(std::wstring(kAgentFolder) + L"\\Cache\\" + kTaskId);
    auto first = shareJob(true);
    EXPECT_EQ(Run(*first), 1604u);
    EXPECT_FALSE(Called());
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == Bytes(TOVRIN_PROGRAM));

    // The resumed copy replaces the running program from the cache.
    auto second = shareJob(false);
    EXPECT_EQ(Run(*second), 753u);
    EXPECT_TRUE(Bytes(Agent("Tovrin.exe")) == Bytes(TOVRIN_NEXT_PROGRAM));
}

} // namespace upgrade_job_test
