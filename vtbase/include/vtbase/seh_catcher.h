#pragma once
// The structured-exception scope of a thread body: while one is open, a
// structured exception on the thread becomes a CVtError of the product's
// own range, with a crash dump of the process named in it.
//
// A software exception (RaiseException) is thrown on as that error. A
// processor fault arrives in a signal handler, out of which nothing can be
// thrown: the error is made there (which writes the dump), its dump text is
// traced at level 4 through the module's trace, and the process ends.
//
// Code that must survive bad memory handed in by its caller copies it in
// through CopyIn, which reads without faulting and raises the access
// violation as an error instead.

#include <cstddef>

#include "platform/exception_pointers.h"

namespace VtBase {

class CSehCatcher {
public:
    CSehCatcher();
    virtual ~CSehCatcher();
    CSehCatcher(CSehCatcher const&) = delete;
    CSehCatcher& operator=(CSehCatcher const&) = delete;

    // Throws the CVtError of the exception (see above).
    static void Translator(unsigned int code, EXCEPTION_POINTERS* pointers);

    // Whether all size bytes at source could be read into target.
    static bool SafeRead(void* target, void const* source, std::size_t size) noexcept;
    // The same, raising CVtError 0xC0000005 in the name of function when a
    // byte cannot be read.
    static void CopyIn(void* target, void const* source, std::size_t size, wchar_t const* sourceFile, int line,
                       wchar_t const* function);

private:
    void (*m_previous)(unsigned int, EXCEPTION_POINTERS*);
};

// The error code a structured exception code stands for; 1064 for a code
// of no known kind.
DWORD StructuredExceptionError(DWORD exceptionCode) noexcept;

} // namespace VtBase
