// The external sort and the line enumerator over a large file of UTF-16
// lines (20 to 200 units of BMP text without surrogates, random), against
// the tools a user would take, on the same lines in the same run:
//   sort:  qe::SortedFile with a 64 MiB run limit, in a process of its own,
//          against "LC_ALL=C sort -s --parallel=1 -S 64M" on the lines as
//          UTF-8 (whose byte order is the units' order for such text), its
//          temporary files in the same folder. Printed: the time ratio (goal
//          at most 2) and our peak resident memory over the limit (goal at
//          most 3). Both outputs are compared line by line.
//   lines: qe::MappedFileEnumerator over the UTF-16 file with 1, 16 and 64
//          pages per view against "wc -l" on it, best of three (goal at most
//          5). Mapping and unmapping a view has a fixed cost that one page
//          per view pays for every 64 KiB.
//
//   sorted_file_bench [SIZE_IN_MIB]    (default 1024)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/memory_mapped_file.h"
#include "qe/sorted_file.h"

extern char** environ;

namespace {

constexpr unsigned long long kLimit = 64ull << 20;
wchar_t const kInput[] = L"C:\\Bench\\lines.txt";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct Run {
    double seconds;
    long maxRssKiB;
};

// Runs the program to its end, its output to a file (or /dev/null).
Run Spawn(std::vector<std::string> const& args, std::string const& output, char** environment)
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
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment) != 0) {
        std::fprintf(stderr, "%s did not start\n", argv[0]);
        std::exit(2);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run const run{Seconds(start), usage.ru_maxrss};
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(2);
    }
    return run;
}

// xorshift: fast enough not to dominate making a GiB of text.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    }
};

// The same lines as UTF-16LE and as UTF-8, up to about size bytes of UTF-16.
unsigned long long MakeFiles(std::string const& utf16, std::string const& utf8, unsigned long long size)
{
    static char16_t const others[] = {u'\u00e9', u'\u00fc', u'\u0416', u'\u4e2d', u'\u6587', u'\uac00', u'\uffe5'};
    FILE* wide = std::fopen(utf16.c_str(), "wb");
    FILE* narrow = std::fopen(utf8.c_str(), "wb");
    if (!wide || !narrow)
        std::exit(2);
    std::vector<unsigned char> wideBuffer, narrowBuffer;
    Random random;
    unsigned long long written = 0, lines = 0;
    while (written < size) {
        unsigned const length = 20 + random.Next() % 181;
        for (unsigned i = 0; i < length; ++i) {
            std::uint32_t const r = random.Next();
            char16_t const unit = r % 16 == 0 ? others[(r >> 8) % 7] : static_cast<char16_t>(u'a' + (r >> 8) % 26);
            wideBuffer.push_back(static_cast<unsigned char>(unit));
            wideBuffer.push_back(static_cast<unsigned char>(unit >> 8));
            if (unit < 0x80) {
                narrowBuffer.push_back(static_cast<unsigned char>(unit));
            } else if (unit < 0x800) {
                narrowBuffer.push_back(static_cast<unsigned char>(0xC0 | (unit >> 6)));
                narrowBuffer.push_back(static_cast<unsigned char>(0x80 | (unit & 0x3F)));
            } else {
                narrowBuffer.push_back(static_cast<unsigned char>(0xE0 | (unit >> 12)));
                narrowBuffer.push_back(static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F)));
                narrowBuffer.push_back(static_cast<unsigned char>(0x80 | (unit & 0x3F)));
            }
        }
        wideBuffer.push_back('\n');
        wideBuffer.push_back(0);
        narrowBuffer.push_back('\n');
        written += 2 * length + 2;
        ++lines;
        if (wideBuffer.size() > (1u << 20)) {
            std::fwrite(wideBuffer.data(), 1, wideBuffer.size(), wide);
            std::fwrite(narrowBuffer.data(), 1, narrowBuffer.size(), narrow);
            wideBuffer.clear();
            narrowBuffer.clear();
        }
    }
    std::fwrite(wideBuffer.data(), 1, wideBuffer.size(), wide);
    std::fwrite(narrowBuffer.data(), 1, narrowBuffer.size(), narrow);
    std::fclose(wide);
    std::fclose(narrow);
    return lines;
}

