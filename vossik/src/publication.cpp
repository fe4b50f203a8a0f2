// The server certificate's publication in the directory store: which store
// the server uses (its "ServerConfig.xml"), the store opened through the
// server-objects library, and "ServerCertificate" written on the server's
// object; the synchronisation exports publish the bound certificate again.

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "cert_fields.h"
#include "library.h"
#include "platform/account_lookup.h"
#include "platform/bstr.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/computer_name.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/msxml.h"
#include "platform/registry.h"
#include "platform/scoped_identity.h"
#include "platform/sid.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "qe/sid.h"
#include "qe/trace_service.h"
#include "qe/vt_trace_service.h"
#include "vossik/vossik.h"
#include "yarrick/yarrick.h"

namespace vossik {

namespace {

constexpr wchar_t kInstallDirValue[] = L"VelixServerInstallDir";
constexpr wchar_t kConfigFile[] = L"\\ServerConfig.xml";
// From the document node: the path the configuration names, taken from its root.
constexpr wchar_t kDirectoryService[] = L"/ServerConfiguration/Properties/DirectoryService";
// A configuration file is a few kilobytes; anything far larger is no configuration.
constexpr DWORD kMaxConfigBytes = 4u << 20;
constexpr DWORD kAllContexts = 0x17;
constexpr DWORD kStatusFalse = 1;

struct SidBlockFree {
    void operator()(void* block) const noexcept { LocalFree(block); }
};
using LocalSid = std::unique_ptr<void, SidBlockFree>;

template <class T>
struct ComRelease {
    void operator()(T* object) const noexcept { object->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

std::wstring FromBstr(BSTR text)
{
    return text ? platform::FromUtf16(text, std::char_traits<char16_t>::length(text)) : std::wstring();
}

// The file's bytes as text: UTF-16 with its byte-order mark, else UTF-8 (a
// leading mark skipped). False for a file that cannot be read or decoded.
bool ReadConfigText(std::wstring const& path, std::wstring* text)
{
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::vector<unsigned char> bytes;
    unsigned char chunk[8192];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, chunk, sizeof chunk, &got, nullptr) != FALSE) && got != 0) {
        if (bytes.size() + got > kMaxConfigBytes) {
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    CloseHandle(file);
    if (!ok)
        return false;
    text->clear();
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
        *text = platform::FromUtf16(units.data(), units.size());
        return true;
    }
    std::size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    if (start == bytes.size())
        return true;
    char const* const narrow = reinterpret_cast<char const*>(bytes.data() + start);
    int const size = static_cast<int>(bytes.size() - start);
    int const n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow, size, nullptr, 0);
    if (n <= 0)
        return false;
    text->resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow, size, text->data(), n) == n;
}

// The first element the path selects: S_FALSE (and null) when there is none.
HRESULT SelectSingleElement(MSXML2_VELIX::IXMLDOMDocument* document, std::wstring const& path,
                            ComPtr<MSXML2_VELIX::IXMLDOMElement>* element)
{
    MSXML2_VELIX::IXMLDOMNodeList* rawList = nullptr;
    HRESULT hr = document->selectNodes(path.c_str(), &rawList);
    if (hr != S_OK)
        return hr;
    ComPtr<MSXML2_VELIX::IXMLDOMNodeList> const list(rawList);
    MSXML2_VELIX::IXMLDOMNode* rawNode = nullptr;
    hr = list->get_item(0, &rawNode);
    if (hr != S_OK || !rawNode)
        return hr != S_OK ? hr : kStatusFalse;
    ComPtr<MSXML2_VELIX::IXMLDOMNode> const node(rawNode);
    MSXML2_VELIX::IXMLDOMElement* raw = nullptr;
    hr = node->QueryInterface(MSXML2_VELIX::IID_IXMLDOMElement, reinterpret_cast<void**>(&raw));
    if (FAILED(hr) || !raw)
        return FAILED(hr) ? hr : E_NOINTERFACE;
    element->reset(raw);
    return S_OK;
}

