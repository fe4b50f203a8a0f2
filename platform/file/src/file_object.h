#pragma once
// The kernel object behind a file handle.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/io_object.h"

namespace platform::file {

extern kernel::GenericMapping const kFileMapping;

class File final : public IoObject {
public:
    // Takes ownership of fd. access is the mapped access the file was opened with.
    File(int fd, std::string hostPath, DWORD access, DWORD flags, bool directory);
    ~File() override;

    kernel::GenericMapping const& Mapping() const override { return kFileMapping; }
    DWORD Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const* at) override;
    DWORD Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const* at) override;
    DWORD Flush() override;
    DWORD FileType() const override;

    int Descriptor() const { return m_fd; }
    bool IsDirectory() const { return m_directory; }

    // Live mappings of the file, by size: the file may not be cut below them.
    void AddSection(std::uint64_t size);
    void RemoveSection(std::uint64_t size);
    std::uint64_t LargestSection();

private:
    void DeleteNow();

    int const m_fd;
    std::string const m_hostPath;
    DWORD const m_flags;
    bool const m_directory;
    // Only FILE_APPEND_DATA without FILE_WRITE_DATA: the descriptor has O_APPEND.
    bool const m_appendOnly;
    std::mutex m_sectionLock;
    std::multiset<std::uint64_t> m_sections;
};

} // namespace platform::file
