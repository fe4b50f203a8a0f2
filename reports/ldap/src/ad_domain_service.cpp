/*
 * Chooses the global-catalog server the agent uses and returns its name and ports. When the
 * store's registry key opens, get_GC_server takes its values as final: a missing or refused value
 * raises an error and does not fall back to the domain. Otherwise GetDcName tries the locator's
 * answer and then the domain's listed global catalogs, and returns the first that accepts a bind.
 * Failures are traced and then leave through Fail, so handles and system buffers are held by small
 * owning classes that release them as the stack unwinds.
 */
#include "ldaphelper/ad_domain_service.h"

#include <cstring>
#include <vector>

#include "ldaphelper/exceptions.h"
#include "ldaphelper/trace.h"
#include "platform/computer_name.h"
#include "platform/domain_controller.h"
#include "platform/ds.h"
#include "platform/ds_controllers.h"
#include "platform/ds_names.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/registry.h"

namespace LdapHelper {
inline namespace agent {

namespace {

constexpr wchar_t kStoreKey[] = L"Software\\Dunmarrow\\Vantorel 5\\LDS";
// gcName is read into 260 characters, terminator included when there is one.
constexpr DWORD kNameBytes = 520;

// Never returns, which lets callers use a result directly after their check. The line is passed in
// so that the error names the failing check and not this helper.
[[noreturn]] void Fail(DWORD code, char const* context, int line)
{
    raise_error(code, FormatErrorText(code, context), __FILE__, line);
}

// Owns one directory-service binding. Copying is deleted because two owners would unbind the same
// handle twice; a handle still null after a failed bind is left alone.
class DsBinding {
public:
    DsBinding() = default;
    DsBinding(DsBinding const&) = delete;
    DsBinding& operator=(DsBinding const&) = delete;
    ~DsBinding()
    {
        if (handle)
            DsUnBindW(&handle);
    }
    HANDLE handle = nullptr;
};

class ControllerInfo {
public:
    ControllerInfo() = default;
    ControllerInfo(ControllerInfo const&) = delete;
    ControllerInfo& operator=(ControllerInfo const&) = delete;
    ~ControllerInfo()
    {
        // The level given here must be the one the block was requested with, 3 in GetDcList,
        // because it tells the system how the rows are laid out. The count must be the one
        // returned with the block.
        if (block)
            DsFreeDomainControllerInfoW(3, count, block);
    }
    DWORD count = 0;
    void* block = nullptr;
};

// Owns the buffer DsGetDcNameW allocates, which has to be released with NetApiBufferFree.
class LocatorAnswer {
public:
    LocatorAnswer() = default;
    LocatorAnswer(LocatorAnswer const&) = delete;
    LocatorAnswer& operator=(LocatorAnswer const&) = delete;
    ~LocatorAnswer()
    {
        if (info)
            NetApiBufferFree(info);
    }
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
};

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryKey const&) = delete;
    RegistryKey& operator=(RegistryKey const&) = delete;
    ~RegistryKey() { Close(); }
    void Close()
    {
        if (key)
            RegCloseKey(key);
        // Clearing the handle makes Close repeatable: StoreServer closes the key early, and the
        // destructor then finds nothing to close.
        key = nullptr;
    }
    HKEY key = nullptr;
};

// The directory store's values. gcName must be text: a value of another type
// is refused, and one that fills the buffer without a terminator keeps the
// characters stored, never more.
CGcServerInfo StoreServer()
{
    RegistryKey key;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, KEY_READ, &key.key);
    if (status != ERROR_SUCCESS) {
        LDAP_TRACE(true, L"get_GC_server::RegOpenKeyEx: %0.8X", static_cast<DWORD>(status));
        Fail(static_cast<DWORD>(status), "RegOpenKeyEx error", __LINE__);
    }
    // Closes the key before tracing and raising, and does not return. The code is a parameter
    // because a query can succeed and its value still be refused, as for a gcName of the wrong
    // type.
    auto failed = [&key](LSTATUS code, int line) {
        key.Close();
        LDAP_TRACE(true, L"get_GC_server::RegQueryValueEx: %0.8X", static_cast<DWORD>(code));
        Fail(static_cast<DWORD>(code), "RegQueryValueEx error", line);
    };

