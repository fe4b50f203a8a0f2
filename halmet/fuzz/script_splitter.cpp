// The script runner's splitting of a script file into batches, as any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "db_tools_mssql.h"

namespace {

bool IsGoLine(std::string const& line)
{
    std::size_t first = 0, last = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (first < last && blank(line[first]))
        ++first;
    while (last > first && blank(line[last - 1]))
        --last;
    return last - first == 2 && (line[first] | 0x20) == 'g' && (line[first + 1] | 0x20) == 'o';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const script(reinterpret_cast<char const*>(data), size);
    std::size_t at = 0;
    for (std::string const& batch : halmet::SplitScript(script)) {
        // Batches are pieces of the script in order, and none holds a line
        // that would have ended it.
        std::size_t const found = script.find(batch, at);
        if (found == std::string::npos)
            __builtin_trap();
        at = found + batch.size();
        std::size_t start = 0;
        for (std::size_t end; (end = batch.find('\n', start)) != std::string::npos; start = end + 1)
            if (IsGoLine(batch.substr(start, end - start)))
                __builtin_trap();
        if (IsGoLine(batch.substr(start)))
            __builtin_trap();
    }
    return 0;
}
