// The database element of the server's configuration file on real files:
// what the dialog reads, what it writes, what it leaves alone, and what the
// server reads back from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "qe/base64.h"
#include "qe/crypt_data_service.h"
#include "qe/guard.h"
#include "saffen/settings.h"
#include "wrenfold/config.h"
#include "wrenfold/crypto.h"
#include "wrenfold_test_support.h"

using namespace wrenfold_test;

namespace {

constexpr wchar_t kConfigPath[] = L"C:\\Srv\\ServerConfig.xml";

// Puts the attributes into the DB element as they stand, so a caller must pass text that is
// already valid in XML. An empty string gives an element without attributes.
std::string Config(std::string const& dbAttributes)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ServerConfiguration><Properties><DB " + dbAttributes +
           "/></Properties></ServerConfiguration>\n";
}

// Encrypts with the same class the program uses, giving text that CConfig can open as userNameEx.
std::string Protected(std::wstring const& text)
{
    return Narrow(change::CCrypto().Encrypt(Secret(text)));
}

// The exceptions are all caught as EGeneric; the kind is a value they carry, so tests compare this
// name and not the C++ type.
std::string TypeName(EGeneric const& e) { return e.get_value(qe::Guard::Param_TypeName).as_string(); }
std::string ValueOf(EGeneric const& e, char const* name) { return e.get_value(name).as_string(); }

