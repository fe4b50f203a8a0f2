#pragma once
// The reading of a request's entity body from its control block.

#include <vector>

#include "platform/isapi.h"

namespace peltro {

struct BodyRead {
    bool whole = false; // all cbTotalBytes are in the body
    DWORD got = 0;      // the bytes read before it stopped
};

// Fills body with the request's cbTotalBytes: first what came with the block
// (cbAvailable bytes at lpbData), then through ReadClient until all is there,
// the client fails or gives nothing more. A body too large to hold is not
// read at all (got 0).
BodyRead ReadRequestBody(EXTENSION_CONTROL_BLOCK* ecb, std::vector<BYTE>& body);

} // namespace peltro
