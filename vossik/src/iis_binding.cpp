// The server certificate's binding to the product site's HTTPS endpoint
// through the HTTP Server API, and the lookup of the bound certificate.

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "encoding_type.h"
#include "library.h"
#include "platform/cert_store.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/httpapi.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/os_version.h"
#include "vossik/vossik.h"

namespace vossik {

namespace {

using InitializeFn = ULONG (*)(HTTPAPI_VERSION, ULONG, void*);
using TerminateFn = ULONG (*)(ULONG, void*);
using ConfigFn = ULONG (*)(HANDLE, HTTP_SERVICE_CONFIG_ID, void*, ULONG, OVERLAPPED*);
using QueryFn = ULONG (*)(HANDLE, HTTP_SERVICE_CONFIG_ID, void*, ULONG, void*, ULONG, ULONG*, OVERLAPPED*);

// The HTTP Server API for one operation: loaded by name, unloaded at the end.
class HttpApi {
public:
    explicit HttpApi(char const* operation)
    {
        m_module = LoadLibraryW(L"Httpapi.dll");
        if (!m_module) {
            m_error = GetLastError();
            m_step = Step::Load;
            return;
        }
        m_initialize = reinterpret_cast<InitializeFn>(GetProcAddress(m_module, "HttpInitialize"));
        m_terminate = reinterpret_cast<TerminateFn>(GetProcAddress(m_module, "HttpTerminate"));
        m_operation = reinterpret_cast<void*>(GetProcAddress(m_module, operation));
        if (!m_initialize || !m_terminate || !m_operation) {
            m_error = GetLastError();
            m_step = Step::Entry;
        }
    }
    ~HttpApi()
    {
        if (m_initialized)
            m_terminate(HTTP_INITIALIZE_CONFIG, nullptr);
        if (m_module)
            FreeLibrary(m_module);
    }
    HttpApi(HttpApi const&) = delete;
    HttpApi& operator=(HttpApi const&) = delete;

    enum class Step { None, Load, Entry };
    Step Failed() const { return m_step; }
    DWORD Error() const { return m_error; }
    DWORD Initialize()
    {
        ULONG const result = m_initialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr);
        m_initialized = result == 0;
        return result;
    }
    template <class F>
    F Entry() const
    {
        return reinterpret_cast<F>(m_operation);
    }

private:
    HMODULE m_module = nullptr;
    InitializeFn m_initialize = nullptr;
    TerminateFn m_terminate = nullptr;
    void* m_operation = nullptr;
    bool m_initialized = false;
    Step m_step = Step::None;
    DWORD m_error = 0;
};

bool IsIIS70System()
{
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 0;
    version.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

DWORD FillAddress(SOCKADDR_IN* endpoint)
{
    Trace().Trace(kInfo, L"FillAddress IN");
    std::wstring address;
    USHORT port = 0;
    DWORD const status = GetVtssAddress(&address, &port);
    if (status != 0) {
        Trace().Trace(kWarning, L"FillAddress GetVtssAddress = 0x%X", status);
        return status;
    }
    std::memset(endpoint, 0, sizeof *endpoint);
    endpoint->sin_family = AF_INET;
    endpoint->sin_port = htons(port);
    if (address != L"*") {
        char narrow[64] = {};
        WideCharToMultiByte(CP_ACP, 0, address.c_str(), -1, narrow, sizeof narrow - 1, nullptr, nullptr);
        in_addr_t const value = inet_addr(narrow);
        // A text that is no IPv4 address would bind 255.255.255.255.
        if (value == INADDR_NONE && std::strcmp(narrow, "255.255.255.255") != 0) {
            Trace().Trace(kWarning, L"FillAddress inet_addr = 0x%X", static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            return ERROR_INVALID_PARAMETER;
        }
        std::memcpy(&endpoint->sin_addr, &value, sizeof value);
    }
    Trace().Trace(kInfo, L"FillAddress OUT");
    return 0;
}

DWORD GetCertificateHash(BYTE const* encoded, DWORD length, std::vector<BYTE>* hash)
{
    Trace().Trace(kInfo, L"GetCertificateHash IN");
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, encoded, length);
    if (!context) {
        DWORD const error = GetLastError();
        Trace().Trace(kWarning, L"GetCertificateHash CertCreateCertificateContext = 0x%X", error);
        return error;
    }
    DWORD size = 0;
    DWORD error = 0;
    if (!CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, nullptr, &size)) {
        error = GetLastError();
    } else {
        hash->resize(size);
        if (!CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash->data(), &size))
            error = GetLastError();
    }
    CertFreeCertificateContext(context);
    if (error != 0) {
        Trace().Trace(kWarning, L"GetCertificateHash CertGetCertificateContextProperty = 0x%X", error);
        return error;
    }
    Trace().Trace(kInfo, L"GetCertificateHash return OK");
    return 0;
}

