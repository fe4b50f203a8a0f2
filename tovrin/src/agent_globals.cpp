#include "tovrin/agent_globals.h"

#include "ko/debug_stream.h"
#include "ko/strings.h"
#include "ko/structured_exception.h"
#include "ko/symbols.h"
#include "ko/thread.h"
#include "platform/exception_pointers.h"
#include "platform/module.h"
#include "quornel/endpoint_address.h"
#include "quornel_shell/shell_trace.h"
#include "tovrin/agent_trace.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/runtime_packages.h"

namespace Tovrin {

namespace {

// Makes a process-wide object that another module owns, at its place in the
// order. Such objects live to the end of the process, after the globals, and
// go in the reverse order of their making.
struct Made {
    explicit Made(void (*make)()) { make(); }
};

void MakeDebugStreams()
{
    DebugOut();
    ErrorOut();
    ConsoleOut();
}

class EndpointAddressFactory {
public:
    EndpointAddressFactory() { velix::network::RegisterEndpointAddressXmlFactory(); }
    ~EndpointAddressFactory() { velix::network::DeregisterEndpointAddressXmlFactory(); }
    EndpointAddressFactory(EndpointAddressFactory const&) = delete;
    EndpointAddressFactory& operator=(EndpointAddressFactory const&) = delete;
};

using AddVectoredExceptionHandlerFunction = void* (*)(ULONG first, PVECTORED_EXCEPTION_HANDLER handler);
using RemoveVectoredExceptionHandlerFunction = ULONG (*)(void* handle);

// Registered only where kernel32 offers both functions; the handler goes
// first so that it sees every exception before any other handler. Vectored
// handlers here hear of processor faults only, not of throws (a throw is no
// system exception on this platform), so throw sites keep doing the handler's
// work for thrown exceptions: the registration does not tell them otherwise.
class VectoredHandlerRegistration {
public:
    VectoredHandlerRegistration()
    {
        HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
        if (!kernel32)
            return;
        auto const add = reinterpret_cast<AddVectoredExceptionHandlerFunction>(
            GetProcAddress(kernel32, "AddVectoredExceptionHandler"));
        auto const remove = reinterpret_cast<RemoveVectoredExceptionHandlerFunction>(
            GetProcAddress(kernel32, "RemoveVectoredExceptionHandler"));
        if (!add || !remove)
            return;
        m_handle = add(1, &ko::first_chance_handler);
        if (m_handle)
            m_remove = remove;
    }

    ~VectoredHandlerRegistration()
    {
        if (m_handle)
            m_remove(m_handle);
    }

    VectoredHandlerRegistration(VectoredHandlerRegistration const&) = delete;
    VectoredHandlerRegistration& operator=(VectoredHandlerRegistration const&) = delete;

    void* Handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
    RemoveVectoredExceptionHandlerFunction m_remove = nullptr;
};

} // namespace

// Members are made in this order and destroyed in the reverse one.
struct CAgentGlobals::Parts {
    Made debugStreams{&MakeDebugStreams};
    Made userLocale{+[] { user_locale(); }};
    Made heapSettings{&EnableLowFragmentationHeap};
    Made agentTrace{+[] { Trace(); }};
    Made runtimePackages{+[] { RuntimePackages(); }};
    Made installTrace{+[] { VtInstallLib::Trace(); }};
    Made shellTrace{+[] { qox::ShellTraceService(); }};
    EndpointAddressFactory endpointAddresses;
    // The handler's busy mark needs its slot before the handler can be called.
    Made firstChanceSlot{+[] { ko::first_chance_busy_slot(); }};
    VectoredHandlerRegistration firstChance;
    Made threadLanguages{+[] { GetThreadLanguages(); }};
    Made stackGuarantee{+[] { StackGuaranteeEntry(); }};
    Made systemLocks{+[] { SymSystemLockEntries(); }};
};

CAgentGlobals::CAgentGlobals() : m_parts(std::make_unique<Parts>()) {}

CAgentGlobals::~CAgentGlobals() = default;

void* CAgentGlobals::FirstChanceHandler() const { return m_parts->firstChance.Handle(); }

} // namespace Tovrin
