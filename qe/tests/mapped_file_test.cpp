/*
 * Tests the memory-mapped file classes: a view at a chosen offset, a window of whole pages that
 * moves through a file, and an enumerator that reads UTF-16 lines across such windows. The fixture
 * writes files through their host path, and the classes open them by their Windows path. File
 * contents depend on the offset, so a view of the wrong place fails the comparison. For the lines,
 * a Python script makes the files and reports its own split, which ours must equal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "ko/exceptions.h"
#include "ko/file.h"
#include "line_files.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_errors.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/memory_mapped_file.h"
#include "qe/messages.h"

namespace {

using namespace qe_lines;

// The page size GetOsPageSize must report. Remap takes offsets inside the file only at multiples
// of it, and one page holds 32768 UTF-16 units.
constexpr unsigned long long kPage = 65536;

class MappedFiles : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(Host(L"C:\\Lines")); }

    static std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }

    // Writes on the host side, without the classes under test, and returns the Windows path they
    // take. An existing file of that name is replaced, which the page test needs because its cases
    // share one name.
    static std::wstring Write(std::wstring const& name, std::string const& bytes)
    {
        std::wstring const path = L"C:\\Lines\\" + name;
        WriteHostFile(Host(path), bytes);
        return path;
    }

    // Bytes whose value tells their offset, so that a view shows where it lies.
    static std::string Counting(std::size_t size)
    {
        std::string bytes(size, '\0');
        // The i / 251 term keeps pages from looking alike. With i * 7 alone the pattern would
        // repeat every 256 bytes; with the term, byte 0 is 0 but byte 65536 is 261 & 0xFF = 5.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return bytes;
    }

    // Expected messages are read from the module's string table by their id, so a changed wording
    // there needs no change here.
    static std::wstring QeText(unsigned id) { return qe::LoadModuleString(GetModuleHandleW(L"qe.dll"), id); }

    // The error the call raises, as its named values; fails when it raises none.
    static EGeneric Raised(std::function<void()> const& call)
    {
        try {
            call();
        } catch (EGeneric const& e) {
            // The copy is a plain EGeneric: the derived type is lost but the named values remain,
            // so callers tell errors apart by TypeName or Code.
            return e;
        }
        ADD_FAILURE() << "nothing raised";
        return EGeneric();
    }

    // As a member it is constructed before SetUp runs and destroyed after the test body, so the
    // path conversions in between happen while it exists.
    platform::ScopedMachineRoot m_root;
};

TEST_F(MappedFiles, ViewsAreWholePagesOfTheFile)
{
    EXPECT_EQ(qe::MemoryMappedFile::GetOsPageSize(), kPage);
    EXPECT_EQ(qe::MemoryMappedFile::wholeFile, 0u);

    // size, then per view: expected mapped bytes (0: RemapNext is false).
    struct Case {
        std::size_t size;
        unsigned long long pages;
        std::vector<unsigned long long> views;
    };
    // The first case splits 100000 bytes into a full page and the remaining 34464; the closing 0
    // is the RemapNext that finds nothing left. In the second the file ends exactly on a page
    // boundary, and the step after it must be refused rather than give an empty view.
    Case const cases[] = {
        {100000, 1, {65536, 34464, 0}},
        {131072, 1, {65536, 65536, 0}},
        {1, 1, {1, 0}},
        {300000, 2, {131072, 131072, 37856, 0}},
        {5000, 3, {5000, 0}},
    };
    for (Case const& c : cases) {
        std::string const bytes = Counting(c.size);
        qe::PagedMappedFile file(Write(L"pages", bytes), c.pages);
        SCOPED_TRACE(c.size);
        EXPECT_EQ(file.ViewSize(), c.pages * kPage);
        EXPECT_EQ(file.FileSize(), c.size);
        for (std::size_t i = 0; i < c.views.size(); ++i) {
            // The constructor has already mapped the first view, so stepping starts with the
            // second entry.
            if (i > 0) {
                ASSERT_EQ(file.RemapNext(), c.views[i] != 0) << "view " << i;
            }
            EXPECT_EQ(file.MappedBytes(), c.views[i]);
            EXPECT_EQ(file.IsValid(), c.views[i] != 0);
            // Part of a page counts as a whole one: 34464 bytes give 1, and no view gives 0.
            EXPECT_EQ(file.MappedPages(), (c.views[i] + kPage - 1) / kPage);
            if (c.views[i] == 0) {
                EXPECT_EQ(file.GetData(), nullptr);
                continue;
            }
            // Offsets advance by the nominal view size, even where the end of the file cuts the
            // view short.
            EXPECT_EQ(file.Offset(), i * file.ViewSize());
            EXPECT_EQ(0, std::memcmp(file.GetData(), bytes.data() + file.Offset(), c.views[i]));
        }
    }
}

TEST_F(MappedFiles, RemapPreviousFromTheFirstViewWrapsAndNextComesBack)
{
    std::string const bytes = Counting(200000);
    qe::PagedMappedFile file(Write(L"back", bytes), 1);
    ASSERT_TRUE(file.RemapNext());
    ASSERT_TRUE(file.RemapPrevious());
    EXPECT_EQ(file.Offset(), 0u);
    EXPECT_FALSE(file.RemapPrevious());
    EXPECT_FALSE(file.IsValid());
    // The offset is unsigned, so one page before 0 wraps to 2^64 - 65536. The RemapNext below adds
    // a page, wraps back to 0 and finds the first view again.
    EXPECT_EQ(file.Offset(), 0ull - kPage);
    ASSERT_TRUE(file.RemapNext());
    EXPECT_EQ(file.Offset(), 0u);
    EXPECT_EQ(0, std::memcmp(file.GetData(), bytes.data(), kPage));
}

TEST_F(MappedFiles, RemapClipsAtTheEndAndRefusesBeyondIt)
{
    std::string const bytes = Counting(200000);
    qe::MemoryMappedFile file(Write(L"remap", bytes), qe::MemoryMappedFile::wholeFile);
    EXPECT_EQ(file.MappedSize(), bytes.size());
    EXPECT_EQ(0, std::memcmp(file.GetData(), bytes.data(), bytes.size()));

    // offset, size asked, mapped size (0: refused)
    struct Case {
        unsigned long long offset, size, mapped;
    };
    // Size 0 asks for everything up to the end: from 3 * 65536 = 196608 that is 3392 bytes. Offset
    // 200000 is no multiple of the page size, yet it gives false and no alignment error, because
    // it lies at the end of the file. The last offset is the wrapped one from the test above.
    Case const cases[] = {
        {0, 10, 10},
        {kPage, 1000000, 200000 - kPage},
        {3 * kPage, 0, 200000 - 3 * kPage},
        {200000, 0, 0},
        {4 * kPage, 10, 0},
        {~0ull - kPage + 1, 10, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.offset);
        // A refusal also drops the former view. IsOpened tells of the view and not of the file,
        // whose size is still known after the loop.
        EXPECT_EQ(file.Remap(c.offset, c.size), c.mapped != 0);
        EXPECT_EQ(file.MappedSize(), c.mapped);
        EXPECT_EQ(file.IsOpened(), c.mapped != 0);
        if (c.mapped)
            EXPECT_EQ(0, std::memcmp(file.GetData(), bytes.data() + c.offset, c.mapped));
        else
            EXPECT_EQ(file.GetData(), nullptr);
    }
    EXPECT_EQ(file.FileSize(), bytes.size());

    // 4096 lies inside the file but off a page boundary, which raises an error where an offset
    // beyond the end only returns false.
    EGeneric const unaligned = Raised([&] { file.Remap(4096, 10); });
    EXPECT_EQ(unaligned.get_value("Code").as_int(), static_cast<int>(ERROR_MAPPED_ALIGNMENT));
    EXPECT_EQ(unaligned.get_value("SourceFunction").as_string(), "qe::MemoryMappedFile::Remap");

    file.Close();
    // Close forgets the size as well, and a later Remap raises an invalid operation instead of
    // returning false.
    EXPECT_EQ(file.FileSize(), 0u);
    EGeneric const closed = Raised([&] { file.Remap(0, 0); });
    EXPECT_EQ(closed.get_value("TypeName").as_string(), "InvalidOperationException");
    EXPECT_EQ(closed.get_value("InvalidOperationName").as_wstring(), QeText(2242));
    EXPECT_EQ(closed.get_value("SourceFunction").as_string(), "qe::MemoryMappedFile::Remap");
}

TEST_F(MappedFiles, OpenFailuresAndTheFileHeldWithoutSharing)
{
    // A file of no bytes cannot be mapped, so construction itself raises.
    EGeneric const empty = Raised([&] { qe::MemoryMappedFile(Write(L"empty", ""), 0); });
    EXPECT_EQ(empty.get_value("TypeName").as_string(), "SystemException");
    EXPECT_EQ(empty.get_value("SourceFunction").as_string(), "qe::MemoryMappedFile::Open");

    EGeneric const missing = Raised([&] { qe::MemoryMappedFile(L"C:\\Lines\\missing", 0); });
    EXPECT_EQ(missing.get_value("Code").as_int(), static_cast<int>(ERROR_FILE_NOT_FOUND));

    std::wstring const path = Write(L"held", Counting(1000));
    {
        TFile other(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        // Sharing has to suit both sides. The other handle lets others read and write, but the
        // mapped file shares nothing and so conflicts with the read access already granted.
        EGeneric const shared = Raised([&] { qe::MemoryMappedFile(path, 0); });
        EXPECT_EQ(shared.get_value("Code").as_int(), static_cast<int>(ERROR_SHARING_VIOLATION));
    }
    // The other handle was closed at the end of its scope, so this open succeeds.
    qe::MemoryMappedFile file(path, 0);
    EGeneric const held = Raised([&] { TFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); });
    EXPECT_EQ(held.get_value("Code").as_int(), static_cast<int>(ERROR_SHARING_VIOLATION));
    // Without a view the file is still held.
    EXPECT_FALSE(file.Remap(kPage, 0));
    EXPECT_THROW(TFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), ESystemException);
    file.Close();
    // This open shares nothing, so it would fail if the mapped file still held its handle; it
    // shows that Close has let go.
    TFile(path.c_str(), GENERIC_READ, 0, OPEN_EXISTING);
}

// Files made by Python, read by us with one and with several pages per view,
// must give exactly the lines of Python's split of the same bytes.
TEST_F(MappedFiles, LinesAgreeWithPythonsSplit)
{
    std::string const folder = Host(L"C:\\Lines");
    // The folder is pasted into a quoted Python string, so its path must hold no single quote and
    // no backslash. The raw literal passes escapes such as \n on for Python to interpret, and the
    // constant seed repeats the same random files on every run.
    std::string const script = std::string(kPythonPrelude) + "folder = '" + folder + R"('
random.seed(18)
cases = {
    'crlf': u('a\r\nbb\r\n\r\nccc\r\n'),
    'bom': u('\ufeffx\ny\n'),
    'zero_units': u('a\x00b\n\x00\n\x00'),
    # lone surrogates, a pair, and units whose bytes hold 0x0A off the LF
    'surrogates': u('\ud800\n\udc00x\n\U0001f600\n\ud80a\u0a0a\u0a00\u010a\n'),
    'final_without_lf': u('a\nb'),
    'odd_byte': u('a\nb\n') + b'\x0a',
    'empty_lines': u('\n\n\na\n\n'),
    'lf_only': u('\n'),
    'no_lf': u('abc'),
    # 32,767 units and the LF fill the first view exactly
    'view_exact': u('x' * 32767 + '\n' + 'after\n' + 'y' * 32767 + '\n'),
    # a line from 10 units before the end of the first view into the second
    'across': u('p' * (32768 - 10 - 1) + '\n' + 'q' * 30 + '\n' + 'r\n'),
    # lines longer than one view and than two, and a long unfinished one
    'long': u('s' * 40000 + '\n' + 't' * 140000 + '\nend\n' + 'u' * 70000),
    'long_first_no_lf': u('v' * 100000),
}
alphabet = ['a', 'b', 'Z', '\r', '\x00', '\ufeff', '\u00e9', '\u4e2d', '\ud800', '\udfff', '\u0a0a', '\n', '\n']
for seed in range(3):
    lines = [''.join(random.choices(alphabet, k=random.choice([0, 1, 5, 300, 3000, 12000])))
             for _ in range(40)]
    cases['random%d' % seed] = u('\n'.join(lines)) + (b'\x0a' if seed == 1 else b'')
for name, data in sorted(cases.items()):
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)
    report(name, split(data))
)";
    auto const expected = ParseReport(RunPython(script));
    // There are 13 named cases and 3 random ones. Without this check a script that printed nothing
    // would let the loop pass with nothing compared.
    ASSERT_EQ(expected.size(), 16u);
    for (auto const& [name, lines] : expected) {
        std::wstring const path = L"C:\\Lines\\" + std::wstring(name.begin(), name.end());
        // The 40000-unit line is longer than a view of one page but fits into one of two pages,
        // 65536 units. The 140000-unit line exceeds even two of the larger views.
        for (unsigned long long pages : {1ull, 2ull}) {
            SCOPED_TRACE(name + " with pages " + std::to_string(pages));
            std::vector<std::string> const ours = OurLines(path, pages);
            // The counts must agree first, since the loop below indexes our lines by the expected
            // count.
            ASSERT_EQ(ours.size(), lines.size());
            for (std::size_t i = 0; i < lines.size(); ++i)
                ASSERT_EQ(ours[i], lines[i]) << "line " << i;
        }
    }
}

TEST_F(MappedFiles, EnumeratorStatesAndTheirErrors)
{
    // A missing file does not disturb the constructor; the error comes from Reset. Until a Reset
    // has succeeded, Next returns false and raises nothing.
    qe::MappedFileEnumerator never(L"C:\\Lines\\absent", 1);
    EXPECT_FALSE(never.Next());
    EXPECT_THROW(never.Reset(), ESystemException);
    EXPECT_FALSE(never.Next());

    // The enumerator takes an empty file as one without lines, where MemoryMappedFile raises. Here
    // Next may be repeated, unlike after the last line of a file with content, as shown below.
    qe::MappedFileEnumerator empty(Write(L"empty", ""), 1);
    empty.Reset();
    EXPECT_FALSE(empty.Next());
    EXPECT_FALSE(empty.Next());

    // The length is passed because the text contains zero bytes. The ten bytes are five UTF-16LE
    // units: a, LF, b, c, LF.
    std::string const units("a\0\n\0b\0c\0\n\0", 10);
    std::wstring const path = Write(L"two", units);
    qe::MappedFileEnumerator lines(path, 1);
    lines.Reset();
    // The file is held, without sharing, while it is read.
    EXPECT_THROW(TFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), ESystemException);
    ASSERT_TRUE(lines.Next());
    EXPECT_EQ(lines.Current(), L"a");
    EXPECT_EQ(lines.CurrentLengthBytes(), 2u);
    // A second Reset starts over instead of failing on its own old view.
    lines.Reset();
    for (wchar_t const* want : {L"a", L"bc"}) {
        ASSERT_TRUE(lines.Next());
        EXPECT_EQ(lines.Current(), want);
    }
    // The length is in bytes and leaves out the LF: two units make 4.
    EXPECT_EQ(lines.CurrentLengthBytes(), 4u);
    EXPECT_FALSE(lines.Next());
    // The first Next past the end returned false; one more is an invalid operation.
    EGeneric const after = Raised([&] { lines.Next(); });
    EXPECT_EQ(after.get_value("InvalidOperationName").as_wstring(), QeText(2241));
    EXPECT_EQ(after.get_value("SourceFunction").as_string(), "qe::MappedFileEnumerator::Next");
    // Reset after the end reads the file again.
    lines.Reset();
    ASSERT_TRUE(lines.Next());
    EXPECT_EQ(lines.Current(), L"a");
}

} // namespace
