#pragma once
// How a value written back appears in the trace.

#include <cstddef>
#include <string>

namespace LdapHelper {

// 16 bytes a line: " XX" per byte (an extra blank before the ninth), " | ",
// the printable bytes as they are and the others as ".", CR LF.
std::wstring hex_dump(unsigned char const* bytes, std::size_t size);

// Attributes whose values never reach a trace: "userpassWord",
// "DunmarrowVTPrivateKey", "dunmarrowVtSignPrivateKey" and every name that
// holds "password", "pwd" or "privatekey", in any case.
bool is_never_dumped(wchar_t const* name);

} // namespace LdapHelper
