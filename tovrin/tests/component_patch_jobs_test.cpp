// The component, is-installed, patch-list and patch jobs: their codes against
// the test installer main library (a table per job), the patch jobs with real
// patch programs on a recorded product, and the removal of every removable
// patch through the product package engine itself.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/msi.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "tovrin/component_jobs.h"
#include "tovrin/install_jobs.h"
#include "tovrin/upgrade_job.h"
#include "tovrin/patch_job.h"
#include "tovrin/pendrel_exports.h"
#include "tovrin/service.h"
#include "vtbase/dll_call.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/patch.h"
#include "support/registry_values.h"
#include "support/test_text.h"

namespace component_patch_jobs_test {

namespace fs = std::filesystem;

using Tovrin::CApplyRemovePatchesJob;
using Tovrin::CGetListPatchesJob;
using Tovrin::CInstallerJob;
using Tovrin::CIsInstalledJob;
using Tovrin::CManageComponentJob;
using tovrin_test::HostFile;
using tovrin_test::Narrow;
using tovrin_test::SetValue;
using tovrin_test::Utf16z;

constexpr wchar_t kLocalCache[] = L"C:\\cache";
constexpr wchar_t kProductCode[] = L"{6D1C0A52-0F0B-4C55-9E07-4A1D5C3E7B10}";
constexpr wchar_t kInstallDir[] = L"C:\\Program Files\\Brelmont\\Vantorel";
constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";

std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }

std::wstring Id(int n)
{
    wchar_t text[64];
    swprintf(text, 64, L"{00000000-0000-0000-0000-%012d}", n);
    return text;
}

class Sink : public IMsgWriter {
public:
    void Msg(CMsgData message) override
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back(message);
    }
    std::vector<CMsgData> Messages() const
    {
        std::lock_guard lock(m_lock);
        return m_messages;
    }

private:
    mutable std::mutex m_lock;
    std::vector<CMsgData> m_messages;
};

