// The configuration image: every path of its check on images Python built,
// the ids and recovery names of random configurations as Python computes
// them, the scheme and the removable-disk id.

#include <cstring>
#include <string>

#include "corbisk/fde_format.h"
#include "corbisk_fixture.h"
#include "platform/errors.h"

namespace {

using corbisk_test::BlobOf;
using corbisk_test::Bytes;
using corbisk_test::FromHex;
using corbisk_test::Reference;

// Each row holds a description, the expected code and the image in hex. The exported readers must
// return the very code VerifyConfig gives for the same bytes, so a wrapper that replaced or hid a
// code would fail here.
TEST(ConfigImage, EveryPathOfTheCheckOnPythonsImages)
{
    auto const rows = Reference("paths");
    ASSERT_EQ(10u, rows.size());
    for (auto const& row : rows) {
        ASSERT_EQ(3u, row.size());
        Bytes image = FromHex(row[2]);
        VtftBlob const blob = BlobOf(image);
        std::uint32_t const code = static_cast<std::uint32_t>(std::stoul(row[1]));
        EXPECT_EQ(code, corbisk::VerifyConfig(image.data(), image.size())) << row[0];
        std::uint64_t id = 0x1234;
        EXPECT_EQ(code, VtftConfigGetLastSavedCfgId(&blob, &id)) << row[0];
        EXPECT_EQ(code, VtftConfigGetCurrentCfgId(&blob, &id)) << row[0];
        std::uint32_t scheme = 7;
        std::uint32_t const schemeCode = VtftConfigGetScheme(&blob, &scheme);
        // A sound image may still have no record that decides the scheme, so ERROR_NOT_FOUND is
        // accepted beside 0. For a bad image the code of the check must come through unchanged.
        EXPECT_TRUE(code != 0 ? schemeCode == code : schemeCode == 0 || schemeCode == ERROR_NOT_FOUND) << row[0];
    }
}

TEST(ConfigImage, TheCheckTracesWhatItFound)
{
    Bytes image = FromHex(Reference("paths")[0][2]);
    // Cut to the header and one record, because the expected lines contain sizes. One record makes
    // 0x5d2 bytes; a count of 2 asks for 0x958, and the difference, 0x386, is the size of one
    // record, which leaves 0x24c for the header.
    image.resize(fde::kHeaderSize + fde::kVolumeSize);
    // One byte is changed per case. Numbers are stored low byte first, so 0x47 at offset 0 changes
    // just the last digits of the signature read, from 446 to 447.
    struct Case {
        std::size_t at;
        unsigned char value;
        char const* line;
    } const cases[] = {
        {0, 0x47, "VerifyConfig Error: wrong signature. Read value=0xdec0e0fd48454447 expected=0xdec0e0fd48454446"},
        {8, 31, "VerifyConfig Error: wrong fde_revison. Read value=0x1f expected=0x1e"},
        {20, 2, "VerifyConfig Error: fde.cfg format error: 0x0 0x24c 0x2"},
        {24, 2, "VerifyConfig Error: fde.cfg format error: full_size=0x958 > size=0x5d2"},
    };
    for (Case const& c : cases) {
        Bytes changed = image;
        changed[c.at] = c.value;
        // A fresh mark for each case, so a line traced by an earlier case cannot satisfy the
        // search.
        corbisk_test::TraceMark const mark;
        EXPECT_NE(0u, corbisk::VerifyConfig(changed.data(), changed.size()));
        EXPECT_NE(std::string::npos, mark.New().find(c.line)) << mark.New();
    }
}

// A row holds the image, its last saved id, its current id, and the recovery file names for kind 1
// and kind 0, in that order.
TEST(ConfigImage, TenRandomConfigurationsGivePythonsIdsAndNames)
{
    auto const rows = Reference("configs 75 10");
    ASSERT_EQ(10u, rows.size());
    for (auto const& row : rows) {
        ASSERT_EQ(5u, row.size());
        Bytes image = FromHex(row[0]);
        VtftBlob const blob = BlobOf(image);
        std::uint64_t saved = 0, current = 0;
        ASSERT_EQ(0u, VtftConfigGetLastSavedCfgId(&blob, &saved));
        EXPECT_EQ(std::stoull(row[1]), saved);
        ASSERT_EQ(0u, VtftConfigGetCurrentCfgId(&blob, &current));
        EXPECT_EQ(std::stoull(row[2]), current);
        for (std::uint8_t kind : {1, 0}) {
            wchar_t name[40] = {};
            // Goes in as the room in the buffer, in characters, and comes back as the length of
            // the name including its terminating zero, hence the plus 1 below. It is set anew for
            // each kind because the call overwrites it.
            std::uint64_t size = 40;
            ASSERT_EQ(0u, VtftRecoveryFileName(&blob, kind, name, &size));
            std::string const expected = kind != 0 ? row[3] : row[4];
            EXPECT_EQ(expected.size() + 1, size);
            EXPECT_EQ(std::wstring(expected.begin(), expected.end()), name);
        }
        // Python's decorated id reads back to its id.
        std::string const decorated = row[3].substr(13, 15);
        // The 15 characters cut from offset 13 of the kind 1 name are the id in its written form.
        // Reading them back must give the current id, not the last saved one, so the name and the
        // parser are checked against each other.
        std::uint64_t back = 0;
        ASSERT_EQ(0u, VtftCfgIdFromString(std::wstring(decorated.begin(), decorated.end()).c_str(), &back));
        EXPECT_EQ(current, back);
    }
}

// Flips one bit at a time and compares the new id with that of the unchanged image. A false entry
// marks a byte the id must ignore, a true entry one it must cover.
TEST(ConfigImage, TheIdIgnoresWhatChangesWithoutChangingTheConfiguration)
{
    Bytes image = FromHex(Reference("keyheader 5 61 61 61 61")[0][0]);
    VtftBlob const blob = BlobOf(image);
    std::uint64_t id = 0;
    ASSERT_EQ(0u, VtftConfigGetCurrentCfgId(&blob, &id));
    // Records are counted from 0, so two record sizes past the header lies the third record. It is
    // the one whose contents count here: the first is inactive and the second is of kind 3.
    std::size_t const third = fde::kHeaderSize + 2 * fde::kVolumeSize;
    std::size_t const kh = third + fde::kVolKeyHeader;
    struct Case {
        std::size_t at;
        bool changes;
    } const cases[] = {
        {12, false}, {21, false},                   // saved id, flags
        {fde::kHeaderSize + 5, false},              // an inactive record
        {fde::kHeaderSize + fde::kVolumeSize + 5, false}, // a record of kind 3
        {third + 66, false}, {third + 77, false}, {third + fde::kVolState, false},
        {kh + 35, false}, {kh + 61, false}, {kh + 300, false}, {kh + 500, false},
        {40, true}, {third + 5, true}, {kh + 70, true}, {kh + 600, true},
    };
    for (Case const& c : cases) {
        // Copied anew for each case, so flips do not add up and a difference can be traced to one
        // byte.
        Bytes changed = image;
        // State bit 3 in its byte; elsewhere any bit.
        changed[c.at] ^= c.at == third + fde::kVolState ? 0x08 : 0x01;
        VtftBlob const other = BlobOf(changed);
        std::uint64_t otherId = 0;
        // The altered image must still pass the check, otherwise there would be no id to compare.
        ASSERT_EQ(0u, VtftConfigGetCurrentCfgId(&other, &otherId)) << c.at;
        EXPECT_EQ(c.changes, otherId != id) << c.at;
    }
}

// Builds the smallest image the tests need: a header and count equal records, with every byte not
// set here left zero. A count of 0 gives a header alone. The defaults make each record active and
// of kind 1.
Bytes ConfigWith(std::uint32_t flags, std::uint32_t count, std::uint8_t volFlags, char const* usbId,
                 std::uint32_t state = 1, std::uint32_t kind = 1)
{
    Bytes image(fde::kHeaderSize + count * fde::kVolumeSize, 0);
    std::uint64_t const signature = fde::kSignature;
    std::memcpy(image.data(), &signature, 8);
    std::uint32_t const fields[] = {fde::kRevision};
    std::memcpy(image.data() + 8, fields, 4);
    std::memcpy(image.data() + 20, &flags, 4);
    std::memcpy(image.data() + 24, &count, 4);
    std::uint32_t const offset = fde::kHeaderSize;
    std::memcpy(image.data() + 28, &offset, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char* const record = image.data() + fde::kHeaderSize + i * fde::kVolumeSize;
        record[0] = volFlags;
        // Copied without its terminating zero; for a short id the zero-filled record supplies it.
        // State and kind are written afterwards, so a long id cannot overwrite them.
        std::memcpy(record + fde::kVolUsbId, usbId, std::strlen(usbId));
        std::memcpy(record + fde::kVolState, &state, 4);
        std::memcpy(record + fde::kVolKind, &kind, 4);
    }
    return image;
}

TEST(ConfigImage, RemovableDiskId)
{
    std::string const full(40, 'u');
    // Sizes are in bytes, two for each character: 64 is room for 31 characters and a zero, and 2
    // is the zero of an empty id alone. An id of "-" means the buffer was not written. The first
    // case pairs a small buffer with a 3-byte image, which shows that the buffer is checked before
    // the image.
    struct Case {
        char const* what;
        Bytes image;
        std::uint32_t size;
        std::uint32_t result;
        std::uint32_t sizeAfter;
        std::wstring id;
    } const cases[] = {
        {"small buffer before the image", Bytes(3, 0), 2, ERROR_INSUFFICIENT_BUFFER, 64, L"-"},
        {"no removable disk", ConfigWith(1, 1, 0x08, "USB1"), 64, 0, 2, L""},
        {"id", ConfigWith(3, 1, 0x08, "USB\xE9" "1"), 64, 0, 64, L"USB\u00E91"},
        {"id of 31 characters without its zero", ConfigWith(3, 1, 0x08, full.c_str()), 64, 0, 64,
         std::wstring(31, L'u')},
        {"record without the id", ConfigWith(3, 1, 0x00, "USB1"), 64, ERROR_NOT_FOUND, 64, L"-"},
        {"flag without a record", ConfigWith(3, 0, 0, ""), 64, ERROR_NOT_FOUND, 64, L"-"},
        {"bad image", Bytes(600, 0), 64, VTFT_E_CFG_SIGNATURE, 64, L"-"},
    };
    for (Case const& c : cases) {
        Bytes image = c.image;
        VtftBlob const blob = BlobOf(image);
        wchar_t buffer[32];
        // Filled so that an untouched buffer reads as "-", which differs from both an empty id and
        // a real one.
        std::wmemset(buffer, L'-', 32);
        buffer[1] = L'\0';
        std::uint32_t size = c.size;
        EXPECT_EQ(c.result, VtftConfigGetRemovableDiskId(&blob, buffer, &size)) << c.what;
        EXPECT_EQ(c.sizeAfter, size) << c.what;
        EXPECT_EQ(c.id, buffer) << c.what;
    }
}

TEST(ConfigImage, NullPointersAndSchemes)
{
    Bytes image = ConfigWith(1, 1, 0, "");
    VtftBlob const blob = BlobOf(image);
    VtftBlob const noData{nullptr, image.size()};
    VtftBlob const empty{image.data(), 0};
    std::uint64_t id = 0;
    wchar_t buffer[32];
    std::uint32_t size = 64;
    std::uint32_t scheme = 0;
    // Three ways to pass no image: no descriptor, a descriptor with a size but no data, and one
    // with data but size 0. Each reader must refuse all three alike.
    for (VtftBlob const* b : {static_cast<VtftBlob const*>(nullptr), &noData, &empty}) {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetLastSavedCfgId(b, &id));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetCurrentCfgId(b, &id));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetRemovableDiskId(b, buffer, &size));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetScheme(b, &scheme));
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetLastSavedCfgId(&blob, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetCurrentCfgId(&blob, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetRemovableDiskId(&blob, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetRemovableDiskId(&blob, buffer, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetScheme(&blob, nullptr));

    // The first active record of kind 1 or 2 decides.
    Bytes mixed = ConfigWith(1, 3, 0, "", 1, 3);
    // Record 0 stays active but of kind 3, record 1 becomes inactive with kind 1, and record 2 is
    // active with kind 2. The first two must be skipped, so the scheme comes from record 2 and is
    // 1.
    std::uint32_t const inactive = 0, two = 2, one = 1;
    std::memcpy(mixed.data() + fde::kHeaderSize + fde::kVolumeSize + fde::kVolState, &inactive, 4);
    std::memcpy(mixed.data() + fde::kHeaderSize + fde::kVolumeSize + fde::kVolKind, &one, 4);
    std::memcpy(mixed.data() + fde::kHeaderSize + 2 * fde::kVolumeSize + fde::kVolKind, &two, 4);
    VtftBlob const mixedBlob = BlobOf(mixed);
    ASSERT_EQ(0u, VtftConfigGetScheme(&mixedBlob, &scheme));
    EXPECT_EQ(1u, scheme);
    // Kind 1 gives scheme 0 and kind 2 gives scheme 1, so a scheme of 0 is a real answer and
    // differs from not found.
    Bytes first = ConfigWith(1, 1, 0, "", 1, 1);
    VtftBlob const firstBlob = BlobOf(first);
    ASSERT_EQ(0u, VtftConfigGetScheme(&firstBlob, &scheme));
    EXPECT_EQ(0u, scheme);
    Bytes none = ConfigWith(1, 1, 0, "", 1, 3);
    VtftBlob const noneBlob = BlobOf(none);
    // Preset to 9 to show that a failed lookup leaves the caller's value alone.
    scheme = 9;
    EXPECT_EQ(ERROR_NOT_FOUND, VtftConfigGetScheme(&noneBlob, &scheme));
    EXPECT_EQ(9u, scheme);
}

} // namespace
