// The export frame: the ordinal table, the library as the platform loader
// finds it, errors turned into codes with their trace line, caller memory
// that cannot be read, oversized blocks, and the runtime-failure handlers
// on many threads at once.

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "corbisk_fixture.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"

namespace {

::testing::Environment* const g_corbiskRoot = ::testing::AddGlobalTestEnvironment(new corbisk_test::CorbiskTraceRoot);

TEST(ExportFrame, OrdinalTable)
{
    struct Entry {
        std::uint32_t ordinal;
        char const* name;
    } const expected[] = {
        {1, "VtftGeneratePassword"}, {2, "VtftVerifyPassword"}, {3, "VtftGenerateProperties"},
        {4, "VtftGetProperties"}, {5, "VtftCreateContainer"}, {6, "VtftCopyContainer"},
        {7, "VtftChangePassword"}, {8, "VtftEncryptData"}, {9, "VtftDecryptData"}, {10, "VtftSignData"},
        {11, "VtftVerifyDataSignature"}, {12, "VtftVerifyContainerDataSignature"}, {13, "VtftGenerateRandom"},
        {14, "VtftExportKh"}, {15, "VtftGeneratePbkdf2"}, {16, "VtftExportKhWithPassword"},
        {17, "VtftExportKhWithPasswordBase64"}, {18, "VtftExportKhBase64"}, {30, "VtftVolumeName"},
        {31, "VtftDosDrivePath"}, {32, "VtftPhysicalDrivePath"}, {50, "VtftConfigGetLastSavedCfgId"},
        {51, "VtftConfigGetCurrentCfgId"}, {52, "VtftConfigGetRemovableDiskId"}, {53, "VtftConfigGetKdmnPub"},
        {54, "VtftConfigGetScheme"}, {70, "VtftDecoratedCfgId"}, {71, "VtftCfgIdFromString"},
        {72, "VtftBase64Encode"}, {73, "VtftBase64Decode"}, {74, "VtftRecoveryFileName"},
    };
    corbisk::VtftOrdinal const* table = corbisk::OrdinalTable();
    std::size_t n = 0;
    for (; table[n].name != nullptr; ++n) {
        ASSERT_LT(n, std::size(expected));
        EXPECT_EQ(expected[n].ordinal, table[n].ordinal);
        EXPECT_STREQ(expected[n].name, table[n].name);
    }
    EXPECT_EQ(std::size(expected), n);
}

TEST(ExportFrame, TheLoaderFindsTheExportsUnderTheLibrarysWindowsName)
{
    HMODULE const library = LoadLibraryW(L"Corbisk.dll");
    ASSERT_NE(nullptr, library) << GetLastError();
    for (char const* name :
         {"VtftGeneratePassword", "VtftVerifyPassword", "VtftExportKh", "VtftExportKhWithPassword",
          "VtftConfigGetLastSavedCfgId", "VtftConfigGetCurrentCfgId", "VtftConfigGetRemovableDiskId",
          "VtftConfigGetScheme", "VtftDecoratedCfgId", "VtftCfgIdFromString", "VtftRecoveryFileName"})
        EXPECT_NE(nullptr, GetProcAddress(library, name)) << name;
    auto const generate =
        reinterpret_cast<std::uint32_t (*)(std::uint32_t, std::uint32_t, wchar_t*)>(
            GetProcAddress(library, "VtftGeneratePassword"));
    wchar_t out[4] = {};
    EXPECT_EQ(0u, generate(3, 0x7, out));
    FreeLibrary(library);
}

TEST(ExportFrame, TheSharedLibraryExportsEveryOrdinalsName)
{
    Dl_info info{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&VtftCreateContainer), &info));
    void* const library = dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    std::size_t n = 0;
    for (corbisk::VtftOrdinal const* entry = corbisk::OrdinalTable(); entry->name != nullptr; ++entry, ++n)
        EXPECT_NE(nullptr, dlsym(library, entry->name)) << entry->name;
    EXPECT_EQ(31u, n);
    dlclose(library);
}

