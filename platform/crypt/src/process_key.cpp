#include "process_key.h"

#include <atomic>
#include <cstring>

#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/secure_zero.h"

namespace platform::detail {

namespace {

enum : std::uint32_t { kEmpty = 0, kMaking = 1, kReady = 2 };

// The first page of the mapping. Zero bytes are its empty state, which is
// also what a forked child sees.
struct KeyPage {
    std::uint32_t state;
    std::uint32_t locked;
    ProcessKeys keys;
};

struct Mapping {
    unsigned char* base = nullptr;
    std::size_t pageSize = 0;
    std::size_t size = 0;
};

Mapping g_mapping;

// Where the kernel cannot wipe the mapping in a child, the child does it.
void WipeInChild()
{
    if (!g_mapping.base)
        return;
    SecureZeroMemory(g_mapping.base, g_mapping.pageSize);
    ::madvise(g_mapping.base, g_mapping.size, MADV_DONTNEED);
}

Mapping MakeMapping()
{
    Mapping m;
    long const page = ::sysconf(_SC_PAGESIZE);
    m.pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
    static_assert(sizeof(KeyPage) <= 4096);
    m.size = m.pageSize + kFilterBits / 8;
    void* const p = ::mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return {};
    m.base = static_cast<unsigned char*>(p);
    ::madvise(p, m.size, MADV_DONTDUMP);
    g_mapping = m;
    if (::madvise(p, m.size, MADV_WIPEONFORK) != 0)
        ::pthread_atfork(nullptr, nullptr, &WipeInChild);
    return m;
}

Mapping const& TheMapping()
{
    static Mapping const mapping = MakeMapping();
    return mapping;
}

KeyPage* ThePage()
{
    return reinterpret_cast<KeyPage*>(TheMapping().base);
}

} // namespace

ProcessKeys const* CurrentProcessKeys()
{
    KeyPage* const page = ThePage();
    if (!page)
        return nullptr;
    std::atomic_ref<std::uint32_t> state(page->state);
    for (;;) {
        std::uint32_t current = state.load(std::memory_order_acquire);
        if (current == kReady)
            return &page->keys;
        if (current == kEmpty && state.compare_exchange_strong(current, kMaking, std::memory_order_acq_rel)) {
            // Locks are not inherited by a child, so each process locks its own
            // page. The system call is made directly: sanitizer run times turn
            // the library's mlock into a no-op.
            page->locked = ::syscall(SYS_mlock, page, TheMapping().pageSize) == 0 ? 1 : 0;
            if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(&page->keys), sizeof page->keys) != 1) {
                SecureZeroMemory(&page->keys, sizeof page->keys);
                state.store(kEmpty, std::memory_order_release);
                return nullptr;
            }
            state.store(kReady, std::memory_order_release);
            return &page->keys;
        }
        ::sched_yield();
    }
}

std::uint64_t* FilterWords()
{
    Mapping const& m = TheMapping();
    return m.base ? reinterpret_cast<std::uint64_t*>(m.base + m.pageSize) : nullptr;
}

void const* ProcessKeyPage() { return ThePage(); }

bool ProcessKeyPageLocked()
{
    KeyPage* const page = ThePage();
    return page && std::atomic_ref<std::uint32_t>(page->state).load(std::memory_order_acquire) == kReady &&
           page->locked == 1;
}

} // namespace platform::detail
