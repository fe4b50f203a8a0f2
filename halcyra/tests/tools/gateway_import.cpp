// gateway_import: sets the partner side of a gateway up from its gateway
// file, in the directory store of the machine root VELIX_ROOT names.
//
//   gateway_import FILE --user U --password P [--directory HOST:PORT]
//
// A password "-" is read from the first line of standard input, so that it
// need not show in the process list.
// The file's signature must hold for the account and password the
// administrator was handed apart from the file; then the mode-2 gate of the
// file's lines is made with that account and the password encrypted by
// this machine's own key. The directory defaults to the full server's
// "dirsrv.full.test:389". Exit 0: made; 1: refused or failed (reason on
// stderr); 2: wrong use.

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gateway_file.h"
#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/scoped_identity.h"
#include "qe/secure_buf.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "yarrick/types.h"
#include "yarrick/yarrick.h"

namespace {

constexpr std::int32_t kImportedGate = 2;

int Usage()
{
    std::fprintf(stderr, "usage: gateway_import FILE --user U --password P [--directory HOST:PORT]\n");
    return 2;
}

int Import(std::string const& path, std::wstring const& user, std::wstring& password, std::wstring const& host,
           std::uint32_t port)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "gateway_import: %s cannot be read\n", path.c_str());
        return 1;
    }
    std::string const content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gateway_file::CGatewayFile file;
    std::string reason;
    if (!gateway_file::Read(content, file, reason)) {
        std::fprintf(stderr, "gateway_import: refused: %s\n", reason.c_str());
        return 1;
    }
    qe::SecureBuf<wchar_t> const secret(password);
    Tiberan::TeCryptService crypt;
    if (!gateway_file::Verify(file, crypt, user, secret)) {
        std::fprintf(stderr, "gateway_import: refused: the signature does not hold for this account\n");
        return 1;
    }
    Yarrick2::CGateInfo info;
    info.id = file.id;
    info.name = file.name;
    // The gate names the server that owns it on the other side.
    info.serverId = file.partnerSid;
    info.partner = file.partner;
    info.partnerPort = file.partnerPort;
    info.partnerSslPort = file.partnerSslPort;
    info.partnerSsl = file.partnerSsl;
    info.partnerWebPort = file.partnerHttpPort;
    info.syncFromDn = file.syncFromDn;
    info.syncToDn = file.syncToDn;
    info.user = user;
    {
        Tiberan::CGostCryptoService gost;
        qe::SecurePlainText<wchar_t> const plain = secret.GetPlainText();
        info.password = gost.EncryptPassword(plain.Data(), plain.Length());
    }
    Yarrick2::CLdsServer server;
    server.serverName = host;
    server.port = port;
    server.localPort = port;
    std::shared_ptr<Yarrick2::IYarrick> const store =
        Yarrick2::CreateServerObjects(server, L"", qe::SecureBuf<wchar_t>(), false, false);
    // The setup is the server's own change: written as this machine's server.
    platform::ScopedServiceIdentity const identity;
    store->GetFederation()->CreateGate(info, kImportedGate);
    std::printf("GATE=%s\n", as_string(file.id, CP_UTF8).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("VELIX_ROOT") == nullptr) {
        std::fprintf(stderr, "gateway_import: VELIX_ROOT names no machine root\n");
        return 2;
    }
    try {
        std::vector<std::string> const args(argv + 1, argv + argc);
        if (args.empty())
            return Usage();
        std::string user, password, directory = "dirsrv.full.test:389";
        for (std::size_t i = 1; i < args.size(); i += 2) {
            if (i + 1 >= args.size())
                return Usage();
            if (args[i] == "--user")
                user = args[i + 1];
            else if (args[i] == "--password")
                password = args[i + 1];
            else if (args[i] == "--directory")
                directory = args[i + 1];
            else
                return Usage();
        }
        if (password == "-" && !std::getline(std::cin, password))
            password.clear();
        std::size_t const colon = directory.rfind(':');
        if (user.empty() || password.empty() || colon == std::string::npos || colon + 1 == directory.size() ||
            directory.find_first_not_of("0123456789", colon + 1) != std::string::npos || directory.size() - colon > 6)
            return Usage();
        std::wstring wide = as_wstring(password, static_cast<int>(CP_UTF8));
        std::fill(password.begin(), password.end(), '\0');
        // The buffer the import makes of it wipes the wide copy.
        return Import(args[0], as_wstring(user, static_cast<int>(CP_UTF8)), wide,
                      as_wstring(directory.substr(0, colon), static_cast<int>(CP_UTF8)),
                      static_cast<std::uint32_t>(std::stoul(directory.substr(colon + 1))));
    } catch (std::exception const& e) {
        std::fprintf(stderr, "gateway_import: %s\n", e.what());
    } VELIX_CATCH_ALL {
        std::fprintf(stderr, "gateway_import: failed\n");
    }
    return 1;
}
