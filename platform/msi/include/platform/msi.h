#pragma once
// Windows Installer's product queries over the machine's installed-products
// store, and the calls that write the store (the product package engine
// records what it installs; tests record what they need).
//
// The store is a registry tree below the machine root,
// HKLM\SOFTWARE\Velix\InstalledProducts\{PRODUCT-CODE}, so that every process
// of one machine root sees the same products. Product, upgrade and patch
// codes are braced GUIDs in registry form ("{XXXXXXXX-XXXX-XXXX-XXXX-
// XXXXXXXXXXXX}"), compared without regard to case and kept in upper case.
// The queries are also exported by "msi.dll", MsiQueryProductStateW under its
// ordinal 113 too, as callers load it that way.

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

using INSTALLSTATE = int;
inline constexpr INSTALLSTATE INSTALLSTATE_BADCONFIG = -6;
inline constexpr INSTALLSTATE INSTALLSTATE_INVALIDARG = -2;
inline constexpr INSTALLSTATE INSTALLSTATE_UNKNOWN = -1;
inline constexpr INSTALLSTATE INSTALLSTATE_ADVERTISED = 1;
inline constexpr INSTALLSTATE INSTALLSTATE_ABSENT = 2;
inline constexpr INSTALLSTATE INSTALLSTATE_DEFAULT = 5;

inline constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr DWORD ERROR_BAD_CONFIGURATION = 1610;

// The product's state: INSTALLSTATE_DEFAULT for a product installed for the
// machine, the recorded state for one advertised or installed for another
// user, INSTALLSTATE_UNKNOWN for a product the store does not know,
// INSTALLSTATE_INVALIDARG for null or a text that is not a braced GUID.
INSTALLSTATE MsiQueryProductStateW(wchar_t const* product);

// The index-th product (0, 1, ...) recorded with that upgrade code, in the
// order of their product codes, written as 38 characters and a zero into the
// buffer (which must hold 39). ERROR_NO_MORE_ITEMS past the last one;
// ERROR_INVALID_PARAMETER for a reserved value other than 0, a null buffer
// or an upgrade code that is not a braced GUID.
UINT MsiEnumRelatedProductsW(wchar_t const* upgradeCode, DWORD reserved, DWORD productIndex, wchar_t* productBuffer);

namespace platform {

struct InstalledProduct {
    std::wstring productCode;
    std::wstring upgradeCode; // may be empty: the product has no family
    std::wstring version;     // "1.2.3.4"
    std::wstring name;
    std::wstring installLocation; // a Windows folder path
    INSTALLSTATE state = INSTALLSTATE_DEFAULT;
};

// True for a braced GUID in registry form, in either case.
bool IsProductCode(std::wstring const& text);

// Records the product, replacing a record of the same code (its patches
// stay). 0, ERROR_INVALID_PARAMETER for a bad product or upgrade code or a
// state other than 1, 2 or 5, or the registry's code.
DWORD RecordInstalledProduct(InstalledProduct const& product);
// Removes the product and its patches; ERROR_UNKNOWN_PRODUCT when unknown.
DWORD RemoveInstalledProduct(wchar_t const* productCode);
std::optional<InstalledProduct> FindInstalledProduct(wchar_t const* productCode);

// A patch applied to a product, named by the patch's own name (its version
// text, for instance) and carrying its version. The product must be
// recorded: ERROR_UNKNOWN_PRODUCT otherwise. A name holding a backslash is
// refused with ERROR_INVALID_PARAMETER.
DWORD RecordInstalledPatch(wchar_t const* productCode, std::wstring const& patchName, std::wstring const& version);
// ERROR_UNKNOWN_PRODUCT for an unknown product or patch.
DWORD RemoveInstalledPatch(wchar_t const* productCode, std::wstring const& patchName);
// The patches of the product by name, in order of their names.
std::vector<std::wstring> InstalledPatches(wchar_t const* productCode);

} // namespace platform
