// Property containers: their bytes, the readers' checks, copies, the domain
// key of a configuration, generated key sets checked by Python and the
// openssl tool, and password changes. Every refusal leaves no block of the
// local heap behind and the caller's descriptor untouched.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "corbisk/fde_format.h"
#include "corbisk_fixture.h"
#include "platform/errors.h"

namespace {

using corbisk_test::BlobOf;
using corbisk_test::Bytes;
using corbisk_test::FromHex;
using corbisk_test::Hex;
using corbisk_test::ItemOf;
using corbisk_test::TakeContainer;

// A descriptor no call would produce. Tests preset the output with it and compare afterwards; the
// pointer is a mere marker and must not be read through.
VtftBlob const kUntouched{reinterpret_cast<unsigned char*>(0x5A5A), 0x5A5A};

// Both fields are compared, so a refusal that cleared just the pointer or just the size is noticed
// too.
bool ContainerUntouched(VtftBlob const& out)
{
    return out.data == kUntouched.data && out.size == kUntouched.size;
}

// The 31-byte example: ids 7 and 9 with 3 and 0 bytes, scheme 0x55.
Bytes ContainerExample()
{
    // A container starts with 12 bytes, version, scheme and count, and each item adds its size,
    // its id and its data. Here that is 12 + (8 + 3) + (8 + 0) = 31. An item without data may have
    // a null pointer as long as its size is 0.
    Bytes abc = {'a', 'b', 'c'};
    std::uint32_t const ids[] = {7, 9};
    VtftBlob const items[] = {BlobOf(abc), {nullptr, 0}};
    VtftBlob out{nullptr, 0};
    EXPECT_EQ(0u, VtftCreateContainer(0x55, ids, items, 2, &out));
    return TakeContainer(out);
}

TEST(PropertyContainers, TheThirtyOneByteExampleAndItsReading)
{
    Bytes example = ContainerExample();
    // Every number is four bytes, low byte first, and an item's size comes before its id.
    EXPECT_EQ("01000000" "55000000" "02000000" "03000000" "07000000" "616263" "00000000" "09000000",
              Hex(example));
    VtftBlob const blob = BlobOf(example);
    // Results follow the order of the request, not that of the container. Id 8 is absent, yet the
    // call succeeds and gives null and 0, the same as for the empty item 9, so a caller cannot
    // tell the two apart. The data of item 7 starts at offset 20, after the 12-byte header and 8
    // bytes of size and id.
    std::uint32_t const wanted[] = {9, 8, 7};
    VtftBlob found[3];
    std::uint32_t scheme = 0;
    ASSERT_EQ(0u, VtftGetProperties(&blob, wanted, 3, found, &scheme));
    EXPECT_EQ(0x55u, scheme);
    EXPECT_EQ(nullptr, found[0].data);
    EXPECT_EQ(0u, found[0].size);
    EXPECT_EQ(nullptr, found[1].data);
    EXPECT_EQ(0u, found[1].size);
    // Pointers into the caller's own block.
    EXPECT_EQ(example.data() + 20, found[2].data);
    EXPECT_EQ(3u, found[2].size);
    // The scheme is optional: a null pointer for it is accepted.
    EXPECT_EQ(0u, VtftGetProperties(&blob, wanted, 1, found, nullptr));
    // An id may be asked for once per call, even though the container holds it.
    std::uint32_t const twice[] = {7, 7};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGetProperties(&blob, twice, 2, found, &scheme));
}

