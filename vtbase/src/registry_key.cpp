#include "vtbase/registry_key.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/utf16.h"
#include "vtbase/buffer.h"
#include "vtbase/privilege.h"
#include "vtbase/vt_error.h"

namespace VtBase {

namespace {

struct Root {
    HKEY key;
    wchar_t const* name;
};

Root const kRoots[] = {
    {nullptr, L"NONE"},           {HKEY_CLASSES_ROOT, L"HKCR"},   {HKEY_CURRENT_USER, L"HKCU"},
    {HKEY_LOCAL_MACHINE, L"HKLM"}, {HKEY_USERS, L"HKU"},          {HKEY_CURRENT_CONFIG, L"HKCC"},
    {HKEY_DYN_DATA, L"HKDD"},
};
constexpr int kRootCount = sizeof(kRoots) / sizeof(kRoots[0]);

// Room for the longest key name the registry allows, with its terminator.
constexpr DWORD kLongestName = 32768;

// The default handler's answer: stop with the status.
constexpr int kNoRetry = 2;

// A status for a bad argument, in the registry's LONG.
constexpr LONG Status(HRESULT hr) { return static_cast<LONG>(hr); }

// Memory runs out only where the registry's own sizes decide how much is
// needed; the operation then reports it instead of throwing.
template <class Body>
LONG WithoutThrowing(Body const& body)
{
    try {
        return body();
    } catch (std::bad_alloc const&) {
        return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // namespace

CRegistryValue::CRegistryValue(std::wstring valueName, void const* bytes, std::size_t size, DWORD valueType)
    : name(std::move(valueName)), type(valueType)
{
    if (bytes && size) {
        auto const* begin = static_cast<unsigned char const*>(bytes);
        data.assign(begin, begin + size);
    }
}

CRegistryKey::CRegistryKey(int rootIndex)
{
    if (rootIndex >= 0 && rootIndex < kRootCount) {
        m_key = kRoots[rootIndex].key;
        m_path = kRoots[rootIndex].name;
    }
}

CRegistryKey::CRegistryKey(HKEY root)
{
    for (Root const& entry : kRoots) {
        if (root && entry.key == root) {
            m_key = entry.key;
            m_path = entry.name;
            return;
        }
    }
}

CRegistryKey::~CRegistryKey() { Close(); }

int CRegistryKey::OnError(LONG, int, std::wstring const&) { return kNoRetry; }

void CRegistryKey::SetCreateSecurity(std::vector<unsigned char> descriptor, bool inheritHandle)
{
    m_descriptor = std::move(descriptor);
    m_security.nLength = sizeof(m_security);
    m_security.lpSecurityDescriptor = m_descriptor.empty() ? nullptr : m_descriptor.data();
    m_security.bInheritHandle = inheritHandle ? TRUE : FALSE;
}

template <class Call, class Text>
LONG CRegistryKey::Retrying(int operation, Text const& text, Call const& call)
{
    for (;;) {
        LONG const status = call();
        if (status == static_cast<LONG>(ERROR_SUCCESS) || OnError(status, operation, text()) != Retry)
            return status;
    }
}

LONG CRegistryKey::Open(CRegistryKey const& parent, wchar_t const* subKey, bool create, REGSAM access)
{
    if (!parent.m_key)
        return Status(E_UNEXPECTED);
    if (!subKey)
        return Status(E_INVALIDARG);
    // Closing first would take the parent's own key away.
    if (&parent == this)
        return Open(subKey, create, access);
    return WithoutThrowing([&] {
        Close();
        std::wstring const path = parent.m_path + L"\\" + subKey;
        HKEY key = nullptr;
        LONG const status = Retrying(
            create ? CreateKeyOperation : OpenKeyOperation, [&] { return path; },
            [&] {
                return create ? RegCreateKeyExW(parent.m_key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                                &m_security, &key, nullptr)
                              : RegOpenKeyExW(parent.m_key, subKey, 0, access, &key);
            });
        if (status == static_cast<LONG>(ERROR_SUCCESS)) {
            m_key = key;
            m_path = path;
        }
        return status;
    });
}

LONG CRegistryKey::Open(wchar_t const* subKey, bool create, REGSAM access)
{
    if (!m_key || !subKey)
        return Status(E_INVALIDARG);
    return WithoutThrowing([&] {
        std::wstring path = m_path + L"\\" + subKey;
        HKEY key = nullptr;
        LONG const status = Retrying(
            create ? CreateKeyOperation : OpenKeyOperation, [&] { return path; },
            [&] {
                return create ? RegCreateKeyExW(m_key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                                &m_security, &key, nullptr)
                              : RegOpenKeyExW(m_key, subKey, 0, access, &key);
            });
        if (status == static_cast<LONG>(ERROR_SUCCESS)) {
            Close();
            m_key = key;
            m_path = std::move(path);
        }
        return status;
    });
}

void CRegistryKey::Close()
{
    if (!m_key)
        return;
    HKEY const key = m_key;
    try {
        Retrying(CloseKeyOperation, [&] { return m_path; }, [&] { return RegCloseKey(key); });
    } catch (std::bad_alloc const&) {
    }
    m_key = nullptr;
}

LONG CRegistryKey::QueryValue(wchar_t const* name, CRegistryValue& value)
{
    if (!name || !m_key)
        return Status(E_INVALIDARG);
    return WithoutThrowing([&] {
        return Retrying(
            QueryValueOperation, [&] { return m_path + L"\"" + name + L"\""; },
            [&] {
                value.data.clear();
                value.name = name;
                value.type = REG_NONE;
                for (;;) {
                    DWORD type = REG_NONE;
                    DWORD size = 0;
                    LONG status = RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size);
                    if (status != static_cast<LONG>(ERROR_SUCCESS))
                        return status;
                    value.type = type;
                    if (size == 0)
                        return status;
                    value.data.assign(size, 0);
                    status = RegQueryValueExW(m_key, name, nullptr, &type, value.data.data(), &size);
                    // Another writer made the value longer between the two
                    // calls: measure again rather than fail.
                    if (status == static_cast<LONG>(ERROR_MORE_DATA))
                        continue;
                    if (status == static_cast<LONG>(ERROR_SUCCESS)) {
                        value.data.resize(size);
                        value.type = type;
                    } else {
                        value.data.clear();
                    }
                    return status;
                }
            });
    });
}

LONG CRegistryKey::SetValue(CRegistryValue const& value)
{
    if (!m_key)
        return Status(E_INVALIDARG);
    return WithoutThrowing([&] {
        return Retrying(
            SetValueOperation, [&] { return m_path + L"\\" + value.name; },
            [&] {
                return RegSetValueExW(m_key, value.name.c_str(), 0, value.type, value.data.data(),
                                      static_cast<DWORD>(value.data.size()));
            });
    });
}

LONG CRegistryKey::GetDWORD(wchar_t const* name, DWORD* value, DWORD defaultValue)
{
    if (!value)
        return Status(E_INVALIDARG);
    CRegistryValue read;
    LONG const status = QueryValue(name, read);
    // A REG_DWORD shorter than four bytes has no number to give.
    if (status == static_cast<LONG>(ERROR_SUCCESS) && read.type == REG_DWORD && read.data.size() >= sizeof(DWORD))
        std::memcpy(value, read.data.data(), sizeof(DWORD));
    else
        *value = defaultValue;
    return status;
}

LONG CRegistryKey::GetString(wchar_t const* name, std::wstring& value, std::wstring defaultValue)
{
    return WithoutThrowing([&] {
        CRegistryValue read;
        LONG const status = QueryValue(name, read);
        if (status == static_cast<LONG>(ERROR_SUCCESS) && (read.type == REG_SZ || read.type == REG_EXPAND_SZ) &&
            !read.data.empty()) {
            std::wstring text = platform::FromUtf16LeBytes(read.data.data(), read.data.size());
            if (std::size_t const end = text.find(L'\0'); end != std::wstring::npos)
                text.resize(end);
            value = std::move(text);
        } else {
            value = std::move(defaultValue);
        }
        return status;
    });
}

LONG CRegistryKey::GetMultiString(wchar_t const* name, std::vector<std::wstring>& items)
{
    return WithoutThrowing([&] {
        CRegistryValue read;
        LONG const status = QueryValue(name, read);
        if (status != static_cast<LONG>(ERROR_SUCCESS) || read.type != REG_MULTI_SZ || read.data.empty())
            return status;
        std::u16string const units = platform::ToUtf16(platform::FromUtf16LeBytes(read.data.data(), read.data.size()));
        std::vector<std::wstring> list;
        std::u16string item;
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i] != u'\0') {
                item += units[i];
                continue;
            }
            bool const last = i + 1 == units.size();
            // A closing null after another one ends the list; a lone closing
            // null still ends its item.
            if (!last || (i > 0 && units[i - 1] != u'\0'))
                list.push_back(platform::FromUtf16(item));
            item.clear();
        }
        items = std::move(list);
        return status;
    });
}