TEST(ExportFrame, ErrorsBecomeCodesWithOneTraceLine)
{
    struct Case {
        char const* what;
        std::uint32_t result;
        char const* line;
        void (*body)();
    } const cases[] = {
        {"error object", 0xE6280004u, "Frame Code: 0xE6280004",
         [] { VtBase::ThrowError(0xE6280004u, corbisk::kUnitConfig, 7, L"Frame"); }},
        {"other exception", 0x80004005u, "Frame Unknown exception", [] { throw std::runtime_error("x"); }},
        {"out of memory", 0x8007000Eu, "Frame Code: 0x8007000E", [] {
             // What operator new calls when it finds no memory.
             std::get_new_handler()();
         }},
    };
    for (Case const& c : cases) {
        corbisk_test::TraceMark const mark;
        EXPECT_EQ(c.result, corbisk::Framed(L"Frame", [&]() -> std::uint32_t {
                      c.body();
                      return 0;
                  }))
            << c.what;
        EXPECT_NE(std::string::npos, mark.New().find(c.line)) << c.what << ": " << mark.New();
    }
    // A raised code of an inner export is traced by it and by the outer one.
    corbisk_test::TraceMark const mark;
    corbisk_test::Bytes bad(600, 0);
    VtftBlob const blob = corbisk_test::BlobOf(bad);
    wchar_t out[40];
    std::uint64_t size = 40;
    EXPECT_EQ(VTFT_E_CFG_SIGNATURE, VtftRecoveryFileName(&blob, 1, out, &size));
    std::string const text = mark.New();
    EXPECT_NE(std::string::npos, text.find("VerifyConfig Error: wrong signature")) << text;
    EXPECT_NE(std::string::npos, text.find("VtftRecoveryFileName Code: 0xE6280004")) << text;

    // A password that cannot be prepared: once under the routine, once under the export.
    corbisk_test::TraceMark const prepared;
    unsigned char exported[32];
    std::uint32_t exportedSize = 32;
    EXPECT_EQ(VTFT_E_CFG_SIGNATURE, VtftExportKhWithPassword(&blob, L"pw", 0, L"", exported, &exportedSize));
    // The image is checked first; a good one lets the password's turn come.
    corbisk_test::Bytes image = corbisk_test::FromHex(corbisk_test::Reference("keyheader 32 7077 63 65")[0][0]);
    VtftBlob const config = corbisk_test::BlobOf(image);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftExportKhWithPassword(&config, L"pw", 0, L"", exported, &exportedSize));
    std::string const lines = prepared.New();
    EXPECT_NE(std::string::npos, lines.find("preparePassword Code: 0x00000057")) << lines;
    EXPECT_NE(std::string::npos, lines.find("VtftExportKhWithPassword Code: 0x00000057")) << lines;
    // A null argument: 87 and the export's line, nothing written.
    corbisk_test::TraceMark const nulls;
    std::uint32_t scheme = 5;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetScheme(nullptr, &scheme));
    EXPECT_EQ(5u, scheme);
    EXPECT_NE(std::string::npos, nulls.New().find("VtftConfigGetScheme Code: 0x00000057")) << nulls.New();
}

// A page that cannot be read, after one that can, kept for the program's run.
unsigned char* FrameUnreadable()
{
    static unsigned char* const page = [] {
        long const size = ::sysconf(_SC_PAGESIZE);
        void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return static_cast<unsigned char*>(nullptr);
        ::mprotect(static_cast<unsigned char*>(p) + size, size, PROT_NONE);
        return static_cast<unsigned char*>(p) + size;
    }();
    return page;
}

