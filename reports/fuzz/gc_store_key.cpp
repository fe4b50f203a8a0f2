// Registry bytes through the agent's reading of the directory store's key:
// gcName of any type and size (with or without a terminator) and the two
// ports of any size, or any of them missing. The answer, when there is one,
// never holds more than the 260 characters the name is read into, nor a NUL.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ldaphelper/ad_domain_service.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/trace.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace {

class GcStoreSilent : public LdapHelper::ITraceHandler {
public:
    void trace(bool, wchar_t const*, ...) override {}
};

constexpr wchar_t kGcStoreKey[] = L"Software\\Dunmarrow\\Vantorel 5\\LDS";

void gc_store_write(HKEY key, wchar_t const* name, bool present, DWORD type, std::uint8_t const* data, std::size_t size)
{
    if (present)
        RegSetValueExW(key, name, 0, type, data, static_cast<DWORD>(size));
    else
        RegDeleteValueW(key, name);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static platform::ScopedMachineRoot const root;
    static GcStoreSilent silent;
    LdapHelper::set_trace_handler(&silent);
    return 0;
}

// Layout: flags (bit 0..2 which values are present, bit 3 gcName not REG_SZ),
// the name's length in two bytes, the name, one byte each for the ports'
// lengths (up to 8), the ports.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::uint8_t const flags = data[0];
    std::size_t at = 3;
    std::size_t const nameSize = std::min<std::size_t>((data[1] | (data[2] << 8)) % 1100, size - at);
    std::vector<std::uint8_t> const name(data + at, data + at + nameSize);
    at += nameSize;
    std::vector<std::uint8_t> ports[2];
    for (auto& port : ports) {
        if (at >= size)
            break;
        std::size_t const wanted = data[at] % 9;
        ++at;
        std::size_t const length = std::min<std::size_t>(wanted, size - at);
        port.assign(data + at, data + at + length);
        at += length;
    }

    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kGcStoreKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        std::abort();
    gc_store_write(key, L"gcName", flags & 1, (flags & 8) ? REG_BINARY : REG_SZ, name.data(), name.size());
    gc_store_write(key, L"gcPort", flags & 2, REG_DWORD, ports[0].data(), ports[0].size());
    gc_store_write(key, L"gcSSLPort", flags & 4, REG_DWORD, ports[1].data(), ports[1].size());
    RegCloseKey(key);

    try {
        auto const found = LdapHelper::get_GC_server(false);
        if (found.Server.size() > 260 || found.Server.find(L'\0') != std::wstring::npos ||
            found.DomainDN != L"Vantorel-GC")
            std::abort();
    } catch (LdapHelper::CExceptionHandler const&) {
        // A missing, mistyped or oversized value is refused.
    }
    return 0;
}