// The text of the directory element's child of that name. The readers below
// take it and trace under their own names.
HRESULT ChildText(MSXML2_VELIX::IXMLDOMDocument* document, wchar_t const* reader, wchar_t const* name,
                  std::wstring* text)
{
    ComPtr<MSXML2_VELIX::IXMLDOMElement> element;
    HRESULT hr = SelectSingleElement(document, std::wstring(L"(") + kDirectoryService + L")[1]/" + name, &element);
    if (hr != S_OK) {
        Trace().Trace(kWarning, L"%s selectSingleNode = 0x%X", reader, static_cast<unsigned>(hr));
        return hr;
    }
    BSTR raw = nullptr;
    hr = element->get_text(&raw);
    if (hr != S_OK) {
        Trace().Trace(kWarning, L"%s get_nodeValue = 0x%X", reader, static_cast<unsigned>(hr));
        return hr;
    }
    *text = FromBstr(raw);
    SysFreeString(raw);
    return S_OK;
}

HRESULT GetTextFromNode(MSXML2_VELIX::IXMLDOMDocument* document, wchar_t const* name, std::wstring* value)
{
    Trace().Trace(kInfo, L"GetTextFromNode IN");
    HRESULT const hr = ChildText(document, L"GetTextFromNode", name, value);
    Trace().Trace(kInfo, L"GetTextFromNode OUT");
    return hr;
}

// The leading decimal digits after blanks and a sign, 0 when there are none;
// a number past the 32-bit range stops at its end.
int LeadingInt(std::wstring const& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
        negative = text[i++] == L'-';
    long long n = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        n = std::min<long long>(n * 10 + (text[i] - L'0'), 1LL << 31);
    n = negative ? -n : n;
    return static_cast<int>(std::max<long long>(std::min<long long>(n, INT32_MAX), INT32_MIN));
}

HRESULT GetIntFromNode(MSXML2_VELIX::IXMLDOMDocument* document, wchar_t const* name, std::uint32_t* value)
{
    Trace().Trace(kInfo, L"GetIntFromNode IN");
    std::wstring text;
    HRESULT const hr = ChildText(document, L"GetIntFromNode", name, &text);
    if (hr == S_OK)
        *value = static_cast<std::uint32_t>(LeadingInt(text));
    Trace().Trace(kInfo, L"GetIntFromNode OUT");
    return hr;
}

// "true" and "false" in any case; any other text leaves the value alone.
HRESULT GetBoolFromNode(MSXML2_VELIX::IXMLDOMDocument* document, wchar_t const* name, bool* value)
{
    Trace().Trace(kInfo, L"GetBoolFromNode IN");
    std::wstring text;
    HRESULT const hr = ChildText(document, L"GetBoolFromNode", name, &text);
    if (hr == S_OK) {
        for (wchar_t& c : text)
            c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
        if (text == L"true")
            *value = true;
        else if (text == L"false")
            *value = false;
    }
    Trace().Trace(kInfo, L"GetBoolFromNode OUT");
    return hr;
}

// A copy of a SID, the computer account's when none is given: a block of
// the local heap.
DWORD GetSidByComputerName(LocalSid* sid)
{
    wchar_t name[128] = {};
    DWORD size = 128;
    if (!GetComputerNameW(name, &size))
        return GetLastError();
    if (name[0] == L'\0')
        return 1;
    std::wstring const account = std::wstring(name) + L"$";
    DWORD sidSize = 0;
    wchar_t domain[1024];
    DWORD domainSize = 1024;
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, domain, &domainSize, &use)) {
        DWORD const error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            Trace().Trace(kWarning, L"GetSidByComputerName LookupAccountName = 0x%X", error);
            return error;
        }
    }
    if (sidSize == 0)
        return ERROR_NONE_MAPPED;
    LocalSid block(LocalAlloc(LPTR, sidSize));
    if (!block)
        return GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    domainSize = 1024;
    if (!LookupAccountNameW(nullptr, account.c_str(), block.get(), &sidSize, domain, &domainSize, &use)) {
        DWORD const error = GetLastError();
        Trace().Trace(kWarning, L"GetSidByComputerName LookupAccountName = 0x%X", error);
        return error;
    }
    *sid = std::move(block);
    return 0;
}

