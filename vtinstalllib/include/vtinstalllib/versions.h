#pragma once
// Four-part versions and the installed product's settings.
//
// A version compares by its packed form: each part's low 16 bits, major in
// the top, as one signed 64-bit number (so a major part of 32768 or more
// compares below 1.0.0.0). The text takes no part in comparisons.

#include <cstdint>
#include <string>

#include "platform/com.h"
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

// The calling thread's locale, its preferred user-interface languages (that
// one name) and its user-interface language (the locale's language part)
// set from a name such as "en-US"; a name the system does not know gives
// locale 0. Failures are not reported; other threads keep theirs.
void SetLocale(wchar_t const* name);
// Every character replaced by its lower-case form under the "Russian_Russia"
// locale (Latin and Cyrillic letters alike).
void MakeLower(std::wstring& text);
// The class of the newest MSXML document the system knows: 6.0, else 4.0,
// else 3.0; the result of the last lookup (negative when none is known).
HRESULT GetMsxmlClsid(CLSID* clsid);
