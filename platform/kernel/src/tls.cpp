// Thread-local slots. A thread keeps each value with the generation of its
// index at the time of writing; freeing an index moves its generation on, so
// every thread's old value reads as 0 without anyone visiting the threads.

#include "platform/tls.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

constexpr DWORD kIndexes = 1088;

struct Cell {
    void* value = nullptr;
    std::uint32_t generation = 0;
};

struct Indexes {
    std::mutex lock;
    std::array<bool, kIndexes> used{};
    std::array<std::atomic<std::uint32_t>, kIndexes> generation{};
};

Indexes& TheIndexes()
{
    static auto* indexes = new Indexes; // kept to the end: threads may read late
    return *indexes;
}

[[gnu::tls_model("initial-exec")]] thread_local Cell t_low[TLS_MINIMUM_AVAILABLE];
thread_local std::unique_ptr<Cell[]> t_high;

// Generation 0 is never current: a cell never written reads as 0.
std::uint32_t CurrentGeneration(DWORD index)
{
    return TheIndexes().generation[index].load(std::memory_order_acquire);
}

Cell* CellOf(DWORD index, bool forWriting)
{
    if (index < TLS_MINIMUM_AVAILABLE)
        return &t_low[index];
    if (!t_high) {
        if (!forWriting)
            return nullptr;
        t_high.reset(new (std::nothrow) Cell[kIndexes - TLS_MINIMUM_AVAILABLE]);
        if (!t_high)
            return nullptr;
    }
    return &t_high[index - TLS_MINIMUM_AVAILABLE];
}

} // namespace

DWORD TlsAlloc()
{
    Indexes& indexes = TheIndexes();
    std::lock_guard guard(indexes.lock);
    for (DWORD index = 0; index < kIndexes; ++index) {
        if (!indexes.used[index]) {
            indexes.used[index] = true;
            indexes.generation[index].fetch_add(1, std::memory_order_acq_rel);
            return index;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index)
{
    Indexes& indexes = TheIndexes();
    std::lock_guard guard(indexes.lock);
    if (index >= kIndexes || !indexes.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    indexes.used[index] = false;
    indexes.generation[index].fetch_add(1, std::memory_order_acq_rel);
    return TRUE;
}

void* TlsGetValue(DWORD index)
{
    if (index >= kIndexes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    Cell const* const cell = CellOf(index, false);
    return cell && cell->generation == CurrentGeneration(index) ? cell->value : nullptr;
}

BOOL TlsSetValue(DWORD index, void* value)
{
    if (index >= kIndexes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Cell* const cell = CellOf(index, true);
    if (!cell) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    cell->value = value;
    cell->generation = CurrentGeneration(index);
    return TRUE;
}