// A machine root with the test library in the local cache and the jobs'
// traces in a file of the root.
class ComponentPatchJobs : public testing::Test {
protected:
    void SetUp() override
    {
        SetValue(kTraceKey, L"TracePath", REG_SZ, Utf16z(L"C:\\traces"));
        SetValue(std::wstring(kTraceKey) + L"\\CompJobsTest", L"EnableMask", REG_DWORD, {0x1E, 0, 0, 0});
        SetValue(std::wstring(kTraceKey) + L"\\CompJobsTest", L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
        m_trace = std::make_unique<VtBase::CVtTrace>(L"CompJobsTest");
        VtBase::SetModuleTrace(m_trace.get());
        fs::create_directories(Host(L"C:\\Windows\\Temp"));
        fs::create_directories(RootPath() + "/pendrel-test");
    }
    void TearDown() override { VtBase::SetModuleTrace(nullptr); }

    static std::string RootPath() { return std::getenv("VELIX_ROOT"); }

    static void UseTestLibrary()
    {
        fs::create_directories(Host(kLocalCache));
        fs::copy_file(TOVRIN_TEST_PENDREL_FILE, Host(kLocalCache) + "/libPendrel.so");
        SetValue(L"SOFTWARE\\Dunmarrow\\VtInstall", L"localcache", REG_SZ, Utf16z(kLocalCache));
    }
    // What the test library answers to the exports without a context.
    static void Answer(std::string const& line)
    {
        std::ofstream(RootPath() + "/pendrel-test/exports") << line << "\n";
    }
    // The calls the test library took, and forgets them.
    static std::vector<std::string> Calls()
    {
        std::string const path = RootPath() + "/pendrel-test/exports.called";
        std::vector<std::string> lines;
        {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
        }
        fs::remove(path);
        return lines;
    }

    static std::shared_ptr<CInstallContext> Context(std::int32_t type, std::wstring const& source = L"")
    {
        auto context = std::make_shared<CApiInstallContext>(L"en-US", static_cast<std::uint32_t>(type));
        if (!source.empty())
            context->SetSource(source.c_str());
        return context;
    }

    // A recorded product and a patch packet for it, its program the real one.
    static void RecordProduct()
    {
        platform::InstalledProduct product;
        product.productCode = kProductCode;
        product.version = L"8.8.1.0";
        product.name = L"Vantorel";
        product.installLocation = kInstallDir;
        ASSERT_EQ(platform::RecordInstalledProduct(product), 0u);
        fs::create_directories(Host(kInstallDir));
    }
    static std::wstring Packet(std::string const& version, std::string const& severity = "Normal",
                               std::string const& behaviour = "")
    {
        std::wstring const folder = L"C:\\packets\\" + std::wstring(version.begin(), version.end());
        fs::create_directories(Host(folder) + "/x64");
        std::string parts[4];
        std::size_t at = 0;
        for (std::string& part : parts) {
            std::size_t const dot = version.find('.', at);
            part = version.substr(at, dot - at);
            at = dot + 1;
        }
        std::ofstream(Host(folder) + "/Info.xml")
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Patch><SoftItem><Description>Patch " << version
            << "</Description><severity>" << severity << "</severity><Version Major=\"" << parts[0] << "\" Minor=\""
            << parts[1] << "\" BuildMajor=\"" << parts[2] << "\" BuildMinor=\"" << parts[3]
            << "\"/><Packet>Vantorel</Packet><ProductCode>" << Narrow(kProductCode)
            << "</ProductCode><Files><File Path=\"patch-" << version << ".txt\">patched</File></Files>"
            << "</SoftItem></Patch>\n";
        fs::copy_file(TOVRIN_PATCH_PROGRAM, Host(folder) + "/x64/patch.exe");
        if (!behaviour.empty())
            std::ofstream(Host(folder) + "/behaviour.ini") << behaviour;
        return folder;
    }
    static bool PatchInstalled(std::wstring const& version)
    {
        for (std::wstring const& name : platform::InstalledPatches(kProductCode))
            if (name == version)
                return true;
        return false;
    }

    template <class Job>
    static std::shared_ptr<Job> Interactive(std::shared_ptr<Job> job)
    {
        // The client shows the operation itself: no tray program, no wait
        // for the restart.
        job->SetInteractive(true);
        return job;
    }

    std::string Traced() const { return HostFile(Host(L"C:\\traces\\CompJobsTest.log")); }
    bool TracedLine(std::string const& text) const { return Traced().find(text) != std::string::npos; }

    platform::ScopedMachineRoot m_root;
    std::unique_ptr<VtBase::CVtTrace> m_trace;
};

TEST_F(ComponentPatchJobs, TheServiceMakesEachJobForItsTaskType)
{
    Tovrin::CService service;
    Tovrin::RegisterAgentJobs(service);
    auto const context = Context(5);
    auto const manage = std::dynamic_pointer_cast<CManageComponentJob>(
        service.GetInstallJob(context, std::make_shared<CManageTask>(Id(1), 3, false, 7, true)));
    ASSERT_NE(manage, nullptr);
    EXPECT_EQ(manage->Type(), 5);
    EXPECT_EQ(manage->Component(), 3);
    EXPECT_EQ(manage->Options(), 7u);
    EXPECT_FALSE(manage->IsInstall());
    EXPECT_TRUE(manage->IsForce());
    auto const query = std::dynamic_pointer_cast<CIsInstalledJob>(
        service.GetInstallJob(context, std::make_shared<CIsInstalledTask>(Id(2), 12)));
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->Type(), 103);
    EXPECT_EQ(query->Component(), 12);
    auto const list = service.GetInstallJob(context, std::make_shared<CGetListPatchesTask>(Id(3)));
    EXPECT_NE(dynamic_cast<CGetListPatchesJob*>(list.get()), nullptr);
    EXPECT_EQ(list->Type(), 104);
    auto const upgrade = std::dynamic_pointer_cast<Tovrin::CUpgradeJob>(service.GetInstallJob(
        context, std::make_shared<CUpgradeTask>(Id(5), L"C:\\dist", 0, std::list<std::wstring>{}, 1)));
    ASSERT_NE(upgrade, nullptr);
    EXPECT_EQ(upgrade->Type(), 4);
    EXPECT_EQ(upgrade->GetOperationNameId(), 210u);
    EXPECT_TRUE(upgrade->RefuseInTeHardMode());
    EXPECT_FALSE(upgrade->CanCancel());
    for (int type : {6, 100}) {
        auto const patches = service.GetInstallJob(
            context, std::make_shared<CApplyRemovePatchesTask>(Id(4), type, std::list<std::wstring>{}, 0));
        ASSERT_NE(dynamic_cast<CApplyRemovePatchesJob*>(patches.get()), nullptr) << type;
        EXPECT_EQ(patches->Type(), type);
        EXPECT_EQ(patches->GetOperationNameId(), type == 100 ? 212u : 211u);
        EXPECT_EQ(patches->GetFinishedWordId(), type == 100 ? 216u : 215u);
        EXPECT_TRUE(patches->RefuseInTeHardMode());
        EXPECT_TRUE(patches->IsSucceeded(1626));
    }
    EXPECT_TRUE(manage->RefuseInTeHardMode());
    EXPECT_TRUE(manage->IsSucceeded(1626));
    EXPECT_FALSE(manage->IsSucceeded(1));
    EXPECT_TRUE(query->IsSucceeded(1));
    EXPECT_FALSE(list->IsSucceeded(1));
    for (CInstallerJob* job : {static_cast<CInstallerJob*>(manage.get()), static_cast<CInstallerJob*>(query.get()),
                               list.get()}) {
        EXPECT_EQ(job->GetRebooutType(), 1);
        EXPECT_EQ(job->GetOperationNameId(), 0u);
        EXPECT_FALSE(job->NeedSessionNotify());
        EXPECT_FALSE(job->IsSaveIconInfo());
    }
}

