// File mappings over mmap.

#include "platform/file_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "file_object.h"
#include "host_names.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_errors.h"
#include "platform/last_error.h"
#include "platform/named_objects.h"

namespace platform::file {

namespace {

// Provides sections and their views with memfd_create, ftruncate and mmap. CreateFileMappingW and
// OpenFileMappingW wrap a descriptor in a Section and return a handle to it; MapViewOfFile checks
// the handle's rights and the section's protection, maps the range and records it in the shared
// table behind AllViews. UnmapViewOfFile and VirtualQuery work from that table alone, under its
// lock. A recorded view holds a reference to its section, so closing the mapping handle does not
// end the section while a view is still mapped.
constexpr std::uint64_t kGranularity = 64 * 1024;

// The section rights that stand for generic read, write, execute and all, in that order;
// MapGeneric reads the same table.
kernel::GenericMapping const kSectionMapping{STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                             STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                             STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, SECTION_ALL_ACCESS};

// The copy-on-write protections do not count as writable, because their writes stay in private
// pages. A file section with PAGE_WRITECOPY therefore needs no write right on the file.
bool IsWritable(DWORD protect) { return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE; }

bool IsExecutable(DWORD protect)
{
    return protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE || protect == PAGE_EXECUTE_WRITECOPY;
}

// The kernel object behind a mapping handle. Its fields are const, so threads can read them
// without a lock. Sharing ownership of the File keeps the borrowed descriptor open after the
// caller closes the file handle.
class Section final : public kernel::Object {
public:
    // With a file the descriptor is the file's; without one it is our own memory.
    Section(std::shared_ptr<File> file, int fd, std::uint64_t size, DWORD protect,
            std::shared_ptr<kernel::Object> name = nullptr)
        : m_file(std::move(file)), m_fd(fd), m_size(size), m_protect(protect), m_name(std::move(name))
    {
        // Registers the section's size with the file; the destructor takes the same size off
        // again, so the two calls must stay paired.
        if (m_file)
            m_file->AddSection(m_size);
    }
    ~Section() override
    {
        // Only a section without a file owns its descriptor. Closing a borrowed one here would
        // break the File that still uses it.
        if (m_file)
            m_file->RemoveSection(m_size);
        else
            ::close(m_fd);
    }
    kernel::GenericMapping const& Mapping() const override { return kSectionMapping; }

