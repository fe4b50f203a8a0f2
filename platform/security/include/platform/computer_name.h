#pragma once
// This computer's names. The DNS host name is the host's name up to its first
// dot; the NetBIOS name is that label in upper case, cut to 15 characters,
// unless the machine was given a name of its own: the REG_SZ "ComputerName" of
// HKLM "SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName" (also in
// upper case and cut), read on every call. The
// DNS domain is the configured domain's DNS name (account_store.h) or, without
// a domain, what follows the first dot of the host's name (often nothing).
// The physical forms are the same names: there is no cluster here.
//
// Sizes count characters. On success *size is the length without terminator;
// a buffer that is too small gives the needed size with the terminator and
// ERROR_BUFFER_OVERFLOW (GetComputerNameW) or ERROR_MORE_DATA (the others).

#include "platform/types.h"

enum COMPUTER_NAME_FORMAT : int {
    ComputerNameNetBIOS = 0,
    ComputerNameDnsHostname = 1,
    ComputerNameDnsDomain = 2,
    ComputerNameDnsFullyQualified = 3,
    ComputerNamePhysicalNetBIOS = 4,
    ComputerNamePhysicalDnsHostname = 5,
    ComputerNamePhysicalDnsDomain = 6,
    ComputerNamePhysicalDnsFullyQualified = 7,
    ComputerNameMax = 8,
};

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;

// The NetBIOS name.
BOOL GetComputerNameW(wchar_t* buffer, DWORD* size);
BOOL GetComputerNameA(char* buffer, DWORD* size);
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, wchar_t* buffer, DWORD* size);
// The NetBIOS name a DNS host name stands for: its first label in upper case,
// cut to 15 characters.
BOOL DnsHostnameToComputerNameW(wchar_t const* hostName, wchar_t* computerName, DWORD* size);
