// Arbitrary update tables through the path search: rows of (from, to, order)
// from the input, then a chain between two versions of the input. Every
// failure must be one of the search's own exceptions, and a chain found must
// lead from the source to the target step by step. An input that begins with
// "--" is a script file instead, cut into batches as the provider runs the
// installer's scripts: every batch is a piece of the file in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db_tools_mssql.h"
#include "qe/guard.h"
#include "tessick/schema.h"

namespace {

std::uint32_t Take(std::uint8_t const*& data, std::size_t& size)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 2 && size > 0; ++i, ++data, --size)
        value = (value << 8) | *data;
    // Small versions collide often, so paths and cycles form.
    return value % 64;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size >= 2 && data[0] == '-' && data[1] == '-') {
        std::string const script(reinterpret_cast<char const*>(data), size);
        std::size_t at = 0;
        for (std::string const& batch : halmet::SplitScript(script)) {
            std::size_t const found = script.find(batch, at);
            if (found == std::string::npos)
                std::abort();
            at = found + batch.size();
        }
        return 0;
    }
    if (size < 4)
        return 0;
    std::uint32_t const source = Take(data, size);
    std::uint32_t const target = Take(data, size);
    dbinstaller::CUpdateTable table;
    for (int rows = 0; size >= 3 && rows < 64; ++rows) {
        std::uint32_t const from = Take(data, size);
        std::uint32_t const to = Take(data, size);
        std::uint32_t const order = size > 0 ? (--size, *data++ % 4) : 0;
        table.AddScript(from, to, order, L"s.sql", L"d", (order & 1) != 0);
    }
    try {
        dbinstaller::ScriptChain const chain = table.GetScriptChain(source, target);
        if (source == target) {
            if (!chain.empty())
                std::abort();
            return 0;
        }
        if (chain.empty() || chain.front().first.first != source || chain.back().first.second != target)
            std::abort();
        for (std::size_t i = 1; i < chain.size(); ++i) {
            if (chain[i - 1].first.second != chain[i].first.first)
                std::abort();
        }
        if (chain.size() > table.Steps().size())
            std::abort();
    } catch (qe::Guard::CArgumentException const&) {
    } catch (qe::Guard::CInvalidOperationException const&) {
    }
    return 0;
}
