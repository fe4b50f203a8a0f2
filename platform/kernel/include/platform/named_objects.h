#pragma once
// Where named kernel objects live on this machine.
//
// A named event, mutex, semaphore or section is one POSIX shared-memory object;
// a section's memory is a second one, named by NamedSectionShmName, of
// exactly the section's size. "Global\"
// and "Local\" prefixes and plain names are one namespace (the machine has one
// session); names are case-sensitive and at most MAX_PATH characters, and a
// backslash after the prefix fails with ERROR_PATH_NOT_FOUND. Each machine root
// (platform::MachineRoot) has a namespace of its own.
//
// The shared-memory name is unlinked when the last handle in the last process
// that holds the object closes. A process that dies without closing is
// forgotten by the next open or close, so a name whose holders all died no
// longer exists. Waiting on a named object works in every wait call; a wait-all
// over named objects takes them atomically with the unnamed ones, but a
// PulseEvent on an unnamed event is not seen by such a mixed wait-all.
// A waiter on a named mutex held by another process looks every 10 ms whether
// the owner still lives.
//
// Limits: at most 64 processes hold one name at a time; the shared memory is
// readable and writable by every host account, but the calls keep the
// security descriptor given at creation and check opens against it
// (platform/object_security.h);
// a child made by fork without exec shares its parent's open objects but is
// not counted as a holder of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::kernel {

// Forgets every permanent object of the current machine root (the machine
// restarts); the count of names dropped.
std::size_t DropPermanentObjects();

// The shm_open name behind an object name under the current machine root, or ""
// when the name is not valid.
std::string NamedObjectShmName(std::wstring_view name);

// The shm_open name of a named section's memory, or "" for a name not valid.
std::string NamedSectionShmName(std::wstring_view name);

class Object;

// A named section as the file calls hand it out: holder keeps the name
// alive, fd is a new descriptor of its memory (the caller closes it).
struct NamedSection {
    std::shared_ptr<Object> holder;
    int fd = -1;
    std::uint64_t size = 0;
    bool existed = false;
};

// Creates a section of exactly size bytes, or opens the one of that name
// (existed, its own size). Without holder the last error tells why: another
// kind of object holds the name (ERROR_INVALID_HANDLE), a size of 0
// (ERROR_INVALID_PARAMETER), a bad name.
// The descriptor (self-relative, or null) is kept with a new section; one
// that exists is opened only when it grants the caller all access.
NamedSection CreateNamedSection(std::wstring_view name, std::uint64_t size, void const* descriptor = nullptr);
// ERROR_FILE_NOT_FOUND when there is none; ERROR_ACCESS_DENIED when its
// descriptor does not grant the access (specific section rights).
NamedSection OpenNamedSection(std::wstring_view name, DWORD access);

} // namespace platform::kernel
