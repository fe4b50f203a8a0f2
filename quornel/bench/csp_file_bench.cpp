// A 512 MiB file item through the CSP container against cp of the same file,
// in the same run and on the same disk:
//   ours: a multiplexer over the file read in 1 MiB buffers, every buffer
//         written into a demultiplexer, which stores the item in a new
//         temporary file;
//   anchor: "cp source copy", a whole process.
// Each figure is the best of several runs; the ratio of throughputs (ours /
// cp) is the figure to watch, with a goal of at least 0.5.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/scoped_machine_root.h"
#include "quornel/csp_container.h"
#include "quornel/stream_factories.h"

extern char** environ;

namespace {

namespace data = velix::data;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr std::uint64_t kSize = 512ull << 20;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void Fail(char const* what)
{
    std::fprintf(stderr, "csp_file_bench: %s\n", what);
    std::exit(2);
}

void Cp(std::string const& from, std::string const& to)
{
    char const* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        Fail("cp did not start");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("cp failed");
}

// Through the container; the size of the file it made.
std::uint64_t Container(std::wstring const& source, std::wstring const& folder)
{
    SmartPtr<data::ICSPMultiplexer> const mux = data::CreateCSPMultiplexer(nullptr);
    mux->AddItem(L"attachment", data::CreateFileReadStream(source));
    SmartPtr<data::ICSPDemultiplexer> const demux = data::CreateCSPDemultiplexer(nullptr, folder);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::uint64_t n; (n = mux->Read(buffer.data(), buffer.size())) != 0;)
        demux->Write(buffer.data(), n);
    mux->Dispose();
    SmartPtr<data::IFileReadStream> file;
    if (demux->GetCount() != 1 || !data::QueryFileReadStream(demux->GetItem(0ull)->GetData(), file) || !file)
        Fail("the item did not arrive as a file");
    return file->GetSize();
}

template <class F>
double Best(F&& f, std::string const& folder)
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        auto const start = Clock::now();
        f();
        best = std::min(best, Seconds(start));
    }
    std::filesystem::remove_all(folder);
    return best;
}

} // namespace

int main()
{
    platform::ScopedMachineRoot const root;
    std::string const work = root.Path() + "/c/bench";
    std::filesystem::create_directories(work);
    std::string const source = work + "/source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::uint32_t x = 12345;
        for (std::uint64_t written = 0; written < kSize; written += block.size()) {
            for (char& c : block)
                c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    double const cp = Best([&] { Cp(source, work + "/out/copy.bin"); }, work + "/out");
    double const ours = Best(
        [&] {
            if (Container(L"C:\\bench\\source.bin", L"C:\\bench\\out") != kSize)
                Fail("the item's file has another size");
        },
        work + "/out");

    double const mib = static_cast<double>(kSize) / (1 << 20);
    std::printf("csp file item, 512 MiB: ours %.3f s (%.0f MiB/s), cp %.3f s (%.0f MiB/s)\n", ours, mib / ours, cp,
                mib / cp);
    std::printf("ratio of throughputs (ours / cp): %.2f (goal: at least 0.5)\n", cp / ours);
    return 0;
}
