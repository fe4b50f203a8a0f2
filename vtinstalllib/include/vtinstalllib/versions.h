#pragma once
// Four-part versions and the installed product's settings.
//
// A version compares by its packed form: each part's low 16 bits, major in
// the top, as one signed 64-bit number (so a major part of 32768 or more
// compares below 1.0.0.0). The text takes no part in comparisons.

#include <cstdint>
#include <string>

#include "platform/types.h"

struct ModuleVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t build = 0;
    std::int32_t revision = 0;
    std::wstring text;

    // The empty version.
    ModuleVersion() = default;
    // Text "%d.%d.%d.%d".
    ModuleVersion(std::int32_t major, std::int32_t minor, std::int32_t build, std::int32_t revision);
    // Parsed: each piece between dots a signed decimal number (leading blanks,
    // a sign, digits up to the first other character; none gives 0), at most
    // four pieces; the text kept without a trailing dot.
    explicit ModuleVersion(std::wstring const& text);

    std::int64_t Packed() const;

    bool operator==(ModuleVersion const& other) const { return Packed() == other.Packed(); }
    bool operator<(ModuleVersion const& other) const { return Packed() < other.Packed(); }
    bool operator>=(ModuleVersion const& other) const { return Packed() >= other.Packed(); }
};

// The packed form is not 0.
bool IsVersionSet(ModuleVersion const& version);

// The file version of the file's version information; the empty version for
// a file without one (with a warning line when it has none at all).
ModuleVersion GetFileVersion(wchar_t const* path);

// 8.8.15891.0, the agent's own.
ModuleVersion GetAgentVersion();
// The installed product's "version"; the empty version (and a warning line)
// when its key is missing.
ModuleVersion GetVtlVersion();
std::wstring GetInstallDir();
std::wstring GetLocalCacheFolder();
std::wstring GetProductLocale();
// "ru-RU".
std::wstring GetDefaultLocale();
// "%d" of the number (values of 2^31 and above come out negative).
std::wstring ToDecimalString(std::uint32_t value);
