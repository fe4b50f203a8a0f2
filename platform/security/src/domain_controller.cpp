#include "platform/domain_controller.h"

#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/local_memory.h"
#include "platform/utf16.h"

using namespace platform::security;

namespace {

GUID DomainGuid(std::wstring const& dnsName)
{
    // Stable per domain, so every member reports the same one.
    std::uint64_t a = 0xcbf29ce484222325ull;
    std::uint64_t b = 0x9e3779b97f4a7c15ull;
    for (char16_t unit : platform::ToUtf16(dnsName)) {
        wchar_t const folded = static_cast<wchar_t>(unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit);
        a = (a ^ static_cast<std::uint64_t>(folded)) * 0x100000001b3ull;
        b = (b ^ static_cast<std::uint64_t>(folded)) * 0x100000001b3ull;
    }
    GUID guid{};
    guid.Data1 = static_cast<std::uint32_t>(a);
    guid.Data2 = static_cast<std::uint16_t>(a >> 32);
    guid.Data3 = static_cast<std::uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<std::uint8_t>(b >> (8 * i));
    guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
    return guid;
}

} // namespace

DWORD DsGetDcNameW(wchar_t const* computerName, wchar_t const* domainName, GUID const* /*domainGuid*/,
                   wchar_t const* /*siteName*/, ULONG flags, PDOMAIN_CONTROLLER_INFOW* info)
{
    if (!info)
        return ERROR_INVALID_PARAMETER;
    if ((flags & DS_IS_FLAT_NAME) && (flags & DS_IS_DNS_NAME))
        return ERROR_INVALID_FLAGS;
    if ((flags & DS_RETURN_DNS_NAME) && (flags & DS_RETURN_FLAT_NAME))
        return ERROR_INVALID_FLAGS;
    if (!IsThisComputer(computerName))
        return ERROR_BAD_NETPATH;
    std::optional<platform::DomainMembership> const domain = platform::CurrentDomain();
    if (!domain)
        return ERROR_NO_SUCH_DOMAIN;
    if (domainName && *domainName) {
        bool const flat = !(flags & DS_IS_DNS_NAME) && SameName(domainName, domain->flatName);
        bool const dns = !(flags & DS_IS_FLAT_NAME) && SameName(domainName, domain->dnsName);
        if (!flat && !dns)
            return ERROR_NO_SUCH_DOMAIN;
    }

    bool const flatAnswer = (flags & DS_RETURN_FLAT_NAME) != 0;
    std::wstring const& chosen = (flags & DS_GC_SERVER_REQUIRED) ? domain->globalCatalog : domain->controller;
    std::wstring const controller = L"\\\\" + (flatAnswer ? NetBiosFromDnsName(chosen) : chosen);
    std::wstring const address = L"\\\\" + domain->controllerAddress;
    std::wstring const name = flatAnswer ? domain->flatName : domain->dnsName;
    std::wstring const forest = domain->dnsName;
    std::wstring const site = L"Default-First-Site-Name";
    std::wstring const* const texts[] = {&controller, &address, &name, &forest, &site, &site};

    std::size_t chars = 0;
    for (std::wstring const* text : texts)
        chars += text->size() + 1;
    void* block = nullptr;
    DWORD const status =
        NetApiBufferAllocate(static_cast<DWORD>(sizeof(DOMAIN_CONTROLLER_INFOW) + chars * sizeof(wchar_t)), &block);
    if (status != NERR_Success)
        return status;
    auto* const result = static_cast<DOMAIN_CONTROLLER_INFOW*>(block);
    wchar_t* cursor = reinterpret_cast<wchar_t*>(result + 1);
    wchar_t* pointers[6];
    for (int i = 0; i < 6; ++i) {
        pointers[i] = cursor;
        std::memcpy(cursor, texts[i]->c_str(), (texts[i]->size() + 1) * sizeof(wchar_t));
        cursor += texts[i]->size() + 1;
    }
    result->DomainControllerName = pointers[0];
    result->DomainControllerAddress = pointers[1];
    result->DomainControllerAddressType = DS_INET_ADDRESS;
    result->DomainGuid = DomainGuid(domain->dnsName);
    result->DomainName = pointers[2];
    result->DnsForestName = pointers[3];
    result->Flags = DS_PDC_FLAG | DS_GC_FLAG | DS_LDAP_FLAG | DS_DS_FLAG | DS_KDC_FLAG | DS_TIMESERV_FLAG |
                    DS_CLOSEST_FLAG | DS_WRITABLE_FLAG |
                    (flatAnswer ? 0 : DS_DNS_CONTROLLER_FLAG | DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG);
    result->DcSiteName = pointers[4];
    result->ClientSiteName = pointers[5];
    *info = result;
    return ERROR_SUCCESS;
}

NET_API_STATUS NetApiBufferAllocate(DWORD bytes, void** buffer)
{
    if (!buffer)
        return ERROR_INVALID_PARAMETER;
    void* const memory = LocalAlloc(LMEM_FIXED, bytes);
    if (!memory)
        return ERROR_NOT_ENOUGH_MEMORY;
    *buffer = memory;
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(void* buffer)
{
    return LocalFree(buffer) == nullptr ? NERR_Success : ERROR_INVALID_PARAMETER;
}
