#pragma once
// Error texts of the report toolkit and the event-log reports of failures.

#include <cstdint>

#include "platform/types.h"
#include "vtbase/vt_error.h"

// The message text of a code into the buffer (size in characters) from the
// library that owns the code ("VtError.dll", "ActiveDS.dll", "NtDll.dll")
// or the system, in the product's language, its last line break cut and
// every "%" with the character after it made "..". 0 when a text was found;
// otherwise the buffer holds "<0x%08X>" and the lookup's error comes back.
// A null buffer or a size of 0 gives 87.
DWORD GetErrorText(std::uint32_t code, wchar_t* buffer, DWORD size);

// At most one entry of the source "Vantorel" for the error: none while the
// server shuts down (its event "\VtSrvShutdown_Event" is missing or set),
// none for the codes never reported (some only while a setup runs, as
// "\VtSetupIsRunning_Event" says), none while the value "NoReportError"
// under HKLM\SYSTEM\CurrentControlSet\Services\VtCC0 is not 0; a warning for
// some codes, an error for the rest.
void ReportErrorToEventLog(VtBase::IVtErrorW const& error);

// A kernel event of the object namespace's root ("\Name") opened for
// waiting, or null. The caller closes it.
HANDLE OpenKernelEvent(wchar_t const* name);

namespace reports {
// The "NoReportError" switch is read once per process; this forgets what was
// read, for tests that change it.
void ForgetEventLogSwitch();
} // namespace reports
