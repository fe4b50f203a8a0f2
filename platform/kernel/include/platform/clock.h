#pragma once
// Tick counts and the performance counter, both on the monotonic clock. The
// performance counter runs at a fixed 10 MHz, as on current Windows.

#include "platform/large_integer.h"
#include "platform/types.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
