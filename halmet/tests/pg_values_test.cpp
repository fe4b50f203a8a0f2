#include <gtest/gtest.h>

#include "oledb_consumer.h"
#include "pg_values.h"

namespace {

using oledb::DecodeStatus;

TEST(ServerValues, IntegersInRangeOrOverflow)
{
    struct Case {
        char const* text;
        std::int64_t lo, hi;
        DecodeStatus status;
        std::int64_t value;
    } const cases[] = {
        {"0", INT32_MIN, INT32_MAX, DecodeStatus::Ok, 0},
        {"-2147483648", INT32_MIN, INT32_MAX, DecodeStatus::Ok, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, DecodeStatus::Overflow, 0},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, DecodeStatus::Ok, INT64_MIN},
        {"9223372036854775807", INT64_MIN, INT64_MAX, DecodeStatus::Ok, INT64_MAX},
        {"9223372036854775808", INT64_MIN, INT64_MAX, DecodeStatus::Overflow, 0},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, DecodeStatus::Overflow, 0},
        {"+7", 0, 10, DecodeStatus::Ok, 7},
        {"-1", 0, UINT32_MAX, DecodeStatus::Overflow, 0},
        {"12.75", INT32_MIN, INT32_MAX, DecodeStatus::Ok, 12},
        {"-12.75", INT32_MIN, INT32_MAX, DecodeStatus::Ok, -12},
        {"12.", INT32_MIN, INT32_MAX, DecodeStatus::Ok, 12},
        {"", INT32_MIN, INT32_MAX, DecodeStatus::CantConvert, 0},
        {"-", INT32_MIN, INT32_MAX, DecodeStatus::CantConvert, 0},
        {" 1", INT32_MIN, INT32_MAX, DecodeStatus::CantConvert, 0},
        {"1e3", INT32_MIN, INT32_MAX, DecodeStatus::CantConvert, 0},
        {"NaN", INT32_MIN, INT32_MAX, DecodeStatus::CantConvert, 0},
    };
    for (auto const& c : cases) {
        std::int64_t value = 0;
        EXPECT_EQ(oledb::DecodeInteger(c.text, c.lo, c.hi, value), c.status) << c.text;
        if (c.status == DecodeStatus::Ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ServerValues, Timestamps)
{
    struct Case {
        char const* text;
        DecodeStatus status;
        std::array<int, 6> fields;
        unsigned fraction;
    } const cases[] = {
        {"2001-01-01 00:00:05", DecodeStatus::Ok, {2001, 1, 1, 0, 0, 5}, 0},
        {"1969-12-31 23:59:59.999999", DecodeStatus::Ok, {1969, 12, 31, 23, 59, 59}, 999999000},
        {"2000-02-29", DecodeStatus::Ok, {2000, 2, 29, 0, 0, 0}, 0},
        {"2001-01-01 01:00:05+01", DecodeStatus::Ok, {2001, 1, 1, 0, 0, 5}, 0},
        {"2000-12-31 23:30:00-01:30", DecodeStatus::Ok, {2001, 1, 1, 1, 0, 0}, 0},
        {"1900-01-01 00:00:00+00:19:32", DecodeStatus::Ok, {1899, 12, 31, 23, 40, 28}, 0},
        {"2001-01-01 00:00:05+00", DecodeStatus::Ok, {2001, 1, 1, 0, 0, 5}, 0},
        {"1999-02-29", DecodeStatus::CantConvert, {}, 0},
        {"1900-02-29 00:00:00", DecodeStatus::CantConvert, {}, 0},
        {"2001-13-01", DecodeStatus::CantConvert, {}, 0},
        {"2001-01-01 24:00:00", DecodeStatus::CantConvert, {}, 0},
        {"2001-01-01 00:00:05.", DecodeStatus::CantConvert, {}, 0},
        {"2001-01-01 00:00:05 extra", DecodeStatus::CantConvert, {}, 0},
        {"0044-03-15 BC", DecodeStatus::Overflow, {}, 0},
        {"12345-01-01", DecodeStatus::Overflow, {}, 0},
        {"infinity", DecodeStatus::CantConvert, {}, 0},
        {"01-01-2001", DecodeStatus::CantConvert, {}, 0},
    };
    for (auto const& c : cases) {
        DBTIMESTAMP ts{};
        EXPECT_EQ(oledb::DecodeTimestamp(c.text, ts), c.status) << c.text;
        if (c.status != DecodeStatus::Ok)
            continue;
        EXPECT_EQ((std::array<int, 6>{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second}), c.fields) << c.text;
        EXPECT_EQ(ts.fraction, c.fraction) << c.text;
    }
}

TEST(ServerValues, BooleansAndByteas)
{
    bool b = false;
    EXPECT_EQ(oledb::DecodeBoolean("t", b), DecodeStatus::Ok);
    EXPECT_TRUE(b);
    EXPECT_EQ(oledb::DecodeBoolean("f", b), DecodeStatus::Ok);
    EXPECT_FALSE(b);
    EXPECT_EQ(oledb::DecodeBoolean("yes", b), DecodeStatus::CantConvert);
    std::vector<std::uint8_t> bytes;
    for (char const* bad : {"\\x0", "\\x0g", "\\", "a\\9", "\\400"})
        EXPECT_EQ(oledb::DecodeBytea(bad, bytes), DecodeStatus::CantConvert) << bad;
    EXPECT_EQ(oledb::DecodeBytea("\\x", bytes), DecodeStatus::Ok);
    EXPECT_TRUE(bytes.empty());
}

// Both output forms of the server, for every byte value, against the server
// itself; and our parameter text read back by it.
class ServerValuesOnTheServer : public halmet_test::LayerTest {};

TEST_F(ServerValuesOnTheServer, EveryByteDecodesFromBothByteaForms)
{
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::string const literal = oledb::EncodeBytea(all.data(), all.size());
    for (char const* form : {"hex", "escape"}) {
        std::string text = Psql(std::string("SET bytea_output = '") + form + "'; SELECT '" + literal + "'::bytea");
        ASSERT_FALSE(text.empty());
        text.pop_back(); // psql's line feed
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(oledb::DecodeBytea(text, bytes), DecodeStatus::Ok) << form;
        EXPECT_EQ(bytes, all) << form;
    }
}

TEST_F(ServerValuesOnTheServer, TimestampTextsRoundTripThroughTheServer)
{
    for (DBTIMESTAMP const ts : {DBTIMESTAMP{2001, 1, 1, 0, 0, 5, 0}, DBTIMESTAMP{1901, 12, 13, 20, 45, 52, 123456000},
                                 DBTIMESTAMP{9999, 12, 31, 23, 59, 59, 0}, DBTIMESTAMP{1, 1, 1, 0, 0, 0, 0}}) {
        auto const text = oledb::EncodeTimestamp(ts);
        ASSERT_TRUE(text.has_value());
        std::string back = Psql("SET DateStyle = 'ISO'; SELECT '" + *text + "'::timestamp");
        ASSERT_FALSE(back.empty()) << *text;
        back.pop_back();
        DBTIMESTAMP decoded{};
        ASSERT_EQ(oledb::DecodeTimestamp(back, decoded), DecodeStatus::Ok) << back;
        EXPECT_EQ(std::memcmp(&decoded, &ts, sizeof ts), 0) << *text << " came back as " << back;
    }
    EXPECT_FALSE(oledb::EncodeTimestamp(DBTIMESTAMP{2001, 2, 29, 0, 0, 0, 0}).has_value());
    EXPECT_FALSE(oledb::EncodeTimestamp(DBTIMESTAMP{2001, 1, 1, 0, 0, 0, 1000000000}).has_value());
}

} // namespace
