#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qe/guid.h"
#include "quornel/guid_key.h"
#include "test_guids.h"

namespace quornel_test {

using velix::network::CGuidKey;
using velix::network::CGuidMap;

// The key is the GUID, whichever way it was written.
TEST(GuidKey, EqualGuidsGiveEqualKeysAndOneByteMakesAnother)
{
    qe::CGuid const lower(L"6b29fc40-ca47-1067-b31d-00dd010662da");
    EXPECT_TRUE(CGuidKey(lower) == CGuidKey(qe::CGuid(L"6B29FC40-CA47-1067-B31D-00DD010662DA")));
    EXPECT_TRUE(CGuidKey(lower) == CGuidKey(qe::CGuid(lower.GetGuid())));
    GUID const base = Guid(7);
    for (int byte = 0; byte < 16; ++byte) {
        GUID other = base;
        reinterpret_cast<unsigned char*>(&other)[byte] ^= 0x40;
        EXPECT_FALSE(CGuidKey(qe::CGuid(base)) == CGuidKey(qe::CGuid(other))) << "byte " << byte;
    }
}

// Random inserts, erases and look-ups against std::map, over few enough
// made-up GUIDs (alike but for a byte or two) that runs of neighbouring
// slots form, wrap round the table's end and are cut by erasures, while the
// table grows from its first size.
TEST(GuidKey, MapAgreesWithAnOrderedMapThroughInsertsAndErasures)
{
    std::vector<CGuidKey> keys;
    for (std::uint32_t n = 0; n < 600; ++n)
        keys.emplace_back(qe::CGuid(Guid(n % 300, static_cast<std::uint16_t>(n / 300))));
    auto const order = [](CGuidKey const& a, CGuidKey const& b) {
        return a.low != b.low ? a.low < b.low : a.high < b.high;
    };
    std::map<CGuidKey, int, decltype(order)> model(order);
    CGuidMap<int> map;
    std::mt19937 random(2024);
    std::uniform_int_distribution<std::size_t> pick(0, keys.size() - 1);
    for (int step = 0; step < 200000; ++step) {
        CGuidKey const& key = keys[pick(random)];
        switch (random() % 3) {
        case 0: {
            auto const added = map.Insert(key, step);
            auto const expected = model.emplace(key, step);
            ASSERT_EQ(expected.second, added.second) << "step " << step;
            ASSERT_EQ(expected.first->second, *added.first) << "step " << step;
            break;
        }
        case 1:
            ASSERT_EQ(model.erase(key) == 1, map.Erase(key)) << "step " << step;
            break;
        default: {
            int const* const found = map.Find(key);
            auto const expected = model.find(key);
            ASSERT_EQ(expected != model.end(), found != nullptr) << "step " << step;
            if (found) {
                ASSERT_EQ(expected->second, *found) << "step " << step;
            }
            break;
        }
        }
        ASSERT_EQ(model.size(), map.Size());
    }
    // Every key at the end, whether present or not.
    for (auto const& key : keys) {
        auto const expected = model.find(key);
        int const* const found = map.Find(key);
        ASSERT_EQ(expected != model.end(), found != nullptr);
        if (found) {
            EXPECT_EQ(expected->second, *found);
        }
    }
    for (auto const& entry : model)
        EXPECT_TRUE(map.Erase(entry.first));
    EXPECT_EQ(0u, map.Size());
    EXPECT_EQ(nullptr, map.Find(keys[0]));
}

} // namespace quornel_test