TEST_F(ComponentPatchJobs, ComponentCodes)
{
    UseTestLibrary();
    struct Case {
        bool install, force;
        char const* answer;
        std::int32_t result;
        char const* call;
    } const cases[] = {
        {true, false, "0", 0, "VtInstInstallComponent 4"},
        // Done once the machine restarts.
        {true, false, "1626", 1, "VtInstInstallComponent 4"},
        {true, false, "1603 text=It failed.", 1603, "VtInstInstallComponent 4"},
        {false, true, "0", 0, "VtInstUninstallComponentEx 4 0 true"},
        {false, false, "1626", 1, "VtInstUninstallComponentEx 4 0 false"},
        {false, false, "1605", 1605, "VtInstUninstallComponentEx 4 0 false"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.answer);
        Answer(c.answer);
        auto job = std::make_shared<CManageComponentJob>(Context(5), 4, 0, c.install, c.force);
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, c.result);
        EXPECT_EQ(result.op, 5);
        EXPECT_EQ(Calls(), (std::vector<std::string>{c.call}));
        EXPECT_FALSE(job->HasTray());
        if (c.result == 1603) {
            EXPECT_EQ(job->Text(), L"It failed.");
        }
    }
}

TEST_F(ComponentPatchJobs, HardModeRefusesAComponentWithoutLoadingTheLibrary)
{
    UseTestLibrary();
    Answer("0");
    ASSERT_EQ(std::system((std::string("'") + VELIX_TECTL + "' hard").c_str()), 0);
    auto job = std::make_shared<CManageComponentJob>(Context(5), 4, 0, true, false);
    CInstallTaskResult const result = job->Execute();
    ASSERT_EQ(std::system((std::string("'") + VELIX_TECTL + "' off").c_str()), 0);
    EXPECT_EQ(result.code, 501);
    EXPECT_EQ(result.description,
              L"To modify or uninstall Vantorel, its components or patches, you must switch Viruriv Uzavedezuzu to "
              L"\u201Csoft\u201D operation mode.");
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ComponentPatchJobs, QueryCodesAndNoTrayOrRestartWait)
{
    UseTestLibrary();
    struct Case {
        bool list;
        char const* answer;
        std::int32_t result;
        std::wstring description;
    } const cases[] = {
        {false, "0 installed=1", 1, L""},
        {false, "0 installed=0", 0, L""},
        {false, "1605 installed=1 text=The product is not installed.", 1605, L"The product is not installed."},
        {true, "0 text=700;8.8.100.7;Vantorel;normal;Patch", 0, L"700;8.8.100.7;Vantorel;normal;Patch"},
        {true, "1605 text=The product is not installed.", 1605, L"The product is not installed."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.answer);
        Answer(c.answer);
        std::shared_ptr<CInstallerJob> job;
        if (c.list)
            job = std::make_shared<CGetListPatchesJob>(Context(104));
        else
            job = std::make_shared<CIsInstalledJob>(Context(103), 9);
        // Not interactive: a job that prepared would start its tray program
        // and wait for the restart.
        CInstallTaskResult const result = job->Execute();
        EXPECT_EQ(result.code, c.result);
        if (!c.description.empty()) {
            EXPECT_EQ(result.description, c.description);
        }
        EXPECT_EQ(Calls(), (std::vector<std::string>{c.list ? "VtGetPatchesList" : "VtInstIsInstalled 9"}));
        EXPECT_FALSE(job->HasTray());
    }
    ASSERT_TRUE(TracedLine("CIsInstalledJob::Task")) << Traced();
    EXPECT_TRUE(TracedLine("VtGetPatchesList: 1605 (The product is not installed.)")) << Traced();
    EXPECT_FALSE(TracedLine("CInstallerJob::Prepare")) << Traced();
    EXPECT_FALSE(TracedLine("CInstallerJob::Finalize")) << Traced();
    EXPECT_FALSE(TracedLine("CInstallerJob::WaitForReboot")) << Traced();
}

