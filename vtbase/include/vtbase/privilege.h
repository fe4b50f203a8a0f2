#pragma once
// Switching one privilege of the caller's token on or off.

namespace VtBase {

// Adjusts the privilege on the calling thread's token, or on the process token
// when the thread has none. True when the token was opened, the name found,
// the adjustment made and the token closed; a privilege the account does not
// hold still counts as adjusted (the last error is then ERROR_NOT_ALL_ASSIGNED),
// and later calls that need it fail. An unknown name gives false with
// ERROR_NO_SUCH_PRIVILEGE.
bool EnablePrivilege(wchar_t const* privilegeName, bool enable);

} // namespace VtBase
