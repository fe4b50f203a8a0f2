#pragma once
// System metrics. There is no display, mouse or desktop here, and the
// reported Windows version (platform/os_version.h) has no Server 2003 R2
// edition, so every metric is 0, as Windows answers for one it does not know.

#include "platform/types.h"

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr int SM_CMONITORS = 80;
inline constexpr int SM_REMOTESESSION = 0x1000;
// The build number on Windows Server 2003 R2, else 0.
inline constexpr int SM_SERVERR2 = 89;

int GetSystemMetrics(int index);
