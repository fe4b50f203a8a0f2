/*
 * Keeps named events, mutexes, semaphores and sections in shared memory, so that several processes
 * can use the same object by name. Create and Open both go through Get, which normalizes the name,
 * hashes it into a shared-memory key and then reuses this process's cached object, makes a new
 * record or attaches to an existing one. The record counts its holders by process, and the last to
 * leave unlinks it unless it is permanent. Changes that can release a waiter bump a futex word
 * under the record's robust lock. SignalledFor and Acquire do not take that lock themselves, so it
 * must be held around them.
 */
#include "shared_object.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "futex.h"
#include "objects.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/named_objects.h"
#include "platform/object_security.h"
#include "platform/threads.h"
#include "thread_object.h"

namespace platform::kernel {

namespace {

constexpr std::uint32_t kMagic = 0x4A424F4B; // "KOBJ"
// Has to change together with the layout of SharedRecord: AttachRecord refuses a record of another
// version instead of misreading its fields.
constexpr std::uint32_t kVersion = 3;
// The longest security descriptor an object keeps.
constexpr std::size_t kMaxDescriptor = 1024;
// Counts processes, not handles. With 64 live processes in the record, the next one to attach
// fails with ERROR_NOT_ENOUGH_MEMORY.
constexpr std::size_t kMaxProcesses = 64;
// Object names are limited to MAX_PATH characters.
constexpr std::size_t kMaxName = 260;
// How long an opener waits for a creator that is still filling the record in.
constexpr std::int64_t kInitWaitNs = 2'000'000'000;

// Sections' rights (the file calls name them).
GenericMapping const kSectionMapping{STANDARD_RIGHTS_READ | 0x0001 | 0x0004, STANDARD_RIGHTS_WRITE | 0x0002,
                                     STANDARD_RIGHTS_EXECUTE | 0x0008, 0x000F001F};

// Normalize copies each wchar_t into one char32_t, and the record stores those units as they are.
static_assert(sizeof(wchar_t) == 4, "object names are kept as UTF-32");

// One process that holds the object. A pid of 0 marks a free slot, holders counts that process's
// SharedObject instances, and the start time tells the process from a later one with the same pid.
struct ProcessSlot {
    std::int32_t pid;
    std::uint32_t holders;
    std::uint64_t startTime;
};

} // namespace

// Each process maps this at an address of its own, so it must hold no pointers. The state fields
// change under lock; ready, creatorPid and sequence are atomic because they are read without it.
struct SharedRecord {
    std::atomic<std::uint32_t> ready;
    std::uint32_t version;
    // Set after creatorStart: an opener reads the start time only once it
    // sees the pid.
    std::atomic<std::int32_t> creatorPid;
    std::uint64_t creatorStart;
    std::uint32_t kind;
    // Set under lock before the name is unlinked. An opener that had already mapped the record
    // sees it and starts over instead of joining an object that no name leads to.
    std::uint32_t deleted;
    // Stays without holders until the machine restarts.
    std::uint32_t permanent;
    pthread_mutex_t lock;
    // Held by the thread that owns a named mutex, so its death is noticed.
    pthread_mutex_t own;
    // The futex word of the object: Changed increments it and wakes its sleepers.
    std::atomic<std::uint32_t> sequence;
    // Event.
    std::uint32_t manualReset;
    std::uint32_t signalled;
    // Counts pulses. A wait remembers the value it started with, so a pulse is noticed even though
    // it leaves signalled at 0.
    std::uint32_t pulseGeneration;
    // Cleared by each pulse and set by the first auto-reset waiter that gets through on it, which
    // shuts out the others.
    std::uint32_t pulseTaken;
    // Mutex.
    std::int32_t ownerPid;
    std::uint32_t ownerTid;
    std::uint64_t ownerNonce;
    std::uint32_t recursion;
    std::uint32_t abandoned;
    // Semaphore.
    std::int32_t count;
    std::int32_t maximum;
    // Section: its memory is the shared-memory object of the key and "-s".
    std::uint64_t sectionSize;
    // Stays 0 when no descriptor is kept, and CheckAccess then has nothing to check against.
    std::uint32_t descriptorSize;
    unsigned char descriptor[kMaxDescriptor];
    ProcessSlot processes[kMaxProcesses];
    std::uint32_t nameLength;
    std::uint32_t name[kMaxName];
};

namespace {

// ----- names

struct Name {
    std::u32string text;
    DWORD error = ERROR_SUCCESS;
};

// Folds only the ASCII letters of text, so prefix must be given in lower case.
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        wchar_t c = text[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// One machine has one session, so the global and the session namespace are
// the same place, as they are for services. A name that starts with a
// backslash lies in the root of the object namespace ("\Name", which only
// the native calls reach), apart from the named-object directory.
Name Normalize(std::wstring_view name)
{
    bool const root = !name.empty() && name.front() == L'\\';
    if (root)
        name.remove_prefix(1);
    // At most one prefix is removed: "Global\Foo" becomes "Foo", while "Global\Local\Foo" leaves
    // "Local\Foo", whose backslash then gives ERROR_PATH_NOT_FOUND.
    for (std::wstring_view prefix : {std::wstring_view(L"global\\"), std::wstring_view(L"local\\")}) {
        if (!root && StartsWithNoCase(name, prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    Name result;
    if (name.empty())
        result.error = ERROR_INVALID_NAME;
    else if (name.find(L'\\') != std::wstring_view::npos)
        result.error = ERROR_PATH_NOT_FOUND;
    else if (name.size() > kMaxName)
        result.error = ERROR_FILENAME_EXCED_RANGE;
    else
        result.text.assign(name.begin(), name.end());
    // The backslash goes back in front after the checks, so "\Foo" and "Foo" get different keys.
    // No other accepted name contains one, so the two kinds cannot be confused.
    if (root && result.error == ERROR_SUCCESS)
        result.text.insert(result.text.begin(), U'\\');
    return result;
}

// The caller passes the starting value, which lets ShmName derive two different hashes from the
// same bytes.
std::uint64_t Fnv1a(void const* data, std::size_t size, std::uint64_t hash)
{
    auto const* bytes = static_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Each machine root is a machine of its own, with its own object namespace.
std::uint64_t MachineKey()
{
    std::string const root = platform::MachineRoot();
    return Fnv1a(root.data(), root.size(), 0xCBF29CE484222325ull);
}

std::string SectionMemoryName(std::string const& key) { return key + "-s"; }

// The memory of a new section, exactly its size; a stale one of a creator
// that died is replaced.
bool MakeSectionMemory(std::string const& key, std::uint64_t size)
{
    std::string const name = SectionMemoryName(key);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int const fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt == 0) {
                shm_unlink(name.c_str());
                continue;
            }
            return false;
        }
        // The mode given to shm_open is cut down by the umask, so it is set again here for
        // processes of other accounts.
        fchmod(fd, 0666);
        bool const sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
        // close and shm_unlink may overwrite errno, and Get reports the error of the failed
        // ftruncate from it.
        int const error = errno;
        close(fd);
        if (!sized) {
            shm_unlink(name.c_str());
            errno = error;
        }
        return sized;
    }
    return false;
}

std::string ShmName(std::u32string const& name)
{
    std::size_t const bytes = name.size() * sizeof(char32_t);
    std::uint64_t const h1 = Fnv1a(name.data(), bytes, 0xCBF29CE484222325ull);
    // The second hash starts from another value mixed with the first, so the name contributes 128
    // bits to the key. AttachRecord still compares the full name, in case two names share a key.
    std::uint64_t const h2 = Fnv1a(name.data(), bytes, 0x84222325CBF29CE4ull ^ h1);
    // The result takes 10 characters of prefix, 16 for the machine, a dash and 32 for the name: 59
    // and the terminator, which fits.
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "/velix-ko-%016llx-%016llx%016llx",
                  static_cast<unsigned long long>(MachineKey()), static_cast<unsigned long long>(h1),
                  static_cast<unsigned long long>(h2));
    return buffer;
}

// ----- processes

struct ProcessState {
    bool exists = false;
    char state = '?';
    std::uint64_t startTime = 0;
};

// Reads the state and start time from /proc. When the file cannot be opened or read, or has no
// ')', exists stays false and callers treat the process as gone.
ProcessState ReadProcess(pid_t pid)
{
    ProcessState result;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int const fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return result;
    char text[1024];
    ssize_t const n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return result;
    text[n] = '\0';
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    char const* p = std::strrchr(text, ')');
    if (!p)
        return result;
    ++p;
    result.exists = true;
    // Field 3 is the state, field 22 the start time.
    for (int field = 3; field <= 22 && *p; ++field) {
        while (*p == ' ')
            ++p;
        if (field == 3)
            result.state = *p;
        if (field == 22)
            result.startTime = std::strtoull(p, nullptr, 10);
        while (*p && *p != ' ')
            ++p;
    }
    return result;
}

std::uint64_t SelfStartTime() { return ReadProcess(getpid()).startTime; }

// A zombie still has its /proc entry but counts as dead here. A different start time means that
// the pid now belongs to another process.
bool IsAlive(std::int32_t pid, std::uint64_t startTime)
{
    ProcessState const s = ReadProcess(pid);
    return s.exists && s.state != 'Z' && s.state != 'X' && s.startTime == startTime;
}

// Frees the slots of processes that ended without running their destructors. Call it with the
// record lock held and before AnyHolder, which takes every used slot for a live holder.
void PruneDead(SharedRecord& r)
{
    std::int32_t const self = getpid();
    for (auto& slot : r.processes) {
        if (slot.pid != 0 && slot.pid != self && !IsAlive(slot.pid, slot.startTime))
            slot = ProcessSlot{};
    }
}

bool AnyHolder(SharedRecord const& r)
{
    for (auto const& slot : r.processes) {
        if (slot.pid != 0)
            return true;
    }
    return false;
}

// Looks through all slots before taking a free one, since this process's own slot may lie behind
// one that was freed earlier. Returns false when the table is full.
bool AddSelf(SharedRecord& r)
{
    std::int32_t const self = getpid();
    std::uint64_t const start = SelfStartTime();
    ProcessSlot* free = nullptr;
    for (auto& slot : r.processes) {
        if (slot.pid == self && slot.startTime == start) {
            ++slot.holders;
            return true;
        }
        if (slot.pid == 0 && !free)
            free = &slot;
    }
    if (!free)
        return false;
    *free = ProcessSlot{self, 1, start};
    return true;
}

// Undoes one AddSelf. The slot is freed when the count reaches 0, so other SharedObject instances
// of this process keep theirs.
void RemoveSelf(SharedRecord& r)
{
    std::int32_t const self = getpid();
    for (auto& slot : r.processes) {
        if (slot.pid == self) {
            if (--slot.holders == 0)
                slot = ProcessSlot{};
            return;
        }
    }
}

// ----- the record

void LockRobust(pthread_mutex_t* m)
{
    // A process died inside a short update: the state stays as it left it.
    if (pthread_mutex_lock(m) == EOWNERDEAD)
        pthread_mutex_consistent(m);
}

// Process-shared, because the mutex lies in memory that several processes map, and robust, so that
// the death of its owner is reported as EOWNERDEAD instead of blocking the next locker forever.
void InitMutex(pthread_mutex_t* m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

SharedRecord* MapRecord(int fd)
{
    void* const p = mmap(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<SharedRecord*>(p);
}

void Unmap(SharedRecord* r) { munmap(r, sizeof(SharedRecord)); }

void SleepBriefly()
{
    timespec const t{0, 100000};
    nanosleep(&t, nullptr);
}

// Missing lets a creator try to make the object, Retry means that the name is worth opening again,
// and Failed comes with the last error already set.
enum class Attach { Attached, Missing, Retry, Failed };

// Holds weak references, so the cache by itself keeps no object alive. Openers of the same key in
// this process share one SharedObject while it lives.
struct Cache {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<SharedObject>> objects;
};

Cache& Objects()
{
    // Not freed, so that a SharedObject destroyed late during process exit still finds the cache
    // and its lock.
    static auto* cache = new Cache;
    return *cache;
}

// Maps an existing record and counts this process in. Missing when there is
// none (or only one whose holders all died); Retry when it went away meanwhile.
Attach AttachRecord(std::string const& key, SharedObject::Kind kind, std::u32string const& name, SharedRecord*& out)
{
    int const fd = shm_open(key.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            return Attach::Missing;
        platform::SetLastErrorFromErrno(errno);
        return Attach::Failed;
    }
    // One deadline covers both waits below, for the size and for ready.
    std::int64_t const giveUp = MonotonicNow() + kInitWaitNs;
    struct stat st{};
    // The creator opens the name before it sizes the memory, so a size of 0 may be seen for a
    // moment. Touching a mapping beyond the end of the object would raise SIGBUS.
    while (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) < sizeof(SharedRecord) &&
           MonotonicNow() < giveUp)
        SleepBriefly();
    if (static_cast<std::size_t>(st.st_size) < sizeof(SharedRecord)) {
        close(fd);
        // A creator that died before sizing the record.
        shm_unlink(key.c_str());
        return Attach::Retry;
    }
    SharedRecord* const r = MapRecord(fd);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (!r) {
        platform::SetLastErrorFromErrno(errno);
        return Attach::Failed;
    }
    // The acquire pairs with the release store in Get, so the fields filled in before it are
    // visible once kMagic is seen. While creatorPid is 0 the creator is still unknown, and only
    // the deadline ends the wait.
    while (r->ready.load(std::memory_order_acquire) != kMagic) {
        std::int32_t const creator = r->creatorPid.load(std::memory_order_acquire);
        bool const creatorGone = creator != 0 && !IsAlive(creator, r->creatorStart);
        if (creatorGone || MonotonicNow() >= giveUp) {
            Unmap(r);
            shm_unlink(key.c_str());
            return Attach::Retry;
        }
        SleepBriefly();
    }
    LockRobust(&r->lock);
    // Leaves with the record unlocked and unmapped. Retry and Missing pass ERROR_SUCCESS, which
    // keeps the last error as it was.
    auto fail = [&](Attach result, DWORD error) {
        pthread_mutex_unlock(&r->lock);
        Unmap(r);
        if (error != ERROR_SUCCESS)
            SetLastError(error);
        return result;
    };
    // The last holder removed the object between the shm_open above and this lock. The name now
    // leads to a newer record or to none.
    if (r->deleted)
        return fail(Attach::Retry, ERROR_SUCCESS);
    if (r->version != kVersion || r->nameLength != name.size() ||
        std::memcmp(r->name, name.data(), name.size() * sizeof(char32_t)) != 0)
        return fail(Attach::Failed, ERROR_INVALID_HANDLE);
    PruneDead(*r);
    if (!AnyHolder(*r) && !r->permanent) {
        // Every process that held it died: the object is gone.
        r->deleted = 1;
        shm_unlink(key.c_str());
        return fail(Attach::Missing, ERROR_SUCCESS);
    }
    // Compared after the check for dead holders, so the remains of an object of another kind do
    // not stop a creator from using the name.
    if (r->kind != static_cast<std::uint32_t>(kind))
        return fail(Attach::Failed, ERROR_INVALID_HANDLE);
    if (!AddSelf(*r))
        return fail(Attach::Failed, ERROR_NOT_ENOUGH_MEMORY);
    pthread_mutex_unlock(&r->lock);
    out = r;
    return Attach::Attached;
}

// Makes a new record in a freshly created shared-memory object.
SharedRecord* MakeRecord(int fd, SharedObject::Kind kind, SharedObject::Params const& p, std::u32string const& name)
{
    // Other accounts of the machine open these too; descriptors are ignored.
    fchmod(fd, 0666);
    if (ftruncate(fd, sizeof(SharedRecord)) != 0)
        return nullptr;
    SharedRecord* const r = MapRecord(fd);
    if (!r)
        return nullptr;
    // Value-initialization leaves ready at 0, so openers keep waiting until Get publishes the
    // record.
    new (r) SharedRecord{};
    // The creator's identity whole or not at all: an opener that saw the pid
    // before the start time would take the live creator for a dead one and
    // unlink the name from under it.
    r->creatorStart = SelfStartTime();
    r->creatorPid.store(getpid(), std::memory_order_release);
    r->version = kVersion;
    r->kind = static_cast<std::uint32_t>(kind);
    InitMutex(&r->lock);
    InitMutex(&r->own);
    r->manualReset = p.manualReset;
    r->signalled = p.initialState;
    r->permanent = p.permanent;
    r->count = p.initialCount;
    r->maximum = p.maximumCount;
    r->sectionSize = p.sectionSize;
    if (ObjectSecurity const* security = GetObjectSecurity(); security && p.descriptor) {
        std::size_t const length = security->length(p.descriptor);
        if (length > 0 && length <= kMaxDescriptor) {
            std::memcpy(r->descriptor, p.descriptor, length);
            r->descriptorSize = static_cast<std::uint32_t>(length);
        }
    }
    r->nameLength = static_cast<std::uint32_t>(name.size());
    std::memcpy(r->name, name.data(), name.size() * sizeof(char32_t));
    AddSelf(*r);
    if (kind == SharedObject::Kind::Mutex && p.initialOwner) {
        // Held for as long as the mutex is owned: CheckOwnerAlive probes it, and the system marks
        // it when this thread dies. It must be locked by the owning thread itself.
        pthread_mutex_lock(&r->own);
        r->ownerPid = getpid();
        r->ownerTid = GetCurrentThreadId();
        r->ownerNonce = CurrentThread().Nonce();
        r->recursion = 1;
    }
    return r;
}

// The machine root's list of permanent objects, one shared-memory name a
// line, which the restart drops.
std::string PermanentListPath() { return platform::MachineRoot() + "/permanent_objects"; }

void RecordPermanent(std::string const& key)
{
    int const fd = open(PermanentListPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string const line = key + "\n";
    // The file lock keeps this append from falling between the reading and the truncation in
    // DropPermanentObjects, which would lose the key.
    if (flock(fd, LOCK_EX) == 0 && write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        SetLastError(ERROR_WRITE_FAULT);
    close(fd);
}

// The common path of Create and Open; a null create means open only. On failure it returns null
// with the last error set. The cache lock is held throughout, so two threads of this process
// cannot build separate objects for the same key.
std::shared_ptr<SharedObject> Get(SharedObject::Kind kind, std::wstring_view text, SharedObject::Params const* create,
                                  bool& existed)
{
    Name const name = Normalize(text);
    if (name.error != ERROR_SUCCESS) {
        SetLastError(name.error);
        return nullptr;
    }
    std::string const key = ShmName(name.text);
    // Declared before the lock guard and so destroyed after it. If this turns out to be the last
    // reference on an early return, the destructor takes the cache lock itself and would deadlock
    // inside the guard.
    std::shared_ptr<SharedObject> object;
    Cache& cache = Objects();
    std::lock_guard lock(cache.lock);
    // An entry may have expired while its destructor has not yet erased it. lock() then gives null
    // and the name is looked up in shared memory.
    if (auto it = cache.objects.find(key); it != cache.objects.end() && (object = it->second.lock())) {
        if (object->GetKind() != kind) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        existed = true;
        return object;
    }
    // Creating and attaching can each lose a race with another process, so they alternate: EEXIST
    // leads to an attach, and Missing or Retry back to another round.
    for (int attempt = 0; attempt < 100 && !object; ++attempt) {
        if (create) {
            // O_EXCL picks exactly one creator among competing processes; the others get EEXIST
            // and attach.
            int const fd = shm_open(key.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                SharedRecord* r = MakeRecord(fd, kind, *create, name.text);
                if (r && kind == SharedObject::Kind::Section && !MakeSectionMemory(key, create->sectionSize)) {
                    Unmap(r);
                    r = nullptr;
                }
                // Kept before close and shm_unlink can change it.
                int const error = errno;
                close(fd);
                if (!r) {
                    shm_unlink(key.c_str());
                    platform::SetLastErrorFromErrno(error);
                    return nullptr;
                }
                if (create->permanent)
                    RecordPermanent(key);
                object = std::make_shared<SharedObject>(key, r, kind);
                // Nonzero here only for a mutex created with an initial owner. The thread's list
                // keeps the object, and with it the mapping that contains the locked own mutex,
                // until the mutex is released.
                if (r->recursion != 0)
                    CurrentThread().ownedShared.push_back(object);
                // Comes last: from here on openers may use the record, so the section memory and
                // the initial ownership must already be in place.
                r->ready.store(kMagic, std::memory_order_release);
                existed = false;
                break;
            }
            if (errno != EEXIST) {
                platform::SetLastErrorFromErrno(errno);
                return nullptr;
            }
        }
        SharedRecord* r = nullptr;
        switch (AttachRecord(key, kind, name.text, r)) {
        case Attach::Attached:
            if (create && create->permanent) {
                LockRobust(&r->lock);
                // Creating an existing object as permanent makes it permanent from now on. The old
                // flag, read under the lock, keeps a key from being listed again by each later
                // creator.
                bool const already = r->permanent != 0;
                r->permanent = 1;
                pthread_mutex_unlock(&r->lock);
                if (!already)
                    RecordPermanent(key);
            }
            object = std::make_shared<SharedObject>(key, r, kind);
            existed = true;
            break;
        case Attach::Missing:
            if (!create) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            // The name is free again, so the next round tries to create it.
            break;
        case Attach::Retry: break;
        case Attach::Failed: return nullptr;
        }
    }
    if (!object) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    cache.objects[key] = object;
    return object;
}

} // namespace

// Unlinks the shared memory named in the list and empties the list. Returns how many names were
// really removed; one that is already gone is not counted. Processes that still map such a record
// keep their mapping.
std::size_t DropPermanentObjects()
{
    int const fd = open(PermanentListPath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t dropped = 0;
    if (flock(fd, LOCK_EX) == 0) {
        std::string text;
        char chunk[4096];
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // Takes complete lines only: a last line without its newline is not used.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string const key = text.substr(start, end - start);
            // The prefix restricts the unlinking to names of the form ShmName makes.
            if (key.rfind("/velix-ko-", 0) == 0 && shm_unlink(key.c_str()) == 0)
                ++dropped;
        }
        // Done while the file lock is still held, so a key that RecordPermanent is waiting to
        // append lands in the emptied file.
        if (ftruncate(fd, 0) != 0)
            SetLastError(ERROR_WRITE_FAULT);
    }
    close(fd);
    return dropped;
}

// Returns an empty string for a name that Normalize rejects, without setting the last error.
std::string NamedObjectShmName(std::wstring_view name)
{
    Name const normal = Normalize(name);
    return normal.error == ERROR_SUCCESS ? ShmName(normal.text) : std::string();
}

namespace {

// Only the pointer is stored, so the object behind it must outlive its use here.
std::atomic<ObjectSecurity const*> g_objectSecurity{nullptr};

} // namespace

void SetObjectSecurity(ObjectSecurity const* security) { g_objectSecurity.store(security); }

ObjectSecurity const* GetObjectSecurity() { return g_objectSecurity.load(); }

NamedSection CreateNamedSection(std::wstring_view name, std::uint64_t size, void const* descriptor)
{
    NamedSection result;
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return result;
    }
    SharedObject::Params params;
    params.sectionSize = size;
    params.descriptor = descriptor;
    auto object = SharedObject::Create(SharedObject::Kind::Section, name, params, result.existed);
    if (!object)
        return result;
    // An existing section must grant its full rights to the caller. A section made just now is not
    // checked against its own descriptor.
    if (result.existed) {
        if (DWORD const error = object->CheckAccess(kSectionMapping.all)) {
            SetLastError(error);
            return result;
        }
    }
    // The size comes from the record, not from the request: asking for 4096 bytes of an existing
    // section of 8192 reports 8192.
    result.fd = object->OpenSectionMemory(result.size);
    // The holder keeps this process counted in the record. Without it the object would be
    // destroyed on return, and a section with no other holder would lose its name.
    if (result.fd >= 0)
        result.holder = std::move(object);
    return result;
}

NamedSection OpenNamedSection(std::wstring_view name, DWORD access)
{
    NamedSection result;
    auto object = SharedObject::Open(SharedObject::Kind::Section, name);
    if (!object)
        return result;
    if (DWORD const error = object->CheckAccess(access)) {
        SetLastError(error);
        return result;
    }
    result.existed = true;
    result.fd = object->OpenSectionMemory(result.size);
    if (result.fd >= 0)
        result.holder = std::move(object);
    return result;
}

std::string NamedSectionShmName(std::wstring_view name)
{
    std::string const key = NamedObjectShmName(name);
    return key.empty() ? key : SectionMemoryName(key);
}

std::shared_ptr<SharedObject> SharedObject::Create(Kind kind, std::wstring_view name, Params const& params,
                                                   bool& existed)
{
    return Get(kind, name, &params, existed);
}

std::shared_ptr<SharedObject> SharedObject::Open(Kind kind, std::wstring_view name)
{
    bool existed = false;
    return Get(kind, name, nullptr, existed);
}

SharedObject::SharedObject(std::string key, SharedRecord* record, Kind kind)
    : m_key(std::move(key)), m_record(record), m_kind(kind)
{
}

SharedObject::~SharedObject()
{
    {
        Cache& cache = Objects();
        std::lock_guard lock(cache.lock);
        auto it = cache.objects.find(m_key);
        // Get may have stored a new object under this key since the last reference went away. Only
        // an expired entry is erased, so the new one stays.
        if (it != cache.objects.end() && it->second.expired())
            cache.objects.erase(it);
    }
    SharedRecord& r = *m_record;
    LockRobust(&r.lock);
    // If Get attached anew before this point, the slot counts 2 holders; this leaves 1, and the
    // record survives for the new object.
    RemoveSelf(r);
    PruneDead(r);
    if (!AnyHolder(r) && !r.permanent) {
        r.deleted = 1;
        // The memory before the record: once the record's name is gone a new
        // section of this name may be made at once, and its memory has the
        // same name.
        if (m_kind == Kind::Section)
            shm_unlink(SectionMemoryName(m_key).c_str());
        shm_unlink(m_key.c_str());
    }
    pthread_mutex_unlock(&r.lock);
    Unmap(m_record);
}

GenericMapping const& SharedObject::Mapping() const
{
    switch (m_kind) {
    case Kind::Event: return kEventMapping;
    case Kind::Mutex: return kMutexMapping;
    case Kind::Semaphore: break;
    case Kind::Section: return kSectionMapping;
    }
    return kSemaphoreMapping;
}

// Returns ERROR_SUCCESS or the error from the security check. The descriptor is written before the
// record is published and not changed here afterwards, so it is read without the lock.
DWORD SharedObject::CheckAccess(DWORD access) const
{
    ObjectSecurity const* const security = GetObjectSecurity();
    std::uint32_t const size = m_record->descriptorSize;
    if (!security || size == 0 || size > kMaxDescriptor || access == 0)
        return ERROR_SUCCESS;
    return security->check(m_record->descriptor, size, access, Mapping());
}

// Opens a new descriptor on each call, which the caller has to close. On failure the result is
// negative and the last error is set, while size is filled in either way.
int SharedObject::OpenSectionMemory(std::uint64_t& size)
{
    size = m_record->sectionSize;
    int const fd = shm_open(SectionMemoryName(m_key).c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        platform::SetLastErrorFromErrno(errno);
    return fd;
}

void SharedObject::Lock() { LockRobust(&m_record->lock); }

void SharedObject::Unlock() { pthread_mutex_unlock(&m_record->lock); }

std::uint32_t SharedObject::Sequence() const { return m_record->sequence.load(std::memory_order_acquire); }

std::atomic<std::uint32_t>& SharedObject::SequenceWord() { return m_record->sequence; }

// Call with the record lock held, after changing the state. The increment comes before the wake,
// so a thread about to sleep on the old value finds it changed and does not miss the event.
void SharedObject::Changed()
{
    m_record->sequence.fetch_add(1, std::memory_order_acq_rel);
    FutexWakeAll(m_record->sequence, true);
}

// Thread, process and nonce must all match, and a recursion of 0 means that nobody owns the mutex.
bool SharedObject::IsSelfOwner() const
{
    SharedRecord const& r = *m_record;
    return r.recursion != 0 && r.ownerTid == GetCurrentThreadId() && r.ownerPid == getpid() &&
           r.ownerNonce == CurrentThread().Nonce();
}

// Detects an owner that went away without releasing, and turns the mutex into a free, abandoned
// one. Needs the record lock, since it rewrites the owner fields.
void SharedObject::CheckOwnerAlive()
{
    SharedRecord& r = *m_record;
    if (r.recursion == 0 || IsSelfOwner())
        return;
    // A living owner keeps own locked, so EBUSY means that there is nothing to clean up.
    int const rc = pthread_mutex_trylock(&r.own);
    if (rc == EBUSY)
        return;
    // The owning thread died holding the mutex (EOWNERDEAD), or left without
    // giving it back: whoever takes it next gets it abandoned.
    if (rc == EOWNERDEAD)
        pthread_mutex_consistent(&r.own);
    // This was only a probe: own is given back so that the waiter that wins the mutex can lock it
    // in Acquire.
    if (rc == 0 || rc == EOWNERDEAD)
        pthread_mutex_unlock(&r.own);
    r.ownerPid = 0;
    r.ownerTid = 0;
    r.ownerNonce = 0;
    r.recursion = 0;
    r.abandoned = 1;
    Changed();
}

bool SharedObject::OwnedByOtherProcess() const
{
    return m_kind == Kind::Mutex && m_record->recursion != 0 && m_record->ownerPid != getpid();
}

// Tells whether the wait could end now, without consuming anything; Acquire does that. For a mutex
// it may first clear away a dead owner.
bool SharedObject::SignalledFor(WaitState& state)
{
    SharedRecord& r = *m_record;
    switch (m_kind) {
    case Kind::Event:
        // The first look fixes the starting point. A wait that starts at generation 5 ignores
        // earlier pulses and is released once Pulse makes it 6.
        if (!state.started) {
            state.started = true;
            state.pulseGeneration = r.pulseGeneration;
        }
        if (r.signalled)
            return true;
        // A pulse since this wait began releases it: every such waiter of a
        // manual-reset event, one of an auto-reset event.
        return state.pulseGeneration != r.pulseGeneration && (r.manualReset || !r.pulseTaken);
    case Kind::Mutex:
        CheckOwnerAlive();
        return r.recursion == 0 || IsSelfOwner();
    case Kind::Semaphore: return r.count > 0;
    case Kind::Section: return false;
    }
    return false;
}

// Consumes what SignalledFor just reported, so both belong under one hold of the record lock.
// Returns true only for a mutex that its previous owner abandoned.
bool SharedObject::Acquire(WaitState&)
{
    SharedRecord& r = *m_record;
    switch (m_kind) {
    case Kind::Event:
        if (r.manualReset)
            return false;
        // A stored signal is used up first. Without one this waiter came through on a pulse, and
        // marking it taken keeps the other waiters asleep.
        if (r.signalled)
            r.signalled = 0;
        else
            r.pulseTaken = 1;
        return false;
    case Kind::Mutex: {
        // Repeated acquisition only raises the count; own is not recursive and stays locked from
        // the first time.
        if (IsSelfOwner()) {
            ++r.recursion;
            return false;
        }
        int const rc = pthread_mutex_trylock(&r.own);
        // Without this call, unlocking own later would leave it permanently unusable.
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&r.own);
        r.ownerPid = getpid();
        r.ownerTid = GetCurrentThreadId();
        r.ownerNonce = CurrentThread().Nonce();
        r.recursion = 1;
        // Reported once: the first new owner learns of it and the flag is cleared for the next.
        bool const abandoned = r.abandoned != 0;
        r.abandoned = 0;
        CurrentThread().ownedShared.push_back(shared_from_this());
        return abandoned;
    }
    // Relies on SignalledFor having seen a count above 0; there is no check here.
    case Kind::Semaphore: --r.count; return false;
    case Kind::Section: return false;
    }
    return false;
}

// Wakes all sleepers even for an auto-reset event. They look again under the lock, and the first
// to acquire clears the signal for the rest.
bool SharedObject::Set()
{
    Lock();
    m_record->signalled = 1;
    Changed();
    Unlock();
    return true;
}

// Does not call Changed, because clearing the signal cannot release a waiter.
bool SharedObject::Reset()
{
    Lock();
    m_record->signalled = 0;
    Unlock();
    return true;
}

// Releases only waits that have already looked at the event. The signal itself ends up cleared, so
// a wait that starts later sees nothing.
bool SharedObject::Pulse()
{
    Lock();
    m_record->signalled = 0;
    ++m_record->pulseGeneration;
    m_record->pulseTaken = 0;
    Changed();
    Unlock();
    return true;
}

bool SharedObject::ReleaseMutex()
{
    std::shared_ptr<SharedObject> released;
    Lock();
    if (!IsSelfOwner()) {
        Unlock();
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    SharedRecord& r = *m_record;
    // A mutex taken three times by its owner needs three releases; the first two only lower the
    // count.
    if (--r.recursion == 0) {
        r.ownerPid = 0;
        r.ownerTid = 0;
        r.ownerNonce = 0;
        // Runs on the thread that locked own, as IsSelfOwner established. The record lock is still
        // held, so nobody can see the owner fields and own out of step.
        pthread_mutex_unlock(&r.own);
        Changed();
        auto& owned = CurrentThread().ownedShared;
        for (auto it = owned.begin(); it != owned.end(); ++it) {
            if (it->get() == this) {
                released = std::move(*it);
                owned.erase(it);
                break;
            }
        }
    }
    Unlock();
    // released may be the last reference: it goes after the record lock.
    return true;
}

bool SharedObject::ReleaseSemaphore(LONG count, LONG* previous)
{
    Lock();
    SharedRecord& r = *m_record;
    // Subtracting avoids the overflow that r.count + count could give. With a maximum of 10 and a
    // count of 8, releasing 2 succeeds; releasing 3 fails and changes neither the count nor
    // *previous.
    if (count > r.maximum - r.count) {
        Unlock();
        SetLastError(ERROR_TOO_MANY_POSTS);
        return false;
    }
    if (previous)
        *previous = r.count;
    r.count += count;
    Changed();
    Unlock();
    return true;
}

// Must run on the exiting thread itself, because ownership is tested against the current thread
// and own can only be unlocked by its locker. Gives up all recursion levels at once, marks the
// mutex abandoned for the next owner and leaves the thread's ownedShared list to the caller. Does
// nothing when the thread is not the owner.
void SharedObject::AbandonByExitingThread()
{
    Lock();
    if (IsSelfOwner()) {
        SharedRecord& r = *m_record;
        r.ownerPid = 0;
        r.ownerTid = 0;
        r.ownerNonce = 0;
        r.recursion = 0;
        r.abandoned = 1;
        pthread_mutex_unlock(&r.own);
        Changed();
    }
    Unlock();
}

} // namespace platform::kernel