TEST(PropertyContainers, EveryReaderRefusesInvalidBlocks)
{
    Bytes const good = ContainerExample();
    // Returns a copy of the example with four bytes replaced, low byte first. In the example,
    // offset 0 is the version, 8 the count, 12 the size of the first item and 27 the id of the
    // second.
    auto with = [&](std::size_t at, std::uint32_t value) {
        Bytes b = good;
        b[at] = static_cast<unsigned char>(value);
        b[at + 1] = static_cast<unsigned char>(value >> 8);
        b[at + 2] = static_cast<unsigned char>(value >> 16);
        b[at + 3] = static_cast<unsigned char>(value >> 24);
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    // An item size of 4 instead of 3 pushes the second item's header one byte past the end. A size
    // of 0xFFFFFFFF is there for the arithmetic: added to an offset of 20 in 32 bits it would wrap
    // to 19 and look as if it fitted.
    struct Case {
        char const* what;
        Bytes block;
    } cases[] = {
        {"one byte longer", longer},
        {"one byte shorter", Bytes(good.begin(), good.end() - 1)},
        {"version 2", with(0, 2)},
        {"11 bytes", Bytes(good.begin(), good.begin() + 11)},
        {"item size past the end", with(12, 4)},
        {"item size of 4 GiB less one", with(12, 0xFFFFFFFFu)},
        {"a count of 0", Bytes(good.begin(), good.begin() + 12)},
        {"a count the block cannot hold", with(8, 0xFFFFFFFFu)},
    };
    std::uint32_t const id = 7;
    std::uint32_t const all[] = {7, 9};
    for (Case& c : cases) {
        // Counted before each case, so the comparison at the end covers the calls of this case
        // alone.
        std::size_t const blocks = platform::LocalBlocksInUse();
        VtftBlob const blob = BlobOf(c.block);
        VtftBlob found{};
        VtftBlob out = kUntouched;
        std::uint8_t valid = 9;
        // Filler of the usual 64 bytes for signature and key, and not null, so that the refusal
        // comes from the container.
        Bytes signature(64, 1), key(64, 2);
        VtftBlob const sig = BlobOf(signature), pub = BlobOf(key);
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGetProperties(&blob, &id, 1, &found, nullptr)) << c.what;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftCopyContainer(&blob, all, 2, &out)) << c.what;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftChangePassword(&blob, L"old", L"new", &out)) << c.what;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyContainerDataSignature(&blob, 6, &sig, 4, &pub, &valid))
            << c.what;
        EXPECT_TRUE(ContainerUntouched(out)) << c.what;
        // The verdict keeps its preset 9: a refused container must not be reported as a valid or
        // an invalid signature.
        EXPECT_EQ(9, valid) << c.what;
        EXPECT_EQ(blocks, platform::LocalBlocksInUse()) << c.what;
    }
    // Readers take the first of a repeated id; a password change, which
    // carries every item over, refuses the container.
    Bytes repeated = with(27, 7);
    VtftBlob const blob = BlobOf(repeated);
    VtftBlob found{};
    // The second item's id was changed from 9 to 7. The first item 7 has 3 bytes and the second
    // has none, so a size of 3 proves that the first was taken.
    ASSERT_EQ(0u, VtftGetProperties(&blob, &id, 1, &found, nullptr));
    EXPECT_EQ(3u, found.size);
    VtftBlob out = kUntouched;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftChangePassword(&blob, L"old", L"new", &out));
    EXPECT_TRUE(ContainerUntouched(out));
}

// Each case spoils one argument of an otherwise usable call and expects the same code, an
// untouched descriptor and an unchanged number of heap blocks.
TEST(PropertyContainers, RefusedCreationsAllocateNothing)
{
    Bytes abc = {'a', 'b', 'c'};
    // The repeated 1 matters just for a count of 3. With a count of 2 the same array gives the
    // distinct ids 1 and 2, so the other cases can share it.
    std::uint32_t const ids[] = {1, 2, 1};
    VtftBlob const items[] = {BlobOf(abc), BlobOf(abc), BlobOf(abc)};
    VtftBlob const nullData[] = {BlobOf(abc), {nullptr, 5}};
    // Cut to 32 bits this item would be 3 bytes long.
    VtftBlob const huge[] = {{abc.data(), 0x100000003ull}};
    // Two sizes of 0x80000000 each fit 32 bits, but their sum is 0x100000000, which cut to 32 bits
    // is 0. The buffer behind them has 3 bytes, so the sizes must be refused before any data is
    // read.
    VtftBlob const hugeSum[] = {{abc.data(), 0x80000000ull}, {abc.data(), 0x80000000ull}};
    struct Case {
        char const* what;
        std::uint32_t const* ids;
        VtftBlob const* items;
        std::uint32_t count;
        // False passes a null output pointer; the local descriptor then stays untouched in any
        // case.
        bool out;
    } const cases[] = {
        {"duplicate ids", ids, items, 3, true},
        {"count 0", ids, items, 0, true},
        {"null ids", nullptr, items, 2, true},
        {"null items", ids, nullptr, 2, true},
        {"null out", ids, items, 2, false},
        {"an item with a size and no data, after a good one", ids, nullData, 2, true},
        {"an item of 4 GiB", ids, huge, 1, true},
        {"items adding up to 4 GiB", ids, hugeSum, 2, true},
    };
    for (Case const& c : cases) {
        std::size_t const blocks = platform::LocalBlocksInUse();
        VtftBlob out = kUntouched;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftCreateContainer(0, c.ids, c.items, c.count, c.out ? &out : nullptr))
            << c.what;
        EXPECT_TRUE(ContainerUntouched(out)) << c.what;
        EXPECT_EQ(blocks, platform::LocalBlocksInUse()) << c.what;
    }
}