DWORD CertDelFromIIS70()
{
    Trace().Trace(kInfo, L"CertDelFromIIS70 IN");
    HttpApi api("HttpDeleteServiceConfiguration");
    if (api.Failed() != HttpApi::Step::None) {
        Trace().Trace(kWarning, api.Failed() == HttpApi::Step::Load ? L"CertDelFromIIS70 LoadLibrary = 0x%X"
                                                                    : L"CertDelFromIIS70 GetProcAddress = 0x%X",
                      api.Error());
        return api.Error();
    }
    if (DWORD const result = api.Initialize()) {
        Trace().Trace(kWarning, L"CertDelFromIIS70 pLPHttpInitialize = 0x%X", result);
        return result;
    }
    SOCKADDR_IN endpoint{};
    if (DWORD const status = FillAddress(&endpoint)) {
        Trace().Trace(kWarning, L"CertDelFromIIS70 FillAddress = 0x%X", status);
        return status;
    }
    HTTP_SERVICE_CONFIG_SSL_SET entry{};
    entry.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
    ULONG const result =
        api.Entry<ConfigFn>()(nullptr, HttpServiceConfigSSLCertInfo, &entry, sizeof entry, nullptr);
    if (result != 0)
        Trace().Trace(kWarning, L"CertDelFromIIS70 pLPHttpDeleteServiceConfiguration = 0x%X", result);
    Trace().Trace(kInfo, L"CertDelFromIIS70 return = 0x%X", result);
    return result;
}

DWORD CertToIIS70(BYTE const* encoded, DWORD length)
{
    Trace().Trace(kInfo, L"CertToIIS70 IN");
    if (DWORD const status = DeleteBindingsFromAnotherSites()) {
        Trace().Trace(kWarning, L"CertToIIS70 DeleteBindingsFromAnotherSites = 0x%X", status);
        return status;
    }
    std::vector<BYTE> hash;
    if (DWORD const status = GetCertificateHash(encoded, length, &hash)) {
        Trace().Trace(kWarning, L"CertToIIS70 GetCertificateHash = 0x%X", status);
        return status;
    }
    HttpApi api("HttpSetServiceConfiguration");
    if (api.Failed() != HttpApi::Step::None) {
        Trace().Trace(kWarning, api.Failed() == HttpApi::Step::Load ? L"CertToIIS70 LoadLibrary = 0x%X"
                                                                    : L"CertToIIS70 GetProcAddress = 0x%X",
                      api.Error());
        return api.Error();
    }
    if (DWORD const result = api.Initialize()) {
        Trace().Trace(kWarning, L"CertToIIS70 pLPHttpInitialize = 0x%X", result);
        return result;
    }
    SOCKADDR_IN endpoint{};
    if (DWORD const status = FillAddress(&endpoint)) {
        Trace().Trace(kWarning, L"CertToIIS70 FillAddress = 0x%X", status);
        return status;
    }
    wchar_t storeName[] = L"MY";
    HTTP_SERVICE_CONFIG_SSL_SET entry{};
    entry.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
    entry.ParamDesc.SslHashLength = static_cast<ULONG>(hash.size());
    entry.ParamDesc.pSslHash = hash.data();
    entry.ParamDesc.pSslCertStoreName = storeName;
    ConfigFn const set = api.Entry<ConfigFn>();
    ULONG result = set(nullptr, HttpServiceConfigSSLCertInfo, &entry, sizeof entry, nullptr);
    if (result == ERROR_ALREADY_EXISTS) {
        Trace().Trace(kInfo, L"CertToIIS70 pLPHttpSetServiceConfiguration ERROR_ALREADY_EXISTS call CertDelFromIIS70");
        if (DWORD const status = CertDelFromIIS70()) {
            Trace().Trace(kWarning, L"CertToIIS70 CertDelFromIIS70 = 0x%X", status);
            return status;
        }
        result = set(nullptr, HttpServiceConfigSSLCertInfo, &entry, sizeof entry, nullptr);
    }
    if (result != 0) {
        Trace().Trace(kWarning, L"CertToIIS70 pLPHttpSetServiceConfiguration = 0x%X", result);
        return result;
    }
    Trace().Trace(kInfo, L"CertToIIS70 return OK");
    return 0;
}

DWORD FindCertificateByHash(wchar_t const* storeName, BYTE* hash, DWORD hashLength, PCCERT_CONTEXT* certificate)
{
    Trace().Trace(kInfo, L"FindCertificateByHash IN");
    HCRYPTPROV prov = 0;
    wchar_t* rawName = nullptr;
    DWORD status = AllocateCProvNew(&prov, &rawName);
    std::unique_ptr<wchar_t[]> name(rawName);
    if (status != 0) {
        Trace().Trace(kWarning, L"FindCertificateByHash AllocateCProvNew = 0x%X", status);
        return status;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, prov, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                     storeName);
    status = store ? 0 : GetLastError();
    // The lookup never keeps a key: the container it made goes again, also
    // when the store cannot be opened.
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, name.get(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                         CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET);
    if (!store) {
        CryptReleaseContext(prov, 0);
        Trace().Trace(kWarning, L"FindCertificateByHash CertOpenStore = 0x%X", status);
        return status;
    }
    CRYPT_HASH_BLOB wanted{hashLength, hash};
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr);
    if (!found) {
        status = GetLastError();
        CertCloseStore(store, 0);
        Trace().Trace(kWarning, L"FindCertificateByHash CertFindCertificateInStore = 0x%X", status);
        return status;
    }
    // The context keeps the store open until the caller frees it.
    CertCloseStore(store, 0);
    *certificate = found;
    Trace().Trace(kInfo, L"FindCertificateByHash OK");
    return 0;
}

