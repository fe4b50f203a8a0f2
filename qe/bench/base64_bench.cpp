// Base64 of 64 MiB of random bytes, encoded and decoded by us and by the
// coreutils tool on the same bytes in the same run:
//   ours: qe::base64::Encode and Decode in memory;
//   anchor: "base64 -w0 data >/dev/null" and "base64 -d text >/dev/null",
//           a whole process each, reading from the page cache.
// Each figure is the best of several runs; the ratios (ours / anchor) are
// the figures to watch, with a goal of at most 1.5.
//
// The heap is kept between runs (no trimming, no separate mappings): a
// fresh mapping makes each run pay for first touching 64 MiB of pages, which
// the tool, writing through a small buffer, never does.
//
// Then a text of 2^31 + 8 KiB characters, mostly zero bytes outside the
// alphabet, is decoded: base64 around the 2^31st character and at its end
// must come out whole.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base64_decode.h"
#include "qe/base64.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Runs the tool with its input file as argument and its output to a file; the time it took.
double RunTool(std::vector<std::string> const& args, std::string const& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto const start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "%s did not start\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double const took = Seconds(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(2);
    }
    return took;
}

std::string ReadFile(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

bool LongTextDecodesWhole()
{
    // One zeroed 2 MiB piece mapped again and again, so the text costs no
    // memory; private pieces where the base64 goes: at the start, on either
    // side of the 2^31st character and at the end.
    std::size_t const piece = std::size_t{1} << 21, pieces = 1025, length = piece * pieces;
    std::size_t const boundary = std::size_t{1} << 31;
    int const fd = memfd_create("base64-long-text", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(piece)) != 0)
        return false;
    void* const area = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return false;
    char* const text = static_cast<char*>(area);
    bool mapped = true;
    for (std::size_t i = 0; i < pieces; ++i) {
        bool const own = i == 0 || i == boundary / piece - 1 || i == boundary / piece || i == pieces - 1;
        void* const at = own ? mmap(text + i * piece, piece, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                             : mmap(text + i * piece, piece, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0);
        mapped = mapped && at != MAP_FAILED;
    }
    bool whole = false;
    if (mapped) {
        auto put = [text](std::size_t at, char const* base64) {
            for (; *base64; ++base64)
                text[at++] = *base64;
        };
        put(0, "QUJD");
        put(boundary - 1, "RE"); // one character each side
        put(boundary + 4096, "VG");
        put(length - 4, "SEk=");
        auto const start = Clock::now();
        std::vector<unsigned char> const bytes = qe::base64::detail::Decode(text, length);
        std::printf("decode of %zu characters: %.2f s\n", length, Seconds(start));
        whole = std::string(bytes.begin(), bytes.end()) == "ABCDEFHI";
    }
    munmap(area, length);
    close(fd);
    return whole;
}

} // namespace

int main()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);

    std::string pattern = (std::filesystem::temp_directory_path() / "base64-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 2;
    std::filesystem::path const folder = pattern;
    std::string const dataPath = (folder / "data").string(), textPath = (folder / "text").string();

    std::vector<unsigned char> block(std::size_t{64} << 20);
    std::mt19937_64 random(64);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        std::uint64_t const r = random();
        for (std::size_t k = 0; k < 8; ++k)
            block[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    std::ofstream(dataPath, std::ios::binary).write(reinterpret_cast<char const*>(block.data()),
                                                    static_cast<std::streamsize>(block.size()));
    RunTool({"base64", "-w0", dataPath}, textPath);
    std::string const toolText = ReadFile(textPath);

    bool same = true;
    double const toolEncode = Best([&] { RunTool({"base64", "-w0", dataPath}, "/dev/null"); });
    std::string ourText;
    double const ourEncode = Best([&] { ourText = qe::base64::Encode(block); });
    same = same && ourText == toolText;
    double const toolDecode = Best([&] { RunTool({"base64", "-d", textPath}, "/dev/null"); });
    std::vector<unsigned char> ourBytes;
    double const ourDecode = Best([&] { ourBytes = qe::base64::Decode(toolText); });
    same = same && ourBytes == block;
    std::filesystem::remove_all(folder);

    std::printf("encode 64 MiB: ours %.1f ms, base64 -w0 %.1f ms, ratio %.2f (goal at most 1.5)\n", ourEncode * 1e3,
                toolEncode * 1e3, ourEncode / toolEncode);
    std::printf("decode 64 MiB: ours %.1f ms, base64 -d %.1f ms, ratio %.2f (goal at most 1.5)\n", ourDecode * 1e3,
                toolDecode * 1e3, ourDecode / toolDecode);
    if (!same)
        std::printf("FAILED: our texts or bytes differ from the tool's\n");
    bool const whole = LongTextDecodesWhole();
    std::printf("a text beyond 2^31 characters %s\n", whole ? "decodes whole" : "FAILED to decode whole");
    return same && whole ? 0 : 1;
}
