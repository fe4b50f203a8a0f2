#pragma once
// Keys of the object model's objects as the tests name them: a server or an
// agent by its SID, a session by its id; the servers and agents of the domain
// most session tests place their machines in, by their RID; and the security
// domain most tests' servers belong to, and another.

#include <string>

#include "rix/object_key.h"

namespace meridot_test {

inline Rix::CObjectKey ServerKey(std::wstring const& sid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", sid); }
inline Rix::CObjectKey AgentKey(std::wstring const& sid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", sid); }
inline Rix::CObjectKey SessionKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Session", L"Logic", id); }
inline Rix::CObjectKey DomainKey(std::wstring const& id)
{
    return Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id);
}
inline Rix::CObjectKey KeyKey(std::wstring const& id) { return Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id); }

// A machine's SID is this and its RID.
inline std::wstring const kMachineDomain = L"S-1-5-21-77-88-99-";
inline Rix::CObjectKey Server(std::wstring const& rid) { return ServerKey(kMachineDomain + rid); }
inline Rix::CObjectKey Agent(std::wstring const& rid) { return AgentKey(kMachineDomain + rid); }

inline std::wstring const kSecurityDomain = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
inline std::wstring const kOtherDomain = L"0e0e0e0e-5555-4555-8555-eeeeeeeeeeee";

} // namespace meridot_test
