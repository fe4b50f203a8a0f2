#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <regex>
#include <string>

#include "ko/symbols.h"
#include "platform/context.h"
#include "platform/library_folder.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"

namespace symbols_probe {
// clang-format off
__attribute__((noinline)) int KnownFunction(int x) { return x * 3 + 1; } constexpr int kKnownLine = __LINE__;
// clang-format on

namespace a_rather_long_namespace_name_for_the_shortening_rule {
namespace and_a_second_one_to_pass_eighty_characters {
__attribute__((noinline)) int LongNamedFunction(int x) { return x + 2; }
} // namespace and_a_second_one_to_pass_eighty_characters
} // namespace a_rather_long_namespace_name_for_the_shortening_rule

__attribute__((noinline)) DWORD64 Here() { return reinterpret_cast<DWORD64>(__builtin_return_address(0)); }
} // namespace symbols_probe

namespace {

DWORD64 AddressOf(auto* function) { return reinterpret_cast<DWORD64>(function); }

class Symbols : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SymLibraryAddRef()); }
    void TearDown() override { SymLibraryRelease(); }
};

TEST_F(Symbols, NamesOfFunctionsInTheProgram)
{
    DWORD64 const known = AddressOf(&symbols_probe::KnownFunction);
    std::string const line = "symbols_test.cpp#" + std::to_string(symbols_probe::kKnownLine);
    EXPECT_EQ(SymGetModuleFromAddress(known), "ko_tests");
    EXPECT_EQ(SymGetNameFromAddress(known), "ko_tests!symbols_probe::KnownFunction");
    EXPECT_EQ(SymGetNameFromAddress(known + 5), "ko_tests!symbols_probe::KnownFunction+5");
    EXPECT_EQ(SymGetLineFromAddress(known), line);
    EXPECT_EQ(SymGetFullNameFromAddress(known), "ko_tests!symbols_probe::KnownFunction[" + line + "]");
}

TEST_F(Symbols, NamesOfFunctionsInASharedLibrary)
{
    // This library is ko itself.
    std::string const full = SymGetFullNameFromAddress(AddressOf(&SymFormatStack) + 1);
    EXPECT_TRUE(std::regex_match(full, std::regex(R"(ko!SymFormatStack\+1\[symbols\.cpp#[0-9]+\])"))) << full;
    EXPECT_EQ(SymGetModuleFromAddress(AddressOf(&SymFormatStack)), "ko");
}

TEST_F(Symbols, RawFormsWithoutSymbolOrModule)
{
    // The program's first bytes are its header, which no symbol covers.
    auto const base = reinterpret_cast<DWORD64>(GetModuleHandleW(nullptr));
    EXPECT_EQ(SymGetNameFromAddress(base + 0x10), "ko_tests!+10");
    EXPECT_EQ(SymGetNameFromAddress(0x10), "!0x10");
    EXPECT_EQ(SymGetModuleFromAddress(0x10), "");
    EXPECT_EQ(SymGetLineFromAddress(0x10), "");
    EXPECT_EQ(SymGetFullNameFromAddress(0x10), "!0x10");
    EXPECT_TRUE(SymEnsureModule(base + 0x10));
    EXPECT_FALSE(SymEnsureModule(0x20));
    // Remembered as dealt with: not looked up again.
    EXPECT_TRUE(SymEnsureModule(0x20));
    EXPECT_EQ(SymGetModuleFromAddress(0x20), "");
}

TEST_F(Symbols, LongNamesAreShortenedOnlyWithALine)
{
    using namespace symbols_probe::a_rather_long_namespace_name_for_the_shortening_rule;
    DWORD64 const address = AddressOf(&and_a_second_one_to_pass_eighty_characters::LongNamedFunction);
    std::string const name = SymGetNameFromAddress(address);
    ASSERT_GT(name.size(), 80u);
    std::string const line = SymGetLineFromAddress(address);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(SymGetFullNameFromAddress(address),
              name.substr(0, 40) + ".." + name.substr(name.size() - 40) + "[" + line + "]");

    // The C++ runtime's own functions have long names and, without its debug
    // package, no lines.
    void* const runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(runtime, nullptr);
    auto const bare = reinterpret_cast<DWORD64>(
        dlsym(runtime, "_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE7reserveEm"));
    dlclose(runtime);
    ASSERT_NE(bare, 0u);
    if (!SymGetLineFromAddress(bare + 1).empty())
        GTEST_SKIP() << "the C++ runtime has source lines here";
    std::string const bareName = SymGetNameFromAddress(bare + 1);
    EXPECT_GT(bareName.size(), 80u);
    EXPECT_EQ(bareName.substr(0, 7), "stdc++!");
    EXPECT_EQ(SymGetFullNameFromAddress(bare + 1), bareName);
}

