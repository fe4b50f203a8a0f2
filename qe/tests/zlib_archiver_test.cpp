#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/archiver.h"
#include "qe/guard.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// A shell command's exit status and what it printed on its standard output.
Outcome Shell(std::string const& command)
{
    Outcome result;
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.output.append(chunk, got);
    int const status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Text that compresses well, broken by runs of noise that do not.
std::string Mixed(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        if (random() % 3 == 0) {
            for (int i = 0; i < 700 && data.size() < size; ++i)
                data += static_cast<char>(random());
        } else {
            std::string const line = "<item id=\"" + std::to_string(random() % 1000) + "\">lorem ipsum</item>\r\n";
            data.append(line, 0, size - data.size());
        }
    }
    return data;
}

std::wstring ZlibError(EGeneric const& e) { return e.get_value("zlib error").as_wstring(); }

// The buffer forms over strings: the source packed into the given room (the
// bound when none is given), and a packed source unpacked into a destination
// of the given length.
std::string Pack(qe::IArchiver& archiver, std::string const& raw, std::size_t room = ~std::size_t{0})
{
    if (room == ~std::size_t{0})
        room = archiver.GetMaxCompressedSize(static_cast<ULONG>(raw.size()));
    std::string packed(room + 1, '\0');
    packed.resize(archiver.Compress(reinterpret_cast<BYTE const*>(raw.data()), static_cast<ULONG>(raw.size()),
                                    reinterpret_cast<BYTE*>(packed.data()), static_cast<ULONG>(room)));
    return packed;
}

std::string Unpack(qe::IArchiver& archiver, std::string const& packed, std::size_t length)
{
    std::string raw(length + 1, '\x55');
    archiver.Decompress(reinterpret_cast<BYTE const*>(packed.data()), static_cast<ULONG>(packed.size()),
                        reinterpret_cast<BYTE*>(raw.data()), static_cast<ULONG>(length));
    raw.resize(length);
    return raw;
}

// The progress reports an operation made; answers false at the report given.
struct ProgressRecorder {
    std::vector<std::pair<ULONGLONG, ULONGLONG>> reports;
    std::size_t stopAt = ~std::size_t{0};
    bool answer = true;

    bool OnProgress(ULONGLONG done, ULONGLONG total)
    {
        reports.emplace_back(done, total);
        return reports.size() - 1 != stopAt && answer;
    }
};

qe::ArchiverProgress ReportingTo(ProgressRecorder& recorder)
{
    qe::ArchiverProgress progress;
    progress.Add(std::make_pair(&recorder, &ProgressRecorder::OnProgress));
    return progress;
}

using Reports = std::vector<std::pair<ULONGLONG, ULONGLONG>>;

class ZlibArchiver : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(Host(L"C:\\Zlib")); }

    static std::string Host(std::wstring const& path) { return platform::HostPathFromWindows(path); }
    static std::wstring PathOf(std::string const& name)
    {
        return L"C:\\Zlib\\" + std::wstring(name.begin(), name.end());
    }
    static std::string HostOf(std::string const& name) { return Host(PathOf(name)); }

    static std::wstring Write(std::string const& name, std::string const& data)
    {
        std::ofstream(HostOf(name), std::ios::binary) << data;
        return PathOf(name);
    }

    static std::string Read(std::wstring const& path)
    {
        std::ifstream in(Host(path), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static bool Exists(std::wstring const& path) { return fs::exists(Host(path)); }

    // Python's answer to a script run in the test folder.
    std::string Python(std::string const& script)
    {
        std::ofstream(HostOf("script.py"), std::ios::binary) << script;
        Outcome const run = Shell("cd '" + Host(L"C:\\Zlib") + "' && /usr/bin/python3 script.py");
        EXPECT_EQ(run.status, 0) << script;
        return run.output;
    }

    platform::ScopedMachineRoot m_root;
    qe::ArchiverProgress m_none;
};

TEST_F(ZlibArchiver, BuffersMatchPythonsZlibBothWays)
{
    std::vector<std::string> const samples = {"", "a", Mixed(1000, 1), Mixed(200000, 2), std::string(70000, '\0')};
    qe::CZlibArchiver archiver(1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        Write("raw" + std::to_string(i), samples[i]);
        Write("ours" + std::to_string(i), Pack(archiver, samples[i]));
    }
    // Python reads ours, checks that they are zlib's default level (its own
    // default gives the same bytes), and packs each at levels 1 and 9.
    std::string const answer = Python("import zlib\n"
                                      "for i in range(" + std::to_string(samples.size()) + "):\n"
                                      "    raw = open('raw%d' % i, 'rb').read()\n"
                                      "    ours = open('ours%d' % i, 'rb').read()\n"
                                      "    assert zlib.decompress(ours) == raw, i\n"
                                      "    assert ours == zlib.compress(raw), i\n"
                                      "    for level in (1, 9):\n"
                                      "        open('py%d_%d' % (i, level), 'wb').write(zlib.compress(raw, level))\n"
                                      "print('ok')\n");
    EXPECT_EQ(answer, "ok\n");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        for (int level : {1, 9}) {
            std::string const packed = Read(PathOf("py" + std::to_string(i) + "_" + std::to_string(level)));
            ASSERT_FALSE(packed.empty());
            EXPECT_EQ(Unpack(archiver, packed, samples[i].size()), samples[i]) << "sample " << i << " level " << level;
        }
    }
}

