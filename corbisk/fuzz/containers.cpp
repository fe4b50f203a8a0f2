// Arbitrary blocks as property containers through every reader, and as
// sealed keys and data through decryption. The input is the block; its
// first 56 bytes also serve as a sealed key, the next 64 as a peer key and
// the rest as encrypted data. A block one reader takes as a container every
// reader takes, a copy of all its ids is the block itself, and a password
// change keeps its size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corbisk/corbisk.h"
#include "platform/local_memory.h"

namespace {

[[noreturn]] void ContainersFinding(char const* what)
{
    std::fputs("containers: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// The ids of a block that walks as a container, in item order.
bool ContainersIds(std::vector<unsigned char> const& block, std::vector<std::uint32_t>& ids)
{
    if (block.size() < 12)
        return false;
    std::uint32_t head[3];
    std::memcpy(head, block.data(), sizeof head);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < head[2]; ++i) {
        if (block.size() - at < 8)
            return false;
        std::uint32_t item[2];
        std::memcpy(item, block.data() + at, sizeof item);
        if (block.size() - at - 8 < item[0])
            return false;
        ids.push_back(item[1]);
        at += 8 + static_cast<std::size_t>(item[0]);
    }
    return head[0] == 1 && head[2] != 0 && at == block.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<unsigned char> block(data, data + size);
    VtftBlob const container{block.empty() ? nullptr : block.data(), block.size()};
    std::size_t const blocks = platform::LocalBlocksInUse();

    std::vector<std::uint32_t> ids;
    bool const walks = ContainersIds(block, ids);
    std::uint32_t const first = ids.empty() ? 0 : ids[0];
    VtftBlob found{};
    std::uint32_t scheme = 0;
    std::uint32_t const read = VtftGetProperties(&container, &first, 1, &found, &scheme);
    if ((read == 0) != walks)
        ContainersFinding("the reader and the walk disagree on a block");
    if (read == 0 && found.size != 0 &&
        (found.data < block.data() || found.data + found.size > block.data() + block.size()))
        ContainersFinding("an item outside its container");

    std::vector<std::uint32_t> unique = ids;
    std::sort(unique.begin(), unique.end());
    bool const distinct = std::adjacent_find(unique.begin(), unique.end()) == unique.end();
    if (walks && distinct) {
        VtftBlob copy{};
        if (VtftCopyContainer(&container, ids.data(), static_cast<std::uint32_t>(ids.size()), &copy) != 0)
            ContainersFinding("a valid container does not copy");
        if (copy.size != block.size() || std::memcmp(copy.data, block.data(), block.size()) != 0)
            ContainersFinding("a copy of all ids differs from its source");
        LocalFree(copy.data);
    }

    unsigned char signature[64] = {};
    unsigned char key[64] = {};
    VtftBlob const sig{signature, sizeof signature}, pub{key, sizeof key};
    std::uint8_t valid = 0;
    VtftVerifyContainerDataSignature(&container, 5, &sig, 4, &pub, &valid);
    VtftVerifyContainerDataSignature(&container, 6, &sig, 4, &pub, &valid);

    VtftBlob changed{};
    if (VtftChangePassword(&container, L"old", L"new", &changed) == 0) {
        if (changed.size != block.size())
            ContainersFinding("a password change changes the size");
        LocalFree(changed.data);
    }

    if (size >= 56 + 64) {
        VtftBlob const sealed{block.data(), 56}, peer{block.data() + 56, 64},
            encrypted{block.data() + 120, block.size() - 120};
        unsigned char tweak[1] = {1};
        VtftBlob const t{tweak, 1};
        unsigned char plain[4096];
        std::uint32_t plainSize = sizeof plain;
        VtftDecryptData(0, 0, &sealed, L"old", 1, &peer, &encrypted, &t, plain, &plainSize);
    }
    if (platform::LocalBlocksInUse() != blocks)
        ContainersFinding("a block of the local heap left behind");
    return 0;
}
