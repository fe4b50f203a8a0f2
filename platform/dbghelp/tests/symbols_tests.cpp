#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbghelp_test_support.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"

using namespace dbghelp_test;

namespace velix_test {

__attribute__((noinline)) void* ReturnAddress() { return __builtin_extract_return_addr(__builtin_return_address(0)); }

struct Sample {
    static void* Inside(int value);
};

constexpr int kInsideFirstLine = __LINE__ + 1;
__attribute__((noinline)) void* Sample::Inside(int value)
{
    volatile int copy = value;
    void* const here = ReturnAddress();
    copy = copy + 1;
    return here;
}
constexpr int kInsideLastLine = __LINE__ - 1;

} // namespace velix_test

namespace {

struct Line {
    std::string file;
    DWORD number = 0;
    DWORD displacement = 0;
    DWORD64 address = 0;
};

bool LineAt(DWORD64 address, Line& out)
{
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof line;
    if (!SymGetLineFromAddr64(kProcess, address, &out.displacement, &line))
        return false;
    out.file = line.FileName;
    out.number = line.LineNumber;
    out.address = line.Address;
    return true;
}

} // namespace

TEST(Symbols, NamesAndLinesOfTheProgram)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    auto const inside = reinterpret_cast<DWORD64>(velix_test::Sample::Inside(3));
    DWORD64 displacement = 0;
    EXPECT_EQ(NameAt(inside, &displacement), "velix_test::Sample::Inside");
    EXPECT_EQ(inside - displacement, reinterpret_cast<DWORD64>(&velix_test::Sample::Inside));
    EXPECT_GT(displacement, 0u);

    Line line;
    ASSERT_TRUE(LineAt(inside, line));
    EXPECT_EQ(BaseName(line.file), "symbols_tests.cpp");
    EXPECT_GE(line.number, static_cast<DWORD>(velix_test::kInsideFirstLine));
    EXPECT_LE(line.number, static_cast<DWORD>(velix_test::kInsideLastLine));
    EXPECT_EQ(line.address + line.displacement, inside);

    // The older symbol record gives the same, cut to its room.
    std::vector<unsigned char> buffer(sizeof(IMAGEHLP_SYMBOL64) + 10);
    auto* old = reinterpret_cast<IMAGEHLP_SYMBOL64*>(buffer.data());
    old->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    old->MaxNameLength = 11;
    ASSERT_TRUE(SymGetSymFromAddr64(kProcess, inside, &displacement, old));
    EXPECT_STREQ(old->Name, "velix_test");
    EXPECT_EQ(old->Address, reinterpret_cast<DWORD64>(&velix_test::Sample::Inside));
    EXPECT_EQ(old->Flags, SYMFLAG_FUNCTION);
}

