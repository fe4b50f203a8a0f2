// File compression and decompression of 256 MiB of mixed text and binary
// (the size in MiB may be given as the first argument), with the message
// converter's buffer of 5 MiB, in the same run:
//   ours: qe::CZlibArchiver's file forms, no progress handlers;
//   anchors: zlib's own gz functions in a plain loop over the same chunks
//            (level 9 writing), and "gzip -9 -c" / "gzip -dc", a whole process
//            each, reading from the page cache.
// Each figure is the best of a few runs; the ratios (ours / anchor) are the
// figures to watch, with goals of at most 1.2 compressing and 1.3
// decompressing.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/archiver.h"

extern char** environ;

namespace {

constexpr int kRuns = 3;
constexpr ULONG kBuffer = 0x500000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

template <class F>
double Best(F&& f)
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = Clock::now();
        f();
        best = std::min(best, Seconds(start));
    }
    return best;
}

void Fail(char const* what)
{
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(2);
}

// The tool with its input file as argument and its output to a file.
void RunTool(std::vector<std::string> const& args, std::string const& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        Fail(argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(argv[0]);
}

// Lines of markup broken by runs of noise, as attachments tend to be.
void WriteMixed(std::string const& path, std::size_t size)
{
    std::mt19937_64 random(42);
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    for (std::size_t written = 0; written < size; written += chunk.size()) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            if (random() % 4 == 0) {
                for (int i = 0; i < 512; ++i)
                    chunk += static_cast<char>(random());
            } else {
                chunk += "<record id=\"" + std::to_string(random() % 100000) + "\" state=\"" +
                         std::to_string(random() % 7) + "\">host-" + std::to_string(random() % 5000) +
                         ".example.net</record>\r\n";
            }
        }
        chunk.resize(std::min(chunk.size(), size - written));
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

void ZlibCompress(std::string const& from, std::string const& to)
{
    std::FILE* const in = std::fopen(from.c_str(), "rb");
    gzFile const out = gzopen(to.c_str(), "wb9");
    if (!in || !out)
        Fail("opening for the zlib loop");
    std::vector<char> buffer(kBuffer);
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;)
        if (gzwrite(out, buffer.data(), static_cast<unsigned>(got)) != static_cast<int>(got))
            Fail("gzwrite");
    std::fclose(in);
    if (gzclose(out) != Z_OK)
        Fail("gzclose");
}

void ZlibDecompress(std::string const& from, std::string const& to)
{
    gzFile const in = gzopen(from.c_str(), "rb");
    std::FILE* const out = std::fopen(to.c_str(), "wb");
    if (!in || !out)
        Fail("opening for the zlib loop");
    std::vector<char> buffer(kBuffer);
    for (int got; (got = gzread(in, buffer.data(), kBuffer)) > 0;)
        std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out);
    gzclose(in);
    std::fclose(out);
}

bool SameFiles(std::string const& a, std::string const& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
            return false;
    }
    return !x && !y;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    platform::ScopedMachineRoot const root;
    auto const host = [](wchar_t const* path) { return platform::HostPathFromWindows(path); };
    std::wstring const source = L"C:\\data.bin";
    std::wstring const packed = L"C:\\data.gz";
    std::wstring const unpacked = L"C:\\data.out";
    std::string const anchorPacked = host(L"C:\\anchor.gz");
    std::string const anchorUnpacked = host(L"C:\\anchor.out");
    WriteMixed(host(source.c_str()), mib << 20);

    qe::CZlibArchiver archiver(kBuffer);
    qe::ArchiverProgress none;
    double const oursIn = Best([&] { archiver.Compress(source, packed, none); });
    double const zlibIn = Best([&] { ZlibCompress(host(source.c_str()), anchorPacked); });
    double const gzipIn = Best([&] { RunTool({"gzip", "-9", "-c", host(source.c_str())}, anchorPacked); });
    double const oursOut = Best([&] { archiver.Decompress(packed, unpacked, none); });
    double const zlibOut = Best([&] { ZlibDecompress(anchorPacked, anchorUnpacked); });
    double const gzipOut = Best([&] { RunTool({"gzip", "-dc", host(packed.c_str())}, anchorUnpacked); });
    if (!SameFiles(host(unpacked.c_str()), host(source.c_str())) || !SameFiles(anchorUnpacked, host(source.c_str())))
        Fail("the round trip");

    std::printf("zlib archiver, %zu MiB of mixed data, buffer %u bytes (best of %d):\n", mib, kBuffer, kRuns);
    std::printf("  compress:   ours %.3f s, zlib loop %.3f s, gzip -9 %.3f s\n", oursIn, zlibIn, gzipIn);
    std::printf("  decompress: ours %.3f s, zlib loop %.3f s, gzip -dc %.3f s\n", oursOut, zlibOut, gzipOut);
    std::printf("  ratio compress   ours/zlib %.2f, ours/gzip %.2f (goal <= 1.2)\n", oursIn / zlibIn, oursIn / gzipIn);
    std::printf("  ratio decompress ours/zlib %.2f, ours/gzip %.2f (goal <= 1.3)\n", oursOut / zlibOut,
                oursOut / gzipOut);
    return 0;
}
