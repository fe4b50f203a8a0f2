#pragma once
// The Oracle schema owner's password, a setting of the schema installer: a
// REG_BINARY under the installer's key of HKEY_LOCAL_MACHINE, protected for
// the machine with the framework's crypt data service. There is no built-in
// value; tessick-tool set-owner-password stores one.

#include "qe/secure_buf.h"

namespace dbinstaller {

inline constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Tessick";
inline constexpr wchar_t kOwnerPasswordValue[] = L"OracleOwnerPassword";

// Empty when the setting is not there. A value that cannot be opened raises
// the system error 13.
qe::SecureBuf<wchar_t> ReadOwnerPassword();
// Raises the registry's error when the value cannot be written.
void WriteOwnerPassword(qe::SecureBuf<wchar_t> const& password);

} // namespace dbinstaller
