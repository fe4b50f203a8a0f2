#pragma once
// The extension's settings, read from
// HKLM\Software\Dunmarrow\ZQ\ZEMIAPIExt when it starts.

#include "platform/types.h"

namespace peltro {

inline constexpr wchar_t kSettingsKey[] = L"Software\\Dunmarrow\\ZQ\\ZEMIAPIExt";

struct Settings {
    DWORD ISAPIThreadsPool = 10;     // pool threads, also kept idle
    DWORD ISAPIQueueTimeout = 300000; // ms a request waits for admission
    DWORD ISAPIQueueSize = 15000;    // admission slots
};

// A missing value, one that is not a 4-byte REG_DWORD, or 0 keeps its
// default; so do all three when the key cannot be opened.
Settings ReadSettings();

} // namespace peltro
