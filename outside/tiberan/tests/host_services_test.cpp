// The services of the server host's table, as the host makes them: built
// with no network, database or directory, and with nothing written below
// the machine root; registered and disposed through a locator by their
// interfaces.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/errors.h"
#include "platform/library_folder.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "tiberan/access_folder_service.h"
#include "tiberan/certificate_service.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/file_system_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/penlark_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/trace_settings_service.h"
#include "tiberan/users_service.h"
#include "tiberan/vt_client_objects_service.h"
#include "tiberan/vt_token_service.h"

namespace {

using namespace Tiberan;

std::vector<std::string> Entries(std::string const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        names.push_back(entry.path().string());
    return names;
}

template <class I>
void Register(qe::CServiceLocator& locator, SmartPtr<qe::IService> const& service)
{
    ASSERT_TRUE(locator.Add(qe::TypeInfo(typeid(I)), service));
    ASSERT_TRUE(SmartPtr<I>(locator.Get(qe::TypeInfo(typeid(I)))));
}

TEST(HostServices, AreMadeRegisteredAndDisposedTouchingNothing)
{
    platform::ScopedMachineRoot root;
    std::vector<std::string> const before = Entries(root.Path());
    SmartPtr<qe::CServiceLocator> locator(new qe::CServiceLocator);
    std::wstring password = L"pw";
    Register<IFileSystemService>(*locator, SmartPtr<qe::IService>(new CFileSystemService));
    Register<ITraceSettingsService>(*locator, SmartPtr<qe::IService>(new CTraceSettingsService));
    Register<IVtTokenService>(*locator, SmartPtr<qe::IService>(new CVtTokenService(nullptr)));
    Register<IGostCryptoService>(*locator, SmartPtr<qe::IService>(new CGostCryptoService));
    Register<IUsersService>(*locator,
                            SmartPtr<qe::IService>(new CUsersService(L"dc1.corp", 389, 636, L"DC=corp,DC=local")));
    Register<ICertificateService>(*locator, SmartPtr<qe::IService>(new CCertificateService(nullptr)));
    Register<IVtClientObjectsService>(*locator, SmartPtr<qe::IService>(new CVtClientObjectsService));
    Register<ITeCryptService>(*locator, SmartPtr<qe::IService>(new TeCryptService));
    Register<ICorbiskService>(*locator, SmartPtr<qe::IService>(new CorbiskService));
    Register<IAccessFolderService>(*locator, SmartPtr<qe::IService>(new CAccessFolderService));
    Register<IPenlarkService>(
        *locator, SmartPtr<qe::IService>(new CPenlarkService(
                      {L"localhost", L"CORP", L"admin", qe::SecureBuf<wchar_t>(password)}, L"C:\\Penlark\\API")));
    EXPECT_EQ(Entries(root.Path()), before);
    locator->Dispose();
    EXPECT_FALSE(locator->IsContains(qe::TypeInfo(typeid(IPenlarkService))));
}

TEST(HostServices, NameTheirInterfacesAsTheSystemSpellsThem)
{
    EXPECT_STREQ(IPenlarkService::TypeName, "class Tiberan::IPenlarkService");
    EXPECT_STREQ(IFileSystemService::TypeName, "class Tiberan::IFileSystemService");
    EXPECT_STREQ(ITraceSettingsService::TypeName, "class Tiberan::ITraceSettingsService");
    EXPECT_STREQ(IGostCryptoService::TypeName, "class Tiberan::IGostCryptoService");
    EXPECT_STREQ(ICertificateService::TypeName, "class Tiberan::ICertificateService");
    EXPECT_STREQ(ICorbiskService::TypeName, "class Tiberan::ICorbiskService");
    EXPECT_STREQ(IVtTokenService::TypeName, "class Tiberan::IVtTokenService");
    EXPECT_STREQ(IUsersService::TypeName, "class Tiberan::IUsersService");
    EXPECT_STREQ(IAccessFolderService::TypeName, "class Tiberan::IAccessFolderService");
    EXPECT_STREQ(IVtClientObjectsService::TypeName, "class Tiberan::IVtClientObjectsService");
    EXPECT_STREQ(ITeCryptService::TypeName, "class Tiberan::ITeCryptService");
    static_assert(std::is_same_v<IVtFdeToolsService, ICorbiskService>);
}

// The tools' library is built beside the test programs; this case is about
// a host that lacks it, so its library folder is one without it.
struct HostServicesWithoutTools {
    HostServicesWithoutTools() { platform::SetLibraryFolder("/nonexistent/velix-without-tools"); }
    ~HostServicesWithoutTools() { platform::SetLibraryFolder(""); }
    HostServicesWithoutTools(const HostServicesWithoutTools&) = delete;
    HostServicesWithoutTools& operator=(const HostServicesWithoutTools&) = delete;
};

TEST(HostServices, CorbiskCallsRaiseTheLoadersErrorWhileTheToolsAreMissing)
{
    HostServicesWithoutTools const withoutTools;
    platform::ScopedMachineRoot root;
    CorbiskService corbisk;
    std::wstring id = L"session";
    qe::SecureBuf<wchar_t> const sessionId(id);
    std::vector<std::function<void()>> const calls{
        [&] { corbisk.DecryptBlob({}, {}, sessionId, {}, {}, 0); },
        [&] { corbisk.DecryptPassword({}, {}, sessionId, {}, {}, 0); },
        [&] { corbisk.VerifySignature({}, {}, {}, 0); },
        [&] { corbisk.VerifyKeySignature({}, {}, 0, {}, 0); },
        [&] { corbisk.ChangeKeyPassword({}, sessionId, sessionId, 0); },
    };
    for (auto const& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (ESystemException const& e) {
            EXPECT_EQ(static_cast<int>(e.get_value("Code")), static_cast<int>(ERROR_MOD_NOT_FOUND));
        }
    }
}

TEST(HostServices, UsersServiceKeepsItsServer)
{
    CUsersService const users(L"dc1.corp", 389, 636, L"DC=corp,DC=local");
    EXPECT_EQ(users.GetServer(), L"dc1.corp");
    EXPECT_EQ(users.GetLocalPort(), 389u);
    EXPECT_EQ(users.GetLocalSSLPort(), 636u);
    EXPECT_EQ(users.GetDomainDN(), L"DC=corp,DC=local");
}

} // namespace
