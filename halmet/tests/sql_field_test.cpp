// The typed field bindings on a buffer of our own: slot positions, the null
// rules, and each type's value going into the slot and coming back.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "ko/exceptions.h"
#include "platform/task_memory.h"
#include "provider_test_helpers.h"
#include "sql_field.h"

namespace {

using namespace halmet;
using namespace dbc;
using halmet_test::LibraryError;

// One slot at offset 0 of an 8-aligned buffer filled with a marker byte, so
// that a part left unwritten shows.
struct Slot {
    alignas(8) unsigned char bytes[64];
    explicit Slot(ISqlField& field) : layout(LayoutSlot(0, field.GetAlignment(), field.GetSize()))
    {
        std::memset(bytes, 0xAB, sizeof bytes);
    }
    void* value() { return bytes + layout.value; }
    template <class T>
    T Value() const
    {
        T v;
        std::memcpy(&v, bytes + layout.value, sizeof v);
        return v;
    }
    template <class T>
    void SetValue(T const& v)
    {
        std::memcpy(bytes + layout.value, &v, sizeof v);
    }
    DBLENGTH Length() const
    {
        DBLENGTH v;
        std::memcpy(&v, bytes + layout.length, sizeof v);
        return v;
    }
    void SetLength(DBLENGTH v) { std::memcpy(bytes + layout.length, &v, sizeof v); }
    DBSTATUS Status() const
    {
        DBSTATUS v;
        std::memcpy(&v, bytes + layout.status, sizeof v);
        return v;
    }
    void SetStatus(DBSTATUS v) { std::memcpy(bytes + layout.status, &v, sizeof v); }
    SlotLayout layout;
};

TEST(SqlFieldLayout, ValuesOnTheirAlignmentLengthsOnEightStatusesAfter)
{
    struct Case {
        std::uint64_t start, align, size;
        SlotLayout expected;
    };
    Case const cases[] = {
        {0, 4, 4, {0, 8, 16, 20}},     // an integer first
        {20, 8, 8, {24, 32, 40, 44}},  // a pointer after it
        {44, 8, 16, {48, 64, 72, 76}}, // a time stamp
        {20, 4, 4, {20, 24, 32, 36}},  // integer after integer
        {36, 8, 0, {40, 40, 48, 52}},  // an empty wide text
        {36, 8, 6, {40, 48, 56, 60}},  // three wide characters
    };
    for (Case const& c : cases) {
        SlotLayout const s = LayoutSlot(c.start, c.align, c.size);
        EXPECT_EQ(s.value, c.expected.value) << c.start << "/" << c.align << "/" << c.size;
        EXPECT_EQ(s.length, c.expected.length) << c.start;
        EXPECT_EQ(s.status, c.expected.status) << c.start;
        EXPECT_EQ(s.next, c.expected.next) << c.start;
    }
}

TEST(SqlFieldShapes, TypeSizeAlignmentAndMaximumLengthOfEachClass)
{
    CDbFieldInteger<1> i;
    CDbFieldDateTime<0> t;
    CDbFieldText<1> text(_bstr_t(L"abc"));
    CDbFieldBlob<0> blob(std::string("12345"));
    CDbFieldBoolean<1> b;
    CDbFieldLongInteger<0> l;
    CDbFieldString<0> s(_bstr_t(L"hello"));
    CDbFieldBinary<1> bin(std::string("xy"));
    CDbFieldBlobStream<0> stream;
    CDbFieldUnsignedInteger<0> u;
    struct Case {
        char const* name;
        std::unique_ptr<ISqlField> field;
        unsigned short type, alignment;
        unsigned long long size, maxLength;
    };
    Case cases[] = {
        {"integer", std::make_unique<CSqlColumnInteger<1>>(i.ValueAddress(), i.NullFlagAddress(), _bstr_t()), 3, 4, 4, 4},
        {"time", std::make_unique<CSqlParameterDateTime<0>>(t.ValueAddress(), nullptr, 1), 135, 8, 16, 16},
        {"text", std::make_unique<CSqlParameterText<1>>(text.ValueAddress(), text.NullFlagAddress(), 1), 8, 8, 8, 3},
        {"blob", std::make_unique<CSqlParameterBlob<0>>(blob.ValueAddress(), nullptr, 1), 0x4080, 8, 8, 5},
        {"boolean", std::make_unique<CSqlColumnBoolean<1>>(b.ValueAddress(), b.NullFlagAddress(), _bstr_t()), 3, 4, 4, 4},
        {"long", std::make_unique<CSqlColumnLongInteger<0>>(l.ValueAddress(), nullptr, _bstr_t()), 20, 8, 8, 8},
        {"string", std::make_unique<CSqlColumnString<0>>(s.ValueAddress(), nullptr, _bstr_t()), 8, 8, 8, 5},
        {"binary", std::make_unique<CSqlParameterBinary<1>>(bin.ValueAddress(), bin.NullFlagAddress(), 1), 0x4080, 8, 8, 2},
        {"stream", std::make_unique<CSqlColumnBlobStream<0>>(stream.ValueAddress(), nullptr, _bstr_t()), 13, 8, 8, 8},
        {"unsigned", std::make_unique<CSqlParameterUnsignedInteger<0>>(u.ValueAddress(), nullptr, 1), 19, 4, 4, 4},
        {"wide text", std::make_unique<CSqlParameterStringWSTR<0>>(s.ValueAddress(), nullptr, 1), 130, 8, 10, 10},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.field->GetType(), c.type);
        EXPECT_EQ(c.field->GetAlignment(), c.alignment);
        EXPECT_EQ(c.field->GetSize(), c.size);
        EXPECT_EQ(c.field->GetMaxLength(), c.maxLength);
    }
}

