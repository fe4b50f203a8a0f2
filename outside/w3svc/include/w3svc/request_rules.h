#pragma once

// Which requests the front hands to the extension, decided from the request
// head alone, before any body byte is read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace w3svc {

// The one path the extension answers; compared without regard to case.
inline constexpr std::string_view kExtensionPath = "/Peltro/Peltro.dll";

struct RequestHead
{
    std::string_view method;
    std::string_view target; // path and query as sent
    bool hasTransferEncoding = false;
    std::optional<std::uint64_t> contentLength;
};

// 0 when the request goes to the extension, else the status the front answers
// with itself: 404 for another path, 405 for another verb on the path, 411 for
// a body without a length (chunked), 413 for a length over maxBodyBytes.
unsigned CheckRequestHead(RequestHead const& head, std::uint64_t maxBodyBytes);

// The path part of a request target (before '?').
std::string_view TargetPath(std::string_view target);
// The query part (after the first '?'), empty when there is none.
std::string_view TargetQuery(std::string_view target);

} // namespace w3svc
