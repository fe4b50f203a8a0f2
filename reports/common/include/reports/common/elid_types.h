#pragma once
// The vocabulary both plug-ins name electronic identifiers with: the type
// names requests and reports use, the display classes of the users report,
// and the media description (family text, model, identifier value).
//
// A type code holds the family in bits 0-15 and the model in bits 16-23.

#include <cstdint>
#include <map>
#include <string>

#include "platform/types.h"

namespace reports {

using ElidNameToCode = std::map<std::wstring, std::uint32_t>;
using ElidCodeToName = std::map<std::uint32_t, std::wstring>;

// The 28 names and codes; names compare exactly.
ElidNameToCode const& ElidTypesByName();
ElidCodeToName const& ElidNamesByCode();
// The name of a code, empty for a code without one.
std::wstring ElidTypeName(std::uint32_t code);

inline constexpr std::uint32_t kDisplayIButton = 1;
inline constexpr std::uint32_t kDisplayEToken = 2;
inline constexpr std::uint32_t kDisplayFloppy = 4;
inline constexpr std::uint32_t kDisplayFlash = 5;

std::uint32_t ElidDisplayClass(std::uint32_t code);
// "ibutton", "etoken", "floppy", "flash".
wchar_t const* ElidDisplayText(std::uint32_t displayClass);

// The string-resource ids of the family texts.
inline constexpr UINT kFamilyTextFirst = 3500;
inline constexpr UINT kFamilyTextLast = 3513;

} // namespace reports

inline constexpr DWORD kMediaDescriptionFamily = 0x1;
inline constexpr DWORD kMediaDescriptionModel = 0x2;
inline constexpr DWORD kMediaDescriptionId = 0x4;

// The description of an identifier as the flags ask; *size is the buffer's
// capacity in characters on the way in, and the length written (without the
// terminator) or, when it does not fit, the capacity needed on the way out.
// 0, 0xE60A0001 (null text or size), 0xE60A000D (too small) or the code of
// an error met while building. The identifier, when given, holds 16 bytes.
DWORD VtHwGetMediaDescriptionEx(DWORD flags, DWORD type, BYTE const* identifier, wchar_t* text, DWORD* size);
