#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "test_support.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/runtime_packages.h"

using namespace vtinst_test;

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kX64First[] = L"{C874FB5A-1C85-460A-A4A9-CBCC3FAE7880}";
constexpr wchar_t kX64Second[] = L"{529D20E8-132A-4F1A-A25F-9211B8C943AC}";
constexpr wchar_t kX86First[] = L"{7D75664A-6C04-424C-82A1-EE88913E5F16}";
constexpr wchar_t kX86Second[] = L"{01FAEC41-B3BC-44F4-B185-5E8475AEB855}";

// A distributive folder C:\dist holding the library with the installers,
// installed products from a table, and pauses that are only counted.
class RuntimePackagesTest : public WorkFolder {
protected:
    void SetUp() override
    {
        WorkFolder::SetUp();
        ASSERT_EQ(CreateFolderTree(L"C:\\dist", false), 0u);
        ASSERT_EQ(CreateFolderTree(L"C:\\vcredist", false), 0u);
        std::wstring const temporary = VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"");
        ASSERT_FALSE(temporary.empty());
        m_temporary = temporary;
        ASSERT_EQ(CreateFolderTree(m_temporary.substr(0, m_temporary.size() - 1).c_str(), false), 0u);
        fs::create_symlink(VTINSTALL_RUNTIME_LIBRARY, Host(L"C:\\dist\\libPendrel.so"));
        m_previous = VtInstallLib::SetRuntimeSeams(
            {[this](std::wstring const& code) {
                 m_asked.push_back(code);
                 auto const it = m_installed.find(code);
                 return it == m_installed.end() ? -1 : it->second;
             },
             [this](DWORD milliseconds) { m_pauses.push_back(milliseconds); }});
    }
    void TearDown() override { VtInstallLib::SetRuntimeSeams(m_previous); }

    static void Codes(wchar_t const* program, std::string const& codes)
    {
        WriteHostFile(std::wstring(L"C:\\vcredist\\") + program + L".codes", codes);
    }
    // The command lines the installer was run with.
    static std::vector<std::wstring> Journal(wchar_t const* program)
    {
        std::string const bytes = ReadHostFile(std::wstring(L"C:\\vcredist\\") + program + L".journal");
        std::wstring const text =
            platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        std::vector<std::wstring> lines;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t const end = text.find(L"\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::wstring::npos ? text.size() : end + 2;
        }
        return lines;
    }
    static void ClearJournal(wchar_t const* program)
    {
        fs::remove(Host(std::wstring(L"C:\\vcredist\\") + program + L".journal"));
    }
    std::size_t TemporaryEntries() const
    {
        std::size_t n = 0;
        for ([[maybe_unused]] auto const& entry : fs::directory_iterator(Host(m_temporary)))
            ++n;
        return n;
    }

    std::wstring m_temporary;
    std::map<std::wstring, int> m_installed;
    std::vector<std::wstring> m_asked;
    std::vector<DWORD> m_pauses;
    VtInstallLib::RuntimeSeams m_previous;
};

TEST_F(RuntimePackagesTest, InstallerResultsAndTimeouts)
{
    struct Case {
        char const* codes;
        DWORD raised; // 0: counts as installed
        std::size_t runs;
        std::size_t pauses;
    };
    Case const cases[] = {
        {"0", 0, 1, 0},
        {"3010", 0, 1, 0},
        {"0x80070BC2", 0, 1, 0}, // 3010 as HRESULT
        {"3011", 0, 1, 0},
        {"0x80070669", 0, 1, 0}, // 1641 as HRESULT
        {"1638", 0, 1, 0},
        {"0x80070666", 0x80070666, 1, 0}, // 1638 as HRESULT is a failure
        {"1603", 1603, 1, 0},
        {"1460 0", 0, 2, 1},
        {"1460 1460 3010", 0, 3, 2},
        {"1460 1460 1460", 1460, 3, 3},
        {"0x800705B4 0x800705B4 0x800705B4 0", 0x800705B4, 3, 3}, // no fourth run
    };
    CRuntimeEx const package = RuntimePackages().at(0);
    std::wregex const line(LR"re("C:\\Windows\\Temp\\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}\\vcredist_x64\.exe" /quiet /norestart /log "C:\\traces\\runtime\.log")re");
    LibraryTraceToFile const trace;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.codes);
        Codes(L"vcredist_x64", c.codes);
        ClearJournal(L"vcredist_x64");
        m_pauses.clear();
        DWORD raised = 0;
        try {
            package.Install(L"C:\\dist");
        } catch (VtBase::CVtError const& error) {
            raised = error.Code();
            EXPECT_EQ(error.Value(L"Function"), L"CRuntimeEx::Install");
        }
        EXPECT_EQ(raised, c.raised);
        std::vector<std::wstring> const runs = Journal(L"vcredist_x64");
        ASSERT_EQ(runs.size(), c.runs);
        for (std::wstring const& run : runs)
            EXPECT_TRUE(std::regex_match(run, line)) << platform::ToUtf16(run).size();
        EXPECT_EQ(m_pauses, std::vector<DWORD>(c.pauses, 5000)) << "a pause after every time-out, the third included";
        EXPECT_EQ(TemporaryEntries(), 0u) << "the work folder is removed";
    }
    std::string const log = LibraryTraceToFile::Log();
    EXPECT_NE(log.find("Attempt #3"), std::string::npos) << log;
    EXPECT_NE(log.find("Runtime vcredist_x64.exe installed:3010."), std::string::npos) << log;
    EXPECT_NE(log.find("0x80070666"), std::string::npos) << log;
}

