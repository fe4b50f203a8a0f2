#pragma once
// Creating, configuring, starting and querying services and kernel drivers
// through the service control manager. Each function opens the manager anew
// with full access and closes it before it returns, and traces its call.

#include <string>
#include <vector>

#include "platform/services.h"
#include "platform/types.h"

// Puts the load-order group into the "List" of
// HKLM\SYSTEM\CurrentControlSet\Control\ServiceGroupOrder in front of the
// "before" group (at the end when that is not listed). A group listed
// already (compared exactly) stays where it is unless forced. 0, or E_FAIL without a group name; registry problems
// are not reported.
DWORD AddNewServiceGroup(wchar_t const* group, wchar_t const* before, bool force);

// The binary path a driver of the start type is registered with.
std::wstring ValidateDriverPath(DWORD startType, std::wstring const& path);

// Creates the service; an own-process path is quoted whole, a driver's path
// validated. An existing service of the same binary path is reconfigured;
// one of another path is left alone and gives ERROR_SERVICE_EXISTS. 0 or a
// Win32 code. The password is never traced.
DWORD CreateDriver(wchar_t const* name, wchar_t const* displayName, DWORD access, DWORD serviceType,
                   DWORD startType, DWORD errorControl, wchar_t const* binaryPath, wchar_t const* loadOrderGroup,
                   wchar_t const* groupBefore, DWORD* tagId, wchar_t const* dependencies, wchar_t const* account,
                   wchar_t const* password);

// 0 when running; 1 when not running or when the service cannot be opened;
// else the error of opening the manager.
DWORD IsServiceRunning(wchar_t const* name);

// The pre-shutdown time-out in seconds; raises VtBase::CVtError on failure.
void SetServiceShutdownTime(wchar_t const* name, DWORD seconds);

// Failures are traced, never raised.
void VtSetServiceDescriptionByHandle(SC_HANDLE service, wchar_t const* description);
// Raises VtBase::CVtError when the service cannot be opened.
void VtSetServiceDescriptionByName(wchar_t const* name, wchar_t const* description);

// Starts the service with the arguments (which the call consumes: the list is
// empty afterwards) and polls its state every 500 ms until it runs or the
// time-out has passed. 0 (also when it was running already), E_FAIL on
// time-out, or a Win32 code.
DWORD StartDriver(wchar_t const* name, DWORD timeoutMs, std::vector<std::wstring>& arguments);
