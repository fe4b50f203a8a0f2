// The library against a real applicationHost.config, a certificate made by
// openssl in the local machine's "MY" store, and the HTTP Server API's
// bindings; the traces as the trace file holds them.

#include "vossik/vossik.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "iis/admin.h"
#include "library.h"
#include "library_root.h"
#include "platform/cert_store.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/httpapi.h"
#include "platform/key_container.h"
#include "platform/machine_root.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/locator.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

using host_test::Shell;
using host_test::Slurp;

// One machine root for the program, with the library's trace going to a file.
class Root : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_root.emplace();
        vossik_test::TraceLibraryToFile();
    }
    void TearDown() override { m_root.reset(); }
    static std::string Path() { return s_path; }

    std::optional<platform::ScopedMachineRoot> m_root;
    static inline std::string s_path;
};

class Vossik : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::path const config = iis::ConfigurationPath();
        fs::create_directories(config.parent_path());
        WriteConfig(Slurp(VELIX_IIS_CONFIG));
        m_traceAt = Slurp(TraceFile()).size();
        platform::ResetReportedWindowsVersion();
    }
    void TearDown() override
    {
        // Leave no binding for the next case.
        vossik::CertDelFromIIS();
    }

    static void WriteConfig(std::string const& text) { std::ofstream(iis::ConfigurationPath(), std::ios::binary) << text; }
    static void EditConfig(std::string const& from, std::string const& to)
    {
        std::string text = Slurp(iis::ConfigurationPath());
        auto const at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        WriteConfig(text);
    }
    static std::string TraceFile() { return platform::HostPathFromWindows(L"C:\\traces\\VtVossikDll.log"); }
    std::string NewTrace() const { return Slurp(TraceFile()).substr(m_traceAt); }
    static std::string Xpath(std::string const& expression)
    {
        return Shell("xmllint --xpath \"" + expression + "\" '" + iis::ConfigurationPath() + "' 2>/dev/null");
    }
    static std::size_t Containers()
    {
        fs::path const dir = fs::path(platform::KeyContainerPath(L"x", true)).parent_path();
        std::size_t n = 0;
        if (fs::exists(dir))
            for ([[maybe_unused]] auto const& e : fs::directory_iterator(dir))
                ++n;
        return n;
    }

    // A key in a machine container, a certificate for it by openssl, both in "MY".
    Bytes InstallCertificate(wchar_t const* container, std::string const& cn)
    {
        HCRYPTPROV prov = 0;
        EXPECT_TRUE(CryptAcquireContextW(&prov, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                         CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
        HCRYPTKEY key = 0;
        EXPECT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 2048u << 16, &key));
        CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        std::string const der = fs::temp_directory_path() / ("vossik-" + cn + ".der");
        Shell("openssl req -x509 -new -keyform DER -key '" + platform::KeyContainerPath(container, true) +
              "' -subj /CN=" + cn + " -days 2 -outform DER -out '" + der + "' 2>&1");
        std::string const text = Slurp(der);
        fs::remove(der);
        Bytes const bytes(text.begin(), text.end());
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
        PCCERT_CONTEXT added = nullptr;
        EXPECT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes.data(),
                                                     static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS, &added));
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = const_cast<wchar_t*>(container);
        info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
        info.dwProvType = PROV_RSA_AES;
        info.dwFlags = CRYPT_MACHINE_KEYSET;
        info.dwKeySpec = AT_KEYEXCHANGE;
        EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        CertFreeCertificateContext(added);
        CertCloseStore(my, 0);
        return bytes;
    }

    static std::optional<platform::SslBinding> BindingAt(char const* key)
    {
        std::string const text(key);
        auto const endpoint = platform::ParseSslBindingKey(std::wstring(text.begin(), text.end()));
        return endpoint ? platform::FindSslBinding(*endpoint) : std::nullopt;
    }

    std::size_t m_traceAt = 0;
};

