#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "platform/data_protection.h"
#include "platform/scoped_machine_root.h"
#include "qe/crypt_data_service.h"
#include "raised_errors.h"
#include "secure_text.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qe::ICryptDataService;
using qe_test::Open;
using qe_test::Raise;
using qe_test::Raised;
using qe_test::WideBuf;

constexpr uid_t kNobody = 65534;

class CryptDataService : public ::testing::Test {
protected:
    bool StoreExists() const
    {
        struct stat st {};
        return ::stat((m_root.Path() + "/protect").c_str(), &st) == 0;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<ICryptDataService> m_service{new qe::CCryptDataService};
};

TEST_F(CryptDataService, EmptyInputNeverReachesTheSystem)
{
    EXPECT_TRUE(m_service->ProtectData(Bytes{}, ICryptDataService::LocalMachine).empty());
    EXPECT_TRUE(m_service->UnprotectData(Bytes{}).empty());
    EXPECT_TRUE(m_service->UnprotectDataSecure(Bytes{}).IsEmpty());
    // Not even a key was made.
    EXPECT_FALSE(StoreExists());
}

TEST_F(CryptDataService, OpensWhatItProtected)
{
    Bytes const plain{0, 1, 2, 'x', 0xFF};
    for (auto flag : {ICryptDataService::LocalMachine, ICryptDataService::CurrentUser,
                      static_cast<ICryptDataService::ProtectFlag>(7)}) {
        Bytes const blob = m_service->ProtectData(plain, flag);
        EXPECT_EQ(m_service->UnprotectData(blob), plain);

        platform::ProtectedDataInfo info;
        ASSERT_TRUE(platform::ReadProtectedDataInfo(blob.data(), static_cast<DWORD>(blob.size()), &info));
        EXPECT_EQ(info.description, L"CCryptDataService");
        EXPECT_EQ(info.machineScope, flag == ICryptDataService::LocalMachine);
    }
}

TEST_F(CryptDataService, ProtectsAPasswordAsUtf16)
{
    std::wstring text = L"p\u00E4ss";
    WideBuf const password(text);
    Bytes const blob = m_service->ProtectData(password, ICryptDataService::LocalMachine);
    EXPECT_EQ(m_service->UnprotectData(blob), (Bytes{'p', 0, 0xE4, 0, 's', 0, 's', 0}));
    WideBuf const back = m_service->UnprotectDataSecure(blob);
    EXPECT_EQ(Open(back), u"p\u00E4ss");

    // An odd last byte is dropped.
    Bytes const odd = m_service->ProtectData(Bytes{'a', 0, 'b'}, ICryptDataService::CurrentUser);
    EXPECT_EQ(Open(m_service->UnprotectDataSecure(odd)), u"a");
    // An empty password protects to a blob of no bytes, which opens to nothing.
    Bytes const none = m_service->ProtectData(WideBuf(), ICryptDataService::CurrentUser);
    EXPECT_FALSE(none.empty());
    EXPECT_TRUE(m_service->UnprotectData(none).empty());
    EXPECT_TRUE(m_service->UnprotectDataSecure(none).IsEmpty());
}

TEST_F(CryptDataService, ADamagedBlobIsError13)
{
    Bytes blob = m_service->ProtectData(Bytes{1, 2, 3}, ICryptDataService::CurrentUser);
    blob[blob.size() - 1] ^= 1;
    Raised const plain = Raise([&] { m_service->UnprotectData(blob); });
    EXPECT_EQ(plain.code, 13);
    EXPECT_EQ(plain.function, "qe::CCryptDataService::UnprotectData");
    Raised const secure = Raise([&] { m_service->UnprotectDataSecure(blob); });
    EXPECT_EQ(secure.code, 13);
    EXPECT_EQ(secure.function, "qe::CCryptDataService::UnprotectDataSecure");
    Raised const junk = Raise([&] { m_service->UnprotectData(Bytes{1, 2, 3}); });
    EXPECT_EQ(junk.code, 13);
}

TEST_F(CryptDataService, ASecretTooLongToOpenIsError122)
{
    std::wstring text(520, L'x');
    WideBuf const password(text);
    Raised const r = Raise([&] { m_service->ProtectData(password, ICryptDataService::LocalMachine); });
    EXPECT_EQ(r.code, 122);
}

TEST_F(CryptDataService, ScopesDecideWhoOpens)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // The machine root belongs to the service account, here nobody.
    ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(m_root.Path().c_str(), kNobody, kNobody), 0);
    Bytes const secret{'s', 'e', 'c'};
    Bytes const machine = m_service->ProtectData(secret, ICryptDataService::LocalMachine);
    Bytes const user = m_service->ProtectData(secret, ICryptDataService::CurrentUser);

    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            code = 100;
        else if (m_service->UnprotectData(machine) != secret)
            code = 1;
        else if (Raise([&] { m_service->UnprotectData(user); }).code != 13)
            code = 2;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(m_service->UnprotectData(user), secret);
}

} // namespace
