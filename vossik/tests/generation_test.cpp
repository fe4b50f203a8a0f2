// The generation exports on a fresh machine root each: the certificates they
// make read by openssl and python's cryptography, the stores and the record
// they leave, the removal, and the whole round trip through the running
// servicehost front and the vossik-cert command.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cert_fields.h"
#include "host_process.h"
#include "iis/admin.h"
#include "library.h"
#include "library_root.h"
#include "platform/cert_encode.h"
#include "platform/cert_store.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/httpapi.h"
#include "platform/key_container.h"
#include "platform/machine_root.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/test_clock.h"
#include "platform/utf16.h"
#include "vossik/vossik.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using host_test::Shell;
using host_test::Slurp;

// Calls the library's exports against a temporary machine root and compares what they leave with
// what independent readers find there. The fixture makes the root, switches the library's trace on
// and writes the site configuration; its helpers read files, stores, the registry record and key
// containers back, so a test can compare the state before and after a call. Stores, record and
// binding carry over from one step of a test to the next, so the order of calls matters. The last
// test adds a running host and the command, both working on the same root as the test process.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Turns each wide character into one char, which keeps only text in the ASCII range intact; the
// computer name and trace paths used here are such text.
std::string Narrow(std::wstring const& text)
{
    return std::string(text.begin(), text.end());
}

// The root is an optional so that SetUp and TearDown decide when it begins and ends, between steps
// that need it present and steps that need it gone.
class Generation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root comes first: the trace settings, the site configuration and the computer name
        // below are written to or read from it.
        m_root.emplace();
        vossik_test::TraceLibraryToFile();
        vossik_test::WriteSiteConfiguration(VELIX_IIS_CONFIG);
        wchar_t name[128];
        DWORD size = 128;
        GetComputerNameW(name, &size);
        m_computer = Narrow(name);
        // SYSTEMTIME takes the weekday between month and day, so {2025, 1, 3, 1} is Wednesday 1
        // January 2025 and {2035, 1, 1, 1} is Monday 1 January 2035.
        m_from = SYSTEMTIME{2025, 1, 3, 1, 0, 0, 0, 0};
        m_to = SYSTEMTIME{2035, 1, 1, 1, 0, 0, 0, 0};
    }
    void TearDown() override
    {
        // The binding is taken out while the root that holds the configuration still exists. The
        // status is ignored, because several tests bind nothing. The trace is reloaded last, so
        // that it no longer works from the settings of the root just dropped.
        vossik::CertDelFromIIS();
        m_root.reset();
        vossik::Trace().Reload();
    }

    std::string Dir() const { return m_root->Path(); }
    std::string Traces() const { return Slurp(platform::HostPathFromWindows(L"C:\\traces\\VtVossikDll.log")); }

    // Generates in mode 0, which writes the certificate to C:\name, with the fixture's validity
    // dates and no SID. The export's status is returned unchecked, so failing cases use it too;
    // the name may hold backslashes to point into a folder.
    DWORD ToFile(std::string const& name, wchar_t const* issuer, wchar_t const* org, wchar_t const* issuerUnit,
                 wchar_t const* subjectUnit, DWORD algorithm)
    {
        std::wstring const file = L"C:\\" + std::wstring(name.begin(), name.end());
        return GenCertAlg(issuer, org, issuerUnit, subjectUnit, &m_from, &m_to, file.c_str(), nullptr, 0, algorithm);
    }
    // The host path of the same C:\name that ToFile hands to the library, for streams, openssl and
    // python, which know nothing of Windows paths.
    std::string HostFile(std::string const& name) const
    {
        return platform::HostPathFromWindows(L"C:\\" + std::wstring(name.begin(), name.end()));
    }

    // Copies the DER of the certificates in a local machine store, in the store's order.
    static std::vector<Bytes> StoreContents(wchar_t const* name)
    {
        std::vector<Bytes> out;
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, name);
        PCCERT_CONTEXT c = nullptr;
        // The enumeration frees the context passed in and returns null at the end, so the bytes
        // are copied before the next call and no context is left to free after the loop.
        while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
            out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
        CertCloseStore(store, 0);
        return out;
    }
    // Compares whole encodings byte by byte, so another certificate with the same names does not
    // count as a match.
    static bool Holds(wchar_t const* store, Bytes const& der)
    {
        for (Bytes const& b : StoreContents(store))
            if (b == der)
                return true;
        return false;
    }
    // Reads one value below the server key. A missing key and a missing value both give nullopt,
    // while a value of zero length gives an empty vector, so a test can tell removed from empty.
    static std::optional<Bytes> Recorded(wchar_t const* value)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vossik::kServerKey, 0, KEY_READ, &key) != 0)
            return std::nullopt;
        DWORD type = 0, size = 0;
        std::optional<Bytes> out;
        // The first query, with no buffer, only asks for the size; the second fills a vector of
        // that size.
        if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == 0) {
            out.emplace(size);
            RegQueryValueExW(key, value, nullptr, &type, out->data(), &size);
        }
        RegCloseKey(key);
        return out;
    }
    // Counts the entries in the folder that holds the key containers. The name x serves only to
    // form a path whose parent is that folder; a folder not there yet counts as 0.
    static std::size_t Containers()
    {
        fs::path const dir = fs::path(platform::KeyContainerPath(L"x", true)).parent_path();
        std::size_t n = 0;
        if (fs::exists(dir))
            for ([[maybe_unused]] auto const& e : fs::directory_iterator(dir))
                ++n;
        return n;
    }

    std::optional<platform::ScopedMachineRoot> m_root;
    // The common name expected in subjects, and in issuers when the issuer argument is empty.
    std::string m_computer;
    SYSTEMTIME m_from{}, m_to{};
};

