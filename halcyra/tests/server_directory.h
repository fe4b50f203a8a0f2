#pragma once
// A private slapd whose directory holds this machine as the one server of a
// security domain below "dc=alpha,dc=test", as the server tests that reach
// the directory store need it.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "qe/nt_system_service.h"
#include "qe/locator.h"
#include "seed_writer.h"
#include "slapd_server.h"

namespace halcyra_test {

// The port the tests name their directory by; the endpoint map sends it to
// the private slapd's socket.
inline constexpr std::uint32_t kDirectoryPort = 389;

// The seed: the domains, this computer, the security domain and this
// server's record in it (the first of `records`).
inline yarrick_test::SeedDirectory ServerSeed(std::wstring const& securityDomain)
{
    SmartPtr<qe::CNtSystemService> const system(
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    std::wstring const self = system->GetDomainComputerSID()->toString();
    yarrick_test::SeedDirectory d;
    d.domainSuffix = "dc=test";
    d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
    d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", self, yarrick_test::Guid(100), "srv.alpha.test", 532480,
                    "", static_cast<unsigned>(::getuid())}};
    d.securityDomains = {
        {securityDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
    d.records = {{true, securityDomain, self, L"", 10}};
    return d;
}

// Writes the seed's four databases into the folder and starts slapd on them.
inline std::unique_ptr<yarrick_test::SlapdServer> StartSeededSlapd(yarrick_test::SeedDirectory const& d,
                                                                   std::string const& folder)
{
    std::string const base = folder + "/seed";
    std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
    std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
    std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
    std::ofstream(base + "-keys.ldif") << yarrick_test::KeysLdif(d);
    return std::make_unique<yarrick_test::SlapdServer>(
        d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                           {"config", base + "-config.ldif"},
                                                           {"federation", base + "-federation.ldif"},
                                                           {"keys", base + "-keys.ldif"}});
}

} // namespace halcyra_test
