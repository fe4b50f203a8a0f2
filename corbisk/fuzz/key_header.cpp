// Arbitrary key headers and passwords through VtftVerifyPassword and
// VtftExportKhWithPassword. The input is a password length n (one byte), n
// password bytes (each one character) and the configuration image. Both
// exports answer with a code, and a password that the check accepts also
// exports.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corbisk/corbisk.h"

namespace {

[[noreturn]] void KeyHeaderFinding(char const* what)
{
    std::fputs("key_header: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1 || size < 1u + data[0])
        return 0;
    std::size_t const n = data[0];
    std::wstring password;
    for (std::size_t i = 0; i < n; ++i)
        password.push_back(static_cast<wchar_t>(data[1 + i]));
    std::vector<unsigned char> image(data + 1 + n, data + size);
    VtftBlob const blob{image.empty() ? nullptr : image.data(), image.size()};
    std::uint8_t matches = 2;
    std::uint32_t const verified = VtftVerifyPassword(&blob, password.c_str(), &matches);
    unsigned char out[32];
    std::uint32_t outSize = sizeof out;
    std::uint32_t const exported = VtftExportKhWithPassword(&blob, password.c_str(), 0, L"export", out, &outSize);
    if (verified == 0 && matches > 1)
        KeyHeaderFinding("an answer other than 0 or 1");
    if (verified == 0 && matches == 1 && exported != 0)
        KeyHeaderFinding("a password that opens the header does not export it");
    return 0;
}
