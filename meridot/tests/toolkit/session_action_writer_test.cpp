// Journal entries: parameters padded to the template's count, failures with
// the exception's description last, holders flattening their writers.

#include <gtest/gtest.h>

#include <vector>

#include "ko/exceptions.h"
#include "meridot/session_action_writer.h"
#include "meridot_test_support.h"
#include "qe/guard.h"
#include "quornel/messaging_factories.h"
#include "tracking_recorder.h"

namespace {

using meridot_test::LoadText;
using meridot_test::Parameters;
using VelixServer::CSessionActionHolder;
using VelixServer::CSessionActionWriter;
using VelixServer::ITrackingService;
using Record = SmartPtr<ITrackingService::CSessionActionInfo>;

// GetValue hands the record out inside a generic value; the cast brings back the typed object, so
// the tests can read its fields and compare its identity.
Record RecordOf(_value_t const& value) { return value_cast<Record>(value); }

// Raises and catches a real exception, so it carries what the guard puts into it, and returns a
// copy that outlives the handler. It relies on the guard raising an EGeneric, as no value is
// returned after the try.
EGeneric ArgumentFailure()
{
    try {
        qe::Guard::ThrowArgumentException(L"thing", L"the thing was wrong");
    } catch (EGeneric const& e) {
        return e;
    }
}

TEST(SessionActionWriter, PaddingAndFailure)
{
    // The arguments are the event codes for success and failure, then the templates for success
    // and failure. Template 602 takes one parameter and none was added, so a single "-" fills it.
    CSessionActionWriter none(602, 602, 602, 602);
    Record const one = RecordOf(none.GetValue());
    EXPECT_EQ((std::vector<std::wstring>{L"-"}), Parameters(one));
    EXPECT_EQ(602u, one->eventCode);
    EXPECT_EQ(0u, one->result);
    EXPECT_TRUE(one->time.valid());
    // The same record again, padded once.
    EXPECT_EQ(one.get(), RecordOf(none.GetValue()).get());
    EXPECT_EQ(1u, one->parameters.size());

    // Four different numbers show which pair is in use: SetError moves the record from 2 and 802
    // to 3 and 803.
    SmartPtr<CSessionActionWriter> const close(new CSessionActionWriter(2, 3, 802, 803));
    close->AddParameter(std::wstring(L"ALPHA\\admin"));
    close->AddParameter(std::wstring());
    EGeneric const failure = ArgumentFailure();
    close->SetError(failure);
    Record const failed = RecordOf(close->GetValue());
    EXPECT_EQ(3u, failed->eventCode);
    EXPECT_EQ(803u, failed->messageTemplate);
    EXPECT_EQ(1u, failed->result);
    // Computed from the same exception the writer was given; the check that it isn't empty keeps
    // the comparison below from passing on nothing.
    std::wstring const description = velix::messaging::GetMessageExceptionDescription(failure);
    EXPECT_FALSE(description.empty());
    // Template 803 takes six parameters. Two were added, the empty one reading "-", then three are
    // padded, so that the description lands in the sixth and last place.
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"-", L"-", L"-", L"-", description}), Parameters(failed));

    // More parameters than the failure count less one: nothing padded, nothing cut.
    CSessionActionWriter many(602, 602, 602, 602);
    // Template 602 has room for one parameter, so less the description there is nothing to pad up
    // to; the three stay and the description becomes the fourth.
    for (int i = 0; i < 3; ++i)
        many.AddParameter(std::to_wstring(i));
    many.SetError(failure);
    EXPECT_EQ((std::vector<std::wstring>{L"0", L"1", L"2", description}), Parameters(RecordOf(many.GetValue())));
}