TEST_F(ComponentPatchJobs, WithoutTheLibraryTheQueryEndsWithItsBindingError)
{
    SetValue(L"SOFTWARE\\Dunmarrow\\VtInstall", L"localcache", REG_SZ, Utf16z(L"C:\\nowhere"));
    auto job = std::make_shared<CIsInstalledJob>(Context(103), 1);
    EXPECT_EQ(static_cast<std::uint32_t>(job->Execute().code), 0xE6000002u);
}

TEST_F(ComponentPatchJobs, ThePatchListTextGivesOnePatchPerStar)
{
    struct Case {
        std::wstring text;
        std::size_t patches;
    } const cases[] = {{L"C:\\p1*C:\\p2", 1}, {L"C:\\p1*C:\\p2*", 2}, {L"", 0}, {L"*", 1}};
    for (Case const& c : cases) {
        CApplyRemovePatchesJob job(Context(100), 100);
        job.ParsePatchesString(c.text);
        EXPECT_EQ(job.Patches().size(), c.patches) << Narrow(c.text);
    }
}

TEST_F(ComponentPatchJobs, AFailingPatchStopsNeitherTheOthersNorTheResult)
{
    UseTestLibrary();
    RecordProduct();
    std::wstring const first = Packet("8.8.1.1");
    std::wstring const second = Packet("8.8.1.2", "Normal", "[Exit]\nApplyPatch=5\n");
    std::wstring const third = Packet("8.8.1.3");
    Sink sink;
    auto context = Context(100, first + L"*" + second + L"*" + third + L"*");
    context->SetErrorWriter(&sink);
    auto job = Interactive(std::make_shared<CApplyRemovePatchesJob>(context, 100));
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 5);
    CPatchInstallTaskResult const patches(result.xml);
    ASSERT_EQ(patches.patches.size(), 3u) << Narrow(result.xml);
    std::vector<std::int32_t> codes;
    for (CPatchResultEntry const& entry : patches.patches)
        codes.push_back(entry.code);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 5, 0}));
    EXPECT_EQ(patches.patches.front().path, L"8.8.1.1");
    EXPECT_TRUE(PatchInstalled(L"8.8.1.1"));
    EXPECT_FALSE(PatchInstalled(L"8.8.1.2"));
    EXPECT_TRUE(PatchInstalled(L"8.8.1.3"));
    EXPECT_EQ(HostFile(Host(kInstallDir) + "/patch-8.8.1.3.txt"), "patched");
    int errors = 0;
    for (CMsgData const& message : sink.Messages())
        if (message.kind == CMsgData::Error) {
            ++errors;
            EXPECT_EQ(message.text.find(L"Error while installing patch 8.8.1.2: "), 0u) << Narrow(message.text);
        }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"VtInstReportEvent 100 5 "}));
    // The folder for copies of patches from shares goes with the job.
    ASSERT_FALSE(job->TemporaryFolder().empty());
    EXPECT_EQ(job->TemporaryFolder().find(L"C:\\Windows\\Temp\\{"), 0u) << Narrow(job->TemporaryFolder());
    EXPECT_FALSE(fs::exists(Host(job->TemporaryFolder())));

    // Applied already: nothing is left to apply, nothing is reported.
    auto again = Interactive(std::make_shared<CApplyRemovePatchesJob>(Context(100, first + L"*"), 100));
    CInstallTaskResult const repeated = again->Execute();
    CPatchInstallTaskResult const entries(repeated.xml);
    EXPECT_EQ(repeated.code, 1626);
    ASSERT_EQ(entries.patches.size(), 1u);
    EXPECT_EQ(entries.patches.front().code, 1603);
    EXPECT_EQ(entries.patches.front().description, L"Patch 8.8.1.1 is already installed.");
    EXPECT_TRUE(Calls().empty());
}

