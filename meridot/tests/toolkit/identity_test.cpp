// The toolkit's impersonation with a real account of the machine's account
// store, and identities kept through the real encryption and encrypted-data
// services.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ko/exceptions.h"
#include "meridot/activity_helper.h"
#include "meridot_test_support.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/logon.h"
#include "platform/scoped_machine_root.h"
#include "qe/auth_identity.h"
#include "qe/secure_buf.h"
#include "saffen/storage_encrypted_data_service.h"
#include "tiberan/gost_crypto_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;

std::wstring HostUser()
{
    passwd const* entry = ::getpwuid(::getuid());
    std::string const name = entry ? entry->pw_name : "root";
    return std::wstring(name.begin(), name.end());
}

std::wstring UserOf(HANDLE token)
{
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<BYTE> buffer(length);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), length, &length))
        return L"error " + std::to_wstring(GetLastError());
    return platform::SidToString(reinterpret_cast<TOKEN_USER const*>(buffer.data())->User.Sid);
}

// The user the calling thread acts as, or "none" while it has no token.
std::wstring ThreadUser()
{
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return L"none";
    std::wstring const user = UserOf(token);
    CloseHandle(token);
    return user;
}

qe::AuthIdentity Identity(std::wstring const& user, std::wstring password)
{
    return qe::AuthIdentity(user, L"", qe::SecureBuf<wchar_t>(password));
}

class Identities : public ::testing::Test {
protected:
    platform::ScopedMachineRoot m_root;
};

TEST_F(Identities, ImpersonationByTokenLeavesTheTokenOpen)
{
    std::vector<BYTE> const system = platform::SidFromString(L"S-1-5-18");
    HANDLE const token = platform::CreateAccountToken(const_cast<BYTE*>(system.data()));
    ASSERT_NE(nullptr, token);
    {
        std::shared_ptr<void> const holder = CActivityHelper::ImpersonateThread(token);
        EXPECT_EQ(token, holder.get());
        EXPECT_EQ(L"S-1-5-18", ThreadUser());
    }
    EXPECT_EQ(L"none", ThreadUser());
    EXPECT_EQ(L"S-1-5-18", UserOf(token)) << "the caller's token stays open";
    CloseHandle(token);

    try {
        CActivityHelper::ImpersonateThread(reinterpret_cast<HANDLE>(0x7777));
        ADD_FAILURE() << "a bad handle was impersonated";
    } catch (EGeneric const& e) {
        EXPECT_EQ(216, e.get_value("SourceLine").as_int());
        EXPECT_EQ("VelixServer::CActivityHelper::ImpersonateThread", e.get_value("SourceFunction").as_string());
    }
    EXPECT_EQ(L"none", ThreadUser());
}

TEST_F(Identities, ImpersonationByAccountClosesItsToken)
{
    std::wstring const user = HostUser();
    ASSERT_EQ(ERROR_SUCCESS, platform::SetAccountPassword(user, L"pa55 word"));
    std::wstring const sid = platform::SidToString(platform::UserSid(::getuid()).data());
    HANDLE made = nullptr;
    {
        std::shared_ptr<void> const holder = CActivityHelper::ImpersonateThread(Identity(user, L"pa55 word"));
        made = holder.get();
        EXPECT_EQ(sid, ThreadUser());
        EXPECT_EQ(sid, UserOf(made));
    }
    EXPECT_EQ(L"none", ThreadUser());
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(made, TokenUser, nullptr, 0, &length));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError()) << "the holder closed the token it made";

    try {
        CActivityHelper::ImpersonateThread(Identity(user, L"wrong"));
        ADD_FAILURE() << "a wrong password logged on";
    } catch (EGeneric const& e) {
        EXPECT_EQ(233, e.get_value("SourceLine").as_int());
        EXPECT_EQ(static_cast<int>(ERROR_LOGON_FAILURE), e.get_value("Code").as_int());
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("wrong")) << "no password in the error";
    }
    EXPECT_EQ(L"none", ThreadUser());
}

