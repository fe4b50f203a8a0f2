// The server's own encryption: round trips through every operation, the key
// shared by every process of the machine, and refusal of anything altered.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "file_contents.h"
#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "tiberan/gost_crypto_service.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Tiberan::CGostCryptoService;
using tiberan_test::ReadBytes;
using tiberan_test::WriteBytes;

std::wstring const kUser = L"admin\U0001F600";
std::wstring const kDomain = L"CORP";
std::wstring const kPassword = L"p\u00e4ss\U0001F512word";

std::wstring PlainPassword(qe::SecureBuf<wchar_t> const& password)
{
    auto const view = password.GetPlainText();
    return std::wstring(view.Data(), view.Length());
}

qe::AuthIdentity Identity()
{
    std::wstring password = kPassword;
    return qe::AuthIdentity(kUser, kDomain, qe::SecureBuf<wchar_t>(password));
}

int RefusalCode(std::function<void()> const& call)
{
    try {
        call();
    } catch (ESystemException const& e) {
        return static_cast<int>(e.get_value("Code"));
    }
    return 0;
}

class GostCrypto : public ::testing::Test {
protected:
    std::string KeyHostPath() const { return platform::HostPathFromWindows(CGostCryptoService::KeyFilePath()); }

    platform::ScopedMachineRoot m_root;
    SmartPtr<CGostCryptoService> m_service{new CGostCryptoService};
};

TEST_F(GostCrypto, EveryOperationRoundTripsAndTheKeyIsSealedPrivately)
{
    Bytes const data{0, 1, 2, 0xFF, 0x80};
    Bytes const sealed = m_service->Encrypt(data);
    ASSERT_EQ(sealed.size(), 1 + 12 + data.size() + 16);
    EXPECT_EQ(sealed[0], 1);
    EXPECT_EQ(m_service->Decrypt(sealed), data);
    EXPECT_NE(m_service->Encrypt(data), sealed); // a fresh nonce each time
    EXPECT_EQ(m_service->Decrypt(m_service->Encrypt({})), Bytes());

    Bytes const password = m_service->EncryptPassword(kPassword.data(), kPassword.size());
    EXPECT_EQ(PlainPassword(m_service->DecryptPassword(password)), kPassword);
    Bytes const utf16 = m_service->Decrypt(password);
    ASSERT_EQ(utf16.size(), 2 * 10u); // two of the characters take a surrogate pair each
    EXPECT_EQ(utf16[0], 'p');
    EXPECT_EQ(utf16[1], 0);

    qe::AuthIdentity const back = m_service->DecryptAuthIdentity(m_service->EncryptAuthIdentity(Identity()));
    EXPECT_EQ(back.UserName(), kUser);
    EXPECT_EQ(back.DomainName(), kDomain);
    EXPECT_EQ(PlainPassword(back.SecuredPassword()), kPassword);
    qe::AuthIdentity const empty = m_service->DecryptAuthIdentity(m_service->EncryptAuthIdentity(qe::AuthIdentity()));
    EXPECT_TRUE(empty.UserName().empty());
    EXPECT_TRUE(empty.SecuredPassword().IsEmpty());

    // A second service of this machine uses the same key.
    CGostCryptoService other;
    EXPECT_EQ(other.Decrypt(sealed), data);

    struct stat st {};
    ASSERT_EQ(::stat(KeyHostPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Bytes const file = ReadBytes(KeyHostPath());
    platform::ProtectedDataInfo info;
    ASSERT_TRUE(platform::ReadProtectedDataInfo(file.data(), static_cast<DWORD>(file.size()), &info));
    EXPECT_TRUE(info.machineScope);
}

TEST_F(GostCrypto, AlteredCutOrMisdirectedCiphertextsAreRefusedAlike)
{
    Bytes const sealed = m_service->Encrypt({'s', 'e', 'c', 'r', 'e', 't'});
    Bytes const identity = m_service->EncryptAuthIdentity(Identity());
    std::vector<Bytes> bad;
    for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(14), sealed.size() - 1}) {
        Bytes flipped = sealed;
        flipped[at] ^= 0x01;
        bad.push_back(flipped);
    }
    bad.push_back(Bytes(sealed.begin(), sealed.end() - 1));
    bad.push_back(Bytes(sealed.begin(), sealed.begin() + 28));
    bad.push_back({});
    bad.push_back(identity); // an identity does not open as data
    for (Bytes const& data : bad) {
        EXPECT_EQ(RefusalCode([&] { m_service->Decrypt(data); }), static_cast<int>(ERROR_INVALID_DATA));
        EXPECT_EQ(RefusalCode([&] { m_service->DecryptPassword(data); }), static_cast<int>(ERROR_INVALID_DATA));
    }
    EXPECT_EQ(RefusalCode([&] { m_service->DecryptAuthIdentity(sealed); }), static_cast<int>(ERROR_INVALID_DATA));
    // A refusal tells nothing of the plain text.
    try {
        Bytes flipped = identity;
        flipped.back() ^= 1;
        m_service->DecryptAuthIdentity(flipped);
        FAIL();
    } catch (EGeneric const& e) {
        std::string const text = e.what();
        EXPECT_EQ(text.find("admin"), std::string::npos);
    }
}

