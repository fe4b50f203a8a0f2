#pragma once
// What the installer asks of the system around an installation: whether the
// operating system and its updates meet the product's prerequisites, the
// interactive users and their logoff, the restart, the agent's own service,
// the computer's account SID, the trusted environment's mode and messages on
// the logon desktop. Free functions without state; none lets an exception
// out except RegisterInstallerService, which passes on what the
// service-control functions raise.

#include <string>

#include "platform/types.h"
#include "qe/atl_sid.h"

// RestartOs flags.
inline constexpr DWORD kRestartNever = 1;            // refuse, 1626 at once
inline constexpr DWORD kRestartNotWithUsers = 2;     // refuse while interactive users are logged on
inline constexpr DWORD kRestartNative = 4;           // the native call of ntdll instead of the documented request

// ERROR_FUNCTION_NOT_CALLED: the restart was refused by a flag.
inline constexpr DWORD kRestartRefused = 1626;

bool IsSupportedOs();
// The update number without "KB" ("2919355"); every failure gives false.
bool IsWindowsUpdateInstalledViaWMI(std::wstring const& update);
// Whether the system checks SHA-2 signed catalogs ("wintrust.dll" has
// CryptCATAdminAcquireContext2).
bool IsCatalogSha2Supported();
// A product of either of the two related product families is installed.
bool IsRelatedProductInstalled();

// Active sessions, and disconnected ones other than the services session 0;
// 0 when the sessions cannot be enumerated.
DWORD GetInteractiveUsersCount();
// Logs off each interactive session and waits for it; always 0.
DWORD LogoffAll();
// Asks for a restart unless a flag refuses it (kRestartRefused); 0 once asked,
// also when the request failed (traced).
DWORD RestartOs(DWORD flags);

// Creates the agent's own-process service and gives it the display text as
// description and a preshutdown time of an hour. The result of CreateDriver.
DWORD RegisterInstallerService(std::wstring const& programPath, DWORD startType, std::wstring const& serviceName,
                               std::wstring const& displayText);

// The SID of this computer's own account ("NAME$"); 0 or the failing call's code.
DWORD GetThisComputerSid(ATL::CSid& sid);

// Shows the text on the logon desktop; failures are traced, never raised.
void DisplayWinlogonMessage(std::wstring const& text);

namespace TeUtils {

// The trusted environment's mode; 0 when it cannot be had (traced).
LONG GetTEMode();
// The mode is 1, the hard mode.
bool TeHardMode();

} // namespace TeUtils

// "Plindle.dll" and "Quellan.dll" are loaded from this folder by their full
// path, never by bare name through the library search path, so that a
// library of that name planted elsewhere is not taken. The running program's
// folder unless set; an empty folder returns to it. For hosts that keep those
// libraries apart, and for tests.
void SetAgentLibraryFolder(std::wstring const& folder);
std::wstring GetAgentLibraryFolder();