TEST_F(ZlibArchiver, BufferFailuresNameZlibsResult)
{
    qe::CZlibArchiver archiver(1);
    std::string const raw = Mixed(5000, 3);
    std::string const packed = Pack(archiver, raw);
    std::string corrupt = packed;
    corrupt[packed.size() / 2] = static_cast<char>(corrupt[packed.size() / 2] ^ 0x5A);
    std::string badHeader = packed;
    badHeader[1] = 0x00;
    std::string badCheck = packed;
    badCheck.back() = static_cast<char>(badCheck.back() ^ 1);

    struct Case {
        char const* name;
        std::string source;
        std::size_t destination;
        wchar_t const* error;
    };
    Case const cases[] = {
        {"larger destination", packed, raw.size() + 1, L"Unexpected amount of data"},
        {"smaller destination", packed, raw.size() - 1, L"Z_BUF_ERROR"},
        // zlib tells no room from damage only while the destination has some.
        {"no room at all", packed, 0, L"Z_DATA_ERROR"},
        {"truncated data", packed.substr(0, packed.size() / 2), raw.size(), L"Z_DATA_ERROR"},
        {"empty source", "", raw.size(), L"Z_DATA_ERROR"},
        {"damaged data", corrupt, raw.size(), L"Z_DATA_ERROR"},
        {"damaged header", badHeader, raw.size(), L"Z_DATA_ERROR"},
        {"damaged check value", badCheck, raw.size(), L"Z_DATA_ERROR"},
    };
    for (Case const& c : cases) {
        try {
            Unpack(archiver, c.source, c.destination);
            ADD_FAILURE() << c.name << ": no error";
        } catch (EGeneric const& e) {
            EXPECT_EQ(ZlibError(e), c.error) << c.name;
            EXPECT_EQ(e.get_value("TypeName").as_string(), "VelixException") << c.name;
            std::string const function = e.get_value("SourceFunction").as_string();
            EXPECT_EQ(function, c.error == std::wstring(L"Unexpected amount of data")
                                    ? "qe::CZlibArchiver::Decompress"
                                    : "`anonymous namespace'::GzFile::CheckResult")
                << c.name;
        }
    }

    // Compression into too little room; the bound is always enough, even for
    // noise that does not compress at all.
    try {
        Pack(archiver, raw, packed.size() - 1);
        ADD_FAILURE() << "compressed into too little room";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ZlibError(e), L"Z_BUF_ERROR");
    }
    std::mt19937 random(4);
    std::string noise(100000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    std::string const packedNoise = Pack(archiver, noise);
    EXPECT_GT(packedNoise.size(), noise.size());
    EXPECT_TRUE(Unpack(archiver, packedNoise, noise.size()) == noise);
}

TEST_F(ZlibArchiver, MaxCompressedSizeIsZlibsBoundIn32Bits)
{
    std::pair<ULONG, ULONG> const cases[] = {
        {0, 13}, {1, 14}, {1000, 1013}, {4096, 4110}, {1u << 25, 33564686}, {0xFFFFFFFFu, 1310857},
    };
    qe::CZlibArchiver archiver(1);
    for (auto const& [length, bound] : cases)
        EXPECT_EQ(archiver.GetMaxCompressedSize(length), bound) << length;
}

TEST_F(ZlibArchiver, AZeroBufferIsRefused)
{
    EXPECT_THROW(qe::CZlibArchiver(0), qe::Guard::CArgumentOutOfRangeException);
}