DWORD GetServerSid(LocalSid* sid)
{
    if (*sid)
        return 0;
    DWORD const status = GetSidByComputerName(sid);
    if (status != 0)
        Trace().Trace(kWarning, L"GetServerSid GetSidCurrentComputer = 0x%X", status);
    return status;
}

// The store, as the named user or, when either half of the credentials is
// missing, as this computer's account: half a login is never sent.
std::shared_ptr<Yarrick2::IYarrick> CreateYarrick(wchar_t const* user, wchar_t const* password,
                                                  ServerEnvironment const& environment)
{
    qe::TypeInfo const traceType(typeid(qe::ITraceService));
    // Two first calls at once could both add one; the locator keeps the first.
    if (!ServiceLocator().IsContains(traceType))
        ServiceLocator().Add(traceType, SmartPtr<qe::IService>(new qe::CVtTraceService(L"Vossik")));
    Trace().Trace(kInfo, L"Yarrick2::CreateYarrick LDS");
    Trace().Trace(kInfo, L"Yarrick2::CreateYarrick UseSSL = %d GcPort = %d SdPort = %d Name = %s DomainDN = %s",
                  environment.useSsl ? 1 : 0, static_cast<int>(environment.port),
                  static_cast<int>(environment.localPort), environment.serverName.c_str(),
                  environment.domainDn.c_str());
    Yarrick2::CLdsServer server;
    server.serverName = environment.serverName;
    server.port = environment.port;
    server.sslPort = environment.sslPort;
    server.localPort = environment.localPort;
    server.localSslPort = environment.localSslPort;
    server.useSsl = environment.useSsl;
    // The configuration names the server's own partition; the store prefers
    // it to the machine-wide setting.
    server.domainDn = environment.domainDn;
    if (!user || !password)
        return Yarrick2::CreateServerObjects(server, std::wstring(), qe::SecureBuf<wchar_t>(), false, false);
    // The plain copy is wiped as the protected buffer takes it.
    std::wstring plain(password);
    qe::SecureBuf<wchar_t> const secret(plain);
    return Yarrick2::CreateServerObjects(server, user, secret, false, false);
}

std::wstring ExceptionText(char const* text)
{
    std::wstring out;
    if (!text || !*text)
        return out;
    int const n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return out;
    out.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// COM for the length of one export call.
class PublishComScope {
public:
    PublishComScope() { CoInitialize(nullptr); }
    ~PublishComScope() { CoUninitialize(); }
    PublishComScope(PublishComScope const&) = delete;
    PublishComScope& operator=(PublishComScope const&) = delete;
};

} // namespace

