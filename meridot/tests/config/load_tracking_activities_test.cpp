// The load's journal records as a schema on the real runtime builds them: the
// tracking record from this computer's real names (a machine root joined to a
// domain), what it keeps when collecting fails part-way, and the failure
// record of the error activity whatever the load raised.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "caught.h"
#include "ko/exceptions.h"
#include "ko/value.h"
#include "meridot/config/load_tracking_activities.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "quornel/messaging_factories.h"
#include "saffen/tracking_service.h"
#include "server_info_fake.h"
#include "toys.h"
#include "tracking_recorder.h"

namespace {

using namespace Velix;
using meridot_test::Caught;
using meridot_test::kOwnSession;
using meridot_test::Parameters;
using meridot_test::Record;
using VelixServer::CLoadZemConfigurationErrorActivity;
using VelixServer::CLoadZemConfigurationTrackingActivity;

wchar_t const kCollectFailed[] = L"[VelixServer::CLoadZemConfigurationTrackingActivity::Execute] An error occurred "
                                 L"while data collect for write to server log";

// The load's place in the schema: the root holds what the load left and
// takes what the journal activities make.
class CLoadRoot : public CSequenceActivity {
public:
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        static std::vector<SmartPtr<CDependencyProperty>> const all = [] {
            std::vector<SmartPtr<CDependencyProperty>> list;
            for (wchar_t const* n : {L"Exception", L"ObjectList", L"SessionId", L"SessionActionInfo"})
                list.push_back(CDependencyProperty::Register(n, new CValuePropertyMetadata, false));
            return list;
        }();
        for (auto const& p : all)
            if (p->GetName() == name)
                return p;
        throw std::logic_error("no such property");
    }
    CLoadRoot() : CSequenceActivity(2)
    {
        for (wchar_t const* n : {L"Exception", L"ObjectList", L"SessionId", L"SessionActionInfo"})
            RegisterProperty(Property(n));
    }
};

std::wstring FullyQualifiedName()
{
    wchar_t buffer[256];
    DWORD size = 256;
    EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, buffer, &size));
    return std::wstring(buffer, size);
}

