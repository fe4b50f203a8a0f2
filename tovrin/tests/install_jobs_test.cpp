// The install, uninstall and repair jobs against the test installer main
// library: their preparation checks, the library call and its outcomes, the
// copy of the distributive and its removal, the messages of a finished
// install, the waits for the restart, and the secrets of the response file
// kept out of the trace; and the service running them by task type.

#include "tovrin/install_jobs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account_store.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_shutdown.h"
#include "platform/utf16.h"
#include "platform/wts_session.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/runtime_packages.h"
#include "vtinstalllib/task_handoff.h"
#include "support/registry_values.h"
#include "support/test_text.h"

namespace install_jobs_test {

namespace fs = std::filesystem;

using Tovrin::CInstallerJob;
using Tovrin::CInstallJob;
using Tovrin::CRepairJob;
using Tovrin::CUninstallJob;
using tovrin_test::HostFile;
using tovrin_test::Narrow;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

constexpr wchar_t kDistributive[] = L"C:\\dist";
constexpr wchar_t kClientFolder[] = L"C:\\dist\\setup\\client\\x64";
constexpr wchar_t kProgramFolder[] = L"C:\\Program Files\\Tovrin";
constexpr wchar_t kLocalCache[] = L"C:\\cache";
constexpr wchar_t kWmic[] = L"C:\\Windows\\System32\\wbem\\wmic.exe";
constexpr char kPassword[] = "Pa55-w0rd-of-the-test";
constexpr char kUninstallPassword[] = "Ssep-un1nst-secret";
constexpr std::uint32_t kPasswordValue = 8;
constexpr std::uint32_t kUninstallPasswordValue = 16;
constexpr DWORD kLibraryMissing = 0xE6000002;
constexpr DWORD kExportMissing = 0xE6000003;

std::wstring Wide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

std::wstring Id(int n)
{
    wchar_t text[64];
    swprintf(text, 64, L"{00000000-0000-0000-0000-%012d}", n);
    return text;
}

std::string Host(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }

// Keeps every message a job posts.
class Sink : public IMsgWriter {
public:
    void Msg(CMsgData message) override
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back(message);
    }
    // The texts of the informational messages, each with its flags.
    std::vector<std::pair<std::wstring, std::uint32_t>> Infos() const
    {
        std::lock_guard lock(m_lock);
        std::vector<std::pair<std::wstring, std::uint32_t>> infos;
        for (CMsgData const& m : m_messages)
            if (m.kind == CMsgData::Information)
                infos.emplace_back(m.text, m.flags);
        return infos;
    }
    std::size_t Criticals() const
    {
        std::lock_guard lock(m_lock);
        return static_cast<std::size_t>(std::count_if(m_messages.begin(), m_messages.end(), [](CMsgData const& m) {
            return m.kind == CMsgData::CriticalError;
        }));
    }

private:
    mutable std::mutex m_lock;
    std::vector<CMsgData> m_messages;
};

std::wstring const kUnlockText =
    L"Installation of Vantorel has been completed.\r\nPress Ctrl+Alt+Delete to unlock.";
std::wstring const kRestartText = L"Vantorel has been successfully installed.\r\nThe computer must be restarted.";
constexpr std::uint32_t kTextOnlyNoServer = MsgFlagNoServer | MsgFlagTextOnly;

