// Arbitrary configuration images through every configuration and id export.
// Whatever the bytes, the exports answer with a code; an image that passes
// the check gives one current id whose decorated form reads back to it and
// whose recovery names are built from that form.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "corbisk/corbisk.h"

namespace {

[[noreturn]] void FdeConfigFinding(char const* what)
{
    std::fputs("fde_config: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<unsigned char> image(data, data + size);
    VtftBlob const blob{image.empty() ? nullptr : image.data(), image.size()};
    std::uint64_t saved = 0, current = 0;
    std::uint32_t const savedCode = VtftConfigGetLastSavedCfgId(&blob, &saved);
    std::uint32_t const currentCode = VtftConfigGetCurrentCfgId(&blob, &current);
    if ((savedCode == 0) != (currentCode == 0))
        FdeConfigFinding("the two id exports disagree on the image");
    std::uint32_t scheme = 9;
    std::uint32_t const schemeCode = VtftConfigGetScheme(&blob, &scheme);
    if (schemeCode == 0 && scheme > 1)
        FdeConfigFinding("a scheme other than 0 or 1");
    wchar_t usb[32];
    std::uint32_t usbSize = 64;
    if (VtftConfigGetRemovableDiskId(&blob, usb, &usbSize) == 0 && std::wcslen(usb) > 31)
        FdeConfigFinding("a removable-disk id of more than 31 characters");
    if (currentCode != 0)
        return 0;
    wchar_t decorated[16];
    std::uint32_t decoratedSize = 16;
    if (VtftDecoratedCfgId(&current, decorated, &decoratedSize) != 0 || decoratedSize != 16)
        FdeConfigFinding("no decorated form of an id");
    std::uint64_t back = 0;
    if (VtftCfgIdFromString(decorated, &back) != 0 || back != current)
        FdeConfigFinding("the decorated id does not read back");
    wchar_t name[40];
    std::uint64_t nameSize = 40;
    if (VtftRecoveryFileName(&blob, static_cast<std::uint8_t>(size & 1), name, &nameSize) != 0 ||
        std::wcsstr(name, decorated) == nullptr)
        FdeConfigFinding("a recovery name without the id");
    return 0;
}
