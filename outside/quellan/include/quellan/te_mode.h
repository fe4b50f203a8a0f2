#pragma once
// "Quellan.dll", the trusted-environment library, as its callers see it: the
// mode of the trusted environment, a setting of the machine that the tool
// "tectl" changes:
//
//   HKEY_LOCAL_MACHINE\SOFTWARE\Quellan\TrustedEnvironment
//     Mode   REG_DWORD   0 off (also when missing), 1 hard, 2 soft

#include <cstdint>

// The name is the library's own.
enum _TE_MODE : std::int32_t {
    TE_MODE_OFF = 0,
    TE_MODE_HARD = 1,
    TE_MODE_SOFT = 2,
};

inline constexpr wchar_t kQuellanModeKey[] = L"SOFTWARE\\Quellan\\TrustedEnvironment";
inline constexpr wchar_t kQuellanModeValue[] = L"Mode";

// Fills the mode; 0, or ERROR_INVALID_DATA (13) for a value that is no
// REG_DWORD (the mode is then off).
extern "C" long TEGetMode(_TE_MODE& mode);