// Names and extensions as python's cryptography reads them, one per line.
char const kReader[] = R"(
import sys, warnings
warnings.simplefilter('ignore')
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
def name(n):
    return ';'.join('%s=%s/%s' % (a.oid._name, a.value, a._type.name) for a in n)
print('subject', name(c.subject))
print('issuer', name(c.issuer))
print('signature', c.signature_hash_algorithm.name)
print('extensions', ','.join('%s:%s' % (e.oid._name, e.critical) for e in c.extensions))
ku = c.extensions.get_extension_for_class(x509.KeyUsage).value
print('usage', ku.digital_signature, ku.key_encipherment, ku.content_commitment, ku.key_cert_sign)
print('eku', [u._name for u in c.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value])
)";

// Runs four generations through both readers, then checks the trace, a certificate that is its own
// issuer, and an issuer name that cannot be encoded.
TEST_F(Generation, NameCasesAndAlgorithmsAsTheCounterpartsReadThem)
{
    std::string const reader = Dir() + "/reader.py";
    std::ofstream(reader) << kReader;
    // The first five members are the arguments of one generation; the last three are the text the
    // reader script must print for it.
    struct Case {
        wchar_t const* issuer;
        wchar_t const* org;
        wchar_t const* issuerUnit;
        wchar_t const* subjectUnit;
        DWORD algorithm;
        std::string subject, issuerName, hash;
    };
    // Written the way the reader script prints one name attribute: name, equals sign, value,
    // slash, string type.
    std::string const cn = "commonName=" + m_computer + "/PrintableString";
    // Issuer srv1 comes back as SRV1, so a given issuer is upper-cased. Empty strings count as
    // null: they leave an attribute out, or make the issuer this computer. The quote and the
    // semicolon lie outside PrintableString's character set, so those organisations are expected
    // as BMPString, unaltered. Algorithm 0 gives sha1, 1 sha256, 2 sha512, and the unlisted 7
    // falls back to sha1.
    std::vector<Case> const cases = {
        {L"srv1", nullptr, nullptr, nullptr, 0, cn, "commonName=SRV1/PrintableString", "sha1"},
        {L"", L"", L"Issuers", L"", 1, cn, cn + ";organizationalUnitName=Issuers/PrintableString", "sha256"},
        {L"ca", L"Brel \"m\" ont", L"i u", L"s u", 2,
         cn + ";organizationName=Brel \"m\" ont/BMPString;organizationalUnitName=s u/PrintableString",
         "commonName=CA/PrintableString;organizationName=Brel \"m\" ont/BMPString;organizationalUnitName=i "
         "u/PrintableString",
         "sha512"},
        {L"ca", L"A;B", nullptr, nullptr, 7, cn + ";organizationName=A;B/BMPString",
         "commonName=CA/PrintableString;organizationName=A;B/BMPString", "sha1"},
    };
    int n = 0;
    for (Case const& c : cases) {
        // The counter moves on here, so the number in the assertion below is one above the file's:
        // the first case writes cert0.der and reports 1.
        std::string const file = "cert" + std::to_string(n++) + ".der";
        ASSERT_EQ(ToFile(file, c.issuer, c.org, c.issuerUnit, c.subjectUnit, c.algorithm), 0u) << n;
        // Error output is joined in, so a python traceback shows up in the failure messages that
        // print this text.
        std::string const read = Shell("/usr/bin/python3 '" + reader + "' '" + HostFile(file) + "' 2>&1");
        // The newline closes the match: a subject with an attribute too many would run on past the
        // expected text and fail.
        EXPECT_NE(read.find("subject " + c.subject + "\n"), std::string::npos) << read;
        EXPECT_NE(read.find("issuer " + c.issuerName + "\n"), std::string::npos) << read;
        EXPECT_NE(read.find("signature " + c.hash + "\n"), std::string::npos) << read;
        // Checks the order as well as the set: two extensions, extended key usage first, neither
        // critical.
        EXPECT_NE(read.find("extensions extendedKeyUsage:False,keyUsage:False\n"), std::string::npos) << read;
        // The four flags are digital signature and key encipherment, which are set, and content
        // commitment and certificate signing, which are not.
        EXPECT_NE(read.find("usage True True False False\n"), std::string::npos) << read;
        EXPECT_NE(read.find("eku ['serverAuth']\n"), std::string::npos) << read;
        std::string const text = Shell("openssl x509 -inform DER -in '" + HostFile(file) + "' -noout -text");
        EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
        // openssl pads a one-digit day with a blank, hence the two blanks before the 1.
        EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2025 GMT"), std::string::npos) << text;
    }
    std::string const traces = Traces();
    EXPECT_NE(traces.find("GenerateCertificateImpl IN, algorithm = RsaSha1, alg oid = 1.2.840.113549.1.1.5\r\n"),
              std::string::npos);
    EXPECT_NE(traces.find("GenerateCertificateImpl IN, algorithm = RsaSha512, alg oid = 1.2.840.113549.1.1.13\r\n"),
              std::string::npos);
    // The unlisted algorithm is traced without an OID, yet its generation above returned 0: the
    // fallback to sha1 is no error.
    EXPECT_NE(traces.find("GenerateCertificateImpl IN, algorithm = unknown algorithm\r\n"), std::string::npos);
    EXPECT_NE(traces.find("GenerateCertificateImpl SaveCert = OK\r\n"), std::string::npos);

    // An empty issuer is this computer: issuer and subject are one name, and
    // the certificate verifies against itself.
    ASSERT_EQ(ToFile("self.der", L"", L"Org", nullptr, nullptr, 1), 0u);
    // The certificate is converted to PEM and then serves both as the trusted file and as the one
    // to verify.
    std::string const pem = Dir() + "/self.pem";
    Shell("openssl x509 -inform DER -in '" + HostFile("self.der") + "' -out '" + pem + "'");
    // Level 0 keeps key size and digest strength out of the verdict, and -partial_chain lets the
    // certificate in the file be the anchor by itself, so what is tested is the name match and the
    // signature.
    EXPECT_EQ(Shell("openssl verify -auth_level 0 -partial_chain -CAfile '" + pem + "' '" + pem + "' 2>&1"),
              pem + ": OK\n");

    // A common name is not quoted: a separator in the issuer fails the fields step.
    EXPECT_EQ(ToFile("bad.der", L"a;b", nullptr, nullptr, nullptr, 1), CRYPT_E_INVALID_X500_STRING);
    // 0x80092023 is the value of CRYPT_E_INVALID_X500_STRING, so the trace and the returned status
    // name the same failure.
    EXPECT_NE(Traces().find("W> GenerateCertificateImpl PrepareCertInfoDataNew = 0x80092023\r\n"), std::string::npos)
        << Traces();
    // The name is encoded before any file is written, so the failed call leaves none.
    EXPECT_FALSE(fs::exists(HostFile("bad.der")));
}