TEST(VossikNames, ContainerNamesAndBindingFields)
{
    SYSTEMTIME t{};
    t.wDay = 1;
    t.wMonth = 2;
    t.wYear = 2022;
    t.wHour = 10;
    t.wMinute = 5;
    t.wSecond = 7;
    t.wMilliseconds = 9;
    EXPECT_EQ(vossik::ContainerName(t), L"VT5-IIS-ZEM-Key-1_2_2022-10:5:7.9");

    struct Case {
        wchar_t const* text;
        bool ok;
        wchar_t const* address;
        wchar_t const* port;
    };
    for (Case const& c : {Case{L"*:443:", true, L"*", L"443"}, Case{L"10.0.0.1:443:host", true, L"10.0.0.1", L"443"},
                          Case{L"192.168.0.10:443:", true, L"192.168.0.10", L"443"}, Case{L"bad", false, L"", L""},
                          Case{L"", false, L"", L""}, Case{L"443:host", false, L"", L""},
                          Case{L"*:0443:", true, L"*", L"0443"}}) {
        auto const fields = vossik::ParseBindingInformation(c.text);
        ASSERT_EQ(fields.has_value(), c.ok) << platform::ToUtf16(c.text).size();
        if (fields) {
            EXPECT_EQ(fields->address, c.address);
            EXPECT_EQ(fields->port, c.port);
        }
    }
    EXPECT_EQ(vossik::PortOf(L"443"), 443);
    EXPECT_EQ(vossik::PortOf(L"0443"), 443);
    EXPECT_EQ(vossik::PortOf(L"x1"), 0);
    EXPECT_EQ(vossik::PortOf(L"70000"), 70000 & 0xFFFF);
}

TEST_F(Vossik, EndpointIsTheProductSitesFirstHttpsBinding)
{
    std::wstring address;
    USHORT port = 0;
    ASSERT_EQ(vossik::GetVtssAddress(&address, &port), 0u);
    EXPECT_EQ(address, L"*");
    EXPECT_EQ(port, 443);
    std::string const trace = NewTrace();
    EXPECT_NE(trace.find("GetVtssAddress binding information is: \"*:443:\"\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("GetVtssAddress OK. Port is \"443\"\r\nW> GetVtssAddress Warning: several https ports in "
                         "Server Site\r\nGetVtssAddress OUT\r\n"),
              std::string::npos)
        << trace;

    EditConfig("name=\"VantorelSite\"", "name=\"vantorelsite\"");
    EXPECT_EQ(vossik::GetVtssAddress(&address, &port), 1u);
    EXPECT_EQ(vossik::DeleteBindingsFromAnotherSites(), 1u);
    EXPECT_NE(NewTrace().find("W> FindElementVtss No site appropriately named\r\n"), std::string::npos);
}

TEST_F(Vossik, OnlyConflictingBindingsOfOtherSitesAreDeletedOnePerSiteAndRun)
{
    std::string const other = "//site[@name='Default Web Site']/bindings/binding/@bindingInformation";
    ASSERT_EQ(vossik::DeleteBindingsFromAnotherSites(), 0u);
    std::string after = Xpath(other);
    EXPECT_EQ(after.find("\"*:443:\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"10.0.0.1:443:host.example\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"*:8443:\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"*:80:\""), std::string::npos) << after;
    EXPECT_EQ(Xpath("count(//site[@name='VantorelSite']/bindings/binding)"), "3\n");
    // The product listens on every address: the host-header binding conflicts too, in the next run.
    ASSERT_EQ(vossik::DeleteBindingsFromAnotherSites(), 0u);
    EXPECT_EQ(Xpath(other).find("10.0.0.1:443"), std::string::npos);
    EXPECT_NE(NewTrace().find("DeleteBindingsFromAnotherSites OUT\r\n"), std::string::npos);

    // A product bound to one address leaves other addresses' bindings on its port alone.
    SetUp();
    EditConfig("bindingInformation=\"*:443:\" />\n                    <binding protocol=\"https\" bindingInformation=\"*:9443:\"",
               "bindingInformation=\"192.168.0.10:443:\" />\n                    <binding protocol=\"https\" "
               "bindingInformation=\"*:9443:\"");
    EditConfig("bindingInformation=\"*:443:\"", "bindingInformation=\"10.0.0.2:443:\"");
    ASSERT_EQ(vossik::DeleteBindingsFromAnotherSites(), 0u);
    after = Xpath(other);
    EXPECT_NE(after.find("\"10.0.0.2:443:\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"10.0.0.1:443:host.example\""), std::string::npos) << after;
}

