/*
 * Keeps performance-counter providers in POSIX shared memory. The Perf calls take one process-wide
 * lock, count themselves, apply a failure queued by a test, and then find the provider by its
 * handle. A provider is started first, then given counter-set templates, then instances, whose
 * counters are changed by id. Readers in other processes do not take the lock, so a record is
 * filled before the header's end offset or the record's own kind word reveals it. Maps in process
 * memory, not the shared bytes, decide which handles, sets and instances are valid.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/perf_memory.h"
#include "platform/perflib.h"
#include "platform/utf16.h"

namespace platform::perf {

namespace {

constexpr char kMagic[8] = {'V', 'x', 'P', 'e', 'r', 'f', '1', '\0'};
constexpr std::uint32_t kHeaderSize = 64;
constexpr std::size_t kRecordHeadSize = 16;
constexpr std::uint32_t kKindCounterSet = 1;
constexpr std::uint32_t kKindInstance = 2;
constexpr std::uint32_t kRemoved = 0x80000000u;
// The object grows in these steps within an address range reserved at start,
// so instance blocks never move while callers hold them.
constexpr std::size_t kGrowStep = 64 * 1024;
// Address space mapped for each provider, and the largest size its object can reach. Pages past
// the current end of the file must not be touched before ftruncate extends it; access there raises
// SIGBUS.
constexpr std::size_t kReserve = 64 * 1024 * 1024;
// The counter data of one instance; no real counter set comes near it.
constexpr std::uint64_t kMaxCounterData = 1024 * 1024;

struct Header {
    char magic[8];
    GUID provider;
    std::uint32_t processId;
    std::uint32_t headerSize;
    std::uint64_t used;
    std::uint32_t changes;
    std::uint32_t reserved[5];
};
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, used) == 32 && offsetof(Header, changes) == 40);

struct RecordHead {
    std::uint32_t kind;
    std::uint32_t size;
    std::uint64_t reserved;
};
static_assert(sizeof(RecordHead) == kRecordHeadSize);

constexpr std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

struct CounterSet {
    GUID guid;
    ULONG instanceType = 0;
    std::size_t dataSize = 0;
    std::map<ULONG, PERF_COUNTER_INFO> counters;
    unsigned liveInstances = 0;
};

struct Instance {
    CounterSet* set = nullptr;
    std::size_t recordOffset = 0;
};

// sets holds pointers so that the CounterSet addresses kept in instances survive growth of the
// vector. The keys of instances are the block addresses handed to callers, which stay valid
// because base does not change while the provider lives.
struct Provider {
    GUID guid{};
    std::string name;
    int fd = -1;
    std::byte* base = nullptr;
    std::size_t fileSize = 0;
    std::vector<std::unique_ptr<CounterSet>> sets;
    std::map<PERF_COUNTERSET_INSTANCE*, Instance> instances;
    // Removed instance records by their size, taken again by instances of that size.
    std::multimap<std::uint32_t, std::size_t> freeRecords;

    Header* Head() const { return reinterpret_cast<Header*>(base); }
    RecordHead* RecordAt(std::size_t offset) const { return reinterpret_cast<RecordHead*>(base + offset); }
};

struct Failure {
    PerfCall call;
    unsigned remaining;
    ULONG status;
};

// mutex guards the other members and the providers they own. calls is indexed by PerfCall and has
// one slot for each of its eight enumerators, so a new enumerator needs a larger array.
struct State {
    std::mutex mutex;
    std::map<HANDLE, std::unique_ptr<Provider>> providers;
    unsigned nextNumber = 0;
    std::array<unsigned, 8> calls{};
    std::vector<Failure> failures;
};

// Never destroyed: counter calls may come from other modules' exit-time code.
State& TheState()
{
    static State* const state = new State;
    return *state;
}

// The names go with the process even where nobody stopped its providers; the
// mappings stay, so late counter calls still land somewhere harmless.
struct ExitCleanup {
    ~ExitCleanup()
    {
        State& s = TheState();
        std::lock_guard lock(s.mutex);
        for (auto const& [handle, provider] : s.providers)
            ::shm_unlink(provider->name.c_str());
    }
} const g_exitCleanup;

// Hashes the bytes of the machine root's text in wrapping 64-bit arithmetic. Processes with the
// same text get the same key, which lets SweepDeadProviders match names that other processes made.
std::uint64_t MachineKey()
{
    std::string const root = platform::MachineRoot();
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char const c : root) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

std::string NamePrefix()
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "velix-perf-%016llx-", static_cast<unsigned long long>(MachineKey()));
    return buffer;
}

// Signal 0 only tests for the process. EPERM means it exists under another user, so its names must
// be kept. Values of 0 or less are ruled out first because kill would take them as process groups.
bool ProcessAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Names whose process is gone: a provider that died without stopping.
void SweepDeadProviders(std::string const& prefix)
{
    DIR* const dir = ::opendir("/dev/shm");
    if (!dir)
        return;
    std::vector<std::string> dead;
    while (dirent const* entry = ::readdir(dir)) {
        std::string const name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        // With 4711-2 after the prefix, pid becomes 4711 and end stops at the dash; an entry with
        // anything else after the number is left alone. Names are collected first and unlinked
        // later, so the directory does not change under readdir.
        long const pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (end && *end == '-' && !ProcessAlive(pid))
            dead.push_back("/" + name);
    }
    ::closedir(dir);
    for (std::string const& name : dead)
        ::shm_unlink(name.c_str());
}

unsigned Index(PerfCall call) { return static_cast<unsigned>(call); }

// Counts the call; a status other than 0 when a test made this one fail.
ULONG Enter(State& s, PerfCall call)
{
    // Counted before the failures are looked at. A single failure queued with nth 3 lets two calls
    // pass, fails the third and is erased, so it fires once.
    ++s.calls[Index(call)];
    for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
        if (it->call == call && --it->remaining == 0) {
            ULONG const status = it->status;
            s.failures.erase(it);
            return status;
        }
    }
    return ERROR_SUCCESS;
}

Provider* FindProvider(State& s, HANDLE handle)
{
    auto const found = s.providers.find(handle);
    return found == s.providers.end() ? nullptr : found->second.get();
}

CounterSet* FindSet(Provider& p, GUID const& guid)
{
    for (auto const& set : p.sets) {
        if (set->guid == guid)
            return set.get();
    }
    return nullptr;
}

// Tells readers that the records changed. used is the new end offset, or 0 when a record was
// removed or reused in place and the end stays where it is. The release store makes bytes written
// earlier visible to a reader that loads used with acquire, so the record must be complete before
// this call.
void Publish(Provider& p, std::size_t used)
{
    Header* const head = p.Head();
    std::atomic_ref<std::uint32_t>(head->changes).fetch_add(1, std::memory_order_relaxed);
    if (used)
        std::atomic_ref<std::uint64_t>(head->used).store(used, std::memory_order_release);
}

// A record of the payload size at the end of the records: its offset, or 0
// with a status when the object cannot grow.
std::size_t AddRecord(Provider& p, std::uint32_t kind, std::size_t payload, ULONG& status)
{
    // AddRecord does not move used, so the new record stays outside the range readers walk until
    // its caller publishes it. Offset 0 can stand for failure because the header takes the first
    // 64 bytes.
    std::size_t const offset = Align8(static_cast<std::size_t>(p.Head()->used));
    std::size_t const end = offset + kRecordHeadSize + Align8(payload);
    if (end > kReserve || payload > 0xFFFFFFFFu) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    if (end > p.fileSize) {
        // Doubles the file, or rounds end up to whole steps where that is more, capped at the
        // reserve. From 65536 bytes, an end of 200000 gives 262144, as doubling reaches only
        // 131072. This has to come before the memset below, which may write past the old end of
        // the file.
        std::size_t const size = std::min(kReserve, std::max(p.fileSize * 2, (end + kGrowStep - 1) / kGrowStep * kGrowStep));
        if (::ftruncate(p.fd, static_cast<off_t>(size)) != 0) {
            status = platform::Win32FromErrno(errno);
            return 0;
        }
        p.fileSize = size;
    }
    RecordHead* const record = p.RecordAt(offset);
    std::memset(static_cast<void*>(record), 0, kRecordHeadSize + Align8(payload));
    record->kind = kind;
    record->size = static_cast<std::uint32_t>(payload);
    return offset;
}

ULONG StartProvider(State& s, GUID const& guid, HANDLE* out)
{
    std::string const prefix = NamePrefix();
    SweepDeadProviders(prefix);
    auto p = std::make_unique<Provider>();
    p->guid = guid;
    p->name = "/" + prefix + std::to_string(::getpid()) + "-" + std::to_string(++s.nextNumber);
    p->fd = ::shm_open(p->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (p->fd < 0)
        return platform::Win32FromErrno(errno);
    // Undoes what was set up so far. The error is passed by value because the cleanup calls may
    // overwrite errno.
    auto fail = [&](int error) {
        if (p->base)
            ::munmap(p->base, kReserve);
        ::close(p->fd);
        ::shm_unlink(p->name.c_str());
        return platform::Win32FromErrno(error);
    };
    if (::ftruncate(p->fd, static_cast<off_t>(kGrowStep)) != 0)
        return fail(errno);
    // Maps the full reserve although the file has only 64 KiB, so later growth needs just
    // ftruncate and leaves base as it is.
    void* const base = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_SHARED, p->fd, 0);
    if (base == MAP_FAILED)
        return fail(errno);
    p->base = static_cast<std::byte*>(base);
    p->fileSize = kGrowStep;
    Header* const head = p->Head();
    std::memcpy(head->magic, kMagic, sizeof kMagic);
    head->provider = guid;
    head->processId = static_cast<std::uint32_t>(::getpid());
    head->headerSize = kHeaderSize;
    // used is 0 in the new, zero-filled object until this store, which sets it to 64 after the
    // other header fields are in place.
    Publish(*p, kHeaderSize);
    // The handle is the address of the Provider, taken before the pointer moves into the map; the
    // object itself stays where it is.
    HANDLE const handle = reinterpret_cast<HANDLE>(p.get());
    s.providers.emplace(handle, std::move(p));
    *out = handle;
    return ERROR_SUCCESS;
}

// The caller must have found the handle in providers already. Unmapping ends the life of the
// provider's instance blocks, so pointers to them that callers still hold become invalid.
void StopProvider(State& s, HANDLE handle)
{
    auto const found = s.providers.find(handle);
    Provider& p = *found->second;
    ::munmap(p.base, kReserve);
    ::close(p.fd);
    ::shm_unlink(p.name.c_str());
    s.providers.erase(found);
}

ULONG SetCounterSetInfo(Provider& p, PERF_COUNTERSET_INFO const* info, ULONG templateSize)
{
    if (templateSize < sizeof(PERF_COUNTERSET_INFO))
        return ERROR_INVALID_PARAMETER;
    // Computed in 64 bits so that a large NumCounters cannot wrap. One counter needs 40 + 32 = 72
    // bytes; templateSize may be larger, but only the needed bytes are stored.
    std::uint64_t const needed =
        sizeof(PERF_COUNTERSET_INFO) + std::uint64_t{sizeof(PERF_COUNTER_INFO)} * info->NumCounters;
    if (info->NumCounters == 0 || needed > templateSize || !(info->ProviderGuid == p.guid))
        return ERROR_INVALID_PARAMETER;
    if (info->InstanceType != PERF_COUNTERSET_SINGLE_INSTANCE)
        return ERROR_NOT_SUPPORTED;
    if (FindSet(p, info->CounterSetGuid))
        return ERROR_ALREADY_EXISTS;
    auto set = std::make_unique<CounterSet>();
    set->guid = info->CounterSetGuid;
    set->instanceType = info->InstanceType;
    auto const* const counters = reinterpret_cast<PERF_COUNTER_INFO const*>(info + 1);
    std::uint64_t dataSize = 0;
    for (ULONG i = 0; i < info->NumCounters; ++i) {
        PERF_COUNTER_INFO counter;
        std::memcpy(&counter, counters + i, sizeof counter);
        bool const sized = counter.Size == 4 || counter.Size == 8;
        // A counter must start at a multiple of its own size, which keeps the atomic access in
        // ChangeCounter aligned. A 4-byte counter at 0 and an 8-byte one at 8 end at 4 and 16, so
        // dataSize becomes 16.
        std::uint64_t const end = std::uint64_t{counter.Offset} + counter.Size;
        if (!sized || counter.Offset % counter.Size != 0 || end > kMaxCounterData)
            return ERROR_INVALID_PARAMETER;
        if (!set->counters.emplace(counter.CounterId, counter).second)
            return ERROR_INVALID_PARAMETER;
        dataSize = std::max(dataSize, end);
    }
    set->dataSize = Align8(static_cast<std::size_t>(dataSize));
    ULONG status = ERROR_SUCCESS;
    std::size_t const offset = AddRecord(p, kKindCounterSet, static_cast<std::size_t>(needed), status);
    if (!offset)
        return status;
    std::memcpy(p.base + offset + kRecordHeadSize, info, static_cast<std::size_t>(needed));
    p.sets.push_back(std::move(set));
    Publish(p, offset + kRecordHeadSize + Align8(static_cast<std::size_t>(needed)));
    return ERROR_SUCCESS;
}

PERF_COUNTERSET_INSTANCE* CreateInstance(Provider& p, GUID const& guid, wchar_t const* name, ULONG id,
                                         ULONG& status)
{
    CounterSet* const set = FindSet(p, guid);
    if (!set) {
        status = ERROR_NOT_FOUND;
        return nullptr;
    }
    if (set->liveInstances > 0) {
        status = ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    std::u16string const units = platform::ToUtf16(name);
    // The block is head, counter data, name. With 8 bytes of counter data and the name "default",
    // nameOffset is 32 + 8 = 40, nameSize is 8 * 2 = 16 and blockSize is 56.
    std::size_t const nameOffset = sizeof(PERF_COUNTERSET_INSTANCE) + set->dataSize;
    std::size_t const nameSize = (units.size() + 1) * sizeof(char16_t);
    std::size_t const blockSize = Align8(nameOffset + nameSize);
    if (blockSize > 0xFFFFFFFFu) {
        status = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::size_t offset = 0;
    bool reused = false;
    // Only a record of exactly this size is taken, so its size field stays right and the next
    // record is still found after it. The payload is cleared because the deleted instance's
    // counters and name are still in it.
    if (auto const free = p.freeRecords.find(static_cast<std::uint32_t>(blockSize)); free != p.freeRecords.end()) {
        offset = free->second;
        p.freeRecords.erase(free);
        reused = true;
        std::memset(static_cast<void*>(p.base + offset + kRecordHeadSize), 0, blockSize);
    } else {
        // Marked removed until it is filled, the same state in which a reused record arrives here.
        offset = AddRecord(p, kKindInstance | kRemoved, blockSize, status);
        if (!offset)
            return nullptr;
    }
    auto* const block = reinterpret_cast<PERF_COUNTERSET_INSTANCE*>(p.base + offset + kRecordHeadSize);
    block->CounterSetGuid = guid;
    block->dwSize = static_cast<ULONG>(blockSize);
    block->InstanceId = id;
    block->InstanceNameOffset = static_cast<ULONG>(nameOffset);
    block->InstanceNameSize = static_cast<ULONG>(nameSize);
    std::memcpy(reinterpret_cast<std::byte*>(block) + nameOffset, units.c_str(), nameSize);
    // Readers see the record only once it is whole.
    std::atomic_ref<std::uint32_t>(p.RecordAt(offset)->kind).store(kKindInstance, std::memory_order_release);
    // A reused record already lies below used, so 0 leaves the end alone; a new one moves the end
    // past its block. blockSize is a multiple of 8 already and needs no more rounding.
    Publish(p, reused ? 0 : offset + kRecordHeadSize + blockSize);
    p.instances.emplace(block, Instance{set, offset});
    ++set->liveInstances;
    return block;
}

// A pointer that is not a key of instances, null included, is refused without being read. The
// record stays in place, flagged as removed, and its offset is kept under its payload size for
// CreateInstance to take again.
ULONG DeleteInstance(Provider& p, PERF_COUNTERSET_INSTANCE* instance)
{
    auto const found = p.instances.find(instance);
    if (found == p.instances.end())
        return ERROR_INVALID_PARAMETER;
    RecordHead* const record = p.RecordAt(found->second.recordOffset);
    std::atomic_ref<std::uint32_t>(record->kind).store(kKindInstance | kRemoved, std::memory_order_release);
    p.freeRecords.emplace(record->size, found->second.recordOffset);
    --found->second.set->liveInstances;
    p.instances.erase(found);
    Publish(p, 0);
    return ERROR_SUCCESS;
}

enum class Change { Set, Increment, Decrement };

// Checks run from handle to instance to counter id to width, and the first that fails decides the
// status. The instance is looked up in the given provider only, so a block of another provider is
// refused.
ULONG ChangeCounter(PerfCall call, HANDLE handle, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId, ULONG value,
                    Change change)
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (ULONG const injected = Enter(s, call))
        return injected;
    Provider* const p = FindProvider(s, handle);
    if (!p)
        return ERROR_INVALID_HANDLE;
    auto const found = instance ? p->instances.find(instance) : p->instances.end();
    if (found == p->instances.end())
        return ERROR_INVALID_PARAMETER;
    auto const counter = found->second.set->counters.find(counterId);
    if (counter == found->second.set->counters.end())
        return ERROR_NOT_FOUND;
    if (counter->second.Size != sizeof(std::uint32_t))
        return ERROR_INVALID_PARAMETER;
    auto* const word = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::byte*>(instance) +
                                                        sizeof(PERF_COUNTERSET_INSTANCE) + counter->second.Offset);
    // The lock orders changes within this process; the atomic access is for readers in other
    // processes. Unsigned arithmetic wraps, so taking 1 from 0 leaves 4294967295.
    std::atomic_ref<std::uint32_t> const ref(*word);
    switch (change) {
    case Change::Set: ref.store(value, std::memory_order_relaxed); break;
    case Change::Increment: ref.fetch_add(value, std::memory_order_relaxed); break;
    case Change::Decrement: ref.fetch_sub(value, std::memory_order_relaxed); break;
    }
    return ERROR_SUCCESS;
}

} // namespace

std::string ProviderMemoryName(HANDLE provider)
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    Provider const* const p = FindProvider(s, provider);
    return p ? p->name : std::string();
}

std::vector<std::string> ProcessProviderMemoryNames()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> names;
    for (auto const& [handle, provider] : s.providers)
        names.push_back(provider->name);
    return names;
}

// nth 0 or a success status queues nothing: 0 would wrap when Enter decrements it, and a success
// status could not be told from no failure.
void FailPerfCall(PerfCall call, unsigned nth, ULONG status)
{
    if (nth == 0 || status == ERROR_SUCCESS)
        return;
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    s.failures.push_back({call, nth, status});
}

void ClearPerfCallFailures()
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    s.failures.clear();
}

unsigned PerfCallCount(PerfCall call)
{
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    return s.calls[Index(call)];
}

} // namespace platform::perf

using platform::perf::PerfCall;
using platform::perf::TheState;

ULONG PerfStartProvider(GUID* providerGuid, PERFLIBREQUEST, HANDLE* provider)
{
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    if (ULONG const injected = platform::perf::Enter(s, PerfCall::StartProvider))
        return injected;
    if (!providerGuid || !provider)
        return ERROR_INVALID_PARAMETER;
    return platform::perf::StartProvider(s, *providerGuid, provider);
}

ULONG PerfSetCounterSetInfo(HANDLE provider, PERF_COUNTERSET_INFO* counterSetInfo, ULONG templateSize)
{
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    if (ULONG const injected = platform::perf::Enter(s, PerfCall::SetCounterSetInfo))
        return injected;
    platform::perf::Provider* const p = platform::perf::FindProvider(s, provider);
    if (!p)
        return ERROR_INVALID_HANDLE;
    if (!counterSetInfo)
        return ERROR_INVALID_PARAMETER;
    return platform::perf::SetCounterSetInfo(*p, counterSetInfo, templateSize);
}

PERF_COUNTERSET_INSTANCE* PerfCreateInstance(HANDLE provider, GUID const* counterSetGuid, wchar_t const* name,
                                             ULONG id)
{
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    // Starts as the injected status, if there is one, and is replaced by the checks or
    // CreateInstance, so a single exit sets the last error. On success this function does not set
    // it.
    ULONG status = platform::perf::Enter(s, PerfCall::CreateInstance);
    PERF_COUNTERSET_INSTANCE* instance = nullptr;
    if (status == ERROR_SUCCESS) {
        platform::perf::Provider* const p = platform::perf::FindProvider(s, provider);
        if (!p)
            status = ERROR_INVALID_HANDLE;
        else if (!counterSetGuid || !name)
            status = ERROR_INVALID_PARAMETER;
        else
            instance = platform::perf::CreateInstance(*p, *counterSetGuid, name, id, status);
    }
    if (!instance)
        SetLastError(status);
    return instance;
}

ULONG PerfDeleteInstance(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance)
{
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    if (ULONG const injected = platform::perf::Enter(s, PerfCall::DeleteInstance))
        return injected;
    platform::perf::Provider* const p = platform::perf::FindProvider(s, provider);
    if (!p)
        return ERROR_INVALID_HANDLE;
    return platform::perf::DeleteInstance(*p, instance);
}

ULONG PerfStopProvider(HANDLE provider)
{
    auto& s = TheState();
    std::lock_guard lock(s.mutex);
    if (ULONG const injected = platform::perf::Enter(s, PerfCall::StopProvider))
        return injected;
    if (!platform::perf::FindProvider(s, provider))
        return ERROR_INVALID_HANDLE;
    platform::perf::StopProvider(s, provider);
    return ERROR_SUCCESS;
}

ULONG PerfSetULongCounterValue(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId, ULONG value)
{
    return platform::perf::ChangeCounter(PerfCall::SetULongCounterValue, provider, instance, counterId, value,
                                         platform::perf::Change::Set);
}

ULONG PerfIncrementULongCounterValue(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId,
                                     ULONG value)
{
    return platform::perf::ChangeCounter(PerfCall::IncrementULongCounterValue, provider, instance, counterId, value,
                                         platform::perf::Change::Increment);
}

ULONG PerfDecrementULongCounterValue(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId,
                                     ULONG value)
{
    return platform::perf::ChangeCounter(PerfCall::DecrementULongCounterValue, provider, instance, counterId, value,
                                         platform::perf::Change::Decrement);
}