// Follows one certificate from its file into both stores, the registry record and the key link,
// then repeats generations to see what is replaced and what is added.
TEST_F(Generation, TheStoresAndTheRecordHoldTheNewestCertificate)
{
    ASSERT_EQ(ToFile("one.der", L"", nullptr, nullptr, nullptr, 1), 0u);
    std::string const bytes = Slurp(HostFile("one.der"));
    Bytes const der(bytes.begin(), bytes.end());
    EXPECT_TRUE(Holds(L"Root", der));
    EXPECT_TRUE(Holds(L"MY", der));

    // The record: the issuer exactly as encoded, the serial least significant first.
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    // Decodes the file's DER, so the record is compared with the certificate's own fields and not
    // with the arguments it was made from.
    ASSERT_NE(context, nullptr);
    auto const issuer = Recorded(L"CertificateIssuer");
    auto const serial = Recorded(L"CertificateSN");
    ASSERT_TRUE(issuer && serial);
    EXPECT_EQ(*issuer, Bytes(context->pCertInfo->Issuer.pbData,
                             context->pCertInfo->Issuer.pbData + context->pCertInfo->Issuer.cbData));
    // 20 octets is the longest serial number that RFC 5280 allows.
    EXPECT_EQ(serial->size(), 20u);
    // The blob type has a non-const pointer, hence the cast; the comparison only reads.
    CRYPT_INTEGER_BLOB recorded{static_cast<DWORD>(serial->size()), const_cast<BYTE*>(serial->data())};
    // This comparison ignores leading bytes that carry no value, so a recorded serial padded to
    // its full length still matches the decoded one.
    EXPECT_TRUE(CertCompareIntegerBlob(&recorded, &context->pCertInfo->SerialNumber));
    CertFreeCertificateContext(context);

    // The MY copy's key link names the base provider over this generation's container.
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    CRYPT_HASH_BLOB hash{};
    Bytes sha(20);
    DWORD shaSize = 20;
    // This context stands outside any store and has no key link. It only supplies the SHA-1 hash
    // by which the store's own copy, the one carrying the link, is found.
    PCCERT_CONTEXT probe = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    CertGetCertificateContextProperty(probe, CERT_SHA1_HASH_PROP_ID, sha.data(), &shaSize);
    CertFreeCertificateContext(probe);
    hash = {20, sha.data()};
    PCCERT_CONTEXT mine = CertFindCertificateInStore(my, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(mine, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // Made of 64-bit words because the structure read from it holds pointers and needs their
    // alignment. The division rounds down and the 1 makes up for it: 150 bytes give 19 words, 152
    // bytes.
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    ASSERT_TRUE(CertGetCertificateContextProperty(mine, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    // The strings the structure points to lie in the same buffer, so the link is good only as long
    // as the buffer lives.
    auto const* link = reinterpret_cast<CRYPT_KEY_PROV_INFO const*>(buffer.data());
    EXPECT_EQ(std::wstring(link->pwszProvName), L"Microsoft Base Cryptographic Provider v1.0");
    EXPECT_EQ(link->dwProvType, 1u);
    EXPECT_EQ(link->dwFlags, 0x20u);
    EXPECT_EQ(link->cProvParam, 0u);
    EXPECT_EQ(link->dwKeySpec, 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // the rest of the name differs between generations.
    EXPECT_EQ(std::wstring(link->pwszContainerName).rfind(L"VT5-IIS-ZEM-Key-", 0), 0u);
    // The link must lead to a private key that exists, not merely name a container.
    EXPECT_TRUE(platform::KeyContainerPrivateKey(link->pwszContainerName, true).has_value());
    CertFreeCertificateContext(mine);
    CertCloseStore(my, 0);

    // An existing file is replaced by exactly the DER bytes; a file that
    // cannot be made still leaves the certificate in both stores.
    std::ofstream(HostFile("one.der"), std::ios::binary) << std::string(5000, 'x');
    // The 5000 bytes laid down above are longer than a certificate with a 2048-bit key. A writer
    // that did not truncate would leave a tail of x, and the comparison with the MY copy would
    // fail.
    ASSERT_EQ(ToFile("one.der", L"", nullptr, nullptr, nullptr, 0), 0u);
    std::string const again = Slurp(HostFile("one.der"));
    EXPECT_TRUE(Holds(L"MY", Bytes(again.begin(), again.end())));
    // One count serves for both stores, since each generation so far put one certificate in MY and
    // one in Root.
    std::size_t const before = StoreContents(L"MY").size();
    // The folder is missing, so the file step fails with 3, the 0x3 in the trace below, after the
    // store step has already added the certificate.
    EXPECT_EQ(ToFile("no\\such\\folder\\x.der", L"", nullptr, nullptr, nullptr, 1), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(StoreContents(L"MY").size(), before + 1);
    EXPECT_EQ(StoreContents(L"Root").size(), before + 1);
    EXPECT_NE(Traces().find("W> GenerateCertificateImpl SaveCert = 0x3\r\n"), std::string::npos);

    // The server's key may ask for 1024-bit keys; 2048 and any other value
    // give 2048 bits.
    for (DWORD const bits : {1024u, 2048u, 4096u}) {
        SCOPED_TRACE(bits);
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, vossik::kServerKey, vossik::kKeySizeValue, REG_DWORD, &bits, 4);
        ASSERT_EQ(ToFile("sized.der", L"", nullptr, nullptr, nullptr, 1), 0u);
        // 4096 is expected to give 2048 too: the value is not a free choice of size, only 1024
        // departs from the default.
        std::string const expected = bits == 1024 ? "Public-Key: (1024 bit)" : "Public-Key: (2048 bit)";
        EXPECT_NE(Shell("openssl x509 -inform DER -in '" + HostFile("sized.der") + "' -noout -text").find(expected),
                  std::string::npos);
    }

    // A missing server key is made.
    std::size_t const count = StoreContents(L"MY").size();
    // Removes the record and the key size value left by the loop together with the key, so the
    // serial found below can only come from the next generation.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, vossik::kServerKey);
    ASSERT_EQ(ToFile("two.der", L"", nullptr, nullptr, nullptr, 1), 0u);
    EXPECT_EQ(StoreContents(L"MY").size(), count + 1);
    EXPECT_TRUE(Recorded(L"CertificateSN").has_value());
}

// Works through the modes by how far they get before they fail: 4 does nothing, 2 and 3 stop at
// the directory, and 1 stops at the binding on an old system.
TEST_F(Generation, ModesOutsideTheTableAndTheDirectoryModes)
{
    std::size_t const containers = Containers();
    // Mode 4 is refused before a key is made, which the unchanged container count and the empty
    // store show.
    EXPECT_EQ(GenCertAlg(L"", nullptr, nullptr, nullptr, &m_from, &m_to, L"C:\\x.der", nullptr, 4, 1), 1u);
    EXPECT_EQ(Containers(), containers);
    EXPECT_TRUE(StoreContents(L"MY").empty());

    // Without a server install directory the directory step fails with 1:
    // modes 2 and 3 end there, after the stores and the record; mode 3 after
    // the binding too.
    EXPECT_EQ(GenCertAlg(L"", nullptr, nullptr, nullptr, &m_from, &m_to, nullptr, nullptr, 2, 1), 1u);
    // Nothing was stored before, so the one certificate is mode 2's: the failing directory step
    // undoes neither the stores nor the record.
    EXPECT_EQ(StoreContents(L"MY").size(), 1u);
    EXPECT_TRUE(Recorded(L"CertificateIssuer").has_value());
    EXPECT_EQ(GenerateCertificateEx(L"user", L"password", L"", nullptr, nullptr, nullptr, &m_from, &m_to, nullptr,
                                    nullptr, 3),
              1u);
    DWORD installed = 0;
    // Mode 3 bound its certificate before the directory step failed, and that binding stays.
    EXPECT_EQ(IsCertificateInstall(&installed), 0u);
    EXPECT_EQ(installed, 1u);
    EXPECT_NE(Traces().find("W> GenerateCertificateImpl CertToAD = 0x1\r\n"), std::string::npos);
    // With a certificate bound, synchronisation gets past its lookup and fails only at the
    // directory step, with that step's 1.
    EXPECT_EQ(SyncCertificate(nullptr), 1u);
    EXPECT_EQ(SyncCertificateEx(nullptr, nullptr, nullptr), 1u);
    EXPECT_NE(Traces().find("W> SyncCertificateEx CertToAD = 0x1\r\n"), std::string::npos);
    // The literal password went into the mode 3 call above. The check also demands that no trace
    // line contain that word for another reason.
    EXPECT_EQ(Traces().find("password"), std::string::npos);

    // Two generations in one millisecond name one container: the second fails.
    platform::UseTestClock(1700000000000000000LL);
    EXPECT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &m_from, &m_to, L"C:\\a.der", nullptr, 0), 0u);
    EXPECT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &m_from, &m_to, L"C:\\b.der", nullptr, 0),
              NTE_EXISTS);
    EXPECT_NE(Traces().find("W> GenerateCertificateImpl AllocateCProvNew = 0x8009000F\r\n"), std::string::npos);
    // The clock must run again before the next generation, which would otherwise ask for the
    // container name already taken.
    platform::UseSystemClocks();

    // On a system older than Windows 6.0 the binding step says so, after the stores and the record.
    platform::WindowsVersion old;
    // 5.2 lies just below the 6.0 that the binding step asks for.
    old.major = 5;
    old.minor = 2;
    ASSERT_EQ(platform::SetReportedWindowsVersion(old), 0);
    std::size_t const held = StoreContents(L"Root").size();
    // The record of earlier generations is cleared, so the serial found below proves that this one
    // wrote its record before failing.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, vossik::kServerKey);
    EXPECT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &m_from, &m_to, nullptr, nullptr, 1),
              ERROR_OLD_WIN_VERSION);
    EXPECT_EQ(StoreContents(L"Root").size(), held + 1);
    EXPECT_TRUE(Recorded(L"CertificateSN").has_value());
    // Removal begins with the binding, so it fails there with the same status and the Root count
    // stays as it was.
    EXPECT_EQ(UninstallCertificate(), ERROR_OLD_WIN_VERSION);
    EXPECT_EQ(StoreContents(L"Root").size(), held + 1);
    // Put back before TearDown, which removes the mode 3 binding still in place and would
    // otherwise do so under the old version.
    platform::ResetReportedWindowsVersion();
}