TEST(ExportFrame, UnreadableCallerMemoryIsAnAccessViolation)
{
    unsigned char* const bad = FrameUnreadable();
    ASSERT_NE(nullptr, bad);
    VtftBlob const badData{bad, 4096};
    VtftBlob const* const badBlob = reinterpret_cast<VtftBlob const*>(bad);
    std::uint8_t matches = 0;
    std::uint64_t id = 0;
    std::uint32_t scheme = 0;
    wchar_t buffer[32];
    std::uint32_t size = 64;
    unsigned char out[32];
    std::uint32_t outSize = 32;
    wchar_t const* const badText = reinterpret_cast<wchar_t const*>(bad);
    corbisk_test::Bytes image = corbisk_test::FromHex(corbisk_test::Reference("keyheader 31 7077 63 65")[0][0]);
    VtftBlob const config = corbisk_test::BlobOf(image);
    std::uint32_t const codes[] = {
        VtftVerifyPassword(&badData, L"pw", &matches),
        VtftVerifyPassword(badBlob, L"pw", &matches),
        VtftVerifyPassword(&config, badText, &matches),
        VtftConfigGetScheme(&badData, &scheme),
        VtftConfigGetLastSavedCfgId(&badData, &id),
        VtftConfigGetCurrentCfgId(badBlob, &id),
        VtftConfigGetRemovableDiskId(&badData, buffer, &size),
        VtftCfgIdFromString(badText, &id),
        VtftExportKhWithPassword(&config, L"pw", 0, badText, out, &outSize),
        VtftDecoratedCfgId(reinterpret_cast<std::uint64_t const*>(bad), buffer, &size),
    };
    for (std::size_t i = 0; i < std::size(codes); ++i)
        EXPECT_EQ(VTFT_E_ACCESS_VIOLATION, codes[i]) << i;
    // A text that runs into an unreadable page is one too.
    wchar_t* const edge = reinterpret_cast<wchar_t*>(bad) - 2;
    edge[0] = L'a';
    edge[1] = L'b';
    EXPECT_EQ(VTFT_E_ACCESS_VIOLATION, VtftVerifyPassword(&config, edge, &matches));
    EXPECT_EQ(VTFT_E_ACCESS_VIOLATION, VtftCfgIdFromString(edge, &id));
}

TEST(ExportFrame, BlocksOf4GiBAreRefusedNotCut)
{
    corbisk_test::Bytes image = corbisk_test::FromHex(corbisk_test::Reference("configs 9 1")[0][0]);
    // The same bytes, claimed 4 GiB longer: cut to 32 bits it would pass.
    VtftBlob const huge{image.data(), image.size() + 0x100000000ull};
    std::uint64_t id = 0;
    std::uint32_t scheme = 0;
    std::uint8_t matches = 0;
    wchar_t out[40];
    std::uint64_t size = 40;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetCurrentCfgId(&huge, &id));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetLastSavedCfgId(&huge, &id));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftConfigGetScheme(&huge, &scheme));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftVerifyPassword(&huge, L"pw", &matches));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, VtftRecoveryFileName(&huge, 1, out, &size));
}

TEST(ExportFrame, ConcurrentExportsPutTheNewHandlerBack)
{
    std::new_handler const before = std::get_new_handler();
    auto const mine = [] { throw std::bad_alloc(); };
    std::set_new_handler(mine);
    corbisk_test::Bytes image = corbisk_test::FromHex(corbisk_test::Reference("configs 4 1")[0][0]);
    VtftBlob const blob = corbisk_test::BlobOf(image);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                wchar_t name[40];
                std::uint64_t size = 40;
                wchar_t password[8];
                std::uint64_t id = 0;
                bool ok = VtftRecoveryFileName(&blob, static_cast<std::uint8_t>(i & 1), name, &size) == 0 &&
                          VtftGeneratePassword(4, 0xF, password) == 0 &&
                          VtftCfgIdFromString(t % 2 == 0 ? L"Z" : L"0-1", &id) == (t % 2 == 0 ? 13u : 0u);
                if (!ok)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(static_cast<std::new_handler>(mine), std::get_new_handler());
    std::set_new_handler(before);
}

} // namespace
