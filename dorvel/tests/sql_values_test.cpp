// Column and parameter holders by type code, and how values reach their fields.

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "dorvel/sql_values.h"
#include "ko/exceptions.h"
#include "log_record_helpers.h"
#include "qe/guard.h"

namespace {

using dorvel_test::ValueRecord;
using namespace Dorvel::sql_genarate_helper;

template <class Holder, class Interface>
bool Is(SmartPtr<Interface> const& p)
{
    return dynamic_cast<Holder*>(p.get()) != nullptr;
}

TEST(SqlValues, HoldersByTypeCode)
{
    EXPECT_TRUE((Is<CColumnValue<dbc::CDbFieldString<1>, _bstr_t>>(GetColumnValue(0))));
    EXPECT_TRUE((Is<CColumnValue<dbc::CDbFieldInteger<1>, int>>(GetColumnValue(1))));
    EXPECT_TRUE((Is<CColumnValue<dbc::CDbFieldDateTime<1>, _time_t>>(GetColumnValue(2))));
    EXPECT_TRUE((Is<CColumnValue<dbc::CDbFieldBlob<1>, std::string>>(GetColumnValue(3))));
    EXPECT_TRUE((Is<CColumnValue<dbc::CDbFieldLongInteger<1>, long long>>(GetColumnValue(4))));
    EXPECT_TRUE((Is<CColumnValue<dbc::CDbFieldText<1>, _bstr_t>>(GetColumnValue(5))));

    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldString<1>, _bstr_t>>(GetParamValue(0, 0))));
    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldInteger<1>, int>>(GetParamValue(1, 0))));
    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldDateTime<1>, _time_t>>(GetParamValue(2, 0))));
    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldBlob<1>, std::string>>(GetParamValue(3, 0))));
    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldLongInteger<1>, long long>>(GetParamValue(4, 0))));
    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldText<1>, _bstr_t>>(GetParamValue(5, 0))));
    EXPECT_TRUE((Is<CParamValue<dbc::CDbFieldString<1>, _bstr_t>>(GetParamValue(6, 3))));

    struct Refused {
        bool column;
        std::uint32_t code;
        char const* function;
    };
    Refused const refused[] = {
        {true, 6, "`anonymous-namespace'::GetColumnValue"},
        {true, 7, "`anonymous-namespace'::GetColumnValue"},
        {false, 7, "`anonymous-namespace'::GetParamValue"},
        {false, 100, "`anonymous-namespace'::GetParamValue"},
    };
    for (Refused const& r : refused) {
        SCOPED_TRACE(r.code);
        try {
            if (r.column)
                GetColumnValue(r.code);
            else
                GetParamValue(r.code, 0);
            ADD_FAILURE() << "no holder for the code";
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_EQ(L"The type " + std::to_wstring(r.code) + L" is not supported.",
                      e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ(std::string(r.function), static_cast<std::string>(e.get_value("SourceFunction")));
        }
    }
}

TEST(SqlValues, RecordParametersBecomeNullOnAnEmptyValueFixedOnesKeepTheirs)
{
    SmartPtr<IParamValue> p = GetParamValue(1, 2);
    auto& record = dynamic_cast<CParamValue<dbc::CDbFieldInteger<1>, int>&>(*p);
    EXPECT_TRUE(record.field().IsNull());
    EXPECT_EQ(2, record.position());
    p->SetValue(_value_t(42));
    EXPECT_FALSE(record.field().IsNull());
    EXPECT_EQ(42, record.field().GetValue());
    p->SetValue(_value_t());
    EXPECT_TRUE(record.field().IsNull());

    CParamValue<dbc::CDbFieldInteger<0>, int> fixed(0, 7);
    fixed.SetValue(_value_t());
    EXPECT_EQ(7, fixed.field().GetValue());
    fixed.SetValue(_value_t(8));
    EXPECT_EQ(8, fixed.field().GetValue());

    // A value that does not convert leaves the field as it was.
    p->SetValue(_value_t(5));
    EXPECT_THROW(p->SetValue(_value_t(std::vector<std::wstring>{L"a", L"b"})), EBadCastException);
    EXPECT_EQ(5, record.field().GetValue());
}

TEST(SqlValues, ParametersReadTheirPositionOfARecordOrAnElementList)
{
    std::vector<_value_t> const values = {_value_t(L"name"), _value_t(_time_t(1767225600LL)), _value_t(7LL),
                                          _value_t(std::string("\x01\x00\x02", 3)), _value_t()};
    SmartPtr<Dorvel::ILogRecord> record(new ValueRecord(values));
    std::vector<SmartPtr<Dorvel::CRecord::CElement>> elements;
    for (_value_t const& v : values)
        elements.push_back(SmartPtr<Dorvel::CRecord::CElement>(new Dorvel::CRecord::CElement(v)));

    for (bool fromElements : {false, true}) {
        SCOPED_TRACE(fromElements);
        SmartPtr<IParamValue> text = GetParamValue(0, 0);
        SmartPtr<IParamValue> time = GetParamValue(2, 1);
        SmartPtr<IParamValue> big = GetParamValue(4, 2);
        SmartPtr<IParamValue> blob = GetParamValue(3, 3);
        SmartPtr<IParamValue> none = GetParamValue(5, 4);
        for (auto const& p : {text, time, big, blob, none}) {
            if (fromElements)
                p->SetFromElements(elements);
            else
                p->SetFromRecord(record);
        }
        EXPECT_EQ(_bstr_t(L"name"), (dynamic_cast<CParamValue<dbc::CDbFieldString<1>, _bstr_t>&>(*text).field().GetValue()));
        EXPECT_EQ(1767225600LL, static_cast<long long>(
                                    dynamic_cast<CParamValue<dbc::CDbFieldDateTime<1>, _time_t>&>(*time).field().GetValue()));
        EXPECT_EQ(7LL, (dynamic_cast<CParamValue<dbc::CDbFieldLongInteger<1>, long long>&>(*big).field().GetValue()));
        EXPECT_EQ(std::string("\x01\x00\x02", 3),
                  (dynamic_cast<CParamValue<dbc::CDbFieldBlob<1>, std::string>&>(*blob).field().GetValue()));
        EXPECT_TRUE((dynamic_cast<CParamValue<dbc::CDbFieldText<1>, _bstr_t>&>(*none).field().IsNull()));
    }
}

TEST(SqlValues, ColumnValuesGiveTheFieldOrAnEmptyValue)
{
    SmartPtr<IColumnValue> c = GetColumnValue(2);
    EXPECT_FALSE(c->GetValue().has_value());
    dynamic_cast<CColumnValue<dbc::CDbFieldDateTime<1>, _time_t>&>(*c).field().SetValue(_time_t(86400LL));
    _value_t v = c->GetValue();
    EXPECT_EQ(typeid(_time_t), v.type());
    EXPECT_EQ(86400LL, static_cast<long long>(static_cast<_time_t>(v)));

    SmartPtr<IColumnValue> blob = GetColumnValue(3);
    dynamic_cast<CColumnValue<dbc::CDbFieldBlob<1>, std::string>&>(*blob).field().SetValue(std::string("a\0b", 3));
    EXPECT_EQ(std::string("a\0b", 3), static_cast<std::string>(blob->GetValue()));
}

} // namespace
