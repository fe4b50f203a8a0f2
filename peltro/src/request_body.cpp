#include "request_body.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "trace.h"

namespace peltro {

BodyRead ReadRequestBody(EXTENSION_CONTROL_BLOCK* ecb, std::vector<BYTE>& body)
{
    DWORD const total = ecb->cbTotalBytes;
    try {
        body.resize(total);
    } catch (std::bad_alloc const&) {
        body.clear();
        return {};
    }
    DWORD got = std::min(ecb->cbAvailable, total);
    if (got != 0 && ecb->lpbData != nullptr) {
        std::memcpy(body.data(), ecb->lpbData, got);
    } else {
        got = 0;
    }
    while (got < total) {
        DWORD size = total - got;
        if (ecb->ReadClient == nullptr || !ecb->ReadClient(ecb->ConnID, body.data() + got, &size)) {
            Trace(true, L"lpEcb->ReadClient() return FALSE, operation interrupted!");
            break;
        }
        if (size == 0) {
            break;
        }
        // A client that claims more than it was asked for gives no more.
        got += std::min(size, total - got);
    }
    return {got == total, got};
}

} // namespace peltro
