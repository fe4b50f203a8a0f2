// Insert markers and select column lists built from record metadata.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dorvel/metadata_statements.h"
#include "qe/guard.h"
#include "request_test_support.h"

namespace {

using namespace Dorvel::sql_genarate_helper;
using Dorvel::TMetaData;
using dorvel_test::ParamMap;

// Null when the value holds another type, so a caller checks the result before using it. The
// pointer is borrowed: p keeps ownership, and the result is valid only while the builder's params
// hold the value.
template <class Holder>
Holder* As(SmartPtr<IParamValue> const& p)
{
    return dynamic_cast<Holder*>(p.get());
}

// Runs both dialects over one metadata list. Markers and params come out in the order of the map's
// places, while each value keeps the index of its field in the metadata list.
TEST(MetadataStatements, InsertMarkersFollowTheMetadataValuesTheMapsPlaces)
{
    // Unknown has no entry in the map, so it gets no marker, but it still counts as index 1. That
    // is why EventID is expected at 2 and SourceName at 3. The numbers inside the pairs are not
    // these positions.
    TMetaData const metaData = {{2, L"TimeGenerated"}, {9, L"Unknown"}, {1, L"EventID"}, {0, L"SourceName"}};
    // The map puts the fields in another order than the metadata's.
    ParamMap const map{{L"TimeGenerated", 2}, {L"EventID", 0}, {L"SourceName", 1}};

    struct Case {
        bool oracle;
        // Offset of the first marker. Oracle numbers from first + 1, so 3 gives :4 and 0 gives :1;
        // the ? markers carry no number.
        std::int32_t first;
        std::wstring text;
    };
    Case const cases[] = {
        {false, 3, L" ?, ?, ?"},
        {true, 3, L" :4, :5, :6"},
        {true, 0, L" :1, :2, :3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        CMetaData2InsertMSSQL mssql;
        CMetaData2InsertOracle oracle;
        // The cast gives both arms of the conditional a common base type, which the two sibling
        // classes lack. The reference binds to the local object itself, without a copy.
        CMetaData2InsertSQL& builder = c.oracle ? static_cast<CMetaData2InsertSQL&>(oracle) : mssql;
        builder.Parse(metaData, map, c.first);
        EXPECT_EQ(c.text, builder.text);
        // Fatal on a mismatch, because the lines below index params[0] to params[2].
        ASSERT_EQ(3u, builder.params.size());
        // Each value reads its field's metadata position.
        auto* eventId = As<CParamValue<dbc::CDbFieldInteger<1>, int>>(builder.params[0]);
        auto* source = As<CParamValue<dbc::CDbFieldString<1>, _bstr_t>>(builder.params[1]);
        auto* time = As<CParamValue<dbc::CDbFieldDateTime<1>, _time_t>>(builder.params[2]);
        ASSERT_TRUE(eventId && source && time);
        EXPECT_EQ(2, eventId->position());
        EXPECT_EQ(3, source->position());
        EXPECT_EQ(0, time->position());
    }
}

TEST(MetadataStatements, InsertOfTheExampleAndOfNothingKnown)
{
    TMetaData const metaData = {{2, L"TimeGenerated"}, {1, L"EventID"}, {0, L"Other"}};
    ParamMap const map{{L"TimeGenerated", 0}, {L"EventID", 1}};
    CMetaData2InsertOracle oracle;
    oracle.Parse(metaData, map, 3);
    EXPECT_EQ(L" :4, :5", oracle.text);
    CMetaData2InsertMSSQL mssql;
    mssql.Parse(metaData, map, 3);
    EXPECT_EQ(L" ?, ?", mssql.text);
    ASSERT_EQ(2u, mssql.params.size());
    // The outer parentheses keep the comma in the template arguments from splitting the macro's
    // argument.
    EXPECT_EQ(1, (As<CParamValue<dbc::CDbFieldInteger<1>, int>>(mssql.params[1])->position()));

    // With no field mapped the text is wholly empty, without even the leading space that a first
    // marker brings.
    CMetaData2InsertMSSQL none;
    none.Parse(metaData, ParamMap{}, 3);
    EXPECT_EQ(L"", none.text);
    EXPECT_TRUE(none.params.empty());
}

TEST(MetadataStatements, InsertRefusesPlacesOutsideOrTwice)
{
    TMetaData const metaData = {{2, L"TimeGenerated"}, {1, L"EventID"}};
    // Two mapped fields leave the places 0 and 1, so 2 lies outside. In the second map both fields
    // claim 1, and EventID, the later one in the metadata, is the one reported. Both maps
    // therefore expect the same message.
    ParamMap const outside{{L"TimeGenerated", 0}, {L"EventID", 2}};
    ParamMap const twice{{L"TimeGenerated", 1}, {L"EventID", 1}};
    for (ParamMap const* map : {&outside, &twice}) {
        CMetaData2InsertMSSQL builder;
        try {
            builder.Parse(metaData, *map, 0);
            // Reached only if Parse did not throw. The failure is recorded without leaving the
            // loop, so the other map is still tried.
            ADD_FAILURE() << "parsed";
        } catch (qe::Guard::CInvalidOperationException const& e) {
            EXPECT_EQ(L"CMetaData2InsertSQL", e.get_value("InvalidOperationName").as_wstring());
            EXPECT_EQ(L"The field EventID has no place of its own among the parameters of the statement.",
                      e.get_value("Description").as_wstring());
            EXPECT_EQ(std::string("Dorvel::sql_genarate_helper::CMetaData2InsertSQL::Parse"),
                      static_cast<std::string>(e.get_value("SourceFunction")));
        }
    }
}

TEST(MetadataStatements, SelectColumnsWithReplacementStringsAndConfirmation)
{
    dorvel_test::ColumnMap const map{
        {L"TimeGenerated", L"timegenerated"},
        {L"EventID", L"eventid"},
        {L"Parameters", L"dbo.get_uaps(uaid)"},
        {L"ConfirmUAEvents", L"time, confirmationusername, note"},
        {L"Size", L"size"},
    };
    // The column text follows this order. NotMapped is left out, and ConfirmUAEvents is one field
    // whose mapped text names three columns, so it adds three holders.
    TMetaData const metaData = {{0, L"NotMapped"},  {2, L"TimeGenerated"}, {6, L"Parameters"},
                                {7, L"ConfirmUAEvents"}, {1, L"EventID"}, {4, L"Size"}};

    struct Case {
        bool skip;
        std::wstring text;
        // Zero-based column index. With skip set it stays 1, the place the left-out column would
        // have had after timegenerated, and confirmation moves from 2 to 1.
        std::int64_t parameters;
        std::int64_t confirmation;
        // Pointers, since std::type_info cannot be copied.
        std::vector<std::type_info const*> holders;
    };
    using S = CColumnValue<dbc::CDbFieldString<1>, _bstr_t>;
    using I = CColumnValue<dbc::CDbFieldInteger<1>, int>;
    using D = CColumnValue<dbc::CDbFieldDateTime<1>, _time_t>;
    using T = CColumnValue<dbc::CDbFieldText<1>, _bstr_t>;
    using L = CColumnValue<dbc::CDbFieldLongInteger<1>, long long>;
    Case const cases[] = {
        {false, L"timegenerated,dbo.get_uaps(uaid),time, confirmationusername, note,eventid,size", 1, 2,
         {&typeid(D), &typeid(T), &typeid(D), &typeid(S), &typeid(S), &typeid(I), &typeid(L)}},
        {true, L"timegenerated,time, confirmationusername, note,eventid,size", 1, 1,
         {&typeid(D), &typeid(D), &typeid(S), &typeid(S), &typeid(I), &typeid(L)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.skip);
        CMetaData2Select select(metaData, map, c.skip);
        EXPECT_EQ(c.text, select.columnsText);
        EXPECT_EQ(c.parameters, select.parametersPosition);
        EXPECT_EQ(c.confirmation, select.confirmationPosition);
        ASSERT_EQ(c.holders.size(), select.columns.size());
        for (std::size_t i = 0; i < c.holders.size(); ++i) {
            auto const& column = *select.columns[i];
            // typeid on the dereferenced object yields its dynamic type, which is what tells the
            // holders apart.
            EXPECT_EQ(*c.holders[i], typeid(column)) << i;
        }
    }

    // The map still has entries for both special fields; the positions are -1 because the metadata
    // does not ask for them.
    CMetaData2Select plain({{1, L"EventID"}}, map, false);
    EXPECT_EQ(L"eventid", plain.columnsText);
    EXPECT_EQ(-1, plain.parametersPosition);
    EXPECT_EQ(-1, plain.confirmationPosition);
}

} // namespace