TEST(SymbolsUnloaded, LookupsWithoutAReferenceGiveRawForms)
{
    DWORD64 const known = AddressOf(&symbols_probe::KnownFunction);
    char hex[32];
    std::snprintf(hex, sizeof hex, "!0x%llx", static_cast<unsigned long long>(known));
    EXPECT_EQ(SymGetNameFromAddress(known), hex);
    EXPECT_EQ(SymGetModuleFromAddress(known), "");
    EXPECT_EQ(SymGetFullNameFromAddress(known), hex);
}

TEST(SymbolsUnloaded, FormatStackListsTheOutermostFirst)
{
    DWORD64 const a[] = {AddressOf(&symbols_probe::KnownFunction), AddressOf(&SymFormatStack), 0x10};
    std::string const text = SymFormatStack(a, 3);
    ASSERT_TRUE(SymLibraryAddRef());
    // Looked up in the order the text lists them, the address of no module
    // first, as the stack's own formatting may.
    std::string expected;
    for (int i = 2; i >= 0; --i)
        expected += "\n-> " + SymGetFullNameFromAddress(a[i]);
    SymLibraryRelease();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(SymFormatStack(a, 0), "");
}

TEST(SymbolsUnloaded, CaptureFromHereAndFromAContext)
{
    DWORD64 frames[16] = {};
    DWORD64 const here = symbols_probe::Here();
    int const n = SymCaptureStack(frames, nullptr, nullptr, 0, 16);
    ASSERT_GE(n, 2);
    // The walk begins in the capture itself; its caller is this test.
    ASSERT_TRUE(SymLibraryAddRef());
    EXPECT_EQ(SymGetModuleFromAddress(frames[0]), "ko");
    EXPECT_EQ(SymGetModuleFromAddress(frames[1]), "ko_tests");
    EXPECT_EQ(SymGetNameFromAddress(frames[1]).substr(0, SymGetNameFromAddress(here).find('+')),
              SymGetNameFromAddress(here).substr(0, SymGetNameFromAddress(here).find('+')));
    SymLibraryRelease();

    EXPECT_EQ(SymCaptureStack(frames, nullptr, nullptr, 1, 1), 1);

    CONTEXT context{};
    RtlCaptureContext(&context);
    DWORD64 fromContext[4] = {};
    ASSERT_GE(SymCaptureStack(fromContext, &context, nullptr, 0, 4), 1);
    EXPECT_EQ(fromContext[0], context.Rip);
}

TEST(SymbolsUnloaded, FirstForeignFrameSkipsExcludedModulesInAnyCase)
{
    // A library whose name differs in case from an excluded one.
    platform::ScopedMachineRoot const temporary;
    std::filesystem::path const folder(temporary.Path());
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1", folder / "libKernelBase.so");
    platform::SetLibraryFolder(folder.string());
    HMODULE const kernelBase = LoadLibraryW(L"KernelBase.dll");
    platform::SetLibraryFolder("");
    ASSERT_NE(kernelBase, nullptr);
    auto const inKernelBase = reinterpret_cast<DWORD64>(GetProcAddress(kernelBase, "zlibVersion"));
    ASSERT_NE(inKernelBase, 0u);

    DWORD64 const inPlatform = AddressOf(&LoadLibraryW);
    DWORD64 const inKo = AddressOf(&SymFormatStack);
    DWORD64 const inProgram = AddressOf(&symbols_probe::KnownFunction);
    DWORD64 const frames[] = {inKernelBase, inPlatform, inKo, inProgram, inKo};
    EXPECT_EQ(SymFindFirstForeignFrame(frames, 5), inProgram);
    EXPECT_EQ(SymFindFirstForeignFrame(frames, 3), 0u);
    DWORD64 const nowhere[] = {inKo, 0x10};
    EXPECT_EQ(SymFindFirstForeignFrame(nowhere, 2), 0x10u);
    EXPECT_EQ(SymFindFirstForeignFrame(nowhere, 0), 0u);
    FreeLibrary(kernelBase);
}

} // namespace
