// The SSL configuration of the HTTP Server API over the registry.

#include "platform/httpapi.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

using Bytes = std::vector<BYTE>;

wchar_t const kBindings[] = L"SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\SslBindingInfo";
// Applied when a binding is set and again when it is read, so a hash that
// HttpSetServiceConfiguration accepts is not refused for its length by ReadSslBinding.
constexpr std::size_t kMaxHash = 64;

// Counters rather than flags, so repeated initialisations need as many terminations; both are read
// and changed under lock.
struct InitState {
    std::mutex lock;
    int config = 0;
    int server = 0;
};

InitState& Init()
{
    // Never deleted, so a call made while the process's statics are being destroyed still finds a
    // live mutex.
    static auto* state = new InitState;
    return *state;
}

bool ConfigInitialized()
{
    InitState& s = Init();
    std::lock_guard guard(s.lock);
    return s.config > 0;
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// Copied by memcpy because SOCKADDR is only 2-byte aligned while SOCKADDR_IN holds a 4-byte
// address; both are 16 bytes long. Null or another family gives none, which the callers turn into
// ERROR_INVALID_PARAMETER.
std::optional<SOCKADDR_IN> EndpointOf(SOCKADDR const* address)
{
    if (address == nullptr || address->sa_family != 2)
        return std::nullopt;
    SOCKADDR_IN in{};
    std::memcpy(&in, address, sizeof in);
    return in;
}

std::wstring KeyName(SOCKADDR_IN const& endpoint)
{
    auto const* a = reinterpret_cast<BYTE const*>(&endpoint.sin_addr);
    auto const* p = reinterpret_cast<BYTE const*>(&endpoint.sin_port);
    unsigned const port = static_cast<unsigned>(p[0]) << 8 | p[1];
    return std::to_wstring(a[0]) + L"." + std::to_wstring(a[1]) + L"." + std::to_wstring(a[2]) + L"." +
           std::to_wstring(a[3]) + L":" + std::to_wstring(port);
}

std::map<std::wstring, platform::RegistryValue> ReadValues(HKEY key)
{
    std::map<std::wstring, platform::RegistryValue> values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        platform::RegistryValue value;
        value.type = type;
        value.data.resize(size);
        // The first call, made for type and size only, replaced the capacity with the name's
        // length, so it has to be set again before the call that fetches the data.
        nameLength = 256;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, value.data.data(), &size) != ERROR_SUCCESS)
            break;
        value.data.resize(size);
        values[Lower(std::wstring(name, nameLength))] = std::move(value);
    }
    return values;
}

// None means either that the key cannot be opened or that its values are not a valid binding;
// callers cannot tell the two apart. The key is closed before decoding, which works on the copied
// values alone.
std::optional<platform::SslBinding> ReadBinding(std::wstring const& keyName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kBindings) + L"\\" + keyName).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    auto const values = ReadValues(key);
    RegCloseKey(key);
    return platform::ReadSslBinding(values);
}

