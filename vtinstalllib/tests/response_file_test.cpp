/*
 * Tests the response file object that holds an installation's settings as sections of keys and
 * values, in memory and in an INI file. Most tests load or build such an object, change it through
 * its setters and compare the sections in memory or the bytes on disk with a golden file.
 * Automatic saving is the state that matters most: while it is on, Load and the setters also write
 * to the loaded file, so tests that need the file untouched call SetAutoSave(false) before Load.
 */
#include "vtinstalllib/response_file.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "test_support.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_trace.h"

using namespace vtinst_test;
using VtInstall::IResponseFile;
using VtInstall::KeyMap;

namespace {

// The object is given back through Release, not delete, so the smart pointer needs its own
// deleter.
struct Releaser {
    void operator()(IResponseFile* file) const { file->Release(); }
};
using File = std::unique_ptr<IResponseFile, Releaser>;

File NewFile() { return File(CreateResponseFile()); }

// Sorted by code unit, so the names with capitals come first. SectionNames is compared as a list,
// which makes the order count.
std::vector<std::wstring> const kComponentSections = {L"Brisque", L"Common",  L"antivirus", L"console",
                                                      L"core",    L"disk",    L"local",     L"pc",
                                                      L"pk",      L"sandbox", L"softpspt",  L"te"};

std::vector<std::wstring> SectionNames(IResponseFile& file)
{
    std::vector<std::wstring> names;
    for (auto const& entry : VtInstall::AllSections(file))
        names.push_back(entry.first);
    return names;
}

class ResponseFile : public WorkFolder {};

// A new object is not empty: it starts with each component section and Action=none in it, so a
// saved file names them all.
TEST_F(ResponseFile, ANewFileHoldsEveryComponentWithNothingToDo)
{
    File file = NewFile();
    EXPECT_EQ(SectionNames(*file), kComponentSections);
    for (auto const& [name, keys] : VtInstall::AllSections(*file))
        EXPECT_EQ(keys, (KeyMap{{L"Action", L"none"}})) << std::string(name.begin(), name.end());
    EXPECT_EQ(file->GetOperation(), 0u);
    // No file belongs to the object yet, and saving to a name below must not change that.
    EXPECT_EQ(file->GetFileName(), L"");

    file->Save(At(L"new.rsp").c_str());
    EXPECT_EQ(ReadHostFile(At(L"new.rsp")), Golden("VtInst_new.rsp"));
    EXPECT_EQ(file->GetFileName(), L"") << "Save to a name does not make it the object's file";
}

// Operations are numbers in the interface and words in the sections: 1 install, 2 repair, 3
// uninstall, 4 upgrade. Whatever does not match one of them becomes none or 0.
TEST_F(ResponseFile, OperationsOfAllComponentsAndTheirWords)
{
    File file = NewFile();
    file->SetAllComponents(2);
    for (auto const& [name, keys] : VtInstall::AllSections(*file))
        EXPECT_EQ(keys, (KeyMap{{L"Action", L"repair"}}));
    EXPECT_EQ(file->GetOperation(), 2u);
    file->SetAllComponents(7);
    EXPECT_EQ(file->GetValue(L"te", L"Action"), L"none") << "an unknown code is written as none";

    struct Case {
        wchar_t const* word;
        VtInstall::CRequstedOperation code;
    } const cases[] = {
        {L"install", 1}, {L"Repair", 2}, {L"UNINSTALL", 3}, {L"upgrade", 4},
        {L"remove", 0},  {L"", 0},       {L"none", 0},      {L" install", 0},
    };
    for (auto const& c : cases) {
        // Key number 1 is Action, so the word set here is what GetOperation reads back. Case does
        // not matter, but blanks do: " install" gives 0.
        file->SetWellKnownValue(1, c.word, L"pk");
        EXPECT_EQ(file->GetOperation(L"pk"), c.code) << std::wstring(c.word).size();
    }
    // An unknown section gives 0 and is not created by the question, unlike a key asked for in an
    // existing section.
    EXPECT_EQ(file->GetOperation(L"nowhere"), 0u);
    EXPECT_EQ(SectionNames(*file).size(), kComponentSections.size()) << "asking about a section makes none";
}

TEST_F(ResponseFile, InstallingAComponentWithAFlagKeepsOnlyTheFlagInMemory)
{
    File file = NewFile();
    // Component 3 belongs to the section local and its flag key is ERASER. Setting the flag
    // removes the Action=none that was there.
    file->SetComponent(3, 1);
    EXPECT_EQ(file->GetSection(L"local"), (KeyMap{{L"ERASER", L"1"}}));
    file->SetComponent(1, 1);
    EXPECT_EQ(file->GetSection(L"core"), (KeyMap{{L"Action", L"install"}})) << "core has no flag key";
    // 99 is no component number, so the operation 4 goes to the run as a whole.
    file->SetComponent(99, 4);
    EXPECT_EQ(file->GetOperation(), 4u) << "numbers outside the table stand for the whole run";

    WriteHostFile(At(L"VtInst.rsp"), Golden("VtInst.rsp"));
    file->Load(At(L"VtInst.rsp").c_str());
    // Component 4 shares the section local with component 3 but has the flag key DC. Automatic
    // saving is on, so the file is read back directly instead of asking the object.
    file->SetComponent(4, 1);
    wchar_t value[32];
    GetPrivateProfileStringW(L"local", L"Action", L"", value, 32, At(L"VtInst.rsp").c_str());
    EXPECT_STREQ(value, L"install");
    GetPrivateProfileStringW(L"local", L"DC", L"", value, 32, At(L"VtInst.rsp").c_str());
    EXPECT_STREQ(value, L"1") << "written through while saving automatically";
}

TEST_F(ResponseFile, LoadKeepsTheFilesQuirks)
{
    // The same content in two encodings. Every expectation in the loop holds for both, so the
    // encoding must make no difference after loading.
    for (char const* golden : {"VtInst.rsp", "VtInst_utf16.rsp"}) {
        SCOPED_TRACE(golden);
        WriteHostFile(At(L"VtInst.rsp"), Golden(golden));
        File file = NewFile();
        // Has to come before Load, which would otherwise write the well-known keys back into the
        // file.
        file->SetAutoSave(false);
        file->Load(At(L"VtInst.rsp").c_str());
        EXPECT_EQ(file->GetFileName(), At(L"VtInst.rsp"));
        EXPECT_EQ(ReadHostFile(At(L"VtInst.rsp")), Golden(golden)) << "nothing written while not saving";

        // The line a=b=c becomes the key a with the value b=c. DC stands in the file twice, as 1
        // and then 0, and the 1 is kept.
        EXPECT_EQ(file->GetSection(L"local"),
                  (KeyMap{{L"Action", L"install"}, {L"DC", L"1"}, {L"a", L"b=c"}, {L"bare line", L""}}))
            << "split at the first equals sign; a bare line is a key; the first of two keys counts";
        EXPECT_EQ(file->GetSection(L"custom"), (KeyMap{{L"Key With Blanks", L"spaced value"}}));
        // This comparison must stay above the two lookups of Source. They add that key with an
        // empty value, and the map would then hold five keys instead of four.
        EXPECT_EQ(file->GetSection(L"Common"), (KeyMap{{L"Action", L"UNINSTALL"},
                                                       {L"locale", L"ru-RU"},
                                                       {L"password", L"s3cret"},
                                                       {L"source", L"\\\\fs\\dist"}}))
            << "the file's sections replace those in memory";
        // The operation of the run comes from Action in Common, where UNINSTALL counts as 3
        // despite its capitals. The install in local has no say in it.
        EXPECT_EQ(file->GetOperation(), 3u);
        EXPECT_EQ(file->GetWellKnownValue(2), L"") << "Source is spelt source in the file: names compare exactly";
        EXPECT_EQ(file->GetValue(L"Common", L"Source"), L"") << "and asking added it empty";
        EXPECT_EQ(file->GetSection(L"pc"), (KeyMap{{L"Action", L"none"}})) << "sections not in the file stay";
        // The second entry is empty but keeps its place, so positions in the list match the patch
        // numbers in the file.
        EXPECT_EQ(file->GetPatches(), (std::list<std::wstring>{L"C:\\patches\\p1\\", L""}));
    }
}

// A failed Load must leave the object as it was: no file name, the server set before, and the same
// sections. Code 2 is ERROR_FILE_NOT_FOUND.
TEST_F(ResponseFile, AMissingFileChangesNothing)
{
    File file = NewFile();
    file->SetServer(L"kept");
    try {
        file->Load(At(L"absent.rsp").c_str());
        FAIL() << "no error";
    } catch (CVtInstError const& error) {
        EXPECT_EQ(error.Code(), 2u);
    }
    EXPECT_EQ(file->GetFileName(), L"");
    EXPECT_EQ(file->GetWellKnownValue(4), L"kept");
    EXPECT_EQ(SectionNames(*file), kComponentSections);
}

TEST_F(ResponseFile, LoadSavesThroughAndChangesAreSaved)
{
    WriteHostFile(At(L"VtInst.rsp"), Golden("VtInst.rsp"));
    File file = NewFile();
    file->Load(At(L"VtInst.rsp").c_str());
    EXPECT_EQ(ReadHostFile(At(L"VtInst.rsp")), Golden("VtInst_autosaved.rsp"))
        << "the well-known keys go back into the file, the password it held too, the other secret not";

    // The first Load has rewritten the file, so the golden text is put back before the second
    // object reads it.
    WriteHostFile(At(L"VtInst.rsp"), Golden("VtInst.rsp"));
    File again = NewFile();
    again->SetAutoSave(false);
    again->Load(At(L"VtInst.rsp").c_str());
    again->SetComponent(3, 1);
    again->SetPatches({L"D:\\p2"});
    again->SetServer(L"srv");
    again->Save(At(L"saved.rsp").c_str());
    EXPECT_EQ(ReadHostFile(At(L"saved.rsp")), Golden("VtInst_saved.rsp"));

    again->SetPatches({});
    // An empty list does not remove the section. The old patch entries go and count=0 stays.
    EXPECT_EQ(again->GetSection(L"patches"), (KeyMap{{L"count", L"0"}}));
    EXPECT_TRUE(again->GetPatches().empty());
}

// A secret is written to disk only if the file already has a line for it. Otherwise it lives in
// memory alone, and the caller gets no error.
TEST_F(ResponseFile, SecretsGoOnlyIntoFilesThatHoldThem)
{
    WriteHostFile(At(L"VtInst.rsp"), Golden("VtInst.rsp"));
    File file = NewFile();
    file->Load(At(L"VtInst.rsp").c_str());
    // Key 16 is SsepUninstPwd, which the loaded file lacks, and key 8 is password, which it has.
    // Neither the name nor the value of the first may appear on disk.
    file->SetWellKnownValue(16, L"uninstall-secret");
    file->SetWellKnownValue(8, L"changed");
    EXPECT_EQ(file->GetWellKnownValue(16), L"uninstall-secret") << "kept in memory";
    std::string const text = ReadHostFile(At(L"VtInst.rsp"));
    EXPECT_EQ(text.find("uninstall-secret"), std::string::npos);
    EXPECT_EQ(text.find("SsepUninstPwd"), std::string::npos);
    EXPECT_NE(text.find("password=changed\r\n"), std::string::npos) << "the file held a password: it is updated";
}

TEST_F(ResponseFile, FailedWritesRaiseWithTheFileSectionAndKey)
{
    WriteHostFile(At(L"VtInst.rsp"), Golden("VtInst.rsp"));
    File file = NewFile();
    file->Load(At(L"VtInst.rsp").c_str());
    // The attribute is set only after Load, because Load writes to the file itself while automatic
    // saving is on and would fail first.
    ASSERT_TRUE(SetFileAttributesW(At(L"VtInst.rsp").c_str(), FILE_ATTRIBUTE_READONLY));
    try {
        file->SetServer(L"srv");
        FAIL() << "no error";
    } catch (CVtInstError const& error) {
        EXPECT_EQ(error.Code(), 20010u);
        // The inserts fill the message: the first is the file, the third the section and the
        // fourth the key that could not be written.
        ASSERT_EQ(error.Inserts().size(), 4u);
        EXPECT_EQ(error.Inserts()[0], At(L"VtInst.rsp"));
        EXPECT_EQ(error.Inserts()[2], L"Common");
        EXPECT_EQ(error.Inserts()[3], L"server");
    }
    EXPECT_EQ(file->GetWellKnownValue(4), L"srv") << "memory changed before the write";
    EXPECT_THROW(file->Save(At(L"no\\such\\folder.rsp").c_str()), CVtInstError);
}

// The count is read like a C number: leading blanks and a plus sign are accepted, and reading
// stops at the first other character, so 1junk is 1. A negative, missing or unreadable count gives
// no patches. An entry that is not empty ends in exactly one backslash, whether it had none or
// two, and a missing entry becomes an empty string.
TEST_F(ResponseFile, PatchCounts)
{
    struct Case {
        char const* section;
        std::list<std::wstring> expected;
    } const cases[] = {
        {"count= 2\r\npatch1=B\\\\\r\n", {L"", L"B\\"}},
        {"count=+1\r\npatch0=A\r\n", {L"A\\"}},
        {"count=-3\r\npatch0=A\r\n", {}},
        {"count=x\r\npatch0=A\r\n", {}},
        {"patch0=A\r\n", {}},
        {"count=1junk\r\npatch0=\r\n", {L""}},
    };
    for (auto const& c : cases) {
        WriteHostFile(At(L"p.rsp"), std::string("[patches]\r\n") + c.section);
        File file = NewFile();
        file->SetAutoSave(false);
        file->Load(At(L"p.rsp").c_str());
        EXPECT_EQ(file->GetPatches(), c.expected) << c.section;
    }
    // The largest signed 32-bit number with no entries behind it. Each missing entry would become
    // an empty string, so without the limit the list would grow to that size.
    WriteHostFile(At(L"p.rsp"), "[patches]\r\ncount=2147483647\r\n");
    File file = NewFile();
    file->SetAutoSave(false);
    file->Load(At(L"p.rsp").c_str());
    EXPECT_EQ(file->GetPatches().size(), static_cast<std::size_t>(kMaxPatchEntries)) << "a huge count is cut";
}

// Has an independent INI parser read the file. By default configparser also raises an error for a
// section or key that occurs twice, so duplicates would show as well.
TEST_F(ResponseFile, PythonReadsTheSavedFile)
{
    File file = NewFile();
    file->SetCoreSettings(L"PC-1", L"42", L"desk", L"sales");
    // 0xFFFFFFFF is written as a signed number and appears as -1 in the output below.
    file->SetBrisqueSettings(L"vpn.example", 0xFFFFFFFFu);
    file->SetPatches({L"C:\\p1", L"C:\\p2"});
    file->SetRebootTimeout(600);
    file->EnableJcsf();
    file->Save(At(L"VtInst.rsp").c_str());

    // optionxform=str keeps the case of the keys, which the parser would otherwise lower, and
    // without interpolation a percent sign is an ordinary character.
    std::string const script =
        "import configparser,sys\n"
        "c=configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform=str\n"
        "c.read(sys.argv[1],encoding='cp1252')\n"
        "for s in c.sections():\n"
        "  print(s+':'+';'.join(k+'='+v for k,v in c[s].items()))\n";
    // The script travels in an environment variable, so the shell does not interpret the quotes in
    // it. The variable must be set before popen, as the child inherits it at its start.
    std::string const command = "python3 -c \"$VTINST_SCRIPT\" '" + Host(At(L"VtInst.rsp")) + "'";
    ASSERT_EQ(::setenv("VTINST_SCRIPT", script.c_str(), 1), 0);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // The pipe is read to its end before pclose, which waits for the child and returns its exit
    // status.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // Brisque and core have lost their Action=none because their own settings replaced it, while
    // Common keeps it beside the new keys. The sections come out in sorted order, with patches
    // added among them.
    EXPECT_EQ(output, "Brisque:kclevel=-1;vpnserver=vpn.example\n"
                      "Common:Action=none;RebootTimeout=600;jcsf=1\n"
                      "antivirus:Action=none\n"
                      "console:Action=none\n"
                      "core:Division=sales;Id=42;SysName=PC-1;Workplace=desk\n"
                      "disk:Action=none\n"
                      "local:Action=none\n"
                      "patches:count=2;patch0=C:\\p1;patch1=C:\\p2\n"
                      "pc:Action=none\n"
                      "pk:Action=none\n"
                      "sandbox:Action=none\n"
                      "softpspt:Action=none\n"
                      "te:Action=none\n");
}

// Turns the trace on through the registry, loads a file with secrets, and checks that the log
// shows their keys but not their values.
TEST_F(ResponseFile, TheLoadTraceMasksSecrets)
{
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
    // Registry strings are UTF-16, so the closing null takes two bytes.
    path.insert(path.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(),
                              static_cast<DWORD>(path.size())),
              0);
    DWORD const mask = 2;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\VtInstallLib").c_str(), L"EnableMask", REG_DWORD, &mask,
                              4),
              0);
    DWORD const params = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\VtInstallLib").c_str(), L"ParamsMask", REG_DWORD,
                              &params, 4),
              0);
    // The registry values take effect only when the trace reads them again, here and once more
    // after they are deleted.
    VtInstallLib::Trace().Reload();
    // The added section puts secrets outside Common, so the masking has to go by the name of the
    // key and not by its section.
    WriteHostFile(At(L"VtInst.rsp"),
                  Golden("VtInst.rsp") + "[other]\r\nSsepUninstPwd=uninstall-secret\r\npassword=p2\r\n");
    {
        File file = NewFile();
        file->SetAutoSave(false);
        file->Load(At(L"VtInst.rsp").c_str());
    }
    // The settings are removed and reloaded before the checks, so that a failing check cannot
    // leave the trace on for later tests.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()), 0);
    VtInstallLib::Trace().Reload();

    std::string const log = ReadHostFile(L"C:\\traces\\VtInstallLib.log");
    EXPECT_NE(log.find("CResponseFile::Load"), std::string::npos) << log;
    EXPECT_NE(log.find("password=********;"), std::string::npos) << log;
    EXPECT_NE(log.find("SsepUninstPwd=********;"), std::string::npos) << log;
    EXPECT_NE(log.find("Source=\\\\fs\\dist;"), std::string::npos) << "the reader of well-known keys ignores case";
    // The trace lists both DC lines, although the object in memory keeps only the first.
    EXPECT_NE(log.find("local:Action=install;a=b=c;bare line;DC=1;DC=0;"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("uninstall-secret"), std::string::npos);
    // The equals sign limits the search to p2 as a value, so the same letters elsewhere in the log
    // do not matter.
    EXPECT_EQ(log.find("=p2"), std::string::npos);
}

} // namespace