class LoadJournalActivities : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        RuntimeFixture::SetUp();
        m_server->SetSelfSessionId(kOwnSession);
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(L"LoadRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CLoadRoot>));
        activities->Add(CLoadZemConfigurationTrackingActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CLoadZemConfigurationTrackingActivity>));
        activities->Add(CLoadZemConfigurationErrorActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CLoadZemConfigurationErrorActivity>));

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const tracking = CLoadZemConfigurationTrackingActivity::m_name;
        SmartPtr<CSchemaNode> track = Node(tracking, tracking);
        Linked(track, L"Load", L"Exception", L"Exception");
        Linked(track, L"Load", L"ObjectList", L"ObjectList");
        Linked(track, L"Load", L"SessionId", L"SessionId");
        Linked(track, L"Load", L"SessionActionInfo", L"SessionActionInfo");
        AddSchema(L"track", Node(L"LoadRoot", L"Load", {track}));

        std::wstring const error = CLoadZemConfigurationErrorActivity::m_name;
        SmartPtr<CSchemaNode> fail = Node(error, error);
        Linked(fail, L"Load", L"Exception", L"Exception");
        Linked(fail, L"Load", L"SessionActionInfo", L"SessionActionInfo");
        AddSchema(L"error", Node(L"LoadRoot", L"Load", {fail}));
    }

    // The services of a running server; the computer joined to a domain or not.
    void AddServices(bool joined)
    {
        if (joined) {
            ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        }
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        runtime->AddService(typeid(qe::INtSystemService),
                            SmartPtr<qe::IService>(new qe::CNtSystemService(
                                SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    }

    // This computer's account in the joined domain, from the domain setting
    // itself.
    static std::wstring ComputerAccountSid()
    {
        auto const domain = platform::CurrentDomain();
        EXPECT_TRUE(domain.has_value());
        std::vector<BYTE> sid = domain->sid;
        return platform::SidToString(sid.data()) + L"-" + std::to_wstring(domain->computerRid);
    }

    drumlet_test::Ending Run(std::wstring const& schema, TPropertyMap const& properties)
    {
        drumlet_test::Ending ending = RunToEnd(schema, properties);
        EXPECT_FALSE(ending.terminated) << ending.description;
        return ending;
    }

    static Record RecordOf(drumlet_test::Ending const& ending)
    {
        auto const found = ending.outputs.find(L"SessionActionInfo");
        return found == ending.outputs.end() || !found->second.has_value() ? Record()
                                                                            : value_cast<Record>(found->second);
    }

    std::size_t CollectFailures() const { return trace->Find(kCollectFailed).size(); }

    platform::ScopedMachineRoot m_root;
    SmartPtr<meridot_test::CServerInfoFake> m_server{new meridot_test::CServerInfoFake};
};

TEST_F(LoadJournalActivities, TrackingRecordNamesTheComputerAndTheChanges)
{
    AddServices(true);
    std::wstring const changes = L"Servers deleted: 0. Servers created: srv2.alpha.test.";
    struct Case {
        char const* what;
        _value_t objectList;
        std::wstring third;
    } const cases[] = {
        {"changes", _value_t(changes), changes},
        {"the load's default", _value_t(std::wstring(L"-")), L"-"},
        {"empty text: the writer's mark", _value_t(std::wstring()), L"-"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        drumlet_test::Ending const ending = Run(L"track", {{L"ObjectList", c.objectList}});
        Record const record = RecordOf(ending);
        ASSERT_TRUE(record);
        EXPECT_EQ(603u, record->eventCode);
        EXPECT_EQ(603u, record->messageTemplate);
        EXPECT_EQ(0u, record->result);
        EXPECT_TRUE(record->time.valid());
        EXPECT_EQ((std::vector<std::wstring>{FullyQualifiedName(), ComputerAccountSid(), c.third}),
                  Parameters(record));
        EXPECT_EQ(kOwnSession, ending.outputs.at(L"SessionId").as_wstring());
    }
    EXPECT_NE(std::wstring::npos, FullyQualifiedName().find(L".alpha.test"));
    EXPECT_EQ(0u, CollectFailures());
}

// The load's failure, held in the shared "Exception", makes the record the
// failure 604: the three parameters, then the failure's description.
TEST_F(LoadJournalActivities, AFailedLoadIsTrackedAsItsFailure)
{
    AddServices(true);
    SmartPtr<qe::CExceptionHolder> const failure(new qe::CExceptionHolder(
        Caught([] { qe::Guard::ThrowInvalidOperationException(L"LoadRixFromStorage", L"the store went away"); })));
    drumlet_test::Ending const ending =
        Run(L"track", {{L"ObjectList", _value_t(std::wstring(L"-"))}, {L"Exception", _value_t(failure)}});
    Record const record = RecordOf(ending);
    ASSERT_TRUE(record);
    EXPECT_EQ(604u, record->eventCode);
    EXPECT_EQ(604u, record->messageTemplate);
    EXPECT_EQ(1u, record->result);
    std::vector<std::wstring> const parameters = Parameters(record);
    ASSERT_EQ(4u, parameters.size());
    EXPECT_EQ((std::vector<std::wstring>{FullyQualifiedName(), ComputerAccountSid(), L"-"}),
              std::vector<std::wstring>(parameters.begin(), parameters.begin() + 3));
    EXPECT_EQ(velix::messaging::GetMessageExceptionDescription(failure->GetException()), parameters[3]);
    EXPECT_FALSE(parameters[3].empty());
    EXPECT_EQ(kOwnSession, ending.outputs.at(L"SessionId").as_wstring());
}

TEST_F(LoadJournalActivities, FailedCollectionKeepsWhatWasCollected)
{
    struct Case {
        char const* what;
        bool ntService;
        bool joined;
        bool objectList;
        // Filled in when the computer's names are known.
        std::size_t collected;
    } const cases[] = {
        {"no system service", false, false, true, 0},
        {"not joined to a domain: no computer account", true, false, true, 1},
        {"no changed-object text", true, true, false, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        platform::LeaveDomain();
        runtime->RemoveService(typeid(qe::INtSystemService));
        runtime->RemoveService(typeid(Halcyra::IServerInfoService));
        if (c.ntService)
            AddServices(c.joined);
        else
            runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));

        std::size_t const before = CollectFailures();
        TPropertyMap properties;
        if (c.objectList)
            properties[L"ObjectList"] = _value_t(std::wstring(L"Agents deleted: pc1.alpha.test."));
        drumlet_test::Ending const ending = Run(L"track", properties);
        Record const record = RecordOf(ending);
        ASSERT_TRUE(record);
        EXPECT_EQ(603u, record->eventCode);
        EXPECT_EQ(0u, record->result);

        std::vector<std::wstring> expected{L"-", L"-", L"-"};
        if (c.collected > 0)
            expected[0] = FullyQualifiedName();
        if (c.collected > 1)
            expected[1] = ComputerAccountSid();
        EXPECT_EQ(expected, Parameters(record));
        EXPECT_EQ(kOwnSession, ending.outputs.at(L"SessionId").as_wstring());

        auto const lines = trace->Find(kCollectFailed);
        ASSERT_EQ(before + 1, lines.size());
        EXPECT_EQ(kCollectFailed, lines.back().second);
        EXPECT_EQ(qe::ITraceService::Information, lines.back().first);
    }
}

TEST_F(LoadJournalActivities, TrackingWithoutTheServerFailsTheInstance)
{
    runtime->AddService(typeid(qe::INtSystemService),
                        SmartPtr<qe::IService>(new qe::CNtSystemService(
                            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    drumlet_test::Ending const ending = RunToEnd(L"track", {{L"ObjectList", _value_t(std::wstring(L"x"))}});
    EXPECT_TRUE(ending.terminated);
    ASSERT_TRUE(ending.exception);
    EXPECT_TRUE(ending.exception->IsServiceNotFoundException());
    EXPECT_FALSE(RecordOf(ending));
}

TEST_F(LoadJournalActivities, ErrorRecordIsAFailure617WhateverTheException)
{
    EGeneric lost = Caught([] { throw EGeneric(named_value("TypeName", std::string("DBConnectionLostException"))); });
    std::vector<std::pair<char const*, EGeneric>> const raised = {
        {"argument", Caught([] { qe::Guard::ThrowArgumentException(L"store", L"the store was wrong"); })},
        {"invalid operation", Caught([] { qe::Guard::ThrowInvalidOperationException(L"LoadRixFromStorage"); })},
        {"database lost", lost},
        {"bare", EGeneric()},
    };
    for (auto const& [what, exception] : raised) {
        SCOPED_TRACE(what);
        SmartPtr<qe::CExceptionHolder> const holder(new qe::CExceptionHolder(exception));
        Record const record = RecordOf(Run(L"error", {{L"Exception", _value_t(holder)}}));
        ASSERT_TRUE(record);
        EXPECT_EQ(617u, record->eventCode);
        EXPECT_EQ(617u, record->messageTemplate);
        EXPECT_EQ(1u, record->result);
        EXPECT_TRUE(record->time.valid());
        // An exception without a description leaves the writer's mark.
        std::wstring const description = velix::messaging::GetMessageExceptionDescription(exception);
        EXPECT_EQ(std::string(what) == "bare", description.empty());
        EXPECT_EQ((std::vector<std::wstring>{description.empty() ? L"-" : description}), Parameters(record));
    }
}

TEST_F(LoadJournalActivities, ErrorWithoutAnExceptionFailsTheInstance)
{
    for (_value_t const& held : {_value_t(), _value_t(SmartPtr<qe::CExceptionHolder>())}) {
        drumlet_test::Ending const ending = RunToEnd(L"error", {{L"Exception", held}});
        EXPECT_TRUE(ending.terminated);
        ASSERT_TRUE(ending.exception);
        EXPECT_TRUE(ending.exception->IsNullArgumentException());
        EXPECT_FALSE(RecordOf(ending));
    }
}

} // namespace
