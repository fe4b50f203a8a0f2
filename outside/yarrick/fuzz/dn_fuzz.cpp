// DNs as the directory returns them: parsing never reads past the text, and a
// parsed DN joined again parses to the same names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::vector<Yarrick2::detail::Rdn> rdns;
    if (!Yarrick2::detail::ParseDn(text, rdns))
        return 0;
    std::vector<Yarrick2::detail::Rdn> again;
    if (!Yarrick2::detail::ParseDn(Yarrick2::detail::JoinDn(rdns), again) || again.size() != rdns.size())
        __builtin_trap();
    for (std::size_t k = 0; k < rdns.size(); ++k)
        if (again[k].type != rdns[k].type || again[k].value != rdns[k].value)
            __builtin_trap();
    Yarrick2::detail::NormalDn(text);
    Yarrick2::detail::DnWithin(text, "dc=alpha,dc=test");
    return 0;
}