// Removal follows the record, which names only the newest generation. The test first removes
// cleanly, then breaks one precondition at a time and checks what remains.
TEST_F(Generation, RemovalFindsTheRecordedCertificateOnly)
{
    // Mode 0 stores this certificate without binding it. The mode 1 call after it takes over the
    // record, so removal must leave this one alone.
    ASSERT_EQ(ToFile("first.der", L"", nullptr, nullptr, nullptr, 1), 0u);
    ASSERT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &m_from, &m_to, nullptr, nullptr, 1), 0u);
    std::size_t const containers = Containers();
    std::string const first = Slurp(HostFile("first.der"));
    Bytes const firstDer(first.begin(), first.end());
    ASSERT_EQ(StoreContents(L"MY").size(), 2u);

    ASSERT_EQ(UninstallCertificate(), 0u);
    // Comparing whole vectors shows both that the bound certificate is gone and that nothing but
    // the first remains.
    EXPECT_EQ(StoreContents(L"MY"), std::vector<Bytes>{firstDer});
    EXPECT_EQ(StoreContents(L"Root"), std::vector<Bytes>{firstDer});
    EXPECT_FALSE(Recorded(L"CertificateIssuer"));
    EXPECT_FALSE(Recorded(L"CertificateSN"));
    // The removal's provider handle leaves no container behind; the generated ones stay.
    EXPECT_EQ(Containers(), containers);
    std::string const traces = Traces();
    // Checks that these lines are present, not that they come in this order.
    for (char const* line :
         {"UninstallCertificate IN\r\n", "UninstallCertificate CertDelFromIIS OK\r\n", "CertDelFromStore IN\r\n",
          "UninstallCertificate regKey.Open OK\r\n",
          "UninstallCertificate malloc CertificateSN regKey.QueryBinaryValue OK\r\n",
          "UninstallCertificate MY CertFindCertificateInStore OK\r\n",
          "UninstallCertificate MY CertDeleteCertificateFromStore\r\n",
          "UninstallCertificate Root CertDeleteCertificateFromStore\r\n",
          "CertDelFromRegistry CertificateSN DeleteValue OK\r\n", "UninstallCertificate CertDelFromRegistry OK\r\n"})
        EXPECT_NE(traces.find(line), std::string::npos) << line;

    // No binding any more: the binding step's status.
    EXPECT_EQ(UninstallCertificate(), ERROR_FILE_NOT_FOUND);

    // Bound again, then taken from MY by hand: the MY search fails, Root and the record stay.
    ASSERT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &m_from, &m_to, nullptr, nullptr, 1), 0u);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    PCCERT_CONTEXT c = nullptr;
    // Leaves the loop holding the first context that is not the mode 0 certificate; running off
    // the end gives null, which the assertion catches.
    while ((c = CertEnumCertificatesInStore(my, c)) != nullptr)
        if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) != firstDer)
            break;
    ASSERT_NE(c, nullptr);
    // Deleting also frees the context, so no separate free follows.
    CertDeleteCertificateFromStore(c);
    CertCloseStore(my, 0);
    EXPECT_EQ(UninstallCertificate(), CRYPT_E_NOT_FOUND);
    // The two are the mode 0 certificate and the one just taken from MY: the failed search ends
    // the removal before Root is touched.
    EXPECT_EQ(StoreContents(L"Root").size(), 2u);
    EXPECT_TRUE(Recorded(L"CertificateIssuer"));

    // A record of the wrong type.
    ASSERT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &m_from, &m_to, nullptr, nullptr, 1), 0u);
    // The certificate generated above supplies a new binding, so removal gets as far as the
    // record. On a little-endian machine the first four bytes of this array are 78 00 00 00 with
    // either width of wchar_t, which is x and its terminator in UTF-16.
    wchar_t text[] = L"x";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, vossik::kServerKey, L"CertificateIssuer", REG_SZ, text, 4);
    EXPECT_EQ(UninstallCertificate(), ERROR_INVALID_DATA);
}