// The effective rights to pass over file permissions, set aside for the
// object's life (the permitted set keeps them, so they come back).
class ScopedWithoutFileOverride {
public:
    // If the rights can't be read, or can't be changed, m_changed stays false and the destructor
    // leaves the process alone.
    ScopedWithoutFileOverride()
    {
        // Version 3 of this interface holds 64 capability bits in two 32-bit structures, which is
        // why the arrays have two elements.
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        // Zero means the calling thread.
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        // A copy is changed, so m_saved keeps the full state for the way back.
        __user_cap_data_struct bounded[2] = {m_saved[0], m_saved[1]};
        // The number picks the structure and the bit: CAP_DAC_OVERRIDE is 1, so element 0 loses
        // bit 1. With numbers 2 and 3 for the others, the mask 0xE is cleared in all.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            bounded[cap / 32].effective &= ~(1u << (cap % 32));
        m_changed = syscall(SYS_capset, &m_header, bounded) == 0;
    }
    ~ScopedWithoutFileOverride()
    {
        // Raising an effective right again is allowed because the permitted set was left as it
        // was.
        if (m_changed)
            syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would restore the rights a second time, possibly while the first object still counts
    // on their absence.
    ScopedWithoutFileOverride(ScopedWithoutFileOverride const&) = delete;
    ScopedWithoutFileOverride& operator=(ScopedWithoutFileOverride const&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_changed = false;
};

// CConfig reads the server's directory from the registry on construction and fails without it, so
// the fixture stores one before any test makes a CConfig.
class ConfigTest : public MachineTest {
protected:
    ConfigTest() { SetInstallDir(L"C:\\Srv\\"); }
};

} // namespace

// Covers defaults and precedence. An absent schemaName gives the default, an empty one stays
// empty; userNameEx wins over userName whenever it is present, even if it can't be opened, and the
// result is then an empty name instead of an exception.
TEST_F(ConfigTest, GettersReadTheDbElement)
{
    struct Case {
        char const* name;
        std::string attributes;
        std::wstring dataSource;
        std::wstring schemaName;
        std::wstring userName;
    };
    Case const cases[] = {
        {"no attributes", "", L"", L"VT7_SERVER_SCHEMA", L""},
        {"empty schema stays empty", "schemaName=\"\" dataSource=\"srv\"", L"srv", L"", L""},
        {"plain user name", "userName=\"plain\"", L"", L"VT7_SERVER_SCHEMA", L"plain"},
        {"protected name wins", "userName=\"plain\" userNameEx=\"" + Protected(L"Пётр") + "\"", L"",
         L"VT7_SERVER_SCHEMA", L"Пётр"},
        {"unopenable protected name, no fall-back", "userName=\"plain\" userNameEx=\"AAAA\"", L"",
         L"VT7_SERVER_SCHEMA", L""},
        {"not even base64", "userNameEx=\"***\" schemaName=\"S1\"", L"", L"S1", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConfigPath, Config(c.attributes));
        // The values are read on construction, so each case needs a new object after its file is
        // written.
        change::CConfig const config(kConfigPath);
        EXPECT_EQ(config.GetDataSource(), c.dataSource);
        EXPECT_EQ(config.GetSchemaName(), c.schemaName);
        EXPECT_EQ(config.GetUserName(), c.userName);
    }
}

// The paths are plain concatenation: the stored value must end in a backslash, or D:\Srv gives
// D:\SrvDbScripts. An expandable string comes back with %ROOT% still in it, and an empty value
// gives relative names.
TEST_F(ConfigTest, PathsFollowTheInstallDirectoryWithoutASeparator)
{
    struct Case {
        std::wstring value;
        DWORD type;
        std::wstring scripts;
    } const cases[] = {
        {L"D:\\Srv\\", REG_SZ, L"D:\\Srv\\DbScripts"},
        {L"D:\\Srv", REG_SZ, L"D:\\SrvDbScripts"},
        {L"%ROOT%\\", REG_EXPAND_SZ, L"%ROOT%\\DbScripts"},
        {L"", REG_SZ, L"DbScripts"},
    };
    // One file serves all cases, since its path is passed in and doesn't follow the directory
    // being changed.
    WriteFile(kConfigPath, Config(""));
    for (auto const& c : cases) {
        SCOPED_TRACE(Narrow(c.value));
        SetInstallDir(c.value, c.type);
        change::CConfig const config(kConfigPath);
        EXPECT_EQ(config.GetServerRoot(), c.value);
        EXPECT_EQ(config.GetDbScriptsPath(), c.scripts);
        EXPECT_EQ(config.GetConfigFilePath(), c.value + L"ServerConfig.xml");
    }
}

// The registry is read before the file. The first four cases spoil the registry value while the
// file is good; the last three keep the registry good and fail on the file.
TEST_F(ConfigTest, ConstructionFailsWithTheirMessages)
{
    WriteFile(kConfigPath, Config("dataSource=\"x\""));
    WriteFile(L"C:\\Srv\\NoDb.xml", "<ServerConfiguration><Properties/></ServerConfiguration>");
    WriteFile(L"C:\\Srv\\Broken.xml", "<ServerConfiguration><Properties>");
    // arrange does the damage just before construction. An empty argument or trace means that the
    // case doesn't check it, not that the value must be empty.
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::wstring path;
        char const* typeName;
        std::string argument;
        char const* function;
        std::wstring trace;
    };
    std::wstring const keyPath = kServerKey;
    Case const cases[] = {
        {"missing key", [] { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont"); }, kConfigPath,
         "ArgumentException", Narrow(keyPath), "change::CConfig::ReadServerRoot",
         L"[change::CConfig::ReadServerRoot] Can't open Registry Key: " + keyPath + L"\n"},
        {"missing value",
         [] {
             // The right to set values is enough to delete one; the key itself stays, so this
             // reaches the step after opening the key.
             HKEY key = nullptr;
             RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_SET_VALUE, &key);
             RegDeleteValueW(key, kInstallDirValue);
             RegCloseKey(key);
         },
         kConfigPath, "ArgumentException", "VelixServerInstallDir", "change::CConfig::ReadServerRoot",
         L"[change::CConfig::ReadServerRoot] Can't open Registry Value: " + keyPath + L"\\VelixServerInstallDir\n"},
        {"value of another type",
         [] {
             // The value exists and can be read, but a number is no path; the type has to be
             // checked as well as the presence.
             DWORD const number = 5;
             RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServerKey, kInstallDirValue, REG_DWORD, &number, sizeof number);
         },
         kConfigPath, "ArgumentException", "VelixServerInstallDir", "change::CConfig::ReadServerRoot", L""},
        {"value without its terminator", [] { SetInstallDir(L"C:\\Srv\\", REG_SZ, false); }, kConfigPath,
         "ArgumentException", "VelixServerInstallDir", "change::CConfig::ReadServerRoot", L""},
        {"no file", [] {}, L"C:\\Srv\\Missing.xml", "ArgumentException", "C:\\Srv\\Missing.xml",
         "change::CConfig::ReadXml", L"[change::CConfig::ReadXml] Can't open XML file: C:\\Srv\\Missing.xml\n"},
        {"not well-formed", [] {}, L"C:\\Srv\\Broken.xml", "ArgumentException", "C:\\Srv\\Broken.xml",
         "change::CConfig::ReadXml", L""},
        {"path outside the ANSI page", [] {}, L"C:\\Srv\\Журнал.xml", "ArgumentException", "",
         "change::CConfig::ReadXml", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before arrange: it puts back the key and value that the previous case may have
        // deleted or replaced.
        SetInstallDir(L"C:\\Srv\\");
        c.arrange();
        try {
            change::CConfig const config(c.path);
            // Reached only if construction succeeded, so a case that raises nothing fails too.
            ADD_FAILURE() << "constructed";
        } catch (EGeneric const& e) {
            EXPECT_EQ(TypeName(e), c.typeName);
            if (!c.argument.empty()) {
                EXPECT_EQ(ValueOf(e, "ArgumentName"), c.argument);
            }
            EXPECT_EQ(ValueOf(e, "SourceFunction"), c.function);
            EXPECT_FALSE(ValueOf(e, "Description").empty());
        }
        if (!c.trace.empty()) {
            EXPECT_TRUE(trace->Has(qe::ITraceService::Exception, c.trace));
        }
    }
    // The element itself missing is the XML library's own error.
    SetInstallDir(L"C:\\Srv\\");
    // The file is well-formed, so loading succeeds and the failure comes later, when the DB
    // element is looked up. Just the exception's base type is checked, as its contents belong to
    // the library.
    EXPECT_THROW(change::CConfig(L"C:\\Srv\\NoDb.xml"), EGeneric);
}

