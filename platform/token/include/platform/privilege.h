#pragma once
// Privilege names and their locally unique ids, which are the fixed numbers
// Windows gives them (SeShutdownPrivilege is 19 ...). Names compare without
// regard to case. The system name must be null, empty or this computer's
// name; another gives RPC_S_SERVER_UNAVAILABLE. An unknown name or id gives
// ERROR_NO_SUCH_PRIVILEGE.

#include "platform/access_token.h"
#include "platform/types.h"

inline constexpr wchar_t const SE_CREATE_TOKEN_NAME[] = L"SeCreateTokenPrivilege";
inline constexpr wchar_t const SE_ASSIGNPRIMARYTOKEN_NAME[] = L"SeAssignPrimaryTokenPrivilege";
inline constexpr wchar_t const SE_INCREASE_QUOTA_NAME[] = L"SeIncreaseQuotaPrivilege";
inline constexpr wchar_t const SE_TCB_NAME[] = L"SeTcbPrivilege";
inline constexpr wchar_t const SE_SECURITY_NAME[] = L"SeSecurityPrivilege";
inline constexpr wchar_t const SE_TAKE_OWNERSHIP_NAME[] = L"SeTakeOwnershipPrivilege";
inline constexpr wchar_t const SE_LOAD_DRIVER_NAME[] = L"SeLoadDriverPrivilege";
inline constexpr wchar_t const SE_SYSTEMTIME_NAME[] = L"SeSystemtimePrivilege";
inline constexpr wchar_t const SE_BACKUP_NAME[] = L"SeBackupPrivilege";
inline constexpr wchar_t const SE_RESTORE_NAME[] = L"SeRestorePrivilege";
inline constexpr wchar_t const SE_SHUTDOWN_NAME[] = L"SeShutdownPrivilege";
inline constexpr wchar_t const SE_DEBUG_NAME[] = L"SeDebugPrivilege";
inline constexpr wchar_t const SE_CHANGE_NOTIFY_NAME[] = L"SeChangeNotifyPrivilege";
inline constexpr wchar_t const SE_REMOTE_SHUTDOWN_NAME[] = L"SeRemoteShutdownPrivilege";
inline constexpr wchar_t const SE_IMPERSONATE_NAME[] = L"SeImpersonatePrivilege";
inline constexpr wchar_t const SE_CREATE_GLOBAL_NAME[] = L"SeCreateGlobalPrivilege";

BOOL LookupPrivilegeValueW(wchar_t const* systemName, wchar_t const* name, LUID* luid);
// *size counts characters with the terminator; too small gives
// ERROR_INSUFFICIENT_BUFFER and the size needed without the terminator, as
// Windows does; on success it is the length.
BOOL LookupPrivilegeNameW(wchar_t const* systemName, LUID* luid, wchar_t* name, DWORD* size);
