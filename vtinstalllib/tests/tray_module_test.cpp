// The tray notifier launcher: the program file it writes and keeps, the
// command lines it builds and the sessions it starts the program in.

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_management.h"
#include "platform/module.h"
#include "platform/resource_errors.h"
#include "test_support.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/tray_module.h"

using namespace vtinst_test;

namespace {

// Read in one piece: the program is large for a character-wise read.
std::string HostBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::wstring WideText(std::string const& text) { return std::wstring(text.begin(), text.end()); }

wchar_t const kProgram[] = L"C:\\Windows\\Temp\\Lumisk.exe";

class TrayModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        CreateDirectoryW(L"C:\\Windows", nullptr);
        CreateDirectoryW(L"C:\\Windows\\Temp", nullptr);
        m_module = LoadLibraryExW(WideText(VTINSTALL_TRAY_MODULE).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override
    {
        if (m_module)
            FreeLibrary(m_module);
    }

    // How often the program is due for deletion at the next restart.
    static int PendingDeletions()
    {
        int n = 0;
        for (auto const& [from, to] : platform::PendingFileRenames())
            n += from == kProgram && to.empty();
        return n;
    }
    static std::string Program() { return HostBytes(Host(kProgram)); }
    static std::string Lumisk() { return HostBytes(VTINSTALL_LUMISK); }

    platform::ScopedMachineRoot m_root;
    HMODULE m_module = nullptr;
};

TEST_F(TrayModule, ExtractsTheProgramIntoTheTemporaryFolder)
{
    LibraryTraceToFile trace;
    CTrayModule const tray(m_module, 107, 1);
    EXPECT_EQ(tray.ProgramPath(), kProgram);
    EXPECT_EQ(Program(), Lumisk());
    EXPECT_EQ(PendingDeletions(), 1) << "removed at the next start of the system";
    EXPECT_NE(trace.Log().find("CTrayModule::Extract"), std::string::npos) << trace.Log();
    EXPECT_EQ(tray.ProcessCount(), 0u);
}

// What an existing file at the program's place comes to: the agent's own
// copy stays as it is; anything else, whatever version it claims, is
// written over.
TEST_F(TrayModule, AnExistingFileIsKeptOnlyWhenItIsTheCarriedProgram)
{
    struct Case {
        char const* what;
        std::string content;
        bool kept;
    };
    std::string const ours = Lumisk();
    Case const cases[] = {
        {"the carried program", ours, true},
        {"the carried program with a byte more", ours + "x", false},
        {"a file without version information", "not a program", false},
        {"a lower version", HostBytes(VTINSTALL_TRAY_OLDER), false},
        {"a higher version", HostBytes(VTINSTALL_TRAY_NEWER), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ScopedMachineRoot root;
        CreateDirectoryW(L"C:\\Windows", nullptr);
        CreateDirectoryW(L"C:\\Windows\\Temp", nullptr);
        WriteHostFile(kProgram, c.content);
        // A time of long ago tells a file left alone from one written anew.
        utimbuf const old{1000000000, 1000000000};
        ASSERT_EQ(::utime(Host(kProgram).c_str(), &old), 0);

        CTrayModule const tray(m_module, 107, 1);

        struct stat after {};
        ASSERT_EQ(::stat(Host(kProgram).c_str(), &after), 0);
        EXPECT_EQ(Program(), ours);
        EXPECT_EQ(after.st_mtime == 1000000000, c.kept);
        EXPECT_EQ(PendingDeletions(), c.kept ? 0 : 1);
    }
}

TEST_F(TrayModule, ExtractionErrorsLeaveTheConstructor)
{
    LibraryTraceToFile trace;
    try {
        CTrayModule const tray(m_module, 108, 1);
        FAIL() << "no error";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    EXPECT_FALSE(std::filesystem::exists(Host(kProgram)));

    // A folder in the program's place cannot be written over.
    ASSERT_TRUE(CreateDirectoryW(kProgram, nullptr));
    EXPECT_THROW(CTrayModule(m_module, 107, 1), VtBase::CVtError);
    EXPECT_EQ(PendingDeletions(), 0);
}

} // namespace
