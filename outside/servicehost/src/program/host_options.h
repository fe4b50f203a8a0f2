#pragma once
// What the service host runs with: the settings of the registry key
// SYSTEM\CurrentControlSet\Services\Halcyra\Parameters, overridden by the
// command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "servicehost/zemp_net_transport.h"

namespace servicehost {

inline constexpr wchar_t kParametersKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Halcyra\\Parameters";

struct HostOptions {
    std::string root;          // empty: VELIX_ROOT as it stands
    std::string address = "127.0.0.1";
    std::uint16_t port = 443;  // 0: the system picks one
    std::string portFile;      // empty: none written
    bool service = false;
    // Services of other programs this host is to see as running (services
    // are known only to the process that defines them).
    std::vector<std::string> runningServices;
    // Groups the anonymous callers' token holds besides Everyone,
    // Authenticated Users and BUILTIN\Users (SID texts or names): what a
    // Windows logon of the AnonymousUser account would add (a domain
    // computer's Domain Computers) is named here. Authenticated callers hold
    // the groups of their own accounts instead.
    std::vector<std::string> callerGroups;
    // The front's keytab: callers authenticate with Negotiate and run as
    // their own accounts (platform::AccountOfPrincipal). Without one the
    // front authenticates nobody, serves every caller as AnonymousUser and
    // listens on loopback only.
    std::string keytabFile;
    // The acceptor's name, "HTTP/host[@REALM]"; empty: any key of the keytab.
    std::string servicePrincipal;
    // With a keytab: whether a caller without credentials is served as
    // AnonymousUser (the site's anonymous access; the registry's REG_DWORD
    // "AnonymousAccess", default 0) instead of being answered 401. Without
    // one every caller is.
    bool anonymousAccess = false;
    // Both or neither; neither: the pair made below the machine root.
    std::string certificateFile;
    std::string keyFile;
    ZempNetSettings settings;
    // The --set assignments, applied over the registry's values.
    std::vector<std::pair<std::string, std::string>> assignments;
};

// The command line without the settings of the registry (read later, once the
// machine root is known). Throws std::invalid_argument with a text for the
// user on bad input.
HostOptions ParseCommandLine(std::vector<std::string> const& args);

// Reads the registry's settings into options.settings, then applies the
// assignments of the command line. A value missing or of the wrong type keeps
// its default. Throws std::invalid_argument for an unknown name or a bad
// value of an assignment.
void ApplySettings(HostOptions& options);

// One assignment NAME=VALUE to the settings; throws std::invalid_argument.
void AssignSetting(ZempNetSettings& settings, std::string const& name, std::string const& value);
// The same for the settings of the host itself (AnonymousAccess) and the
// transport's.
void AssignHostSetting(HostOptions& options, std::string const& name, std::string const& value);

// Whether the address is one of this machine's loopback addresses
// (127.0.0.0/8, ::1, ::ffff:127.x.y.z), as a literal.
bool IsLoopbackAddress(std::string const& address);

} // namespace servicehost
