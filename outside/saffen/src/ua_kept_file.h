#pragma once
// A kept alert batch as the intake folder holds it: the line "VelixUaIntake 1
// <criticality> <batch id as hex of its UTF-16LE bytes>", or "VelixUaIntake 2
// <criticality> <batch id> <n>" followed by n origin fields, each "x" and the
// hex of its UTF-16LE bytes; then the caller's file as it was. The copies
// outlive the process, so whatever a disk leaves in them is outside input.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "saffen/log_services.h"

namespace VelixServer::detail {

// The origin's fixed fields (sender, journal switch, session, event and
// template) come before the journal record's parameters; the reader takes no
// more fields than this in all.
inline constexpr std::size_t kMaxUaKeptFields = 64;
inline constexpr std::size_t kUaKeptFixedFields = 7;

struct TUaKeptFile {
    std::wstring uaId;
    ULONG criticality = 0;
    TUaBatchOrigin origin;
    std::string log;
};

// The head line of a copy in the second form, its line end included; none
// when the origin has more parameters than the reader takes, since a copy
// the reader refuses would lose a batch its sender was told is received.
std::optional<std::string> UaKeptFileHead(std::wstring const& uaId, ULONG criticality, TUaBatchOrigin const& origin);

// A copy in either form; false for bytes that are no copy the intake wrote.
// An empty batch id is one an agent may send, and reads back as such.
bool ParseUaKeptFile(std::vector<unsigned char> const& bytes, TUaKeptFile& kept);

} // namespace VelixServer::detail
