#pragma once
// Waiting for a process to be ready for input. Only a program with windows
// ever is, and no program here has any: as for a console program on Windows,
// the call returns at once with WAIT_FAILED and ERROR_NOT_GUI_PROCESS (after
// ERROR_INVALID_HANDLE for a handle that names no process).

#include "platform/types.h"

inline constexpr DWORD ERROR_NOT_GUI_PROCESS = 1471;

DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);