TEST(SessionActionWriter, TimesDefaultsAndUnknownTemplates)
{
    SYSTEMTIME at{};
    at.wYear = 2024;
    at.wMonth = 3;
    at.wDay = 5;
    at.wHour = 14;
    at.wMinute = 7;
    at.wSecond = 9;
    CSessionActionWriter writer(640, 641, 640, 641);
    writer.AddParameter(_time_t::mktime(at, true));
    writer.AddDefaultParameter();
    writer.AddEmptyParameter();
    std::vector<std::wstring> const parameters = Parameters(RecordOf(writer.GetValue()));
    ASSERT_EQ(3u, parameters.size());
    // The clock time comes back as it was set, day before month, with the zone written out.
    EXPECT_EQ(L"05.03.2024 14:07:09 (UTC)", parameters[0]);
    EXPECT_EQ(LoadText(37), parameters[1]);
    // The default text has some character other than a dash, so a default parameter can't be
    // mistaken for an empty one.
    EXPECT_NE(std::wstring::npos, LoadText(37).find_first_not_of(L"-"));
    EXPECT_EQ(L"-", parameters[2]);

    // A time without a value raises instead of being printed as some date.
    EXPECT_THROW(VelixServer::Time2DisplayTime(_time_t()), EGeneric);
    try {
        CSessionActionWriter unknown(1, 1, 999, 999);
        ADD_FAILURE() << "an unknown template made a writer";
    } catch (EGeneric const& e) {
        // The constructor itself refuses 999 as success template, and the exception names the
        // enumeration together with the number.
        EXPECT_EQ(L"VelixServer::EventTemplate::EEventTemplate: 999", e.get_value("ArgumentName").as_wstring());
        EXPECT_EQ(194, e.get_value("SourceLine").as_int());
        EXPECT_EQ(LoadText(138), e.get_value("Description").as_wstring());
    }
    // An unknown failure template: the record already failed when it raises.
    CSessionActionWriter late(2, 3, 802, 999);
    // The constructor took the unknown failure template 999 without complaint; it is looked up
    // when an error is set.
    EXPECT_THROW(late.SetError(ArgumentFailure()), EGeneric);
    EXPECT_EQ(3u, RecordOf(late.GetValue())->eventCode);
}

TEST(SessionActionHolder, FlattensInOrderAndForwards)
{
    SmartPtr<CSessionActionHolder> const empty(new CSessionActionHolder);
    // A holder without writers yields an empty list, not a value that fails to convert to one.
    EXPECT_TRUE(static_cast<std::list<SmartPtr<SmartPtrObj>>>(empty->GetValue()).empty());

    SmartPtr<CSessionActionHolder> const outer(new CSessionActionHolder);
    SmartPtr<CSessionActionHolder> const inner(new CSessionActionHolder);
    outer->Add(SmartPtr<VelixServer::IWriteHelperNode>(new CSessionActionWriter(602, 602, 602, 602)));
    inner->Add(SmartPtr<VelixServer::IWriteHelperNode>(new CSessionActionWriter(617, 617, 617, 617)));
    inner->Add(SmartPtr<VelixServer::IWriteHelperNode>(new CSessionActionWriter(640, 641, 640, 641)));
    // A holder is a node like a writer, so it can sit inside another one.
    outer->Add(SmartPtr<VelixServer::IWriteHelperNode>(inner));
    // Called on the outer holder after everything is in place, and it has to reach the two writers
    // inside the inner holder as well.
    outer->AddParameter(std::wstring(L"shared"));
    std::list<SmartPtr<SmartPtrObj>> const records = outer->GetValue();
    // Three records, not two: the inner holder adds those of its writers and no entry of its own.
    ASSERT_EQ(3u, records.size());
    std::vector<std::uint32_t> templates;
    for (auto const& object : records) {
        Record const record(object);
        templates.push_back(record->messageTemplate);
        // The shared text is looked for at the front because padding goes behind the parameters
        // that were added.
        EXPECT_EQ(L"shared", record->parameters.front());
    }
    // The outer writer's record comes first, then the inner ones in the order they were added.
    EXPECT_EQ((std::vector<std::uint32_t>{602, 617, 640}), templates);
}

} // namespace
