#include "vtbase/dll_call.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/builtin_module.h"
#include "vtbase/vt_error.h"

namespace {

using VtBase::CVtError;

int BindingFirst(int value) { return value + 1; }
long BindingSecond(int value) { return value * 2L; }

using FirstFunction = int (*)(int);
using SecondFunction = long (*)(int);

constexpr wchar_t kLibrary[] = L"VtbaseBindingTest.dll";
constexpr wchar_t kOtherLibrary[] = L"VtbaseBindingOther.dll";

void RegisterTestLibraries()
{
    static bool const registered = [] {
        platform::RegisterBuiltinModule(kLibrary, {{"First", platform::ExportAddress(&BindingFirst)},
                                                   {"Second", platform::ExportAddress(&BindingSecond)}});
        platform::RegisterBuiltinModule(kOtherLibrary, {{"First", platform::ExportAddress(&BindingFirst)}});
        return true;
    }();
    (void)registered;
}

// The error an action raises.
template <class Action>
CVtError ErrorOf(Action action)
{
    try {
        action();
    } catch (CVtError const& error) {
        return error;
    }
    ADD_FAILURE() << "no error was raised";
    return CVtError(0, L"", 0, L"");
}

class DllCall : public testing::Test {
protected:
    void SetUp() override { RegisterTestLibraries(); }
};

} // namespace

template <>
inline constexpr wchar_t const* VtBase::kDllCallSignature<FirstFunction> = L"int (__cdecl*)(int)";

namespace {

TEST_F(DllCall, ASecondLoadKeepsTheFirstLibrary)
{
    VtBase::CDll dll;
    EXPECT_FALSE(dll.IsLoaded());
    EXPECT_TRUE(dll.Name().empty());
    dll.Load(kLibrary);
    ASSERT_TRUE(dll.IsLoaded());
    HMODULE const first = dll.Handle();
    dll.Load(kOtherLibrary);
    dll.Load(L"C:\\nowhere\\Missing.dll");
    EXPECT_EQ(dll.Handle(), first);
    EXPECT_EQ(dll.Name(), kLibrary);
    EXPECT_EQ(GetModuleHandleW(kOtherLibrary), nullptr);
    dll.Free();
    EXPECT_FALSE(dll.IsLoaded());
    EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr);
}

TEST_F(DllCall, AMissingLibraryNamesItsPathThenTheLoaderCode)
{
    std::wstring const path = L"C:\\nowhere\\Missing.dll";
    CVtError const error = ErrorOf([&] { VtBase::CDllCall<FirstFunction> call(path, "First"); });
    EXPECT_EQ(error.Code(), 0xE6000002u);
    EXPECT_EQ(error.Value(L"Function"), L"VtBase::CDll::Load");
    ASSERT_EQ(error.Inserts().size(), 3u);
    EXPECT_EQ(error.Inserts()[0], path);
    EXPECT_EQ(error.Inserts()[1], L"0x0000007E (126)");
    EXPECT_FALSE(error.Inserts()[2].empty());
}

TEST_F(DllCall, BindsAndCallsTheExportUntilFreed)
{
    {
        VtBase::CDllCall<FirstFunction> call(kLibrary, "First");
        ASSERT_NE(call.GetFunction(), nullptr);
        EXPECT_EQ(call.GetFunction()(41), 42);
        EXPECT_NE(GetModuleHandleW(kLibrary), nullptr);
        call.Free();
        EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr);
    }
    {
        VtBase::CDllCall<FirstFunction> call(kLibrary, "First");
    }
    EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr);
}

TEST_F(DllCall, AMissingExportFreesTheLibraryAndNamesExportPathAndCode)
{
    CVtError const error = ErrorOf([] { VtBase::CDllCall<FirstFunction> call(kLibrary, "Absent"); });
    EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr);
    EXPECT_EQ(error.Code(), 0xE6000003u);
    EXPECT_EQ(error.Value(L"Function"), L"VtBase::CDllCall<int (__cdecl*)(int)>::Load");
    ASSERT_EQ(error.Inserts().size(), 4u);
    EXPECT_EQ(error.Inserts()[0], L"Absent");
    EXPECT_EQ(error.Inserts()[1], kLibrary);
    EXPECT_EQ(error.Inserts()[2], L"0x0000007F (127)");
    EXPECT_FALSE(error.Inserts()[3].empty());
}

TEST_F(DllCall, TheTwoExportBindingNamesTheFirstMissingExport)
{
    struct Case {
        char const* first;
        char const* second;
        char const* named; // null: bound
    };
    Case const cases[] = {
        {"First", "Second", nullptr},
        {"Absent1", "Absent2", "Absent1"},
        {"Absent1", "Second", "Absent1"},
        {"First", "Absent2", "Absent2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        if (!c.named) {
            VtBase::CDllCall2<FirstFunction, SecondFunction> call(kLibrary, c.first, c.second);
            EXPECT_EQ(call.GetFirstFunction()(1), 2);
            EXPECT_EQ(call.GetSecondFunction()(3), 6);
            continue;
        }
        CVtError const error =
            ErrorOf([&] { VtBase::CDllCall2<FirstFunction, SecondFunction> call(kLibrary, c.first, c.second); });
        EXPECT_EQ(error.Code(), 0xE6000003u);
        EXPECT_EQ(error.Value(L"Function"), L"VtBase::CDllCall2::Load");
        ASSERT_EQ(error.Inserts().size(), 4u);
        EXPECT_EQ(error.Inserts()[0], std::wstring(c.named, c.named + std::char_traits<char>::length(c.named)));
        EXPECT_EQ(error.Inserts()[1], kLibrary);
        EXPECT_EQ(GetModuleHandleW(kLibrary), nullptr);
    }
}

TEST_F(DllCall, AWideBufferIsZeroFilledAndAnImpossibleSizeIsCode14)
{
    VtBase::CBuffer<wchar_t> buffer(0);
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(5);
    ASSERT_EQ(buffer.GetSize(), 5u);
    for (std::uint64_t i = 0; i < buffer.GetSize(); ++i)
        EXPECT_EQ(buffer[i], L'\0');
    EXPECT_EQ(&buffer[2], buffer.Data() + 2);

    CVtError const error = ErrorOf([&] { buffer.Resize(std::uint64_t{1} << 62); });
    EXPECT_EQ(error.Code(), 14u);
    EXPECT_EQ(error.Value(L"Function"), L"VtBase::CBuffer<wchar_t>::Resize");
    EXPECT_TRUE(error.Inserts().empty());
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);

    VtBase::CBuffer<unsigned char> bytes(3);
    EXPECT_EQ(ErrorOf([&] { bytes.Resize(~std::uint64_t{0}); }).Value(L"Function"),
              L"VtBase::CBuffer<unsigned char>::Resize");
}

} // namespace
