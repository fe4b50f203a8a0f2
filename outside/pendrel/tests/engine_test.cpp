// The engine as the agent drives it: distributives made by
// scripts/make-distributive on a machine root of the test's own, the library
// loaded by its Windows path from the agent's copy of the client folder or
// from the local cache, and the machine's state (files, registry values, the
// installed-products record) compared before and after.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pendrel/exports.h"
#include "platform/access_rights.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/msi.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "vtbase/dll_call.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/patch.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/versions.h"

// Runs whole setup operations against a machine root that belongs to one test and judges them by
// return code, message text and what is left on disk and in the registry. The fixture builds a
// package, Install runs the library from a copy of the client folder, and Silent and Export then
// call the library held in the cache. Take condenses the machine into a Snapshot, so "nothing
// changed" and "rolled back" both come down to comparing two snapshots for equality. MakePackage
// has to come first, because the package also supplies the library while nothing is installed.
// Runs that must fail midway are steered by an environment variable, which the fixture clears
// around each test. The last test needs no machine root and checks only how the packaging program
// refuses its arguments.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using MainCall = unsigned int (*)(std::shared_ptr<CInstallContext>);
using SilentCall = unsigned int (*)(std::shared_ptr<CInstallContext>, std::wstring&);
using IsInstalledCall = unsigned int (*)(VtInstall::CInstallableComponent, int*, std::wstring&);
using ComponentCall = unsigned int (*)(VtInstall::CInstallableComponent, std::wstring&);
using PatchesCall = unsigned int (*)(std::wstring&);

constexpr wchar_t kTaskId[] = L"{0C3F1B6E-21AA-4F3B-9D3C-5B0B8A1E7F42}";
constexpr wchar_t kDistributive[] = L"C:\\dist";
// Deleted and copied afresh for each install and upgrade, so it reflects the package that was
// built last.
constexpr wchar_t kAgentCopy[] = L"C:\\Agent\\{5E8D2C41-7A0B-4C39-8E61-2F4A9B7D1C30}";
constexpr wchar_t kInstallDir[] = L"C:\\Program Files\\Brelmont\\Vantorel";
// The journal is looked for beside this folder, under the same path with ".vtjournal" appended, so
// it can outlive the folder itself.
constexpr wchar_t kCache[] = L"C:\\ProgramData\\Brelmont\\Vantorel\\Setup";
constexpr wchar_t kProductCode[] = L"{6D1C0A52-0F0B-4C55-9E07-4A1D5C3E7B10}";
// An array and not a pointer, because ExpectSecretsNowhere takes the length from sizeof.
constexpr char kSecret[] = "Sekret-Pa55";
constexpr char kUninstallSecret[] = "Un1nst-Pa55";

// Keeps messages in arrival order, so back() is the last word of an operation. The install context
// gets a plain pointer to it, so the writer must outlive the call.
class RecordingWriter : public IMsgWriter {
public:
    void Msg(CMsgData message) override { messages.push_back(message); }
    std::vector<CMsgData> messages;
};

// Direct std::filesystem work needs host paths, while the platform calls and the library take the
// Windows form.
std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }

// Lossy, and meant for failure output: a character from 0x80 up becomes one question mark, so a
// text of seven Cyrillic letters prints as seven marks.
std::string Narrow(std::wstring const& text)
{
    std::string narrow;
    for (wchar_t const c : text)
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// Runs the program to its end and returns its exit code. The first argument must be a path,
// because posix_spawn does not search PATH. The vector is taken by value because argv needs
// writable character pointers.
int RunProgram(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    // The pointers lead into the strings' own buffers, so the vector must stay unchanged until the
    // program has been started.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1 like one that never started, which no exit code from 0
    // to 255 can be mistaken for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string. Checks such as "not empty" therefore
// prove both that the file exists and that it has content.
std::string FileText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The type takes part in the comparison, so a value rewritten with the same bytes under another
// type counts as a change.
struct RegistryData {
    DWORD type = 0;
    std::vector<BYTE> data;
    bool operator==(RegistryData const&) const = default;
};

// What an operation may change on the machine: the files below the program
// and data folders (the cache and its journal), the product's registry
// values and its installed-products record.
struct Snapshot {
    // Paths start at the top folder's name. A folder ends in a slash and has empty content, so an
    // added or lost empty folder can show up too.
    std::map<std::string, std::string> files;
    // Keyed by the registry key's path, a backslash and the value's name, which keeps equal names
    // under different keys apart.
    std::map<std::wstring, RegistryData> values;
    bool product = false;

    bool operator==(Snapshot const&) const = default;
};

// Used by the test library when a comparison fails. It prints sizes and not contents, so two
// unequal snapshots can print the same listing if a file changed but kept its length.
std::ostream& operator<<(std::ostream& out, Snapshot const& snapshot)
{
    for (auto const& [path, content] : snapshot.files)
        out << path << " (" << content.size() << ")\n";
    for (auto const& [name, value] : snapshot.values)
        out << Narrow(name) << " = " << value.data.size() << " bytes\n";
    return out << "product " << snapshot.product << "\n";
}

// Adds the key's own values and does not descend into subkeys. A key that does not exist adds
// nothing, so an absent key and one without values look the same.
void ReadKey(std::wstring const& key, Snapshot& snapshot)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set again on each pass, because RegEnumValueW overwrites it with the length of the name
        // it returned. A short name would otherwise shrink the room for the next one.
        DWORD length = 256;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegEnumValueW(handle, i, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        snapshot.values[key + L"\\" + std::wstring(name, length)] = RegistryData{type, std::vector<BYTE>(data, data + size)};
    }
    RegCloseKey(handle);
}

// Files are kept wherever they lie below the two top folders. A folder entry is kept only if its
// path contains "Program Files" or "Setup", so leftover empty data folders do not make two
// snapshots differ.
Snapshot Take()
{
    Snapshot snapshot;
    // Only these two trees are walked. Changes to the distributive or to the agent's copy never
    // show in a snapshot.
    for (wchar_t const* top : {L"C:\\Program Files", L"C:\\ProgramData"}) {
        fs::path const base = Host(top);
        // With an error code the iterator does not throw when a top folder is missing; the loop
        // simply does not run and the snapshot has no entries for it.
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error)) {
            // Relative to the parent, so the top folder's name stays in the path, as the filter
            // below needs to recognise "Program Files".
            std::string const relative = it->path().lexically_relative(base.parent_path()).string();
            if (it->is_directory())
                snapshot.files[relative + "/"] = "";
            else
                snapshot.files[relative] = FileText(it->path().string());
        }
    }
    // Folders the journal's own place needed stay; nothing is in them.
    for (auto it = snapshot.files.begin(); it != snapshot.files.end();)
        it = it->first.back() == '/' && it->first.find("Program Files") == std::string::npos &&
                     it->first.find("Setup") == std::string::npos
                 ? snapshot.files.erase(it)
                 : std::next(it);
    // Subkeys are named one by one because ReadKey looks at a single level.
    for (wchar_t const* key : {L"SOFTWARE\\dunmarrow\\VtInstall", L"SOFTWARE\\dunmarrow\\VtInstall\\core",
                               L"SOFTWARE\\dunmarrow\\VtInstall\\Components", L"SOFTWARE\\Brelmont\\Vantorel"})
        ReadKey(key, snapshot);
    // Only the presence of the record under this product code is noted. Its version is not
    // compared, and neither are records of other products.
    snapshot.product = platform::FindInstalledProduct(kProductCode).has_value();
    return snapshot;
}