DWORD GetServerInstallPath(std::wstring* directory)
{
    Trace().Trace(kInfo, L"GetServerInstallPath IN");
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key);
    if (status != 0) {
        Trace().Trace(kWarning, L"GetServerInstallPath regKey.Open = 0x%X", static_cast<unsigned>(status));
        return static_cast<DWORD>(status);
    }
    struct Close {
        HKEY key;
        ~Close() { RegCloseKey(key); }
    } close{key};
    DWORD type = 0, size = 0;
    status = RegQueryValueExW(key, kInstallDirValue, nullptr, &type, nullptr, &size);
    if (status == 0 && type != REG_SZ && type != REG_EXPAND_SZ)
        status = ERROR_INVALID_DATA;
    if (status != 0) {
        Trace().Trace(kWarning, L"GetServerInstallPath malloc regKey.QueryStringValue = 0x%X",
                      static_cast<unsigned>(status));
        return static_cast<DWORD>(status);
    }
    std::vector<BYTE> data(size);
    DWORD const expected = type;
    status = RegQueryValueExW(key, kInstallDirValue, nullptr, &type, data.data(), &size);
    if (status == 0 && (type != expected || size % 2 != 0 || (size >= 2 && (data[size - 2] | data[size - 1]) != 0)))
        status = ERROR_INVALID_DATA;
    if (status != 0) {
        Trace().Trace(kWarning, L"GetServerInstallPath regKey.QueryStringValue = 0x%X", static_cast<unsigned>(status));
        return static_cast<DWORD>(status);
    }
    std::u16string units;
    for (DWORD i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    while (!units.empty() && units.back() == u'\0')
        units.pop_back();
    std::wstring value = platform::FromUtf16(units.data(), units.size());
    // An expandable value names its folder through the environment
    // ("%ProgramFiles%\..."): used as it stands, no such folder exists.
    if (type == REG_EXPAND_SZ && !value.empty()) {
        DWORD const needed = ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
        if (needed == 0) {
            status = static_cast<LSTATUS>(GetLastError() != 0 ? GetLastError() : ERROR_INVALID_DATA);
            Trace().Trace(kWarning, L"GetServerInstallPath regKey.QueryStringValue = 0x%X",
                          static_cast<unsigned>(status));
            return static_cast<DWORD>(status);
        }
        std::wstring expanded(needed, L'\0');
        DWORD const written = ExpandEnvironmentStringsW(value.c_str(), expanded.data(), needed);
        expanded.resize(written > 0 && written <= needed ? written - 1 : 0);
        value = std::move(expanded);
    }
    Trace().Trace(kInfo, L"velixServerInstallDir = %s", value.c_str());
    *directory = std::move(value);
    Trace().Trace(kInfo, L"GetServerInstallPath res = 0x%X OUT", 0u);
    return 0;
}