TEST_F(Identities, StoredEncryptedAndReadBack)
{
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(locator));
    EXPECT_THROW(CActivityHelper::StoreAuthIdentity(provider, L"Mail", Identity(L"u", L"p")), EGeneric);
    SmartPtr<Tiberan::CGostCryptoService> const crypto(new Tiberan::CGostCryptoService());
    SmartPtr<VelixServer::CStorageEncryptedDataService> const storage(new VelixServer::CStorageEncryptedDataService());
    locator->Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(crypto));
    locator->Add(typeid(VelixServer::IStorageEncryptedDataService), SmartPtr<qe::IService>(storage));

    std::wstring password = L"s3cr\u00e9t";
    qe::AuthIdentity const identity(L"mailer", L"ALPHA", qe::SecureBuf<wchar_t>(password));
    CActivityHelper::StoreAuthIdentity(provider, L"Mail", identity);
    qe::AuthIdentity const back = CActivityHelper::RetrieveAuthIdentity(provider, L"Mail");
    EXPECT_EQ(L"mailer", back.UserName());
    EXPECT_EQ(L"ALPHA", back.DomainName());
    EXPECT_EQ(std::wstring(L"s3cr\u00e9t"), std::wstring(back.SecuredPassword().GetPlainText().Data()));
    qe::AuthIdentity const again = CActivityHelper::RetrieveAuthIdentity(
        SmartPtr<Tiberan::IGostCryptoService>(crypto), SmartPtr<VelixServer::IStorageEncryptedDataService>(storage),
        L"Mail");
    EXPECT_EQ(L"mailer", again.UserName());

    // Nothing of the password lies in the store's files in the clear.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(m_root.Path())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string::npos, bytes.find(std::string("s\0003\000c\000r", 7))) << entry.path();
        EXPECT_EQ(std::string::npos, bytes.find("s3cr")) << entry.path();
    }
}

// A token of the user with the groups, as the front end builds one.
HANDLE PrimaryTokenOf(std::wstring const& user, std::vector<std::wstring> const& groups)
{
    std::vector<BYTE> userSid = platform::SidFromString(user);
    std::vector<std::vector<BYTE>> groupSids;
    std::vector<PSID> pointers;
    for (auto const& group : groups)
        groupSids.push_back(platform::SidFromString(group));
    for (auto& sid : groupSids)
        pointers.push_back(sid.data());
    return platform::CreateAccountToken(userSid.data(), pointers.data(), static_cast<DWORD>(pointers.size()));
}

TEST_F(Identities, WhoTheTokenNames)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
    std::wstring const domain = platform::SidToString(platform::CurrentDomain()->sid.data());
    wchar_t computer[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(computer, &size));
    std::wstring const foreign = L"S-1-5-21-444-555-666";
    struct Case {
        std::wstring user;
        std::vector<std::wstring> groups;
        std::wstring name;
        bool local, remote, remoteWithUsers;
    } const cases[] = {
        {L"S-1-5-18", {}, L"NT AUTHORITY\\SYSTEM", true, false, false},
        // This computer's account in the domain, named without its "$".
        {domain + L"-1000", {domain + L"-515"}, L"ALPHA\\" + std::wstring(computer), false, true, true},
        {foreign + L"-1001", {foreign + L"-516"}, foreign + L"-1001", false, true, true},
        {foreign + L"-1002", {foreign + L"-521"}, foreign + L"-1002", false, true, true},
        {domain + L"-500", {domain + L"-513"}, L"ALPHA\\Administrator", false, false, true},
        {domain + L"-500", {domain + L"-512", domain + L"-1515"}, L"ALPHA\\Administrator", false, false, false},
        // An account whose domain comes back empty is named alone.
        {L"S-1-1-0", {}, L"Everyone", false, false, false},
    };
    for (Case const& c : cases) {
        HANDLE const token = PrimaryTokenOf(c.user, c.groups);
        ASSERT_NE(nullptr, token);
        std::wstring name, sid;
        CActivityHelper::GetUserInfoFromToken(token, name, sid);
        EXPECT_EQ(c.user, sid);
        EXPECT_EQ(c.name, name) << c.user;
        EXPECT_EQ(c.local, CActivityHelper::IsLocalAgent(token)) << c.user;
        EXPECT_EQ(c.remote, CActivityHelper::IsRemoteAgentOrServer(token, false)) << c.user;
        EXPECT_EQ(c.remoteWithUsers, CActivityHelper::IsRemoteAgentOrServer(token, true)) << c.user;
        CloseHandle(token);
    }
    try {
        CActivityHelper::GetTokenInformation(reinterpret_cast<HANDLE>(0x5151), TokenUser);
        ADD_FAILURE() << "a bad handle was read";
    } catch (EGeneric const& e) {
        EXPECT_EQ(static_cast<int>(ERROR_INVALID_HANDLE), e.get_value("Code").as_int());
        EXPECT_EQ("VelixServer::CActivityHelper::GetTokenInformation", e.get_value("SourceFunction").as_string());
    }
}

TEST(ProtocolInfo, PrefixAndNamespace)
{
    VelixServer::CProtocolInfo const info = CActivityHelper::GetProtocolInfo();
    EXPECT_EQ(L"vtl", info.prefix);
    EXPECT_TRUE(info.uri.size() > 20 && info.uri.substr(info.uri.size() - 16) == L"/XMLSchema/VTL80") << info.uri;
}

} // namespace
