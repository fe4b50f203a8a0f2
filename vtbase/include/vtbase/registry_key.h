#pragma once
// The agent's registry key object: a path from one of the predefined roots,
// typed reads and writes, sub-key lists and hives. Every operation returns a
// Win32 status (E_INVALIDARG or E_UNEXPECTED for bad arguments) and never
// throws. Each failing registry call is first offered to OnError with the kind
// of operation and a text naming the key; answering Retry makes the call again.

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/security_attributes.h"
#include "platform/types.h"

namespace VtBase {

// A value as the registry holds it: name, raw bytes, type.
struct CRegistryValue {
    CRegistryValue() = default;
    CRegistryValue(std::wstring valueName, void const* bytes, std::size_t size, DWORD valueType);

    std::wstring name;
    std::vector<unsigned char> data;
    DWORD type = REG_NONE;
};

class CRegistryKey {
public:
    // Root indexes: 0 none ("NONE"), 1 HKCR, 2 HKCU, 3 HKLM, 4 HKU, 5 HKCC,
    // 6 HKDD. Any other index, like a handle that is no predefined root of this
    // table (HKEY_PERFORMANCE_DATA), leaves the object without a key and path.
    explicit CRegistryKey(int rootIndex);
    explicit CRegistryKey(HKEY root);
    virtual ~CRegistryKey();

    CRegistryKey(CRegistryKey const&) = delete;
    CRegistryKey& operator=(CRegistryKey const&) = delete;

    // Operation codes given to OnError.
    static constexpr int CreateKeyOperation = 3;
    static constexpr int OpenKeyOperation = 4;
    static constexpr int CloseKeyOperation = 5;
    static constexpr int QueryValueOperation = 6;
    static constexpr int SetValueOperation = 7;
    static constexpr int QueryInfoOperation = 11;
    static constexpr int EnumKeyOperation = 12;
    static constexpr int LoadHiveOperation = 14;
    static constexpr int UnloadHiveOperation = 15;
    // The answer of OnError that makes the failing call run again.
    static constexpr int Retry = 1;

    // Opens (or creates) the parent's sub-key into this object, closing what it
    // held first; the path becomes the parent's path, "\" and the sub-key.
    // E_UNEXPECTED when the parent has no key, E_INVALIDARG without a sub-key.
    LONG Open(CRegistryKey const& parent, wchar_t const* subKey, bool create, REGSAM access);
    // Opens (or creates) a sub-key of this key in its place; on failure the old
    // key and path stay. E_INVALIDARG when no key is open or without a sub-key.
    LONG Open(wchar_t const* subKey, bool create, REGSAM access);
    void Close();

    LONG QueryValue(wchar_t const* name, CRegistryValue& value);
    LONG SetValue(CRegistryValue const& value);

    // The typed reads give their default on any failure or another type and
    // still return the status of the read (0 for a value of another type).
    LONG GetDWORD(wchar_t const* name, DWORD* value, DWORD defaultValue);
    // The text up to its first null character; nothing is expanded.
    LONG GetString(wchar_t const* name, std::wstring& value, std::wstring defaultValue);
    // Leaves the list as it was unless a non-empty REG_MULTI_SZ was read.
    LONG GetMultiString(wchar_t const* name, std::vector<std::wstring>& items);
    LONG SetDWORD(wchar_t const* name, DWORD const* value);
    // With its terminator, under REG_SZ or REG_EXPAND_SZ.
    LONG SetString(wchar_t const* name, std::wstring const& text, DWORD type);
    // Every item with its null, then one more; no items make a single null.
    LONG SetMultiString(wchar_t const* name, std::vector<std::wstring> const& items);

    // The names of the sub-keys.
    LONG EnumKeys(std::vector<std::wstring>& names);

    // Loads a hive file as a sub-key of this key, and unloads it (this needs
    // the restore privilege, which is switched on first and left on).
    LONG LoadHive(wchar_t const* subKey, wchar_t const* hiveFile);
    LONG UnloadHive(wchar_t const* subKey);

    HKEY Handle() const { return m_key; }
    bool IsOpen() const { return m_key != nullptr; }
    // The root's short name, then each opened sub-key after a backslash.
    std::wstring const& Path() const { return m_path; }

protected:
    // Offered every failing call; the default answers 2 (no retry).
    virtual int OnError(LONG status, int operation, std::wstring const& text);

    // The security descriptor (self-relative) given to keys this object creates;
    // the object keeps the copy.
    void SetCreateSecurity(std::vector<unsigned char> descriptor, bool inheritHandle);

private:
    template <class Call, class Text>
    LONG Retrying(int operation, Text const& text, Call const& call);

    HKEY m_key = nullptr;
    SECURITY_ATTRIBUTES m_security{};
    std::wstring m_path;
    std::vector<unsigned char> m_descriptor;
};

} // namespace VtBase