    std::vector<BYTE> name(kNameBytes, 0);
    DWORD type = REG_NONE;
    DWORD size = kNameBytes;
    // On return size holds the number of bytes stored. A value over 520 bytes gives
    // ERROR_MORE_DATA and is refused, not cut.
    status = RegQueryValueExW(key.key, L"gcName", nullptr, &type, name.data(), &size);
    if (status != ERROR_SUCCESS)
        failed(status, __LINE__);
    if (type != REG_SZ)
        failed(static_cast<LSTATUS>(ERROR_INVALID_DATA), __LINE__);
    CGcServerInfo server;
    // Stops at the first NUL or at the end of the stored bytes, since the registry does not
    // guarantee a terminator. With size 5 the units at 0 and 2 are read and the odd fifth byte is
    // dropped; with 520 the last unit is at 518, giving 260 characters.
    for (DWORD at = 0; at + 1 < size && at + 1 < kNameBytes; at += 2) {
        char16_t const unit = static_cast<char16_t>(name[at] | (name[at + 1] << 8));
        if (unit == 0)
            break;
        server.Server += static_cast<wchar_t>(unit);
    }

    DWORD port = 0;
    // The previous query overwrote size, so it is set again before each call.
    size = sizeof port;
    // More than four bytes fails with ERROR_MORE_DATA. Fewer leave the high bytes at their initial
    // zero: the two bytes C4 0C give 3268.
    status = RegQueryValueExW(key.key, L"gcPort", nullptr, nullptr, reinterpret_cast<BYTE*>(&port), &size);
    if (status != ERROR_SUCCESS)
        failed(status, __LINE__);
    DWORD sslPort = 0;
    size = sizeof sslPort;
    status = RegQueryValueExW(key.key, L"gcSSLPort", nullptr, nullptr, reinterpret_cast<BYTE*>(&sslPort), &size);
    if (status != ERROR_SUCCESS)
        failed(status, __LINE__);
    key.Close();

    server.Port = static_cast<std::int32_t>(port);
    server.SSLPort = static_cast<std::int32_t>(sslPort);
    server.DomainDN = L"Vantorel-GC";
    return server;
}

} // namespace

std::string FormatErrorText(DWORD code, std::string const& context)
{
    char* message = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through this argument,
    // hence the cast, and LocalFree must release it. IGNORE_INSERTS is needed because no arguments
    // are supplied for placeholders in the message.
    DWORD const length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                            FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                        nullptr, static_cast<DWORD>(HRESULT_FROM_WIN32(code)), 0x0400,
                                        reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text;
    if (length != 0 && message)
        text.assign(message, length);
    if (message)
        LocalFree(message);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    // A code without a system message still gives the context followed by ": ".
    return context + ": " + text;
}