TEST_F(ConfigTest, TheRegistryMessagesNameTheCodeAndTheKey)
{
    // With the whole branch gone, opening the key fails with ERROR_FILE_NOT_FOUND, which is the 2
    // looked for in the description.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont");
    WriteFile(kConfigPath, Config(""));
    try {
        change::CConfig const config(kConfigPath);
        FAIL();
    } catch (EGeneric const& e) {
        std::string const description = ValueOf(e, "Description");
        EXPECT_NE(description.find("Security Server"), std::string::npos) << description;
        EXPECT_NE(description.find('2'), std::string::npos) << description;
    }
}

// Everything but the four values and the old plain user name comes back as it
// was; the protected values open to what was saved. The document library
// keeps no layout between elements (as the server's own writer), so the
// saved file is the loaded one without its indentation.
TEST_F(ConfigTest, SaveReplacesOnlyTheConnectionValues)
{
    // The sample has a plain userName and no usable protected one, which the getter shows before
    // the save; afterwards the protected name must have taken its place.
    WriteFile(kConfigPath, GoldenFile("ServerConfig.xml"));
    change::CConfig config(kConfigPath);
    EXPECT_EQ(config.GetUserName(), L"legacy_user");
    config.SaveConnectionInfo(L"db.example", L"VT7", Secret(L"vt_server"), Secret(L"pa$$ w0rd"));

    std::string saved = ReadFile(kConfigPath);
    std::smatch found;
    // The pattern admits base64 characters alone, so a name stored in plain text with an
    // underscore, such as vt_server, would not match.
    ASSERT_TRUE(std::regex_search(saved, found, std::regex("userNameEx=\"([A-Za-z0-9+/=]+)\"")));
    // Copied out at once: the match refers into the saved string, which is overwritten further
    // down.
    std::string const user = found[1];
    ASSERT_TRUE(std::regex_search(saved, found, std::regex("userPassword=\"([A-Za-z0-9+/=]+)\"")));
    std::string const password = found[1];
    EXPECT_EQ(change::CCrypto().Decrypt(_value_t(as_wstring(user))), L"vt_server");
    EXPECT_EQ(change::CCrypto().Decrypt(_value_t(as_wstring(password))), L"pa$$ w0rd");
    // The protected form: the UTF-16LE bytes, no terminator.
    std::vector<unsigned char> const plain = qe::CCryptDataService().UnprotectData(qe::base64::Decode(password));
    // "pa$$ w0rd" has 9 characters of two bytes, so 18; a stored terminator would make 20.
    EXPECT_EQ(plain.size(), 18u);

    // The encrypted text can't stand in a fixed sample file. Having been checked by decryption,
    // both values are replaced with fixed words so that the rest can be compared byte for byte.
    saved = std::regex_replace(saved, std::regex("userNameEx=\"[^\"]*\""), "userNameEx=\"USER\"");
    saved = std::regex_replace(saved, std::regex("userPassword=\"[^\"]*\""), "userPassword=\"PASSWORD\"");
    EXPECT_EQ(saved, GoldenFile("ServerConfig.saved.xml"));

    // What the object read at construction stays as it was.
    EXPECT_EQ(config.GetUserName(), L"legacy_user");
    // A new object reads the file again and so sees the saved name.
    EXPECT_EQ(change::CConfig(kConfigPath).GetUserName(), L"vt_server");
}

