#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/file.h"
#include "line_files.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/sorted_file.h"

namespace {

using namespace qe_lines;
namespace fs = std::filesystem;

bool ByUnits(std::wstring const& a, std::wstring const& b) { return a < b; }

class SortedFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(Folder()); }

    static std::string Folder() { return platform::HostPathFromWindows(L"C:\\Sort"); }
    static std::string Host(std::wstring const& name) { return Folder() + "/" + std::string(name.begin(), name.end()); }
    static std::wstring Path(std::wstring const& name) { return L"C:\\Sort\\" + name; }

    static std::wstring Write(std::wstring const& name, std::string const& bytes)
    {
        WriteHostFile(Host(name), bytes);
        return Path(name);
    }

    static std::set<std::string> Names()
    {
        std::set<std::string> names;
        for (auto const& entry : fs::directory_iterator(Folder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    static std::string Units(std::u16string const& text)
    {
        std::string bytes;
        for (char16_t const unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    }

    platform::ScopedMachineRoot m_root;
};

// Python makes the inputs and, for every limit, the file the sort must give:
// its stable sorted() on UTF-16 code units (any units, surrogates and U+0000
// included), by the first unit alone (stability), and LC_ALL=C sort -s on
// the same lines as UTF-8 (BMP text without surrogates, where byte order and
// unit order agree). What follows the last LF stays at the end.
TEST_F(SortedFiles, AgreesWithPythonAndSortForEveryRunSize)
{
    struct Limit {
        char const* name;
        unsigned long long bytes;
    };
    // No limit is below a non-empty line, so each line is a run of its own
    // (more runs than one merge takes); one run; a few dozen runs.
    Limit const limits[] = {{"alone", 0}, {"one", 1ull << 40}, {"many", 600}};

    std::string const script = std::string(kPythonPrelude) + "folder = '" + Folder() + R"('
random.seed(1802)
anyunit = ['a', 'b', 'B', '\r', '\x00', '\ufeff', '\u00e9', '\u4e2d', '\ud800', '\udbff', '\udc00', '\U0001f600',
           '\uffff', '\u0a0a']
bmp = ['a', 'b', 'B', 'z', ' ', '\r', '\t', '\u00e9', '\u0100', '\u4e2d', '\ud7ff', '\ue000', '\ufeff', '\uffff']
def lines_of(alphabet, count):
    lines = [''.join(random.choices(alphabet, k=random.choice([0, 1, 2, 3, 8, 40, 200]))) for _ in range(count)]
    lines += lines[:20] + ['a\r', 'a', 'a\r', 'b\r']
    random.shuffle(lines)
    return lines
def units(line):
    return line.encode('utf-16-be', 'surrogatepass')
def write(name, data):
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)
def body(lines):
    return b''.join(u(line) + u('\n') for line in lines)
sets = {}
first = lines_of(anyunit, 110)
first[0] = '\ufeff' + first[0]
first += ['L' * 40000, 'K' * 600000]
random.shuffle(first)
sets['anyunit'] = (first, u('tail\r') + b'\x0a', sorted(first, key=units))
keyed = lines_of(['a', 'b', 'c'], 110)
sets['keyed'] = (keyed, b'', sorted(keyed, key=lambda line: units(line[:1])))
plain = lines_of(bmp, 110)
with open(os.path.join(folder, 'plain.utf8'), 'wb') as f:
    f.write(b''.join(line.encode('utf-8') + b'\n' for line in plain))
env = dict(os.environ, LC_ALL='C')
tool = subprocess.run(['sort', '-s', os.path.join(folder, 'plain.utf8')], env=env, check=True, capture_output=True)
os.remove(os.path.join(folder, 'plain.utf8'))
by_tool = tool.stdout.decode('utf-8').split('\n')[:-1]
assert sorted(by_tool) == sorted(plain)
sets['plain'] = (plain, u('no end'), by_tool)
for name, (lines, tail, expected) in sets.items():
    write(name + '.input', body(lines) + tail)
    write(name + '.expected', body(expected) + tail)
    print(name)
)";
    std::string const output = RunPython(script);
    std::vector<std::string> sets;
    for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
        sets.push_back(output.substr(at, end - at));
    ASSERT_EQ(sets.size(), 3u);

    for (std::string const& set : sets) {
        std::string const input = ReadHostFile(Folder() + "/" + set + ".input");
        std::string const expected = ReadHostFile(Folder() + "/" + set + ".expected");
        qe::SortedFile::Comparison const comparison =
            set == "keyed" ? [](std::wstring const& a, std::wstring const& b) { return a.substr(0, 1) < b.substr(0, 1); }
                           : qe::SortedFile::Comparison(ByUnits);
        for (Limit const& limit : limits) {
            SCOPED_TRACE(set + " with runs " + limit.name);
            std::wstring const path = Write(L"work.txt", input);
            std::set<std::string> const before = Names();
            qe::SortedFile(path, comparison, limit.bytes);
            std::string const sorted = ReadHostFile(Host(L"work.txt"));
            ASSERT_EQ(sorted.size(), expected.size());
            EXPECT_TRUE(sorted == expected);
            EXPECT_EQ(Names(), before) << "files left behind";
        }
    }
}

// Runs of many thousand lines are sorted in blocks that are merged into the
// run file: across blocks, as across runs, equal lines keep their input
// order. Python's stable sorted() gives the expected files, with CRLF and LF
// lines, empty ones, many equal keys and text beyond ASCII, pairs of
// surrogates included.
TEST_F(SortedFiles, LargeRunsKeepTheOrderOfEqualLines)
{
    std::string const script = std::string(kPythonPrelude) + "folder = '" + Folder() + R"('
random.seed(2031)
alphabet = ['a', 'b', 'B', ' ', '\r', '\u00e9', '\u0416', '\u4e2d', '\uffe5', '\U0001f600', '\U00010000']
lines = []
for i in range(12000):
    n = random.choice([0, 0, 1, 3, 7, 8, 9, 17, 60, 130])
    line = ''.join(random.choices(alphabet, k=n))
    if random.random() < 0.3:
        line += '\r'
    lines.append(line)
def units(line):
    return line.encode('utf-16-be', 'surrogatepass')
def body(lines):
    return b''.join(u(line) + u('\n') for line in lines)
with open(os.path.join(folder, 'large.input'), 'wb') as f:
    f.write(body(lines) + u('end'))
with open(os.path.join(folder, 'large.whole'), 'wb') as f:
    f.write(body(sorted(lines, key=units)) + u('end'))
with open(os.path.join(folder, 'large.keyed'), 'wb') as f:
    f.write(body(sorted(lines, key=lambda line: units(line[:1]))) + u('end'))
)";
    RunPython(script);
    std::string const input = ReadHostFile(Folder() + "/large.input");
    struct Case {
        char const* what;
        qe::SortedFile::Comparison comparison;
        char const* expected;
    };
    Case const cases[] = {
        {"whole lines", ByUnits, "large.whole"},
        {"first unit only", [](std::wstring const& a, std::wstring const& b) { return a.substr(0, 1) < b.substr(0, 1); },
         "large.keyed"},
    };
    for (Case const& c : cases) {
        std::string const expected = ReadHostFile(Folder() + "/" + c.expected);
        // One run of all lines; runs of some thousand lines each.
        for (unsigned long long const limit : {1ull << 40, 200000ull}) {
            SCOPED_TRACE(std::string(c.what) + ", limit " + std::to_string(limit));
            std::wstring const path = Write(L"work.txt", input);
            qe::SortedFile(path, c.comparison, limit);
            std::string const sorted = ReadHostFile(Host(L"work.txt"));
            ASSERT_EQ(sorted.size(), expected.size());
            EXPECT_TRUE(sorted == expected);
        }
    }
}