LONG CRegistryKey::SetDWORD(wchar_t const* name, DWORD const* value)
{
    if (!value)
        return Status(E_INVALIDARG);
    return WithoutThrowing([&] { return SetValue(CRegistryValue(name ? name : L"", value, sizeof(DWORD), REG_DWORD)); });
}

LONG CRegistryKey::SetString(wchar_t const* name, std::wstring const& text, DWORD type)
{
    return WithoutThrowing([&] {
        std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
        bytes.push_back(0);
        bytes.push_back(0);
        return SetValue(CRegistryValue(name ? name : L"", bytes.data(), bytes.size(), type));
    });
}

LONG CRegistryKey::SetMultiString(wchar_t const* name, std::vector<std::wstring> const& items)
{
    return WithoutThrowing([&] {
        std::wstring sequence;
        for (std::wstring const& item : items) {
            sequence += item;
            sequence += L'\0';
        }
        sequence += L'\0';
        std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(sequence);
        return SetValue(CRegistryValue(name ? name : L"", bytes.data(), bytes.size(), REG_MULTI_SZ));
    });
}

LONG CRegistryKey::EnumKeys(std::vector<std::wstring>& names)
{
    if (!m_key)
        return Status(E_INVALIDARG);
    return WithoutThrowing([&] {
        names.clear();
        DWORD count = 0;
        DWORD longest = 0;
        auto const info = [&] {
            return RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
        };
        LONG status = Retrying(QueryInfoOperation, [&] { return m_path; }, info);
        if (status != static_cast<LONG>(ERROR_SUCCESS))
            return status;
        if (count == 0)
            return static_cast<LONG>(ERROR_SUCCESS);
        names.resize(count);
        CBuffer<wchar_t> buffer;
        try {
            buffer.Resize(longest + 1);
        } catch (CVtError const&) {
            return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
        }
        for (DWORD index = 0;; ++index) {
            DWORD length = 0;
            // The end of the list is no failure to offer the handler.
            bool ended = false;
            status = Retrying(
                EnumKeyOperation, [&] { return m_path; },
                [&] {
                    for (;;) {
                        length = buffer.Length();
                        LONG const result =
                            RegEnumKeyExW(m_key, index, buffer.Data(), &length, nullptr, nullptr, nullptr, nullptr);
                        if (result == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
                            ended = true;
                            return static_cast<LONG>(ERROR_SUCCESS);
                        }
                        // A longer name came in after the count: make room for it.
                        if (result != static_cast<LONG>(ERROR_MORE_DATA) || buffer.Length() >= kLongestName)
                            return result;
                        try {
                            buffer.Resize(buffer.Length() * 2 < kLongestName ? buffer.Length() * 2 : kLongestName);
                        } catch (CVtError const&) {
                            return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
                        }
                    }
                });
            if (status != static_cast<LONG>(ERROR_SUCCESS) || ended)
                return status;
            std::wstring name(buffer.Data(), length);
            // Keys added after the count are appended to the list.
            if (index < names.size())
                names[index] = std::move(name);
            else
                names.push_back(std::move(name));
        }
    });
}

LONG CRegistryKey::LoadHive(wchar_t const* subKey, wchar_t const* hiveFile)
{
    if (!subKey || !hiveFile)
        return Status(E_INVALIDARG);
    if (!EnablePrivilege(L"SeRestorePrivilege", true))
        return static_cast<LONG>(GetLastError());
    return WithoutThrowing([&] {
        return Retrying(
            LoadHiveOperation,
            [&] { return L"File " + std::wstring(hiveFile) + L" into regkey " + m_path + L"\\" + subKey; },
            [&] { return RegLoadKeyW(m_key, subKey, hiveFile); });
    });
}

LONG CRegistryKey::UnloadHive(wchar_t const* subKey)
{
    if (!EnablePrivilege(L"SeRestorePrivilege", true))
        return static_cast<LONG>(GetLastError());
    return WithoutThrowing([&] {
        return Retrying(
            UnloadHiveOperation, [&] { return subKey ? m_path + L"\\" + subKey : m_path; },
            [&] { return RegUnLoadKeyW(m_key, subKey); });
    });
}

} // namespace VtBase
