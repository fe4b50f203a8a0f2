// The registry-stored certificate blob and its KEY_PROV_INFO property.

#include <cstddef>
#include <cstdint>

#include "platform/cert_store.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const parsed = platform::ParseSerializedCertificate(data, size);
    if (parsed) {
        auto const again = platform::SerializeCertificate(*parsed);
        (void)again;
        auto const it = parsed->properties.find(CERT_KEY_PROV_INFO_PROP_ID);
        if (it != parsed->properties.end())
            (void)platform::ParseKeyProvInfo(it->second.data(), it->second.size());
    }
    (void)platform::ParseKeyProvInfo(data, size);
    return 0;
}
