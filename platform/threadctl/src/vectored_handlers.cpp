// The vectored exception handler list. Faults read it inside a signal
// handler, where no lock may be taken: the list is an immutable snapshot that
// a change replaces whole, and a replaced snapshot is freed only once no fault
// still reads the list.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "fault_internal.h"
#include "platform/builtin_module.h"
#include "platform/catch_all.h"
#include "platform/thread_control.h"
#include "platform/vectored_handler.h"

namespace {

struct Entry {
    PVECTORED_EXCEPTION_HANDLER handler;
};

using List = std::vector<Entry*>;

std::mutex g_changing;
std::atomic<List const*> g_list{nullptr};
// Faults reading the list right now, on any thread.
std::atomic<int> g_readers{0};
// The length of the list, for a glance that does not read the list itself.
std::atomic<std::size_t> g_count{0};
[[gnu::tls_model("initial-exec")]] thread_local bool t_asking = false;

// Under g_changing: puts the new list in place and frees the old one once no
// reader can still hold it.
void Replace(std::unique_ptr<List> next)
{
    g_count.store(next->size());
    std::unique_ptr<List const> const old(g_list.exchange(next.release()));
    while (g_readers.load() != 0)
        std::this_thread::yield();
}

List Current()
{
    List const* const list = g_list.load();
    return list ? *list : List();
}

using platform::ExportAddress;

[[maybe_unused]] bool const g_vectoredHandlersRegistered = platform::RegisterBuiltinModule(
    L"kernel32.dll", {
                         {"AddVectoredExceptionHandler", ExportAddress(&::AddVectoredExceptionHandler)},
                         {"RemoveVectoredExceptionHandler", ExportAddress(&::RemoveVectoredExceptionHandler)},
                     });

} // namespace

void* AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler)
{
    if (!handler)
        return nullptr;
    platform::threadctl::InstallFaultHandler();
    auto* const entry = new Entry{handler};
    std::lock_guard lock(g_changing);
    auto next = std::make_unique<List>(Current());
    next->insert(first ? next->begin() : next->end(), entry);
    Replace(std::move(next));
    return entry;
}

ULONG RemoveVectoredExceptionHandler(void* handle)
{
    std::lock_guard lock(g_changing);
    auto next = std::make_unique<List>(Current());
    auto const found = std::find(next->begin(), next->end(), static_cast<Entry*>(handle));
    if (found == next->end())
        return 0;
    next->erase(found);
    Replace(std::move(next));
    delete static_cast<Entry*>(handle);
    return 1;
}

namespace platform {

std::vector<PVECTORED_EXCEPTION_HANDLER> VectoredExceptionHandlers()
{
    std::lock_guard lock(g_changing);
    std::vector<PVECTORED_EXCEPTION_HANDLER> handlers;
    for (Entry const* entry : Current())
        handlers.push_back(entry->handler);
    return handlers;
}

namespace threadctl {

bool AnyVectoredHandlers() { return g_count.load() != 0; }

bool VectoredHandlersResume(EXCEPTION_POINTERS* pointers)
{
    if (t_asking)
        return false; // a fault inside a handler
    t_asking = true;
    bool resume = false;
    // Counted before the list is read, so that a change waits for this read.
    g_readers.fetch_add(1);
    if (List const* const list = g_list.load()) {
        ThreadAlertsDeferred const deferred;
        for (Entry const* entry : *list) {
            LONG answer = EXCEPTION_CONTINUE_SEARCH;
            try {
                answer = entry->handler(pointers);
            } VELIX_CATCH_EVERYTHING {
                // Nothing may leave a signal handler.
            }
            if (answer == EXCEPTION_CONTINUE_EXECUTION) {
                resume = true;
                break;
            }
        }
    }
    g_readers.fetch_sub(1);
    t_asking = false;
    return resume;
}

} // namespace threadctl
} // namespace platform