TEST(SqlFieldNames, ColumnsKeepTheirNameParametersHaveNone)
{
    CDbFieldInteger<0> i;
    CSqlColumnInteger<0> byPosition(i.ValueAddress(), nullptr, _bstr_t());
    CSqlColumnInteger<0> empty(i.ValueAddress(), nullptr, _bstr_t(L""));
    CSqlColumnInteger<0> named(i.ValueAddress(), nullptr, _bstr_t(L"Id"));
    CSqlParameterInteger<0> parameter(i.ValueAddress(), nullptr, 3);
    EXPECT_EQ(byPosition.GetName(), nullptr);
    ASSERT_NE(empty.GetName(), nullptr) << "the empty text is a name, looked up like any other";
    EXPECT_EQ(std::wstring(empty.GetName()), L"");
    EXPECT_EQ(std::wstring(named.GetName()), L"Id");
    EXPECT_EQ(parameter.GetName(), nullptr);
    EXPECT_EQ(parameter.GetParamIO(), 3u);
    EXPECT_EQ(named.GetParamIO(), 0u);
}

TEST(SqlFieldStatus, NullableParameterWritesOnlyItsStatusWhenNull)
{
    CDbFieldInteger<1> field;
    CSqlParameterInteger<1> p(field.ValueAddress(), field.NullFlagAddress(), 1);
    Slot slot(p);
    p.WriteValue(slot.value());
    EXPECT_EQ(slot.Status(), DBSTATUS_S_ISNULL);
    EXPECT_EQ(slot.Value<std::uint32_t>(), 0xABABABABu) << "value untouched";
    EXPECT_EQ(slot.Length(), 0xABABABABABABABABull) << "length untouched";

    field.SetValue(7);
    p.WriteValue(slot.value());
    EXPECT_EQ(slot.Status(), DBSTATUS_S_OK);
    EXPECT_EQ(slot.Value<std::int32_t>(), 7);
    EXPECT_EQ(slot.Length(), 4u);
}