DWORD GetServerEnvironment(ServerEnvironment* environment)
{
    Trace().Trace(kInfo, L"GetServerEnvironment IN");
    std::wstring directory;
    DWORD const found = GetServerInstallPath(&directory);
    if (found != 0) {
        Trace().Trace(kWarning, L"GetServerEnvironment regKey.QueryStringValue = 0x%X", found);
        return 1;
    }
    MSXML2_VELIX::IXMLDOMDocument* rawDocument = nullptr;
    HRESULT hr = platform::CreateMsxmlInstance(MSXML2_VELIX::CLSID_DOMDocument, nullptr, kAllContexts,
                                               MSXML2_VELIX::IID_IXMLDOMDocument,
                                               reinterpret_cast<void**>(&rawDocument));
    if (FAILED(hr) || !rawDocument) {
        hr = FAILED(hr) ? hr : E_NOINTERFACE;
        Trace().Trace(kWarning, L"GetServerEnvironment CoCreateInstance = 0x%X", static_cast<unsigned>(hr));
        return static_cast<DWORD>(hr);
    }
    ComPtr<MSXML2_VELIX::IXMLDOMDocument> const document(rawDocument);

    while (!directory.empty() && directory.back() == L'\\')
        directory.pop_back();
    std::wstring text;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = ReadConfigText(directory + kConfigFile, &text) ? document->loadXML(text.c_str(), &loaded) : kStatusFalse;
    if (hr == S_OK && loaded != VARIANT_TRUE)
        hr = kStatusFalse;
    if (hr != S_OK) {
        Trace().Trace(kWarning, L"GetServerEnvironment loadXML = 0x%X", static_cast<unsigned>(hr));
        return static_cast<DWORD>(hr);
    }

    ComPtr<MSXML2_VELIX::IXMLDOMElement> service;
    hr = SelectSingleElement(document.get(), kDirectoryService, &service);
    if (hr != S_OK) {
        Trace().Trace(kWarning, L"GetServerEnvironment selectSingleNode = 0x%X", static_cast<unsigned>(hr));
        return static_cast<DWORD>(hr);
    }
    VARIANT typeValue;
    VariantInit(&typeValue);
    hr = service->getAttribute(L"type", &typeValue);
    if (hr == S_OK && (typeValue.vt != VT_BSTR || !typeValue.bstrVal))
        hr = kStatusFalse;
    if (hr != S_OK) {
        VariantClear(&typeValue);
        Trace().Trace(kWarning, L"GetServerEnvironment getNamedItem = 0x%X", static_cast<unsigned>(hr));
        return static_cast<DWORD>(hr);
    }
    std::wstring type = FromBstr(typeValue.bstrVal);
    VariantClear(&typeValue);
    for (wchar_t& c : type)
        c = static_cast<wchar_t>(towupper(static_cast<wint_t>(c)));

    DWORD status = 0;
    if (type == L"LDS") {
        Trace().Trace(kInfo, L"GetServerEnvironment LDS");
        environment->kind = 1;
        ServerEnvironment read = *environment;
        read.kind = 1;
        if ((hr = GetTextFromNode(document.get(), L"Name", &read.serverName)) != S_OK) {
            Trace().Trace(kWarning, L"GetServerEnvironment GetTextFromNode Name = 0x%X", static_cast<unsigned>(hr));
            return static_cast<DWORD>(hr);
        }
        if ((hr = GetTextFromNode(document.get(), L"DomainDN", &read.domainDn)) != S_OK) {
            Trace().Trace(kWarning, L"GetServerEnvironment GetTextFromNode DomainDN = 0x%X",
                          static_cast<unsigned>(hr));
            return static_cast<DWORD>(hr);
        }
        if ((hr = GetIntFromNode(document.get(), L"Port", &read.port)) != S_OK) {
            Trace().Trace(kWarning, L"GetServerEnvironment GetIntFromNode Port = 0x%X", static_cast<unsigned>(hr));
            return static_cast<DWORD>(hr);
        }
        if ((hr = GetIntFromNode(document.get(), L"SSLPort", &read.sslPort)) != S_OK) {
            Trace().Trace(kWarning, L"GetServerEnvironment GetIntFromNode SSLPort = 0x%X", static_cast<unsigned>(hr));
            read.sslPort = 0;
        }
        if ((hr = GetIntFromNode(document.get(), L"LocalPort", &read.localPort)) != S_OK) {
            Trace().Trace(kWarning, L"GetServerEnvironment GetIntFromNode LocalPort = 0x%X",
                          static_cast<unsigned>(hr));
            return static_cast<DWORD>(hr);
        }
        if ((hr = GetIntFromNode(document.get(), L"LocalSSLPort", &read.localSslPort)) != S_OK) {
            Trace().Trace(kWarning, L"GetServerEnvironment GetIntFromNode LocalSSLPort = 0x%X",
                          static_cast<unsigned>(hr));
            read.localSslPort = 0;
        }
        if ((hr = GetBoolFromNode(document.get(), L"UseSSLConnection", &read.useSsl)) != S_OK)
            Trace().Trace(kWarning, L"GetServerEnvironment GetBoolFromNode UseSSLConnection = 0x%X",
                          static_cast<unsigned>(hr));
        *environment = std::move(read);
        status = static_cast<DWORD>(hr);
    } else {
        Trace().Trace(kInfo, L"GetServerEnvironment AD");
        environment->kind = 0;
        bool useSsl = environment->useSsl;
        if ((hr = GetBoolFromNode(document.get(), L"UseSSLConnection", &useSsl)) != S_OK)
            Trace().Trace(kWarning, L"GetServerEnvironment GetBoolFromNode UseSSLConnection = 0x%X",
                          static_cast<unsigned>(hr));
        environment->useSsl = useSsl;
        status = static_cast<DWORD>(hr);
    }
    Trace().Trace(kInfo, L"GetServerEnvironment res = 0x%X OUT", status);
    return status;
}

