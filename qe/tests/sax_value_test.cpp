#include "qe/sax_value.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/variant.h"
#include "qe/atl_exception.h"
#include "qe/sax_attributes.h"

namespace {

using qe::CSaxValue;

std::wstring TextOf(CSaxValue const& value) { return static_cast<wchar_t const*>(value); }

// The value's text with the given wide characters (embedded nulls kept).
CSaxValue ValueWith(std::wstring const& text)
{
    CSaxValue value;
    value = text;
    return value;
}

TEST(SaxValue, TextsOfNumbersBooleansAndTexts)
{
    struct Case {
        CSaxValue value;
        wchar_t const* text;
    };
    Case const cases[] = {
        {CSaxValue(), L""},
        {CSaxValue(ULONG{0}), L"0"},
        {CSaxValue(ULONG{4294967295u}), L"4294967295"},
        {CSaxValue(42LL), L"42"},
        {CSaxValue(LLONG_MIN), L"-9223372036854775808"},
        {CSaxValue(LLONG_MAX), L"9223372036854775807"},
        {CSaxValue(L"text"), L"text"},
        {CSaxValue(static_cast<wchar_t const*>(nullptr)), L""},
        {CSaxValue(true), L"true"},
        {CSaxValue(false), L"false"},
        {CSaxValue(CSaxValue(L"copied")), L"copied"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(TextOf(c.value), c.text);
        EXPECT_EQ(std::wstring(c.value.Buffer()), c.text);
    }
}

TEST(SaxValue, AssignmentsAndAppends)
{
    CSaxValue value(L"start");
    value = std::wstring(L"wide");
    EXPECT_EQ(TextOf(value), L"wide");
    value = static_cast<wchar_t const*>(nullptr);
    EXPECT_EQ(TextOf(value), L"");
    value = true;
    EXPECT_EQ(TextOf(value), L"true");
    value = false;
    EXPECT_EQ(TextOf(value), L"false");
    value = CSaxValue(ULONG{7});
    EXPECT_EQ(TextOf(value), L"7");

    CSaxValue& self = (value += std::wstring(L"-")) += L"x";
    EXPECT_EQ(&self, &value);
    value += ULONG{4294967295u};
    value += static_cast<wchar_t const*>(nullptr);
    EXPECT_EQ(TextOf(value), L"7-x4294967295");
}

TEST(SaxValue, VariantsGiveTheirStringOrNothing)
{
    CSaxValue value(L"old");
    _variant_t text(_bstr_t(L"from a variant"));
    value = text;
    EXPECT_EQ(TextOf(value), L"from a variant");

    _variant_t number(LONG{5});
    value = number;
    EXPECT_EQ(TextOf(value), L"");

    value = L"old";
    _variant_t nullString;
    nullString.vt = VT_BSTR;
    nullString.bstrVal = nullptr;
    value = nullString;
    EXPECT_EQ(TextOf(value), L"");
}

TEST(SaxValue, TruthIsTrueInAnyCase)
{
    struct Case {
        wchar_t const* text;
        bool truth;
    };
    Case const cases[] = {{L"true", true},   {L"TRUE", true},   {L"tRuE", true},  {L"True", true},
                          {L"true ", false}, {L" true", false}, {L"false", false}, {L"1", false},
                          {L"yes", false},   {L"", false},      {L"tru", false}};
    for (Case const& c : cases)
        EXPECT_EQ(static_cast<bool>(CSaxValue(c.text)), c.truth) << c.text;
}

TEST(SaxValue, BytesThatGiveNoText)
{
    unsigned char const byte = 1;
    EXPECT_EQ(TextOf(CSaxValue(static_cast<unsigned char const*>(nullptr), 3)), L"");
    EXPECT_EQ(TextOf(CSaxValue(&byte, 0)), L"");
    EXPECT_EQ(TextOf(CSaxValue(&byte, -1)), L"");
    EXPECT_EQ(TextOf(CSaxValue(&byte, 1)), L"AQ==");
}

TEST(SaxValue, ALengthTooLargeForTheSizeRaisesTheHelpersException)
{
    unsigned char const byte = 1;
    try {
        // Only the size is computed; the bytes are never read.
        CSaxValue const value(&byte, 536870912);
        FAIL() << "no exception";
    } catch (ATL::CAtlException const& e) {
        EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
    }
}

TEST(SaxValue, RawDataSizesAndCapacity)
{
    CSaxValue const value(L"QUJDREVG"); // "ABCDEF"
    EXPECT_FALSE(value.GetRawData(nullptr, nullptr));
    unsigned char out[8];
    EXPECT_FALSE(value.GetRawData(out, nullptr));

    int length = -1;
    EXPECT_TRUE(value.GetRawData(nullptr, &length));
    EXPECT_EQ(length, 8) << "characters of the text, an upper bound";

    struct Case {
        int capacity;
        bool fits;
        std::string written; // what reached the output before the sentinels
    };
    Case const cases[] = {{8, true, "ABCDEF"}, {6, true, "ABCDEF"}, {5, false, "ABC"},
                          {3, false, "ABC"},   {2, false, ""},      {0, false, ""}};
    for (Case const& c : cases) {
        std::vector<unsigned char> data(8, 0xEE);
        length = c.capacity;
        EXPECT_EQ(value.GetRawData(data.data(), &length), c.fits) << c.capacity;
        EXPECT_EQ(length, 6) << "the full size, also when it did not fit";
        std::string const written(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written.size()));
        EXPECT_EQ(written, c.written) << c.capacity;
        EXPECT_EQ(data[c.written.size()], 0xEE) << "whole groups only, capacity " << c.capacity;
    }
}

TEST(SaxValue, RawDataIsDecodedLeniently)
{
    struct Case {
        std::wstring text;
        std::string bytes;
    };
    Case const cases[] = {
        {L"", ""},
        {L"Q", ""},                                         // a lone character gives nothing
        {L"QUJDRA", "ABCD"},                                // a partial last group
        {L"QU JD\r\n-_*RE\tVG", "ABCDEF"},                  // outside the alphabet: skipped
        {L"QQ==QQ==", std::string("\x41\x04\x10", 3)},      // padding too, so decoding goes on
        {L"QUJD\u00e9RE\u4e00VG", "ABCDEF"},                // narrowed to bytes outside the alphabet
        {std::wstring(L"QUJD\0REVG", 9), "ABC"},            // a null ends the text
        {std::wstring(L"QUJDRE\0VG", 9), "ABCD"},           // also inside a group
    };
    for (Case const& c : cases) {
        unsigned char data[16] = {};
        int length = sizeof data;
        EXPECT_TRUE(ValueWith(c.text).GetRawData(data, &length));
        EXPECT_EQ(std::string(reinterpret_cast<char const*>(data), static_cast<std::size_t>(length)), c.bytes);
    }
}

TEST(SaxAttributes, StartEmptyWithRoomForTenByDefault)
{
    qe::CSaxAttributes const attributes;
    EXPECT_TRUE(attributes.Items().empty());
    EXPECT_GE(attributes.Items().capacity(), 10u);
    EXPECT_GE(qe::CSaxAttributes(25).Items().capacity(), 25u);
}

} // namespace