DWORD FindIISCertificate70(PCCERT_CONTEXT* certificate)
{
    Trace().Trace(kInfo, L"FindIISCertificate70 IN");
    HttpApi api("HttpQueryServiceConfiguration");
    if (api.Failed() != HttpApi::Step::None) {
        Trace().Trace(kWarning, api.Failed() == HttpApi::Step::Load ? L"FindIISCertificate70 LoadLibrary = 0x%X"
                                                                    : L"FindIISCertificate70 GetProcAddress = 0x%X",
                      api.Error());
        return api.Error();
    }
    if (DWORD const result = api.Initialize()) {
        Trace().Trace(kWarning, L"FindIISCertificate70 pLPHttpInitialize = 0x%X", result);
        return result;
    }
    SOCKADDR_IN endpoint{};
    if (DWORD const status = FillAddress(&endpoint)) {
        Trace().Trace(kWarning, L"FindIISCertificate70 FillAddress = 0x%X", status);
        return status;
    }
    HTTP_SERVICE_CONFIG_SSL_QUERY query{};
    query.QueryDesc = HttpServiceConfigQueryExact;
    query.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
    QueryFn const ask = api.Entry<QueryFn>();
    ULONG needed = 0;
    ULONG result = ask(nullptr, HttpServiceConfigSSLCertInfo, &query, sizeof query, nullptr, 0, &needed, nullptr);
    if (result != ERROR_INSUFFICIENT_BUFFER) {
        Trace().Trace(kWarning, L"FindIISCertificate70 first pLPHttpQueryServiceConfiguration = 0x%X", result);
        return result;
    }
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    result = ask(nullptr, HttpServiceConfigSSLCertInfo, &query, sizeof query, buffer.data(), needed, &needed, nullptr);
    if (result != 0) {
        Trace().Trace(kWarning, L"FindIISCertificate70 second pLPHttpQueryServiceConfiguration = 0x%X", result);
        return result;
    }
    auto const* entry = reinterpret_cast<HTTP_SERVICE_CONFIG_SSL_SET const*>(buffer.data());
    DWORD const status = FindCertificateByHash(entry->ParamDesc.pSslCertStoreName,
                                               static_cast<BYTE*>(entry->ParamDesc.pSslHash),
                                               entry->ParamDesc.SslHashLength, certificate);
    if (status != 0) {
        Trace().Trace(kWarning, L"FindIISCertificate70 FindCertificateByHash = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"FindIISCertificate70 FindCertificateByHash OK");
    return 0;
}

} // namespace

DWORD CertToIISNew(BYTE const* encoded, DWORD length)
{
    Trace().Trace(kInfo, L"CertToIISNew IN");
    DWORD const status = IsIIS70System() ? CertToIIS70(encoded, length) : ERROR_OLD_WIN_VERSION;
    Trace().Trace(kInfo, L"CertToIISNew OUT");
    return status;
}

DWORD CertDelFromIIS()
{
    Trace().Trace(kInfo, L"CertDelFromIIS IN");
    DWORD const status = IsIIS70System() ? CertDelFromIIS70() : ERROR_OLD_WIN_VERSION;
    Trace().Trace(kInfo, L"CertDelFromIIS OUT");
    return status;
}

} // namespace vossik

DWORD FindIISCertificateNew(PCCERT_CONTEXT* certificate)
{
    using namespace vossik;
    Trace().Trace(kWarning, L"FindIISCertificateNew IN");
    if (!IsIIS70System())
        return ERROR_OLD_WIN_VERSION;
    DWORD const status = FindIISCertificate70(certificate);
    Trace().Trace(kInfo, L"FindIISCertificateNew OUT");
    return status;
}

DWORD IsCertificateInstall(DWORD* installed)
{
    using namespace vossik;
    Trace().Trace(kInfo, L"IsCertificateInstall IN");
    if (!IsIIS70System())
        return ERROR_OLD_WIN_VERSION;
    Trace().Trace(kInfo, L"IsCertificateInstall70 IN");
    PCCERT_CONTEXT found = nullptr;
    if (FindIISCertificate70(&found) == 0) {
        CertFreeCertificateContext(found);
        *installed = 1;
    }
    Trace().Trace(kInfo, L"IsCertificateInstall70 bRet=%d OUT", static_cast<int>(*installed));
    Trace().Trace(kInfo, L"IsCertificateInstall OUT");
    return 0;
}