// Reads the progress map as the agent's relay does, on a thread of its own.
class ProgressReader {
public:
    // Has to be constructed before the operation it watches, so that the map and both events
    // already exist under their global names when the library reports.
    ProgressReader()
    {
        // INVALID_HANDLE_VALUE asks for shared memory with no file behind it.
        m_map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32768,
                                   L"Global\\VtInstBaseProv_Progress_Map");
        // Both events reset themselves when a wait succeeds. That makes this one a token:
        // whoever's wait consumes the signal holds the map until setting the event again.
        m_free = CreateEventW(nullptr, FALSE, FALSE, L"Global\\VtInstBaseProv_Progress_Event");
        m_written = CreateEventW(nullptr, FALSE, FALSE, L"Global\\VtInstBaseProv_Progress_Event2");
        // The map starts out free. Without this first signal neither side could ever obtain the
        // token.
        SetEvent(m_free);
        // Started last, because the thread uses the three handles at once.
        m_thread = std::thread([this] { Read(); });
    }
    ~ProgressReader()
    {
        // The thread must have ended before the handles it waits on are closed.
        Stop();
        CloseHandle(m_map);
        CloseHandle(m_free);
        CloseHandle(m_written);
    }
    // The records taken so far, once the reader has stopped.
    std::vector<std::pair<std::uint32_t, std::wstring>> const& Stop()
    {
        // Can be called twice, as the test and then the destructor do: the second call finds
        // nothing to join. The returned reference lives only as long as the reader, so a caller
        // that needs the records longer must copy them.
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        return m_records;
    }