TEST_F(Vossik, CertificateIsBoundFoundReboundAndUnbound)
{
    Bytes const der = InstallCertificate(L"VT5-IIS-ZEM-Key-test:1", "vossik-bound");
    std::size_t const containers = Containers();

    ASSERT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), 0u);
    auto binding = BindingAt("0.0.0.0:443");
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->storeName, L"MY");
    EXPECT_EQ(binding->flags, 0u);
    EXPECT_EQ(binding->hash.size(), 20u);

    PCCERT_CONTEXT found = nullptr;
    ASSERT_EQ(FindIISCertificateNew(&found), 0u);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), der);
    CertFreeCertificateContext(found);
    DWORD installed = 0;
    EXPECT_EQ(IsCertificateInstall(&installed), 0u);
    EXPECT_EQ(installed, 1u);
    // Lookups leave no empty key containers behind.
    EXPECT_EQ(Containers(), containers);

    // Bound already: deleted and set again.
    ASSERT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), 0u);
    std::string const trace = NewTrace();
    EXPECT_NE(trace.find("CertToIIS70 pLPHttpSetServiceConfiguration ERROR_ALREADY_EXISTS call CertDelFromIIS70\r\n"
                         "CertDelFromIIS70 IN\r\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("CertDelFromIIS70 return = 0x0\r\n"), std::string::npos);
    EXPECT_NE(trace.find("IsCertificateInstall70 bRet=1 OUT\r\nIsCertificateInstall OUT\r\n"), std::string::npos);

    ASSERT_EQ(vossik::CertDelFromIIS(), 0u);
    EXPECT_FALSE(BindingAt("0.0.0.0:443"));
    EXPECT_EQ(vossik::CertDelFromIIS(), ERROR_FILE_NOT_FOUND);
    found = nullptr;
    EXPECT_EQ(FindIISCertificateNew(&found), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    installed = 0;
    EXPECT_EQ(IsCertificateInstall(&installed), 0u);
    EXPECT_EQ(installed, 0u);

    // Bound, then removed from its store: the store search's error.
    ASSERT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), 0u);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    // The bound one, not just the first: the store may hold other tests'
    // certificates, in an order their hashes give.
    PCCERT_CONTEXT stored = nullptr;
    while ((stored = CertEnumCertificatesInStore(my, stored)) != nullptr) {
        if (stored->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), stored->pbCertEncoded))
            break;
    }
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(stored));
    CertCloseStore(my, 0);
    EXPECT_EQ(FindIISCertificateNew(&found), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(Containers(), containers);
}

TEST_F(Vossik, RefusalsLeaveTheBindingsAlone)
{
    Bytes const der = InstallCertificate(L"VT5-IIS-ZEM-Key-test:2", "vossik-refused");
    // An address that is no IPv4 address is refused instead of binding 255.255.255.255.
    EditConfig("bindingInformation=\"*:443:\" />\n                    <binding protocol=\"https\" bindingInformation=\"*:9443:\"",
               "bindingInformation=\"host.example:443:\" />\n                    <binding protocol=\"https\" "
               "bindingInformation=\"*:9443:\"");
    EXPECT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(BindingAt("255.255.255.255:443"));

    // Bytes that are no certificate: the decoder's error, nothing bound.
    SetUp();
    BYTE junk[] = {0x30, 0x03, 1, 2, 3};
    EXPECT_EQ(vossik::CertToIISNew(junk, sizeof junk), CRYPT_E_ASN1_BADTAG);
    EXPECT_FALSE(BindingAt("0.0.0.0:443"));

    // No https binding on the product site: 1, and the other sites keep theirs.
    SetUp();
    EditConfig("protocol=\"https\" bindingInformation=\"*:443:\" />\n                    <binding protocol=\"https\" "
               "bindingInformation=\"*:9443:\"",
               "protocol=\"HTTPS\" bindingInformation=\"*:443:\" />\n                    <binding protocol=\"http\" "
               "bindingInformation=\"*:9443:\"");
    std::string const before = Slurp(iis::ConfigurationPath());
    EXPECT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), 1u);
    EXPECT_EQ(Slurp(iis::ConfigurationPath()), before);

    // An older system: nothing is touched.
    SetUp();
    platform::WindowsVersion old;
    old.major = 5;
    old.minor = 2;
    ASSERT_EQ(platform::SetReportedWindowsVersion(old), 0);
    EXPECT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), ERROR_OLD_WIN_VERSION);
    DWORD installed = 7;
    EXPECT_EQ(IsCertificateInstall(&installed), ERROR_OLD_WIN_VERSION);
    EXPECT_EQ(installed, 7u);
    EXPECT_FALSE(BindingAt("0.0.0.0:443"));
    platform::ResetReportedWindowsVersion();
}

