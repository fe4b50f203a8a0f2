#pragma once
// The installer library's one trace writer, of the component "VtInstallLib":
// every trace line of the library goes to it. Made on first use (the agent's
// start-up makes it before any of the library's code runs) and kept for the
// life of the process.
//
// Below it, the trace settings in the registry: the root trace key HKLM
// "SYSTEM\CurrentControlSet\Services\VtTrace\Trace" with a subkey per
// component, read and written as TraceSettings records.

#include <string>
#include <vector>

#include "ko/vt_trace.h"
#include "platform/types.h"

namespace VtInstallLib {

VtBase::CVtTrace& Trace();

} // namespace VtInstallLib

inline constexpr wchar_t kTraceRootKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
// A DWORD field that is not set.
inline constexpr DWORD kTraceAbsent = 0xFFFFFFFF;

struct TraceSettings {
    DWORD EnableMask;
    DWORD ForceEnableMask;     // root key only
    DWORD ParamsMask;
    DWORD ForceParamsMask;     // root key only
    DWORD CommonFileFlag;
    DWORD ForceCommonFileFlag; // root key only
    wchar_t CommonFileName[260]; // component keys only
    DWORD ContextMask;         // component keys only; 0 when missing
    DWORD DisableContextFlag;  // root key only; 0 when missing
    wchar_t TracePath[260];    // root key only
};

// The root key's "TracePath" (empty when the key has none); the logs folder
// when the key cannot be opened.
std::wstring GetTracePath();
// "%ProgramData%\Brelmont\Vantorel\Logs".
std::wstring GetLogsFolder();

// Component null: the root key. 87 for a null record; 2 for a root key
// that sets neither mask (nor its force form).
DWORD ReadTraceSettings(wchar_t const* component, TraceSettings* settings);
// A null record deletes the key. Prepares the trace folder (root) or the
// common file (component) first: a folder made, or the product's own logs
// folder, gets a protected list granting write to LocalSystem and
// Administrators only; an existing folder elsewhere is left as it is. A
// "TracePath" that begins with "%" is written expanded, any other as it is.
DWORD WriteTraceSettings(wchar_t const* component, TraceSettings const* settings);
DWORD DeleteTraceSettings(wchar_t const* component);

// Held while the agent runs the install task of its start arguments: when
// tracing is off it switches it on with fixed settings and, at its end, takes
// away what it added (the component keys it made, the root's values as they
// were), leaving keys other programs made.
class CInstallTrace {
public:
    CInstallTrace(VtBase::CVtTrace* trace, bool unused);
    ~CInstallTrace();
    CInstallTrace(CInstallTrace const&) = delete;
    CInstallTrace& operator=(CInstallTrace const&) = delete;

    // The root key's settings enable tracing (a key without values does), or
    // an older driver's trace key does (its settings are then copied over).
    static bool IsEnabled();
    // Replaces the root key's values by fixed settings (levels 1, 2, 4 and 8
    // into the logs folder) and writes the components "VtDC" and "VtControl";
    // other components' keys stay. Turns the debug print filter on.
    static DWORD EnableTrace();
    // Deletes the root key with all component keys.
    static void DisableTrace();

private:
    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<unsigned char> data;
    };

    bool m_switched = false;
    bool m_rootExisted = false;
    std::vector<Value> m_rootValues;
    std::vector<std::wstring> m_subkeysMade;
};