private:
    void Read()
    {
        while (m_running) {
            // The short timeout bounds how long the loop can go without looking at m_running, so
            // Stop waits about 20 ms on an idle reader.
            if (WaitForSingleObject(m_written, 20) != WAIT_OBJECT_0)
                continue;
            // A writer holds the map only while it writes; this bound only
            // keeps a lost one from hanging the reader.
            if (WaitForSingleObject(m_free, 60000) != WAIT_OBJECT_0)
                continue;
            auto* const bytes = static_cast<unsigned char*>(MapViewOfFile(m_map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            // Puts the number together byte by byte, lowest first, independent of the host's byte
            // order and alignment. The bytes 2C 01 00 00 give 0x2C + 0x100 = 300.
            auto const u32 = [bytes](int at) {
                return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
                       std::uint32_t(bytes[at + 3]) << 24;
            };
            // A non-zero number at offset 0 marks a record waiting to be taken. Its code stands at
            // offset 4 and its text, in UTF-16, from offset 12.
            if (u32(0) != 0) {
                std::u16string text;
                // Stops at a zero unit or at the end of the map, whichever comes first, so text
                // without a terminator cannot lead past the view. At most (32768 - 12) / 2 = 16378
                // units are read.
                for (int at = 12; at + 1 < 32768 && (bytes[at] | bytes[at + 1]); at += 2)
                    text += static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
                m_records.emplace_back(u32(4), platform::FromUtf16(text));
                // Clearing the mark while the map is still held says the record has been taken.
                // Left set, it would be collected again at the next signal.
                bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
            }
            UnmapViewOfFile(bytes);
            // Hands the token back even if no record was found; otherwise the writer could not
            // enter the map again.
            SetEvent(m_free);
        }
    }

    HANDLE m_map = nullptr;
    HANDLE m_free = nullptr;
    HANDLE m_written = nullptr;
    // Atomic because the test's thread clears it while the reader polls it. The records need no
    // lock: the reader alone touches them until Stop has joined it.
    std::atomic<bool> m_running{true};
    std::vector<std::pair<std::uint32_t, std::wstring>> m_records;
    std::thread m_thread;
};

// The test library constructs a new fixture for each test, so the root, the recorded messages and
// the loaded library are not carried over.
class PendrelEngine : public ::testing::Test {
protected:
    // The variable belongs to the whole process. Clearing it on both sides keeps a test that stops
    // halfway from passing its fault on to the next one.
    void SetUp() override { unsetenv("VELIX_PENDREL_FAULT"); }
    void TearDown() override { unsetenv("VELIX_PENDREL_FAULT"); }

    // Returns the program's exit code. The folder is given as a host path because the program runs
    // outside the machine root.
    int MakeDistributive(std::wstring const& folder, std::vector<std::string> extra)
    {
        std::vector<std::string> arguments{PENDREL_MAKE_DISTRIBUTIVE, "--out", Host(folder), "--bin", PENDREL_BIN_DIR};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return RunProgram(arguments);
    }

    // Calling it again replaces the package in the same folder, which is how the upgrade tests
    // offer another version. The tests rely on its contents: components 1 and 3 are present, 2 and
    // 7 are not, and the one patch packet lies in folder 1.
    void MakePackage(std::string const& version = "8.8.100.0")
    {
        ASSERT_EQ(MakeDistributive(kDistributive, {"--version", version, "--components", "1,3", "--servername",
                                                   "srv.example", "--password", kSecret, "--uninstall-password",
                                                   kUninstallSecret, "--locale", "en-US", "--patch", "8.8.100.7"}),
                  0);
    }

    // As the agent's install job: a context over the distributive, the task
    // naming it, the library run from a copy of the client folder.
    unsigned Install(std::wstring const& distributive = kDistributive, std::wstring const& locale = L"en-US")
    {
        auto const context = std::make_shared<CSrvInstallContext>(locale, distributive, &writer);
        context->SetTask(std::make_shared<CInstallTask>(kTaskId, distributive, 0));
        std::wstring const client = distributive + L"\\setup\\client\\x64";
        // The copy of an earlier package goes first, so files of two versions cannot mix.
        DeleteDirectoryTree(kAgentCopy, false);
        EXPECT_EQ(CopyDirectoryTree(client.c_str(), kAgentCopy, true, false), 0u);
        context->SetSource(kAgentCopy);
        // A named object, so the library's wrapper exists until the call has returned.
        VtBase::CDllCall<MainCall> const call(std::wstring(kAgentCopy) + L"\\Pendrel.dll", "VtInstMain");
        return call.GetFunction()(context);
    }

    // As the repair, uninstall and upgrade jobs: the library of the cache.
    // An upgrade's patch folders go into its response file, as the upgrade
    // context puts them there.
    unsigned Silent(int type, std::wstring& text, std::wstring const& locale = L"en-US",
                    std::list<std::wstring> const& patches = {})
    {
        std::shared_ptr<CInstallContext> context;
        if (type == kTaskTypeUpgrade) {
            context = std::make_shared<CUpgradeInstallContext>(locale, kDistributive, kDistributive);
            // The patch folders are given to the task here and to the response file below.
            context->SetTask(std::make_shared<CUpgradeTask>(kTaskId, kDistributive, 0, patches, 0));
            // An upgrade without patches leaves the response file's own patch list untouched.
            if (!patches.empty())
                context->GetResponseFile()->SetPatches(patches);
        } else {
            context = std::make_shared<CApiInstallContext>(locale, static_cast<std::uint32_t>(type));
            if (type == kTaskTypeRepair)
                context->SetTask(std::make_shared<CRepairTask>(kTaskId, 0));
            else
                context->SetTask(std::make_shared<CUninstallTask>(kTaskId, 0));
        }
        // The cache still holds the old version's library at this point, so an upgrade takes the
        // new package's.
        std::wstring const library = type == kTaskTypeUpgrade ? std::wstring(kAgentCopy) + L"\\Pendrel.dll"
                                                               : std::wstring(kCache) + L"\\Pendrel.dll";
        if (type == kTaskTypeUpgrade) {
            // Must precede the check for the library's existence below, which would otherwise
            // judge the previous copy.
            DeleteDirectoryTree(kAgentCopy, false);
            CopyDirectoryTree(L"C:\\dist\\setup\\client\\x64", kAgentCopy, true, false);
        }
        // Nothing installed: the agent would fail to load the cache's
        // library; the package's serves the same answers.
        std::wstring const path = FileExistsW(library) ? library : std::wstring(L"C:\\dist\\setup\\client\\x64\\Pendrel.dll");
        VtBase::CDllCall<SilentCall> const call(path, "VtInstMainSilent");
        return call.GetFunction()(context, text);
    }

    // Loads the cache's library, or the package's if nothing is installed, and keeps it in
    // m_library so the returned pointer stays usable after the function ends. One library is held
    // at a time. The choice is made at each call, so it follows installs and uninstalls.
    template <class F>
    F Export(char const* name)
    {
        std::wstring const library = std::wstring(kCache) + L"\\Pendrel.dll";
        m_library = std::make_unique<VtBase::CDll>();
        m_library->Load(FileExistsW(library) ? library : std::wstring(L"C:\\dist\\setup\\client\\x64\\Pendrel.dll"));
        // The cast is unchecked: F must match the export's real signature, including its reference
        // parameters.
        return reinterpret_cast<F>(m_library->GetFuncAddress(name));
    }

    static bool FileExistsW(std::wstring const& path) { return fs::exists(Host(path)); }

    // Takes a path with forward slashes below the install folder. A missing file comes back as an
    // empty string.
    static std::string Installed(std::string const& relative)
    {
        return FileText(Host(std::wstring(kInstallDir)) + "/" + relative);
    }

    // Declared first and so destroyed last: the library and the writer are gone before the machine
    // root is.
    platform::ScopedMachineRoot root;
    RecordingWriter writer;
    std::unique_ptr<VtBase::CDll> m_library;
};

// Every file below the root but the distributive, which holds the secrets by
// design, and the agent's copy of its client folder.
void ExpectSecretsNowhere(std::string const& root)
{
    // The length leaves out the array's terminating zero, which would otherwise become part of the
    // text searched for.
    std::u16string const wideSecret(kSecret, kSecret + sizeof kSecret - 1);
    std::string utf16;
    // Spells out each character as two bytes, low byte first, so "A" becomes 41 00. This finds the
    // secret in files that hold UTF-16 text as well.
    for (char16_t const c : wideSecret) {
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        std::string const path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/c/dist/") != std::string::npos)
            continue;
        std::string const content = FileText(path);
        for (std::string const& secret : {std::string(kSecret), std::string(kUninstallSecret), utf16})
            EXPECT_EQ(content.find(secret), std::string::npos) << path;
    }
}

TEST_F(PendrelEngine, InstallsRepairsAndUninstallsLeavingNothingBehind)
{
    MakePackage();
    Snapshot const before = Take();
    unsigned code = 0;
    std::vector<std::pair<std::uint32_t, std::wstring>> records;
    {
        // The reader covers only the install. The records are copied out before it is destroyed at
        // the end of this block.
        ProgressReader reader;
        code = Install();
        records = reader.Stop();
    }
    ASSERT_EQ(code, 0u);
    EXPECT_NE(Installed("core/c1/module.dll").find("component 1 (core) version 8.8.100.0"), std::string::npos);
    EXPECT_FALSE(Installed("local/c3/settings.ini").empty());
    EXPECT_EQ(GetVtlVersion().text, L"8.8.100.0");
    EXPECT_EQ(GetInstallDir(), kInstallDir);
    EXPECT_EQ(GetLocalCacheFolder(), kCache);
    EXPECT_EQ(GetProductLocale(), L"en-US");
    std::optional<platform::InstalledProduct> const product = platform::FindInstalledProduct(kProductCode);
    ASSERT_TRUE(product.has_value());
    EXPECT_EQ(product->version, L"8.8.100.0");
    // A second install is refused by the agent itself: the family is known.
    EXPECT_TRUE(IsRelatedProductInstalled());
    for (char const* cached : {"Pendrel.dll", "VtError.dll", "product.xml", "VtInst.rsp",
                               "setup/client/x64/payload/core.tar.gz", "setup/client/x64/payload/local_3.tar.gz"})
        EXPECT_TRUE(fs::exists(Host(kCache) + "/" + cached)) << cached;
    // The agent installs the runtime packages from the library's resources.
    for (int const id : {20005, 20006}) {
        // Loaded as a data file, the library serves only its resources and none of its code is
        // run.
        HMODULE const data =
            LoadLibraryExW((std::wstring(kCache) + L"\\Pendrel.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(data, nullptr);
        ExtractBinaryResource(L"C:\\runtime.exe", data, id);
        FreeLibrary(data);
        EXPECT_GT(fs::file_size(Host(L"C:\\runtime.exe")), 0u) << id;
        // Removed on every pass, so the size check for the second resource cannot be met by the
        // first one's file.
        fs::remove(Host(L"C:\\runtime.exe"));
    }
    std::string const cachedRsp = FileText(Host(kCache) + "/VtInst.rsp");
    // The server name in UTF-16: 11 characters with 10 zero bytes between them make 21, the last
    // character's zero left out. The length must be given, since a plain literal would end at the
    // first zero, after "s".
    EXPECT_NE(cachedRsp.find(std::string("s\0r\0v\0.\0e\0x\0a\0m\0p\0l\0e", 21)), std::string::npos);
    ExpectSecretsNowhere(root.Path());

    // Coarse progress: started, a record per component, finished.
    ASSERT_GE(records.size(), 4u);
    // The minimum of four records is the start, one for each of the package's two components, and
    // the finish.
    EXPECT_EQ(records.front().second, L"Installation of Vantorel started.");
    EXPECT_EQ(records.back().second, L"Vantorel has been installed.");
    // Per-file detail goes to the server only.
    int details = 0;
    for (CMsgData const& message : writer.messages) {
        EXPECT_EQ(message.kind, CMsgData::Information);
        // A position of 0 means the text begins with the phrase, so a message that merely mentions
        // it is not counted.
        if (message.flags == MsgFlagNoDesktop && message.text.find(L"File written:") == 0)
            ++details;
        EXPECT_EQ(message.text.find(L"Sekret"), std::wstring::npos);
    }
    // An exact count for components 1 and 3. It has to change with the number of files the package
    // installs.
    EXPECT_EQ(details, 4);
    for (auto const& [recordCode, text] : records)
        EXPECT_EQ(text.find(L"Sekret"), std::wstring::npos);

    auto const isInstalled = Export<IsInstalledCall>("VtInstIsInstalled");
    std::wstring text;
    // Starts at a value the call never reports, so an answer that was not written cannot pass for
    // one.
    int installed = -1;
    EXPECT_EQ(isInstalled(1, &installed, text), 0u);
    EXPECT_EQ(installed, 1);
    // Component 2 is a valid number that this package lacks: the call succeeds and says "not
    // installed".
    EXPECT_EQ(isInstalled(2, &installed, text), 0u);
    EXPECT_EQ(installed, 0);
    auto const patches = Export<PatchesCall>("VtGetPatchesList");
    EXPECT_EQ(patches(text), 0u);
    EXPECT_EQ(text, L"");
    // Writes only the record and runs no patch program, so the listing has to take the patch's
    // details from the packet in the cache.
    ASSERT_EQ(platform::RecordInstalledPatch(kProductCode, L"8.8.100.7", L"8.8.100.7"), 0u);
    EXPECT_EQ(patches(text), 0u);
    // Order, version, packet, severity and description of the cached packet.
    EXPECT_EQ(text, L"700;8.8.100.7;Vantorel;normal;Patch 8.8.100.7");
    // The distributive's packet of that patch waits in the cache for its
    // removal; once the patch is gone, so is the packet.
    using PathListCall = unsigned int (*)(std::list<CPatch>&);
    using ReportCall = void (*)(VtInstall::CRequstedOperation, DWORD, std::wstring);
    std::list<CPatch> installedPatches;
    Export<PathListCall>("VtInstGetPatchesPathList")(installedPatches);
    ASSERT_EQ(installedPatches.size(), 1u);
    EXPECT_EQ(installedPatches.front().GetVersion().text, L"8.8.100.7");
    EXPECT_EQ(installedPatches.front().GetPath().find(kCache), 0u) << Narrow(installedPatches.front().GetPath());
    // The record goes first, because the reported event is expected to clear the packet of a patch
    // that is no longer recorded.
    ASSERT_EQ(platform::RemoveInstalledPatch(kProductCode, L"8.8.100.7"), 0u);
    Export<ReportCall>("VtInstReportEvent")(6, 0, L"");
    EXPECT_FALSE(fs::exists(Host(kCache) + "/Patches/8.8.100.7"));

    // Repair: a deleted and an altered file come back from the cache.
    std::string const original = Installed("core/c1/module.dll");
    fs::remove(Host(kInstallDir) + "/local/c3/settings.ini");
    // The temporary stream is closed at the end of the statement, so the damage is on disk before
    // the repair starts.
    std::ofstream(Host(kInstallDir) + "/core/c1/module.dll", std::ios::trunc) << "damaged";
    EXPECT_EQ(Silent(kTaskTypeRepair, text), 0u);
    // Two is the deleted settings file plus the altered module.
    EXPECT_EQ(text, L"Vantorel has been repaired: 2 files restored.");
    EXPECT_EQ(Installed("core/c1/module.dll"), original);
    EXPECT_FALSE(Installed("local/c3/settings.ini").empty());
    // A second run finds nothing to do, which shows that the first restored both files to exactly
    // what the repair compares against.
    EXPECT_EQ(Silent(kTaskTypeRepair, text), 0u);
    EXPECT_EQ(text, L"Vantorel is intact: nothing to repair.");

    // Uninstall, in the context's language.
    EXPECT_EQ(Silent(kTaskTypeUninstall, text, L"ru-RU"), 0u);
    // The language follows the context of this call, not the en-US the product was installed with.
    EXPECT_EQ(text, L"Vantorel удалён.");
    EXPECT_EQ(Take(), before);
    EXPECT_FALSE(fs::exists(Host(kCache)));
    EXPECT_FALSE(fs::exists(Host(kInstallDir)));
    // The cache went with the product, so Silent falls back to the package's library, which must
    // still answer in the caller's language.
    EXPECT_EQ(Silent(kTaskTypeUninstall, text, L"es-ES"), 1605u);
    EXPECT_EQ(text, L"El producto no está instalado.");
}

TEST_F(PendrelEngine, NothingInstalledAnswers1605)
{
    // Needed although nothing gets installed: the library that gives these answers is loaded from
    // the package.
    MakePackage();
    std::wstring text;
    EXPECT_EQ(Silent(kTaskTypeRepair, text), 1605u);
    EXPECT_EQ(text, L"The product is not installed.");
    EXPECT_EQ(Silent(kTaskTypeUninstall, text), 1605u);
    EXPECT_EQ(Export<ComponentCall>("VtInstInstallComponent")(1, text), 1605u);
    int installed = -1;
    EXPECT_EQ(Export<IsInstalledCall>("VtInstIsInstalled")(1, &installed, text), 1605u);
    // The output is set to 0 even though the call reports an error.
    EXPECT_EQ(installed, 0);
    EXPECT_EQ(Export<PatchesCall>("VtGetPatchesList")(text), 1605u);
}

TEST_F(PendrelEngine, ARelatedProductRefusesTheInstallWith1638)
{
    MakePackage();
    platform::InstalledProduct other;
    // Differs from the package's own product code, so the refusal has to come from the upgrade
    // code the two products share.
    other.productCode = L"{11111111-2222-3333-4444-555555555555}";
    other.upgradeCode = L"{B74F2F11-6BDC-4B70-B8DC-9A4D15B69CFB}";
    other.version = L"7.0.0.0";
    ASSERT_EQ(platform::RecordInstalledProduct(other), 0u);
    // Taken after the foreign record was added, so that the comparison covers only what the
    // refused install did.
    Snapshot const before = Take();
    EXPECT_EQ(Install(), 1638u);
    EXPECT_EQ(Take(), before);
    ASSERT_FALSE(writer.messages.empty());
    EXPECT_EQ(writer.messages.back().kind, CMsgData::Error);
    EXPECT_EQ(writer.messages.back().code, 1638u);
}

// A tarball written member by member: (name, kind, content).
struct Member {
    std::string name;
    // A regular file unless stated otherwise; only regular files carry content.
    mode_t type = AE_IFREG;
    std::string content;
};

// Follows the order the archive library needs: each member's header first, then its data, then the
// close that completes the file. It returns void because ASSERT_EQ can only be used in such
// functions.
void WriteTarball(std::string const& path, std::vector<Member> const& members)
{
    archive* const writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_gnutar(writer);
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
    for (Member const& member : members) {
        archive_entry* const entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.type);
        archive_entry_set_perm(entry, 0644);
        // The link's target lies outside the install folder.
        if (member.type == AE_IFLNK)
            archive_entry_set_symlink(entry, "/etc/passwd");
        if (member.type == AE_IFCHR)
            archive_entry_set_rdev(entry, 0x0103);
        // The size has to be known before the header is written. Links and devices declare 0
        // because no data follows them.
        archive_entry_set_size(entry, member.type == AE_IFREG ? static_cast<la_int64_t>(member.content.size()) : 0);
        archive_write_header(writer, entry);
        if (member.type == AE_IFREG)
            archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// Returns the members in archive order. An archive that cannot be opened yields none, which the
// caller's check on the count then catches.
std::vector<Member> ReadTarball(std::string const& path)
{
    std::vector<Member> members;
    archive* const reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    archive_read_open_filename(reader, path.c_str(), 65536);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        // Name and type are copied out, since the entry belongs to the reader and is reused for
        // the next header.
        Member member{archive_entry_pathname(entry), archive_entry_filetype(entry), {}};
        char buffer[4096];
        la_ssize_t n = 0;
        // Ends at 0, the end of the member, and also at a negative result, which signals an error.
        while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0)
            member.content.append(buffer, static_cast<std::size_t>(n));
        members.push_back(member);
    }
    archive_read_free(reader);
    return members;
}

TEST_F(PendrelEngine, RefusesUnsafeOrUnlistedMembersAndChangesNothing)
{
    MakePackage();
    // Only component 3's archive is altered. Component 1's stays good, so an install that kept the
    // good half would show in the snapshot.
    std::string const tarball = Host(kDistributive) + "/setup/client/x64/payload/local_3.tar.gz";
    std::vector<Member> const good = ReadTarball(tarball);
    // With at least two members the "missing" case still leaves an archive with something in it.
    ASSERT_GE(good.size(), 2u);
    Snapshot const before = Take();
    struct Case {
        char const* what;
        std::vector<Member> members;
    };
    // Each case starts from the members read at the beginning, so no case inherits the change of
    // another.
    auto const with = [&good](Member extra) {
        std::vector<Member> members = good;
        members.push_back(std::move(extra));
        return members;
    };
    // The names and kinds stay as listed and only the contents grow, so the refusal must come from
    // checking the content.
    std::vector<Member> altered = good;
    for (Member& member : altered)
        if (member.type == AE_IFREG)
            member.content += "tampered";
    std::vector<Member> const missing(good.begin(), good.end() - 1);
    Case const cases[] = {
        {"dot-dot", with({"local/../../../../evil.dll", AE_IFREG, "x"})},
        {"absolute", with({"/tmp/evil.dll", AE_IFREG, "x"})},
        {"symlink", with({"local/c3/link", AE_IFLNK, ""})},
        {"device", with({"local/c3/device", AE_IFCHR, ""})},
        {"unlisted", with({"local/c3/extra.dll", AE_IFREG, "x"})},
        {"hash mismatch", altered},
        {"missing", missing},
    };
    for (Case const& c : cases) {
        // Overwrites the archive in the distributive. Install makes a fresh client copy each time
        // and so picks up the new one.
        WriteTarball(tarball, c.members);
        // Without this the last message could be the error of the case before.
        writer.messages.clear();
        EXPECT_EQ(Install(), 1603u) << c.what;
        EXPECT_EQ(Take(), before) << c.what;
        ASSERT_FALSE(writer.messages.empty()) << c.what;
        EXPECT_EQ(writer.messages.back().kind, CMsgData::Error) << c.what;
        EXPECT_EQ(writer.messages.back().code, 1603u) << c.what;
        // Looks at the host's own folder, where an absolute member name would land if it were used
        // as it stands.
        EXPECT_FALSE(fs::exists("/tmp/evil.dll")) << c.what;
        EXPECT_FALSE(fs::exists(Host(L"C:\\evil.dll"))) << c.what;
    }
}

// A fault before each journal step in turn: every failed run leaves the
// machine as it was; at last the run goes through.
TEST_F(PendrelEngine, AFaultAtAnyStepRollsTheWholeOperationBack)
{
    MakePackage();
    Snapshot const before = Take();
    int step = 1;
    // Ends when the chosen step lies beyond the last one. An operation of 30 steps would fail in
    // runs 1 to 30 and succeed in run 31, its fault never reached.
    for (;; ++step) {
        setenv("VELIX_PENDREL_FAULT", ("fail:" + std::to_string(step)).c_str(), 1);
        unsigned const code = Install();
        if (code == 0)
            break;
        ASSERT_EQ(code, 1603u) << step;
        ASSERT_EQ(Take(), before) << "install, fault at step " << step;
        // Keeps the loop from running forever if the operation never succeeds; it must stay above
        // the real number of steps.
        ASSERT_LT(step, 400);
    }
    // Shows that the faults really fired. If the variable were ignored, the first run would
    // succeed and the loop would have proved nothing.
    EXPECT_GT(step, 20);
    unsetenv("VELIX_PENDREL_FAULT");
    // The successful last install is the starting point here: a failed uninstall must lead back to
    // the installed state, not to the empty one.
    Snapshot const installed = Take();
    std::wstring text;
    for (step = 1;; ++step) {
        setenv("VELIX_PENDREL_FAULT", ("fail:" + std::to_string(step)).c_str(), 1);
        unsigned const code = Silent(kTaskTypeUninstall, text);
        if (code == 0)
            break;
        ASSERT_EQ(code, 1603u) << step;
        ASSERT_EQ(Take(), installed) << "uninstall, fault at step " << step;
        ASSERT_LT(step, 400);
    }
    // The uninstall that went through leaves the machine as it was before all the failed and
    // successful runs.
    EXPECT_EQ(Take(), before);
}

TEST_F(PendrelEngine, TheNextCallRollsBackWhatACrashLeft)
{
    MakePackage();
    Snapshot const before = Take();
    // The crash is simulated: the call still returns to the test, but it leaves its journal and
    // partial changes behind.
    setenv("VELIX_PENDREL_FAULT", "crash:12", 1);
    EXPECT_EQ(Install(), 1603u);
    // Cleared at once, so the recovery in the next calls is not interrupted in its turn.
    unsetenv("VELIX_PENDREL_FAULT");
    std::string const journal = Host(kCache) + ".vtjournal";
    ASSERT_TRUE(fs::exists(journal));
    Snapshot const crashed = Take();
    // Makes sure that something was left to roll back; otherwise the later comparison would hold
    // without any recovery.
    EXPECT_NE(crashed, before);
    std::wstring text;
    // A journal its operation still holds (one running beside) is left alone.
    {
        int const held = ::open(journal.c_str(), O_RDONLY);
        // flock ties the lock to this opening of the file, so it keeps out other openings even
        // within the same process. The test can thus play the operation running beside.
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        int installed = -1;
        // Nothing is installed yet.
        EXPECT_EQ(Export<IsInstalledCall>("VtInstIsInstalled")(1, &installed, text), 1605u);
        EXPECT_EQ(Take(), crashed);
        ::close(held);
    }
    // The repair itself has nothing to work on and says so, yet the rollback has taken place by
    // the time it answers.
    EXPECT_EQ(Silent(kTaskTypeRepair, text), 1605u);
    EXPECT_EQ(Take(), before);
    // And an install now starts from a clean machine.
    EXPECT_EQ(Install(), 0u);
}

TEST_F(PendrelEngine, AFileInUseIsReplacedAtTheRestart)
{
    MakePackage();
    ASSERT_EQ(Install(), 0u);
    std::string const original = Installed("core/c1/module.dll");
    std::wstring const target = std::wstring(kInstallDir) + L"\\core\\c1\\module.dll";
    // The damage comes before the file is opened below, because that handle does not share write
    // access.
    std::ofstream(Host(target), std::ios::trunc) << "damaged";
    // Shares reading only, so while it is open the file can be neither written nor replaced.
    HANDLE const busy = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    std::wstring text;
    EXPECT_EQ(Silent(kTaskTypeRepair, text), 0u);
    EXPECT_NE(text.find(L"A restart of the computer completes the change."), std::wstring::npos);
    EXPECT_EQ(Installed("core/c1/module.dll"), "damaged");
    // The good content waits beside the target under a second name, while the file in use keeps
    // its damaged content.
    EXPECT_EQ(Installed("core/c1/module.dll.vtnew"), original);
    auto const pending = platform::PendingFileRenames();
    ASSERT_EQ(pending.size(), 1u);
    // The second part of a pending entry is the destination, so the waiting file will take the
    // target's name.
    EXPECT_EQ(pending.front().second, target);
    // Released before the simulated restart, as a real restart would end whatever held the file.
    CloseHandle(busy);
    ASSERT_EQ(RunProgram({PENDREL_REBOOT_SCRIPT, root.Path(), "--bin", PENDREL_BIN_DIR}), 0);
    EXPECT_EQ(Installed("core/c1/module.dll"), original);
    EXPECT_FALSE(fs::exists(Host(target + L".vtnew")));
}

TEST_F(PendrelEngine, UpgradesTheInstalledProductInPlace)
{
    MakePackage("8.8.100.0");
    ASSERT_EQ(Install(), 0u);
    // Replaces the distributive while the cache still holds 8.8.100.0.
    MakePackage("8.8.200.0");
    std::wstring text;
    EXPECT_EQ(Silent(kTaskTypeUpgrade, text), 0u) << Narrow(text);
    EXPECT_EQ(GetVtlVersion().text, L"8.8.200.0");
    EXPECT_NE(Installed("core/c1/module.dll").find("version 8.8.200.0"), std::string::npos);
    EXPECT_EQ(platform::FindInstalledProduct(kProductCode)->version, L"8.8.200.0");
    // Checks the cache as well: had it kept the old payload, this repair would find the new files
    // altered and put the old ones back.
    EXPECT_EQ(Silent(kTaskTypeRepair, text), 0u);
    EXPECT_EQ(text, L"Vantorel is intact: nothing to repair.");
}

// The task's patch folders are applied over the new version, in order; one
// whose program fails ends the upgrade with its code, the new version kept,
// and the patches after it are not run.
TEST_F(PendrelEngine, AnUpgradeAppliesItsPatchFoldersAndAFailingOneGivesItsCode)
{
    MakePackage("8.8.100.0");
    ASSERT_EQ(Install(), 0u);
    // Built in a folder of its own, because MakePackage rewrites C:\dist further down.
    ASSERT_EQ(MakeDistributive(L"C:\\patches", {"--version", "8.8.200.0", "--patch", "8.8.200.1", "--patch",
                                                 "8.8.200.2", "--patch", "8.8.200.3"}),
              0);
    std::string const packets = Host(L"C:\\patches\\tools\\Brelmont\\Patches");
    {
        // A file below one of the product's files cannot be written.
        std::string info = FileText(packets + "/2/Info.xml");
        std::string::size_type const at = info.find("patch-8.8.200.2.txt");
        ASSERT_NE(at, std::string::npos);
        // The module is a file, so no folder can be created under its name and the second patch's
        // program has to fail.
        info.replace(at, std::strlen("patch-8.8.200.2.txt"), "core/c1/module.dll/patch-8.8.200.2.txt");
        std::ofstream(packets + "/2/Info.xml", std::ios::binary | std::ios::trunc) << info;
    }
    MakePackage("8.8.200.0");
    std::wstring text;
    std::list<std::wstring> const patches{L"C:\\patches\\tools\\Brelmont\\Patches\\1",
                                          L"C:\\patches\\tools\\Brelmont\\Patches\\2",
                                          L"C:\\patches\\tools\\Brelmont\\Patches\\3"};
    EXPECT_EQ(Silent(kTaskTypeUpgrade, text, L"en-US", patches), 29u) << Narrow(text);
    // The message ends the folder with a backslash although the list passes it without one.
    EXPECT_NE(text.find(L"The patch C:\\patches\\tools\\Brelmont\\Patches\\2\\ could not be applied."),
              std::wstring::npos)
        << Narrow(text);
    EXPECT_EQ(GetVtlVersion().text, L"8.8.200.0");
    EXPECT_EQ(Installed("patch-8.8.200.1.txt"), "patched");
    EXPECT_FALSE(fs::exists(Host(kInstallDir) + "/patch-8.8.200.2.txt"));
    EXPECT_FALSE(fs::exists(Host(kInstallDir) + "/patch-8.8.200.3.txt"));
    // The applied patch is in the list the patch job removes from.
    EXPECT_EQ(Export<PatchesCall>("VtGetPatchesList")(text), 0u);
    EXPECT_NE(text.find(L";8.8.200.1;"), std::wstring::npos) << Narrow(text);
    EXPECT_EQ(text.find(L";8.8.200.2;"), std::wstring::npos) << Narrow(text);
}

// The same or an older package is no upgrade: 1638, and the installed
// files, version and components stay as they were.
TEST_F(PendrelEngine, AnUpgradeThatIsNotNewerAnswers1638)
{
    for (char const* version : {"8.8.100.0", "8.8.99.9", "8.7.200.0"}) {
        SCOPED_TRACE(version);
        MakePackage("8.8.100.0");
        ASSERT_EQ(Install(), 0u);
        MakePackage(version);
        std::wstring text;
        EXPECT_EQ(Silent(kTaskTypeUpgrade, text), 1638u);
        EXPECT_EQ(text, L"Vantorel is already at this version or a newer one.");
        EXPECT_EQ(GetVtlVersion().text, L"8.8.100.0");
        EXPECT_NE(Installed("core/c1/module.dll").find("version 8.8.100.0"), std::string::npos);
        // Also prepares the next pass, whose install would be refused with 1638 if the product
        // were still there.
        EXPECT_EQ(Silent(kTaskTypeUninstall, text), 0u) << Narrow(text);
    }
}

TEST_F(PendrelEngine, AComponentGoesAndComesBackFromTheCache)
{
    MakePackage();
    ASSERT_EQ(Install(), 0u);
    using RemoveCall = unsigned int (*)(VtInstall::CInstallableComponent, DWORD, bool, std::wstring&);
    std::wstring text;
    EXPECT_EQ(Export<RemoveCall>("VtInstUninstallComponentEx")(3, 0, false, text), 0u);
    EXPECT_EQ(text, L"Component 3 has been removed.");
    // Component 3 is the only one below this folder, so the folder itself goes with it.
    EXPECT_FALSE(fs::exists(Host(kInstallDir) + "/local"));
    int installed = -1;
    auto const isInstalled = Export<IsInstalledCall>("VtInstIsInstalled");
    EXPECT_EQ(isInstalled(3, &installed, text), 0u);
    EXPECT_EQ(installed, 0);
    EXPECT_EQ(Export<ComponentCall>("VtInstInstallComponent")(3, text), 0u);
    EXPECT_FALSE(Installed("local/c3/module.dll").empty());
    EXPECT_EQ(isInstalled(3, &installed, text), 0u);
    EXPECT_EQ(installed, 1);
    // A file of the component in use: removed at the restart, 1626 says so.
    HANDLE const busy = CreateFileW((std::wstring(kInstallDir) + L"\\local\\c3\\module.dll").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Export<RemoveCall>("VtInstUninstallComponentEx")(3, 0, true, text), 1626u);
    CloseHandle(busy);
    ASSERT_EQ(platform::PendingFileRenames().size(), 1u);
    // An empty destination means the file is deleted at the restart. A pending replacement, as
    // after a repair, names its target there.
    EXPECT_TRUE(platform::PendingFileRenames().front().second.empty());
}

// Numbers outside the response file's 1 to 21, and numbers the product has
// no component for, are 1607 to every component call.
TEST_F(PendrelEngine, AnUnknownComponentNumberAnswers1607)
{
    MakePackage();
    ASSERT_EQ(Install(), 0u);
    using RemoveCall = unsigned int (*)(VtInstall::CInstallableComponent, DWORD, bool, std::wstring&);
    struct Case {
        VtInstall::CInstallableComponent number;
        std::uint32_t isInstalled, install, remove, removeForced;
    };
    // 0 and 22 lie just outside the range at either end, and 0xFFFFFFFF would turn into -1 in a
    // signed comparison.
    Case const cases[] = {
        {0, 1607, 1607, 1607, 1607},
        {22, 1607, 1607, 1607, 1607},
        {0xFFFFFFFFu, 1607, 1607, 1607, 1607},
        // In the numbering, not in this product.
        {7, 0, 1607, 1607, 1607},
        {1, 0, 0, 0, 0},
    };
    for (Case const& c : cases) {
        std::wstring text;
        int installed = -1;
        EXPECT_EQ(Export<IsInstalledCall>("VtInstIsInstalled")(c.number, &installed, text), c.isInstalled) << c.number;
        // Component 1 is the counterpart that really is installed. Its row stops here, so the
        // removals below do not touch it.
        if (c.number == 1) {
            EXPECT_EQ(installed, 1);
            continue;
        }
        EXPECT_EQ(installed, 0) << c.number;
        EXPECT_EQ(Export<ComponentCall>("VtInstInstallComponent")(c.number, text), c.install) << c.number;
        EXPECT_EQ(Export<RemoveCall>("VtInstUninstallComponentEx")(c.number, 0, false, text), c.remove) << c.number;
        EXPECT_EQ(Export<RemoveCall>("VtInstUninstallComponentEx")(c.number, 0, true, text), c.removeForced)
            << c.number;
        if (c.install == 1607) {
            // The text is the one left by the last call, the removal with the flag set.
            EXPECT_EQ(text, L"The product has no component " + std::to_wstring(c.number) + L".");
        }
    }
}

// A patch applied by its own program is listed from what the program kept
// beside the install, and can be removed from there when its packet is gone
// from the cache.
TEST_F(PendrelEngine, AnAppliedPatchIsListedAndRemovedFromWhatItsProgramKept)
{
    MakePackage();
    ASSERT_EQ(Install(), 0u);
    std::wstring const packet = L"C:\\dist\\tools\\Brelmont\\Patches\\1";
    ASSERT_TRUE(FileExistsW(packet + L"\\x64\\patch.exe"));
    // Order, packet, severity and a description with the separator in it.
    std::string info = FileText(Host(packet) + "/Info.xml");
    info.replace(info.find("Patch 8.8.100.7"), 15, "Fixes; more\nlines");
    info.replace(info.find("<severity>Normal"), 16, "<severity>Critical");
    // Gives the packet an order number of its own; the unedited packet in the first test is listed
    // with 700.
    info.replace(info.find("<Packet>"), 8, "<Order>42</Order><Packet>");
    std::ofstream(Host(packet) + "/Info.xml", std::ios::trunc) << info;
    CPatch applied(packet);
    // A failure would arrive as an exception, and the rest of the test depends on the patch being
    // in place.
    ASSERT_NO_THROW(applied.Install());
    // The cache keeps the packet's program runnable.
    EXPECT_NE(fs::status(Host(kCache) + "/Patches/8.8.100.7/x64/patch.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // Takes away the cached packet, so the listing and the removal must use the copy kept beside
    // the install.
    fs::remove_all(Host(kCache) + "/Patches/8.8.100.7");

    std::wstring text;
    EXPECT_EQ(Export<PatchesCall>("VtGetPatchesList")(text), 0u);
    // The line break became a space so that the entry stays on one line. The semicolon may stay
    // because the description is the last field.
    EXPECT_EQ(text, L"42;8.8.100.7;Vantorel;critical;Fixes; more lines");
    // This patch has a record but no packet anywhere, so its entry falls back to order 0, normal
    // severity and empty product and description.
    ASSERT_EQ(platform::RecordInstalledPatch(kProductCode, L"8.8.100.9", L"8.8.100.9"), 0u);
    EXPECT_EQ(Export<PatchesCall>("VtGetPatchesList")(text), 0u);
    EXPECT_EQ(text, L"42;8.8.100.7;Vantorel;critical;Fixes; more lines\r\n0;8.8.100.9;;normal;");
    ASSERT_EQ(platform::RemoveInstalledPatch(kProductCode, L"8.8.100.9"), 0u);
    // A record named to leave the folders finds no description and no program.
    ASSERT_EQ(platform::RecordInstalledPatch(kProductCode, L"..", L"8.8.100.10"), 0u);
    // Taken as a folder name below Patches, ".." would lead to the cache folder itself. A
    // description placed there would show up in the list if the name were followed.
    std::ofstream(Host(kCache) + "/Info.xml") << FileText(Host(packet) + "/Info.xml");
    EXPECT_EQ(Export<PatchesCall>("VtGetPatchesList")(text), 0u);
    EXPECT_EQ(text, L"0;..;;normal;\r\n42;8.8.100.7;Vantorel;critical;Fixes; more lines");
    {
        using PathListCall = unsigned int (*)(std::list<CPatch>&);
        std::list<CPatch> listed;
        EXPECT_EQ(Export<PathListCall>("VtInstGetPatchesPathList")(listed), 0u);
        // Two patches are recorded but only one is listed here: the entry named ".." has no
        // program to remove it with.
        EXPECT_EQ(listed.size(), 1u);
    }
    ASSERT_EQ(platform::RemoveInstalledPatch(kProductCode, L".."), 0u);
    fs::remove(Host(kCache) + "/Info.xml");

    using PathListCall = unsigned int (*)(std::list<CPatch>&);
    std::list<CPatch> installed;
    EXPECT_EQ(Export<PathListCall>("VtInstGetPatchesPathList")(installed), 0u);
    ASSERT_EQ(installed.size(), 1u);
    // The path lies below the install folder, which confirms that the cache was not the source.
    EXPECT_EQ(installed.front().GetPath().find(kInstallDir), 0u) << Narrow(installed.front().GetPath());
    ASSERT_NO_THROW(installed.front().Uninstall());
    EXPECT_TRUE(platform::InstalledPatches(kProductCode).empty());
    EXPECT_FALSE(fs::exists(Host(kInstallDir) + "/patch-8.8.100.7.txt"));
    EXPECT_EQ(Export<PatchesCall>("VtGetPatchesList")(text), 0u);
    EXPECT_EQ(text, L"");
}

TEST(MakeDistributive, RefusesBadArgumentsWithExitCode2)
{
    // Each row is wrong in one respect: no version, a component number of 0, components that are
    // not numbers, a version that is not one, an install folder that is not a Windows path, and a
    // program folder that does not exist.
    std::vector<std::vector<std::string>> const cases = {
        {"--out", "/tmp/never"},
        {"--version", "1.0", "--out", "/tmp/never", "--components", "0"},
        {"--version", "1.0", "--out", "/tmp/never", "--components", "a,b"},
        {"--version", "one", "--out", "/tmp/never"},
        {"--version", "1.0", "--out", "/tmp/never", "--installdir", "/usr"},
        {"--version", "1.0", "--out", "/tmp/never", "--bin", "/no/such/folder"},
    };
    // Copied by value so that the program's path can be put in front without touching the constant
    // table.
    for (std::vector<std::string> arguments : cases) {
        arguments.insert(arguments.begin(), PENDREL_MAKE_DISTRIBUTIVE);
        EXPECT_EQ(RunProgram(arguments), 2) << arguments[1] << " " << arguments.back();
    }
    // The refusal has to come before anything is written, so the output folder must not exist
    // after any of the runs.
    EXPECT_FALSE(fs::exists("/tmp/never"));
}

} // namespace
