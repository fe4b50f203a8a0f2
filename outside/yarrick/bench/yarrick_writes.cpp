// Stamped property writes per second (each its own transaction with the
// counter's swap) against ldapmodify applying the same changes without stamps
// to the same slapd in the same run: the price of the transaction and counter.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <memory>
#include <string>

#include "platform/scoped_identity.h"
#include "platform/scoped_machine_root.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

using namespace yarrick_test;

namespace {

constexpr int kWrites = 300;
constexpr wchar_t kHost[] = L"dirsrv.bench.test";
constexpr wchar_t kDomain[] = L"0d0d0d0d-4444-4444-8444-dddddddddddd";
constexpr wchar_t kServer[] = L"S-1-5-21-7-22-33-1000";
constexpr wchar_t kAgent[] = L"S-1-5-21-7-22-33-1001";

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main()
{
    platform::ScopedMachineRoot root;
    // The store takes writes only under an identity: the server's own.
    platform::ScopedServiceIdentity const identity;
    char pattern[] = "/tmp/yrkb.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    std::string const folder = pattern;

    SeedDirectory d;
    d.domainSuffix = "dc=test";
    d.domains = {{"dc=test", Guid(1)}};
    d.computers = {{"cn=SRV,cn=Computers,dc=test", kServer, Guid(2), "srv.test", 532480, "",
                    static_cast<unsigned>(::getuid())},
                   {"cn=PC,cn=Computers,dc=test", kAgent, Guid(3), "pc.test", 4096, ""}};
    d.securityDomains = {{kDomain, L"Bench", L"Bench", "dc=test", L"", 1, L"", L"", L"", L"", 1}};
    d.records = {{true, kDomain, kServer, L"", 2}, {false, kDomain, kAgent, kServer, 3}};
    std::ofstream(folder + "/domain.ldif") << DomainLdif(d);
    std::ofstream(folder + "/config.ldif") << ConfigLdif(d);
    int status = 0;
    {
        SlapdServer server(d.domainSuffix, {{"domain", folder + "/domain.ldif"}, {"config", folder + "/config.ldif"}});
        std::string const ldapi = server.Ldapi();
        Yarrick2::SetEndpoint(kHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
        Yarrick2::CLdsServer where{kHost, 3890, 636, 389, 0, false};
        std::shared_ptr<Yarrick2::IYarrick> store =
            Yarrick2::CreateServerObjects(where, L"", qe::SecureBuf<wchar_t>(), false, false);
        store->GetServerId(false);

        auto const stampedStart = std::chrono::steady_clock::now();
        for (int k = 0; k < kWrites; ++k)
            store->SetServiceProperties(Yarrick2::CServiceId(kAgent),
                                        {{L"ZemLocale", _value_t(L"s" + std::to_wstring(k))}});
        double const stamped = Seconds(stampedStart);

        std::string const dn = "CN=" + std::string(kAgent, kAgent + std::wcslen(kAgent)) + ",CN=Computers,DC={" +
                               std::string(kDomain, kDomain + std::wcslen(kDomain)) + "},DC=Vantorel-GC";
        std::string changes;
        for (int k = 0; k < kWrites; ++k)
            changes += "dn: " + dn + "\nchangetype: modify\nreplace: yrkLocale\nyrkLocale: p" + std::to_string(k) +
                       "\n\n";
        std::ofstream(folder + "/changes.ldif") << changes;
        auto const plainStart = std::chrono::steady_clock::now();
        RunCommand("ldapmodify -x -H " + Quote(server.Ldapi()) + " -D " + Quote(server.Value("ADMIN_DN")) + " -y " +
                       Quote(server.Value("ADMIN_PW_FILE")) + " -f " + Quote(folder + "/changes.ldif") +
                       " >/dev/null",
                   status);
        double const plain = Seconds(plainStart);
        std::printf("stamped writes: %.0f/s; ldapmodify -f, no stamps: %.0f/s; ratio %.3f%s\n", kWrites / stamped,
                    kWrites / plain, plain / stamped, status == 0 ? "" : " (ldapmodify failed)");
    }
    RunCommand("rm -rf " + Quote(folder), status);
    return 0;
}
