// Arbitrary gateway files through the partner side's reader: it never
// fails other than by refusing, a file it takes has an id, ports of their
// range and a signature, and the signature check of a taken file only ever
// answers.
//
// Input: the file's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/scoped_machine_root.h"
#include "qe/secure_buf.h"
#include "tiberan/te_crypt_service.h"
#include "tools/gateway_file.h"

namespace {

[[noreturn]] void GatewayFileFinding(char const* what)
{
    std::fprintf(stderr, "gateway_file: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    std::string const content(reinterpret_cast<char const*>(data), size);
    gateway_file::CGatewayFile file;
    std::string reason;
    if (!gateway_file::Read(content, file, reason)) {
        if (reason.empty())
            GatewayFileFinding("refused without a reason");
        return 0;
    }
    if (file.id.empty() || file.signature.empty() || file.partnerPort > 65535 || file.partnerSslPort > 65535 ||
        file.partnerHttpPort > 65535)
        GatewayFileFinding("a file taken with a value out of its form");
    Tiberan::TeCryptService crypt;
    std::wstring password = L"Pa55 w\u00f6rd";
    (void)gateway_file::Verify(file, crypt, L"GwPartner", qe::SecureBuf<wchar_t>(password));
    return 0;
}
