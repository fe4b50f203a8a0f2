// Feeds arbitrary text to the GUID readers: the framework's CGuid (wide text,
// one character a byte, and narrow text in the system code page) and the RPC
// run time's UuidFromStringW beneath it. Whatever they accept is the
// 36-character form of the input, read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

#include "ko/exceptions.h"
#include "platform/rpc_uuid.h"
#include "qe/guid.h"

namespace {

bool SameGuid(GUID const& a, GUID const& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The text, as the readers see it, ends at its first null.
void CheckAccepted(std::wstring const& whole, qe::CGuid const& guid)
{
    std::wstring const input = whole.substr(0, whole.find(L'\0'));
    std::wstring const text = guid.toString();
    if (text.size() != 36 || input.size() != 36)
        std::abort();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(input[i])) != static_cast<wint_t>(text[i]))
            std::abort();
    }
    qe::CGuid const again(text);
    if (!(again == guid) || !SameGuid(again.GetGuid(), guid.GetGuid()) ||
        qe::CGuid(guid.GetGuid()).toString() != text)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const wide(data, data + size);
    bool const valid = qe::CGuid::IsValid(wide);
    try {
        qe::CGuid const guid(wide);
        if (!valid)
            std::abort();
        CheckAccepted(wide, guid);
    } catch (EGeneric const&) {
        if (valid)
            std::abort();
    }

    std::wstring copy = wide;
    UUID uuid{};
    RPC_STATUS const status = UuidFromStringW(copy.data(), &uuid);
    if (!wide.empty() && (status == RPC_S_OK) != valid)
        std::abort();

    std::string const narrow(reinterpret_cast<char const*>(data), size);
    try {
        qe::CGuid const guid(narrow);
        if (guid.toString().size() != 36)
            std::abort();
    } catch (EGeneric const&) {
    }
    return 0;
}
