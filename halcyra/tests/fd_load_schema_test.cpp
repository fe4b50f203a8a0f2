// The "LoadFederation" schema end to end on the workflow test host, over a
// private slapd: a partner hierarchy seeded in a second security domain and
// synchronised into an imported gate, started as the server's own command.
// The model takes the partner's objects and its gateway; the copies the load
// read are read back with ldapsearch; an agent a child server reported
// before the load brought it is asked for through that child; a second run
// changes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "clock_helpers.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "platform/scoped_identity.h"
#include "platform/test_clock.h"
#include "qe/type_info.h"
#include "rix/object_key.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::kDirectoryPort;
using halcyra_test::kSecond;
using halcyra_test::SystemClocksAtEnd;
using halcyra_test::WideAscii;

namespace fs = std::filesystem;

constexpr wchar_t kFdLoadDirectoryHost[] = L"dirsrv.fdload-schema.test";
constexpr wchar_t kFdLoadSecurityDomain[] = L"0f0f0f0f-6666-4666-8666-ffffffffffff";
constexpr wchar_t kPartnerSd[] = L"1b1b1b1b-7777-4777-8777-bbbbbbbbbbbb";
constexpr wchar_t kGate[] = L"c1c1c1c1-8888-4888-8888-cccccccccccc";
constexpr char kConsole[] = "3f1e0a52-2f0c-4a7e-9d55-9d7b7f2c0001";

std::wstring Partner(unsigned rid) { return L"S-1-5-21-91-92-93-" + std::to_wstring(rid); }

class COwnerCountingNotices final : public Halcyra::IZemPolicyNotifyService {
public:
    void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) override
    {
        m_owners += static_cast<int>(owners.size());
    }
    void NotifyPolicyChanged(std::wstring const&, std::wstring const&) override { ++m_owners; }
    std::atomic<int> m_owners{0};
};

class FdLoadSchema : public ::testing::Test {
protected:
    static HostOptions Options()
    {
        HostOptions options;
        options.journal = false;
        return options;
    }

    FdLoadSchema() { platform::UseTestClock(1700000000 * kSecond); }

    void SetUp() override
    {
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kFdLoadSecurityDomain);
        seed.domains.push_back({"dc=beta,dc=test", yarrick_test::Guid(3)});
        seed.computers.push_back(
            {"cn=PSRV,cn=Computers,dc=beta,dc=test", Partner(7000), yarrick_test::Guid(101), "psrv.beta.test", 532480, "", {}});
        seed.computers.push_back(
            {"cn=PC,cn=Computers,dc=beta,dc=test", Partner(7002), yarrick_test::Guid(103), "pc.beta.test", 4096, "", {}});
        seed.securityDomains.push_back(
            {kPartnerSd, L"Beta", L"Beta", "dc=beta,dc=test", L"", 1, L"", L"psrv.beta.test", L"", L"", 2});
        seed.records.push_back({true, kPartnerSd, Partner(7000), L"", 11});
        seed.records.push_back({false, kPartnerSd, Partner(7002), Partner(7000), 13});
        // A partner server hung below a child server of this one, with an
        // agent that child reported before the load brought it.
        m_child = m_host.AddChildServer(m_host.DomainSid() + L"-1500", L"child.alpha.test");
        seed.computers.push_back(
            {"cn=PSUB,cn=Computers,dc=beta,dc=test", Partner(7003), yarrick_test::Guid(104), "psub.beta.test", 532480, "", {}});
        seed.computers.push_back(
            {"cn=PC4,cn=Computers,dc=beta,dc=test", Partner(7004), yarrick_test::Guid(105), "pc4.beta.test", 4096, "", {}});
        seed.records.push_back({true, kPartnerSd, Partner(7003), m_child.GetInstanceID(), 14});
        seed.records.push_back({false, kPartnerSd, Partner(7004), Partner(7003), 15});
        // No self gate: no synchronisation owner to follow.
        yarrick_test::SeedGate partner;
        partner.id = kGate;
        partner.mode = 2;
        partner.name = L"Beta gateway";
        partner.serverId = Partner(7000);
        partner.syncFromDn = L"DC={" + std::wstring(kPartnerSd) + L"},DC=Vantorel-GC";
        partner.usn = 3;
        seed.gates = {partner};
        char pattern[] = "/tmp/fdloads.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kFdLoadDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            halcyra_test::ServiceLocatorOf(m_host), false, kFdLoadDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + std::wstring(kFdLoadSecurityDomain) + L"},DC=Vantorel-GC"));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(VelixServer::IYarrickService)),
                                    SmartPtr<qe::IService>(SmartPtr<VelixServer::IYarrickService>(m_directory)));
        m_host.Runtime().AddService(qe::TypeInfo(typeid(Halcyra::IZemPolicyNotifyService)),
                                    SmartPtr<qe::IService>(m_notices));
        m_host.AddConsole(L"TamselMonitoring", WideAscii(kConsole));
    }

    void TearDown() override
    {
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    SystemClocksAtEnd m_clocks;
    CWorkflowHost m_host{Options()};
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<COwnerCountingNotices> m_notices{new COwnerCountingNotices};
    Rix::CObjectKey m_child = Rix::g_NullKey;
};

