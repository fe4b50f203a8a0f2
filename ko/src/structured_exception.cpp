/*
 * Turns faults and thrown C++ exceptions into reports. A fault reaches the translator, which
 * builds an exception object from the code and record, writes its text to the debugger output and
 * the console, and returns. A thrown C++ exception is wrapped by TThrownExceptionRecord in a
 * record that leads back to it; first_chance_handler follows that record and adds a stack and a
 * dump path to the live object. A thread-local mark keeps the handler from entering itself, and
 * the overflow path passes its data through process-wide slots under a lock.
 */
#include "ko/structured_exception.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ko/critical_section.h"
#include "ko/symbols.h"
#include "ko/type_name.h"
#include "last_error_kept.h"
#include "platform/catch_all.h"
#include "platform/console.h"
#include "platform/debug_output.h"
#include "platform/last_error.h"
#include "platform/se_translator.h"
#include "platform/threads.h"
#include "platform/tls.h"

namespace {

constexpr ULONG_PTR kThrowMagic = 0x19930520;

// The stack-overflow path: one overflow at a time, its pointers and thread in
// the process-wide slots while it is built. Windows builds it on a second
// thread because the faulting stack is spent; here the translator already
// runs on the thread's alternate signal stack, sized by its stack guarantee,
// which stands for that second stack (a thread cannot be started from a
// signal handler).
struct OverflowSlots {
    TCriticalSection lock;
    EXCEPTION_POINTERS* pointers = nullptr;
    DWORD threadId = 0;
};

OverflowSlots& Overflow()
{
    // Never deleted, so that an overflow during static destruction still finds the lock.
    static auto* slots = new OverflowSlots;
    return *slots;
}

std::string HexAddress(ULONG_PTR value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

void Report(EGeneric const& e)
{
    char head[96];
    std::snprintf(head, sizeof head, "(!) Unhandled structured exception on thread %u:\n",
                  static_cast<unsigned>(GetCurrentThreadId()));
    std::string const text = std::string(head) + e.what() + "\n";
    OutputDebugStringA(text.c_str());
    DWORD written = 0;
    WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Tells a record made by TThrownExceptionRecord from others: code, count and mark must match
// before the third parameter is read as a pointer to that object. The result points into it and is
// valid only while it lives.
std::exception_ptr const* ThrownException(EXCEPTION_RECORD const* record)
{
    if (!record || record->ExceptionCode != kThrownExceptionCode || record->NumberParameters != 3 ||
        record->ExceptionInformation[0] != kThrowMagic || record->ExceptionInformation[2] == 0)
        return nullptr;
    auto const* holder = reinterpret_cast<ko::TThrownExceptionRecord const*>(record->ExceptionInformation[2]);
    return &holder->exception();
}

// An exception_ptr cannot be asked for its type, so the object is thrown again and the handlers
// decide; types derived from X match too.
template <class X>
bool CatchableAs(std::exception_ptr const& e)
{
    try {
        std::rethrow_exception(e);
    } catch (X const&) {
        return true;
    } VELIX_CATCH_EVERYTHING {
        return false;
    }
}

} // namespace

std::string structured_exception_text(unsigned int code, EXCEPTION_RECORD const* record)
{
    switch (code) {
    case 0x80000002: return "Datatype Misalignment";
    case 0x80000003: return "Breakpoint";
    case 0x80000004: return "Debugger Exception";
    case 0xC0000005: {
        // Parameter 0 is the kind of access and parameter 1 the address. Values 1 and 0x10 give
        // "Access Violation (write to 0x10)"; a missing record or parameter reads as 0.
        ULONG_PTR const kind = record && record->NumberParameters > 0 ? record->ExceptionInformation[0] : 0;
        ULONG_PTR const address = record && record->NumberParameters > 1 ? record->ExceptionInformation[1] : 0;
        return std::string("Access Violation") + (kind != 0 ? " (write to 0x" : " (read from 0x") + HexAddress(address) +
               ")";
    }
    case 0xC0000006: return "Page Fault";
    case 0xC0000017: return "No Memory";
    case 0xC000001D: return "Illegal Instruction";
    case 0xC0000025: return "Noncontinuable Exception";
    case 0xC0000026: return "Invalid Disposition";
    case 0xC000008C: return "Array Bounds Exceeded";
    case 0xC000008D:
    case 0xC000008E:
    case 0xC000008F:
    case 0xC0000090:
    case 0xC0000091:
    case 0xC0000092:
    case 0xC0000093:
    case 0xC00002B4:
    case 0xC00002B5: return "FPU Error";
    case 0xC0000094: return "Divide by Zero";
    case 0xC0000095: return "Integer Overflow";
    case 0xC0000096: return "Privileged Instruction";
    case 0xC00000FD: return "Stack Overflow";
    // An empty text makes the constructor below leave out the Text value.
    default: return {};
    }
}

EStructuredException::EStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers, DWORD threadId)
{
    // The dump is of the calling thread, which is the faulting one: the
    // translator runs on it.
    static_cast<void>(threadId);
    EXCEPTION_RECORD const* record = pointers ? pointers->ExceptionRecord : nullptr;
    std::string const text = structured_exception_text(code, record);
    if (!text.empty())
        put_value("Text", text);
    // The code is stored signed: 0xC0000005 becomes -1073741819.
    put_value("Code", static_cast<int>(code));
    put_value("Address", static_cast<long long>(reinterpret_cast<std::intptr_t>(record ? record->ExceptionAddress
                                                                                      : nullptr)));
    // The count is capped at the size of the record's array, so the loop cannot read past it.
    DWORD const count = record ? std::min<DWORD>(record->NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS) : 0;
    for (DWORD i = 0; i < count; ++i) {
        std::string name = "Parameter";
        name += static_cast<char>(48 + i);
        put_value(name, static_cast<int>(static_cast<std::uint32_t>(record->ExceptionInformation[i])));
    }
    add_crash_info(pointers);
    move_to_end("Stack");
}

EStructuredException::EStructuredException(EStructuredException const& other) = default;

EStructuredException::~EStructuredException() = default;

// Takes its arguments from the overflow slots, so it has to be built after the translator has
// filled them and while it holds their lock.
EStackOverflowException::EStackOverflowException()
    : EStructuredException(0xC00000FD, Overflow().pointers, Overflow().threadId)
{
}

EStackOverflowException::EStackOverflowException(EStackOverflowException const& other) = default;

EPurecallException::EPurecallException() : EGeneric({"Text", "Purecall"}) {}

void purecall_handler() { throw EPurecallException(); }

// A fault is written out here and not turned into a C++ throw: the exception objects are made for
// their text.
void structured_exception_translator(unsigned int code, EXCEPTION_POINTERS* pointers)
{
    try {
        if (code == 0xC00000FD) {
            OverflowSlots& slots = Overflow();
            TLock lock(slots.lock);
            slots.pointers = pointers;
            slots.threadId = GetCurrentThreadId();
            EStackOverflowException const e;
            // Cleared while the lock is held, because the pointers belong to the fault being
            // handled and mean nothing after it.
            slots.pointers = nullptr;
            Report(e);
            return;
        }
        Report(EStructuredException(code, pointers, GetCurrentThreadId()));
    } VELIX_CATCH_ALL {
        char const text[] = "(!) Unhandled structured exception; its report failed\n";
        DWORD written = 0;
        WriteConsoleA(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
    }
}

// The previous translator is put back at the end, so nested scopes must end in reverse order. The
// purecall handler is set when none is there, and stays set after the scope.
TStructuredExceptionTranslatorScope::TStructuredExceptionTranslatorScope()
    : m_previous(_set_se_translator(&structured_exception_translator))
{
    if (!_get_purecall_handler())
        _set_purecall_handler(&purecall_handler);
}

TStructuredExceptionTranslatorScope::~TStructuredExceptionTranslatorScope() { _set_se_translator(m_previous); }

namespace ko {

// The record points to this object and the pointers to its members, so it must stay in place while
// they are in use. The exception must not be null, as rethrowing a null one is undefined.
TThrownExceptionRecord::TThrownExceptionRecord(std::exception_ptr exception, CONTEXT const* context)
    : m_exception(std::move(exception))
{
    // The object's address is known for its EGeneric part only.
    EGeneric* object = nullptr;
    // The object found here stays valid after the catch, because m_exception still holds the
    // exception.
    try {
        std::rethrow_exception(m_exception);
    } catch (EGeneric& g) {
        object = &g;
    } VELIX_CATCH_EVERYTHING {
    }
    m_record.ExceptionCode = kThrownExceptionCode;
    m_record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    m_record.NumberParameters = 3;
    m_record.ExceptionInformation[0] = kThrowMagic;
    m_record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
    m_record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(this);
    m_pointers.ExceptionRecord = &m_record;
    if (context) {
        m_context = *context;
        m_record.ExceptionAddress = reinterpret_cast<void*>(m_context.Rip);
        m_pointers.ContextRecord = &m_context;
    }
}

// The caller does not own the result: it points to the exception kept by the record's holder.
EGeneric* thrown_egeneric(EXCEPTION_RECORD const* record)
{
    std::exception_ptr const* e = ThrownException(record);
    if (!e || !*e)
        return nullptr;
    try {
        std::rethrow_exception(*e);
    } catch (EGeneric& g) {
        return &g;
    } VELIX_CATCH_EVERYTHING {
        return nullptr;
    }
}

std::string thrown_type_name(EXCEPTION_RECORD const* record)
{
    std::exception_ptr const* e = ThrownException(record);
    if (!e || !*e)
        return {};
    // The current exception's type can be asked for only while a handler is active, so the query
    // sits in the catch. The type_info itself outlives it.
    std::type_info const* type = nullptr;
    try {
        std::rethrow_exception(*e);
    } VELIX_CATCH_EVERYTHING {
        type = abi::__cxa_current_exception_type();
    }
    if (!type)
        return {};
    std::string name = printable_type_name(*type);
    // The order counts: "class std::runtime_error" loses "class " first and then "std::", leaving
    // "runtime_error".
    if (name.rfind("class ", 0) == 0)
        name.erase(0, 6);
    if (name.rfind("std::", 0) == 0)
        name.erase(0, 5);
    return name;
}

namespace {

// The thread-local slot of the handler's busy mark, for the whole process.
class BusySlot {
public:
    BusySlot() : m_index(TlsAlloc())
    {
        if (m_index == TLS_OUT_OF_INDEXES)
            ThrowSystemException();
    }
    ~BusySlot() noexcept(false)
    {
        if (!TlsFree(m_index))
            ThrowSystemException();
    }
    BusySlot(BusySlot const&) = delete;
    BusySlot& operator=(BusySlot const&) = delete;

    DWORD Index() const { return m_index; }

private:
    DWORD const m_index;
};

} // namespace

// If TlsAlloc fails, the constructor throws, the static stays unmade and the next call tries
// again.
DWORD first_chance_busy_slot()
{
    static BusySlot const slot;
    return slot.Index();
}

LONG first_chance_handler(EXCEPTION_POINTERS* pointers) noexcept
{
    if (!pointers || !pointers->ExceptionRecord)
        return 0;
    // The slot calls set the last error.
    ko::detail::LastErrorKept const kept;
    DWORD slot = TLS_OUT_OF_INDEXES;
    try {
        slot = first_chance_busy_slot();
    } VELIX_CATCH_EVERYTHING {
        return 0; // no slot: the handler does nothing
    }
    // A value in the slot means that this thread is already in the handler. The work below throws
    // and catches by itself, so without the mark it could come back here without end.
    if (TlsGetValue(slot))
        return 0;
    DWORD const code = pointers->ExceptionRecord->ExceptionCode;
    // Debugger notifications.
    if (code >= 0x40010000 && code <= 0x4001FFFF)
        return 0;
    TlsSetValue(slot, pointers);
    bool referenced = false;
    try {
        std::exception_ptr const* e = ThrownException(pointers->ExceptionRecord);
        // A structured exception has gathered its crash information in its constructor and needs
        // none from here.
        if (e && *e && !CatchableAs<EStructuredException>(*e) && !CatchableAs<EThreadInterrupt>(*e)) {
            EGeneric* const g = thrown_egeneric(pointers->ExceptionRecord);
            _value_t const stack = g ? g->get_value("Stack") : _value_t();
            // A stack already present is kept, so an exception thrown again still shows its first
            // stack.
            if (g && stack_switch() && (!stack.has_value() || stack.as_string().empty())) {
                referenced = SymLibraryAddRef();
                g->add_stack_info(pointers->ContextRecord);
            }
            std::string name = thrown_type_name(pointers->ExceptionRecord);
            // An exception without a known type name is checked against the exclusions as "C++".
            // One that is not an EGeneric gets a dump too, but has no place to store the path.
            if (dump_switch() && !is_dump_excluded(name.empty() ? "C++" : name)) {
                std::string const path = WriteCrashDump(pointers, GetCurrentThreadId());
                if (g && !path.empty()) {
                    g->put_value("MiniDump", path);
                    g->move_to_end("Stack");
                }
            }
        }
    } VELIX_CATCH_EVERYTHING {
        // Never changes the exception's course.
    }
    // The library stays referenced until the dump is done. The mark is cleared last, so that an
    // exception raised inside the release does not start the handler's work anew.
    if (referenced)
        SymLibraryRelease();
    TlsSetValue(slot, nullptr);
    return 0;
}

} // namespace ko