TEST_F(Vossik, SslCheckGivesTheFlagsOrTheFailedCallsCode)
{
    DWORD flags = 5;
    EXPECT_EQ(SSLCheck(&flags), 0u);
    EXPECT_EQ(flags, 0x28u);
    EditConfig("path=\"/vt5zem\"", "path=\"/other\"");
    flags = 5;
    EXPECT_EQ(SSLCheck(&flags), static_cast<DWORD>(HRESULT_PATH_NOT_FOUND));
    EXPECT_EQ(flags, 0u);
}

// The served certificate's SHA-1 as openssl prints it ("AB:CD:..."), or "".
std::string ServedFingerprint(std::string const& port)
{
    std::string const text = Shell("openssl s_client -connect 127.0.0.1:" + port +
                                   " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha1 2>/dev/null");
    auto const equals = text.find('=');
    return equals == std::string::npos ? std::string() : text.substr(equals + 1, text.find('\n') - equals - 1);
}

std::string Hex(Bytes const& bytes)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : bytes) {
        if (!text.empty())
            text += ':';
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST_F(Vossik, TheRunningFrontServesTheCertificateTheLibraryBinds)
{
    host_test::HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    host_test::MakeCertificate(host.Dir(), "first");
    host.Start({"--root", platform::MachineRoot(), "--listen", "127.0.0.1:0", "--cert", (host.Dir() / "cert.pem").string(),
                "--key", (host.Dir() / "key.pem").string()},
               false);
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    auto const colon = url.rfind(':');
    std::string const port = url.substr(colon + 1, url.find('/', colon) - colon - 1);
    // The product site's first https binding is the port the front listens on.
    EditConfig("bindingInformation=\"*:443:\" />\n                    <binding protocol=\"https\" bindingInformation=\"*:9443:\"",
               "bindingInformation=\"*:" + port + ":\" />\n                    <binding protocol=\"https\" "
               "bindingInformation=\"*:9443:\"");
    std::string const pairPrint = ServedFingerprint(port);
    ASSERT_FALSE(pairPrint.empty()) << host.Errors();

    Bytes const der = InstallCertificate(L"VT5-IIS-ZEM-Key-test:3", "vossik-served");
    std::string const derFile = (host.Dir() / "served.der").string();
    std::ofstream(derFile, std::ios::binary).write(reinterpret_cast<char const*>(der.data()),
                                                   static_cast<std::streamsize>(der.size()));
    std::string const own = Shell("openssl x509 -inform DER -in '" + derFile + "' -noout -fingerprint -sha1");
    std::string const expected = own.substr(own.find('=') + 1, own.find('\n') - own.find('=') - 1);

    ASSERT_EQ(vossik::CertToIISNew(der.data(), static_cast<DWORD>(der.size())), 0u);
    auto const binding = BindingAt(("0.0.0.0:" + port).c_str());
    ASSERT_TRUE(binding);
    EXPECT_EQ(Hex(binding->hash), expected);
    EXPECT_EQ(ServedFingerprint(port), expected) << host.Errors();

    PCCERT_CONTEXT found = nullptr;
    ASSERT_EQ(FindIISCertificateNew(&found), 0u);
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), der);
    CertFreeCertificateContext(found);

    ASSERT_EQ(vossik::CertDelFromIIS(), 0u);
    EXPECT_FALSE(BindingAt(("0.0.0.0:" + port).c_str()));
    EXPECT_EQ(ServedFingerprint(port), pairPrint);
    DWORD installed = 0;
    EXPECT_EQ(IsCertificateInstall(&installed), 0u);
    EXPECT_EQ(installed, 0u);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
}

TEST(VossikLibrary, TheLibraryHoldsOneServiceLocator)
{
    qe::IServiceLocator& locator = vossik::ServiceLocator();
    EXPECT_EQ(&locator, &vossik::ServiceLocator());
    EXPECT_EQ(locator.RefCount(), 1u);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Root);
    return RUN_ALL_TESTS();
}
