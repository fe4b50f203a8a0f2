/*
 * Drives the CryptoAPI key container calls and then looks at what they leave on disk. The fixture
 * gives each test its own machine root, Acquire turns a call and its last error into one number,
 * and KeyContainerPath leads from a container's name to its file. From there the tests check the
 * file's mode, size and name, hand it to the openssl command line, or let several threads race for
 * one name. Steps within a test build on the container made at its start, so their order matters.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "openssl_files.h"
#include "platform/cert_context.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"

namespace {

using crypt_tests::Bytes;
using crypt_tests::ReadAll;

constexpr DWORD kMachineNew = CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET;

int Shell(std::string const& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Gives 0 on success and the last error otherwise. The error is cleared first so that a code left
// by an earlier call is not taken for this one's. Only PROV_RSA_AES names its provider; other
// types pass null.
DWORD Acquire(HCRYPTPROV* prov, wchar_t const* name, DWORD type, DWORD flags)
{
    SetLastError(0);
    wchar_t const* provider = type == PROV_RSA_AES ? MS_ENH_RSA_AES_PROV_W : nullptr;
    return CryptAcquireContextW(prov, name, provider, type, flags) ? 0 : GetLastError();
}

class KeyContainers : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so the root is set up before the body runs and
    // goes away after it.
    platform::ScopedMachineRoot m_root;
};

TEST_F(KeyContainers, MadeOnceOpenedAndDeleted)
{
    wchar_t const* name = L"VT5-IIS-ZEM-Key-1_2_2022-10:5:7.9";
    HCRYPTPROV prov = 0;
    ASSERT_EQ(Acquire(&prov, name, PROV_RSA_AES, kMachineNew), 0u);
    std::string const path = platform::KeyContainerPath(name, true);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new container is an empty file; a key is put in it only by CryptGenKey.
    EXPECT_EQ(st.st_size, 0);
    // A name with ':' is kept under a hash, in the machine key folder.
    EXPECT_EQ(path.find(':', m_root.Path().size()), std::string::npos);
    EXPECT_NE(path.find("/c/ProgramData/Microsoft/Crypto/RSA/MachineKeys/h-"), std::string::npos) << path;
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    HCRYPTPROV again = 0;
    // The handle was released above, yet the name is still taken: the container outlives its
    // handles.
    EXPECT_EQ(Acquire(&again, name, PROV_RSA_AES, kMachineNew), NTE_EXISTS);
    // Both RSA types reach the same container; the user key set is another folder.
    EXPECT_EQ(Acquire(&again, name, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET), 0u);
    EXPECT_TRUE(CryptReleaseContext(again, 0));
    EXPECT_EQ(Acquire(&again, name, PROV_RSA_AES, 0), NTE_BAD_KEYSET);
    EXPECT_FALSE(CryptReleaseContext(again + 8, 0));

    // Starts at 1 so that the 0 expected below must have been written by the call. Deleting yields
    // no handle, so there is nothing to release.
    HCRYPTPROV deleted = 1;
    EXPECT_EQ(Acquire(&deleted, name, PROV_RSA_AES, CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET), 0u);
    EXPECT_EQ(deleted, 0u);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(Acquire(&deleted, name, PROV_RSA_AES, CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET), NTE_BAD_KEYSET);
    EXPECT_EQ(Acquire(&deleted, name, PROV_RSA_AES, CRYPT_MACHINE_KEYSET), NTE_BAD_KEYSET);
}

TEST_F(KeyContainers, NamesThatCouldLeaveTheFolderAreHashed)
{
    for (wchar_t const* name : {L"../escape", L"a/b", L".hidden", L"x\\y"}) {
        std::string const path = platform::KeyContainerPath(name, true);
        EXPECT_NE(path.find("/MachineKeys/h-"), std::string::npos) << path;
    }
    // Spaces, inner dots and hyphens do no harm in a file name, so this one is kept as it stands.
    EXPECT_NE(platform::KeyContainerPath(L"Plain name-1.0", true).find("/MachineKeys/Plain name-1.0"),
              std::string::npos);
    // The names differ only behind the colon, so a path formed from the part before it would fail
    // here.
    EXPECT_NE(platform::KeyContainerPath(L"a:b", true), platform::KeyContainerPath(L"a:c", true));
}

TEST_F(KeyContainers, GeneratedKeyIsPkcs8ThatOpensslReadsAndMatchesItsCertificate)
{
    HCRYPTPROV prov = 0;
    ASSERT_EQ(Acquire(&prov, L"gen:key", PROV_RSA_AES, kMachineNew), 0u);
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);

    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length: 2048 << 16 is 0x08000000, and the low
    // bits stay free for CRYPT_EXPORTABLE.
    ASSERT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key));
    // This ends the handle, not the key, which openssl reads from the file below and
    // CryptGetUserKey finds again at the end.
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptDestroyKey(key));

    std::string const path = platform::KeyContainerPath(L"gen:key", true);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string const dir = m_root.Path();
    ASSERT_EQ(Shell("openssl pkey -inform DER -in '" + path + "' -noout"), 0);
    ASSERT_EQ(Shell("openssl req -x509 -new -inform DER -keyform DER -key '" + path + "' -subj /CN=test -days 1 "
                  "-outform DER -out '" + dir + "/cert.der'"),
              0);

    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size));
    // The structure holds pointers, so its buffer needs their alignment, which 64-bit elements
    // give. The extra element covers the remainder: 300 bytes take 38 elements, or 304 bytes.
    std::vector<std::uint64_t> storage(size / 8 + 1);
    // A separate variable, because the call may write the needed size back and the full size is
    // used again below.
    DWORD small = size - 1;
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(storage.data());
    EXPECT_FALSE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &size));
    EXPECT_STREQ(info->Algorithm.pszObjId, szOID_RSA_RSA);

    Bytes const der = ReadAll(dir + "/cert.der");
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(CertComparePublicKeyInfo(X509_ASN_ENCODING, info, &cert->pCertInfo->SubjectPublicKeyInfo));
    CertFreeCertificateContext(cert);

    auto const exported = platform::KeyContainerPrivateKey(L"gen:key", true);
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, ReadAll(path));
    EXPECT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(KeyContainers, OnlyOneOfManyMakersOfOneNameSucceeds)
{
    constexpr int kThreads = 8;
    std::vector<DWORD> results(kThreads);
    std::vector<HCRYPTPROV> handles(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes only its own elements of vectors sized beforehand, so no lock is needed.
    // The index is captured by value since the loop goes on changing it.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { results[i] = Acquire(&handles[i], L"same", PROV_RSA_AES, kMachineNew); });
    for (auto& t : threads)
        t.join();
    int made = 0;
    for (int i = 0; i < kThreads; ++i) {
        if (results[i] == 0) {
            ++made;
            EXPECT_TRUE(CryptReleaseContext(handles[i], 0));
        } else {
            EXPECT_EQ(results[i], NTE_EXISTS);
        }
    }
    EXPECT_EQ(made, 1);
}

} // namespace
