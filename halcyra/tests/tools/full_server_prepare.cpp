// Prepares a machine root (VELIX_ROOT) for a full server run by
// scripts/full-server: the parts that live in the platform's own stores.
//
//   full_server_prepare seed FOLDER SECURITY_DOMAIN
//     joins the domain ALPHA (alpha.test), writes the directory's seed into
//     FOLDER/seed-{domain,config,federation}.ldif with this computer as the
//     one server of the security domain, and prints COMPUTER_SID=<sid>.
//   full_server_prepare finish HOST PORT LDAP_URL
//     points the directory name HOST:PORT at LDAP_URL and turns the server's
//     trace on into C:\traces; prints TRACE=<host path of the trace file>.
//   full_server_prepare hostpath WINDOWS_PATH
//     prints the host path of a Windows path of the machine root.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "platform/account_store.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "server_directory.h"
#include "yarrick/endpoint_map.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: full_server_prepare seed FOLDER SECURITY_DOMAIN | finish HOST PORT LDAP_URL |"
                         " hostpath WINDOWS_PATH\n");
    return 2;
}

bool SetText(std::wstring const& key, wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0});
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, bytes.data(),
                           static_cast<DWORD>(bytes.size())) == 0;
}

bool SetNumber(std::wstring const& key, wchar_t const* name, DWORD value)
{
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value) == 0;
}

int Seed(std::string const& folder, std::wstring const& securityDomain)
{
    if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS) {
        std::fprintf(stderr, "full_server_prepare: the domain cannot be joined\n");
        return 1;
    }
    yarrick_test::SeedDirectory d = halcyra_test::ServerSeed(securityDomain);
    // This server's own gate, of no federation.
    yarrick_test::SeedGate self;
    self.id = L"_self";
    self.mode = 1;
    self.name = L"gate _self";
    self.serverId = L"S-1-5-21-9-9-9-1000";
    self.partner = L"partner.test";
    self.partnerPort = 3890;
    self.usn = 2;
    d.gates = {self};
    std::string const base = folder + "/seed";
    std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
    std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
    std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
    std::printf("COMPUTER_SID=%s\n", as_string(d.records.front().sid).c_str());
    return 0;
}

int Finish(std::wstring const& host, std::string const& port, std::wstring const& url)
{
    if (Yarrick2::SetEndpoint(host, static_cast<std::uint32_t>(std::stoul(port)), url) != 0) {
        std::fprintf(stderr, "full_server_prepare: the directory endpoint cannot be set\n");
        return 1;
    }
    std::wstring const traceKey = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    if (!SetText(traceKey, L"TracePath", L"C:\\traces") || !SetNumber(traceKey + L"\\Halcyra", L"EnableMask", 0x0E) ||
        !SetNumber(traceKey + L"\\Halcyra", L"ParamsMask", 0x101)) {
        std::fprintf(stderr, "full_server_prepare: the trace settings cannot be written\n");
        return 1;
    }
    std::printf("TRACE=%s\n", platform::HostPathFromWindows(L"C:\\traces\\Halcyra.log").c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("VELIX_ROOT") == nullptr) {
        std::fprintf(stderr, "full_server_prepare: VELIX_ROOT names no machine root\n");
        return 2;
    }
    try {
        std::vector<std::string> const args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "seed") {
            return Seed(args[1], as_wstring(args[2]));
        }
        if (args.size() == 4 && args[0] == "finish") {
            return Finish(as_wstring(args[1]), args[2], as_wstring(args[3]));
        }
        if (args.size() == 2 && args[0] == "hostpath") {
            std::printf("%s\n", platform::HostPathFromWindows(as_wstring(args[1])).c_str());
            return 0;
        }
        return Usage();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "full_server_prepare: %s\n", e.what());
    } VELIX_CATCH_ALL {
        std::fprintf(stderr, "full_server_prepare: failed\n");
    }
    return 1;
}
