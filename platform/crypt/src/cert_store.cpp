// System certificate stores over the registry.

#include "platform/cert_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "cert_context_impl.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

using platform::detail::CertContextImpl;
using platform::detail::ImplOf;
using Bytes = std::vector<BYTE>;

constexpr std::uint32_t kStoreMagic = 0x53544F52;

struct Store {
    std::uint32_t magic = kStoreMagic;
    HKEY location = nullptr;
    std::wstring certificates; // the key that holds one sub-key per certificate
    HCRYPTPROV prov = 0;
    bool releaseProv = false;
    bool readOnly = false;
    std::atomic<int> references{1};
};

Store* StoreOf(HCERTSTORE handle)
{
    auto* store = static_cast<Store*>(handle);
    return store && store->magic == kStoreMagic ? store : nullptr;
}

void ReleaseStore(Store* store)
{
    if (store->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (store->prov && store->releaseProv)
            CryptReleaseContext(store->prov, 0);
        store->magic = 0;
        delete store;
    }
}

template <class T>
T Fail(DWORD code, T value)
{
    SetLastError(code);
    return value;
}

void PutU32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

std::uint32_t GetU32(BYTE const* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Bytes Sha1(BYTE const* data, std::size_t size)
{
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(data, size, digest.data());
    return digest;
}

std::wstring Hex(Bytes const& bytes)
{
    static wchar_t const digits[] = L"0123456789ABCDEF";
    std::wstring out;
    for (BYTE b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A zero-terminated UTF-16LE text at an offset of the property; none when it runs off.
std::optional<std::wstring> TextAt(BYTE const* data, std::size_t size, std::uint32_t offset)
{
    if (offset == 0)
        return std::wstring();
    if (offset >= size)
        return std::nullopt;
    for (std::size_t end = offset; end + 1 < size; end += 2) {
        if (data[end] == 0 && data[end + 1] == 0)
            return platform::FromUtf16LeBytes(data + offset, end - offset);
    }
    return std::nullopt;
}

Bytes HashOf(PCCERT_CONTEXT context)
{
    return Sha1(context->pbCertEncoded, context->cbCertEncoded);
}

std::wstring KeyOf(Store const& store, Bytes const& hash)
{
    return store.certificates + L"\\" + Hex(hash);
}

std::optional<platform::SerializedCertificate> ReadEntry(Store const& store, std::wstring const& key)
{
    HKEY entry = nullptr;
    if (RegOpenKeyExW(store.location, key.c_str(), 0, KEY_QUERY_VALUE, &entry) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, size = 0;
    Bytes blob;
    LSTATUS status = RegQueryValueExW(entry, L"Blob", nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        blob.resize(size);
        status = RegQueryValueExW(entry, L"Blob", nullptr, &type, blob.data(), &size);
    }
    RegCloseKey(entry);
    if (status != ERROR_SUCCESS || type != REG_BINARY)
        return std::nullopt;
    return platform::ParseSerializedCertificate(blob.data(), std::min<std::size_t>(size, blob.size()));
}

DWORD WriteEntry(Store const& store, platform::SerializedCertificate const& certificate)
{
    if (store.readOnly)
        return ERROR_ACCESS_DENIED;
    Bytes const hash = Sha1(certificate.encoded.data(), certificate.encoded.size());
    HKEY entry = nullptr;
    LSTATUS status = RegCreateKeyExW(store.location, KeyOf(store, hash).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &entry, nullptr);
    if (status != ERROR_SUCCESS)
        return static_cast<DWORD>(status);
    Bytes const blob = platform::SerializeCertificate(certificate);
    status = RegSetValueExW(entry, L"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(entry);
    return static_cast<DWORD>(status);
}

// A context of the store, with the stored properties.
PCCERT_CONTEXT ContextOf(Store* store, platform::SerializedCertificate const& entry)
{
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          entry.encoded.data(),
                                                          static_cast<DWORD>(entry.encoded.size()));
    if (!context)
        return nullptr;
    CertContextImpl* impl = ImplOf(context);
    impl->properties = entry.properties;
    impl->properties.erase(CERT_SHA1_HASH_PROP_ID);
    store->references.fetch_add(1, std::memory_order_relaxed);
    impl->hCertStore = store;
    return context;
}

platform::SerializedCertificate EntryOf(PCCERT_CONTEXT context)
{
    CertContextImpl* impl = ImplOf(context);
    platform::SerializedCertificate entry;
    {
        std::lock_guard guard(impl->propertyLock);
        entry.properties = impl->properties;
    }
    entry.properties[CERT_SHA1_HASH_PROP_ID] = HashOf(context);
    entry.encoded.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    return entry;
}

std::vector<std::wstring> EntryNames(Store const& store)
{
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(store.location, store.certificates.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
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

bool SameBlob(CRYPT_INTEGER_BLOB const& a, CRYPT_INTEGER_BLOB const& b)
{
    return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool Matches(PCCERT_CONTEXT context, DWORD findType, void const* para)
{
    switch (findType) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH: {
        auto const* wanted = static_cast<CRYPT_HASH_BLOB const*>(para);
        Bytes hash = HashOf(context);
        CRYPT_HASH_BLOB const have{static_cast<DWORD>(hash.size()), hash.data()};
        return wanted && SameBlob(*wanted, have);
    }
    case CERT_FIND_CERT_ID: {
        auto const* id = static_cast<CERT_ID const*>(para);
        if (!id)
            return false;
        if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER)
            return SameBlob(id->IssuerSerialNumber.Issuer, context->pCertInfo->Issuer) &&
                   CertCompareIntegerBlob(&id->IssuerSerialNumber.SerialNumber, &context->pCertInfo->SerialNumber);
        if (id->dwIdChoice == CERT_ID_SHA1_HASH)
            return Matches(context, CERT_FIND_SHA1_HASH, &id->HashId);
        return false;
    }
    default:
        return false;
    }
}

} // namespace

void platform::detail::ReleaseContextStore(void* store)
{
    if (Store* s = StoreOf(store))
        ReleaseStore(s);
}

std::optional<platform::SerializedCertificate> platform::ParseSerializedCertificate(BYTE const* data,
                                                                                    std::size_t size)
{
    SerializedCertificate out;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 12)
            return std::nullopt;
        std::uint32_t const id = GetU32(data + at);
        std::uint32_t const length = GetU32(data + at + 8);
        at += 12;
        if (length > size - at)
            return std::nullopt;
        Bytes value(data + at, data + at + length);
        at += length;
        if (id == CERT_CERT_PROP_ID) {
            // The certificate closes the run.
            if (at != size || value.empty())
                return std::nullopt;
            out.encoded = std::move(value);
            return out;
        }
        out.properties[id] = std::move(value);
    }
    return std::nullopt;
}

std::vector<BYTE> platform::SerializeCertificate(SerializedCertificate const& certificate)
{
    Bytes out;
    auto element = [&out](DWORD id, Bytes const& value) {
        PutU32(out, id);
        PutU32(out, 1);
        PutU32(out, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };
    for (auto const& [id, value] : certificate.properties) {
        if (id != CERT_CERT_PROP_ID)
            element(id, value);
    }
    element(CERT_CERT_PROP_ID, certificate.encoded);
    return out;
}

std::optional<platform::KeyProvInfo> platform::ParseKeyProvInfo(BYTE const* data, std::size_t size)
{
    if (data == nullptr || size < 28)
        return std::nullopt;
    KeyProvInfo info;
    auto container = TextAt(data, size, GetU32(data));
    auto provider = TextAt(data, size, GetU32(data + 4));
    if (!container || !provider)
        return std::nullopt;
    info.container = std::move(*container);
    info.provider = std::move(*provider);
    info.provType = GetU32(data + 8);
    info.flags = GetU32(data + 12);
    info.keySpec = GetU32(data + 24);
    return info;
}

std::vector<BYTE> platform::SerializeKeyProvInfo(KeyProvInfo const& info)
{
    Bytes const container = ToUtf16LeBytes(info.container);
    Bytes const provider = ToUtf16LeBytes(info.provider);
    std::uint32_t const containerAt = 28;
    std::uint32_t const providerAt = containerAt + static_cast<std::uint32_t>(container.size()) + 2;
    Bytes out;
    PutU32(out, containerAt);
    PutU32(out, providerAt);
    PutU32(out, info.provType);
    PutU32(out, info.flags);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, info.keySpec);
    out.insert(out.end(), container.begin(), container.end());
    out.insert(out.end(), 2, 0);
    out.insert(out.end(), provider.begin(), provider.end());
    out.insert(out.end(), 2, 0);
    return out;
}

HCERTSTORE CertOpenStore(char const* provider, DWORD, HCRYPTPROV prov, DWORD flags, void const* para)
{
    if (provider != CERT_STORE_PROV_SYSTEM_W && provider != CERT_STORE_PROV_SYSTEM_REGISTRY_W)
        return Fail<HCERTSTORE>(ERROR_NOT_SUPPORTED, nullptr);
    auto const* name = static_cast<wchar_t const*>(para);
    if (name == nullptr || *name == L'\0' || std::wcschr(name, L'\\') != nullptr)
        return Fail<HCERTSTORE>(ERROR_INVALID_PARAMETER, nullptr);
    DWORD const location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    HKEY root = nullptr;
    std::wstring base;
    if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) {
        root = HKEY_LOCAL_MACHINE;
        base = L"SOFTWARE\\Microsoft\\SystemCertificates\\";
    } else if (location == CERT_SYSTEM_STORE_CURRENT_USER) {
        root = HKEY_CURRENT_USER;
        base = L"Software\\Microsoft\\SystemCertificates\\";
    } else {
        return Fail<HCERTSTORE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    std::wstring const certificates = base + name + L"\\Certificates";
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root, certificates.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND && !(flags & CERT_STORE_OPEN_EXISTING_FLAG) && !(flags & CERT_STORE_READONLY_FLAG))
        status = RegCreateKeyExW(root, certificates.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail<HCERTSTORE>(static_cast<DWORD>(status), nullptr);
    RegCloseKey(key);
    auto* store = new Store;
    store->location = root;
    store->certificates = certificates;
    store->prov = prov;
    store->releaseProv = !(flags & CERT_STORE_NO_CRYPT_RELEASE_FLAG);
    store->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    return store;
}

HCERTSTORE CertDuplicateStore(HCERTSTORE handle)
{
    if (Store* store = StoreOf(handle))
        store->references.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD)
{
    if (handle == nullptr)
        return TRUE;
    Store* store = StoreOf(handle);
    if (!store)
        return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    ReleaseStore(store);
    return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE handle, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added)
{
    Store* store = StoreOf(handle);
    if (!store || !context)
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES)
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    platform::SerializedCertificate entry = EntryOf(context);
    auto const existing = ReadEntry(*store, KeyOf(*store, HashOf(context)));
    if (existing) {
        if (disposition == CERT_STORE_ADD_NEW)
            return Fail<BOOL>(CRYPT_E_EXISTS, FALSE);
        if (disposition == CERT_STORE_ADD_USE_EXISTING) {
            if (added)
                *added = ContextOf(store, *existing);
            return TRUE;
        }
        if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
            for (auto const& [id, value] : existing->properties)
                entry.properties.emplace(id, value);
        }
    }
    if (DWORD const code = WriteEntry(*store, entry))
        return Fail<BOOL>(code, FALSE);
    if (added)
        *added = ContextOf(store, entry);
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE handle, DWORD encoding, BYTE const* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* added)
{
    PCCERT_CONTEXT context = CertCreateCertificateContext(encoding, encoded, length);
    if (!context)
        return FALSE;
    BOOL const ok = CertAddCertificateContextToStore(handle, context, disposition, added);
    DWORD const error = GetLastError();
    CertFreeCertificateContext(context);
    SetLastError(error);
    return ok;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD, DWORD, DWORD findType, void const* para,
                                          PCCERT_CONTEXT previous)
{
    Store* store = StoreOf(handle);
    std::wstring after;
    if (previous) {
        after = Hex(HashOf(previous));
        CertFreeCertificateContext(previous);
    }
    if (!store)
        return Fail<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
    for (std::wstring const& name : EntryNames(*store)) {
        if (!after.empty() && name <= after)
            continue;
        auto const entry = ReadEntry(*store, store->certificates + L"\\" + name);
        if (!entry)
            continue;
        PCCERT_CONTEXT context = ContextOf(store, *entry);
        if (!context)
            continue;
        if (Matches(context, findType, para))
            return context;
        CertFreeCertificateContext(context);
    }
    return Fail<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    return CertFindCertificateInStore(store, 0, 0, CERT_FIND_ANY, nullptr, previous);
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context)
{
    if (!context)
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    Store* store = StoreOf(context->hCertStore);
    DWORD code = ERROR_INVALID_PARAMETER;
    if (store) {
        code = store->readOnly ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                               : static_cast<DWORD>(SHDeleteKeyW(store->location, KeyOf(*store, HashOf(context)).c_str()));
        if (code == ERROR_FILE_NOT_FOUND)
            code = CRYPT_E_NOT_FOUND;
    }
    CertFreeCertificateContext(context);
    return code == ERROR_SUCCESS ? TRUE : Fail<BOOL>(code, FALSE);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* size)
{
    if (!context || !size)
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    Bytes value;
    if (propId == CERT_SHA1_HASH_PROP_ID) {
        value = HashOf(context);
    } else {
        CertContextImpl* impl = ImplOf(context);
        std::lock_guard guard(impl->propertyLock);
        auto const it = impl->properties.find(propId);
        if (it == impl->properties.end())
            return Fail<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
        value = it->second;
    }
    if (propId == CERT_KEY_PROV_INFO_PROP_ID) {
        auto const info = platform::ParseKeyProvInfo(value.data(), value.size());
        if (!info)
            return Fail<BOOL>(CRYPT_E_NOT_FOUND, FALSE);
        std::size_t const needed = sizeof(CRYPT_KEY_PROV_INFO) +
                                   (info->container.size() + info->provider.size() + 2) * sizeof(wchar_t);
        DWORD const given = *size;
        *size = static_cast<DWORD>(needed);
        if (!data)
            return TRUE;
        if (given < needed)
            return Fail<BOOL>(ERROR_MORE_DATA, FALSE);
        auto* out = static_cast<CRYPT_KEY_PROV_INFO*>(data);
        auto* text = reinterpret_cast<wchar_t*>(out + 1);
        *out = CRYPT_KEY_PROV_INFO{};
        out->pwszContainerName = text;
        text = std::wcsncpy(text, info->container.c_str(), info->container.size() + 1) + info->container.size() + 1;
        out->pwszProvName = text;
        std::wcsncpy(text, info->provider.c_str(), info->provider.size() + 1);
        out->dwProvType = info->provType;
        out->dwFlags = info->flags;
        out->dwKeySpec = info->keySpec;
        return TRUE;
    }
    DWORD const given = *size;
    *size = static_cast<DWORD>(value.size());
    if (!data)
        return TRUE;
    if (given < value.size())
        return Fail<BOOL>(ERROR_MORE_DATA, FALSE);
    std::memcpy(data, value.data(), value.size());
    return TRUE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD, void const* data)
{
    if (!context || propId == 0 || propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_CERT_PROP_ID)
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    std::optional<Bytes> value;
    if (data && propId == CERT_KEY_PROV_INFO_PROP_ID) {
        auto const* info = static_cast<CRYPT_KEY_PROV_INFO const*>(data);
        value = platform::SerializeKeyProvInfo({info->pwszContainerName ? info->pwszContainerName : L"",
                                                info->pwszProvName ? info->pwszProvName : L"", info->dwProvType,
                                                info->dwFlags, info->dwKeySpec});
    } else if (data) {
        auto const* blob = static_cast<CRYPT_DATA_BLOB const*>(data);
        value = Bytes(blob->pbData, blob->pbData + blob->cbData);
    }
    CertContextImpl* impl = ImplOf(context);
    {
        std::lock_guard guard(impl->propertyLock);
        if (value)
            impl->properties[propId] = *value;
        else
            impl->properties.erase(propId);
    }
    if (Store* store = StoreOf(context->hCertStore)) {
        if (DWORD const code = WriteEntry(*store, EntryOf(context)))
            return Fail<BOOL>(code, FALSE);
    }
    return TRUE;
}