DWORD CertToAD(wchar_t const* user, wchar_t const* password, void* sid, BYTE const* encoded, DWORD length)
{
    // The SID is ours from here on, whichever way this returns.
    LocalSid serverSid(sid);
    Trace().Trace(kInfo, L"CertToAD IN");
    Trace().Trace(kInfo, L"CertToAD dwCertData = %d", static_cast<int>(length));
    if (!encoded && length != 0)
        return ERROR_INVALID_PARAMETER;

    ServerEnvironment environment;
    DWORD status = GetServerEnvironment(&environment);
    if (status != 0) {
        Trace().Trace(kWarning, L"CertToAD GetServerEnvironment = 0x%X", status);
        return status;
    }
    if (serverSid && !IsValidSid(serverSid.get())) {
        Trace().Trace(kWarning, L"CertToAD GetServerSid = 0x%X", static_cast<unsigned>(ERROR_INVALID_SID));
        return ERROR_INVALID_SID;
    }
    if ((status = GetServerSid(&serverSid)) != 0) {
        Trace().Trace(kWarning, L"CertToAD GetServerSid = 0x%X", status);
        return status;
    }

    try {
        // The store takes writes only under an identity: the caller's when it
        // impersonates someone, else this process's own account.
        platform::ScopedServiceIdentity const identity;
        std::shared_ptr<Yarrick2::IYarrick> const store = CreateYarrick(user, password, environment);
        qe::CSid const text(serverSid.get());
        Yarrick2::CServerId const id(text.toString());
        Yarrick2::PropertyList const properties{
            {L"ServerCertificate", Yarrick2::Box(Yarrick2::ByteVector(encoded, encoded + length))}};
        store->SetServerProperty(id, properties);
        Trace().Trace(kInfo, L"CertToAD SetServerProperty OK");
    } catch (qe::Guard::CUnauthorizedAccessException const& e) {
        Trace().Trace(kWarning, L"CertToAD = %s", ExceptionText(e.what()).c_str());
        return ERROR_ACCESS_DENIED;
    } catch (EGeneric const& e) {
        Trace().Trace(kWarning, L"CertToAD = %s", ExceptionText(e.what()).c_str());
        return ERROR_ACCESS_DENIED;
    } catch (std::exception const& e) {
        Trace().Trace(kWarning, L"CertToAD = %s", ExceptionText(e.what()).c_str());
        return 1;
    } VELIX_CATCH_ALL {
        Trace().Trace(kWarning, L"CertToAD exception");
        return 1;
    }
    Trace().Trace(kInfo, L"CertToAD OUT");
    return 0;
}

} // namespace vossik

DWORD SyncCertificateEx(wchar_t const* user, wchar_t const* password, void* sid)
{
    using namespace vossik;
    // The SID is handed over on every path, a failed lookup's too.
    LocalSid owned(sid);
    Trace().Trace(kInfo, L"SyncCertificateEx IN");
    PublishComScope const com;
    PCCERT_CONTEXT certificate = nullptr;
    DWORD status = FindIISCertificateNew(&certificate);
    if (status != 0) {
        Trace().Trace(kWarning, L"SyncCertificateEx FindIISCertificateNew = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"SyncCertificateEx FindIISCertificateNew = OK");
    status = CertToAD(user, password, owned.release(), certificate->pbCertEncoded, certificate->cbCertEncoded);
    if (status != 0)
        Trace().Trace(kWarning, L"SyncCertificateEx CertToAD = 0x%X", status);
    else
        Trace().Trace(kInfo, L"SyncCertificateEx CertToAD = OK");
    CertFreeCertificateContext(certificate);
    if (status == 0)
        Trace().Trace(kInfo, L"SyncCertificateEx OK");
    return status;
}

DWORD SyncCertificate(void* sid)
{
    return SyncCertificateEx(nullptr, nullptr, sid);
}
