// The server certificate against the openssl tool: what it reads, what it
// encrypts for the certificate.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "file_contents.h"
#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/cert_store.h"
#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "tiberan/certificate_service.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Tiberan::CCertificateService;
using tiberan_test::ReadBytes;
using tiberan_test::WriteBytes;

std::wstring const kName = L"Brelmont Certificate Crypt";

int Shell(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Keeps every line traced, to look for secrets in them.
class CRecordingTrace : public qe::ITraceService {
public:
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list) override { Add(format); }
    void WriteTrace(_trc_category, wchar_t const* format, ...) override { Add(format); }
    void WriteTrace(_trc_category, char const* format, std::va_list) override { Add(format); }
    void WriteTrace(_trc_category, char const* format, ...) override { Add(format); }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override { m_dumps = true; }

    std::string Text()
    {
        std::lock_guard guard(m_lock);
        return m_text;
    }
    bool m_dumps = false;

private:
    void Add(wchar_t const* format)
    {
        std::lock_guard guard(m_lock);
        for (wchar_t const* p = format; *p; ++p)
            m_text += static_cast<char>(*p);
    }
    void Add(char const* format)
    {
        std::lock_guard guard(m_lock);
        m_text += format;
    }
    std::mutex m_lock;
    std::string m_text;
};

int SystemCode(std::function<void()> const& call, std::string* text = nullptr)
{
    try {
        call();
    } catch (ESystemException const& e) {
        if (text)
            *text = e.what();
        return static_cast<int>(e.get_value("Code"));
    }
    return 0;
}

class Certificate : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_service->CreateCertificate(kName, L"Brelmont Ltd.", L"", 3);
        WriteBytes(Path("server.der"), m_service->GetCertificate(kName));
        ASSERT_EQ(Shell("openssl x509 -inform DER -in " + Path("server.der") + " -out " + Path("server.pem")), 0);
    }

    std::string Path(std::string const& name) const { return m_root.Path() + "/" + name; }

    // openssl cms -encrypt for the server certificate (or another) with the given key options.
    Bytes Encrypt(Bytes const& plain, std::string const& options = "-keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256",
                  std::string const& recipient = "server.pem")
    {
        WriteBytes(Path("plain"), plain);
        EXPECT_EQ(Shell("openssl cms -encrypt -binary -aes256 -outform DER -in " + Path("plain") + " -out " +
                      Path("cms") + " -recip " + Path(recipient) + " " + options),
                  0);
        return ReadBytes(Path("cms"));
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<CRecordingTrace> m_trace{new CRecordingTrace};
    SmartPtr<CCertificateService> m_service{new CCertificateService(SmartPtr<qe::ITraceService>(m_trace))};
};

TEST_F(Certificate, IsMadeOnceAndReadByOpenssl)
{
    Bytes const first = m_service->GetCertificate(kName);
    m_service->CreateCertificate(kName, L"Brelmont Ltd.", L"", 3);
    CCertificateService other{SmartPtr<qe::ITraceService>()};
    other.CreateCertificate(kName, L"Brelmont Ltd.", L"", 3);
    EXPECT_EQ(m_service->GetCertificate(kName), first);
    EXPECT_TRUE(m_service->GetCertificate(L"Nobody").empty());

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    int count = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
        ++count;
    CertCloseStore(store, 0);
    EXPECT_EQ(count, 1);

    EXPECT_EQ(Shell("openssl x509 -inform DER -in " + Path("server.der") +
                  " -noout -subject -nameopt RFC2253 | grep -q 'CN=Brelmont Certificate Crypt,O=Brelmont Ltd.'"),
              0);
    // Three years: valid two years and 360 days on, not three years and 2 days on.
    EXPECT_EQ(Shell("openssl x509 -in " + Path("server.pem") + " -noout -checkend " + std::to_string(1090L * 86400)), 0);
    EXPECT_NE(Shell("openssl x509 -in " + Path("server.pem") + " -noout -checkend " + std::to_string(1098L * 86400)), 0);
    EXPECT_EQ(Shell("openssl x509 -in " + Path("server.pem") + " -noout -text | grep -q 'rsaEncryption'"), 0);
}

