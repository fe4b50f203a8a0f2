// Feeds arbitrary bytes to the archiver's decompression, as a zlib buffer and
// as a file. A buffer either comes out at the length asked for, and then
// compresses and comes back the same, or is refused with a zlib error. A file
// either comes out whole, the same with two buffer sizes, within the size
// limit and as big as reported, or is refused and leaves no destination.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/archiver.h"

namespace {

wchar_t const kSource[] = L"C:\\fuzz.gz";
wchar_t const kDestination[] = L"C:\\fuzz.out";
ULONGLONG const kLimit = 1 << 20;

struct Last {
    ULONGLONG done = 0;
    ULONGLONG total = 0;
    bool OnProgress(ULONGLONG d, ULONGLONG t)
    {
        if (d < done)
            std::abort();
        done = d;
        total = t;
        return true;
    }
};

// The destination's bytes after one decompression, or false when it was refused.
bool DecompressFile(ULONG buffer, std::string& out)
{
    qe::CZlibArchiver archiver(buffer, kLimit);
    Last last;
    qe::ArchiverProgress progress;
    progress.Add(std::make_pair(&last, &Last::OnProgress));
    std::string const host = platform::HostPathFromWindows(kDestination);
    try {
        ULONGLONG const size = archiver.Decompress(kSource, kDestination, progress);
        std::ifstream in(host, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out = bytes.str();
        // The last report is (done, done) with all that was written.
        if (size != out.size() || size > kLimit || last.done != size || last.total != size)
            std::abort();
        return true;
    } catch (EGeneric const&) {
        if (std::filesystem::exists(host))
            std::abort();
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    if (size < 2)
        return 0;
    ULONG const expected = static_cast<ULONG>(data[0] | (data[1] & 0x7F) << 8);
    BYTE const* const body = data + 2;
    ULONG const length = static_cast<ULONG>(size - 2);

    qe::CZlibArchiver archiver(1);
    std::vector<BYTE> out(expected + 1);
    try {
        archiver.Decompress(body, length, out.data(), expected);
        std::vector<BYTE> packed(archiver.GetMaxCompressedSize(expected));
        ULONG const packedLength =
            archiver.Compress(out.data(), expected, packed.data(), static_cast<ULONG>(packed.size()));
        std::vector<BYTE> again(expected + 1);
        archiver.Decompress(packed.data(), packedLength, again.data(), expected);
        if (!std::equal(out.begin(), out.begin() + expected, again.begin()))
            std::abort();
    } catch (EGeneric const& e) {
        if (e.get_value("zlib error").as_wstring().empty())
            std::abort();
    }

    {
        std::ofstream file(platform::HostPathFromWindows(kSource), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    std::string small;
    std::string large;
    bool const first = DecompressFile(1 + data[0] % 61, small);
    bool const second = DecompressFile(65536, large);
    if (first != second || small != large)
        std::abort();
    return 0;
}