TEST(SqlFieldStatus, ColumnsReadEveryFailedStatusAsNullOrRefuseIt)
{
    DBSTATUS const statuses[] = {DBSTATUS_S_ISNULL, DBSTATUS_E_CANTCONVERTVALUE, DBSTATUS_S_TRUNCATED,
                                 DBSTATUS_E_DATAOVERFLOW};
    for (DBSTATUS const status : statuses) {
        SCOPED_TRACE(status);
        CDbFieldInteger<1> nullable(41);
        CSqlColumnInteger<1> c1(nullable.ValueAddress(), nullable.NullFlagAddress(), _bstr_t());
        Slot s1(c1);
        s1.SetValue<std::int32_t>(99);
        s1.SetStatus(status);
        c1.ReadValue(s1.value());
        EXPECT_TRUE(nullable.IsNull());
        EXPECT_EQ(*nullable.ValueAddress(), 41) << "the old value stays";

        CDbFieldInteger<0> plain(41);
        CSqlColumnInteger<0> c0(plain.ValueAddress(), nullptr, _bstr_t());
        Slot s0(c0);
        s0.SetValue<std::int32_t>(99);
        s0.SetStatus(status);
        EXPECT_EQ(LibraryError([&] { c0.ReadValue(s0.value()); }), 13);
        EXPECT_EQ(plain.GetValue(), 41);
    }
    // Status 0 reads the value and clears the flag.
    CDbFieldInteger<1> field;
    CSqlColumnInteger<1> c(field.ValueAddress(), field.NullFlagAddress(), _bstr_t());
    Slot s(c);
    s.SetValue<std::int32_t>(-5);
    s.SetStatus(DBSTATUS_S_OK);
    c.ReadValue(s.value());
    EXPECT_FALSE(field.IsNull());
    EXPECT_EQ(field.GetValue(), -5);
}

TEST(SqlFieldValues, TimeStampsInUtcWithoutFraction)
{
    CDbFieldDateTime<0> field(_time_t(978307205LL)); // 2001-01-01 00:00:05 UTC
    CSqlParameterDateTime<0> p(field.ValueAddress(), nullptr, 1);
    Slot slot(p);
    p.WriteValue(slot.value());
    auto const ts = slot.Value<DBTIMESTAMP>();
    EXPECT_EQ(ts.year, 2001);
    EXPECT_EQ(ts.month, 1);
    EXPECT_EQ(ts.day, 1);
    EXPECT_EQ(ts.hour, 0);
    EXPECT_EQ(ts.minute, 0);
    EXPECT_EQ(ts.second, 5);
    EXPECT_EQ(ts.fraction, 0u);
    EXPECT_EQ(slot.Length(), 16u);

    // Both ways; before 1970 too, which the utility library's conversions refuse.
    struct Case {
        DBTIMESTAMP ts;
        long long seconds;
    };
    Case const cases[] = {
        {{2001, 1, 1, 0, 0, 5, 999999999}, 978307205LL}, // the fraction is dropped
        {{1969, 7, 20, 20, 17, 40, 0}, -14182940LL},
        {{1900, 3, 1, 12, 0, 0, 0}, -2203848000LL},
        {{2038, 1, 19, 3, 14, 8, 0}, 2147483648LL}, // past 32 bits
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.seconds);
        CDbFieldDateTime<1> out;
        CSqlColumnDateTime<1> column(out.ValueAddress(), out.NullFlagAddress(), _bstr_t());
        Slot s(column);
        s.SetValue(c.ts);
        s.SetStatus(DBSTATUS_S_OK);
        column.ReadValue(s.value());
        EXPECT_EQ(static_cast<long long>(out.GetValue()), c.seconds);

        CSqlParameterDateTime<1> back(out.ValueAddress(), out.NullFlagAddress(), 1);
        Slot w(back);
        back.WriteValue(w.value());
        auto const ts = w.Value<DBTIMESTAMP>();
        EXPECT_EQ(ts.year, c.ts.year);
        EXPECT_EQ(ts.month, c.ts.month);
        EXPECT_EQ(ts.day, c.ts.day);
        EXPECT_EQ(ts.hour, c.ts.hour);
        EXPECT_EQ(ts.minute, c.ts.minute);
        EXPECT_EQ(ts.second, c.ts.second);
        EXPECT_EQ(ts.fraction, 0u);
    }
}