// REG_SZ data carries its terminator: "MY" becomes 4D 00 59 00 00 00, six bytes.
Bytes TextBytes(std::wstring const& text)
{
    Bytes bytes = platform::ToUtf16LeBytes(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

LSTATUS WriteBinding(HKEY key, platform::SslBinding const& b)
{
    auto dword = [key](wchar_t const* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
    };
    auto text = [key](wchar_t const* name, std::wstring const& value) {
        Bytes const bytes = TextBytes(value);
        return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    };
    BYTE guid[16];
    std::memcpy(guid, &b.appId, sizeof guid);
    LSTATUS status = RegSetValueExW(key, L"SslCertHash", 0, REG_BINARY, b.hash.data(), static_cast<DWORD>(b.hash.size()));
    // The braced list is evaluated in full before the loop starts, so each of these values is
    // written even if an earlier write failed; the loop only keeps the first failure.
    for (LSTATUS next : {text(L"SslCertStoreName", b.storeName), RegSetValueExW(key, L"AppId", 0, REG_BINARY, guid, 16),
                         dword(L"DefaultFlags", b.flags), dword(L"DefaultSslCertCheckMode", b.certCheckMode),
                         dword(L"DefaultSslRevocationFreshnessTime", b.revocationFreshnessTime),
                         dword(L"DefaultSslRevocationUrlRetrievalTimeout", b.revocationUrlRetrievalTimeout)})
        status = status != ERROR_SUCCESS ? status : next;
    // Written only when given, so that reading back yields none rather than an empty text.
    if (b.ctlIdentifier && status == ERROR_SUCCESS)
        status = text(L"DefaultSslCtlIdentifier", *b.ctlIdentifier);
    if (b.ctlStoreName && status == ERROR_SUCCESS)
        status = text(L"DefaultSslCtlStoreName", *b.ctlStoreName);
    return status;
}

std::wstring TextOf(wchar_t const* text)
{
    return text ? std::wstring(text) : std::wstring();
}

std::vector<std::wstring> BindingNames()
{
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBindings, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end());
    return names;
}

// Rounds up to a multiple of wchar_t's alignment; the mask works because an alignment is a power
// of two. With 4, 125 becomes 128 and 124 stays.
std::size_t Align(std::size_t n)
{
    return (n + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1);
}

// The answer's layout: the record, the address, the hash, then the texts.
ULONG Answer(SOCKADDR_IN const& endpoint, platform::SslBinding const& b, void* output, ULONG outputLength,
             ULONG* returnLength)
{
    // With a 20-byte hash, store "MY", no CTL texts and a 4-byte wchar_t: address at 88, hash at
    // 104, store name at 124, end at 136. One Align is enough, since after storeAt only whole
    // characters are added. An absent text takes no room, a present one its length plus the
    // terminator.
    std::size_t const addressAt = sizeof(HTTP_SERVICE_CONFIG_SSL_SET);
    std::size_t const hashAt = addressAt + sizeof(SOCKADDR_IN);
    std::size_t const storeAt = Align(hashAt + b.hash.size());
    std::size_t const ctlAt = storeAt + (b.storeName.size() + 1) * sizeof(wchar_t);
    std::size_t const ctlStoreAt = ctlAt + (b.ctlIdentifier ? b.ctlIdentifier->size() + 1 : 0) * sizeof(wchar_t);
    std::size_t const needed = ctlStoreAt + (b.ctlStoreName ? b.ctlStoreName->size() + 1 : 0) * sizeof(wchar_t);
    // Set before the size check, so a caller can ask with a null output, allocate and call again.
    if (returnLength)
        *returnLength = static_cast<ULONG>(needed);
    if (output == nullptr || outputLength < needed)
        return ERROR_INSUFFICIENT_BUFFER;
    auto* base = static_cast<BYTE*>(output);
    auto* set = static_cast<HTTP_SERVICE_CONFIG_SSL_SET*>(output);
    std::memset(base, 0, needed);
    std::memcpy(base + addressAt, &endpoint, sizeof endpoint);
    std::memcpy(base + hashAt, b.hash.data(), b.hash.size());
    auto copyText = [base](std::size_t at, std::wstring const& text) {
        auto* out = reinterpret_cast<wchar_t*>(base + at);
        std::wmemcpy(out, text.c_str(), text.size() + 1);
        return out;
    };
    // The pointers lead into output itself, so the answer holds only as long as the buffer stays
    // where it is; a byte copy of it would still point to the original.
    set->KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(base + addressAt);
    set->ParamDesc.SslHashLength = static_cast<ULONG>(b.hash.size());
    set->ParamDesc.pSslHash = base + hashAt;
    set->ParamDesc.AppId = b.appId;
    set->ParamDesc.pSslCertStoreName = copyText(storeAt, b.storeName);
    set->ParamDesc.DefaultCertCheckMode = b.certCheckMode;
    set->ParamDesc.DefaultRevocationFreshnessTime = b.revocationFreshnessTime;
    set->ParamDesc.DefaultRevocationUrlRetrievalTimeout = b.revocationUrlRetrievalTimeout;
    set->ParamDesc.pDefaultSslCtlIdentifier = b.ctlIdentifier ? copyText(ctlAt, *b.ctlIdentifier) : nullptr;
    set->ParamDesc.pDefaultSslCtlStoreName = b.ctlStoreName ? copyText(ctlStoreAt, *b.ctlStoreName) : nullptr;
    set->ParamDesc.DefaultFlags = b.flags;
    return ERROR_SUCCESS;
}

using platform::ExportAddress;

// The initialiser does the work, registering the functions by name when the program's statics are
// set up; the bool only gives it a place to run.
[[maybe_unused]] bool const g_registered = platform::RegisterBuiltinModule(
    L"Httpapi.dll", {{"HttpInitialize", ExportAddress(&HttpInitialize)},
                     {"HttpTerminate", ExportAddress(&HttpTerminate)},
                     {"HttpSetServiceConfiguration", ExportAddress(&HttpSetServiceConfiguration)},
                     {"HttpDeleteServiceConfiguration", ExportAddress(&HttpDeleteServiceConfiguration)},
                     {"HttpQueryServiceConfiguration", ExportAddress(&HttpQueryServiceConfiguration)}});

} // namespace