// A machine root with the tray program's module, two users for sessions,
// the restore-point tool, the runtime packages installed, a distributive
// whose client folder holds the test library as "Pendrel.dll" (with its
// response file holding both secrets), the same library in the local cache,
// and the jobs' traces in files of the root.
class InstallJobs : public testing::Test {
protected:
    void SetUp() override
    {
        SetValue(kTraceKey, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        SetValue(std::wstring(kTraceKey) + L"\\JobsTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetValue(std::wstring(kTraceKey) + L"\\JobsTest", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"JobsTest");
        VtBase::SetModuleTrace(m_trace.get());
        fs::create_directories(Host(L"C:\\Windows\\Temp"));
        fs::create_directories(Host(L"C:\\Windows\\System32\\wbem"));
        fs::create_symlink(VELIX_WMIC, Host(kWmic));
        std::string const tray = VTINSTALL_TRAY_MODULE;
        m_module = LoadLibraryExW(Wide(tray).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_module, nullptr);
        ASSERT_EQ(platform::JoinDomain(L"CORP", L"corp.example"), ERROR_SUCCESS);
        ASSERT_EQ(platform::AddDomainAccount({L"alice", 1105, {}}), ERROR_SUCCESS);
        platform::ClearRecordedShutdowns();

        MarkRuntimeInstalled();
        fs::create_directories(Host(kClientFolder) + "/data");
        std::ofstream(Host(kClientFolder) + "/data/component.cab") << "cab";
        fs::copy_file(TOVRIN_TEST_PENDREL_FILE, Host(kClientFolder) + "/libPendrel.so");
        std::ofstream(Host(kDistributive) + "/VtInst.rsp", std::ios::binary)
            << "[Common]\r\nSource=C:\\dist\r\nlocale=en-US\r\npassword=" << kPassword
            << "\r\n[Core]\r\nSsepUninstPwd=" << kUninstallPassword << "\r\n";
        fs::create_directories(Host(kProgramFolder));
        fs::create_directories(Host(kLocalCache));
        fs::copy_file(TOVRIN_TEST_PENDREL_FILE, Host(kLocalCache) + "/libPendrel.so");
        SetValue(L"SOFTWARE\\Dunmarrow\\VtInstall", L"localcache", REG_SZ, Utf16z(kLocalCache));
        fs::create_directories(RootPath() + "/pendrel-test");
    }
    void TearDown() override
    {
        VtBase::SetModuleTrace(nullptr);
        platform::ClearRecordedShutdowns();
        platform::ResetReportedWindowsVersion();
        if (m_module)
            FreeLibrary(m_module);
        m_module = nullptr;
    }

    static std::string RootPath() { return std::getenv("VELIX_ROOT"); }

    // Both codes of each runtime package's first pair, installed for the machine.
    static void MarkRuntimeInstalled()
    {
        for (CRuntimeEx const& package : RuntimePackages()) {
            for (std::wstring const& code : {package.m_productCodes[0].first, package.m_productCodes[0].second}) {
                platform::InstalledProduct product;
                product.productCode = code;
                product.version = L"14.0.0.0";
                product.name = L"runtime";
                ASSERT_EQ(platform::RecordInstalledProduct(product), 0u);
            }
        }
        ASSERT_TRUE(IsRuntimeInstalled());
    }

    // What the test library answers for the task.
    static void Answer(std::wstring const& id, std::string const& line)
    {
        std::ofstream(RootPath() + "/pendrel-test/" + Narrow(id)) << line << "\n";
    }
    // The call's marker: the export and the context's source; empty when the
    // library was not called.
    static std::vector<std::string> Called(std::wstring const& id)
    {
        std::ifstream in(RootPath() + "/pendrel-test/" + Narrow(id) + ".called");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    template <class Job>
    std::shared_ptr<Job> Prepared(std::shared_ptr<Job> job)
    {
        job->SetTrayResourceModule(m_module);
        job->SetLogonTrayDelay(0);
        job->SetRebootWaitPass(1);
        // Nobody logs off in these tests: the wait ends at its bound.
        job->SetRebootWaitLimit(20);
        return job;
    }
    std::shared_ptr<CInstallJob> InstallJob(std::wstring const& id, IMsgWriter* sink)
    {
        auto context = std::make_shared<CSrvInstallContext>(L"en-US", kDistributive, sink);
        context->SetTask(std::make_shared<CInstallTask>(id, L"", 0));
        auto job = Prepared(std::make_shared<CInstallJob>(context, sink));
        job->SetCopyParent(kProgramFolder);
        return job;
    }
    std::shared_ptr<CInstallContext> ApiContext(std::shared_ptr<CCommonInstallTask> task)
    {
        auto context = std::make_shared<CApiInstallContext>(L"en-US", static_cast<std::uint32_t>(task->GetType()));
        context->GetResponseFile()->SetWellKnownValue(kPasswordValue, Wide(kPassword));
        context->GetResponseFile()->SetWellKnownValue(kUninstallPasswordValue, Wide(kUninstallPassword));
        context->SetTask(std::move(task));
        return context;
    }
    std::shared_ptr<CUninstallJob> UninstallJob(std::wstring const& id)
    {
        return Prepared(std::make_shared<CUninstallJob>(ApiContext(std::make_shared<CUninstallTask>(id, 0))));
    }
    std::shared_ptr<CRepairJob> RepairJob(std::wstring const& id)
    {
        return Prepared(std::make_shared<CRepairJob>(ApiContext(std::make_shared<CRepairTask>(id, 0))));
    }

    // The folders below the program's folder: the distributive's copies.
    static std::vector<std::string> Copies()
    {
        std::vector<std::string> names;
        for (fs::directory_entry const& entry : fs::directory_iterator(Host(kProgramFolder)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string Traced() const { return HostFile(Host(L"C:\\traces\\JobsTest.log")); }
    bool TracedLine(std::string const& text) const { return Traced().find(text) != std::string::npos; }
    // Every trace file of the root, the installer library's too.
    std::string AllTraces() const
    {
        std::string all;
        std::error_code error;
        for (fs::recursive_directory_iterator it(RootPath(), error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && it->path().extension() == ".log")
                all += HostFile(it->path().string());
        return all;
    }

    static constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
    HMODULE m_module = nullptr;
};

TEST_F(InstallJobs, EachClassAnswersForItsType)
{
    auto install = InstallJob(Id(1), nullptr);
    auto uninstall = UninstallJob(Id(2));
    auto repair = RepairJob(Id(3));
    struct Case {
        CInstallerJob* job;
        std::int32_t type;
        bool icon, restorePoint, teRefused;
        unsigned name, finished;
    } const cases[] = {
        {install.get(), 1, true, false, false, 207, 216},
        {uninstall.get(), 3, false, true, true, 208, 215},
        {repair.get(), 2, true, true, true, 209, 215},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.job->Type(), c.type);
        EXPECT_EQ(c.job->IsSaveIconInfo(), c.icon);
        EXPECT_TRUE(c.job->NeedSessionNotify());
        EXPECT_EQ(c.job->NeedRestorePoint(), c.restorePoint);
        EXPECT_EQ(c.job->RefuseInTeHardMode(), c.teRefused);
        EXPECT_FALSE(c.job->NeedLogoffNewSessions()) << "not while preparing";
        EXPECT_EQ(c.job->GetRebooutType(), 2);
        EXPECT_EQ(c.job->GetOperationNameId(), c.name);
        EXPECT_EQ(c.job->GetFinishedWordId(), c.finished);
        EXPECT_TRUE(c.job->IsSucceeded(0));
        EXPECT_FALSE(c.job->IsSucceeded(1626));
    }

    // The service makes them by task type.
    Tovrin::CService service;
    Tovrin::RegisterAgentJobs(service);
    struct Made {
        std::shared_ptr<CCommonInstallTask> task;
        std::int32_t type;
    } const made[] = {
        {std::make_shared<CInstallTask>(Id(4), L"", 0), 1},
        {std::make_shared<CRepairTask>(Id(5), 0), 2},
        {std::make_shared<CUninstallTask>(Id(6), 0), 3},
    };
    for (Made const& m : made) {
        m.task->SetInteractive(true);
        std::shared_ptr<CInstallerJob> const job =
            service.GetInstallJob(std::make_shared<CApiInstallContext>(L"en-US", 1), m.task);
        EXPECT_EQ(job->Type(), m.type);
        EXPECT_TRUE(job->IsInteractive());
        EXPECT_EQ(m.type == 1, dynamic_cast<CInstallJob*>(job.get()) != nullptr);
        EXPECT_EQ(m.type == 2, dynamic_cast<CRepairJob*>(job.get()) != nullptr);
        EXPECT_EQ(m.type == 3, dynamic_cast<CUninstallJob*>(job.get()) != nullptr);
    }
    // Component tasks have theirs now (component_patch_jobs_test.cpp).
    EXPECT_EQ(service.GetInstallJob(std::make_shared<CApiInstallContext>(L"en-US", 1),
                                    std::make_shared<CManageTask>(Id(7), 3, true, 0, false))
                  ->Type(),
              5);
}

// The preparation refuses a related product, and a system that neither has
// the runtime nor can take it; either condition alone passes.
TEST_F(InstallJobs, PreparationChecksTheProductAndTheSystem)
{
    struct Case {
        char const* what;
        bool related;
        bool runtime;
        bool supportedOs;
        DWORD refused; // 0: passes
        wchar_t const* text;
    } const cases[] = {
        {"runtime missing, system supported", false, false, true, 0, nullptr},
        {"runtime there, system unsupported", false, true, false, 0, nullptr},
        {"runtime missing, system unsupported", false, false, false, 129,
         L"Could not install component.\r\nCurrent version of the operation system is not supported\r\nor "
         L"necessary service pack is not installed.\r\nHardware and software requirements are listed in the "
         L"documentation."},
        {"a related product", true, true, true, 104, L"Product is already installed"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ScopedMachineRoot root;
        InstallJobs::SetUp();
        if (!c.runtime)
            for (CRuntimeEx const& package : RuntimePackages())
                platform::RemoveInstalledProduct(package.m_productCodes[0].first.c_str());
        if (c.related) {
            platform::InstalledProduct related;
            related.productCode = L"{77777777-2222-3333-4444-555555555555}";
            related.upgradeCode = L"{32460B95-04DB-47E1-952B-822BCD1CFD45}";
            related.version = L"5.0.0.0";
            ASSERT_EQ(platform::RecordInstalledProduct(related), 0u);
        }
        platform::WindowsVersion version;
        version.productType = VER_NT_WORKSTATION;
        if (!c.supportedOs) {
            version.major = 6;
            version.minor = 2; // Windows 8
            version.build = 9200;
        }
        ASSERT_EQ(platform::SetReportedWindowsVersion(version), 0);

        auto job = InstallJob(Id(1), nullptr);
        try {
            job->Prepare();
            EXPECT_EQ(c.refused, 0u);
            EXPECT_TRUE(job->HasTray()) << "the base preparation ran";
        } catch (CVtInstError const& error) {
            EXPECT_EQ(error.Code(), c.refused);
            EXPECT_EQ(error.Description(), c.text);
            EXPECT_FALSE(job->HasTray());
        }
        job.reset();
        InstallJobs::TearDown();
    }
}

TEST_F(InstallJobs, AnInstallWithoutSourceEndsBeforeAnythingIsCopiedOrLoaded)
{
    std::string const errors = Host(GetInstallErrorFilePath());
    fs::create_directories(fs::path(errors).parent_path());
    std::ofstream(errors) << "<install_errors/>";
    auto context = std::make_shared<CBaseContext>(L"en-US");
    context->SetTask(std::make_shared<CInstallTask>(Id(1), L"", 0));
    Answer(Id(1), "0");
    Sink sink;
    auto job = Prepared(std::make_shared<CInstallJob>(context, &sink));
    job->SetCopyParent(kProgramFolder);
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 87);
    EXPECT_FALSE(fs::exists(errors)) << "deleted before the source was looked at";
    EXPECT_TRUE(Copies().empty());
    EXPECT_TRUE(Called(Id(1)).empty());
    EXPECT_EQ(sink.Criticals(), 1u) << "the library never got to report it";
}

// What VtInstMain answers becomes the job's result; a finished install tells
// the users to unlock only while one is logged on, and that a restart is due.
TEST_F(InstallJobs, InstallOutcomes)
{
    struct Case {
        char const* what;
        char const* answer;
        bool user;
        std::int32_t code;
        std::vector<std::wstring> infos;
    } const cases[] = {
        {"3010", "3010", true, 3010, {}},
        {"0 with a user", "0", true, 0, {kUnlockText, kRestartText}},
        {"0 without a user", "0", false, 0, {kRestartText}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ScopedMachineRoot root;
        InstallJobs::SetUp();
        if (c.user) {
            ASSERT_EQ(platform::LogonSession(1, L"CORP\\alice"), ERROR_SUCCESS);
        }
        Answer(Id(1), c.answer);
        Sink sink;
        auto job = InstallJob(Id(1), &sink);
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.op, 1);

        std::vector<std::wstring> infos;
        for (auto const& [text, flags] : sink.Infos()) {
            EXPECT_EQ(flags, kTextOnlyNoServer);
            infos.push_back(text);
        }
        EXPECT_EQ(infos, c.infos);
        EXPECT_EQ(sink.Criticals(), 0u) << "the library reports its own failures";

        // The library ran from a copy of the client folder, which is gone now.
        std::vector<std::string> const called = Called(Id(1));
        ASSERT_EQ(called.size(), 2u);
        EXPECT_EQ(called[0], "VtInstMain");
        EXPECT_EQ(called[1].rfind("C:\\Program Files\\Tovrin\\{", 0), 0u) << called[1];
        EXPECT_EQ(called[1].size(), std::string("C:\\Program Files\\Tovrin\\").size() + 38);
        EXPECT_TRUE(TracedLine("VtInstMain: " + std::string(c.answer))) << Traced();
        EXPECT_TRUE(Copies().empty());
        EXPECT_NE(result.xml.find(L"path=\"C:\\dist\""), std::wstring::npos) << Narrow(result.xml);
        EXPECT_EQ(TracedLine("CInstallerJob::WaitForReboot"), c.code == 0);
        job.reset();
        InstallJobs::TearDown();
    }
}

// A library that is missing or lacks the export fails the job; the copy
// goes all the same.
TEST_F(InstallJobs, WithoutTheLibraryOrItsExport)
{
    struct Case {
        char const* what;
        int type;
        std::string library; // what "Pendrel.dll" is; empty: none
        bool cache;          // the local cache is configured
        DWORD code;
    } const cases[] = {
        {"install, no library", 1, "", true, kLibraryMissing},
        {"install, no export", 1, VTINSTALL_TRAY_MODULE, true, kExportMissing},
        {"uninstall, no library", 3, "", true, kLibraryMissing},
        {"repair, no export", 2, VTINSTALL_TRAY_MODULE, true, kExportMissing},
        {"repair, no local cache", 2, TOVRIN_TEST_PENDREL_FILE, false, kLibraryMissing},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ScopedMachineRoot root;
        InstallJobs::SetUp();
        std::string const folder = c.type == 1 ? Host(kClientFolder) : Host(kLocalCache);
        fs::remove(folder + "/libPendrel.so");
        if (!c.library.empty())
            fs::copy_file(c.library, folder + "/libPendrel.so");
        if (!c.cache)
            SetValue(L"SOFTWARE\\Dunmarrow\\VtInstall", L"localcache", REG_SZ, Utf16z(L""));
        Answer(Id(1), "0");
        Sink sink;
        std::shared_ptr<CInstallerJob> job;
        if (c.type == 1)
            job = InstallJob(Id(1), &sink);
        else if (c.type == 3)
            job = UninstallJob(Id(1));
        else
            job = RepairJob(Id(1));
        job->SetInteractive(true);
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(static_cast<DWORD>(result.code), c.code);
        EXPECT_EQ(job->Code(), c.code);
        EXPECT_FALSE(result.description.empty());
        EXPECT_TRUE(Called(Id(1)).empty());
        EXPECT_TRUE(Copies().empty());
        if (c.type == 1) {
            EXPECT_EQ(sink.Criticals(), 1u) << "the library never got to report it";
        }
        job.reset();
        InstallJobs::TearDown();
    }

}

// An exception of no known kind from the library is the unexpected error,
// which the uninstall and repair jobs keep as their code.
TEST_F(InstallJobs, AnExceptionOfTheLibraryIsTheUnexpectedError)
{
    for (int const type : {1, 3, 2}) {
        SCOPED_TRACE(type);
        platform::ScopedMachineRoot root;
        InstallJobs::SetUp();
        Answer(Id(1), "0 throw");
        std::shared_ptr<CInstallerJob> job = type == 1   ? std::shared_ptr<CInstallerJob>(InstallJob(Id(1), nullptr))
                                             : type == 3 ? std::shared_ptr<CInstallerJob>(UninstallJob(Id(1)))
                                                         : std::shared_ptr<CInstallerJob>(RepairJob(Id(1)));
        job->SetInteractive(true);
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(static_cast<DWORD>(result.code), 0x8000FFFFu);
        EXPECT_EQ(job->Code(), 0x8000FFFFu);
        EXPECT_FALSE(result.description.empty());
        EXPECT_EQ(Called(Id(1)).size(), 2u);
        EXPECT_TRUE(TracedLine("E> ")) << Traced();
        EXPECT_TRUE(TracedLine("Unknown error")) << Traced();
        EXPECT_TRUE(Copies().empty());
        job.reset();
        InstallJobs::TearDown();
    }
}

// The uninstall's code and text are the library's, failure or not; only a
// success waits for the restart.
TEST_F(InstallJobs, UninstallAnswers)
{
    struct Case {
        char const* answer;
        std::int32_t code;
        wchar_t const* text;
        bool waits;
    } const cases[] = {
        {"1605 text=This product is not installed.", 1605, L"This product is not installed.", false},
        {"0 text=Removed.", 0, L"Removed.", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.answer);
        platform::ScopedMachineRoot root;
        InstallJobs::SetUp();
        Answer(Id(1), c.answer);
        auto job = UninstallJob(Id(1));
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.description, c.text);
        EXPECT_EQ(result.op, 3);
        EXPECT_EQ(Called(Id(1)), (std::vector<std::string>{"VtInstMainSilent", ""}));
        EXPECT_TRUE(TracedLine("VtInstUninstallAll: " + std::to_string(c.code) + " (" + Narrow(c.text) + ")"))
            << Traced();
        EXPECT_EQ(TracedLine("CInstallerJob::WaitForReboot"), c.waits) << Traced();
        EXPECT_EQ(job->GetRebooutType(), c.code == 0 ? 2 : 1);
        job.reset();
        InstallJobs::TearDown();
    }
}

// A repair waits for the users to leave before the library runs, unless its
// client shows the operation itself.
TEST_F(InstallJobs, RepairWaitsForTheRestartBeforeTheLibraryUnlessInteractive)
{
    for (bool const interactive : {false, true}) {
        SCOPED_TRACE(interactive);
        platform::ScopedMachineRoot root;
        InstallJobs::SetUp();
        Answer(Id(1), "0 text=Repaired.");
        auto job = RepairJob(Id(1));
        job->SetInteractive(interactive);
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.description, L"Repaired.");
        EXPECT_EQ(Called(Id(1)).size(), 2u);
        std::string const traced = Traced();
        std::size_t const waited = traced.find("Waiting done");
        std::size_t const called = traced.find("VtInstRepair: 0 (Repaired.)");
        ASSERT_NE(called, std::string::npos) << traced;
        if (interactive) {
            EXPECT_EQ(traced.find("CInstallerJob::WaitForReboot"), std::string::npos) << traced;
        } else {
            ASSERT_NE(waited, std::string::npos) << traced;
            EXPECT_LT(waited, called);
        }
        job.reset();
        InstallJobs::TearDown();
    }
}

// The response file's secrets stay out of every trace, also where the
// library's text or an error quotes them.
TEST_F(InstallJobs, SecretsNeverReachTheTrace)
{
    Answer(Id(1), "0");
    auto install = InstallJob(Id(1), nullptr);
    install->SetInteractive(true);
    EXPECT_EQ(install->Execute().code, 0);

    Answer(Id(2), std::string("1603 text=wrong password ") + kPassword + " or " + kUninstallPassword);
    auto uninstall = UninstallJob(Id(2));
    CInstallTaskResult const result = uninstall->Execute();
    EXPECT_EQ(result.code, 1603);
    EXPECT_NE(result.description.find(Wide(kPassword)), std::wstring::npos) << "the client gets the text as it is";

    std::string const traces = AllTraces();
    ASSERT_NE(traces.find("VtInstUninstallAll: 1603 (wrong password ******** or ********)"), std::string::npos)
        << Traced();
    EXPECT_NE(traces.find("Return:1603"), std::string::npos);
    EXPECT_EQ(traces.find(kPassword), std::string::npos);
    EXPECT_EQ(traces.find(kUninstallPassword), std::string::npos);
}

// The service's runner with the registered jobs: an uninstall task of a
// client, run as the main routine runs it, ends with the library's answer.
TEST_F(InstallJobs, TheRunnerRunsTheRegisteredJobs)
{
    Tovrin::CService service;
    Tovrin::RegisterAgentJobs(service);
    service.CreateObjetcs();
    // Its client shows the operation itself: no tray program, no restart wait.
    auto client = std::make_shared<CUninstallTask>(Id(1), 0);
    client->SetInteractive(true);
    client->Store();
    client->Run();
    Answer(Id(1), "1605 text=This product is not installed.");
    std::promise<std::uint32_t> channel;
    std::future<std::uint32_t> answered = channel.get_future();
    Tovrin::CRebootOptions options(0);
    std::thread runner(
        [&] { service.Task(std::move(channel), GetCurrentTask(Id(1), kTaskTypeUninstall), options); });
    runner.join();
    EXPECT_EQ(answered.get(), 1605u);
    EXPECT_EQ(options.GetType(), 1) << "a failed uninstall asks for no restart";
    EXPECT_EQ(client->GetRegDword(L"Result"), 1605u);
    CInstallTaskResult const result(client->GetRegString(L"error"));
    EXPECT_EQ(result.description, L"This product is not installed.");
    EXPECT_EQ(result.op, 3);
    EXPECT_EQ(Called(Id(1)), (std::vector<std::string>{"VtInstMainSilent", ""}));
}

} // namespace install_jobs_test
