#pragma once
// Small wrappers over Windows calls that server components use directly: a
// registry key held open for the lifetime of the object with typed reads and
// writes that raise the framework's errors, two scope guards (COM client
// impersonation, the LSA lookup cache switched off) and the ASCII form of an
// internationalised host name.

#include <list>
#include <string>

#include "platform/registry.h"
#include "platform/types.h"

namespace qe {

class RegistryKey {
public:
    // Opens the key, creating it and its missing parents (RegCreateKeyW).
    RegistryKey(HKEY root, std::wstring const& path);
    ~RegistryKey();
    RegistryKey(RegistryKey const&) = delete;
    RegistryKey& operator=(RegistryKey const&) = delete;

    // A REG_DWORD. Another type raises the invalid-operation error with the
    // type number as description; a value longer than 4 bytes the system
    // error 234, a missing one 2.
    ULONG ReadDword(std::wstring const& name) const;
    // A REG_SZ of any length, up to its first null; REG_EXPAND_SZ and
    // REG_MULTI_SZ are refused like any other type, nothing is expanded.
    std::wstring ReadString(std::wstring const& name) const;
    void WriteDword(std::wstring const& name, ULONG value);
    // The text's UTF-16 units without a terminating null: "abc" is 6 bytes.
    void WriteString(std::wstring const& name, std::wstring const& text);
    // The direct sub-keys in enumeration order.
    std::list<std::wstring> GetChildrenKey() const;

private:
    HKEY m_hKey = nullptr;
};

// Impersonates the COM client of the call the thread serves, for the lifetime
// of the object. A failure raises the invalid-operation error and leaves
// nothing to revert. Not copyable: a copy would revert a second time.
class CCoImpersonationScope {
public:
    explicit CCoImpersonationScope(bool impersonate = true);
    ~CCoImpersonationScope();
    CCoImpersonationScope(CCoImpersonationScope const&) = delete;
    CCoImpersonationScope& operator=(CCoImpersonationScope const&) = delete;

private:
    bool m_impersonating = false;
};

// Switches the system's SID-to-name lookup cache off (the value
// "LsaLookupCacheMaxSize" of HKLM\SYSTEM\CurrentControlSet\Control\Lsa set to
// 0) for the lifetime of the object and back afterwards to what it was, 128
// when it could not be read. Scopes of one process may nest and overlap: the
// first one saves the value and switches the cache off, the last one to end
// puts the value back. Registry failures are swallowed; nothing raises.
class LsaCacheFlushScope {
public:
    LsaCacheFlushScope();
    ~LsaCacheFlushScope();
    LsaCacheFlushScope(LsaCacheFlushScope const&) = delete;
    LsaCacheFlushScope& operator=(LsaCacheFlushScope const&) = delete;

private:
    ULONG m_savedSize = 128;
};

// The ASCII (Punycode) form that IdnToAscii gives with no flags; a name that
// is ASCII already comes back unchanged. A failure raises the system error.
std::wstring IdnToPunycode(std::wstring const& name);

} // namespace qe