TEST_F(ZlibArchiver, OurGzipFilesAreReadByGzipAndPython)
{
    std::string const samples[] = {"", Mixed(300000, 5), std::string(100000, 'x')};
    qe::CZlibArchiver archiver(65536);
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        std::string const name = "plain" + std::to_string(i);
        std::wstring const packed = PathOf(name + ".gz");
        ULONGLONG const size = archiver.Compress(Write(name, samples[i]), packed, m_none);
        std::string const bytes = Read(packed);
        EXPECT_EQ(size, bytes.size());
        ASSERT_GE(bytes.size(), 18u);
        // Level 9 marks itself in the header's extra flags.
        EXPECT_EQ(bytes[8], 2) << name;
        EXPECT_EQ(Shell("gzip -t '" + Host(packed) + "'").status, 0) << name;
        Outcome const unpacked = Shell("gzip -dc '" + Host(packed) + "'");
        EXPECT_EQ(unpacked.status, 0);
        EXPECT_TRUE(unpacked.output == samples[i]) << name;
    }
    EXPECT_EQ(Python("import gzip\n"
                     "for i in range(3):\n"
                     "    assert gzip.open('plain%d.gz' % i).read() == open('plain%d' % i, 'rb').read(), i\n"
                     "print('ok')\n"),
              "ok\n");
}

TEST_F(ZlibArchiver, ReadsWhatOthersWrite)
{
    std::string const first = Mixed(150000, 6);
    std::string const second = Mixed(20000, 7);
    Write("first", first);
    Write("second", second);
    std::string const folder = Host(L"C:\\Zlib");
    ASSERT_EQ(Shell("cd '" + folder + "' && gzip -9 -c first > gzip9.gz && gzip -1 -c second > gzip1.gz && "
                    "pigz -9 -c first > pigz.gz && cat gzip9.gz gzip1.gz > members.gz && cp gzip9.gz trailing.gz && "
                    "printf 'trailing bytes that are no member' >> trailing.gz")
                  .status,
              0);
    Python("import gzip\n"
           "open('python.gz', 'wb').write(gzip.compress(open('first', 'rb').read(), 9, mtime=7))\n"
           "open('empty.gz', 'wb').write(gzip.compress(b''))\n");
    struct Case {
        char const* file;
        std::string expected;
    } const cases[] = {
        {"gzip9.gz", first},
        {"gzip1.gz", second},
        {"pigz.gz", first},
        {"python.gz", first},
        {"members.gz", first + second},
        {"trailing.gz", first},
        {"empty.gz", ""},
        // Not gzip at all: copied as it stands.
        {"second", second},
    };
    for (ULONG buffer : {333u, 1u << 20}) {
        qe::CZlibArchiver archiver(buffer);
        for (Case const& c : cases) {
            std::wstring const out = PathOf(std::string(c.file) + ".out");
            EXPECT_EQ(archiver.Decompress(PathOf(c.file), out, m_none), c.expected.size()) << c.file;
            EXPECT_TRUE(Read(out) == c.expected) << c.file << " with a buffer of " << buffer;
        }
    }
}

