// No password, key or plain data an export was given or made is left in
// memory it frees: every block freed during the call is copied aside (the
// sanitizers' free hook sees each one before it goes) and searched for it.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corbisk_fixture.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"

// The sanitizers' allocation hooks, present only in sanitized builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));

namespace {

using corbisk_test::BlobOf;
using corbisk_test::Bytes;
using corbisk_test::FromHex;
using corbisk_test::ItemOf;

// The freed blocks' bytes, one after another, while a call records.
constexpr std::size_t kFreedCapacity = 64u << 20;
unsigned char* g_freed = nullptr;
std::atomic<std::size_t> g_freedUsed{0};
std::atomic<bool> g_freedRecording{false};

void FreedOnMalloc(const volatile void*, std::size_t) {}

void FreedOnFree(const volatile void* block)
{
    if (!g_freedRecording.load() || block == nullptr)
        return;
    std::size_t const size = __sanitizer_get_allocated_size(block);
    std::size_t const at = g_freedUsed.fetch_add(size);
    if (at + size <= kFreedCapacity)
        std::memcpy(g_freed + at, const_cast<void const*>(block), size);
}

bool FreeHooks()
{
    static bool const hooked = [] {
        if (!__sanitizer_install_malloc_and_free_hooks || !__sanitizer_get_allocated_size)
            return false;
        void* const arena = ::mmap(nullptr, kFreedCapacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (arena == MAP_FAILED)
            return false;
        g_freed = static_cast<unsigned char*>(arena);
        return __sanitizer_install_malloc_and_free_hooks(&FreedOnMalloc, &FreedOnFree) != 0;
    }();
    return hooked;
}

// The bytes freed while the call ran.
struct Freed {
    std::size_t size = 0;
    bool Holds(void const* secret, std::size_t n) const
    {
        return n != 0 && size >= n && ::memmem(g_freed, size, secret, n) != nullptr;
    }
    // A password as the caller gave it (wide) or as the core takes it.
    bool HoldsText(wchar_t const* text) const
    {
        std::string narrow;
        for (wchar_t const* c = text; *c; ++c)
            narrow += static_cast<char>(*c);
        return Holds(text, std::wcslen(text) * sizeof(wchar_t)) || Holds(narrow.data(), narrow.size());
    }
};

Freed Record(std::function<void()> const& call)
{
    g_freedUsed = 0;
    g_freedRecording = true;
    call();
    g_freedRecording = false;
    Freed freed;
    freed.size = g_freedUsed.load();
    EXPECT_LE(freed.size, kFreedCapacity) << "more freed than the record holds";
    freed.size = std::min(freed.size, kFreedCapacity);
    return freed;
}

// Markers no other test's data holds; the literals live outside the heap.
wchar_t const kUser[] = L"Qm7uSerPw";
wchar_t const kContainer[] = L"Qm7cOntainerPw";
wchar_t const kExport[] = L"Qm7eXport";
wchar_t const kNew[] = L"Qm7nEwPassword-long-enough-to-cross-a-chunk-or-two-of-the-reader";

std::string HexOf(wchar_t const* text)
{
    std::string ascii;
    for (wchar_t const* c = text; *c; ++c)
        ascii += static_cast<char>(*c);
    return corbisk_test::Hex(reinterpret_cast<unsigned char const*>(ascii.data()), ascii.size());
}

TEST(FreedSecrets, NoExportLeavesAPasswordAKeyOrPlainDataInFreedMemory)
{
    if (!FreeHooks())
        GTEST_SKIP() << "no allocation hooks in this build";
    // A header key under the markers, as the reference makes one.
    auto const rows = corbisk_test::Reference("keyheader 51 " + HexOf(kUser) + " " + HexOf(kContainer) + " " +
                                              HexOf(kExport));
    ASSERT_EQ(1u, rows.size());
    Bytes image = FromHex(rows[0][0]), sealed = FromHex(rows[0][1]);
    VtftBlob const config = BlobOf(image), containerKey = BlobOf(sealed);
    // A container under a marker, and another party's.
    Bytes made;
    {
        std::uint32_t const ids[] = {0, 1, 2, 3, 4, 5, 6};
        VtftBlob out{nullptr, 0};
        Freed const freed = Record([&] { ASSERT_EQ(0u, VtftGenerateProperties(0, ids, 7, kContainer, &out)); });
        EXPECT_FALSE(freed.HoldsText(kContainer)) << "VtftGenerateProperties";
        made = corbisk_test::TakeContainer(out);
    }
    Bytes encryptionKey = ItemOf(made, 0), signingKey = ItemOf(made, 3);
    Bytes peer = ItemOf(corbisk_test::SharedContainer(1), 1);
    Bytes plain(100);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(0xA5 ^ (i * 13));
    Bytes tweak = FromHex("0123456789abcdef");
    VtftBlob const encKey = BlobOf(encryptionKey), sigKey = BlobOf(signingKey), peerKey = BlobOf(peer),
                   data = BlobOf(plain), t = BlobOf(tweak);

    // Each call with the secrets it must not leave behind: the passwords it
    // takes, and the plain bytes it is given or makes (known once it ran).
    unsigned char result[512];
    char text[512];
    struct Case {
        char const* what;
        std::function<std::uint32_t()> call;
        std::vector<wchar_t const*> passwords;
        std::function<Bytes()> made; // the secret bytes of its result
    };
    std::uint32_t size = 0;
    std::uint64_t size64 = 0;
    Case const cases[] = {
        {"VtftVerifyPassword",
         [&] {
             std::uint8_t matches = 0;
             std::uint32_t const code = VtftVerifyPassword(&config, kUser, &matches);
             EXPECT_EQ(1, matches);
             return code;
         },
         {kUser}, nullptr},
        {"VtftExportKhWithPassword",
         [&] {
             size = sizeof result;
             return VtftExportKhWithPassword(&config, kUser, 0, kExport, result, &size);
         },
         {kUser, kExport}, [&] { return Bytes(result, result + size); }},
        {"VtftExportKh",
         [&] {
             size = sizeof result;
             return VtftExportKh(&config, 0, &containerKey, kContainer, 0, kExport, result, &size);
         },
         {kContainer, kExport}, [&] { return Bytes(result, result + size); }},
        {"VtftExportKhWithPasswordBase64",
         [&] {
             size64 = sizeof text;
             return VtftExportKhWithPasswordBase64(&config, kUser, 0, kExport, text, &size64);
         },
         {kUser, kExport},
         [&] { return Bytes(text, text + std::strlen(text)); }},
        {"VtftExportKhBase64",
         [&] {
             size64 = sizeof text;
             return VtftExportKhBase64(&config, 0, &containerKey, kContainer, 0, kExport, text, &size64);
         },
         {kContainer, kExport}, [&] { return Bytes(text, text + std::strlen(text)); }},
        {"VtftEncryptData",
         [&] {
             size = sizeof result;
             return VtftEncryptData(0, 0, &encKey, kContainer, 1, &peerKey, &data, &t, result, &size);
         },
         {kContainer}, [&] { return plain; }},
        {"VtftSignData",
         [&] {
             size = sizeof result;
             return VtftSignData(0, 3, &sigKey, kContainer, &data, 5, result, &size);
         },
         {kContainer}, nullptr},
        {"VtftChangePassword",
         [&] {
             VtftBlob const container = BlobOf(made);
             VtftBlob out{nullptr, 0};
             std::uint32_t const code = VtftChangePassword(&container, kContainer, kNew, &out);
             if (out.data != nullptr)
                 LocalFree(out.data);
             return code;
         },
         {kContainer, kNew}, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t code = 1;
        Freed const freed = Record([&] { code = c.call(); });
        ASSERT_EQ(0u, code);
        for (wchar_t const* password : c.passwords)
            EXPECT_FALSE(freed.HoldsText(password)) << "a password left in freed memory";
        if (c.made) {
            Bytes const secret = c.made();
            EXPECT_FALSE(freed.Holds(secret.data(), secret.size())) << "its secret left in freed memory";
        }
    }
    // The base64 form's raw key: the text decoded.
    size64 = sizeof text;
    ASSERT_EQ(0u, VtftExportKhWithPasswordBase64(&config, kUser, 0, kExport, text, &size64));
    size = sizeof result;
    ASSERT_EQ(0u, VtftExportKhWithPassword(&config, kUser, 0, kExport, result, &size));
    Bytes const raw(result, result + size);
    Freed const freed = Record([&] {
        size64 = sizeof text;
        ASSERT_EQ(0u, VtftExportKhWithPasswordBase64(&config, kUser, 0, kExport, text, &size64));
    });
    EXPECT_FALSE(freed.Holds(raw.data(), raw.size())) << "the exported key left in freed memory";
}

} // namespace