TEST(SqlFieldValues, BooleansTravelAsFourByteIntegers)
{
    CDbFieldBoolean<0> field(true);
    CSqlParameterBoolean<0> p(field.ValueAddress(), nullptr, 1);
    Slot slot(p);
    p.WriteValue(slot.value());
    EXPECT_EQ(slot.Value<std::int32_t>(), 1);
    EXPECT_EQ(slot.Length(), 4u);
    std::pair<std::int32_t, bool> const reads[] = {{256, true}, {0, false}, {-1, true}, {1, true}};
    for (auto const& [raw, expected] : reads) {
        CDbFieldBoolean<0> out(!expected);
        CSqlColumnBoolean<0> column(out.ValueAddress(), nullptr, _bstr_t());
        Slot s(column);
        s.SetValue(raw);
        s.SetStatus(DBSTATUS_S_OK);
        column.ReadValue(s.value());
        EXPECT_EQ(out.GetValue(), expected) << raw;
    }
}

TEST(SqlFieldValues, AbsentTextIsEmptyForStringsAndNullForTexts)
{
    CDbFieldString<0> string;
    CSqlParameterString<0> ps(string.ValueAddress(), nullptr, 1);
    Slot s(ps);
    ps.WriteValue(s.value());
    EXPECT_EQ(s.Status(), DBSTATUS_S_OK);
    BSTR const sent = s.Value<BSTR>();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(::SysStringLen(sent), 0u);

    CDbFieldText<0> text;
    CSqlParameterText<0> pt(text.ValueAddress(), nullptr, 1);
    Slot t(pt);
    pt.WriteValue(t.value());
    EXPECT_EQ(t.Status(), DBSTATUS_S_OK);
    EXPECT_EQ(t.Value<BSTR>(), nullptr);

    // A text with characters is passed by reference, not copied.
    CDbFieldText<1> filled(_bstr_t(L"abc"));
    CSqlParameterText<1> pf(filled.ValueAddress(), filled.NullFlagAddress(), 1);
    Slot f(pf);
    pf.WriteValue(f.value());
    EXPECT_EQ(f.Value<BSTR>(), filled.ValueAddress()->GetBSTR());
    EXPECT_EQ(f.Length(), 8u);
}