// Without the product the patch does not apply: it is dropped with its own
// entry, and with nothing left the job ends with 1626 and reports nothing.
TEST_F(ComponentPatchJobs, APatchForAMissingProductIsDropped)
{
    UseTestLibrary();
    std::wstring const packet = Packet("8.8.1.1");
    Sink sink;
    auto context = Context(100, packet + L"*");
    context->SetErrorWriter(&sink);
    auto job = Interactive(std::make_shared<CApplyRemovePatchesJob>(context, 100));
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 1626);
    CPatchInstallTaskResult const entries(result.xml);
    ASSERT_EQ(entries.patches.size(), 1u);
    std::wstring const text = L"Patch 8.8.1.1 was not installed. Missing the required component";
    EXPECT_EQ(entries.patches.front().code, 1642);
    EXPECT_EQ(entries.patches.front().description, text);
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages().front().text, text);
    EXPECT_EQ(sink.Messages().front().flags, MsgFlagNoDesktop);
    EXPECT_TRUE(job->TemporaryFolder().empty());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ComponentPatchJobs, AFailingRemovalIsReportedOnlyAsAMessage)
{
    UseTestLibrary();
    RecordProduct();
    std::wstring const packet = Packet("8.8.1.1", "Normal", "[Exit]\nRemovePatch=5\n");
    Sink sink;
    auto context = Context(6, packet + L"*");
    context->SetErrorWriter(&sink);
    auto job = Interactive(std::make_shared<CApplyRemovePatchesJob>(context, 6));
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(CPatchInstallTaskResult(result.xml).patches.empty()) << Narrow(result.xml);
    EXPECT_EQ(result.xml.find(L"<patch"), std::wstring::npos);
    int errors = 0;
    for (CMsgData const& message : sink.Messages())
        errors += message.kind == CMsgData::Error ? 1 : 0;
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"VtInstReportEvent 6 0 "}));
}