// A copy differs from a read where an id is missing: the copy gets an item of size 0 for it.
// Asking for 9, 7 and 8 therefore gives three items, 12 + 8 + (8 + 3) + 8 = 39 bytes, with the
// scheme 0x55 carried over.
TEST(PropertyContainers, CopiesKeepTheSchemeAndTheRequestedOrder)
{
    Bytes example = ContainerExample();
    VtftBlob const blob = BlobOf(example);
    std::uint32_t const wanted[] = {9, 7, 8};
    VtftBlob out{};
    ASSERT_EQ(0u, VtftCopyContainer(&blob, wanted, 3, &out));
    EXPECT_EQ("01000000" "55000000" "03000000" "00000000" "09000000" "03000000" "07000000" "616263" "00000000"
              "08000000",
              Hex(TakeContainer(out)));
    std::uint32_t const twice[] = {9, 9};
    // Set again after the successful copy, so the check below speaks of the two refusals.
    out = kUntouched;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftCopyContainer(&blob, twice, 2, &out));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftCopyContainer(&blob, wanted, 0, &out));
    EXPECT_TRUE(ContainerUntouched(out));
}

TEST(PropertyContainers, TheDomainKeyOfAConfiguration)
{
    Bytes image = FromHex(corbisk_test::Reference("keyheader 41 7077 63 65")[0][0]);
    // Python's third record is the active one of kind 1.
    std::size_t const record = corbisk::Le32(image.data() + fde::kOffVolumeOffset) + 2 * fde::kVolumeSize;
    // The expected key bytes are taken straight from the image at this offset: 64 bytes at 340 for
    // item 1 and 8 bytes at 40 for item 2.
    std::size_t const kh = record + fde::kVolKeyHeader;
    VtftBlob const config = BlobOf(image);
    VtftBlob out{};
    ASSERT_EQ(0u, VtftConfigGetKdmnPub(&config, &out));
    Bytes container = TakeContainer(out);
    // 12 for the header, 8 + 64 for item 1 and 8 + 8 for item 2.
    ASSERT_EQ(100u, container.size());
    EXPECT_EQ("01000000" "00000000" "02000000" "40000000" "01000000" + Hex(image.data() + kh + 340, 64) +
                  "08000000" "02000000" + Hex(image.data() + kh + 40, 8),
              Hex(container));
    // A container of ids 1 and 2 changes password as an identical copy.
    VtftBlob const kdmn = BlobOf(container);
    // Neither item is sealed under a password, so there is nothing to open or seal again. That is
    // why an arbitrary old password and even an empty new one are accepted here.
    ASSERT_EQ(0u, VtftChangePassword(&kdmn, L"any", L"", &out));
    EXPECT_EQ(Hex(container), Hex(TakeContainer(out)));

    // Each case changes one byte of the image. The flag ownLine says whether the trace must name
    // VtftConfigGetKdmnPub: it does when no record fits, and does not when the signature is
    // already refused.
    struct Case {
        char const* what;
        std::size_t at;
        unsigned char value;
        std::uint32_t code;
        bool ownLine;
    } const cases[] = {
        {"the only active record of kind 2", record + fde::kVolKind, 2, ERROR_NOT_FOUND, true},
        {"that record inactive", record + fde::kVolState, 0, ERROR_NOT_FOUND, true},
        {"a wrong signature", 0, 0, VTFT_E_CFG_SIGNATURE, false},
    };
    for (Case const& c : cases) {
        Bytes changed = image;
        changed[c.at] = c.value;
        VtftBlob const blob = BlobOf(changed);
        // Taken after the image is changed and before the call, so the search sees the lines of
        // this call and not those of the successful one above.
        corbisk_test::TraceMark const mark;
        out = kUntouched;
        EXPECT_EQ(c.code, VtftConfigGetKdmnPub(&blob, &out)) << c.what;
        EXPECT_TRUE(ContainerUntouched(out)) << c.what;
        EXPECT_EQ(c.ownLine, mark.New().find("VtftConfigGetKdmnPub") != std::string::npos) << c.what << mark.New();
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetKdmnPub(&config, nullptr));
}