// Whether our UTF-16 result holds the tool's UTF-8 lines, in its order.
bool SameLines(std::string const& utf16, std::string const& utf8)
{
    FILE* wide = std::fopen(utf16.c_str(), "rb");
    FILE* narrow = std::fopen(utf8.c_str(), "rb");
    if (!wide || !narrow)
        return false;
    bool same = true;
    for (int c; same && (c = std::fgetc(narrow)) != EOF;) {
        std::uint32_t unit = static_cast<unsigned char>(c);
        if (unit >= 0xE0)
            unit = ((unit & 0x0F) << 12) | ((std::fgetc(narrow) & 0x3F) << 6) | (std::fgetc(narrow) & 0x3F);
        else if (unit >= 0xC0)
            unit = ((unit & 0x1F) << 6) | (std::fgetc(narrow) & 0x3F);
        int const low = std::fgetc(wide);
        int const high = std::fgetc(wide);
        same = low != EOF && high != EOF && static_cast<std::uint32_t>(low | (high << 8)) == unit;
    }
    same = same && std::fgetc(wide) == EOF;
    std::fclose(wide);
    std::fclose(narrow);
    return same;
}

int SortOnly()
{
    qe::SortedFile(kInput, [](std::wstring const& a, std::wstring const& b) { return a < b; }, kLimit);
    return 0;
}

double Enumerate(unsigned long long pages, unsigned long long& lines)
{
    auto const start = Clock::now();
    qe::MappedFileEnumerator enumerator(kInput, pages);
    enumerator.Reset();
    lines = 0;
    while (enumerator.Next())
        ++lines;
    return Seconds(start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--sort-only") == 0)
        return SortOnly();
    unsigned long long const mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;

    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Bench"));
    std::string const utf16 = platform::HostPathFromWindows(kInput);
    std::string const folder = std::filesystem::path(utf16).parent_path().string();
    std::string const utf8 = folder + "/lines.utf8";
    std::string const toolOut = folder + "/sorted.utf8";

    unsigned long long const lines = MakeFiles(utf16, utf8, mib << 20);
    std::printf("%llu MiB of UTF-16, %llu lines of 20 to 200 units\n", mib, lines);

    // The enumerator and wc -l on the unsorted file, each best of three.
    double tool = 1e9;
    for (int i = 0; i < 3; ++i)
        tool = std::min(tool, Spawn({"wc", "-l", utf16}, "/dev/null", environ).seconds);
    for (unsigned long long const pages : {1ull, 16ull, 64ull}) {
        double ours = 1e9;
        for (int i = 0; i < 3; ++i) {
            unsigned long long counted = 0;
            ours = std::min(ours, Enumerate(pages, counted));
            if (counted != lines) {
                std::fprintf(stderr, "the enumerator gave %llu lines of %llu\n", counted, lines);
                return 1;
            }
        }
        std::printf("lines: enumerator with %llu pages per view %.3f s, wc -l %.3f s, ratio %.2f (goal <= 5)\n",
                    pages, ours, tool, ours / tool);
    }

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0)
            environment.emplace_back(*e);
    environment.emplace_back("LC_ALL=C");
    std::vector<char*> env;
    for (std::string& e : environment)
        env.push_back(e.data());
    env.push_back(nullptr);
    Run const anchor =
        Spawn({"sort", "-s", "--parallel=1", "-S", "64M", "-T", folder, "-o", toolOut, utf8}, "/dev/null", env.data());
    Run const sorted = Spawn({"/proc/self/exe", "--sort-only"}, "/dev/null", environ);
    double const rss = static_cast<double>(sorted.maxRssKiB) * 1024.0 / static_cast<double>(kLimit);
    std::printf("sort: qe::SortedFile %.2f s, sort -s %.2f s, ratio %.2f (goal <= 2)\n", sorted.seconds, anchor.seconds,
                sorted.seconds / anchor.seconds);
    std::printf("sort: peak resident %.1f MiB, %.2f times the 64 MiB limit (goal <= 3); sort -s %.1f MiB\n",
                static_cast<double>(sorted.maxRssKiB) / 1024.0, rss, static_cast<double>(anchor.maxRssKiB) / 1024.0);
    bool const same = SameLines(utf16, toolOut);
    std::printf("outputs %s\n", same ? "agree" : "DIFFER");
    return same ? 0 : 1;
}
