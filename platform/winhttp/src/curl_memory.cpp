// Curl's allocator: every block carries its size in a small header before
// it, so free can wipe the whole block before it goes back to the heap.

#include "curl_memory.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/secure_zero.h"
#include "platform/winhttp_memory.h"

namespace {

// Keeps the block behind the header aligned as malloc's own blocks are.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// The size is stored in the header as a std::size_t, so the header must have room for one.
static_assert(kHeader >= sizeof(std::size_t));

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_found{0};
std::mutex g_watchLock;
// Both marker forms are read and written only under g_watchLock; g_watching lets a free skip that
// lock while no watch is on.
std::string g_marker;
std::string g_markerWide;

unsigned char* BaseOf(void* block) { return static_cast<unsigned char*>(block) - kHeader; }

// Gives the size the caller asked for, without the header; the block must have come from Allocate.
std::size_t SizeOf(void* block)
{
    std::size_t size = 0;
    std::memcpy(&size, BaseOf(block), sizeof size);
    return size;
}

bool Holds(unsigned char const* block, std::size_t size, std::string const& marker)
{
    // An empty marker would match at the start of any block, so it counts as not held.
    if (marker.empty() || marker.size() > size)
        return false;
    return std::search(block, block + size, marker.begin(), marker.end(),
                       [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != block + size;
}

void Watch(void* block, std::size_t size)
{
    if (!g_watching.load(std::memory_order_acquire))
        return;
    auto const* bytes = static_cast<unsigned char const*>(block);
    std::lock_guard lock(g_watchLock);
    if (Holds(bytes, size, g_marker) || Holds(bytes, size, g_markerWide))
        g_found.fetch_add(1, std::memory_order_relaxed);
}

// With a 16-byte header, a request for 10 bytes takes 26 from malloc and returns base + 16. A
// request for 0 still gives a non-null block that Release can take.
void* Allocate(std::size_t size)
{
    if (size > SIZE_MAX - kHeader)
        return nullptr;
    auto* const base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (!base)
        return nullptr;
    std::memcpy(base, &size, sizeof size);
    return base + kHeader;
}

void Release(void* block)
{
    if (!block)
        return;
    std::size_t const size = SizeOf(block);
    // The search has to come before the wipe, which destroys the bytes it looks for.
    Watch(block, size);
    SecureZeroMemory(block, size);
    std::free(BaseOf(block));
}

void* Reallocate(void* block, std::size_t size)
{
    if (!block)
        return Allocate(size);
    // Never the heap's own realloc: it may move the bytes and leave the old
    // block unwiped.
    void* const grown = Allocate(size);
    // As with realloc, a failure leaves the old block untouched and still the caller's.
    if (!grown)
        return nullptr;
    // The smaller size bounds the copy: shrinking 100 to 40 copies 40 bytes, growing 40 to 100
    // copies 40 and leaves the rest unset.
    std::memcpy(grown, block, std::min(size, SizeOf(block)));
    Release(block);
    return grown;
}

char* Duplicate(char const* text)
{
    std::size_t const n = std::strlen(text) + 1;
    auto* const copy = static_cast<char*>(Allocate(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

void* AllocateZeroed(std::size_t count, std::size_t size)
{
    // Refuses a product that would wrap round to a small block; testing size first avoids dividing
    // by zero.
    if (size && count > SIZE_MAX / size)
        return nullptr;
    void* const block = Allocate(count * size);
    if (block)
        std::memset(block, 0, count * size);
    return block;
}

} // namespace

namespace winhttp_detail {

bool InitCurlWithWipingHeap()
{
    return curl_global_init_mem(CURL_GLOBAL_ALL, Allocate, Release, Reallocate, Duplicate, AllocateZeroed) == CURLE_OK;
}

} // namespace winhttp_detail

namespace platform {

void WinHttpTestWatchFreedMemory(std::string const& marker)
{
    std::lock_guard lock(g_watchLock);
    g_marker = marker;
    g_markerWide.clear();
    // A zero after each byte gives UTF-16LE for ASCII text: "ab" becomes 61 00 62 00.
    for (char c : marker) {
        g_markerWide.push_back(c);
        g_markerWide.push_back('\0');
    }
    g_found.store(0);
    // Set last, so a free that sees the watch on finds the new marker and count in place.
    g_watching.store(!marker.empty(), std::memory_order_release);
}

std::size_t WinHttpTestWipedBlocksWithMarker() { return g_found.load(); }

} // namespace platform
