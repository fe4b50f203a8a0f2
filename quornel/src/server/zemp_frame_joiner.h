#pragma once
// Reading the packets clients post, and joining the frames of one task. The
// server trusts nothing a client says about where a frame belongs: a task's
// full size is fixed by its first frame and capped, every further body is
// appended at the server's own cursor, and a body that would run past the
// full size is refused.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"
#include "quornel/zemp_header.h"

namespace velix::network::server {

class CZempSpoolStream;

inline constexpr DWORD ZEMP_ERROR_INVALID_PARAMETER = 87;

// One packet as received: its header and its body bytes, which stay owned by
// the caller.
struct ZempPacketView {
    ZempHeader header{};
    BYTE const* body = nullptr;
    DWORD bodySize = 0;
};

// 0 with the view filled, or ZEMP_ERROR_INVALID_PARAMETER for fewer than 74
// bytes, another magic or header size, a frame size that is not the body's
// length, a body over maxFrameBody, or a full size over maxTaskBytes or
// smaller than the body.
DWORD ReadZempPacket(BYTE const* data, DWORD size, std::uint64_t maxFrameBody, std::uint64_t maxTaskBytes,
                     ZempPacketView& view);

class CZempFrameJoiner {
public:
    // The full size comes from the task's first frame; bodies past
    // spoolThreshold bytes go to an item file (0: never).
    CZempFrameJoiner(std::uint64_t fullSize, std::uint64_t spoolThreshold);
    ~CZempFrameJoiner();
    CZempFrameJoiner(CZempFrameJoiner const&) = delete;
    CZempFrameJoiner& operator=(CZempFrameJoiner const&) = delete;

    // 0, or ZEMP_ERROR_INVALID_PARAMETER for a body running past the full
    // size or one the item file did not take; nothing is joined then.
    DWORD Append(BYTE const* body, DWORD size);
    std::uint64_t GetJoined() const { return m_joined; }
    std::uint64_t GetFullSize() const { return m_full; }
    bool IsComplete() const { return m_joined == m_full; }
    // The joined body; empty when the item file could not be read back.
    std::vector<BYTE> TakeBody();

private:
    std::uint64_t const m_full;
    std::uint64_t m_joined = 0;
    std::unique_ptr<CZempSpoolStream> m_stream;
};

// One part of a multi-task body.
struct ZempPart {
    ZempHeader header{};
    std::vector<BYTE> body;
};

// The parts of a joined multi-task body in order; false for a body that is
// not a sequence of valid part headers, each followed by exactly its full
// size of bytes.
bool SplitZempMultiBody(std::vector<BYTE> const& body, std::vector<ZempPart>& parts);

} // namespace velix::network::server
