// Confirmation id lists of any length and content: the chunks cover the list
// exactly, in order, at most 100 ids each and only the last one shorter, and
// each chunk's statement for both server types is well formed, with one
// marker for the confirmation id and one per id of the chunk (Oracle's
// numbered 1 to n + 1 in order). No id ever enters a text.
//
// Input: a 16-bit length (ids beyond the input repeat its bytes), then ids
// of eight bytes each.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ua_confirm.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The statement for n ids: the fixed head, the markers, ")".
void CheckText(bool oracle, std::uint64_t n)
{
    std::wstring const text = Dorvel::ConfirmUaListText(oracle, n);
    std::wstring const head = oracle
                                  ? L"update ua set uaconfirmationid = :1 where uaconfirmationid is null and uaid in ("
                                  : L"update ua set uaconfirmationid = ? where uaconfirmationid is null and uaid in (";
    Check(text.compare(0, head.size(), head) == 0);
    Check(!text.empty() && text.back() == L')');
    std::wstring expected;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (oracle)
            expected += (i ? L",:" : L":") + std::to_wstring(i + 2);
        else
            expected += i ? L",? " : L"?";
    }
    Check(text.substr(head.size(), text.size() - head.size() - 1) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t const n = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 2049;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = 0;
        for (std::size_t b = 0; b < 8; ++b)
            v = v << 8 | (size > 2 ? data[2 + (i * 8 + b) % (size - 2)] : 0);
        ids.push_back(static_cast<std::int64_t>(v));
    }
    std::vector<std::uint64_t> const chunks = Dorvel::CConfirmUaListBase::Chunks(ids.size());
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Check(chunks[i] >= 1 && chunks[i] <= Dorvel::CConfirmUaListBase::kChunk);
        Check(i + 1 == chunks.size() || chunks[i] == Dorvel::CConfirmUaListBase::kChunk);
        covered += chunks[i];
    }
    Check(covered == ids.size());
    // Each distinct size is checked once: two statements per call at most.
    std::uint64_t last = 0;
    for (std::uint64_t c : chunks) {
        if (c == last)
            continue;
        last = c;
        CheckText(false, c);
        CheckText(true, c);
    }
    return 0;
}