TEST_F(ZlibArchiver, DamagedAndTruncatedSourcesRaiseAndLeaveNoFile)
{
    qe::CZlibArchiver archiver(4096);
    std::string const raw = Mixed(60000, 8);
    std::wstring const good = PathOf("good.gz");
    archiver.Compress(Write("raw", raw), good, m_none);
    std::string const packed = Read(good);
    std::string damaged = packed;
    damaged[packed.size() / 2] = static_cast<char>(damaged[packed.size() / 2] ^ 0x21);
    std::string badCrc = packed;
    badCrc[packed.size() - 6] = static_cast<char>(badCrc[packed.size() - 6] ^ 1);
    std::string badLength = packed;
    badLength[packed.size() - 2] = static_cast<char>(badLength[packed.size() - 2] ^ 1);
    struct Case {
        char const* name;
        std::string bytes;
        char const* text; // zlib's, after the path
    } const cases[] = {
        {"half", packed.substr(0, packed.size() / 2), "unexpected end of file"},
        {"no trailer", packed.substr(0, packed.size() - 8), "unexpected end of file"},
        {"header only", packed.substr(0, 10), "unexpected end of file"},
        {"magic only", packed.substr(0, 2), "unexpected end of file"},
        {"damaged", damaged, nullptr},
        {"crc", badCrc, "incorrect data check"},
        {"length", badLength, "incorrect length check"},
    };
    for (Case const& c : cases) {
        std::wstring const source = Write(std::string(c.name) + ".gz", c.bytes);
        std::wstring const out = PathOf(std::string(c.name) + ".out");
        try {
            archiver.Decompress(source, out, m_none);
            ADD_FAILURE() << c.name << ": no error";
        } catch (EGeneric const& e) {
            std::string const text = e.get_value("zlib error").as_string();
            std::string const path(source.begin(), source.end());
            EXPECT_EQ(text.rfind(path + ": ", 0), 0u) << c.name << ": " << text;
            EXPECT_EQ(e.get_value("SourceFunction").as_string(), "`anonymous namespace'::GzFile::ThrowZlibError");
            if (c.text) {
                EXPECT_EQ(text, path + ": " + c.text) << c.name;
            }
        }
        EXPECT_FALSE(Exists(out)) << c.name;
    }

    // A missing source: zlib gives no stream, and the destination made for it goes.
    try {
        archiver.Decompress(PathOf("missing.gz"), PathOf("missing.out"), m_none);
        ADD_FAILURE() << "a missing source was read";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ZlibError(e), L"gzopen failed with the result 0.");
    }
    EXPECT_FALSE(Exists(PathOf("missing.out")));
    EXPECT_THROW(archiver.Compress(PathOf("missing"), PathOf("missing.gz"), m_none), ESystemException);
    EXPECT_FALSE(Exists(PathOf("missing.gz")));
    // Destinations zlib cannot open: a share, which has no host path, and a folder.
    for (std::wstring const& destination : {std::wstring(L"\\\\server\\share\\x.gz"), PathOf("")}) {
        try {
            archiver.Compress(good, destination, m_none);
            ADD_FAILURE() << "written to a destination that cannot be opened";
        } catch (EGeneric const& e) {
            EXPECT_EQ(ZlibError(e), L"gzopen failed with the result 0.");
        }
    }
    EXPECT_TRUE(fs::is_directory(Host(PathOf(""))));
}

TEST_F(ZlibArchiver, ALongerOldDestinationIsReplaced)
{
    qe::CZlibArchiver archiver(1000);
    std::wstring const packed = PathOf("short.gz");
    archiver.Compress(Write("short", "short result"), packed, m_none);
    std::wstring const out = Write("old", std::string(50000, 'o'));
    EXPECT_EQ(archiver.Decompress(packed, out, m_none), 12u);
    EXPECT_EQ(Read(out), "short result");
}

TEST_F(ZlibArchiver, ProgressComesBeforeEachChunk)
{
    ULONG const buffer = 4000;
    qe::CZlibArchiver archiver(buffer);
    std::string const raw = Mixed(buffer * 5 / 2, 9);
    ULONGLONG const total = raw.size();
    std::wstring const packed = PathOf("raw.gz");
    ProgressRecorder compressing;
    archiver.Compress(Write("raw", raw), packed, ReportingTo(compressing));
    EXPECT_EQ(compressing.reports, (Reports{{0, total}, {buffer, total}, {2 * buffer, total}}));

    ProgressRecorder decompressing;
    EXPECT_EQ(archiver.Decompress(packed, PathOf("raw.out"), ReportingTo(decompressing)), total);
    EXPECT_EQ(decompressing.reports,
              (Reports{{0, 0}, {buffer, 0}, {2 * buffer, 0}, {total, 0}, {total, total}}));

    // An empty file: no report at all, and an empty gzip stream.
    ProgressRecorder empty;
    std::wstring const emptyPacked = PathOf("empty.gz");
    EXPECT_EQ(archiver.Compress(Write("empty", ""), emptyPacked, ReportingTo(empty)), 20u);
    EXPECT_TRUE(empty.reports.empty());
    EXPECT_EQ(Shell("gzip -dc '" + Host(emptyPacked) + "' | wc -c").output, "0\n");
    ProgressRecorder emptyOut;
    EXPECT_EQ(archiver.Decompress(emptyPacked, PathOf("empty.out"), ReportingTo(emptyOut)), 0u);
    EXPECT_EQ(emptyOut.reports, (Reports{{0, 0}, {0, 0}}));
}

