// A kept alert batch as a disk may leave it in the intake folder, read as the
// intake reads its copies at a start and before each load. The reader
// refuses the bytes (the intake then leaves the copy where it is, or moves it
// aside) or takes a batch that, written again by the intake's own writer,
// reads back to the same id, criticality, sender, journal record and file.
// The same bytes also make a batch for the writer, in pieces split at 0xFF:
// the numbers and the id, the file, the sender's class, type and SID, the
// session, then the journal record's parameters. Every copy the writer makes
// reads back to its batch.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf16.h"
#include "ua_kept_file.h"

namespace {

bool UaKeptSame(VelixServer::detail::TUaKeptFile const& a, VelixServer::detail::TUaKeptFile const& b)
{
    return a.uaId == b.uaId && a.criticality == b.criticality && a.log == b.log &&
           a.origin.clientClass == b.origin.clientClass && a.origin.clientType == b.origin.clientType &&
           a.origin.clientSid == b.origin.clientSid && a.origin.journal == b.origin.journal &&
           a.origin.sessionId == b.origin.sessionId && a.origin.eventCode == b.origin.eventCode &&
           a.origin.messageTemplate == b.origin.messageTemplate && a.origin.parameters == b.origin.parameters;
}

// The batch as the intake's writer keeps it, read back. The writer declines
// only an origin with more parameters than the reader takes.
void UaKeptRoundTrip(VelixServer::detail::TUaKeptFile const& batch)
{
    std::optional<std::string> const head =
        VelixServer::detail::UaKeptFileHead(batch.uaId, batch.criticality, batch.origin);
    if (!head) {
        if (batch.origin.parameters.size() <=
            VelixServer::detail::kMaxUaKeptFields - VelixServer::detail::kUaKeptFixedFields)
            std::abort();
        return;
    }
    std::vector<unsigned char> bytes(head->begin(), head->end());
    bytes.insert(bytes.end(), batch.log.begin(), batch.log.end());
    VelixServer::detail::TUaKeptFile again;
    if (!VelixServer::detail::ParseUaKeptFile(bytes, again) || !UaKeptSame(batch, again))
        std::abort();
}

// Texts arrive as UTF-16 does, so that they are texts Windows could hold.
std::wstring UaKeptText(std::string_view bytes)
{
    if (bytes.empty())
        return std::wstring();
    return platform::FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

std::uint32_t UaKeptNumber(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// The first piece holds the criticality, the event and the template (32
// bits each, little-endian) and the journal switch (the low bit of its 13th
// byte) when it is that long, and the id after them.
VelixServer::detail::TUaKeptFile UaKeptBatch(std::string_view input)
{
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        std::size_t const cut = input.find('\xff', at);
        pieces.push_back(input.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at));
        if (cut == std::string_view::npos)
            break;
        at = cut + 1;
    }
    VelixServer::detail::TUaKeptFile batch;
    std::string_view first = pieces[0];
    if (first.size() >= 13) {
        batch.criticality = UaKeptNumber(first, 0);
        batch.origin.eventCode = UaKeptNumber(first, 4);
        batch.origin.messageTemplate = UaKeptNumber(first, 8);
        batch.origin.journal = (first[12] & 1) != 0;
        first.remove_prefix(13);
    }
    batch.uaId = UaKeptText(first);
    std::wstring* const texts[] = {&batch.origin.clientClass, &batch.origin.clientType, &batch.origin.clientSid,
                                   &batch.origin.sessionId};
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (i == 1)
            batch.log.assign(pieces[i]);
        else if (i - 2 < std::size(texts))
            *texts[i - 2] = UaKeptText(pieces[i]);
        else
            batch.origin.parameters.push_back(UaKeptText(pieces[i]));
    }
    return batch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<unsigned char> const bytes(data, data + size);
    VelixServer::detail::TUaKeptFile kept;
    if (VelixServer::detail::ParseUaKeptFile(bytes, kept))
        UaKeptRoundTrip(kept);
    UaKeptRoundTrip(UaKeptBatch(std::string_view(reinterpret_cast<char const*>(data), size)));
    return 0;
}
