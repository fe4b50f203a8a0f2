/*
 * Checks protection of memory in place: round trips, refusals, the page that holds the keys, a
 * forked child and many threads. Pattern makes the texts, Protected returns a sealed copy, and
 * Open works on the caller's buffer and returns an error code. Tests run in one process share its
 * keys, and equal texts seal alike, so a text used in one test can matter to another.
 */
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../src/process_key.h"
#include "child_process.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/memory_protection.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, a value
// comes back only after 256 bytes.
Bytes Pattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Takes its argument by value, so the caller keeps the plain text to compare with. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes Protected(Bytes bytes)
{
    EXPECT_TRUE(CryptProtectMemory(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPTPROTECTMEMORY_SAME_PROCESS));
    return bytes;
}

// Opens a copy; the last error when it is refused, else 0.
DWORD Open(Bytes& bytes)
{
    SetLastError(0);
    if (CryptUnprotectMemory(bytes.data(), static_cast<DWORD>(bytes.size()), CRYPTPROTECTMEMORY_SAME_PROCESS))
        return 0;
    return GetLastError();
}

TEST(MemoryProtection, OpensWhatItProtectedWhereverTheBlockWasCopied)
{
    for (std::size_t size : {16u, 32u, 1040u, 4096u}) {
        // The cast keeps the low byte of the size: 1040 gives seed 16 and 4096 gives seed 0.
        Bytes const plain = Pattern(size, static_cast<std::uint8_t>(size));
        Bytes const sealed = Protected(plain);
        EXPECT_NE(sealed, plain) << size;
        // Equal buffers protect alike, as the system's own protection does.
        EXPECT_EQ(Protected(plain), sealed) << size;
        Bytes copy = sealed; // another address
        ASSERT_EQ(Open(copy), 0u) << size;
        EXPECT_EQ(copy, plain) << size;
    }
}

TEST(MemoryProtection, RefusesBadArguments)
{
    struct Case {
        std::size_t size;
        bool null;
        DWORD flags;
        DWORD error;
    } const cases[] = {
        {15, false, 0, ERROR_INVALID_PARAMETER},
        {17, false, 0, ERROR_INVALID_PARAMETER},
        {16, true, 0, ERROR_INVALID_PARAMETER},
        {16, false, CRYPTPROTECTMEMORY_CROSS_PROCESS, ERROR_NOT_SUPPORTED},
        {16, false, CRYPTPROTECTMEMORY_SAME_LOGON, ERROR_NOT_SUPPORTED},
        {16, false, 4, ERROR_INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        // Larger than any size in the table, so even a call that wrongly went ahead would stay
        // within the buffer.
        Bytes bytes(32, 0x5A);
        void* const data = c.null ? nullptr : bytes.data();
        SetLastError(0);
        EXPECT_FALSE(CryptProtectMemory(data, static_cast<DWORD>(c.size), c.flags)) << c.size << " " << c.flags;
        EXPECT_EQ(GetLastError(), c.error) << c.size << " " << c.flags;
        // Cleared again, or the code left by the protecting call could satisfy the check on the
        // opening one.
        SetLastError(0);
        EXPECT_FALSE(CryptUnprotectMemory(data, static_cast<DWORD>(c.size), c.flags)) << c.size << " " << c.flags;
        EXPECT_EQ(GetLastError(), c.error) << c.size << " " << c.flags;
        EXPECT_EQ(bytes, Bytes(32, 0x5A));
    }
    // No bytes are no work.
    EXPECT_TRUE(CryptProtectMemory(nullptr, 0, 0));
    EXPECT_TRUE(CryptUnprotectMemory(nullptr, 0, 0));
}

TEST(MemoryProtection, RefusesDamagedAndForeignBlocksAndLeavesThemAsTheyWere)
{
    // The first half of a sealed block is the sealed first half of its text,
    // so that half must be a text no other test of this process protects:
    // it breaks the patterns the others use.
    Bytes plain = Pattern(64, 3);
    // Unchanged, the first 32 bytes would be Pattern(32, 3), which the thread test protects at t =
    // 0, i = 3. The flip turns byte 5 from 0x26 into 0xD9 and sets the half apart.
    plain[5] ^= 0xFF;
    Bytes const sealed = Protected(plain);
    // The offsets touch both ends of the first 16 bytes, the start of the second, the middle of
    // the third and the very last byte.
    for (std::size_t at : {0u, 15u, 16u, 40u, 63u}) {
        Bytes damaged = sealed;
        damaged[at] ^= 0x01;
        Bytes const before = damaged;
        EXPECT_EQ(Open(damaged), ERROR_INVALID_DATA) << at;
        EXPECT_EQ(damaged, before) << at;
    }
    // A part of a protected block, a block never protected, an opened block opened again.
    Bytes part(sealed.begin(), sealed.begin() + 32);
    // 32 is a permitted size, so the refusal has to come from the content, and the code is not
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(Open(part), ERROR_INVALID_DATA);
    Bytes never = Pattern(64, 99);
    EXPECT_EQ(Open(never), ERROR_INVALID_DATA);
    Bytes twice = sealed;
    ASSERT_EQ(Open(twice), 0u);
    EXPECT_EQ(Open(twice), ERROR_INVALID_DATA);
    EXPECT_EQ(twice, plain);
}

// The mapping's entry in /proc/self/smaps.
std::string MappingOf(void const* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::string entry;
    bool inside = false;
    auto const where = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping's head line starts with two hex addresses and has a space before its first
        // colon, which stands in the device number. A field line such as "Size: 4 kB" has the
        // colon first.
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
            // The next head line ends the wanted entry.
            if (inside)
                break;
            inside = from <= where && where < to;
        }
        if (inside)
            entry += line + "\n";
    }
    return entry;
}