TEST_F(ZlibArchiver, AFalseAnswerStopsAndRemovesTheDestination)
{
    qe::CZlibArchiver archiver(1000);
    std::string const raw = Mixed(3500, 10);
    std::wstring const source = Write("raw", raw);
    std::wstring const packed = PathOf("raw.gz");
    archiver.Compress(source, packed, m_none);

    struct Case {
        char const* name;
        bool compress;
        std::size_t stopAt;
        wchar_t const* operation;
    } const cases[] = {
        {"first compression report", true, 0, L"Data compression"},
        {"last compression report", true, 3, L"Data compression"},
        {"first decompression report", false, 0, L"Data decompression"},
        // The destination is complete by then, and still the caller said stop.
        {"final decompression report", false, 5, L"Data decompression"},
    };
    for (Case const& c : cases) {
        ProgressRecorder recorder;
        recorder.stopAt = c.stopAt;
        std::wstring const out = PathOf(std::string(c.name) + ".out");
        try {
            if (c.compress)
                archiver.Compress(source, out, ReportingTo(recorder));
            else
                archiver.Decompress(packed, out, ReportingTo(recorder));
            ADD_FAILURE() << c.name << ": not stopped";
        } catch (qe::Guard::CAbortOperationException const& e) {
            EXPECT_EQ(e.get_value("AbortOperationName").as_wstring(), c.operation) << c.name;
            EXPECT_EQ(recorder.reports.size(), c.stopAt + 1) << c.name;
        }
        EXPECT_FALSE(Exists(out)) << c.name;
    }
}

TEST_F(ZlibArchiver, WithSeveralHandlersTheLastOneDecides)
{
    qe::CZlibArchiver archiver(1000);
    std::wstring const source = Write("raw", Mixed(2500, 11));
    for (bool lastAnswer : {true, false}) {
        ProgressRecorder first;
        ProgressRecorder last;
        first.answer = !lastAnswer;
        last.answer = lastAnswer;
        qe::ArchiverProgress progress;
        progress.Add(std::make_pair(&first, &ProgressRecorder::OnProgress));
        progress.Add(std::make_pair(&last, &ProgressRecorder::OnProgress));
        std::wstring const out = PathOf("raw.gz");
        if (lastAnswer) {
            EXPECT_NO_THROW(archiver.Compress(source, out, progress));
            EXPECT_EQ(first.reports.size(), 3u);
        } else {
            EXPECT_THROW(archiver.Compress(source, out, progress), qe::Guard::CAbortOperationException);
            EXPECT_EQ(first.reports.size(), 1u);
        }
        EXPECT_EQ(first.reports, last.reports);
    }
}

TEST_F(ZlibArchiver, DecompressedOutputIsCappedAtTheLimit)
{
    ULONGLONG const limit = 100000;
    std::string const zeros(limit, '\0');
    qe::CZlibArchiver writer(1 << 16);
    std::wstring const atLimit = PathOf("limit.gz");
    std::wstring const overLimit = PathOf("over.gz");
    writer.Compress(Write("limit", zeros), atLimit, m_none);
    writer.Compress(Write("over", zeros + "!"), overLimit, m_none);
    Write("plain", zeros + "!");

    for (ULONG buffer : {1000u, 1u << 20}) {
        qe::CZlibArchiver archiver(buffer, limit);
        EXPECT_EQ(archiver.GetMaxDecompressedSize(), limit);
        EXPECT_EQ(archiver.Decompress(atLimit, PathOf("limit.out"), m_none), limit);
        for (std::wstring const& source : {overLimit, PathOf("plain")}) {
            std::wstring const out = PathOf("over.out");
            try {
                archiver.Decompress(source, out, m_none);
                ADD_FAILURE() << "no limit with a buffer of " << buffer;
            } catch (EGeneric const& e) {
                EXPECT_EQ(ZlibError(e), L"The decompressed data exceeds the limit of 100000 bytes.");
            }
            EXPECT_FALSE(Exists(out));
        }
    }
    EXPECT_EQ(qe::CZlibArchiver(1).GetMaxDecompressedSize(), qe::CZlibArchiver::DefaultMaxDecompressedSize);
}

TEST_F(ZlibArchiver, OneArchiverServesSeveralThreads)
{
    qe::CZlibArchiver archiver(2048);
    int const threads = 6;
    std::vector<std::string> samples;
    for (int i = 0; i < threads; ++i) {
        samples.push_back(Mixed(20000 + 1000 * i, 20 + i));
        Write("t" + std::to_string(i), samples.back());
    }
    std::vector<std::thread> workers;
    std::vector<std::string> results(threads);
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            try {
                std::wstring const name = PathOf("t" + std::to_string(i));
                qe::ArchiverProgress none;
                archiver.Compress(name, name + L".gz", none);
                archiver.Decompress(name + L".gz", name + L".out", none);
                results[i] = Unpack(archiver, Pack(archiver, samples[i]), samples[i].size());
            } catch (EGeneric const& e) {
                results[i] = e.what();
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_TRUE(results[i] == samples[i]) << i;
        EXPECT_TRUE(Read(PathOf("t" + std::to_string(i) + ".out")) == samples[i]) << i;
    }
}

} // namespace
