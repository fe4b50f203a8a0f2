#pragma once
// The WMI service, as far as the system asks it: WQL queries of the form
// "select * from CLASS [where PROPERTY='VALUE']" in a namespace. The objects
// are a setting of the machine, kept in the registry below the machine root so
// that every process sees the same and tests can fill them:
//
//   HKEY_LOCAL_MACHINE\SOFTWARE\Velix\Platform\Wmi
//     Disabled                                  REG_DWORD  non-zero: the service is off
//     <namespace>\<class>\<instance>            one key per object, its
//                                               properties as REG_SZ values
//
// The namespace is named as in the registry without "\\.\" ("root\cimv2").
// Names of namespaces, classes and properties compare without regard to case,
// and so do text values in a where clause, as WQL does.

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = MakeHResult(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = MakeHResult(0x80041017u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = MakeHResult(0x80041018u);
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE): what a caller sees with the
// service stopped.
inline constexpr HRESULT WBEM_SERVICE_UNAVAILABLE = MakeHResult(0x800706BAu);

struct WmiObject {
    std::vector<std::pair<std::wstring, std::wstring>> properties;
};

// Connects to the namespace ("\\.\root\cimv2", "\\.\root\default", or the same
// without "\\.\") and runs the query in the language ("WQL" only), giving at
// most maxObjects objects. S_OK with the objects (perhaps none); the service
// being off gives WBEM_SERVICE_UNAVAILABLE, an unknown namespace
// WBEM_E_INVALID_NAMESPACE, another language WBEM_E_INVALID_QUERY_TYPE, a text
// of another form WBEM_E_INVALID_QUERY.
HRESULT WmiExecQuery(wchar_t const* nameSpace, wchar_t const* language, wchar_t const* query, ULONG maxObjects,
                     std::vector<WmiObject>& objects);

namespace platform {

// Switches the service on or off; the registry's code.
LONG SetWmiEnabled(bool enabled);
// Adds (or replaces) an object of the class in the namespace ("root\cimv2").
LONG AddWmiObject(std::wstring const& nameSpace, std::wstring const& className, std::wstring const& instance,
                  WmiObject const& object);

} // namespace platform