// Runs hold lines up to the limit in bytes (units times 2, LFs not counted),
// are sorted and written as the input's name, "buf" and the run number; the
// comparison looks at them while the merge runs.
TEST_F(SortedFiles, RunsAreCutAtTheLimitAndWrittenBesideTheInput)
{
    std::wstring const path = Write(L"list.txt", Units(u"dd\ncccc\na\nbb\n"));
    std::vector<std::string> runs;
    auto const peek = [&](std::wstring const& a, std::wstring const& b) {
        if (runs.empty() && fs::exists(Host(L"list.txtbuf3")))
            for (wchar_t const* name : {L"list.txtbuf1", L"list.txtbuf2", L"list.txtbuf3"})
                runs.push_back(ReadHostFile(Host(name)));
        return a < b;
    };
    qe::SortedFile(path, peek, 10);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], Units(u"dd\n"));
    EXPECT_EQ(runs[1], Units(u"a\ncccc\n"));
    EXPECT_EQ(runs[2], Units(u"bb\n"));
    EXPECT_EQ(ReadHostFile(Host(L"list.txt")), Units(u"a\nbb\ncccc\ndd\n"));
    EXPECT_EQ(Names(), std::set<std::string>{"list.txt"});
}

TEST_F(SortedFiles, FilesOfTheRunNamesAreLeftAlone)
{
    std::string const mine = "somebody's own file";
    Write(L"list.txtbuf1", mine);
    Write(L"list.txtbuf3", mine);
    std::wstring const path = Write(L"list.txt", Units(u"d\nc\nb\na\n"));
    qe::SortedFile(path, ByUnits, 2);
    EXPECT_EQ(ReadHostFile(Host(L"list.txt")), Units(u"a\nb\nc\nd\n"));
    EXPECT_EQ(ReadHostFile(Host(L"list.txtbuf1")), mine);
    EXPECT_EQ(ReadHostFile(Host(L"list.txtbuf3")), mine);
    EXPECT_EQ(Names(), (std::set<std::string>{"list.txt", "list.txtbuf1", "list.txtbuf3"}));
}