// Writes with CConfig and reads with the server's own class, so both must agree on attribute
// names, encryption and encoding. The Cyrillic values would be damaged by a detour through a
// Western code page.
TEST_F(ConfigTest, TheServerReadsWhatWasSaved)
{
    // The old plain name must lose to the new protected one, while poolSize, which the save has no
    // parameter for, must come through.
    WriteFile(kConfigPath, Config("userName=\"old\" poolSize=\"3\""));
    change::CConfig config(kConfigPath);
    config.SaveConnectionInfo(L"tcp:db,1433", L"VTS", Secret(L"Сервер"), Secret(L"секрет-1"));

    xml::pdocument document;
    ASSERT_TRUE(document.load_xml(Narrow(kConfigPath)));
    Halcyra::setting::CDBSetting setting;
    setting.ReadSetting(document);
    EXPECT_EQ(setting.GetUserNameW(), L"Сервер");
    EXPECT_EQ(Plain(setting.GetUserPassword()), L"секрет-1");
    EXPECT_EQ(setting.GetDataSource(), L"tcp:db,1433");
    EXPECT_EQ(setting.GetSchemaName(), L"VTS");
    EXPECT_EQ(setting.GetConnectionPoolSize(), 3u);
}

// Saving loads the file again: what others changed meanwhile stays.
TEST_F(ConfigTest, SaveWorksOnTheFileAsItIsNow)
{
    WriteFile(kConfigPath, Config("dataSource=\"a\""));
    // Loaded while the file says "a"; the next write plays another program that changes it to "b"
    // and adds a pool size.
    change::CConfig config(kConfigPath);
    WriteFile(kConfigPath, Config("dataSource=\"b\" poolSize=\"9\""));
    config.SaveConnectionInfo(L"c", L"S", Secret(L"u"), Secret(L"p"));
    std::string const saved = ReadFile(kConfigPath);
    // Had the object written back the document it loaded, poolSize would be gone. The data source
    // is the caller's "c", in place of the other program's "b".
    EXPECT_NE(saved.find("poolSize=\"9\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("dataSource=\"c\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("dataSource=\"b\""), std::string::npos) << saved;
}

// Saving loads the file again, so it can fail although construction succeeded. A file that is gone
// and a file without the DB element are reported differently, and in neither case may the save
// write anything.
TEST_F(ConfigTest, FailedSavesLeaveTheFileAsItWas)
{
    struct Case {
        char const* name;
        std::string replacement; // what the file holds when saving starts; empty: removed
        char const* typeName;
        char const* argument;
        std::wstring trace;
    } const cases[] = {
        {"file gone", "", "NullArgumentException", "ServerConfig.xml",
         L"[change::CConfig::SaveConnectionInfo] Can't open XML file: C:\\Srv\\ServerConfig.xml\n"},
        {"element gone", "<ServerConfiguration><Properties/></ServerConfiguration>", "ArgumentException",
         "ServerConfiguration/Properties/DB",
         L"[change::CConfig::SaveConnectionInfo] Not valid XML file: C:\\Srv\\ServerConfig.xml\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConfigPath, Config("dataSource=\"a\""));
        // Has to be built while the file is still good; the damage follows, so the error must come
        // from the save.
        change::CConfig config(kConfigPath);
        std::string const host = platform::HostPathFromWindows(kConfigPath);
        if (c.replacement.empty())
            std::filesystem::remove(host);
        else
            WriteHostFile(host, c.replacement);
        try {
            config.SaveConnectionInfo(L"c", L"S", Secret(L"u"), Secret(L"p"));
            ADD_FAILURE() << "saved";
        } catch (EGeneric const& e) {
            EXPECT_EQ(TypeName(e), c.typeName);
            EXPECT_EQ(ValueOf(e, "ArgumentName"), c.argument);
            EXPECT_EQ(ValueOf(e, "SourceFunction"), "change::CConfig::SaveConnectionInfo");
        }
        EXPECT_TRUE(trace->Has(qe::ITraceService::Exception, c.trace));
        // For the removed file the expected content is empty, which alone couldn't tell a missing
        // file from an empty one; the existence check after it does, and shows that the save
        // didn't create the file anew.
        EXPECT_EQ(c.replacement.empty() ? std::string() : c.replacement, ReadHostFile(host));
        EXPECT_EQ(c.replacement.empty(), !std::filesystem::exists(host));
    }
}

