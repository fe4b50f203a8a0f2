/*
 * Fails each wait with WAIT_FAILED; the last error alone tells a bad handle apart.
 */
#include "platform/input_idle.h"

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/wait.h"

DWORD WaitForInputIdle(HANDLE process, DWORD)
{
    if (GetProcessId(process) == 0)
        return WAIT_FAILED;
    SetLastError(ERROR_NOT_GUI_PROCESS);
    return WAIT_FAILED;
}
