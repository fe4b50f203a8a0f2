#pragma once
// What a certificate context holds behind CERT_CONTEXT, shared with the stores.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cert_context.h"

namespace platform::detail {

struct CertContextImpl : CERT_CONTEXT {
    CERT_INFO info{};
    std::vector<BYTE> encoded, serial, issuer, subject, signatureParams, keyParams, keyBits;
    std::string signatureOid, keyOid;
    std::atomic<int> references{1};
    // Properties other than the hash, as they are serialized.
    std::mutex propertyLock;
    std::map<DWORD, std::vector<BYTE>> properties;
};

inline CertContextImpl* ImplOf(PCCERT_CONTEXT context)
{
    return const_cast<CertContextImpl*>(static_cast<CertContextImpl const*>(context));
}

// Called when a context that belongs to a store is freed for the last time.
void ReleaseContextStore(void* store);

} // namespace platform::detail