// A disk that fills while the file is written: the write of the new file
// fails half-way, and the old file must come through whole.
TEST_F(ConfigTest, AFullDiskLeavesTheOldFileWhole)
{
    std::string const original = GoldenFile("ServerConfig.xml");
    WriteFile(kConfigPath, original);
    std::string const host = platform::HostPathFromWindows(kConfigPath);
    // Owner read and write plus group read, 0640, is set on purpose so that the check at the end
    // can tell a kept mode from a newly chosen one.
    std::filesystem::permissions(host, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    change::CConfig config(kConfigPath);
    {
        // Files may grow to 64 bytes only, as on a disk that has no more.
        struct sigaction ignore {};
        struct sigaction previous {};
        // Passing the size limit sends SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write fail with an error that the program can handle.
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        // Just the soft limit is lowered; with the hard one untouched, the process may raise it
        // again without special rights.
        small.rlim_cur = 64;
        setrlimit(RLIMIT_FSIZE, &small);
        // EXPECT_THROW carries on after a failure, unlike ASSERT_THROW, so the two restoring calls
        // below run in either case.
        EXPECT_THROW(config.SaveConnectionInfo(L"c", L"S", Secret(L"u"), Secret(L"p")), EGeneric);
        // The limit goes back before the signal's handling does; the other way round, a write in
        // between could still end the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &previous, nullptr);
    }
    EXPECT_EQ(ReadHostFile(host), original);
    EXPECT_TRUE(trace->Has(qe::ITraceService::Exception,
                           L"[change::CConfig::SaveConnectionInfo] Can't save XML file: C:\\Srv\\ServerConfig.xml\n"));
    // Nothing is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(std::filesystem::path(host).parent_path()))
        ++files;
    // The configuration file itself is the one expected; a half-written new file left in the
    // folder would make it two.
    EXPECT_EQ(files, 1u);

    // The same object saves once there is room, and the file keeps its mode.
    config.SaveConnectionInfo(L"c", L"S", Secret(L"u"), Secret(L"p"));
    EXPECT_EQ(change::CConfig(kConfigPath).GetDataSource(), L"c");
    // The save replaces the file with a new one, so the mode must be carried over to it.
    EXPECT_EQ(std::filesystem::status(host).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

// A folder the program may not write into: no new file can be made beside
// the old one, and the old one stays. The superuser is held to the folder's
// permissions by setting aside, for the test, its right to override them.
TEST_F(ConfigTest, AReadOnlyFolderLeavesTheOldFileWhole)
{
    std::string const original = Config("dataSource=\"a\"");
    WriteFile(kConfigPath, original);
    std::string const host = platform::HostPathFromWindows(kConfigPath);
    std::filesystem::path const folder = std::filesystem::path(host).parent_path();
    // Loaded before the folder is locked, so that the save is the step under test.
    change::CConfig config(kConfigPath);
    // Read and execute still let the program enter the folder and open the file; without write
    // permission, no entry can be added, renamed or removed.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    {
        // Kept to the save alone: it ends before the permissions are put back.
        ScopedWithoutFileOverride const bounded;
        EXPECT_THROW(config.SaveConnectionInfo(L"c", L"S", Secret(L"u"), Secret(L"p")), EGeneric);
    }
    // Restored before the checks, so that the folder can be cleaned up afterwards whatever they
    // find.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(ReadHostFile(host), original);
    EXPECT_TRUE(trace->Has(qe::ITraceService::Exception,
                           L"[change::CConfig::SaveConnectionInfo] Can't save XML file: C:\\Srv\\ServerConfig.xml\n"));
}

// The server's account owns its file and may be the only one to read it: a
// save by another account (here root) keeps the owner, and a linked file is
// replaced where it lies.
TEST_F(ConfigTest, SaveKeepsTheOwnerAndTheLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another owner needs the superuser";
    // Lies in another folder than the link, so a replacement made beside the link instead of
    // beside the target would be noticed.
    std::wstring const target = L"C:\\Data\\ServerConfig.xml";
    WriteFile(target, Config("dataSource=\"a\""));
    std::string const targetHost = platform::HostPathFromWindows(target);
    // Owner and group differ from root's and from each other, so neither a lost nor a swapped id
    // would pass.
    ASSERT_EQ(::chown(targetHost.c_str(), 4321, 4322), 0);
    ::chmod(targetHost.c_str(), 0600);
    std::string const link = platform::HostPathFromWindows(kConfigPath);
    // Writing the target made C:\Data, not C:\Srv, so the link's folder has to be created first.
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink(targetHost, link);

    change::CConfig config(kConfigPath);
    config.SaveConnectionInfo(L"b", L"S", Secret(L"u"), Secret(L"p"));
    // Renaming a new file over the link's own path would turn it into a regular file and leave the
    // target with the old values.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Reads the target by its own path, not through the link, to show where the new values went.
    EXPECT_EQ(change::CConfig(target).GetDataSource(), L"b");
    struct stat saved {};
    ASSERT_EQ(::stat(targetHost.c_str(), &saved), 0);
    EXPECT_EQ(saved.st_uid, 4321u);
    EXPECT_EQ(saved.st_gid, 4322u);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(saved.st_mode & 07777, 0600u);
}

TEST_F(ConfigTest, APathOutsideTheAnsiPageIsNeitherLoadedNorSaved)
{
    // A file whose name the page cannot hold, and the one its lossy form names.
    std::wstring const path = L"C:\\Srv\\Журнал.xml";
    std::string const original = Config("dataSource=\"a\"");
    // Its data source differs from the original's, so a load or save that reached the wrong file
    // would show.
    std::string const decoy = Config("dataSource=\"wrong\"");
    WriteFile(path, original);
    // Six question marks for the six letters of the name: what a lossy conversion to the code page
    // would produce.
    WriteFile(L"C:\\Srv\\??????.xml", decoy);
    EXPECT_THROW(change::CConfig{path}, EGeneric);

    // Loaded while the page could hold the name, saved when it no longer can.
    UINT const page = GetACP();
    // Page 1251 has the Cyrillic letters of the name; page 1252, set before the save, has none of
    // them.
    ASSERT_TRUE(platform::SetAnsiCodePage(1251));
    std::optional<change::CConfig> config;
    config.emplace(path);
    EXPECT_EQ(config->GetDataSource(), L"a");
    ASSERT_TRUE(platform::SetAnsiCodePage(1252));
    try {
        config->SaveConnectionInfo(L"c", L"S", Secret(L"u"), Secret(L"p"));
        ADD_FAILURE() << "saved";
    } catch (EGeneric const& e) {
        // The same kind as for a file that has vanished: the save stops at loading and doesn't get
        // as far as writing.
        EXPECT_EQ(TypeName(e), "NullArgumentException");
    }
    // The page is a setting of the process, so it is put back for the tests that follow.
    platform::SetAnsiCodePage(page);
    EXPECT_EQ(ReadFile(path), original);
    // The lossy name must not be written to either; otherwise a stranger's file would take the new
    // credentials.
    EXPECT_EQ(ReadFile(L"C:\\Srv\\??????.xml"), decoy);
}

TEST(CryptoTest, StoredFormIsBase64OfTheMachineBlob)
{
    // This test has no fixture, so it makes its own machine root; encryption and decryption must
    // both run within its life.
    platform::ScopedMachineRoot root;
    change::CCrypto const crypto;
    // A single letter, text outside ASCII, a long text, and one character that UTF-16 stores as a
    // surrogate pair and so as four bytes.
    for (std::wstring const& text : std::vector<std::wstring>{L"a", L"пароль with spaces", std::wstring(300, L'x'), L"\U0001F600"}) {
        std::wstring const stored = crypto.Encrypt(Secret(text));
        // With these characters alone, the stored form can go into an XML attribute without
        // escaping.
        EXPECT_EQ(stored.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::wstring::npos);
        // Opened with the underlying service rather than Decrypt, so that matching mistakes in
        // Encrypt and Decrypt can't cancel each other out.
        std::vector<unsigned char> const plain = qe::CCryptDataService().UnprotectData(qe::base64::Decode(Narrow(stored)));
        EXPECT_EQ(plain, platform::ToUtf16LeBytes(text));
        EXPECT_EQ(crypto.Decrypt(_value_t(stored)), text);
    }
    // Well-formed base64 that Encrypt didn't make: Decrypt must raise instead of returning the
    // bytes as text. CConfig, by contrast, turns such a failure into an empty user name.
    EXPECT_THROW(crypto.Decrypt(_value_t(std::wstring(L"bm90IGEgYmxvYg=="))), EGeneric);
}
