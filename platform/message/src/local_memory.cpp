/*
 * Provides LocalAlloc, LocalFree and LocalSize on top of malloc and free. One map under a mutex
 * records each live block with its requested size, and pointers are checked against it before use.
 */
#include "platform/local_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

// The live blocks and their sizes, so that LocalFree and LocalSize can refuse
// what LocalAlloc never gave out without touching it.
struct Blocks {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> sizes;
};

Blocks& TheBlocks()
{
    static Blocks* const blocks = new Blocks; // kept to the end: exit-time code may still free
    return *blocks;
}

} // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // Only LMEM_FIXED, which is 0, and LMEM_ZEROINIT are accepted.
    if (flags & ~LMEM_ZEROINIT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A request for 0 bytes still yields a real block, recorded with size 0.
    void* const memory = std::malloc(bytes ? bytes : 1);
    if (!memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & LMEM_ZEROINIT)
        std::memset(memory, 0, bytes);
    Blocks& blocks = TheBlocks();
    // Recording the block can throw; the memory is then released and reported as exhausted.
    try {
        std::lock_guard lock(blocks.mutex);
        blocks.sizes.emplace(memory, bytes);
    } VELIX_CATCH_ALL {
        std::free(memory);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return memory;
}

HLOCAL LocalFree(HLOCAL memory)
{
    if (!memory)
        return nullptr;
    Blocks& blocks = TheBlocks();
    {
        std::lock_guard lock(blocks.mutex);
        // The entry must go before the free: otherwise another thread could be given the same
        // address while the old entry still stood.
        if (blocks.sizes.erase(memory) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return memory;
        }
    }
    std::free(memory);
    return nullptr;
}

SIZE_T LocalSize(HLOCAL memory)
{
    Blocks& blocks = TheBlocks();
    std::lock_guard lock(blocks.mutex);
    auto const found = blocks.sizes.find(memory);
    if (found == blocks.sizes.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // May be 0 for a valid empty block.
    return found->second;
}

namespace platform {

std::size_t LocalBlocksInUse()
{
    Blocks& blocks = TheBlocks();
    std::lock_guard lock(blocks.mutex);
    return blocks.sizes.size();
}

} // namespace platform