TEST(Symbols, NameRoomAndDecoration)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    auto const inside = reinterpret_cast<DWORD64>(velix_test::Sample::Inside(3));
    std::vector<unsigned char> buffer(sizeof(SYMBOL_INFO) + 8);
    auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer.data());
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 6;
    ASSERT_TRUE(SymFromAddr(kProcess, inside, nullptr, info));
    EXPECT_STREQ(info->Name, "velix");
    EXPECT_EQ(info->NameLen, std::strlen("velix_test::Sample::Inside"));
    EXPECT_EQ(info->Tag, static_cast<ULONG>(SymTagFunction));
    EXPECT_EQ(info->ModBase, reinterpret_cast<DWORD64>(GetModuleHandleW(nullptr)));

    info->SizeOfStruct = sizeof(SYMBOL_INFO) + 1;
    EXPECT_FALSE(SymFromAddr(kProcess, inside, nullptr, info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    DWORD const options = SymGetOptions();
    EXPECT_EQ(options & (SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS), SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    SymSetOptions(options & ~SYMOPT_UNDNAME);
    EXPECT_EQ(NameAt(inside), "_ZN10velix_test6Sample6InsideEi");
    EXPECT_EQ(SymSetOptions(options), options);
    EXPECT_EQ(NameAt(inside), "velix_test::Sample::Inside");
}

TEST(Symbols, SharedLibraryModuleNameAndLines)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    ProbeLibrary probe;
    ASSERT_NE(probe.module, nullptr) << GetLastError();
    auto const run = probe.Function<int (*)(int, void**)>("SymbolProbeRun");
    auto const lines = probe.Function<void (*)(int*, int*)>("SymbolProbeComputeLines");
    ASSERT_TRUE(run && lines);
    void* inside = nullptr;
    EXPECT_EQ(run(20, &inside), 41);
    int first = 0;
    int last = 0;
    lines(&first, &last);

    // Loaded after SymInitialize: unknown until the module list is refreshed.
    IMAGEHLP_MODULE64 module{};
    module.SizeOfStruct = sizeof module;
    EXPECT_FALSE(SymGetModuleInfo64(kProcess, reinterpret_cast<DWORD64>(inside), &module));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    ASSERT_TRUE(SymRefreshModuleList(kProcess));
    ASSERT_TRUE(SymGetModuleInfo64(kProcess, reinterpret_cast<DWORD64>(inside), &module));
    EXPECT_STREQ(module.ModuleName, "SymbolProbe");
    EXPECT_EQ(BaseName(module.ImageName), "libSymbolProbe.so");
    EXPECT_EQ(module.BaseOfImage, reinterpret_cast<DWORD64>(probe.module));
    EXPECT_GT(module.ImageSize, reinterpret_cast<DWORD64>(inside) - module.BaseOfImage);
    EXPECT_EQ(module.SymType, SymPdb);
    EXPECT_TRUE(module.LineNumbers);
    EXPECT_EQ(SymGetModuleBase64(kProcess, reinterpret_cast<DWORD64>(inside)), module.BaseOfImage);
    EXPECT_NE(SymFunctionTableAccess64(kProcess, reinterpret_cast<DWORD64>(inside)), nullptr);

    EXPECT_EQ(NameAt(reinterpret_cast<DWORD64>(inside)), "probe::Widget::Compute");
    // The modules known before the refresh keep their symbols and lines.
    auto const known = reinterpret_cast<DWORD64>(velix_test::Sample::Inside(3));
    EXPECT_EQ(NameAt(known), "velix_test::Sample::Inside");
    Line knownLine;
    EXPECT_TRUE(LineAt(known, knownLine));
    Line line;
    ASSERT_TRUE(LineAt(reinterpret_cast<DWORD64>(inside), line));
    EXPECT_EQ(BaseName(line.file), "symbol_probe.cpp");
    EXPECT_GE(line.number, static_cast<DWORD>(first));
    EXPECT_LE(line.number, static_cast<DWORD>(last));

    // An older, shorter module record is filled as far as it goes.
    IMAGEHLP_MODULE64 shorter{};
    shorter.SizeOfStruct = offsetof(IMAGEHLP_MODULE64, LoadedImageName);
    ASSERT_TRUE(SymGetModuleInfo64(kProcess, reinterpret_cast<DWORD64>(inside), &shorter));
    EXPECT_STREQ(shorter.ModuleName, "SymbolProbe");
    EXPECT_EQ(shorter.LoadedImageName[0], '\0');
}

TEST(Symbols, ModulesOfTheProcess)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    IMAGEHLP_MODULE64 module{};
    module.SizeOfStruct = sizeof module;
    ASSERT_TRUE(SymGetModuleInfo64(kProcess, reinterpret_cast<DWORD64>(&velix_test::ReturnAddress), &module));
    EXPECT_STREQ(module.ModuleName, "platform_dbghelp_tests");
    EXPECT_EQ(module.BaseOfImage, reinterpret_cast<DWORD64>(GetModuleHandleW(nullptr)));
    ASSERT_TRUE(SymGetModuleInfo64(kProcess, reinterpret_cast<DWORD64>(&::getpid), &module));
    EXPECT_STREQ(module.ModuleName, "c");
    // Outside every module.
    EXPECT_FALSE(SymGetModuleInfo64(kProcess, 16, &module));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(NameAt(16), "");
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    Line line;
    EXPECT_FALSE(LineAt(16, line));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    module.SizeOfStruct = 8;
    EXPECT_FALSE(SymGetModuleInfo64(kProcess, reinterpret_cast<DWORD64>(&velix_test::ReturnAddress), &module));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Symbols, SessionsBelongToTheirHandle)
{
    HANDLE const other = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_FALSE(SymCleanup(other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SymRefreshModuleList(other));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    {
        SymbolSession lazy(FALSE, other);
        ASSERT_TRUE(lazy.Ok());
        EXPECT_FALSE(SymInitialize(other, nullptr, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        IMAGEHLP_MODULE64 module{};
        module.SizeOfStruct = sizeof module;
        // Not invaded: nothing is known until the list is refreshed.
        auto const address = reinterpret_cast<DWORD64>(&velix_test::ReturnAddress);
        EXPECT_FALSE(SymGetModuleInfo64(other, address, &module));
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        ASSERT_TRUE(SymRefreshModuleList(other));
        EXPECT_TRUE(SymGetModuleInfo64(other, address, &module));
        // Another handle's session is not this one's.
        EXPECT_FALSE(SymGetModuleInfo64(kProcess, address, &module));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(SymCleanup(other));
}

TEST(Symbols, RegisteredAsTheSystemLibrary)
{
    HMODULE const dbghelp = LoadLibraryW(L"DbgHelp.dll");
    ASSERT_NE(dbghelp, nullptr);
    struct Export {
        char const* name;
        void* address;
    } const exports[] = {
        {"SymInitialize", reinterpret_cast<void*>(&SymInitialize)},
        {"SymCleanup", reinterpret_cast<void*>(&SymCleanup)},
        {"SymGetLineFromAddr64", reinterpret_cast<void*>(&SymGetLineFromAddr64)},
        {"SymGetModuleInfo64", reinterpret_cast<void*>(&SymGetModuleInfo64)},
        {"SymGetSymFromAddr64", reinterpret_cast<void*>(&SymGetSymFromAddr64)},
        {"SymSetOptions", reinterpret_cast<void*>(&SymSetOptions)},
        {"SymGetTypeInfo", reinterpret_cast<void*>(&SymGetTypeInfo)},
        {"SymSetContext", reinterpret_cast<void*>(&SymSetContext)},
        {"SymEnumSymbols", reinterpret_cast<void*>(&SymEnumSymbols)},
        {"SymFromAddr", reinterpret_cast<void*>(&SymFromAddr)},
        {"StackWalk64", reinterpret_cast<void*>(&StackWalk64)},
        {"MiniDumpWriteDump", reinterpret_cast<void*>(&MiniDumpWriteDump)},
        {"SymRefreshModuleList", reinterpret_cast<void*>(&SymRefreshModuleList)},
    };
    for (Export const& e : exports)
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dbghelp, e.name)), e.address) << e.name;
    EXPECT_EQ(GetProcAddress(dbghelp, "SymNoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlCaptureContext"), nullptr);
    EXPECT_TRUE(FreeLibrary(dbghelp));
    EXPECT_EQ(GetModuleHandleW(L"dbghelp.dll"), nullptr);
}
