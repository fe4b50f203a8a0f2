#pragma once
// What the files of the stand-in share: texts between wide and UTF-8, the
// memory the caller frees through the free functions, and the last error.

#include <string>
#include <string_view>

#include "platform/winldap.h"

namespace wldap_detail {

std::string ToUtf8(std::wstring_view text);
std::string ToUtf8(wchar_t const* text);
std::wstring FromUtf8(std::string_view text);

// Blocks that ldap_memfreeW, ldap_memfree and ber_bvfree release.
wchar_t* DupWide(std::wstring_view text);
char* DupNarrow(std::string_view text);
berval* NewBerval(std::string_view bytes);

// Sets the thread's last error (and the handle's, when given); returns code.
ULONG Fail(LDAP* ld, ULONG code);

} // namespace wldap_detail
