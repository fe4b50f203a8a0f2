#pragma once
// The account lookups every component makes the same way: SID to names, name
// to SID and domain, on the local system, with one buffer rule (260 characters
// for names, the largest SID of 68 bytes, one retry with the sizes the system
// reports). They never raise and return the Win32 code, 0 for success. After a
// failure the strings keep what the last call left in them.

#include <memory>
#include <string>

#include "platform/types.h"

namespace qe {

// A 68-byte SID buffer from GlobalAlloc (zero-filled), released with GlobalFree.
using SidHolder = std::shared_ptr<void>;

// True only when the name resolves to an account. Any failure gives false and
// leaves the lookup's code as the thread's last error: ERROR_NONE_MAPPED (1332)
// for a name that maps to nothing, another code when the lookup itself failed.
bool IsAccountExists(std::wstring const& accountName);
bool IsAccountExists(std::string const& accountName);

DWORD LookupAccountSidNames(void* sid, std::wstring& accountName, std::wstring& domainName);
DWORD LookupAccountSidNames(void* sid, std::string& accountName, std::string& domainName);

DWORD LookupAccountNameInfo(wchar_t const* accountName, SidHolder& sid, std::wstring& domainName);
DWORD LookupAccountNameInfo(char const* accountName, SidHolder& sid, std::string& domainName);

DWORD LookupAccountNameSid(wchar_t const* accountName, SidHolder& sid);
DWORD LookupAccountNameSid(char const* accountName, SidHolder& sid);

DWORD LookupAccountNameDomain(wchar_t const* accountName, std::wstring& domainName);
DWORD LookupAccountNameDomain(char const* accountName, std::string& domainName);

// "DOMAIN\name", or the name alone when the domain is empty.
std::wstring MakeFullAccountName(std::wstring const& accountName, std::wstring const& domainName);
std::string MakeFullAccountName(std::string const& accountName, std::string const& domainName);

} // namespace qe