// Run by the test below in a process of its own.
TEST(GostCryptoChild, OpensTheIdentityGiven)
{
    char const* const input = std::getenv("TIBERAN_GOST_CHILD_INPUT");
    if (!input)
        GTEST_SKIP() << "run by GostCrypto.AnIdentityOpensInAnotherProcess";
    CGostCryptoService service;
    qe::AuthIdentity const identity = service.DecryptAuthIdentity(ReadBytes(input));
    EXPECT_EQ(identity.UserName(), kUser);
    EXPECT_EQ(identity.DomainName(), kDomain);
    EXPECT_EQ(PlainPassword(identity.SecuredPassword()), kPassword);
}

TEST_F(GostCrypto, AnIdentityOpensInAnotherProcess)
{
    std::string const input = m_root.Path() + "/identity.bin";
    WriteBytes(input, m_service->EncryptAuthIdentity(Identity()));
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::setenv("TIBERAN_GOST_CHILD_INPUT", input.c_str(), 1);
        ::execl(self, self, "--gtest_filter=GostCryptoChild.OpensTheIdentityGiven", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(GostCrypto, ProcessesRacingForTheFirstKeyAllGetTheSameOne)
{
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
        pid_t const pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) > 0) {
            }
            try {
                CGostCryptoService service;
                WriteBytes(m_root.Path() + "/out" + std::to_string(i),
                           service.Encrypt({static_cast<unsigned char>(i)}));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t const pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(m_service->Decrypt(ReadBytes(m_root.Path() + "/out" + std::to_string(i))),
                  Bytes{static_cast<unsigned char>(i)});
    // Nothing but the key is left in its folder.
    std::string const folder = KeyHostPath().substr(0, KeyHostPath().rfind('/'));
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    ::closedir(dir);
    EXPECT_EQ(names, std::vector<std::string>{"GostKey.bin"});
}

TEST_F(GostCrypto, TheToolWritesTheFirewallPasswordValue)
{
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string const exe(self);
    std::string const tool = exe.substr(0, exe.rfind('/')) + "/tiberan-tool";
    std::string const output = m_root.Path() + "/value.txt";
    // "päss" in UTF-8 on the first line; what follows is not read.
    ASSERT_EQ(std::system(("printf 'p\\303\\244ss\\nrest\\n' | '" + tool + "' gost-encrypt > '" + output + "'").c_str()), 0);
    Bytes const text = ReadBytes(output);
    std::string value(text.begin(), text.end());
    ASSERT_FALSE(value.empty());
    ASSERT_EQ(value.back(), '\n');
    value.pop_back();
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(PlainPassword(m_service->DecryptPassword(qe::base64::Decode(value))), L"p\u00e4ss");
    EXPECT_NE(std::system(("'" + tool + "' gost-encrypt extra </dev/null 2>/dev/null").c_str()), 0);
}

} // namespace
