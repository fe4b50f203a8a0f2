// Agents and servers: machine data, version words, marked values, user
// sessions on going off, database health and the ghost-service set.

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ko/time.h"
#include "model_test_support.h"
#include "rix/object_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"

using namespace VelixServer;
using model_test::Raised;
using model_test::Value;

namespace {

Rix::CObjectKey const kModelServerKey = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1-2-3-1000");
Rix::CObjectKey const kAgentKey = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-2000");

SmartPtr<CZemService> NewAgentService(bool isLinux = false)
{
    return SmartPtr<CZemService>(new CZemService(kModelServerKey, kAgentKey, isLinux));
}

CZemService::CState StateOf(ULONG session, ULONG lockReason = 0)
{
    CZemService::CState state;
    state.m_session = session;
    state.m_lockReason = lockReason;
    return state;
}

SmartPtr<CUserSessions> OneSession(std::wstring const& user)
{
    SmartPtr<CUserSessions> sessions(new CUserSessions);
    CUserSessions::CUserSession session;
    session.m_userName = user;
    sessions->Add(session);
    return sessions;
}

class MachineObjects : public model_test::ModelTest {};

TEST_F(MachineObjects, NewObjectsStartEmptyHealthyAndOff)
{
    SmartPtr<CZemService> const agent = NewAgentService();
    EXPECT_EQ(agent->GetParentKey(), kModelServerKey);
    EXPECT_EQ(agent->GetHostName(), L"");
    EXPECT_EQ(agent->GetUserAccountControl(), 0u);
    EXPECT_FALSE(agent->IsDC());
    EXPECT_FALSE(agent->IsCorrupted());
    EXPECT_EQ(agent->GetGateway(), L"");
    EXPECT_FALSE(agent->GetCollectSchedule());
    EXPECT_EQ(agent->GetProductInfo()->m_productType, 256u);
    EXPECT_EQ(agent->GetProductInfo()->m_version, 0u);
    EXPECT_FALSE(agent->IsLinux());
    EXPECT_EQ(agent->GetState()->m_value.m_teReady, L"undefined");
    EXPECT_TRUE(agent->GetState()->m_value.m_functionCheck);
    EXPECT_EQ(agent->GetState()->m_value.m_ginaMode, -1);
    EXPECT_TRUE(agent->GetUserSessions()->m_value->GetSessions().empty());
    EXPECT_EQ(static_cast<long long>(agent->GetLastActivity()), 0);
    EXPECT_TRUE(agent->GetTraceSettings());
    EXPECT_TRUE(agent->GetPolicyManager());

    SmartPtr<CZemService> const linuxAgent = NewAgentService(true);
    EXPECT_TRUE(linuxAgent->IsLinux());
    EXPECT_EQ(linuxAgent->GetProductInfo()->m_productType, 10u);

    CHalcyra const server(Rix::g_NullKey, kModelServerKey);
    EXPECT_EQ(server.GetState(), CHalcyra::Off);
    EXPECT_TRUE(server.IsServerHealthy());
    EXPECT_EQ(server.GetServerHealthReason(), L"");
    EXPECT_EQ(server.GetDbState()->GetHealthCode(), CHalcyra::DbState::Healthy);
    EXPECT_EQ(server.GetDbState()->GetReason(), L"");
    EXPECT_FALSE(server.GetUaFilter()->IsValid());
    EXPECT_FALSE(server.GetMailSettings());
    EXPECT_TRUE(server.GetBackupSchedule()->m_items.empty());
    EXPECT_TRUE(server.GetPolicyContainer()->empty());
    EXPECT_FALSE(server.GetCertificateCrypt());
}

TEST_F(MachineObjects, VersionWordsTakeTheLowHalvesAndTheFieldsKeepTheWholeValues)
{
    SmartPtr<CZemService> const agent = NewAgentService();
    agent->SetMajorVersion(3);
    agent->SetMinorVersion(5);
    EXPECT_EQ(agent->GetProductInfo()->m_version, 3u * 65536u + 5u);
    agent->SetMinorVersion(74565);
    EXPECT_EQ(agent->GetProductInfo()->m_version, 3u * 65536u + 9029u);
    EXPECT_EQ(agent->GetMinorVersion(), 74565u);
    agent->SetMajorVersion(0x12345);
    EXPECT_EQ(agent->GetProductInfo()->m_version, 0x23450000u + 9029u);
    EXPECT_EQ(agent->GetMajorVersion(), 0x12345u);
    // A replaced record keeps what it came with; the fields stay.
    agent->SetProductInfo(SmartPtr<CZemObject::CProductInfo>(new CZemObject::CProductInfo(7, 0x10002, 0, 1, 0, true)));
    EXPECT_EQ(agent->GetProductInfo()->m_version, 0x10002u);
    EXPECT_EQ(agent->GetMajorVersion(), 0x12345u);
}

TEST_F(MachineObjects, CorruptionFollowsTheRecordsEntries)
{
    SmartPtr<CZemService> const agent = NewAgentService();
    SmartPtr<CZemObject::CReasonCorrupt> const reasons(new CZemObject::CReasonCorrupt);
    reasons->m_reasons[L"CN=PC1,CN=Computers,DC={d},DC=Vantorel-GC"] = {L"d", {CZemObject::CReasonCorrupt::Lost}};
    agent->SetReasonCorrupt(reasons);
    EXPECT_TRUE(agent->IsCorrupted());
    agent->SetReasonCorrupt(SmartPtr<CZemObject::CReasonCorrupt>(new CZemObject::CReasonCorrupt));
    EXPECT_FALSE(agent->IsCorrupted());
}

TEST_F(MachineObjects, MarkerStrategiesDecideWhatIsStored)
{
    ULONG const kMax = std::numeric_limits<ULONG>::max();
    struct Case {
        ULONG storedMarker;
        CZemService::EMarkerStrategy strategy;
        ULONG incoming;
        bool taken;
        ULONG marker;
    } const cases[] = {
        {5, CZemService::KeepMarker, 9, true, 5},
        {5, CZemService::KeepMarker, 0, true, 5},
        {5, CZemService::NextMarker, 9, true, 6},
        {kMax, CZemService::NextMarker, 0, true, 0},
        {5, CZemService::SenderMarker, 6, true, 6},
        {5, CZemService::SenderMarker, 5, false, 5},
        {5, CZemService::SenderMarker, 3, false, 5},
        {5, CZemService::SenderMarker, 0, true, 0},
        {0x7FFFFFFF, CZemService::SenderMarker, 0x80000000u, true, 0x80000000u}, // unsigned comparison
        {0x80000000u, CZemService::SenderMarker, 0x7FFFFFFF, false, 0x80000000u},
    };
    for (Case const& c : cases) {
        SmartPtr<CZemService> const agent = NewAgentService();
        agent->SetHWConfigurationChange(L"old", c.storedMarker, CZemService::SenderMarker);
        agent->SetHWConfigurationChange(L"new", c.incoming, c.strategy);
        SmartPtr<CZemService::MarkedText const> const marked = agent->GetHWConfigurationChange();
        EXPECT_EQ(marked->m_value, c.taken ? L"new" : L"old") << c.storedMarker << " " << c.strategy << " " << c.incoming;
        EXPECT_EQ(marked->m_marker, c.marker) << c.storedMarker << " " << c.strategy << " " << c.incoming;
    }
}

TEST_F(MachineObjects, AnUnknownStrategyRaisesAndChangesNothing)
{
    SmartPtr<CZemService> const agent = NewAgentService();
    agent->SetState(StateOf(1, 7), 4, CZemService::SenderMarker);
    for (ULONG strategy : {0u, 4u, 0xFFFFFFFFu}) {
        EGeneric const e =
            Raised([&] { agent->SetState(StateOf(2, 8), 9, static_cast<CZemService::EMarkerStrategy>(strategy)); });
        EXPECT_EQ(Value(e, "TypeName"), L"ArgumentException");
        EXPECT_EQ(Value(e, "ArgumentName"), L"markerStrategy");
        EXPECT_EQ(Value(e, "SourceFunction"), L"VelixServer::CZemService::SetMarkedValue");
        EXPECT_EQ(Value(e, "SourceLine"), L"296");
        EXPECT_NE(Value(e, "SourceFile"), L"<none>");
        EXPECT_EQ(agent->GetState()->m_value.m_lockReason, 7u);
        EXPECT_EQ(agent->GetState()->m_marker, 4u);
    }
}

TEST_F(MachineObjects, GoingOffClearsSessionsAndStampsActivityEvenWhenTheStateIsRefused)
{
    constexpr long long kNow = 1'700'000'000;
    model_test::ScopedTestClock const clock(kNow);
    struct Case {
        ULONG storedSession;
        ULONG newSession;
        ULONG incomingMarker; // against a stored marker of 10
        bool cleared;
        bool stateTaken;
    } const cases[] = {
        {1, 0, 11, true, true},
        {1, 0, 3, true, false}, // refused by strategy 3, still gone off
        {0, 0, 11, false, true},
        {1, 1, 11, false, true},
        {2, 0, 11, false, true}, // only a stored 1 counts as connected
    };
    for (Case const& c : cases) {
        SmartPtr<CZemService> const agent = NewAgentService();
        agent->SetState(StateOf(c.storedSession), 10, CZemService::SenderMarker);
        agent->SetUserSessions(OneSession(L"alice"), 10, CZemService::SenderMarker);
        agent->SetState(StateOf(c.newSession, 42), c.incomingMarker, CZemService::SenderMarker);
        SmartPtr<CZemService::MarkedUserSessions const> const sessions = agent->GetUserSessions();
        EXPECT_EQ(sessions->m_value->GetSessions().empty(), c.cleared) << c.storedSession << c.newSession;
        EXPECT_EQ(static_cast<long long>(agent->GetLastActivity()), c.cleared ? kNow : 0);
        if (c.cleared) {
            EXPECT_EQ(sessions->m_marker, 0u);
        }
        EXPECT_EQ(agent->GetState()->m_value.m_lockReason, c.stateTaken ? 42u : 0u);
    }
}

TEST_F(MachineObjects, ResetMarkersZeroesEveryMarkerAndThePolicyManagers)
{
    SmartPtr<CZemService> const agent = NewAgentService();
    agent->SetState(StateOf(1), 5, CZemService::SenderMarker);
    agent->SetUserSessions(OneSession(L"bob"), 6, CZemService::SenderMarker);
    agent->SetSecuritySubsystemInfo(SmartPtr<CSecuritySubsystemInfo>(new CSecuritySubsystemInfo), 7,
                                    CZemService::SenderMarker);
    agent->SetHWConfigurationChange(L"hw", 8, CZemService::SenderMarker);
    agent->GetPolicyManager()->SetPolicy(L"A", L"<Policy/>", 9, CZemService::SenderMarker);
    agent->ResetMarkers();
    EXPECT_EQ(agent->GetState()->m_marker, 0u);
    EXPECT_EQ(agent->GetUserSessions()->m_marker, 0u);
    EXPECT_EQ(agent->GetSecuritySubsystemInfo()->m_marker, 0u);
    EXPECT_EQ(agent->GetHWConfigurationChange()->m_marker, 0u);
    EXPECT_EQ(agent->GetPolicyManager()->GetPolicyMarker(L"A"), 0u);
    EXPECT_EQ(agent->GetHWConfigurationChange()->m_value, L"hw");
    // Any report is taken next, whatever its marker.
    agent->SetHWConfigurationChange(L"next", 1, CZemService::SenderMarker);
    EXPECT_EQ(agent->GetHWConfigurationChange()->m_value, L"next");
}

TEST_F(MachineObjects, HealthCodesHaveExactNamesAndRefuseOthers)
{
    CHalcyra::DbState const state;
    EXPECT_EQ(state.SerializeHealthCode(CHalcyra::DbState::Healthy), L"");
    EXPECT_EQ(state.SerializeHealthCode(CHalcyra::DbState::ConnectionLost), L"ConnectionLost");
    EXPECT_EQ(state.SerializeHealthCode(CHalcyra::DbState::DBFull), L"DBFull");
    EXPECT_EQ(state.DeserializeHealthCode(L""), CHalcyra::DbState::Healthy);
    EXPECT_EQ(state.DeserializeHealthCode(L"ConnectionLost"), CHalcyra::DbState::ConnectionLost);
    EXPECT_EQ(state.DeserializeHealthCode(L"DBFull"), CHalcyra::DbState::DBFull);

    for (auto code : {CHalcyra::DbState::SizeOf, static_cast<CHalcyra::DbState::EHealthCode>(-1)}) {
        EGeneric const e = Raised([&] { state.SerializeHealthCode(code); });
        EXPECT_EQ(Value(e, "TypeName"), L"ArgumentOutOfRangeException");
        EXPECT_EQ(Value(e, "ArgumentName"), L"Serialising CHalcyra::DbState::EHealthCode::SizeOf");
        EXPECT_EQ(Value(e, "Range"), L"EHealthCode members without EHealthCode::SizeOf only");
        EXPECT_EQ(Value(e, "SourceFunction"), L"VelixServer::CHalcyra::DbState::SerializeHealthCode");
        EXPECT_EQ(Value(e, "SourceLine"), L"83");
    }
    for (std::wstring const text : {L"dbfull", L"DBFull ", L"Healthy", L"x"}) {
        EGeneric const e = Raised([&] { state.DeserializeHealthCode(text); });
        EXPECT_EQ(Value(e, "TypeName"), L"ArgumentOutOfRangeException");
        EXPECT_EQ(Value(e, "ArgumentName"), L"Deserialising CHalcyra::DbState::EHealthCode with wrong value");
        EXPECT_EQ(Value(e, "Range"), L"DBFull, ConnectionLost");
        EXPECT_EQ(Value(e, "SourceFunction"), L"VelixServer::CHalcyra::DbState::DeserializeHealthCode");
        EXPECT_EQ(Value(e, "SourceLine"), L"99");
    }

    // The record is changed in place: a holder sees the new code.
    CHalcyra server(Rix::g_NullKey, kModelServerKey);
    SmartPtr<CHalcyra::DbState const> const held = server.GetDbState();
    server.SetDbState(CHalcyra::DbState::DBFull, L"no room");
    EXPECT_EQ(held->GetHealthCodeText(), L"DBFull");
    EXPECT_EQ(held->GetReason(), L"no room");
}

TEST_F(MachineObjects, GhostServicesAreASet)
{
    CHalcyra server(Rix::g_NullKey, kModelServerKey);
    EXPECT_FALSE(server.RemoveGhostService(L"S-1-9"));
    server.AddGhostService(L"S-1-9");
    server.AddGhostService(L"S-1-9");
    server.AddGhostService(L"S-1-8");
    EXPECT_TRUE(server.IsGhostService(L"S-1-9"));
    EXPECT_FALSE(server.IsGhostService(L"s-1-9"));
    EXPECT_TRUE(server.RemoveGhostService(L"S-1-9"));
    EXPECT_FALSE(server.IsGhostService(L"S-1-9"));
    EXPECT_FALSE(server.RemoveGhostService(L"S-1-9"));
    server.ClearGhostServices();
    EXPECT_FALSE(server.IsGhostService(L"S-1-8"));
}

TEST_F(MachineObjects, DirectoriesAndTraceSettingsKeepTheirRebootFlags)
{
    CHalcyra server(Rix::g_NullKey, kModelServerKey);
    server.SetArchivesDirectory(L"D:\\Archives", true);
    server.SetTempDirectory(L"D:\\Temp\\", false);
    server.SetRepositoryDirectory(L"D:\\Repository", true);
    EXPECT_EQ(server.GetArchivesDirectory(), L"D:\\Archives");
    EXPECT_TRUE(server.IsArchivesDirectoryRebootRequired());
    EXPECT_EQ(server.GetTempDirectory(), L"D:\\Temp\\");
    EXPECT_FALSE(server.IsTempDirectoryRebootRequired());
    EXPECT_EQ(server.GetRepositoryDirectory(), L"D:\\Repository");
    SmartPtr<Tiberan::CTraceSettings> const settings(new Tiberan::CTraceSettings);
    server.SetTraceSettings(settings, true);
    EXPECT_EQ(server.GetTraceSettings(), settings);
    EXPECT_TRUE(server.IsTraceRebootRequired());
}

} // namespace
