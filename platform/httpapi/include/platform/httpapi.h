#pragma once
// The HTTP Server API's SSL configuration ("Httpapi.dll"): the certificate
// bound to an IPv4 endpoint, kept as Windows keeps it in the registry,
//
//   HKLM\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslBindingInfo\<ip:port>
//     SslCertHash                              REG_BINARY  the certificate's SHA-1
//     SslCertStoreName                         REG_SZ      "MY" unless named
//     AppId                                    REG_BINARY  16 bytes
//     DefaultFlags, DefaultSslCertCheckMode,
//     DefaultSslRevocationFreshnessTime,
//     DefaultSslRevocationUrlRetrievalTimeout  REG_DWORD
//     DefaultSslCtlIdentifier, DefaultSslCtlStoreName  REG_SZ, when given
//
// so that every process of the machine (the web server among them) sees a
// binding as soon as it is set. The configuration calls need an
// HttpInitialize(HTTP_INITIALIZE_CONFIG) of the process in force
// (ERROR_INVALID_HANDLE otherwise); only HttpServiceConfigSSLCertInfo is kept
// (ERROR_INVALID_PARAMETER for the others, and for an address that is not
// IPv4). Results are Win32 codes: setting a bound endpoint gives
// ERROR_ALREADY_EXISTS, deleting or asking for an unbound one
// ERROR_FILE_NOT_FOUND, a query with a small buffer ERROR_INSUFFICIENT_BUFFER
// with the length needed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/types.h"

struct OVERLAPPED;

struct HTTPAPI_VERSION {
    USHORT HttpApiMajorVersion;
    USHORT HttpApiMinorVersion;
};
inline constexpr HTTPAPI_VERSION HTTPAPI_VERSION_1{1, 0};
inline constexpr HTTPAPI_VERSION HTTPAPI_VERSION_2{2, 0};

inline constexpr ULONG HTTP_INITIALIZE_SERVER = 0x00000001;
inline constexpr ULONG HTTP_INITIALIZE_CONFIG = 0x00000002;

enum HTTP_SERVICE_CONFIG_ID : int {
    HttpServiceConfigIPListenList = 0,
    HttpServiceConfigSSLCertInfo = 1,
    HttpServiceConfigUrlAclInfo = 2,
};

enum HTTP_SERVICE_CONFIG_QUERY_TYPE : int {
    HttpServiceConfigQueryExact = 0,
    HttpServiceConfigQueryNext = 1,
};

// An IPv4 socket address as Windows lays it out (family 2, port and address
// in network byte order).
struct SOCKADDR {
    USHORT sa_family;
    char sa_data[14];
};
struct SOCKADDR_IN {
    SHORT sin_family;
    USHORT sin_port;
    std::uint32_t sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);

struct HTTP_SERVICE_CONFIG_SSL_KEY {
    SOCKADDR* pIpPort;
};

struct HTTP_SERVICE_CONFIG_SSL_PARAM {
    ULONG SslHashLength;
    void* pSslHash;
    GUID AppId;
    wchar_t* pSslCertStoreName;
    DWORD DefaultCertCheckMode;
    DWORD DefaultRevocationFreshnessTime;
    DWORD DefaultRevocationUrlRetrievalTimeout;
    wchar_t* pDefaultSslCtlIdentifier;
    wchar_t* pDefaultSslCtlStoreName;
    DWORD DefaultFlags;
};

struct HTTP_SERVICE_CONFIG_SSL_SET {
    HTTP_SERVICE_CONFIG_SSL_KEY KeyDesc;
    HTTP_SERVICE_CONFIG_SSL_PARAM ParamDesc;
};
static_assert(sizeof(HTTP_SERVICE_CONFIG_SSL_SET) == 88);

struct HTTP_SERVICE_CONFIG_SSL_QUERY {
    HTTP_SERVICE_CONFIG_QUERY_TYPE QueryDesc;
    HTTP_SERVICE_CONFIG_SSL_KEY KeyDesc;
    DWORD dwToken;
};
static_assert(sizeof(HTTP_SERVICE_CONFIG_SSL_QUERY) == 24);

ULONG HttpInitialize(HTTPAPI_VERSION version, ULONG flags, void* reserved);
ULONG HttpTerminate(ULONG flags, void* reserved);
ULONG HttpSetServiceConfiguration(HANDLE service, HTTP_SERVICE_CONFIG_ID id, void* config, ULONG length,
                                  OVERLAPPED* overlapped);
// Only the key of the record counts.
ULONG HttpDeleteServiceConfiguration(HANDLE service, HTTP_SERVICE_CONFIG_ID id, void* config, ULONG length,
                                     OVERLAPPED* overlapped);
// The answer is an HTTP_SERVICE_CONFIG_SSL_SET followed by what it points to.
// HttpServiceConfigQueryNext walks the bindings by their key names' order,
// dwToken counting from 0; past the last: ERROR_NO_MORE_ITEMS.
ULONG HttpQueryServiceConfiguration(HANDLE service, HTTP_SERVICE_CONFIG_ID id, void* input, ULONG inputLength,
                                    void* output, ULONG outputLength, ULONG* returnLength, OVERLAPPED* overlapped);

namespace platform {

// One stored binding.
struct SslBinding {
    std::vector<BYTE> hash;
    std::wstring storeName = L"MY";
    GUID appId{};
    DWORD flags = 0;
    DWORD certCheckMode = 0;
    DWORD revocationFreshnessTime = 0;
    DWORD revocationUrlRetrievalTimeout = 0;
    std::optional<std::wstring> ctlIdentifier, ctlStoreName;
};

struct RegistryValue {
    DWORD type = 0;
    std::vector<BYTE> data;
};

// The reader of a binding's stored values (by name, without regard to case);
// none when the hash is missing, empty or longer than 64 bytes, or a value
// has the wrong type.
std::optional<SslBinding> ReadSslBinding(std::map<std::wstring, RegistryValue> const& values);
// "a.b.c.d:port" of a key name; none for any other text.
std::optional<SOCKADDR_IN> ParseSslBindingKey(std::wstring const& name);
// The binding of an endpoint, read straight from the registry; the web
// server asks this for every new connection.
std::optional<SslBinding> FindSslBinding(SOCKADDR_IN const& endpoint);

} // namespace platform