// The keys of values must already be in lower case, as ReadValues makes them; only the name looked
// up is folded here. Absent values other than the hash take defaults, while one of the wrong type
// or size rejects the whole record.
std::optional<platform::SslBinding> platform::ReadSslBinding(std::map<std::wstring, RegistryValue> const& values)
{
    auto find = [&values](wchar_t const* name) -> RegistryValue const* {
        auto const it = values.find(Lower(name));
        return it == values.end() ? nullptr : &it->second;
    };
    // Shared by the two readers below: they note a bad value here and return a placeholder, and
    // the test before the final return turns that into none.
    bool ok = true;
    auto dword = [&](wchar_t const* name) -> DWORD {
        RegistryValue const* v = find(name);
        if (!v)
            return 0;
        if (v->type != REG_DWORD || v->data.size() != 4) {
            ok = false;
            return 0;
        }
        return static_cast<DWORD>(v->data[0]) | static_cast<DWORD>(v->data[1]) << 8 |
               static_cast<DWORD>(v->data[2]) << 16 | static_cast<DWORD>(v->data[3]) << 24;
    };
    auto text = [&](wchar_t const* name) -> std::optional<std::wstring> {
        RegistryValue const* v = find(name);
        if (!v)
            return std::nullopt;
        if (v->type != REG_SZ) {
            ok = false;
            return std::nullopt;
        }
        std::wstring t = FromUtf16LeBytes(v->data.data(), v->data.size());
        // Cuts at the first zero character, which drops the stored terminator; text stored without
        // one stays whole.
        t.resize(std::wcslen(t.c_str()));
        return t;
    };
    RegistryValue const* hash = find(L"SslCertHash");
    if (!hash || hash->type != REG_BINARY || hash->data.empty() || hash->data.size() > kMaxHash)
        return std::nullopt;
    SslBinding b;
    b.hash = hash->data;
    // An empty name keeps the default "MY". A wrong type also arrives here as none, but ok has
    // already been cleared by then.
    if (auto store = text(L"SslCertStoreName"); store && !store->empty())
        b.storeName = *store;
    if (RegistryValue const* app = find(L"AppId")) {
        if (app->type != REG_BINARY || app->data.size() != 16)
            return std::nullopt;
        std::memcpy(&b.appId, app->data.data(), 16);
    }
    b.flags = dword(L"DefaultFlags");
    b.certCheckMode = dword(L"DefaultSslCertCheckMode");
    b.revocationFreshnessTime = dword(L"DefaultSslRevocationFreshnessTime");
    b.revocationUrlRetrievalTimeout = dword(L"DefaultSslRevocationUrlRetrievalTimeout");
    b.ctlIdentifier = text(L"DefaultSslCtlIdentifier");
    b.ctlStoreName = text(L"DefaultSslCtlStoreName");
    if (!ok)
        return std::nullopt;
    return b;
}