TEST_F(ComponentPatchJobs, OnlyCriticalPatchesLeaveNothingToRemove)
{
    UseTestLibrary();
    RecordProduct();
    std::wstring const one = Packet("8.8.1.1", "Critical");
    std::wstring const two = Packet("8.8.1.2", "critical");
    // Not interactive: the restart is not waited for either.
    auto job = std::make_shared<CApplyRemovePatchesJob>(Context(6, one + L"*" + two + L"*"), 6);
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 1626);
    EXPECT_FALSE(job->HasTray());
    EXPECT_TRUE(TracedLine("There are no removable patches")) << Traced();
    EXPECT_FALSE(TracedLine("CInstallerJob::WaitForReboot")) << Traced();
    EXPECT_TRUE(Calls().empty()) << "no VtInstReportEvent";
}

#if defined(TOVRIN_MAKE_DISTRIBUTIVE)
// With no paths the job removes what the product package engine lists as
// installed, highest order first, and leaves the critical patch.
TEST_F(ComponentPatchJobs, RemovingAllTakesTheNonCriticalPatchesNewestFirst)
{
    std::string const distributive = Host(L"C:\\dist");
    std::string const command = std::string("'") + TOVRIN_MAKE_DISTRIBUTIVE + "' --out '" + distributive +
                                "' --bin '" + TOVRIN_ENGINE_BIN_DIR +
                                "' --version 8.8.100.0 --patch 8.8.100.7 --patch 8.8.100.8 --patch 8.8.100.9";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string const criticalInfo = distributive + "/tools/Brelmont/Patches/2/Info.xml";
    std::string info = HostFile(criticalInfo);
    info.replace(info.find("<severity>Normal"), 16, "<severity>Critical");
    std::ofstream(criticalInfo, std::ios::trunc) << info;
    {
        Sink sink;
        auto context = std::make_shared<CSrvInstallContext>(L"en-US", L"C:\\dist", &sink);
        context->SetTask(std::make_shared<CInstallTask>(Id(1), L"C:\\dist", 0));
        VtBase::CDllCall<Tovrin::VtInstMainFunction> const main(L"C:\\dist\\setup\\client\\x64\\Pendrel.dll",
                                                                 Tovrin::kVtInstMainExport);
        ASSERT_EQ(main.GetFunction()(context), 0u);
    }
    for (int n = 1; n <= 3; ++n) {
        CPatch patch(L"C:\\dist\\tools\\Brelmont\\Patches\\" + std::to_wstring(n));
        ASSERT_NO_THROW(patch.Install()) << n;
    }
    ASSERT_EQ(platform::InstalledPatches(kProductCode).size(), 3u);

    Sink sink;
    auto context = Context(6);
    context->SetErrorWriter(&sink);
    auto job = Interactive(std::make_shared<CApplyRemovePatchesJob>(context, 6));
    CInstallTaskResult const result = job->Execute();
    EXPECT_EQ(result.code, 0) << Narrow(result.description);
    EXPECT_EQ(platform::InstalledPatches(kProductCode), (std::vector<std::wstring>{L"8.8.100.8"}));
    std::string const traced = Traced();
    std::size_t const nine = traced.find("Version:           8.8.100.9 Order:900");
    std::size_t const eight = traced.find("Version:           8.8.100.8 Order:800");
    std::size_t const seven = traced.find("Version:           8.8.100.7 Order:700");
    ASSERT_NE(nine, std::string::npos) << traced;
    ASSERT_NE(eight, std::string::npos);
    ASSERT_NE(seven, std::string::npos);
    EXPECT_LT(nine, eight);
    EXPECT_LT(eight, seven);
    // Removed in that order: the newer one went first.
    std::vector<std::wstring> progress;
    for (CMsgData const& message : sink.Messages())
        if (message.kind == CMsgData::Information && message.flags == MsgFlagNoServer)
            progress.push_back(message.text);
    EXPECT_EQ(progress, (std::vector<std::wstring>{L"Patch 1 of 2: 8.8.100.9", L"Patch 2 of 2: 8.8.100.7"}));
}
#endif

} // namespace component_patch_jobs_test