TEST_F(Certificate, OpensWhatOpensslEncryptsWithOaep)
{
    Bytes const plain{'u', 0, 's', 0, 'e', 0, 'r', 0};
    EXPECT_EQ(m_service->Decrypt(Encrypt(plain)), plain);

    Bytes const password{'p', 0, 0xE4, 0, 's', 0, 's', 0};
    auto const view = m_service->DecryptPassword(Encrypt(password)).GetPlainText();
    EXPECT_EQ(std::wstring(view.Data(), view.Length()), L"p\u00e4ss");

    Tiberan::CSecretBuffer secret;
    Bytes const full(1024, 'x');
    m_service->DecryptSecret(Encrypt(full), secret);
    EXPECT_EQ(secret.m_used, 1024u);
    EXPECT_EQ(secret.m_data[1023], 'x');
    Tiberan::CSecretBuffer small;
    EXPECT_EQ(SystemCode([&] { m_service->DecryptSecret(Encrypt(Bytes(1025, 'y')), small); }),
              static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small.m_used, 0u);
}

TEST_F(Certificate, EveryKindOfBadCiphertextGivesTheSameError)
{
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 -keyout " + Path("other.key") +
                  " -out " + Path("other.pem")),
              0);
    Bytes const secret{'T', 'o', 'p', 'S', 'e', 'c', 'r', 'e', 't'};
    Bytes const good = Encrypt(secret);
    Bytes content = good;
    content[content.size() - 5] ^= 1; // inside the encrypted content
    Bytes keyTransport = good;
    // Inside the encrypted key: the 256-byte OCTET STRING of the recipient.
    for (std::size_t i = 0; i + 4 < keyTransport.size(); ++i)
        if (keyTransport[i] == 0x04 && keyTransport[i + 1] == 0x82 && keyTransport[i + 2] == 0x01 &&
            keyTransport[i + 3] == 0x00) {
            keyTransport[i + 100] ^= 1;
            break;
        }
    ASSERT_NE(keyTransport, good);
    std::vector<Bytes> const bad{content, keyTransport, Encrypt(secret, ""), Encrypt(secret, "", "other.pem"),
                                 Encrypt(secret, "-keyopt rsa_padding_mode:oaep"), Bytes{0x30, 0x03, 0x02, 0x01, 0x00},
                                 Bytes()};
    std::string firstText;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        Bytes const& data = bad[i];
        std::string text;
        Bytes opened;
        int const code = SystemCode([&] { opened = m_service->Decrypt(data); }, &text);
        // The content is chained cipher blocks with no check of their own, and
        // a key transport that fails to open goes on with a random key (so
        // that its failure tells nothing): about one tampered message in 256
        // ends in padding that looks right, and so opens to other bytes.
        if (i < 2 && code == 0) {
            EXPECT_NE(opened, secret) << i;
            continue;
        }
        EXPECT_EQ(code, static_cast<int>(NTE_BAD_DATA)) << i;
        text = text.substr(0, text.find("SourceLine"));
        if (firstText.empty())
            firstText = text;
        EXPECT_EQ(text, firstText);
    }
    EXPECT_EQ(m_trace->Text().find("TopSecret"), std::string::npos);
    EXPECT_FALSE(m_trace->m_dumps);
}

TEST_F(Certificate, ALostKeyIsMadeAnewWithItsCertificate)
{
    ASSERT_EQ(::unlink(platform::KeyContainerPath(CCertificateService::ContainerName(kName), true).c_str()), 0);
    EXPECT_THROW(m_service->Decrypt(Encrypt({'a'})), qe::Guard::CInvalidOperationException);
    m_service->CreateCertificate(kName, L"Brelmont Ltd.", L"", 3);
    Bytes const renewed = m_service->GetCertificate(kName);
    EXPECT_NE(renewed, ReadBytes(Path("server.der")));
    WriteBytes(Path("server.der"), renewed);
    ASSERT_EQ(Shell("openssl x509 -inform DER -in " + Path("server.der") + " -out " + Path("server.pem")), 0);
    EXPECT_EQ(m_service->Decrypt(Encrypt({'a'})), Bytes{'a'});
}

TEST(CertificateService, DecryptsNothingBeforeItsCertificateIsSet)
{
    platform::ScopedMachineRoot root;
    CCertificateService service{SmartPtr<qe::ITraceService>()};
    EXPECT_THROW(service.Decrypt(Bytes{1, 2, 3}), qe::Guard::CInvalidOperationException);
}

} // namespace