TEST(MemoryProtection, KeepsItsKeysInALockedPageOutsideCoreDumps)
{
    // The keys are made on first use, so something is protected before the page is asked for.
    Protected(Pattern(16, 1));
    void const* const page = platform::detail::ProcessKeyPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(platform::detail::ProcessKeyPageLocked());
    std::string const entry = MappingOf(page);
    ASSERT_FALSE(entry.empty());
    auto const flags = entry.find("VmFlags:");
    ASSERT_NE(flags, std::string::npos);
    // Searching from VmFlags on keeps the two-letter codes from matching elsewhere in the entry;
    // the space in front ties each to the start of a code.
    std::string const vm = entry.substr(flags);
    EXPECT_NE(vm.find(" dd"), std::string::npos) << vm; // not dumped
    EXPECT_NE(vm.find(" wf"), std::string::npos) << vm; // wiped in a forked child
    EXPECT_EQ(entry.find("Locked:                0 kB"), std::string::npos) << entry;
}

TEST(MemoryProtection, AForkedChildIsAnotherProcess)
{
    Bytes const plain = Pattern(48, 8);
    Bytes const sealed = Protected(plain);
    // The number tells the parent which step failed: 1 for the parent's block opening or changing,
    // 2 for equal sealing, 3 for the child's own round trip.
    int const result = crypt_tests::InChild([&] {
        Bytes parents = sealed;
        if (Open(parents) != ERROR_INVALID_DATA || parents != sealed)
            return 1;
        // Its own blocks open, and the parent's keys are not in its memory.
        Bytes own = Protected(plain);
        // Under the same keys equal texts seal alike, so an equal block would mean that the child
        // still uses its parent's keys.
        if (own == sealed)
            return 2;
        if (Open(own) != 0 || own != plain)
            return 3;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The child's new keys must leave those of the parent in place.
    Bytes again = sealed;
    EXPECT_EQ(Open(again), 0u);
}

TEST(MemoryProtection, ThreadsProtectAndOpenAtOnce)
{
    // The first use makes the keys while other threads wait for them.
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 100; ++i) {
                // Seeds wrap at 256, so threads also meet on equal texts: t = 3, i = 0 gives 300,
                // which becomes 44, the same as t = 0, i = 44.
                Bytes const plain = Pattern(32, static_cast<std::uint8_t>(t * 100 + i));
                Bytes bytes = plain;
                if (!CryptProtectMemory(bytes.data(), 32, 0) || !CryptUnprotectMemory(bytes.data(), 32, 0) ||
                    bytes != plain)
                    ++failures[t];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

} // namespace
