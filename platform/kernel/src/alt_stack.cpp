// The alternate signal stack each thread handles its own faults on, and the
// stack guarantee that sizes it.

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/thread_control.h"

namespace {

// What a fault report needs besides the guarantee: it builds texts, walks and
// describes the stack and writes a dump, all on this stack.
constexpr std::size_t kBaseRoom = 256u << 10;
constexpr ULONG kMaxGuarantee = 1u << 20;

std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t RoundToPages(std::size_t size)
{
    std::size_t const page = PageSize();
    return (size + page - 1) / page * page;
}

// Our own stack of this thread, with an inaccessible page below it so that a
// handler running out of it faults instead of writing over other memory.
struct AlternateStack {
    void* mapping = nullptr;
    std::size_t mappingSize = 0;

    void* Stack() const { return static_cast<char*>(mapping) + PageSize(); }

    // Only while it is still the thread's stack: another owner (a sanitizer's
    // thread end) may have taken it over or freed it.
    void Release()
    {
        if (!mapping)
            return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == Stack() && !(current.ss_flags & SS_ONSTACK)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
            ::munmap(mapping, mappingSize);
        }
        mapping = nullptr;
        mappingSize = 0;
    }

    ~AlternateStack() { Release(); }
};

thread_local AlternateStack t_stack;
thread_local ULONG t_guarantee = 0;

} // namespace

namespace platform {

bool EnsureAlternateSignalStack()
{
    std::size_t const need = RoundToPages(kBaseRoom + t_guarantee);
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0)
        return false;
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= need)
        return true;
    // The stack in use cannot be changed under the handler running on it.
    if (current.ss_flags & SS_ONSTACK)
        return false;
    std::size_t const size = need + PageSize();
    void* const mapping =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    ::mprotect(mapping, PageSize(), PROT_NONE);
    stack_t replacement{};
    replacement.ss_sp = static_cast<char*>(mapping) + PageSize();
    replacement.ss_size = need;
    if (::sigaltstack(&replacement, nullptr) != 0) {
        ::munmap(mapping, size);
        return false;
    }
    // A smaller stack of ours goes; one of another owner is left to it.
    if (t_stack.mapping && current.ss_sp == t_stack.Stack())
        ::munmap(t_stack.mapping, t_stack.mappingSize);
    t_stack.mapping = mapping;
    t_stack.mappingSize = size;
    return true;
}

ULONG ThreadStackGuarantee() { return t_guarantee; }

} // namespace platform

BOOL SetThreadStackGuarantee(ULONG* stackSizeInBytes)
{
    if (!stackSizeInBytes || *stackSizeInBytes > kMaxGuarantee) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG const previous = t_guarantee;
    ULONG const wanted = static_cast<ULONG>(RoundToPages(*stackSizeInBytes));
    if (wanted > previous) {
        t_guarantee = wanted;
        if (!platform::EnsureAlternateSignalStack()) {
            t_guarantee = previous;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    *stackSizeInBytes = previous;
    return TRUE;
}
