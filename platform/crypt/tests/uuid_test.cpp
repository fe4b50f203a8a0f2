/*
 * Checks how UUIDs are made, printed and parsed through the RPC and COM calls. Text and Parse wrap
 * the two conversions, and Text also checks that the string is freed. The uniqueness tests gather
 * values in a set, where a refused insertion or too small a count reveals a repeat; the fork test
 * first brings the child's values over through a pipe. The remaining tests pin down the layout in
 * memory and the accepted text forms.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com_guid.h"
#include "platform/rpc_uuid.h"

namespace {

std::wstring Text(UUID const* uuid)
{
    RPC_WSTR text = nullptr;
    EXPECT_EQ(UuidToStringW(uuid, &text), RPC_S_OK);
    // Copied before the string is freed. A null pointer is caught here because a std::wstring must
    // not be built from one.
    std::wstring const result = text ? text : L"";
    EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
    return result;
}

RPC_STATUS Parse(wchar_t const* text, UUID& uuid)
{
    // The call takes a writable string, hence the copy. Null is passed on as null, since it is a
    // valid input of its own that gives the nil UUID.
    std::wstring copy = text ? text : L"";
    return UuidFromStringW(text ? copy.data() : nullptr, &uuid);
}

// The version is the top four bits of Data3 and the variant the top two of Data4[0]: 0x4ABC >> 12
// is 4, and 0xA7 & 0xC0 is 0x80.
bool IsRandomVersion(UUID const& u) { return (u.Data3 >> 12) == 4 && (u.Data4[0] & 0xC0) == 0x80; }

TEST(Uuid, MakesRandomVersionFourUuids)
{
    std::set<std::wstring> seen;
    for (int i = 0; i < 100; ++i) {
        UUID u{};
        ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
        EXPECT_TRUE(IsRandomVersion(u));
        std::wstring const text = Text(&u);
        // Eight digits, a dash, four digits and a dash come first, so index 14 is the first digit
        // of the third group, the version.
        EXPECT_EQ(text[14], L'4');
        EXPECT_TRUE(seen.insert(text).second);
    }
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_TRUE(IsRandomVersion(g));
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

// The raw bytes as a string give std::set an order to sort by. The explicit length keeps zero
// bytes from cutting the value short.
std::string UuidBytes(UUID const& u) { return std::string(reinterpret_cast<char const*>(&u), sizeof u); }

TEST(Uuid, ManyThreadsNeverMakeTheSameOne)
{
    constexpr int kThreads = 16;
    constexpr int kEach = 500;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) {
                UUID u{};
                // A failed ASSERT leaves only this lambda, so the thread stops early and the
                // others go on.
                ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
                ASSERT_TRUE(IsRandomVersion(u));
                // Each thread fills its own list, and the lists are merged only after all threads
                // are joined, so no lock is needed.
                made[t].push_back(UuidBytes(u));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::string> seen;
    for (auto const& list : made)
        seen.insert(list.begin(), list.end());
    // 16 threads with 500 each must leave 8000 distinct values.
    EXPECT_EQ(seen.size(), std::size_t{kThreads} * kEach);
}

TEST(Uuid, AForkedChildMakesOthersThanItsParent)
{
    UUID first{};
    // Made before the fork so that any state the generator keeps already exists and is copied into
    // the child. If both sides simply went on from that copy, they would make the same values.
    ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
    constexpr int kEach = 8;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The child reports through write and _exit alone, so it runs no exit handlers and does
        // not flush output buffers copied from the parent. Its 8 * 16 = 128 bytes fit in the pipe,
        // so it need not wait for the parent to read.
        for (int i = 0; i < kEach; ++i) {
            UUID u{};
            if (UuidCreate(&u) != RPC_S_OK || write(fds[1], &u, sizeof u) != static_cast<ssize_t>(sizeof u))
                _exit(1);
        }
        _exit(0);
    }
    // With its own write end still open, the parent would never see the end of the data if the
    // child stopped early.
    close(fds[1]);
    std::set<std::string> seen;
    for (int i = 0; i < kEach; ++i) {
        UUID u{};
        ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
        seen.insert(UuidBytes(u));
    }
    std::array<UUID, kEach> theirs{};
    std::size_t got = 0;
    auto* out = reinterpret_cast<char*>(theirs.data());
    // One read may return less than asked for, so reading goes on until all 128 bytes are there,
    // the pipe ends or an error occurs.
    while (got < sizeof theirs) {
        ssize_t const n = read(fds[0], out + got, sizeof theirs - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof theirs);
    // The set already holds the parent's values, so this finds repeats between the two processes
    // as well as within the child.
    for (UUID const& u : theirs)
        EXPECT_TRUE(seen.insert(UuidBytes(u)).second);
}

TEST(Uuid, KeepsTheFirstThreeFieldsLittleEndianInMemory)
{
    UUID u{};
    ASSERT_EQ(Parse(L"00112233-4455-6677-8899-AABBCCDDEEFF", u), RPC_S_OK);
    // 00112233 is stored as 33 22 11 00 and 4455 as 55 44, while the last eight bytes keep the
    // order of the text.
    std::uint8_t const expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    static_assert(sizeof(UUID) == 16);
    EXPECT_EQ(std::memcmp(&u, expected, 16), 0);
    EXPECT_EQ(Text(&u), L"00112233-4455-6677-8899-aabbccddeeff");

    // 36 characters, two braces and the terminator make 39. The returned count includes the
    // terminator, and a buffer one short gives 0.
    wchar_t braced[39];
    EXPECT_EQ(StringFromGUID2(u, braced, 39), 39);
    EXPECT_EQ(std::wstring(braced), L"{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(StringFromGUID2(u, braced, 38), 0);
    EXPECT_EQ(StringFromGUID2(u, nullptr, 39), 0);
}

TEST(Uuid, TextForms)
{
    // A null canonical marks a text that must be refused. Some of those keep the right length of
    // 36 and only move a dash or put a sign in place of a digit, so counting characters is not
    // enough to reject them.
    struct Case {
        wchar_t const* text;
        RPC_STATUS status;
        wchar_t const* canonical;
    } const cases[] = {
        {L"A1B2C3D4-0000-0000-0000-00000000000F", RPC_S_OK, L"a1b2c3d4-0000-0000-0000-00000000000f"},
        {L"a1b2c3d4-0000-0000-0000-00000000000f", RPC_S_OK, L"a1b2c3d4-0000-0000-0000-00000000000f"},
        {L"00000000-0000-0000-0000-000000000000", RPC_S_OK, L"00000000-0000-0000-0000-000000000000"},
        {nullptr, RPC_S_OK, L"00000000-0000-0000-0000-000000000000"},
        {L"{a1b2c3d4-0000-0000-0000-00000000000f}", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d4-0000-0000-0000-00000000000", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d4-0000-0000-0000-00000000000f0", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d4-0000-0000-0000-00000000000f ", RPC_S_INVALID_STRING_UUID, nullptr},
        {L" a1b2c3d4-0000-0000-0000-00000000000f", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d40000-0000-0000-00000000000f-", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d4-0000-0000-0000_00000000000f", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"g1b2c3d4-0000-0000-0000-00000000000f", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d4-0000-0000-0000-0000000000-f", RPC_S_INVALID_STRING_UUID, nullptr},
        {L"a1b2c3d4-+000-0000-0000-00000000000f", RPC_S_INVALID_STRING_UUID, nullptr},
    };
    for (Case const& c : cases) {
        UUID u{};
        // The filler shows whether a successful parse wrote the value: without it, the all-zero
        // results would also pass if nothing had been stored.
        std::memset(&u, 0x77, sizeof u);
        EXPECT_EQ(Parse(c.text, u), c.status) << (c.text ? c.text : L"(null)");
        if (c.canonical) {
            EXPECT_EQ(Text(&u), c.canonical);
        }
    }
    EXPECT_EQ(Text(nullptr), L"00000000-0000-0000-0000-000000000000");
    UUID nil{};
    std::memset(&nil, 0x77, sizeof nil);
    EXPECT_EQ(UuidCreateNil(&nil), RPC_S_OK);
    EXPECT_EQ(nil, GUID_NULL);
    EXPECT_EQ(UuidToStringW(&nil, nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(RpcStringFreeW(nullptr), RPC_S_INVALID_ARG);
}

} // namespace
