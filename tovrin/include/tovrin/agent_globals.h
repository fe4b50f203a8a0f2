#pragma once
// The agent's process-wide objects, made in a fixed order before the program's
// entry point (the program holds one CAgentGlobals as a static object). At
// exit the registrations below are removed in the reverse order; the objects
// that other modules own stay to the end of the process and go after them, in
// the reverse order of their making:
//  - the debug streams (debugger; debugger, console and "c:\error.log";
//    console), before any thread starts;
//  - the runtime locale of the user's default settings, which the case
//    mapping reads;
//  - the heap settings;
//  - the agent's trace writer "Tovrin", the runtime package table, the
//    installer library's trace writer "VtInstallLib" and the operation shell's
//    trace service "QuornelShell", before any of the agent's code runs;
//  - the XML factory of endpoint addresses, removed again at exit;
//  - the thread-local slot of the first-chance handler (a start-up without
//    one fails with the system error);
//  - the first-chance exception handler, registered as the first vectored
//    handler when kernel32 offers vectored handlers, and removed at exit;
//  - the language list for new threads and kernel32's stack-guarantee
//    function, looked up once;
//  - ntdll's system locks that a crash dump is written under, looked up once.
// Other objects of the libraries below (the XML object registry with its lock
// and the factories of XML storage, SIDs and GUIDs, the symbol library's lock,
// the crash-report lists) are made by their own libraries when first used or
// when those are loaded, so every order of use finds them.

#include <memory>

namespace Tovrin {

class CAgentGlobals {
public:
    CAgentGlobals();
    ~CAgentGlobals();
    CAgentGlobals(CAgentGlobals const&) = delete;
    CAgentGlobals& operator=(CAgentGlobals const&) = delete;

    // The handle of the registered first-chance handler; null when none is.
    void* FirstChanceHandler() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace Tovrin