// A scratch folder below the temporary one, removed with its object.
class ContainerScratch {
public:
    ContainerScratch()
    {
        // An array rather than a pointer to the literal, because mkdtemp writes the chosen
        // characters over the X's in place.
        char name[] = "/tmp/corbisk-containers-XXXXXX";
        m_path = ::mkdtemp(name) != nullptr ? name : "/tmp";
    }
    ~ContainerScratch() { corbisk_test::Shell("rm -rf '" + m_path + "'"); }
    // Returns the full path for use in a command line. A file that could not be opened shows up
    // later, when openssl does not print its success line.
    std::string Write(std::string const& name, Bytes const& bytes) const
    {
        std::string const path = m_path + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }
    std::string Path(std::string const& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Checks two generated containers by three independent means: the Python reference, the library's
// own verification and, for the first container, the openssl tool.
TEST(PropertyGeneration, SevenItemsPassPythonAndOpenssl)
{
    for (int which : {0, 1}) {
        Bytes& made = corbisk_test::SharedContainer(which);
        // Seven items take 7 * 8 bytes of size and id and 376 bytes of data, which with the
        // 12-byte header makes 444.
        ASSERT_EQ(444u, made.size());
        auto const rows = corbisk_test::Reference("container " + Hex(made));
        // One row for scheme and count, seven for the items in id order, and two for the
        // signatures, so item id is found in row 1 + id.
        ASSERT_EQ(10u, rows.size());
        EXPECT_EQ((std::vector<std::string>{"0", "7"}), rows[0]);
        std::string const sizes[] = {"56", "64", "8", "56", "64", "64", "64"};
        for (std::size_t id = 0; id < 7; ++id) {
            EXPECT_EQ(std::to_string(id), rows[1 + id][0]);
            EXPECT_EQ(sizes[id], rows[1 + id][1]);
        }
        EXPECT_EQ((std::vector<std::string>{"sig5", "valid"}), rows[8]);
        EXPECT_EQ((std::vector<std::string>{"sig6", "valid"}), rows[9]);
        // Item 2 is the time of creation in seconds since 1970. Ten minutes either way are
        // allowed, because the container is shared between tests and may have been made well
        // before this line runs.
        std::int64_t created = 0;
        std::memcpy(&created, ItemOf(made, 2).data(), 8);
        EXPECT_LE(std::abs(static_cast<long long>(created - std::time(nullptr))), 600);

        // The library's own check of both.
        VtftBlob const blob = BlobOf(made);
        // The public key in item 4 verifies both signatures, items 5 and 6.
        Bytes key = ItemOf(made, 4);
        VtftBlob const pub = BlobOf(key);
        for (std::uint32_t id : {5u, 6u}) {
            Bytes signature = ItemOf(made, id);
            VtftBlob const sig = BlobOf(signature);
            // Starts at 9, so a call that returned 0 without giving a verdict would fail the
            // comparison with 1.
            std::uint8_t valid = 9;
            EXPECT_EQ(0u, VtftVerifyContainerDataSignature(&blob, id, &sig, 4, &pub, &valid));
            EXPECT_EQ(1, valid) << id;
        }
        if (which != 0)
            continue;
        // The openssl tool: item 6 over item 4, item 5 over items 1 and 2.
        ContainerScratch const dir;
        // The container keeps the key and the signatures as bare 64-byte values, while openssl
        // reads a PEM key and DER signatures. The reference script converts them into files in the
        // scratch folder.
        corbisk_test::Shell("python3 '" CORBISK_TEST_DATA "/fde_reference.py' pem " + Hex(ItemOf(made, 4)) + " '" +
                            dir.Path("key.pem") + "'");
        // Signature 5 covers the bytes of item 1 followed directly by those of item 2, without
        // their sizes or ids. The other order would not verify.
        Bytes covered5 = ItemOf(made, 1);
        Bytes const time = ItemOf(made, 2);
        covered5.insert(covered5.end(), time.begin(), time.end());
        // The first element spells out its pair type so that the type of the braced list can be
        // deduced; the second is then converted to it.
        for (auto const& [id, covered] : {std::pair<int, Bytes>{5, covered5}, {6, ItemOf(made, 4)}}) {
            std::string const sig = dir.Path("sig" + std::to_string(id));
            corbisk_test::Shell("python3 '" CORBISK_TEST_DATA "/fde_reference.py' der " +
                                Hex(ItemOf(made, static_cast<std::uint32_t>(id))) + " '" + sig + "'");
            std::string const data = dir.Write("data" + std::to_string(id), covered);
            EXPECT_NE(std::string::npos, corbisk_test::Shell("openssl dgst -sha256 -verify '" + dir.Path("key.pem") +
                                                             "' -signature '" + sig + "' '" + data + "'")
                                             .find("Verified OK"))
                << id;
        }
    }
    // Two generations must not share a signing key; equal values would mean that the key does not
    // come from fresh random data.
    EXPECT_NE(Hex(ItemOf(corbisk_test::SharedContainer(0), 4)), Hex(ItemOf(corbisk_test::SharedContainer(1), 4)));
}

// Tries sets of ids, passwords and schemes. An item can be asked for only together with those it
// depends on, so {0} without 1 is refused, and so is 5 without 2, 3 and 4.
TEST(PropertyGeneration, RequestedSetsAndRefusals)
{
    // Scheme 1 appears twice on purpose. With the complete set {0, 1} it is not supported, but
    // with {0} the parameter error wins, so the ids are judged before that scheme is turned down.
    struct Case {
        char const* what;
        std::uint32_t scheme;
        std::vector<std::uint32_t> ids;
        wchar_t const* password;
        std::uint32_t code;
    } const cases[] = {
        {"{0, 1}", 0, {0, 1}, L"pw", 0},
        {"{1, 0}", 0, {1, 0}, L"pw", 0},
        {"{0} lacks 1", 0, {0}, L"pw", ERROR_INVALID_PARAMETER},
        {"{2} lacks 0 and 1", 0, {2}, L"pw", ERROR_INVALID_PARAMETER},
        {"{0, 1, 5} lacks 2, 3, 4", 0, {0, 1, 5}, L"pw", ERROR_INVALID_PARAMETER},
        {"{6} lacks 3, 4", 0, {6}, L"pw", ERROR_INVALID_PARAMETER},
        {"{7}", 0, {7}, L"pw", ERROR_INVALID_PARAMETER},
        {"{0, 1, 7}", 0, {0, 1, 7}, L"pw", ERROR_INVALID_PARAMETER},
        {"duplicate", 0, {0, 1, 0}, L"pw", ERROR_INVALID_PARAMETER},
        {"null password", 0, {0, 1}, nullptr, ERROR_INVALID_PARAMETER},
        {"empty password", 0, {0, 1}, L"", ERROR_INVALID_PARAMETER},
        {"scheme 1", 1, {0, 1}, L"pw", ERROR_NOT_SUPPORTED},
        {"scheme 1 and {0}", 1, {0}, L"pw", ERROR_INVALID_PARAMETER},
        {"scheme 2", 2, {3, 4}, L"pw", ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        std::size_t const blocks = platform::LocalBlocksInUse();
        VtftBlob out = kUntouched;
        // An assertion, because the code below takes the container apart on the strength of this
        // result.
        ASSERT_EQ(c.code, VtftGenerateProperties(c.scheme, c.ids.data(), static_cast<std::uint32_t>(c.ids.size()),
                                                 c.password, &out))
            << c.what;
        if (c.code != 0) {
            EXPECT_TRUE(ContainerUntouched(out)) << c.what;
            EXPECT_EQ(blocks, platform::LocalBlocksInUse()) << c.what;
            continue;
        }
        Bytes made = TakeContainer(out);
        // 12 + (8 + 56) + (8 + 64) = 148 bytes. The checks that follow are the same for {0, 1} and
        // {1, 0}: item 0 comes first whatever the order of the request.
        ASSERT_EQ(148u, made.size()) << c.what;
        EXPECT_EQ("01000000" "00000000" "02000000" "38000000" "00000000", Hex(made).substr(0, 40)) << c.what;
        // Item 1 starts at byte 12 + 8 + 56 = 76. The factor 2 turns bytes into hex digits, and 16
        // digits cover its size, 64, and its id, 1.
        EXPECT_EQ("4000000001000000", Hex(made).substr(2 * (12 + 8 + 56), 16)) << c.what;
    }
    std::uint32_t const ids[] = {0, 1};
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGenerateProperties(0, ids, 2, L"pw", nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftGenerateProperties(0, nullptr, 2, L"pw", nullptr));
}

// Item 3 signs under the password; item 0 encrypts under it.
bool ContainerOpens(Bytes& container, wchar_t const* password)
{
    // Both sealed items are tried with the same password, item 3 by signing and item 0 by
    // encrypting, with item 1 as the peer key.
    Bytes sign = ItemOf(container, 3), enc = ItemOf(container, 0), peer = ItemOf(container, 1);
    Bytes data = {1, 2, 3}, tweak = {7};
    VtftBlob const signKey = BlobOf(sign), encKey = BlobOf(enc), peerKey = BlobOf(peer), d = BlobOf(data),
                   t = BlobOf(tweak);
    unsigned char out[64];
    std::uint32_t size = sizeof out;
    std::uint32_t const signedCode = VtftSignData(0, 3, &signKey, password, &d, 5, out, &size);
    // The first call may have replaced the size with the length it wrote, so the room in the
    // buffer is stated again.
    size = sizeof out;
    std::uint32_t const encrypted = VtftEncryptData(0, 0, &encKey, password, 1, &peerKey, &d, &t, out, &size);
    // Items 0 and 3 must open or refuse together. Differing codes would mean that a password
    // change sealed just one of them again, and the test fails here whatever the function returns.
    EXPECT_EQ(signedCode, encrypted);
    return signedCode == 0;
}

// Changes the password twice in a row, the second time starting from the result of the first, so a
// container that was resealed must itself be a valid input. The character outside ASCII shows that
// such passwords survive the round trip.
TEST(PasswordChange, TwiceOverASevenItemContainer)
{
    Bytes& original = corbisk_test::SharedContainer(0);
    VtftBlob const first = BlobOf(original);
    VtftBlob out{};
    ASSERT_EQ(0u, VtftChangePassword(&first, L"pass-A", L"second \xe9", &out));
    Bytes second = TakeContainer(out);
    VtftBlob const secondBlob = BlobOf(second);
    ASSERT_EQ(0u, VtftChangePassword(&secondBlob, L"second \xe9", L"third", &out));
    Bytes third = TakeContainer(out);
    for (Bytes* changed : {&second, &third}) {
        ASSERT_EQ(original.size(), changed->size());
        auto const rows = corbisk_test::Reference("container " + Hex(*changed));
        ASSERT_EQ(10u, rows.size());
        // The signatures stay valid without being made again: they cover items 1, 2 and 4, which a
        // password change copies byte for byte.
        EXPECT_EQ((std::vector<std::string>{"sig5", "valid"}), rows[8]);
        EXPECT_EQ((std::vector<std::string>{"sig6", "valid"}), rows[9]);
        for (std::uint32_t id : {1u, 2u, 4u, 5u, 6u})
            EXPECT_EQ(Hex(ItemOf(original, id)), Hex(ItemOf(*changed, id))) << id;
        // The sealed items keep their 56 bytes, and with them the size of the container, but their
        // contents must differ from the original.
        for (std::uint32_t id : {0u, 3u}) {
            EXPECT_EQ(56u, ItemOf(*changed, id).size());
            EXPECT_NE(Hex(ItemOf(original, id)), Hex(ItemOf(*changed, id))) << id;
        }
    }
    EXPECT_NE(Hex(ItemOf(second, 0)), Hex(ItemOf(third, 0)));
    // The latest password opens the container and both earlier ones fail. The intermediate
    // container still opens under its own password, so a change makes a new block and leaves its
    // input as it was.
    EXPECT_TRUE(ContainerOpens(third, L"third"));
    EXPECT_FALSE(ContainerOpens(third, L"second \xe9"));
    EXPECT_FALSE(ContainerOpens(third, L"pass-A"));
    EXPECT_TRUE(ContainerOpens(second, L"second \xe9"));
}

// Covers changes that fail at the start and halfway, and one that succeeds because there is
// nothing to seal again.
TEST(PasswordChange, FailuresLeaveNoContainer)
{
    Bytes& a = corbisk_test::SharedContainer(0);
    Bytes& b = corbisk_test::SharedContainer(1);
    // Item 0 under pass-A, item 3 under pass-B: the second sealed item fails
    // after the first was sealed again.
    Bytes mixed;
    {
        Bytes enc = ItemOf(a, 0), sign = ItemOf(b, 3), pub = ItemOf(a, 1);
        // Item 1 lies between the two sealed items and is carried over as it is. Item 3 comes
        // last, so item 0 has been handled when the failure occurs.
        std::uint32_t const ids[] = {0, 1, 3};
        VtftBlob const items[] = {BlobOf(enc), BlobOf(pub), BlobOf(sign)};
        VtftBlob out{};
        ASSERT_EQ(0u, VtftCreateContainer(0, ids, items, 3, &out));
        mixed = TakeContainer(out);
    }
    // A sealed item of size 0 is carried over whatever the passwords.
    Bytes emptySealed;
    {
        Bytes pub = ItemOf(a, 1);
        std::uint32_t const ids[] = {0, 1};
        // The size 0 is what matters: a sealed item without data is not opened, so no password can
        // be wrong for it.
        VtftBlob const items[] = {{nullptr, 0}, BlobOf(pub)};
        VtftBlob out{};
        ASSERT_EQ(0u, VtftCreateContainer(0, ids, items, 2, &out));
        emptySealed = TakeContainer(out);
    }
    Bytes scheme1 = a;
    // Offset 4 is the low byte of the scheme; the items themselves stay those of a valid
    // container.
    scheme1[4] = 1;
    Bytes scheme2 = a;
    scheme2[4] = 2;
    // A null new password is refused even for the container with nothing to seal, while an empty
    // one is accepted there. For a container with sealed data the empty one is refused as well.
    struct Case {
        char const* what;
        Bytes* container;
        wchar_t const* oldPassword;
        wchar_t const* newPassword;
        std::uint32_t code;
    } const cases[] = {
        {"a wrong old password", &a, L"pass-B", L"new", ERROR_INTERNAL_ERROR},
        {"the second sealed item under another password", &mixed, L"pass-A", L"new", ERROR_INTERNAL_ERROR},
        {"an empty new password", &a, L"pass-A", L"", ERROR_INVALID_PARAMETER},
        {"a null old password", &a, nullptr, L"new", ERROR_INVALID_PARAMETER},
        {"a null new password", &emptySealed, L"x", nullptr, ERROR_INVALID_PARAMETER},
        {"scheme 1", &scheme1, L"pass-A", L"new", ERROR_NOT_SUPPORTED},
        {"scheme 2", &scheme2, L"pass-A", L"new", ERROR_INVALID_PARAMETER},
        {"an empty sealed item", &emptySealed, L"wrong", L"", 0},
    };
    for (Case const& c : cases) {
        // Compared after each refusal. In the mixed container this also covers whatever was
        // allocated for item 0 before item 3 failed.
        std::size_t const blocks = platform::LocalBlocksInUse();
        VtftBlob const blob = BlobOf(*c.container);
        VtftBlob out = kUntouched;
        EXPECT_EQ(c.code, VtftChangePassword(&blob, c.oldPassword, c.newPassword, &out)) << c.what;
        if (c.code == 0) {
            // Success here means an identical copy: the empty sealed item and the public item come
            // through unchanged.
            EXPECT_EQ(Hex(*c.container), Hex(TakeContainer(out))) << c.what;
            continue;
        }
        EXPECT_TRUE(ContainerUntouched(out)) << c.what;
        EXPECT_EQ(blocks, platform::LocalBlocksInUse()) << c.what;
    }
    VtftBlob const blob = BlobOf(a);
    // A missing output pointer is an error even when container and passwords are right.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftChangePassword(&blob, L"pass-A", L"new", nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftChangePassword(nullptr, L"pass-A", L"new", nullptr));
}

} // namespace