// Needs no machine root: it only loads the library and looks names up. Finding them undecorated
// shows C linkage, and RTLD_NOW makes an unresolved symbol fail at the load instead of at a later
// call.
TEST(VossikExports, TheLibraryExportsItsTableByPlainNames)
{
    void* library = dlopen(VOSSIK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (char const* name : {"GenCertAlg", "GenCertExAlg", "GenerateCertificate", "GenerateCertificateEx",
                             "UninstallCertificate", "SyncCertificate", "SyncCertificateEx", "FindIISCertificateNew",
                             "IsCertificateInstall", "SSLCheck"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    dlclose(library);
}

// Takes what stands between the equals sign and the line end. In "sha1 Fingerprint=AB:CD\n" the
// sign is at 16 and the newline at 22, so 22 - 16 - 1 = 5 characters, AB:CD, are returned. Text
// without the sign, as after a failed handshake, gives an empty string.
std::string Fingerprint(std::string const& text)
{
    auto const equals = text.find('=');
    return equals == std::string::npos ? std::string() : text.substr(equals + 1, text.find('\n') - equals - 1);
}

// The host starts with a certificate pair of its own and keeps running throughout. Binding,
// removal and rebinding must change what it serves to new connections without a restart.
TEST_F(Generation, RoundTripThroughTheRunningFrontAndTheCommand)
{
    host_test::HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    host_test::MakeCertificate(host.Dir(), "first");
    // Port 0 lets the system choose a free port, so the real one has to be read from the URL the
    // host prints.
    host.Start({"--root", platform::MachineRoot(), "--listen", "127.0.0.1:0", "--cert",
                (host.Dir() / "cert.pem").string(), "--key", (host.Dir() / "key.pem").string()},
               false);
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    auto const colon = url.rfind(':');
    std::string const port = url.substr(colon + 1, url.find('/', colon) - colon - 1);
    std::string config = Slurp(iis::ConfigurationPath());
    // The second binding is part of the search text to pick out the right 443 entry, so the line
    // break and blanks must match the configuration file exactly.
    std::string const from = "bindingInformation=\"*:443:\" />\n                    <binding protocol=\"https\" "
                             "bindingInformation=\"*:9443:\"";
    // Moves the site's 443 binding to the port the host listens on, before anything is generated,
    // so that the library binds where the host can be asked. If the text is not found, replace
    // throws and the test ends here.
    config.replace(config.find(from), from.size(),
                   "bindingInformation=\"*:" + port + ":\" />\n                    <binding protocol=\"https\" "
                   "bindingInformation=\"*:9443:\"");
    std::ofstream(iis::ConfigurationPath(), std::ios::binary) << config;
    // Opens a new connection on each call and returns the fingerprint of the certificate
    // presented. Input from /dev/null ends the client after the handshake; a failed one gives an
    // empty string.
    auto served = [&port] {
        return Fingerprint(Shell("openssl s_client -connect 127.0.0.1:" + port +
                                 " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha1 2>/dev/null"));
    };
    // The fingerprint of the host's own pair, kept because the host must return to it once the
    // binding is gone.
    std::string const pair = served();
    ASSERT_FALSE(pair.empty());

    ASSERT_EQ(GenerateCertificate(L"", L"Brelmont", nullptr, nullptr, &m_from, &m_to, nullptr, nullptr, 1), 0u);
    PCCERT_CONTEXT bound = nullptr;
    ASSERT_EQ(FindIISCertificateNew(&bound), 0u);
    // Copied before the context, which belongs to the caller, is freed; the bytes are needed again
    // after the removal.
    Bytes const der(bound->pbCertEncoded, bound->pbCertEncoded + bound->cbCertEncoded);
    CertFreeCertificateContext(bound);
    std::ofstream(Dir() + "/bound.der", std::ios::binary)
        .write(reinterpret_cast<char const*>(der.data()), static_cast<std::streamsize>(der.size()));
    std::string const own =
        Fingerprint(Shell("openssl x509 -inform DER -in '" + Dir() + "/bound.der' -noout -fingerprint -sha1"));
    // The left side is what the host presents, the right side what the binding names; the two
    // reach the test by separate routes.
    EXPECT_EQ(served(), own) << host.Errors();
    // A client with OpenSSL's default settings that trusts the certificate
    // takes its key too.
    Shell("openssl x509 -inform DER -in '" + Dir() + "/bound.der' -out '" + Dir() + "/bound.pem'");
    std::string const verified = Shell("openssl s_client -connect 127.0.0.1:" + port + " -CAfile '" + Dir() +
                                       "/bound.pem' -verify_return_error </dev/null 2>&1");
    EXPECT_NE(verified.find("Verify return code: 0 (ok)"), std::string::npos) << verified;
    DWORD installed = 0;
    EXPECT_EQ(IsCertificateInstall(&installed), 0u);
    EXPECT_EQ(installed, 1u);

    ASSERT_EQ(UninstallCertificate(), 0u);
    // The site's binding has the address *, which the binding table holds as 0.0.0.0.
    auto const endpoint = platform::ParseSslBindingKey(L"0.0.0.0:" + std::wstring(port.begin(), port.end()));
    ASSERT_TRUE(endpoint);
    EXPECT_FALSE(platform::FindSslBinding(*endpoint));
    EXPECT_FALSE(Holds(L"MY", der));
    EXPECT_FALSE(Holds(L"Root", der));
    EXPECT_FALSE(Recorded(L"CertificateIssuer"));
    EXPECT_FALSE(Recorded(L"CertificateSN"));
    // The same running process falls back to its own pair.
    EXPECT_EQ(served(), pair);

    // The command: the same round, its exit codes and status lines.
    std::string const command = std::string("VELIX_ROOT='") + platform::MachineRoot() + "' " VOSSIK_CERT " ";
    // VELIX_ROOT points the command, a process of its own, at this test's root. Shell returns only
    // output, so the exit code is echoed into it.
    std::string out = Shell(command + "generate --mode 1 --org Brelmont --days 30 2>&1; echo exit=$?");
    EXPECT_NE(out.find("status 0x0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    std::string const servedNow = served();
    out = Shell(command + "find 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    std::string plain = servedNow;
    // openssl separates the fingerprint's bytes with colons and the command prints them without,
    // so they are dropped before the search.
    plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
    EXPECT_NE(out.find(plain), std::string::npos) << out << servedNow;
    EXPECT_NE(out.find("CN=" + m_computer + ", O=Brelmont"), std::string::npos) << out;
    out = Shell(command + "uninstall 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    out = Shell(command + "uninstall 2>&1; echo exit=$?");
    // The second removal finds no binding: the status line carries ERROR_FILE_NOT_FOUND as 0x2,
    // while the exit code is 1.
    EXPECT_NE(out.find("status 0x2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1\n"), std::string::npos) << out;
    out = Shell(command + "find 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=1\n"), std::string::npos) << out;
    // Signed with sha1 by an issuer other than the subject: the front serves it too.
    out = Shell(command + "generate --mode 1 --alg 0 --issuer other 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    out = Shell(command + "find 2>&1");
    std::string const sha1Signed = served();
    plain = sha1Signed;
    plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
    // Ties together what the command finds and what the host serves, as sha1 followed by the bare
    // fingerprint at the line's end.
    EXPECT_NE(out.find("sha1 " + plain + "\n"), std::string::npos) << out << sha1Signed << host.Errors();
    EXPECT_NE(host.Errors().find("is signed with sha1: it is served at security level 0\n"), std::string::npos)
        << host.Errors();
    EXPECT_EQ(Shell(command + "uninstall 2>&1"), "status 0x0\n");
    // An unknown mode exits with 2, apart from the 1 that a failed library call gives.
    out = Shell(command + "generate --mode 9 2>&1; echo exit=$?");
    EXPECT_NE(out.find("exit=2\n"), std::string::npos) << out;
    out = Shell(command + "--help 2>&1; echo exit=$?");
    EXPECT_NE(out.find("uninstall"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=0\n"), std::string::npos) << out;
    // A termination signal must end the host in order, with exit code 0.
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
}

} // namespace
