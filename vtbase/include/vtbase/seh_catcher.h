#pragma once
// The structured-exception scope of a thread body. A processor fault cannot
// become a thrown error here (it arrives in a signal handler, and the process
// ends after its dump is written; see ko/structured_exception.h), so the
// scope only marks where the system expects one. Code that must survive bad
// memory handed in by its caller copies it in through CopyIn, which reads
// without faulting and raises the access violation as an error instead.

#include <cstddef>

namespace VtBase {

class CSehCatcher {
public:
    CSehCatcher() = default;
    virtual ~CSehCatcher() = default;
    CSehCatcher(CSehCatcher const&) = delete;
    CSehCatcher& operator=(CSehCatcher const&) = delete;

    // Whether all size bytes at source could be read into target.
    static bool SafeRead(void* target, void const* source, std::size_t size) noexcept;
    // The same, raising CVtError 0xC0000005 in the name of function when a
    // byte cannot be read.
    static void CopyIn(void* target, void const* source, std::size_t size, wchar_t const* sourceFile, int line,
                       wchar_t const* function);
};

} // namespace VtBase
