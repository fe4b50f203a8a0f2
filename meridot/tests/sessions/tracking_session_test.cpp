// Closing a tracking session: the static hands its records to the journal,
// the activity does nothing in a schema.

#include "meridot/close_tracking_session_activity.h"
#include "meridot_test_support.h"
#include "tracking_recorder.h"

namespace {

using namespace meridot_test;
using VelixServer::CCloseTrackingSessionActivity;
using VelixServer::ITrackingService;

class TrackingSession : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        runtime->AddService(typeid(ITrackingService), SmartPtr<qe::IService>(journal));
        runtime->GetActivityFactoryLocatorService()->Add(
            CCloseTrackingSessionActivity::m_name,
            SmartPtr<IActivityFactory>(new CActivityFactory<CCloseTrackingSessionActivity>));
    }

    SmartPtr<qe::IServiceProvider> Provider() const
    {
        return SmartPtr<qe::IServiceProvider>(runtime);
    }

    SmartPtr<CTrackingRecorder> journal{new CTrackingRecorder};
};

TEST_F(TrackingSession, CloseHandsBothRecordsToTheJournal)
{
    for (int const exitCode : {0, 1}) {
        ITrackingService::CClosingSessionInfo closing;
        closing.time = 1700000000LL + exitCode;
        closing.exitCode = exitCode;
        CCloseTrackingSessionActivity::CloseTrackingSession(Provider(), {L"{0A1B}"}, closing);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"close {0A1B} 1700000000 0", L"close {0A1B} 1700000001 1"}),
              journal->Calls());
}

TEST_F(TrackingSession, FailuresReachTheCaller)
{
    journal->FailNext();
    EXPECT_THROW(CCloseTrackingSessionActivity::CloseTrackingSession(Provider(), {L"s"}, {}), EGeneric);
    runtime->RemoveService(typeid(ITrackingService));
    try {
        CCloseTrackingSessionActivity::CloseTrackingSession(Provider(), {L"s"}, {});
        ADD_FAILURE() << "no journal, no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ("VelixServer::CActivityHelper::GetService", e.get_value("SourceFunction").as_string());
    }
    EXPECT_TRUE(journal->Calls().empty());
}

TEST_F(TrackingSession, TheActivityInASchemaChangesNothing)
{
    CCloseTrackingSessionActivity const activity;
    EXPECT_STREQ(L"CloseTrackingSessionActivity", CCloseTrackingSessionActivity::m_name);
    EXPECT_EQ(43u, activity.GetCode());
    ASSERT_EQ(1u, activity.GetProperties().size());
    EXPECT_EQ(L"SessionInfo", activity.GetProperties().front()->GetName());

    using drumlet_test::Node;
    AddSchema(L"close", Node(L"Sequence", L"", {Node(L"CloseTrackingSessionActivity", L"c"), Node(L"Record", L"after")}));
    drumlet_test::Ending const ending = RunToEnd(L"close");
    EXPECT_FALSE(ending.terminated) << ending.description;
    std::vector<std::wstring> const log = probe->LogCopy();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, log.front().rfind(L"after", 0)) << log.front();
    EXPECT_TRUE(journal->Calls().empty());
}

} // namespace