std::optional<SOCKADDR_IN> platform::ParseSslBindingKey(std::wstring const& name)
{
    unsigned parts[5] = {};
    int part = 0;
    std::size_t digits = 0;
    for (wchar_t c : name) {
        if (c >= L'0' && c <= L'9') {
            // Five digits hold the largest port, 65535, and keep the number at 99999 or less, so
            // it cannot overflow before the range checks.
            if (++digits > 5)
                return std::nullopt;
            parts[part] = parts[part] * 10 + static_cast<unsigned>(c - L'0');
        } else if ((c == L'.' && part < 3) || (c == L':' && part == 3)) {
            if (digits == 0)
                return std::nullopt;
            ++part;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    if (part != 4 || digits == 0 || parts[4] > 65535)
        return std::nullopt;
    SOCKADDR_IN in{};
    in.sin_family = 2;
    auto* a = reinterpret_cast<BYTE*>(&in.sin_addr);
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255)
            return std::nullopt;
        a[i] = static_cast<BYTE>(parts[i]);
    }
    auto* p = reinterpret_cast<BYTE*>(&in.sin_port);
    p[0] = static_cast<BYTE>(parts[4] >> 8);
    p[1] = static_cast<BYTE>(parts[4]);
    return in;
}

std::optional<platform::SslBinding> platform::FindSslBinding(SOCKADDR_IN const& endpoint)
{
    return ReadBinding(KeyName(endpoint));
}

ULONG HttpInitialize(HTTPAPI_VERSION version, ULONG flags, void* reserved)
{
    bool const known = (version.HttpApiMajorVersion == 1 || version.HttpApiMajorVersion == 2) &&
                       version.HttpApiMinorVersion == 0;
    if (!known || reserved != nullptr || flags == 0 || (flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
        return ERROR_INVALID_PARAMETER;
    InitState& s = Init();
    std::lock_guard guard(s.lock);
    s.config += (flags & HTTP_INITIALIZE_CONFIG) ? 1 : 0;
    s.server += (flags & HTTP_INITIALIZE_SERVER) ? 1 : 0;
    return ERROR_SUCCESS;
}

ULONG HttpTerminate(ULONG flags, void* reserved)
{
    if (reserved != nullptr || flags == 0 || (flags & ~(HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG)))
        return ERROR_INVALID_PARAMETER;
    InitState& s = Init();
    std::lock_guard guard(s.lock);
    // Both counters are checked before either is changed: with config 1 and server 0, a call with
    // both flags fails and leaves config at 1.
    if (((flags & HTTP_INITIALIZE_CONFIG) && s.config == 0) || ((flags & HTTP_INITIALIZE_SERVER) && s.server == 0))
        return ERROR_INVALID_PARAMETER;
    s.config -= (flags & HTTP_INITIALIZE_CONFIG) ? 1 : 0;
    s.server -= (flags & HTTP_INITIALIZE_SERVER) ? 1 : 0;
    return ERROR_SUCCESS;
}

ULONG HttpSetServiceConfiguration(HANDLE service, HTTP_SERVICE_CONFIG_ID id, void* config, ULONG length,
                                  OVERLAPPED* overlapped)
{
    // These arguments are checked before the initialisation, the address and hash after it, so
    // without HttpInitialize a null config gives ERROR_INVALID_PARAMETER but a bad address
    // ERROR_INVALID_HANDLE.
    if (service != nullptr || overlapped != nullptr || id != HttpServiceConfigSSLCertInfo || config == nullptr ||
        length < sizeof(HTTP_SERVICE_CONFIG_SSL_SET))
        return ERROR_INVALID_PARAMETER;
    if (!ConfigInitialized())
        return ERROR_INVALID_HANDLE;
    auto const* set = static_cast<HTTP_SERVICE_CONFIG_SSL_SET const*>(config);
    auto const endpoint = EndpointOf(set->KeyDesc.pIpPort);
    HTTP_SERVICE_CONFIG_SSL_PARAM const& p = set->ParamDesc;
    if (!endpoint || p.pSslHash == nullptr || p.SslHashLength == 0 || p.SslHashLength > kMaxHash)
        return ERROR_INVALID_PARAMETER;
    platform::SslBinding b;
    auto const* hash = static_cast<BYTE const*>(p.pSslHash);
    b.hash.assign(hash, hash + p.SslHashLength);
    if (p.pSslCertStoreName && *p.pSslCertStoreName)
        b.storeName = p.pSslCertStoreName;
    b.appId = p.AppId;
    b.flags = p.DefaultFlags;
    b.certCheckMode = p.DefaultCertCheckMode;
    b.revocationFreshnessTime = p.DefaultRevocationFreshnessTime;
    b.revocationUrlRetrievalTimeout = p.DefaultRevocationUrlRetrievalTimeout;
    if (p.pDefaultSslCtlIdentifier)
        b.ctlIdentifier = TextOf(p.pDefaultSslCtlIdentifier);
    if (p.pDefaultSslCtlStoreName)
        b.ctlStoreName = TextOf(p.pDefaultSslCtlStoreName);

    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creating the key is also the test for an existing binding: the disposition tells whether it
    // was there. Any key of that name counts, and its values are left untouched, so changing a
    // binding means deleting it first.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kBindings) + L"\\" + KeyName(*endpoint)).c_str(),
                                     0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS)
        return static_cast<ULONG>(status);
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        return ERROR_ALREADY_EXISTS;
    }
    status = WriteBinding(key, b);
    RegCloseKey(key);
    return static_cast<ULONG>(status);
}

