#pragma once
// What the certificate and key tests share to hand bytes to openssl and read
// its answers: the encoding they ask for, a command's output, a file's bytes.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cert_context.h"

namespace crypt_tests {

using Bytes = std::vector<BYTE>;

inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// What the command writes to its standard output.
inline std::string Capture(std::string const& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        ::pclose(p);
    }
    return out;
}

inline Bytes ReadAll(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace crypt_tests