TEST_F(SortedFiles, InputsWithoutLinesStayAsTheyAre)
{
    std::string const inputs[] = {"", Units(u"no line feed"), std::string("\x0a", 1), Units(u"\xfeffx")};
    for (std::string const& input : inputs) {
        std::wstring const path = Write(L"list.txt", input);
        qe::SortedFile(path, nullptr, 0);
        EXPECT_EQ(ReadHostFile(Host(L"list.txt")), input);
        EXPECT_EQ(Names(), std::set<std::string>{"list.txt"});
    }
}

// Whatever fails, and when, the input is as it was and no file is left.
TEST_F(SortedFiles, AFailureLeavesTheInputWholeAndNoFilesBehind)
{
    std::u16string text;
    for (int i = 0; i < 200; ++i)
        text += static_cast<char16_t>(u'a' + (i * 37) % 26) + std::u16string(u"line\r\n");
    std::string const input = Units(text) + Units(u"tail");

    int total = 0;
    {
        std::wstring const path = Write(L"list.txt", input);
        qe::SortedFile(path, [&](std::wstring const& a, std::wstring const& b) { return ++total, a < b; }, 100);
    }
    ASSERT_GT(total, 10);

    struct Failure {
        char const* what;
        int failingCall; // 0: the comparison holds no function
    };
    // The first comparison sorts the first run; the last ones belong to the final merge.
    Failure const failures[] = {{"while cutting runs", 1}, {"in the final merge", total - 1}, {"empty comparison", 0}};
    for (Failure const& failure : failures) {
        SCOPED_TRACE(failure.what);
        std::wstring const path = Write(L"list.txt", input);
        int calls = 0;
        qe::SortedFile::Comparison comparison;
        if (failure.failingCall)
            comparison = [&](std::wstring const& a, std::wstring const& b) {
                if (++calls == failure.failingCall)
                    throw std::runtime_error("comparison failed");
                return a < b;
            };
        EXPECT_ANY_THROW(qe::SortedFile(path, comparison, 100));
        EXPECT_TRUE(ReadHostFile(Host(L"list.txt")) == input);
        EXPECT_EQ(Names(), std::set<std::string>{"list.txt"});
    }

    std::wstring const path = Write(L"list.txt", input);
    {
        TFile other(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        try {
            qe::SortedFile(path, ByUnits, 100);
            ADD_FAILURE() << "a file held elsewhere was sorted";
        } catch (ESystemException const& e) {
            EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_SHARING_VIOLATION));
        }
    }
    EXPECT_TRUE(ReadHostFile(Host(L"list.txt")) == input);
    EXPECT_THROW(qe::SortedFile(Path(L"missing.txt"), ByUnits, 100), ESystemException);
    EXPECT_EQ(Names(), std::set<std::string>{"list.txt"});
}

} // namespace
