// The reading of a request's entity body on arbitrary control blocks: what
// came with the block (possibly more than the body, or no data pointer), then
// a script of ReadClient answers (failures, short reads, nothing at all, and
// clients that claim more than they were asked for). The body must hold
// exactly what a careful reader takes from those answers, and ReadClient is
// never asked to write outside the body.
//
// Input: total (2 bytes LE), cbAvailable (2 bytes LE), flags (bit 0: no data
// pointer, bit 1: no ReadClient), then cbAvailable bytes of block data (zeros
// where the input ends), then the answers: a byte (bit 7: fail, bit 6: claim
// the extra byte that follows more than was written), a 2-byte LE count, and
// that many bytes (at most what was asked for). Without answers left the
// client gives nothing more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "request_body.h"

namespace {

struct RequestBodyScript {
    std::uint8_t const* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    bool More() const { return pos < size; }
};

struct RequestBodyRun {
    RequestBodyScript script;
    std::vector<BYTE> const* body = nullptr;
    // What the body holds as a careful reader counts it.
    std::vector<BYTE> model;
    DWORD counted = 0;
};

RequestBodyRun* g_requestBodyRun = nullptr;

[[noreturn]] void RequestBodyFinding(char const* what)
{
    std::fprintf(stderr, "request_body: %s\n", what);
    std::abort();
}

BOOL RequestBodyReadClient(HCONN, LPVOID buffer, LPDWORD size)
{
    RequestBodyRun& run = *g_requestBodyRun;
    auto* const target = static_cast<BYTE*>(buffer);
    std::vector<BYTE> const& body = *run.body;
    if (size == nullptr || *size == 0 || target < body.data() || target > body.data() + body.size() ||
        *size > static_cast<std::size_t>(body.data() + body.size() - target))
        RequestBodyFinding("asked to write outside the body");
    if (target != body.data() + run.counted)
        RequestBodyFinding("asked to write past or over what was read");
    if (!run.script.More()) {
        *size = 0;
        return TRUE;
    }
    std::uint8_t const op = run.script.Byte();
    DWORD const count = std::min<DWORD>(run.script.Word(), *size);
    for (DWORD i = 0; i < count; ++i)
        target[i] = run.model[run.counted + i] = run.script.Byte();
    DWORD claimed = count;
    if (op & 0x40)
        claimed += run.script.Byte();
    if (op & 0x80)
        return FALSE;
    *size = claimed;
    if (claimed != 0)
        run.counted += std::min<DWORD>(claimed, static_cast<DWORD>(run.model.size()) - run.counted);
    return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    RequestBodyRun run;
    run.script.data = data;
    run.script.size = size;
    DWORD const total = run.script.Word();
    DWORD const available = run.script.Word();
    std::uint8_t const flags = run.script.Byte();
    std::vector<BYTE> block(available);
    for (BYTE& b : block)
        b = run.script.Byte();

    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.cbTotalBytes = total;
    ecb.cbAvailable = available;
    ecb.lpbData = (flags & 1) ? nullptr : block.data();
    ecb.ReadClient = (flags & 2) ? nullptr : &RequestBodyReadClient;

    std::vector<BYTE> body;
    run.body = &body;
    run.model.assign(total, 0);
    DWORD const first = ecb.lpbData ? std::min(available, total) : 0;
    std::copy(block.begin(), block.begin() + first, run.model.begin());
    run.counted = first;
    g_requestBodyRun = &run;
    peltro::BodyRead const read = peltro::ReadRequestBody(&ecb, body);
    g_requestBodyRun = nullptr;

    if (body.size() != total)
        RequestBodyFinding("the body is not of the stated size");
    if (read.got != run.counted || read.whole != (read.got == total))
        RequestBodyFinding("the count read is not what the client gave");
    if (!std::equal(body.begin(), body.begin() + read.got, run.model.begin()))
        RequestBodyFinding("the body is not what the client gave");
    return 0;
}
