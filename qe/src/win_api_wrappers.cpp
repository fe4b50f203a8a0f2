#include "qe/win_api_wrappers.h"

#include <mutex>
#include <vector>

#include "platform/catch_all.h"
#include "platform/com_call_context.h"
#include "platform/errors.h"
#include "platform/idn.h"
#include "platform/last_error.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

constexpr unsigned int kCallFailedMessage = 2222;

[[noreturn]] void RaiseStatus(LONG status, char const* function)
{
    Guard::ThrowSystemException(static_cast<int>(status), QE_THROW_PLACE(function));
}

[[noreturn]] void RaiseType(DWORD type, char const* function)
{
    std::string const name(function);
    Guard::ThrowInvalidOperationException(std::wstring(name.begin(), name.end()), std::to_wstring(type),
                                          QE_THROW_PLACE(function));
}

} // namespace

RegistryKey::RegistryKey(HKEY root, std::wstring const& path)
{
    LONG const status = RegCreateKeyW(root, path.c_str(), &m_hKey);
    if (status != ERROR_SUCCESS) {
        RaiseStatus(status, "qe::RegistryKey::RegistryKey");
    }
}

RegistryKey::~RegistryKey() { RegCloseKey(m_hKey); }

ULONG RegistryKey::ReadDword(std::wstring const& name) const
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    LONG const status = RegQueryValueExW(m_hKey, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (status != ERROR_SUCCESS) {
        RaiseStatus(status, "qe::RegistryKey::ReadDword");
    }
    if (type != REG_DWORD) {
        RaiseType(type, "qe::RegistryKey::ReadDword");
    }
    return value;
}

std::wstring RegistryKey::ReadString(std::wstring const& name) const
{
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExW(m_hKey, name.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS && status != static_cast<LONG>(ERROR_MORE_DATA)) {
        RaiseStatus(status, "qe::RegistryKey::ReadString");
    }
    if (type != REG_SZ) {
        RaiseType(type, "qe::RegistryKey::ReadString");
    }
    // Room for a terminator the stored text may lack.
    std::vector<BYTE> data(static_cast<std::size_t>(size) + 2, 0);
    DWORD length = size;
    status = RegQueryValueExW(m_hKey, name.c_str(), nullptr, &type, data.data(), &length);
    if (status != ERROR_SUCCESS) {
        RaiseStatus(status, "qe::RegistryKey::ReadString");
    }
    if (type != REG_SZ) {
        RaiseType(type, "qe::RegistryKey::ReadString");
    }
    std::wstring text = platform::FromUtf16LeBytes(data.data(), length);
    if (std::size_t const end = text.find(L'\0'); end != std::wstring::npos) {
        text.resize(end);
    }
    return text;
}

void RegistryKey::WriteDword(std::wstring const& name, ULONG value)
{
    LONG const status =
        RegSetValueExW(m_hKey, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
    if (status != ERROR_SUCCESS) {
        RaiseStatus(status, "qe::RegistryKey::WriteDword");
    }
}

void RegistryKey::WriteString(std::wstring const& name, std::wstring const& text)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    BYTE const none = 0;
    LONG const status = RegSetValueExW(m_hKey, name.c_str(), 0, REG_SZ, bytes.empty() ? &none : bytes.data(),
                                       static_cast<DWORD>(bytes.size()));
    if (status != ERROR_SUCCESS) {
        RaiseStatus(status, "qe::RegistryKey::WriteString");
    }
}

std::list<std::wstring> RegistryKey::GetChildrenKey() const
{
    std::list<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[260] = {};
        LONG const status = RegEnumKeyW(m_hKey, index, name, 260);
        if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
            return names;
        }
        if (status != ERROR_SUCCESS) {
            RaiseStatus(status, "qe::RegistryKey::GetChildrenKey");
        }
        names.emplace_back(name);
    }
}

CCoImpersonationScope::CCoImpersonationScope(bool impersonate)
{
    if (!impersonate) {
        return;
    }
    HRESULT const hr = CoImpersonateClient();
    if (hr != S_OK) {
        Guard::ThrowInvalidOperationException(
            FormatResourceMessage(kCallFailedMessage, L"CoImpersonateClient", static_cast<int>(hr)),
            QE_THROW_PLACE("qe::CCoImpersonationScope::CCoImpersonationScope"));
    }
    m_impersonating = true;
}

CCoImpersonationScope::~CCoImpersonationScope()
{
    if (m_impersonating) {
        CoRevertToSelf();
    }
}

namespace {

constexpr wchar_t kLsaKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Lsa";
constexpr wchar_t kCacheSize[] = L"LsaLookupCacheMaxSize";
constexpr ULONG kDefaultCacheSize = 128;

// The value is the machine's, so scopes of this process share one count: the
// first saves it and switches the cache off, the last puts it back.
struct LsaCacheState {
    std::mutex lock;
    int depth = 0;
    ULONG saved = kDefaultCacheSize;
};

LsaCacheState& CacheState()
{
    static auto* state = new LsaCacheState;
    return *state;
}

} // namespace

LsaCacheFlushScope::LsaCacheFlushScope()
{
    LsaCacheState& state = CacheState();
    std::lock_guard guard(state.lock);
    if (state.depth++ == 0) {
        state.saved = kDefaultCacheSize;
        try {
            state.saved = RegistryKey(HKEY_LOCAL_MACHINE, kLsaKey).ReadDword(kCacheSize);
        } VELIX_CATCH_ALL {
        }
        try {
            RegistryKey(HKEY_LOCAL_MACHINE, kLsaKey).WriteDword(kCacheSize, 0);
        } VELIX_CATCH_ALL {
        }
    }
    m_savedSize = state.saved;
}

LsaCacheFlushScope::~LsaCacheFlushScope()
{
    LsaCacheState& state = CacheState();
    std::lock_guard guard(state.lock);
    if (--state.depth == 0) {
        try {
            RegistryKey(HKEY_LOCAL_MACHINE, kLsaKey).WriteDword(kCacheSize, state.saved);
        } VELIX_CATCH_EVERYTHING {
        }
    }
}

std::wstring IdnToPunycode(std::wstring const& name)
{
    int const length = static_cast<int>(name.size());
    int const needed = IdnToAscii(0, name.c_str(), length, nullptr, 0);
    if (needed == 0) {
        Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE("qe::IdnToPunycode"));
    }
    std::wstring text(static_cast<std::size_t>(needed), L'\0');
    if (IdnToAscii(0, name.c_str(), length, text.data(), needed) == 0) {
        Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE("qe::IdnToPunycode"));
    }
    return text;
}

} // namespace qe