ULONG HttpDeleteServiceConfiguration(HANDLE service, HTTP_SERVICE_CONFIG_ID id, void* config, ULONG length,
                                     OVERLAPPED* overlapped)
{
    if (service != nullptr || overlapped != nullptr || id != HttpServiceConfigSSLCertInfo || config == nullptr ||
        length < sizeof(HTTP_SERVICE_CONFIG_SSL_SET))
        return ERROR_INVALID_PARAMETER;
    if (!ConfigInitialized())
        return ERROR_INVALID_HANDLE;
    auto const endpoint = EndpointOf(static_cast<HTTP_SERVICE_CONFIG_SSL_SET const*>(config)->KeyDesc.pIpPort);
    if (!endpoint)
        return ERROR_INVALID_PARAMETER;
    HKEY parent = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBindings, 0, KEY_ALL_ACCESS, &parent);
    if (status != ERROR_SUCCESS)
        return ERROR_FILE_NOT_FOUND;
    status = SHDeleteKeyW(parent, KeyName(*endpoint).c_str());
    RegCloseKey(parent);
    return static_cast<ULONG>(status);
}

ULONG HttpQueryServiceConfiguration(HANDLE service, HTTP_SERVICE_CONFIG_ID id, void* input, ULONG inputLength,
                                    void* output, ULONG outputLength, ULONG* returnLength, OVERLAPPED* overlapped)
{
    if (service != nullptr || overlapped != nullptr || id != HttpServiceConfigSSLCertInfo || input == nullptr ||
        inputLength < sizeof(HTTP_SERVICE_CONFIG_SSL_QUERY))
        return ERROR_INVALID_PARAMETER;
    if (!ConfigInitialized())
        return ERROR_INVALID_HANDLE;
    auto const* query = static_cast<HTTP_SERVICE_CONFIG_SSL_QUERY const*>(input);
    if (query->QueryDesc == HttpServiceConfigQueryExact) {
        auto const endpoint = EndpointOf(query->KeyDesc.pIpPort);
        if (!endpoint)
            return ERROR_INVALID_PARAMETER;
        auto const binding = ReadBinding(KeyName(*endpoint));
        if (!binding)
            return ERROR_FILE_NOT_FOUND;
        return Answer(*endpoint, *binding, output, outputLength, returnLength);
    }
    if (query->QueryDesc != HttpServiceConfigQueryNext)
        return ERROR_INVALID_PARAMETER;
    DWORD index = 0;
    for (std::wstring const& name : BindingNames()) {
        auto const endpoint = platform::ParseSslBindingKey(name);
        // Reads by the name found, not by KeyName, since the parser also accepts spellings with
        // leading zeros.
        auto const binding = endpoint ? ReadBinding(name) : std::nullopt;
        if (!binding)
            continue;
        if (index++ == query->dwToken)
            return Answer(*endpoint, *binding, output, outputLength, returnLength);
    }
    return ERROR_NO_MORE_ITEMS;
}
