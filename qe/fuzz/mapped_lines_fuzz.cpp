// Bytes as a file of UTF-16LE lines: read through the line enumerator with
// one page per view, then sorted with a small run limit. The enumerator must
// give exactly the units before each LF; the sorted file must hold those
// lines in order, one LF each, followed by whatever came after the last LF,
// and no other file may be left beside it.
//
// The first byte repeats all but the last two bytes up to 64 times, those two
// following once, so that short inputs reach across the 64 KiB views and end
// lines longer than one. The run limit grows with the file, to keep the count
// of runs (some dozens: more than one merge takes) and so each run quick.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/memory_mapped_file.h"
#include "qe/sorted_file.h"

namespace {

wchar_t const kFile[] = L"C:\\Fuzz\\lines.txt";

std::string ReadAll(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Fuzz"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes;
    if (size > 2) {
        std::size_t const copies = 1 + data[0] % 64;
        for (std::size_t i = 0; i < copies; ++i)
            bytes.append(reinterpret_cast<char const*>(data), size - 2);
        bytes.append(reinterpret_cast<char const*>(data) + size - 2, 2);
    } else {
        bytes.assign(reinterpret_cast<char const*>(data), size);
    }

    // The lines by a plain walk over the units.
    std::vector<std::wstring> expected;
    std::wstring line;
    std::size_t end = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        wchar_t const unit = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
        if (unit == L'\n') {
            expected.push_back(line);
            line.clear();
            end = i + 2;
        } else {
            line += unit;
        }
    }

    std::string const path = platform::HostPathFromWindows(kFile);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    {
        // The enumerator holds the file until it is destroyed.
        qe::MappedFileEnumerator lines(kFile, 1);
        lines.Reset();
        std::size_t count = 0;
        while (lines.Next()) {
            if (count >= expected.size() || lines.Current() != expected[count] ||
                lines.CurrentLengthBytes() != 2 * expected[count].size())
                std::abort();
            ++count;
        }
        if (count != expected.size())
            std::abort();
    }

    qe::SortedFile(kFile, [](std::wstring const& a, std::wstring const& b) { return a < b; },
                   std::max<std::size_t>(64, bytes.size() / 48));
    std::stable_sort(expected.begin(), expected.end());
    std::string sorted;
    for (std::wstring const& each : expected) {
        for (wchar_t const unit : each) {
            sorted += static_cast<char>(unit & 0xFF);
            sorted += static_cast<char>(unit >> 8);
        }
        sorted += std::string("\n\0", 2);
    }
    sorted += bytes.substr(end);
    if (ReadAll(path) != sorted)
        std::abort();
    if (std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                      std::filesystem::directory_iterator()) != 1)
        std::abort();
    return 0;
}