TEST(SqlFieldValues, ReadTextsAndBytesTakeOverWhatTheProviderAllocated)
{
    CDbFieldString<1> string(_bstr_t(L"old"));
    CSqlColumnString<1> cs(string.ValueAddress(), string.NullFlagAddress(), _bstr_t());
    Slot s(cs);
    BSTR const provided = ::SysAllocString(u"new text");
    s.SetValue(provided);
    s.SetStatus(DBSTATUS_S_OK);
    cs.ReadValue(s.value());
    EXPECT_EQ(string.ValueAddress()->GetBSTR(), provided) << "taken over, not copied";
    EXPECT_EQ(std::wstring(static_cast<wchar_t const*>(string.GetValue())), L"new text");

    CDbFieldBinary<0> binary(std::string("previous"));
    CSqlColumnBinary<0> cb(binary.ValueAddress(), nullptr, _bstr_t());
    Slot b(cb);
    std::string const bytes("\x00\x01\xff zz", 6);
    void* const block = ::CoTaskMemAlloc(bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    b.SetValue(block);
    b.SetLength(bytes.size());
    b.SetStatus(DBSTATUS_S_OK);
    cb.ReadValue(b.value()); // the block is freed (ASan reports a leak otherwise)
    EXPECT_EQ(binary.GetValue(), bytes);

    // Bytes out go by reference with their length.
    CSqlParameterBinary<0> pb(binary.ValueAddress(), nullptr, 1);
    Slot o(pb);
    pb.WriteValue(o.value());
    EXPECT_EQ(o.Value<BYTE const*>(), reinterpret_cast<BYTE const*>(binary.ValueAddress()->data()));
    EXPECT_EQ(o.Length(), 6u);
}

TEST(SqlFieldValues, WideTextIsCarriedInTheBuffer)
{
    CDbFieldString<0> empty;
    CSqlParameterStringWSTR<0> pe(empty.ValueAddress(), nullptr, 1);
    EXPECT_EQ(pe.GetSize(), 0u);
    Slot e(pe);
    pe.WriteValue(e.value());
    EXPECT_EQ(e.Length(), 0u);
    EXPECT_EQ(e.Status(), DBSTATUS_S_OK);

    CDbFieldString<1> text(_bstr_t(L"h\u00e9!"));
    CSqlParameterStringWSTR<1> pt(text.ValueAddress(), text.NullFlagAddress(), 1);
    Slot t(pt);
    pt.WriteValue(t.value());
    EXPECT_EQ(t.Length(), 6u);
    EXPECT_EQ(std::memcmp(t.value(), u"h\u00e9!", 6), 0);
}

TEST(SqlFieldValues, IntegersAndTextsAsIntegerAndText)
{
    CDbFieldText<0> digits(_bstr_t(L"42"));
    CDbFieldLongInteger<0> big((1LL << 32) + 5);
    CDbFieldUnsignedInteger<0> unsignedMax(0xFFFFFFFFu);
    CDbFieldBoolean<0> yes(true);
    CDbFieldText<1> absent;
    CSqlColumnText<0> text(digits.ValueAddress(), nullptr, _bstr_t());
    CSqlColumnLongInteger<0> longer(big.ValueAddress(), nullptr, _bstr_t());
    CSqlParameterUnsignedInteger<0> u(unsignedMax.ValueAddress(), nullptr, 1);
    CSqlParameterBoolean<0> b(yes.ValueAddress(), nullptr, 1);
    CSqlColumnText<1> none(absent.ValueAddress(), absent.NullFlagAddress(), _bstr_t());
    EXPECT_EQ(text.GetInteger(), 42);
    EXPECT_EQ(longer.GetInteger(), 5);
    EXPECT_EQ(u.GetInteger(), -1);
    EXPECT_EQ(b.GetInteger(), 1);
    EXPECT_EQ(none.GetInteger(), 0);
    EXPECT_EQ(std::wstring(static_cast<wchar_t const*>(longer.ToString())), L"4294967301");
    EXPECT_EQ(std::wstring(static_cast<wchar_t const*>(u.ToString())), L"-1");
    EXPECT_EQ(std::wstring(static_cast<wchar_t const*>(b.ToString())), L"1");
}

TEST(SqlFieldRefusals, BlobsAndStreamsNeitherReadBackNorConvert)
{
    CDbFieldBlob<0> blob;
    CDbFieldBlobStream<1> stream;
    CDbFieldBinary<0> binary;
    CDbFieldString<0> string;
    EXPECT_EQ(LibraryError([&] { CSqlParameterBlob<0>(blob.ValueAddress(), nullptr, 3); }), 10);
    EXPECT_EQ(LibraryError([&] { CSqlParameterBlob<0>(blob.ValueAddress(), nullptr, 2); }), 10);
    EXPECT_EQ(LibraryError([&] { CSqlParameterBlobStream<1>(stream.ValueAddress(), stream.NullFlagAddress(), 3); }),
              10);
    EXPECT_EQ(LibraryError([&] { CSqlParameterStringWSTR<0>(string.ValueAddress(), nullptr, 2); }), 10);
    EXPECT_EQ(LibraryError([&] { CSqlParameterBinary<0>(binary.ValueAddress(), nullptr, 3); }), 0);
    EXPECT_EQ(LibraryError([&] { CSqlParameterBlob<0>(blob.ValueAddress(), nullptr, 1); }), 0);

    CSqlColumnBlob<0> b(blob.ValueAddress(), nullptr, _bstr_t());
    CSqlColumnBinary<0> bin(binary.ValueAddress(), nullptr, _bstr_t());
    CSqlColumnBlobStream<1> s(stream.ValueAddress(), stream.NullFlagAddress(), _bstr_t());
    for (ISqlField* f : {static_cast<ISqlField*>(&b), static_cast<ISqlField*>(&bin), static_cast<ISqlField*>(&s)}) {
        EXPECT_EQ(LibraryError([&] { f->GetInteger(); }), 5) << f->GetType();
        EXPECT_EQ(LibraryError([&] { f->ToString(); }), 5) << f->GetType();
    }
}

} // namespace