TEST_F(FdLoadSchema, TheServersCommandLoadsThePartnerOnceAndTellsTheConsoles)
{
    std::unique_ptr<Yarrick2::IGate> const gate = m_directory->GetStore()->GetFederation()->FindGate(kGate);
    ASSERT_TRUE(gate);
    {
        // The partner's server writes its copies as itself.
        platform::ScopedServiceIdentity const identity;
        ASSERT_EQ(5, gate->GetStorage()->Synchronize(gate->GetSyncSource(), 0, 7).updated);
    }
    SmartPtr<VelixServer::CHalcyra> const self(m_host.Model()->Select(m_host.SelfKey()));
    self->AddGhostService(Partner(7004));
    // What the load reads, as ldapsearch sees it.
    std::string const copies = m_slapd->Search("CN=Gates,o=Vantorel Federation", "(objectClass=yrkFdCopy)", "cn", "sub");
    EXPECT_NE(std::string::npos, copies.find("cn: " + as_string(Partner(7000)))) << copies;

    halcyra_test::InstanceEnd const first = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadFederation", {}));
    EXPECT_TRUE(first.ended);
    EXPECT_FALSE(first.terminated) << as_string(first.description);
    Rix::CObjectKey const gateway = Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", kGate);
    ASSERT_TRUE(m_host.HasObject(gateway));
    EXPECT_TRUE(m_host.HasObject(Rix::MakeObjectKey(L"Server", L"Vantorel", Partner(7000))));
    EXPECT_TRUE(m_host.HasObject(Rix::MakeObjectKey(L"Service", L"Vantorel", Partner(7002))));
    EXPECT_EQ(2, m_notices->m_owners.load()); // the two new partner servers
    EXPECT_EQ(0u, m_host.TraceCount("[VelixServer::CLoadFederationActivity::ExecuteImpl] "));
    // The partner server below the child is where the gateway leads; the
    // ghost agent below it was asked for through that child and left the set.
    SmartPtr<VelixServer::Gateway> const held(m_host.Model()->Select(gateway));
    ASSERT_TRUE(held->GetTargetServerKey());
    EXPECT_EQ(Rix::MakeObjectKey(L"Server", L"Vantorel", Partner(7003)), *held->GetTargetServerKey());
    EXPECT_FALSE(self->IsGhostService(Partner(7004)));
    // The request went to the child (which has no session on this host).
    EXPECT_EQ(1u, m_host.TraceCount("[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send a request to "
                                    "the client " +
                                    as_string(m_child.GetInstanceID())));
    // The console is asked for; it has no messaging session on this host, so
    // its event is traced as undeliverable and the run still ends.
    EXPECT_EQ(1u, m_host.TraceCount("VelixServer::SendFederationEventsActivity::Execute exception"));

    // Nothing new: no object is applied again and no policy announced; the
    // console's session is still looked up first.
    halcyra_test::InstanceEnd const second = m_host.WaitInstanceEnd(m_host.StartInternalCommand(L"LoadFederation", {}));
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(2, m_notices->m_owners.load());
    EXPECT_EQ(2u, m_host.TraceCount("VelixServer::SendFederationEventsActivity::Execute exception"));
    EXPECT_EQ(1u, m_host.TraceCount("VelixServer::CLoadFederationActivity::ApplyObject Server " + as_string(Partner(7000))));
}

} // namespace
