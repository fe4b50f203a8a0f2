/*
 * Tests CPatch from two sides: what it reads out of an Info.xml description, and what happens when
 * it runs the patch program lying beside that description. String helpers build the XML, and the
 * Patches fixture lays out folders with Info.xml and, where a program has to run, x64\patch.exe.
 * The effect of a run is checked in the returned code or error, in the product's files and in the
 * installed records. Without InstallProduct the program finds no product to change. A CPatch keeps
 * a known answer, so the tests make a new object to see a changed state.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/msi.h"
#include "test_support.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/patch.h"
#include "vtpatch/vtpatch.h"

using namespace vtinst_test;

namespace vtinst_patch_test {

namespace fs = std::filesystem;

// The same product code stands as narrow text in ProgramInfo and in the escaping description
// further down. They have to agree, or the program looks for a product that InstallProduct did not
// record.
constexpr wchar_t kProduct[] = L"{5F3E1C9A-0B7D-4E2A-9C61-7A8D2E4B1F03}";

// Wraps inner lines in a root element and one SoftItem. The root name is a parameter because the
// reader accepts different ones. Nothing is escaped, so the caller passes markup that is already
// valid, or broken on purpose.
std::string SoftItem(std::string const& inner, std::string const& root = "Patch")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n  <SoftItem>\n" + inner + "  </SoftItem>\n</" +
           root + ">\n";
}

// Needs exactly four numbers with dots between them. The last find returns npos, substr then takes
// the rest, and at wraps round to 0. With fewer parts the scan would start over: "1.2" would give
// 1, 2, 1, 2.
std::string Version(std::string const& version)
{
    std::string parts[4];
    std::size_t at = 0;
    for (std::string& part : parts) {
        std::size_t const dot = version.find('.', at);
        part = version.substr(at, dot - at);
        at = dot + 1;
    }
    return "    <Version Major=\"" + parts[0] + "\" Minor=\"" + parts[1] + "\" BuildMajor=\"" + parts[2] +
           "\" BuildMinor=\"" + parts[3] + "\"/>\n";
}

// A description the patch program can act on: its version, the product and
// one file it writes.
std::string ProgramInfo(std::string const& version, std::string const& content = "patched\n")
{
    // The two files cover both ways of undoing a patch: bin\core.txt exists once InstallProduct
    // has run and must get its old text back, while new.txt does not exist before and must be
    // deleted.
    return SoftItem("    <Description>Fix</Description>\n" + Version(version) + "    <Packet>Core</Packet>\n" +
                    "    <ProductCode>{5F3E1C9A-0B7D-4E2A-9C61-7A8D2E4B1F03}</ProductCode>\n" +
                    "    <Files><File Path=\"bin\\core.txt\">" + content + "</File><File Path=\"new.txt\">added</File></Files>\n");
}

// The helpers take paths as the library sees them, such as C:\work\fix, and pass them through Host
// before std::filesystem touches them. The library itself is given the Windows form.
class Patches : public WorkFolder {
protected:
    // A packet folder C:\work\<name> with the description and the program.
    static std::wstring Packet(std::wstring const& name, std::string const& info, std::string const& behaviour = "")
    {
        std::wstring const folder = At(name);
        // Creating x64 creates the folders above it too, so Info.xml can be written straight after
        // and a name such as share\fix works.
        fs::create_directories(Host(folder + L"\\x64"));
        WriteHostFile(folder + L"\\Info.xml", info);
        // copy_file throws if the target exists, so a packet name can be used only once within a
        // test.
        fs::copy_file(VTINSTALL_PATCH_PROGRAM, Host(folder + L"\\x64\\patch.exe"));
        // The program takes exit codes and a journal name from behaviour.ini. Without that file it
        // does its real work on the product, so most callers leave the argument out.
        if (!behaviour.empty())
            WriteHostFile(folder + L"\\behaviour.ini", behaviour);
        return folder;
    }
    // Lays out a description without any x64 folder. That is enough for tests that only read, and
    // it also gives the case of a program that cannot be started.
    static std::wstring Described(std::wstring const& name, std::string const& info)
    {
        std::wstring const folder = At(name);
        fs::create_directories(Host(folder));
        WriteHostFile(folder + L"\\Info.xml", info);
        return folder;
    }
    // Records the product and puts down the one file that the patches overwrite. The tests compare
    // against "original\n" after a removal. On failure ASSERT_EQ leaves only this helper, not the
    // test that called it.
    static void InstallProduct()
    {
        platform::InstalledProduct product;
        product.productCode = kProduct;
        product.version = L"8.8.15891.0";
        product.installLocation = L"C:\\Program Files\\Product";
        ASSERT_EQ(platform::RecordInstalledProduct(product), 0u);
        fs::create_directories(Host(L"C:\\Program Files\\Product\\bin"));
        WriteHostFile(L"C:\\Program Files\\Product\\bin\\core.txt", "original\n");
    }
    // Counts only lines that end in a newline: "a\nb" gives just "a". A carriage return before the
    // newline would stay in the line.
    static std::vector<std::string> Lines(std::wstring const& file)
    {
        std::vector<std::string> lines;
        std::string const text = ReadHostFile(file);
        // end is set in the loop condition, before the body or the step uses it.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }
};

// Runs one description per row and compares the getters that come from the XML. No program is
// present, so whatever is checked here has to come from Info.xml alone.
TEST_F(Patches, DescriptionsAreReadByTheirRules)
{
    struct Case {
        char const* what;
        std::string inner;
        std::wstring description;
        std::int32_t severity;
        bool embedded;
        std::wstring version;
        std::int32_t order;
        std::wstring packet;
        std::int32_t kind;
    };
    // The blanks around the text are deliberate: the expected value is "Fix one" without them.
    std::string const description = "    <Description> Fix one </Description>\n";
    Case const cases[] = {
        {"lower-case severity counts", description + "    <severity>Critical</severity>\n" + Version("1.2.3.4"),
         L"Fix one", 1, false, L"1.2.3.4", 400, L"", 0},
        {"Severity wins over severity",
         description + "    <Severity>normal</Severity><severity>critical</severity>\n" + Version("1.2.3.4"), L"Fix one",
         0, false, L"1.2.3.4", 400, L"", 0},
        {"Embedded is exactly yes", description + "    <Embedded>Yes</Embedded>\n" + Version("1.0.0.7"), L"Fix one", 0,
         false, L"1.0.0.7", 700, L"", 0},
        {"embedded", description + "    <Embedded>yes</Embedded>\n" + Version("1.0.0.7"), L"Fix one", 0, true,
         L"1.0.0.7", 700, L"", 0},
        {"no version number, no order", description + Version("0.0.0.0"), L"Fix one", 0, false, L"0.0.0.0", 0, L"", 0},
        {"an order of its own", description + Version("1.2.3.4") + "    <Order>-12</Order>\n", L"Fix one", 0, false,
         L"1.2.3.4", -12, L"", 0},
        {"control centre", description + Version("2.0.0.1") + "    <Packet>ControlCenter</Packet>\n", L"Fix one", 0,
         false, L"2.0.0.1", 100, L"ControlCenter", 2},
        {"server packet in lower case", description + Version("2.0.0.1") + "    <Packet>securityserver</Packet>\n",
         L"Fix one", 0, false, L"2.0.0.1", 100, L"securityserver", 1},
        {"authentication server", description + Version("2.0.0.1") + "    <Packet>AuthServer</Packet>\n", L"Fix one", 0,
         false, L"2.0.0.1", 100, L"AuthServer", 1},
        {"a packet outside the table", description + Version("2.0.0.1") + "    <Packet>Gadget</Packet>\n", L"Fix one", 0,
         false, L"2.0.0.1", 100, L"Gadget", 0},
        {"missing attributes read as 0", description + "    <Version Major=\"3\" BuildMinor=\"2\"/>\n", L"Fix one", 0,
         false, L"3.0.0.2", 200, L"", 0},
    };
    int n = 0;
    for (Case const& c : cases) {
        // The root element may have any name.
        std::string const root = n % 2 ? "Patch" : "Any";
        // n goes up here, after root has used it, so case 0 gets the root Any, case 1 gets Patch
        // and so on, and no two cases share a folder.
        std::wstring const folder = Described(L"d" + std::to_wstring(n++), SoftItem(c.inner, root));
        CPatch const patch(folder);
        EXPECT_EQ(patch.GetDescription(), c.description) << c.what;
        EXPECT_EQ(patch.GetSeverity(), c.severity) << c.what;
        EXPECT_EQ(patch.GetSeverityText(), c.severity ? L"critical" : L"normal") << c.what;
        EXPECT_EQ(patch.IsEmbedded(), c.embedded) << c.what;
        EXPECT_EQ(patch.GetVersion().text, c.version) << c.what;
        EXPECT_EQ(patch.GetOrder(), c.order) << c.what;
        EXPECT_EQ(patch.GetPacket(), c.packet) << c.what;
        EXPECT_EQ(patch.GetPacketKind(), c.kind) << c.what;
        // Reading a description sets no state. That comes with the first IsApplicable or
        // IsInstalled, which have to run the program.
        EXPECT_EQ(patch.GetState(), CPatch::kStateUnknown) << c.what;
    }
}

TEST_F(Patches, AFolderGetsOneBackslashAndItsProgram)
{
    std::wstring const folder = Described(L"p", SoftItem("<Description>x</Description>" + Version("1.0.0.1")));
    // Both spellings of the folder, with and without the closing backslash, must lead to the same
    // paths.
    for (std::wstring const& given : {folder, folder + L"\\"}) {
        CPatch const patch(given);
        EXPECT_EQ(patch.GetPath(), L"C:\\work\\p\\");
        // Current and source folder equal the given path until CopyTo moves them. The program path
        // is put together from text: no patch.exe exists in this folder.
        EXPECT_EQ(patch.GetCurrentFolder(), L"C:\\work\\p\\");
        EXPECT_EQ(patch.GetSourceFolder(), L"C:\\work\\p\\");
        EXPECT_EQ(patch.GetProgramPath(), L"C:\\work\\p\\x64\\patch.exe");
    }
    struct Name {
        wchar_t const* path;
        bool program;
    };
    // The whole last part of the path has to be patch.exe, in any case of letters. A longer name,
    // another extension or a folder called patch.exe does not count. None of these files exist, so
    // the answer rests on the text.
    Name const names[] = {{L"C:\\a\\patch.exe", true}, {L"C:\\a\\PATCH.EXE", true}, {L"Patch.Exe", true},
                          {L"C:\\patch.exe\\x", false}, {L"C:\\a\\mypatch.exe", false}, {L"C:\\a\\patch.exe.bak", false},
                          {L"", false}};
    for (Name const& name : names)
        EXPECT_EQ(IsPatchProgram(name.path), name.program) << name.path;
    EXPECT_EQ(ParseSeverity(L"CRITICAL"), 1);
    // One trailing blank is enough to make the word unknown, and an unknown or empty word means
    // normal, 0.
    EXPECT_EQ(ParseSeverity(L"critical "), 0);
    EXPECT_EQ(ParseSeverity(L""), 0);
}

// Separates two kinds of bad input. XML that parses but lacks a required element makes the
// constructor throw E_POINTER, while a description that cannot be loaded gives an empty patch and
// a line in the trace.
TEST_F(Patches, IncompleteDescriptionsRaiseAndUnreadableOnesLeaveAnEmptyPatch)
{
    struct Broken {
        char const* what;
        std::string info;
    };
    // These texts are well-formed. In the last one SoftItem and its contents are complete but one
    // level too deep, so only a direct child of the root is accepted.
    Broken const broken[] = {
        {"no SoftItem", "<Patch><Other/></Patch>"},
        {"no Description", SoftItem(Version("1.0.0.1"))},
        {"no Version", SoftItem("<Description>x</Description><Packet>Core</Packet>")},
        {"SoftItem below another element", "<Patch><Inner><SoftItem><Description>x</Description>" + Version("1.0.0.1") +
                                                "</SoftItem></Inner></Patch>"},
    };
    int n = 0;
    for (Broken const& b : broken) {
        std::wstring const folder = Described(L"b" + std::to_wstring(n++), b.info);
        try {
            CPatch const patch(folder);
            // ADD_FAILURE notes the failure and lets the loop go on, where FAIL would leave the
            // test and skip the remaining cases.
            ADD_FAILURE() << b.what << ": made";
        } catch (_com_error const& error) {
            EXPECT_EQ(error.Error(), E_POINTER) << b.what;
        }
    }

    // The trace has to be on before the empty patches are made, because their log lines are
    // checked at the end of the test.
    LibraryTraceToFile const trace;
    // The last text is well-formed too, and its entity would give the description x. The empty
    // result expected for it shows that a document with a DOCTYPE is not taken.
    std::string const unreadable[] = {"", "<Patch><SoftItem>", "not xml at all",
                                      "<!DOCTYPE Patch [<!ENTITY e \"x\">]><Patch><SoftItem><Description>&e;"
                                      "</Description><Version Major=\"1\"/></SoftItem></Patch>"};
    for (std::string const& info : unreadable) {
        // n runs on from the loop above, so the folders here are u4 to u7.
        std::wstring const folder = Described(L"u" + std::to_wstring(n++), info);
        CPatch const patch(folder);
        EXPECT_EQ(patch.GetDescription(), L"") << info;
        EXPECT_FALSE(IsVersionSet(patch.GetVersion())) << info;
        EXPECT_EQ(patch.GetOrder(), 0) << info;
    }
    // Even the folder is absent here. That is treated like an unreadable description, and the
    // program path is still composed from the given name.
    CPatch const missing(At(L"nowhere"));
    EXPECT_EQ(missing.GetDescription(), L"");
    EXPECT_EQ(missing.GetProgramPath(), L"C:\\work\\nowhere\\x64\\patch.exe");
    std::string const log = LibraryTraceToFile::Log();
    // 0x8000FFFF is E_UNEXPECTED. The failed load does not reach the caller, so the trace is the
    // place where it shows.
    EXPECT_NE(log.find("Code: 0x8000FFFF"), std::string::npos) << log;
    EXPECT_NE(log.find("Version:unknown Packet: Source:C:\\work\\nowhere\\ Severity:normal Embedded:0"),
              std::string::npos)
        << log;
}

// A CPatch made from a program file instead of a folder gets its description from a resource
// inside that file. The temporary folder is checked afterwards, because neither a leftover nor a
// change to a file already there is acceptable.
TEST_F(Patches, AProgramAloneIsDescribedByItsResourceUnderAFreshName)
{
    // A description planted at the name a shared temporary file would have
    // is neither read nor touched.
    std::wstring const temporary = VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"");
    // The folder string already ends in a backslash, which is why Info.xml is appended to it
    // directly below.
    fs::create_directories(Host(temporary));
    std::string const planted = SoftItem("<Description>planted</Description>" + Version("9.9.9.9"));
    WriteHostFile(temporary + L"Info.xml", planted);

    fs::create_directories(Host(At(L"solo")));
    // The capitals make the constructor recognise the program without regard to case, and the path
    // getters must return the name as it was given.
    fs::copy_file(VTINSTALL_PATCH_PROGRAM, Host(At(L"solo\\PATCH.EXE")));
    LibraryTraceToFile const trace;
    CPatch patch(At(L"solo\\PATCH.EXE"));
    EXPECT_EQ(patch.GetDescription(), L"Embedded description of the patch program") << LibraryTraceToFile::Log();
    EXPECT_EQ(patch.GetSeverity(), 1);
    EXPECT_TRUE(patch.IsEmbedded());
    EXPECT_EQ(patch.GetVersion().text, L"8.8.15891.3");
    // The last version number, 3, times 100.
    EXPECT_EQ(patch.GetOrder(), 300);
    // A program path gets no closing backslash, unlike a folder path.
    EXPECT_EQ(patch.GetPath(), At(L"solo\\PATCH.EXE"));
    EXPECT_EQ(patch.GetProgramPath(), At(L"solo\\PATCH.EXE")) << "the program runs itself";
    EXPECT_EQ(ReadHostFile(temporary + L"Info.xml"), planted);
    std::vector<std::string> left;
    // The whole listing is compared, so a leftover under any name makes the test fail.
    for (fs::directory_entry const& entry : fs::directory_iterator(Host(temporary)))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Info.xml"}) << "nothing of ours is left in the temporary folder";

    // Its description lies inside it, so a copy fails at the description.
    EXPECT_THROW(patch.CopyTo(At(L"local")), VtBase::CVtError);
    // After the failed copy the patch still points at the program it was made from.
    EXPECT_EQ(patch.GetProgramPath(), At(L"solo\\PATCH.EXE"));

    // A program file without the resource: an empty patch.
    fs::create_directories(Host(At(L"bare")));
    // This module carries version information of its own, as the resource tests show. The patch
    // version still has to stay unset, because it comes only from the description.
    fs::copy_file(VTINSTALL_RESOURCE_MODULE, Host(At(L"bare\\patch.exe")));
    CPatch const bare(At(L"bare\\patch.exe"));
    EXPECT_EQ(bare.GetDescription(), L"");
    EXPECT_FALSE(IsVersionSet(bare.GetVersion()));
    EXPECT_EQ(bare.GetProgramPath(), At(L"bare\\patch.exe"));
}

// Follows one patch through not installed, applicable, installed and removed, with the program
// working on the real records and files.
TEST_F(Patches, TheProgramAnswersFromTheInstalledRecords)
{
    std::wstring const folder = Packet(L"fix", ProgramInfo("1.0.0.7"));
    {
        // This object keeps its "not applicable" answer for good, so it lives in a block of its
        // own and a second one is made after the product is recorded.
        CPatch patch(folder);
        EXPECT_FALSE(patch.IsApplicable()) << "the product is not installed";
        EXPECT_FALSE(patch.IsInstalled());
        EXPECT_EQ(patch.GetState(), CPatch::kStateNotApplicable);
    }
    InstallProduct();
    CPatch patch(folder);
    EXPECT_TRUE(patch.IsApplicable());
    EXPECT_FALSE(patch.IsInstalled());
    EXPECT_EQ(patch.GetState(), CPatch::kStateApplicable);

    patch.Install();
    EXPECT_EQ(ReadHostFile(L"C:\\Program Files\\Product\\bin\\core.txt"), "patched\n");
    EXPECT_EQ(ReadHostFile(L"C:\\Program Files\\Product\\new.txt"), "added");
    // The program records the patch under its version text, which is how later questions find it
    // as installed.
    EXPECT_EQ(platform::InstalledPatches(kProduct), std::vector<std::wstring>{L"1.0.0.7"});
    EXPECT_TRUE(patch.IsApplicable()) << "an answer stays for the life of the object";
    // Taken while the state is still applicable. The last check of the test looks at it again
    // after other objects have installed and removed the patch.
    CPatch copy = patch;
    // Only a new object asks the program again and so sees the installation.
    CPatch again(folder);
    EXPECT_TRUE(again.IsInstalled());
    EXPECT_EQ(again.GetState(), CPatch::kStateInstalled);
    try {
        again.Install();
        FAIL() << "applied twice";
    } catch (VtBase::CVtError const& error) {
        // The error code is the program's exit code, passed on unchanged.
        EXPECT_EQ(error.Code(), static_cast<DWORD>(vtpatch::kAlreadyApplied));
        EXPECT_EQ(error.Value(L"Function"), L"CPatch::Install");
    }

    // The patch is removed through another object than the one that applied it, so nothing needed
    // for restoring the files may live in the CPatch itself.
    again.Uninstall();
    EXPECT_EQ(ReadHostFile(L"C:\\Program Files\\Product\\bin\\core.txt"), "original\n");
    EXPECT_FALSE(fs::exists(Host(L"C:\\Program Files\\Product\\new.txt")));
    EXPECT_TRUE(platform::InstalledPatches(kProduct).empty());
    try {
        again.Uninstall();
        FAIL() << "removed twice";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), static_cast<DWORD>(vtpatch::kNotApplied));
        EXPECT_EQ(error.Value(L"Function"), L"CPatch::Uninstall");
    }
    EXPECT_EQ(copy.GetState(), CPatch::kStateApplicable) << "copies keep their own state";
}

// Only exit codes the table knows are kept as an answer. With any other code both questions are
// answered false, the state stays unknown and the next question runs the program again.
TEST_F(Patches, AnAnswerOutsideTheTableIsAskedAgain)
{
    std::wstring const folder =
        Packet(L"odd", ProgramInfo("1.0.0.7"), "[Exit]\r\nIsApplicable=5\r\n[Run]\r\nJournal=calls.log\r\n");
    InstallProduct();
    CPatch patch(folder);
    EXPECT_FALSE(patch.IsApplicable());
    EXPECT_FALSE(patch.IsInstalled());
    EXPECT_EQ(patch.GetState(), CPatch::kStateUnknown);
    // Two questions, two runs, both with /IsApplicable: IsInstalled uses the same switch and reads
    // another meaning from its exit code. GetState runs nothing, or there would be a third line.
    EXPECT_EQ(Lines(folder + L"\\calls.log"), (std::vector<std::string>{"/IsApplicable", "/IsApplicable"}));

    // Exit code 2 means installed. IsInstalled runs the program a third time and keeps the answer,
    // and IsApplicable then reads the kept one, so the journal stops at three lines.
    WriteHostFile(folder + L"\\behaviour.ini", "[Exit]\r\nIsApplicable=2\r\n[Run]\r\nJournal=calls.log\r\n");
    EXPECT_TRUE(patch.IsInstalled());
    EXPECT_FALSE(patch.IsApplicable());
    EXPECT_EQ(Lines(folder + L"\\calls.log").size(), 3u) << "a known answer is not asked for again";
}

// Execute returns the exit code or the start error as a plain number, while Install turns a number
// other than 0 into a CVtError.
TEST_F(Patches, ExitCodesBecomeResultsAndErrors)
{
    struct Case {
        char const* behaviour;
        DWORD apply;
        DWORD remove;
    };
    // behaviour.ini fixes the exit codes, so these cases need no installed product. In the last
    // row only the removal fails, and Install must still succeed.
    Case const cases[] = {
        {"[Exit]\r\nApplyPatch=0\r\nRemovePatch=0\r\n", 0, 0},
        {"[Exit]\r\nApplyPatch=42\r\nRemovePatch=0\r\n", 42, 0},
        {"[Exit]\r\nApplyPatch=0\r\nRemovePatch=255\r\n", 0, 255},
    };
    int n = 0;
    for (Case const& c : cases) {
        CPatch patch(Packet(L"e" + std::to_wstring(n++), ProgramInfo("1.0.0.7"), c.behaviour));
        EXPECT_EQ(patch.Execute(L"/ApplyPatch"), c.apply);
        EXPECT_EQ(patch.Execute(L"/RemovePatch"), c.remove);
        if (c.apply) {
            EXPECT_THROW(patch.Install(), VtBase::CVtError);
        } else {
            EXPECT_NO_THROW(patch.Install());
        }
    }
    CPatch patch(Packet(L"bad", ProgramInfo("1.0.0.7")));
    EXPECT_EQ(patch.Execute(L"/Unknown"), static_cast<DWORD>(vtpatch::kBadCommandLine));
    // No behaviour.ini and no recorded product at this point, so the program does its real check
    // and stops there. The order matters: InstallProduct comes only further down.
    EXPECT_EQ(patch.Execute(L"/ApplyPatch"), static_cast<DWORD>(vtpatch::kProductMissing));

    // A program that cannot be started: its start error, never a throw.
    CPatch const lost(Described(L"lost", ProgramInfo("1.0.0.7")));
    CPatch missing = lost;
    // The x64 folder itself is missing, hence "path not found" and not "file not found".
    EXPECT_EQ(missing.Execute(L"/IsApplicable"), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(missing.IsApplicable());
    // A failed start counts like an exit code outside the table: no answer is kept.
    EXPECT_EQ(missing.GetState(), CPatch::kStateUnknown);
    try {
        missing.Install();
        FAIL() << "installed without a program";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), ERROR_PATH_NOT_FOUND);
    }

    // A description whose file leaves the install folder is refused.
    InstallProduct();
    // The install folder lies two levels below the root, so ..\..\evil.txt would end up as
    // C:\evil.txt, the path checked below. The product is recorded first so that kProductMissing
    // cannot be the reason for the refusal.
    std::string const escaping = SoftItem("<Description>x</Description>" + Version("1.0.0.8") +
                                          "<ProductCode>{5F3E1C9A-0B7D-4E2A-9C61-7A8D2E4B1F03}</ProductCode>"
                                          "<Files><File Path=\"..\\..\\evil.txt\">x</File></Files>");
    CPatch evil(Packet(L"evil", escaping));
    EXPECT_EQ(evil.Execute(L"/ApplyPatch"), static_cast<DWORD>(vtpatch::kBadDescription));
    EXPECT_FALSE(fs::exists(Host(L"C:\\evil.txt")));
}

// After CopyTo the patch must depend on the copy alone. The test proves it by deleting the folder
// used before and then running the program.
TEST_F(Patches, APatchIsAppliedFromItsCopy)
{
    InstallProduct();
    // The packet lies one level down so that the whole share folder can be removed later.
    std::wstring const folder = Packet(L"share\\fix", ProgramInfo("1.0.0.7", "from the copy\n"));
    CPatch patch(folder);
    patch.CopyTo(L"C:\\local\\patches");
    // CopyTo adds a folder named after the version below the destination: C:\local\patches becomes
    // C:\local\patches\1.0.0.7.
    std::wstring const copy = L"C:\\local\\patches\\1.0.0.7";
    EXPECT_EQ(ReadHostFile(copy + L"\\Info.xml"), ReadHostFile(folder + L"\\Info.xml"));
    EXPECT_TRUE(fs::exists(Host(copy + L"\\x64\\patch.exe")));
    // After a copy the folder has no closing backslash, unlike the path the constructor sets, so
    // callers must not simply append a file name.
    EXPECT_EQ(patch.GetCurrentFolder(), copy);
    EXPECT_EQ(patch.GetSourceFolder(), copy);
    EXPECT_EQ(patch.GetProgramPath(), copy + L"\\x64\\patch.exe");
    EXPECT_EQ(patch.GetPath(), folder + L"\\") << "the source stays";

    // The packet it came from goes away: the patch still runs, from the copy.
    fs::remove_all(Host(At(L"share")));
    // The first question to the program comes after the source is gone, so no earlier answer can
    // hide a run from the old place.
    EXPECT_TRUE(patch.IsApplicable());
    patch.Install();
    EXPECT_EQ(ReadHostFile(L"C:\\Program Files\\Product\\bin\\core.txt"), "from the copy\n");
    EXPECT_EQ(platform::InstalledPatches(kProduct), std::vector<std::wstring>{L"1.0.0.7"});

    // A copy of the copy: the patch moves on, and runs from there.
    patch.CopyTo(L"C:\\again");
    // The second copy can only have been read from the first one, as the source no longer exists.
    EXPECT_EQ(patch.GetProgramPath(), L"C:\\again\\1.0.0.7\\x64\\patch.exe");
    fs::remove_all(Host(L"C:\\local"));
    // The first copy has been deleted by now and the original text still comes back, so what the
    // removal restores from does not lie in that folder.
    patch.Uninstall();
    EXPECT_EQ(ReadHostFile(L"C:\\Program Files\\Product\\bin\\core.txt"), "original\n");

    // A destination that cannot be made.
    EXPECT_THROW(patch.CopyTo(L"\\\\server\\share"), VtBase::CVtError);
}

} // namespace vtinst_patch_test