std::wstring CAdDomainService::GetCurrentDomainName()
{
    std::vector<wchar_t> buffer(260, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    // When the buffer is too small, the call puts the needed length in size and the loop retries
    // with a larger one. Any other error is raised.
    while (!GetComputerNameExW(ComputerNameDnsDomain, buffer.data(), &size)) {
        DWORD const error = GetLastError();
        if (error != ERROR_MORE_DATA) {
            LDAP_TRACE(true,
                       L"LdapHelper::CAdDomainService::GetCurrentDomainName GetComputerNameEx returns error: %0.8X",
                       error);
            Fail(error, "GetCurrentDomainName", __LINE__);
        }
        buffer.assign(static_cast<std::size_t>(size) + 1, L'\0');
        size = static_cast<DWORD>(buffer.size());
    }
    // On success size no longer counts the terminator, so it is exactly the length of the name.
    return std::wstring(buffer.data(), size);
}

std::deque<std::wstring> CAdDomainService::GetDcList(std::wstring const& domain, bool onlyGc)
{
    // Declared before info, so the controller rows are freed first and the binding is closed last,
    // on every way out.
    DsBinding binding;
    DWORD result = DsBindW(nullptr, domain.empty() ? nullptr : domain.c_str(), &binding.handle);
    if (result != ERROR_SUCCESS) {
        LDAP_TRACE(true, L"LdapHelper::CAdDomainService::GetDcList DsBind: %0.8X", result);
        Fail(result, "DsBind error", __LINE__);
    }
    ControllerInfo info;
    result = DsGetDomainControllerInfoW(binding.handle, domain.c_str(), 3, &info.count, &info.block);
    if (result != ERROR_SUCCESS) {
        LDAP_TRACE(true, L"LdapHelper::CAdDomainService::GetDcList DsGetDomainControllerInfo: %0.8X", result);
        Fail(result, "DsGetDomainControllerInfo error", __LINE__);
    }
    std::deque<std::wstring> names;
    auto const* rows = static_cast<DS_DOMAIN_CONTROLLER_INFO_3W const*>(info.block);
    for (DWORD i = 0; i < info.count; ++i) {
        if (onlyGc && rows[i].fIsGc != 1)
            continue;
        // A controller without a DNS name cannot be bound by name; an empty
        // one would bind to whichever controller the locator names.
        if (!rows[i].DnsHostName || !*rows[i].DnsHostName)
            continue;
        // Copied into a string, because the rows are freed when the method returns.
        names.emplace_back(rows[i].DnsHostName);
    }
    return names;
}

std::wstring CAdDomainService::GetFirstDc(std::wstring const& domain, bool force)
{
    ULONG flags = DS_RETURN_DNS_NAME | DS_GC_SERVER_REQUIRED;
    // Makes the locator search anew instead of answering from its cache.
    if (force)
        flags |= DS_FORCE_REDISCOVERY;
    LocatorAnswer answer;
    DWORD const result =
        DsGetDcNameW(nullptr, domain.empty() ? nullptr : domain.c_str(), nullptr, nullptr, flags, &answer.info);
    if (result != ERROR_SUCCESS || !answer.info) {
        LDAP_TRACE(true, L"LdapHelper::CAdDomainService::GetFirstDc DsGetDcName: %0.8X", result);
        Fail(result, "DsGetDcName error", __LINE__);
    }
    std::wstring const name = answer.info->DomainControllerName ? answer.info->DomainControllerName : L"";
    // The locator puts two backslashes before the name: "\\dc1" becomes "dc1". A name of two
    // characters or fewer gives an empty string.
    return name.size() > 2 ? name.substr(2) : std::wstring();
}

// The bind itself is the test. The binding is dropped at once, and a refusal is reported as false
// without a trace or an error, so the caller can go on to the next name.
bool CAdDomainService::TestDcAccess(std::wstring const& name)
{
    DsBinding binding;
    return DsBindW(name.c_str(), nullptr, &binding.handle) == ERROR_SUCCESS;
}

// Only a refused bind moves on to the next candidate. An error raised by GetFirstDc,
// GetCurrentDomainName or GetDcList ends the search. The force flag affects the locator call
// alone.
std::wstring CAdDomainService::GetDcName(bool force)
{
    std::wstring const first = GetFirstDc(std::wstring(), force);
    LDAP_TRACE(false, L"LdapHelper::CAdDomainService::GetDcName Test [%s] for access....", first.c_str());
    if (TestDcAccess(first)) {
        LDAP_TRACE(false, L"LdapHelper::CAdDomainService::GetDcName [%s] ready for connection.", first.c_str());
        return first;
    }
    for (std::wstring const& name : GetDcList(GetCurrentDomainName(), true)) {
        LDAP_TRACE(false, L"LdapHelper::CAdDomainService::GetDcName Test [%s] for access....", name.c_str());
        // The locator's choice has already refused a bind, so it is not tried twice.
        if (name == first)
            continue;
        if (TestDcAccess(name)) {
            LDAP_TRACE(false, L"LdapHelper::CAdDomainService::GetDcName [%s] ready for connection.", name.c_str());
            return name;
        }
    }
    LDAP_TRACE(true, L"LdapHelper::CAdDomainService::GetDcName No available GC servers!");
    Fail(ERROR_NOT_FOUND, "GetCurrentDomainName", __LINE__);
}

CGcServerInfo get_GC_server(bool force)
{
    HKEY probe = nullptr;
    // Only tests whether the key can be opened; StoreServer opens it again to read. Any failure to
    // open it, not just a missing key, selects the domain search.
    bool const store = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, KEY_READ, &probe) == ERROR_SUCCESS;
    if (probe)
        RegCloseKey(probe);
    CGcServerInfo server;
    if (store) {
        server = StoreServer();
    } else {
        // DomainDN stays empty on this path, which tells callers that the server came from the
        // domain. The force flag has no effect when the store is used.
        server.Server = CAdDomainService().GetDcName(force);
        server.Port = 3268;
        server.SSLPort = 3269;
    }
    LDAP_TRACE(false, L"get_GC_server: Server=%s Port=%d SSLPort=%d DomainDN=%s", server.Server.c_str(), server.Port,
               server.SSLPort, server.DomainDN.c_str());
    return server;
}

} // namespace agent
} // namespace LdapHelper
