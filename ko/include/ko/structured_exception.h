#pragma once
// Processor faults as exceptions of the EGeneric family, crash dumps, and the
// fault location and stack added to exceptions.
//
// A processor fault cannot be thrown here: it arrives in a signal handler, on
// the faulting thread's alternate signal stack. The translator of a thread
// (installed by TStructuredExceptionTranslatorScope, as every thread of ours
// does on entry) builds the EStructuredException there, which writes the crash
// dump, reports it with its named values to the debugger output and to
// standard error, and the process then ends by the fault's signal.
//
// C++ throws have no first-chance notification here (the only seam would be
// the runtime's throw itself; kernel32's vectored handlers hear of processor
// faults only): first_chance_handler is the handler's logic for a thrown
// exception's record, which a catch site can make with TThrownExceptionRecord.
// EGeneric::add_stack_info is what throw sites call, as on Windows when no
// first-chance handler is registered.
//
// Dumps hold no memory contents (registers, the stack's addresses with
// symbols, modules and thread ids only), so no secret kept in memory reaches
// them. They go to a folder below the machine root that only the process's
// user can read.

#include <exception>
#include <string>

#include "ko/exceptions.h"
#include "platform/exception_pointers.h"
#include "platform/types.h"

inline constexpr DWORD kThrownExceptionCode = 0xE06D7363;

// "Text" for the code (when it has one), "Code", "Address", "Parameter0" ...
// (the low 32 bits of each parameter), "MiniDump" when a dump was written, and
// with the stack switch on "ModuleName", "AddressName" and "Stack" last.
class EStructuredException : public EGeneric {
public:
    EStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers, DWORD threadId);
    EStructuredException(EStructuredException const& other);
    ~EStructuredException() override;
};

// Built from the stack-overflow slots (below) with the code 0xC00000FD.
class EStackOverflowException : public EStructuredException {
public:
    EStackOverflowException();
    EStackOverflowException(EStackOverflowException const& other);
};

// "Text" = "Purecall".
class EPurecallException : public EGeneric {
public:
    EPurecallException();
};

// The text of an exception code ("Access Violation (write to 0x10)" ...); empty
// for a code without one. The record gives an access violation its parameters.
std::string structured_exception_text(unsigned int code, EXCEPTION_RECORD const* record);

// The translator (see above): reports the fault on the faulting thread and
// returns; the platform then ends the process. A stack overflow is built as an
// EStackOverflowException, one at a time.
void structured_exception_translator(unsigned int code, EXCEPTION_POINTERS* pointers);

// Installs the translator for the calling thread, and the pure-call handler
// for the process when there is none; the destructor puts the thread's previous
// translator back.
class TStructuredExceptionTranslatorScope {
public:
    TStructuredExceptionTranslatorScope();
    ~TStructuredExceptionTranslatorScope();
    TStructuredExceptionTranslatorScope(TStructuredExceptionTranslatorScope const&) = delete;
    TStructuredExceptionTranslatorScope& operator=(TStructuredExceptionTranslatorScope const&) = delete;

private:
    void (*m_previous)(unsigned int, EXCEPTION_POINTERS*);
};

// Throws EPurecallException; the runtime's pure-call handler.
[[noreturn]] void purecall_handler();

// Writes a dump of the process for the exception (may be null: a plain dump)
// and thread, and returns its path (Windows form), empty when none was written.
std::string WriteCrashDump(EXCEPTION_POINTERS* pointers, DWORD threadId);

namespace ko {

// The path WriteCrashDump writes to for the exception now: the dump folder,
// then module_kind_yyyy_mm_dd_hh_mm_ss_mmm.dmp. Creates the folder; empty when
// the folder cannot be had.
std::string crash_dump_path(EXCEPTION_POINTERS* pointers);

// The two switches: off, and nothing of the system turns them on. Each
// returns its previous value.
bool set_dump_switch(bool on);
bool set_stack_switch(bool on);
bool dump_switch();
bool stack_switch();

// The exception type names the first-chance handler writes no dump for, and
// the test: the name (or "C++" for none) occurs in "EThreadInterrupt;EStructuredException;C++".
bool is_dump_excluded(std::string const& typeName);

// A thrown C++ exception in the shape of a structured exception's record: code
// 0xE06D7363, parameters: a magic number, the address of the thrown object's
// EGeneric part (0 when it has none), and this record, through which the object
// is inspected. The context is copied when given.
class TThrownExceptionRecord {
public:
    explicit TThrownExceptionRecord(std::exception_ptr exception, CONTEXT const* context = nullptr);
    TThrownExceptionRecord(TThrownExceptionRecord const&) = delete;
    TThrownExceptionRecord& operator=(TThrownExceptionRecord const&) = delete;

    EXCEPTION_POINTERS* pointers() { return &m_pointers; }
    std::exception_ptr const& exception() const { return m_exception; }

private:
    std::exception_ptr m_exception;
    EXCEPTION_RECORD m_record{};
    CONTEXT m_context{};
    EXCEPTION_POINTERS m_pointers{};
};

// The thrown object's EGeneric part, or null (also for a record of another kind).
EGeneric* thrown_egeneric(EXCEPTION_RECORD const* record);
// The printable name of the thrown type without a leading "class " and then
// "std::"; empty when the record is not of a thrown exception.
std::string thrown_type_name(EXCEPTION_RECORD const* record);

// The first-chance handler's logic for one exception: adds the stack (stack
// switch) and writes a dump (dump switch) for a thrown exception; any other
// exception (a processor fault) it leaves alone. It never throws, leaves the
// thread's last error as it was and always lets the search go on (returns 0).
// An exception raised while it runs on the same thread is ignored: the busy
// mark is in a thread-local slot (first_chance_busy_slot).
LONG first_chance_handler(EXCEPTION_POINTERS* pointers) noexcept;

// The slot, allocated on first use (the agent's start-up makes it before it
// registers the handler, so that a fault never allocates) and freed at the
// end of the process. Raises the system error when no slot is left.
DWORD first_chance_busy_slot();

// Whether first_chance_handler is registered where it hears of thrown
// exceptions. While it is, throw sites leave the dump to it and add the stack
// only for a context they are given (add_stack_info). Registering it with
// kernel32 here does not count: vectored handlers hear of faults only.
bool first_chance_handler_registered();
void set_first_chance_handler_registered(bool registered);

} // namespace ko