    int Descriptor() const { return m_fd; }
    std::uint64_t Size() const { return m_size; }
    DWORD Protect() const { return m_protect; }

private:
    std::shared_ptr<File> const m_file;
    int const m_fd;
    std::uint64_t const m_size;
    // The page protection given at creation; MapViewOfFile refuses views that ask for more.
    DWORD const m_protect;
    // A named section's name, held while the section lives.
    std::shared_ptr<kernel::Object> const m_name;
};

// One mapped range, with the reference that keeps its section alive until the range is unmapped.
struct View {
    // The length as requested, not rounded to pages; munmap needs it, and VirtualQuery does its
    // own rounding.
    std::size_t length;
    std::shared_ptr<Section> section;
};

struct Views {
    std::mutex lock;
    // Keyed by start address and guarded by lock. The ordering matters, as VirtualQuery searches
    // for the nearest start at or below an address.
    std::map<std::uintptr_t, View> byAddress;
};

Views& AllViews()
{
    // Created on first use and never destroyed, so views can still be unmapped while other static
    // objects are being torn down at exit.
    static auto* views = new Views;
    return *views;
}

// Generic rights and MAXIMUM_ALLOWED as the section's own.
void MapGeneric(DWORD& access)
{
    // MAXIMUM_ALLOWED is replaced by full access, without looking at what the caller could
    // actually get.
    if (access & MAXIMUM_ALLOWED)
        access = (access & ~MAXIMUM_ALLOWED) | SECTION_ALL_ACCESS;
    if (access & GENERIC_READ)
        access |= kSectionMapping.read;
    if (access & GENERIC_WRITE)
        access |= kSectionMapping.write;
    if (access & GENERIC_EXECUTE)
        access |= kSectionMapping.execute;
    if (access & GENERIC_ALL)
        access |= kSectionMapping.all;
    // The generic bits go last, once each has added its specific rights; GENERIC_READ alone ends
    // as the read entry of the table.
    access &= ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

HANDLE RefuseMapping(DWORD code)
{
    SetLastError(code);
    return nullptr;
}

} // namespace

} // namespace platform::file

using namespace platform::file;

HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, wchar_t const* name)
{
    // An empty name counts as no name and gives an unnamed section.
    bool const named = name && *name;
    if (named && file != INVALID_HANDLE_VALUE)
        return RefuseMapping(ERROR_NOT_SUPPORTED);
    // The page protection sits in the low byte; the section flags above it are dropped.
    DWORD const page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY && page != PAGE_EXECUTE_READ &&
        page != PAGE_EXECUTE_READWRITE && page != PAGE_EXECUTE_WRITECOPY)
        return RefuseMapping(ERROR_INVALID_PARAMETER);
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    bool const inherit = attributes && attributes->bInheritHandle;

    std::shared_ptr<Section> section;
    bool existed = false;
    if (named) {
        // Memory that has no file behind it has no natural size, so zero is refused here and in
        // the unnamed case below.
        if (size == 0)
            return RefuseMapping(ERROR_INVALID_PARAMETER);
        platform::kernel::NamedSection made =
            platform::kernel::CreateNamedSection(name, size, attributes ? attributes->lpSecurityDescriptor : nullptr);
        if (!made.holder)
            return nullptr;
        // Kept for the end, where the last error tells the caller whether the section is new.
        existed = made.existed;
        // An existing section keeps its own size and protection, as on Windows.
        section = std::make_shared<Section>(nullptr, made.fd, made.size, existed ? DWORD{PAGE_READWRITE} : page,
                                            std::move(made.holder));
    } else if (file == INVALID_HANDLE_VALUE) {
        if (size == 0)
            return RefuseMapping(ERROR_INVALID_PARAMETER);
        int const fd = ::memfd_create("velix-section", MFD_CLOEXEC);
        if (fd < 0)
            return RefuseMapping(platform::Win32FromErrno(errno));
        // A new memfd is empty, and touching mapped pages past its end would raise SIGBUS.
        // ftruncate gives it the full size, filled with zeros.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            return RefuseMapping(ERROR_NOT_ENOUGH_MEMORY);
        }
        section = std::make_shared<Section>(nullptr, fd, size, page);
    } else {
        // The file handle must allow whatever the pages will allow: PAGE_EXECUTE_READWRITE needs
        // the read, write and execute rights together.
        DWORD const needed = FILE_READ_DATA | (IsWritable(page) ? FILE_WRITE_DATA : 0) |
                             (IsExecutable(page) ? FILE_EXECUTE : 0);
        auto object = platform::kernel::ReferenceHandleAs<File>(file, needed);
        if (!object)
            return nullptr;
        struct stat st{};
        if (object->IsDirectory() || ::fstat(object->Descriptor(), &st) != 0 || !S_ISREG(st.st_mode))
            return RefuseMapping(ERROR_ACCESS_DENIED);
        auto const fileSize = static_cast<std::uint64_t>(st.st_size);
        // Zero means the whole file at its present size; a later growth of the file does not
        // enlarge the section.
        if (size == 0) {
            // Windows cannot map an empty file.
            if (fileSize == 0)
                return RefuseMapping(ERROR_FILE_INVALID);
            size = fileSize;
        } else if (size > fileSize) {
            // Only a writable section may lengthen its file. Asking for 4096 bytes of a 1000-byte
            // file grows it to 4096 with PAGE_READWRITE and fails with PAGE_READONLY.
            if (!IsWritable(page))
                return RefuseMapping(ERROR_NOT_ENOUGH_MEMORY);
            if (::ftruncate(object->Descriptor(), static_cast<off_t>(size)) != 0)
                return RefuseMapping(platform::Win32FromErrno(errno));
        }
        // Read before object is moved from, since the order in which function arguments are
        // evaluated is not fixed.
        int const fd = object->Descriptor();
        section = std::make_shared<Section>(std::move(object), fd, size, page);
    }
    HANDLE const handle = platform::kernel::InsertHandle(std::move(section), SECTION_ALL_ACCESS, inherit);
    // Set on success too, because ERROR_ALREADY_EXISTS is the only sign that an existing section
    // was opened.
    if (handle)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name)
{
    if (!name || !*name)
        return RefuseMapping(ERROR_INVALID_PARAMETER);
    DWORD access = desiredAccess;
    // Generic rights are resolved first, so the named section and the new handle are both given
    // specific rights.
    MapGeneric(access);
    platform::kernel::NamedSection opened = platform::kernel::OpenNamedSection(name, access);
    if (!opened.holder)
        return nullptr;
    auto section = std::make_shared<Section>(nullptr, opened.fd, opened.size, DWORD{PAGE_READWRITE},
                                             std::move(opened.holder));
    HANDLE const handle = platform::kernel::InsertHandle(std::move(section), access, inheritHandle != FALSE);
    if (handle)
        SetLastError(ERROR_SUCCESS);
    return handle;
}

void* MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                    SIZE_T numberOfBytesToMap)
{
    // FILE_MAP_ALL_ACCESS contains the copy bit, so it is compared as a whole value; otherwise a
    // full-access request would become a private copy.
    bool const copy = (desiredAccess & FILE_MAP_COPY) != 0 && desiredAccess != FILE_MAP_ALL_ACCESS;
    bool const write = (desiredAccess & FILE_MAP_WRITE) != 0 && !copy;
    bool const execute = (desiredAccess & FILE_MAP_EXECUTE) != 0;
    // A copy view asks for the read right only, as its writes never reach the section.
    DWORD const needed = SECTION_MAP_READ | (write ? SECTION_MAP_WRITE : 0) | (execute ? SECTION_MAP_EXECUTE : 0);
    auto section = platform::kernel::ReferenceHandleAs<Section>(fileMappingObject, needed);
    if (!section)
        return nullptr;
    // The handle's rights were checked above; this is the separate limit set by the section's own
    // page protection.
    if ((write && !IsWritable(section->Protect())) || (execute && !IsExecutable(section->Protect())))
        return RefuseMapping(ERROR_ACCESS_DENIED);
    std::uint64_t const offset = (static_cast<std::uint64_t>(fileOffsetHigh) << 32) | fileOffsetLow;
    // Offsets must be multiples of 64 KiB: 0x10000 passes and 0x1000 is refused, even where host
    // pages are 4 KiB.
    if (offset % kGranularity != 0)
        return RefuseMapping(ERROR_MAPPED_ALIGNMENT);
    // Must come before the subtractions below, which would wrap around for an offset past the end.
    if (offset >= section->Size())
        return RefuseMapping(ERROR_ACCESS_DENIED);
    // Zero maps from the offset to the end: a section of 0x18000 bytes at offset 0x10000 gives
    // 0x8000.
    std::uint64_t const length = numberOfBytesToMap ? numberOfBytesToMap : section->Size() - offset;
    if (length > section->Size() - offset)
        return RefuseMapping(ERROR_ACCESS_DENIED);

    // A copy view is writable but mapped MAP_PRIVATE, so the host copies a page on its first write
    // and the section keeps its content.
    int const protection = PROT_READ | (write || copy ? PROT_WRITE : 0) | (execute ? PROT_EXEC : 0);
    void* const address = ::mmap(nullptr, length, protection, copy ? MAP_PRIVATE : MAP_SHARED,
                                 section->Descriptor(), static_cast<off_t>(offset));
    if (address == MAP_FAILED)
        return RefuseMapping(errno == EACCES ? ERROR_ACCESS_DENIED : platform::Win32FromErrno(errno));
    Views& views = AllViews();
    std::lock_guard lock(views.lock);
    views.byAddress[reinterpret_cast<std::uintptr_t>(address)] = View{length, std::move(section)};
    return address;
}

BOOL UnmapViewOfFile(void const* baseAddress)
{
    // Declared outside the locked block, so if this was the last reference, the section is
    // destroyed after the lock is released.
    std::shared_ptr<Section> released;
    {
        Views& views = AllViews();
        // Held across both munmap and erase. Otherwise another thread could be given the freed
        // address and record its view, which the erase would then remove.
        std::lock_guard lock(views.lock);
        auto const it = views.byAddress.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        // Only the exact start address of a view is accepted; an address inside it is not found.
        if (it == views.byAddress.end())
            return Fail(ERROR_INVALID_ADDRESS);
        ::munmap(const_cast<void*>(baseAddress), it->second.length);
        released = std::move(it->second.section);
        views.byAddress.erase(it);
    }
    return TRUE;
}

SIZE_T VirtualQuery(void const* address, MEMORY_BASIC_INFORMATION* buffer, SIZE_T length)
{
    if (!buffer || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    constexpr std::uintptr_t kPage = 4096;
    auto const at = reinterpret_cast<std::uintptr_t>(address);
    Views& views = AllViews();
    std::lock_guard lock(views.lock);
    // Finds the first view that starts above the address, so the one before it is the only
    // candidate. If there is none before it, the address lies below every view.
    auto it = views.byAddress.upper_bound(at);
    if (it == views.byAddress.begin()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    --it;
    std::uintptr_t const base = it->first;
    // Rounds the length up to whole pages, since the host maps whole pages: 5000 bytes cover 8192.
    std::uintptr_t const end = base + (it->second.length + kPage - 1) / kPage * kPage;
    if (at >= end) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The region reported runs from the page holding the address to the end of the view. In a view
    // of 8192 bytes, an address 5000 bytes in gives a page 4096 bytes in and a region size of
    // 4096.
    std::uintptr_t const page = at / kPage * kPage;
    *buffer = MEMORY_BASIC_INFORMATION{reinterpret_cast<void*>(page), reinterpret_cast<void*>(base),
                                       PAGE_READWRITE, end - page, MEM_COMMIT, PAGE_READWRITE, MEM_MAPPED};
    return sizeof(MEMORY_BASIC_INFORMATION);
}
