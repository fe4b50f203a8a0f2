/*
 * Exercises the certificate store calls on a temporary machine root, with certificates made by the
 * openssl command line as independent reference data. The fixture makes a certificate, leaves its
 * SHA-1 as hex in a shared member and can read the stored blob straight from the registry under
 * that hex name. The store tests therefore check both what the calls return and what a later
 * opening of the store will find. The last test needs no root: it serializes small forms in
 * memory, reads them back, then damages them one way at a time.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_files.h"
#include "platform/cert_store.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"

namespace {

using crypt_tests::Bytes;
using crypt_tests::Capture;
using crypt_tests::ReadAll;
using crypt_tests::kEncoding;

// googletest builds a new fixture for each test, so each starts with its own root. The exact count
// of enumerated certificates relies on that.
class CertStores : public ::testing::Test {
protected:
    // A certificate made by openssl, its DER and the SHA-1 openssl reports.
    Bytes MakeCertificate(std::string const& cn)
    {
        // The name goes unquoted into the shell command as the subject, so it must hold no spaces
        // or shell characters. It also names the key and DER files, so two certificates in one
        // test need different names.
        std::string const base = m_root.Path() + "/" + cn;
        // The word is echoed only if openssl succeeds, because of the &&. Error output is merged
        // in so that a failed expectation can show it.
        std::string const made = Capture("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + base +
                                         ".key' -subj /CN=" + cn + " -days 2 -outform DER -out '" + base +
                                         ".der' 2>&1 && echo made");
        EXPECT_NE(made.find("made"), std::string::npos) << made;
        std::string fingerprint = Capture("openssl x509 -inform DER -in '" + base + ".der' -noout -fingerprint -sha1");
        // Keeps what follows the equals sign; the loop below then drops the colons, so "AB:CD"
        // becomes "ABCD" and a full SHA-1 gives 40 digits.
        fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
        m_hex.clear();
        for (char c : fingerprint)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                m_hex.push_back(static_cast<wchar_t>(c));
        return ReadAll(base + ".der");
    }

    // Returns an empty vector when the certificate's key cannot be opened, which the deletion
    // check uses as its sign that the entry is gone.
    Bytes StoredBlob(std::wstring const& store, std::wstring const& hex)
    {
        std::wstring const key = L"SOFTWARE\\Microsoft\\SystemCertificates\\" + store + L"\\Certificates\\" + hex;
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return {};
        // The size goes in as the buffer's capacity and comes back as the length of the value, to
        // which the vector is then cut. A value over 65536 bytes would fail the query expectation.
        Bytes blob(65536);
        DWORD size = static_cast<DWORD>(blob.size()), type = 0;
        EXPECT_EQ(RegQueryValueExW(h, L"Blob", nullptr, &type, blob.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(type, REG_BINARY);
        RegCloseKey(h);
        blob.resize(size);
        return blob;
    }

    platform::ScopedMachineRoot m_root;
    // Holds the digits of the latest certificate only: each call of MakeCertificate clears it, so
    // a test that needs them longer must take a copy.
    std::wstring m_hex;
};

TEST_F(CertStores, AddedCertificateIsKeptAsWindowsKeepsItAndFoundByHash)
{
    Bytes const der = MakeCertificate("server");
    ASSERT_FALSE(der.empty());
    std::wstring const hex = m_hex;
    ASSERT_EQ(hex.size(), 40u);

    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    ASSERT_NE(my, nullptr);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(my, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &added));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(L"VT5-IIS-ZEM-Key-1_2_2022-10:5:7.9");
    info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
    info.dwProvType = PROV_RSA_AES;
    info.dwFlags = CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = AT_KEYEXCHANGE;
    // Setting the property on the context that the add returned must also write it to the store.
    // Nothing else saves it before the blob is read below.
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(added);
    // Clearing the last error makes sure the code checked afterwards was set by the refused call.
    // CERT_STORE_ADD_NEW refuses a certificate that is already present.
    SetLastError(0);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(my, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    EXPECT_TRUE(CertCloseStore(my, 0));

    // The registry holds the properties, then the DER as the last element.
    Bytes const blob = StoredBlob(L"MY", hex);
    // Each stored element starts with a 12-byte header, so a blob longer than the DER plus 12 must
    // hold something besides the certificate. The check also keeps the iterator subtraction below
    // in range.
    ASSERT_GT(blob.size(), der.size() + 12);
    Bytes const tail(blob.end() - static_cast<std::ptrdiff_t>(der.size()), blob.end());
    EXPECT_EQ(tail, der);
    auto const parsed = platform::ParseSerializedCertificate(blob.data(), blob.size());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->properties.count(CERT_KEY_PROV_INFO_PROP_ID));
    Bytes const& prov = parsed->properties.at(CERT_KEY_PROV_INFO_PROP_ID);
    auto const keyInfo = platform::ParseKeyProvInfo(prov.data(), prov.size());
    ASSERT_TRUE(keyInfo);
    EXPECT_EQ(keyInfo->container, L"VT5-IIS-ZEM-Key-1_2_2022-10:5:7.9");
    EXPECT_EQ(keyInfo->provType, PROV_RSA_AES);
    EXPECT_EQ(keyInfo->keySpec, AT_KEYEXCHANGE);

    // Opened afresh, found by the hash openssl gives, with its properties.
    HCERTSTORE again = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    ASSERT_NE(again, nullptr);
    Bytes hash(20);
    // Turns two hex digits into one byte: for i = 1 it takes digits 2 and 3, so "1F" there gives
    // 31.
    for (std::size_t i = 0; i < 20; ++i)
        hash[i] = static_cast<BYTE>(std::stoi(std::string(hex.begin() + 2 * i, hex.begin() + 2 * i + 2), nullptr, 16));
    CRYPT_HASH_BLOB wanted{20, hash.data()};
    PCCERT_CONTEXT found = CertFindCertificateInStore(again, kEncoding, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->hCertStore, again);
    EXPECT_TRUE(CertCloseStore(again, 0)); // the context keeps the store open
    DWORD size = 0;
    // With a null buffer the call only reports the size needed; the second call fills the buffer.
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    ASSERT_EQ(size, 20u);
    Bytes got(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_SHA1_HASH_PROP_ID, got.data(), &size));
    EXPECT_EQ(got, hash);
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The structure holds pointers, so the buffer is made of 64-bit words to be aligned for it.
    // The division rounds up: 100 bytes give 13 words, or 104 bytes. The strings lie in the same
    // buffer, which must outlive every use of them.
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    auto const* back = reinterpret_cast<CRYPT_KEY_PROV_INFO const*>(buffer.data());
    EXPECT_STREQ(back->pwszContainerName, L"VT5-IIS-ZEM-Key-1_2_2022-10:5:7.9");
    EXPECT_STREQ(back->pwszProvName, MS_ENH_RSA_AES_PROV_W);
    EXPECT_EQ(back->dwFlags, CRYPT_MACHINE_KEYSET);

    // Deleted: no longer found, nor in the registry.
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    EXPECT_TRUE(StoredBlob(L"MY", hex).empty());
    HCERTSTORE last = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    SetLastError(0);
    EXPECT_EQ(CertFindCertificateInStore(last, kEncoding, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_TRUE(CertCloseStore(last, 0));
}

TEST_F(CertStores, EnumeratesEachCertificateOnceAndFindsByIssuerAndSerial)
{
    Bytes const a = MakeCertificate("alpha");
    Bytes const b = MakeCertificate("beta");
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(root, nullptr);
    for (Bytes const* der : {&a, &b})
        ASSERT_TRUE(CertAddEncodedCertificateToStore(root, kEncoding, der->data(), static_cast<DWORD>(der->size()),
                                                     CERT_STORE_ADD_NEW, nullptr));
    int count = 0;
    // Each call frees the context passed in, and the final null leaves nothing to free. Leaving
    // the loop early would require freeing the current one.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(root, nullptr); c; c = CertEnumCertificatesInStore(root, c))
        ++count;
    EXPECT_EQ(count, 2);

    // This context belongs to no store and serves to decode the issuer and serial number. The id
    // below copies only their pointers, so the context is freed after the search.
    PCCERT_CONTEXT beta = CertCreateCertificateContext(kEncoding, b.data(), static_cast<DWORD>(b.size()));
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = beta->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = beta->pCertInfo->SerialNumber;
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), b);
    CertFreeCertificateContext(found);
    CertFreeCertificateContext(beta);

    // Bytes that are no certificate are refused with the decoder's error.
    BYTE junk[] = {1, 2, 3};
    SetLastError(0);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(root, kEncoding, junk, sizeof junk, CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    EXPECT_TRUE(CertCloseStore(root, 0));

    // A store asked for as existing must exist.
    SetLastError(0);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"Nowhere"),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(CertStores, ClosingTheStoreReleasesItsProviderUnlessAskedNotTo)
{
    for (DWORD flag : {DWORD{0}, CERT_STORE_NO_CRYPT_RELEASE_FLAG}) {
        HCRYPTPROV prov = 0;
        // Both rounds share one machine root and CRYPT_NEWKEYSET fails for an existing container,
        // so each round uses its own name.
        ASSERT_TRUE(CryptAcquireContextW(&prov, flag ? L"kept" : L"released", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                         CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, prov, CERT_SYSTEM_STORE_LOCAL_MACHINE | flag, L"MY");
        ASSERT_NE(my, nullptr);
        EXPECT_TRUE(CertCloseStore(my, 0));
        // The release is the probe: it fails if closing the store already released the handle, and
        // succeeds if the flag left it to the caller.
        EXPECT_EQ(CryptReleaseContext(prov, 0), flag ? TRUE : FALSE) << flag;
    }
}

TEST(StoredForms, ReadersRefuseWhatIsNotOne)
{
    // One property and one certificate element, each a 12-byte header with a 2-byte value, make a
    // blob of 28 bytes. The encoded part is just an empty SEQUENCE, so the reader checks the
    // framing and not the certificate.
    platform::SerializedCertificate good;
    good.properties[CERT_FRIENDLY_NAME_PROP_ID] = {'a', 0};
    good.encoded = {0x30, 0x00};
    Bytes const blob = platform::SerializeCertificate(good);
    auto const back = platform::ParseSerializedCertificate(blob.data(), blob.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encoded, good.encoded);
    EXPECT_EQ(back->properties, good.properties);

    struct Case {
        char const* what;
        Bytes bytes;
    };
    Bytes cutShort(blob.begin(), blob.end() - 1);
    Bytes trailing = blob;
    trailing.push_back(0);
    // The first 14 bytes are exactly the property element, well formed but with no certificate
    // after it.
    Bytes noCertificate(blob.begin(), blob.begin() + 14);
    Bytes hugeLength = blob;
    // Bytes 8 to 11 are the first element's little-endian length, which changes from 2 to
    // 0x7F0000FF.
    hugeLength[8] = 0xFF;
    hugeLength[11] = 0x7F;
    for (Case const& c : {Case{"cut short", cutShort}, Case{"bytes after the certificate", trailing},
                          Case{"no certificate element", noCertificate}, Case{"length past the end", hugeLength},
                          Case{"empty", {}}})
        EXPECT_FALSE(platform::ParseSerializedCertificate(c.bytes.data(), c.bytes.size())) << c.what;

    Bytes const info = platform::SerializeKeyProvInfo({L"c:1", L"p", 24, 0x20, 1});
    auto const parsed = platform::ParseKeyProvInfo(info.data(), info.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->container, L"c:1");
    EXPECT_EQ(parsed->provider, L"p");
    // Cuts into the zero that ends the provider name, the last string in the form.
    Bytes unterminated(info.begin(), info.end() - 2);
    Bytes offsetOut = info;
    // The form starts with the offset of a string; a low byte of 0xF0 makes it at least 240,
    // beyond the end of so short a form.
    offsetOut[0] = 0xF0;
    Bytes header(info.begin(), info.begin() + 20);
    for (Case const& c : {Case{"provider not terminated", unterminated}, Case{"offset past the end", offsetOut},
                          Case{"short header", header}})
        EXPECT_FALSE(platform::ParseKeyProvInfo(c.bytes.data(), c.bytes.size())) << c.what;
}

} // namespace
