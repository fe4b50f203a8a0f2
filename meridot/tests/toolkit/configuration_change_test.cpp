// The configuration-change condition on a real directory: a private slapd
// started through scripts/slapd-fixture and seeded with one security domain
// and this server's computer, reached through the framework's server-objects
// service, changed by another client with ldapmodify.

#include <unistd.h>

#include <cwchar>
#include <fstream>
#include <stdexcept>

#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "yarrick/endpoint_map.h"

namespace {

using namespace meridot_test;
using yarrick_test::Guid;

constexpr wchar_t kChangeHost[] = L"dirsrv.meridot.test";
constexpr wchar_t kChangeServerSid[] = L"S-1-5-21-7-22-33-1000";

class ConfigurationChange : public MeridotRuntime {
protected:
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        char pattern[] = "/tmp/merit.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", kChangeServerSid, Guid(100), "srv.alpha.test", 532480,
                        "", static_cast<unsigned>(::getuid())}};
        d.securityDomains = {
            {kSecurityDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
        d.records = {{true, kSecurityDomain, kChangeServerSid, L"", 10}};
        std::ofstream(s_folder + "/domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(s_folder + "/config.ldif") << yarrick_test::ConfigLdif(d);
        s_server = new yarrick_test::SlapdServer(
            d.domainSuffix,
            std::map<std::string, std::string>{{"domain", s_folder + "/domain.ldif"}, {"config", s_folder + "/config.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        Yarrick2::SetEndpoint(kChangeHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
    }

    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        MeridotRuntime::SetUp();
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kChangeHost, 3890, 636, 389, 0, L""));
        runtime->AddService(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));
        using drumlet_test::Node;
        AddSchema(L"changed", Node(L"Sequence", L"", {Node(L"Holder", L"h"), Ask(L"ConfigurationChangeCondition", L"c")}));
    }

    void TearDown() override
    {
        MeridotRuntime::TearDown();
        m_directory->Dispose();
    }

    std::wstring Changed()
    {
        std::size_t const before = probe->LogCopy().size();
        drumlet_test::Ending const ending = RunToEnd(L"changed");
        EXPECT_FALSE(ending.terminated) << ending.description;
        std::vector<std::wstring> const log = probe->LogCopy();
        return log.size() == before + 1 ? log.back() : L"(no branch)";
    }

    static yarrick_test::SlapdServer* s_server;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
};

yarrick_test::SlapdServer* ConfigurationChange::s_server = nullptr;
platform::ScopedMachineRoot* ConfigurationChange::s_root = nullptr;
std::string ConfigurationChange::s_folder;

TEST_F(ConfigurationChange, AnswersTheStoresChangeQuery)
{
    EXPECT_EQ(L"c:yes:-", Changed()) << "nothing loaded yet";
    m_directory->GetStore()->GetDomains();
    EXPECT_EQ(L"c:no:-", Changed());
    EXPECT_EQ(L"c:no:-", Changed());
    s_server->Modify("dn: DC={" + std::string(kSecurityDomain.begin(), kSecurityDomain.end()) +
                     "},DC=Vantorel-GC\nchangetype: modify\nreplace: yrkDescription\nyrkDescription: changed\n");
    EXPECT_EQ(L"c:yes:-", Changed());
    m_directory->GetStore()->GetDomains();
    EXPECT_EQ(L"c:no:-", Changed());
}

TEST_F(ConfigurationChange, WithoutTheServiceTheInstanceEnds)
{
    runtime->RemoveService(typeid(VelixServer::IYarrickService));
    drumlet_test::Ending const ending = RunToEnd(L"changed");
    EXPECT_TRUE(ending.terminated);
    ASSERT_TRUE(ending.exception);
    EXPECT_EQ("VelixServer::CActivityHelper::GetService",
              ending.exception->GetException().get_value("SourceFunction").as_string());
}

} // namespace