TEST_F(RuntimePackagesTest, APackageIsInstalledWhenBothCodesOfOnePairAre)
{
    CRuntimeEx package;
    package.m_productCodes = {{{L"{A}", L"{B}"}, {L"{C}", L"{D}"}, {}}};
    struct Case {
        std::map<std::wstring, int> installed;
        bool expected;
        std::vector<std::wstring> asked;
    };
    Case const cases[] = {
        {{{L"{A}", 5}, {L"{B}", 5}}, true, {L"{A}", L"{B}"}}, // the other pairs are not asked
        {{{L"{A}", 5}}, false, {L"{A}", L"{B}", L"{C}", L"{D}"}},
        {{{L"{A}", 5}, {L"{D}", 5}}, false, {L"{A}", L"{B}", L"{C}", L"{D}"}},
        {{{L"{C}", 5}, {L"{D}", 5}}, true, {L"{A}", L"{B}", L"{C}", L"{D}"}},
        {{{L"{A}", 2}, {L"{B}", 5}, {L"{C}", 1}, {L"{D}", 5}}, false, {L"{A}", L"{B}", L"{C}", L"{D}"}},
    };
    for (Case const& c : cases) {
        m_installed = c.installed;
        m_asked.clear();
        EXPECT_EQ(package.IsInstalled(), c.expected);
        EXPECT_EQ(m_asked, c.asked) << "empty codes are never asked about";
    }
}

TEST_F(RuntimePackagesTest, TheTableIsCheckedAndInstalledInOrderUpToTheFirstFailure)
{
    EXPECT_FALSE(IsRuntimeInstalled());
    EXPECT_EQ(m_asked, (std::vector<std::wstring>{kX64First, kX64Second})) << "the second package is not asked about";
    m_installed = {{kX64First, 5}, {kX64Second, 5}, {kX86First, 5}, {kX86Second, 5}};
    EXPECT_TRUE(IsRuntimeInstalled());

    // The first package installed: only the second runs.
    m_installed = {{kX64First, 5}, {kX64Second, 5}};
    Codes(L"vcredist_x86", "3010");
    InstallRuntime(L"C:\\dist\\");
    EXPECT_TRUE(Journal(L"vcredist_x64").empty());
    EXPECT_EQ(Journal(L"vcredist_x86").size(), 1u);

    // Neither installed, the first failing: the second is not tried.
    m_installed.clear();
    ClearJournal(L"vcredist_x86");
    Codes(L"vcredist_x64", "1603");
    try {
        InstallRuntime(L"C:\\dist");
        FAIL() << "no error";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), 1603u);
    }
    EXPECT_EQ(Journal(L"vcredist_x64").size(), 1u);
    EXPECT_TRUE(Journal(L"vcredist_x86").empty());

    // Both run when both are missing.
    Codes(L"vcredist_x64", "0");
    ClearJournal(L"vcredist_x64");
    InstallRuntime(L"C:\\dist");
    EXPECT_EQ(Journal(L"vcredist_x64").size(), 1u);
    EXPECT_EQ(Journal(L"vcredist_x86").size(), 1u);
    EXPECT_EQ(TemporaryEntries(), 0u);
}

TEST_F(RuntimePackagesTest, WithoutTheLibraryNothingRunsAndTheErrorPassesOn)
{
    try {
        RuntimePackages().at(0).Install(L"C:\\nowhere");
        FAIL() << "no error";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_MOD_NOT_FOUND);
    }
    EXPECT_TRUE(Journal(L"vcredist_x64").empty());
    EXPECT_EQ(TemporaryEntries(), 1u) << "the empty work folder stays";
}

TEST_F(RuntimePackagesTest, TheLogArgumentNamesTheTraceFolderWhole)
{
    // An empty trace folder in the registry.
    std::vector<std::uint8_t> const empty{0, 0};
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace",
                              L"TracePath", REG_SZ, empty.data(), 2),
              0);
    Codes(L"vcredist_x64", "0");
    EXPECT_EQ(RuntimePackages().at(0).Run(L"C:\\work\\missing.exe"), ERROR_FILE_NOT_FOUND)
        << "a failed start is the result";
    std::wstring const program = VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"vcredist_x64.exe");
    HMODULE const library = LoadLibraryExW(L"C:\\dist\\Pendrel.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(library, nullptr);
    ExtractBinaryResource(program.c_str(), library, 20005);
    FreeLibrary(library);
    EXPECT_EQ(RuntimePackages().at(0).Run(program.c_str()), 0u);
    EXPECT_EQ(Journal(L"vcredist_x64"),
              std::vector<std::wstring>{L"\"" + program + L"\" /quiet /norestart /log \"\\runtime.log\""});

    // The arguments had 1,023 characters at most; a longer folder is
    // refused, never cut.
    std::wstring arguments;
    std::wstring const fits(1023 - 37, L'a');
    EXPECT_EQ(RuntimeInstallerArguments(fits, &arguments), 0u);
    EXPECT_EQ(arguments.size(), 1023u);
    EXPECT_EQ(arguments.substr(arguments.size() - 14), L"a\\runtime.log\"");
    std::wstring refused = L"kept";
    EXPECT_EQ(RuntimeInstallerArguments(fits + L"a", &refused), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(refused, L"kept");
}

} // namespace
