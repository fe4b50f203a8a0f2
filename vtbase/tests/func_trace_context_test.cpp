#include "vtbase/func_trace_context.h"

#include <cstdarg>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/format.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "product_language.h"
#include "vtbase/error_text.h"

namespace {

void SetTraceValue(std::wstring const& key, wchar_t const* name, DWORD type, std::vector<std::uint8_t> const& data)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data.data(),
                              static_cast<DWORD>(data.size())),
              0);
}

// The trace settings of one source, writing information lines to a file.
void TraceToFile(wchar_t const* source)
{
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
    path.insert(path.end(), {0, 0});
    SetTraceValue(key, L"TracePath", REG_SZ, path);
    SetTraceValue(key + L"\\" + source, L"EnableMask", REG_DWORD, {2, 0, 0, 0});
    SetTraceValue(key + L"\\" + source, L"ParamsMask", REG_DWORD, {1, 0, 0, 0});
}

std::vector<std::string> ReadLines(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class ModuleTraceBinding {
public:
    explicit ModuleTraceBinding(VtBase::CVtTrace* trace) { VtBase::SetModuleTrace(trace); }
    ~ModuleTraceBinding() { VtBase::SetModuleTrace(nullptr); }
};

void Inner(bool fail)
{
    CFuncTraceContext context(L"Inner", L"" __FILE__, __LINE__);
    context.Trace(VtBase::TraceInformation, L"inside %d %p %I64u %0.8X", 5, reinterpret_cast<void*>(0xAB),
                  18446744073709551615ull, 0x1Fu);
    if (fail)
        throw std::runtime_error("inner failed");
}

void Outer()
{
    CFuncTraceContext context(L"Outer", L"" __FILE__, __LINE__);
    Inner(false);
    try {
        Inner(true);
    } catch (std::runtime_error const&) {
        context.Trace(VtBase::TraceInformation, L"caught");
    }
}

TEST(FuncTraceContext, MarksNestedFunctionsInTheTraceFileAndRestoresTheDepth)
{
    platform::ScopedMachineRoot root;
    TraceToFile(L"FuncTest");
    long const before = VtBase::FuncTraceDepth();
    {
        VtBase::CVtTrace trace(L"FuncTest");
        ModuleTraceBinding const binding(&trace);
        Outer();
        {
            VtBase::CScopeLine line(L"CService::Msg");
            line.Params() << L"Level: " << 2 << L' ' << L"started";
        }
        try {
            VtBase::CScopeLine line(L"CService::Stop");
            line.Params() << L"Wait: 0";
            throw std::runtime_error("stop failed");
        } catch (std::runtime_error const&) {
        }
    }
    EXPECT_EQ(VtBase::FuncTraceDepth(), before);
    std::vector<std::string> const expected = {
        "Outer",
        "{",
        "  Inner",
        "  {",
        "   inside 5 00000000000000AB 18446744073709551615 0000001F",
        "  }",
        "  Inner",
        "  {",
        "   inside 5 00000000000000AB 18446744073709551615 0000001F",
        "  }",
        "  caught",
        "}",
        "CService::Msg { Level: 2 started}",
        "CService::Stop { Wait: 0}",
    };
    EXPECT_EQ(ReadLines(root.Path() + "/c/traces/FuncTest.log"), expected);
}

// A trace object that keeps its lines and can be switched while a context is open.
class SwitchedTrace : public VtBase::CVtTrace {
public:
    SwitchedTrace() : CVtTrace(L"SwitchedTest") {}
    void TraceV(unsigned, wchar_t const* format, va_list args) override
    {
        lines.push_back(platform::VFormatW(format, args));
    }
    bool IsEnabled() override { return enabled; }
    bool IsLevelEnabled(unsigned) override { return enabled; }

    bool enabled = false;
    std::vector<std::wstring> lines;
};

TEST(FuncTraceContext, OpenedWithTracingOffWritesNothingAndKeepsTheDepth)
{
    SwitchedTrace trace;
    ModuleTraceBinding const binding(&trace);
    long const before = VtBase::FuncTraceDepth();
    {
        CFuncTraceContext context(L"Quiet", L"", 0);
        EXPECT_EQ(VtBase::FuncTraceDepth(), before);
        trace.enabled = true;
    }
    EXPECT_EQ(VtBase::FuncTraceDepth(), before);
    EXPECT_TRUE(trace.lines.empty());

    // Without a module trace object nothing is written either.
    VtBase::SetModuleTrace(nullptr);
    {
        CFuncTraceContext context(L"Unbound", L"", 0);
        EXPECT_FALSE(context.IsEnabled());
    }
    EXPECT_EQ(VtBase::FuncTraceDepth(), before);

    VtBase::CTracePrefix prefix(&trace, L"x", 0);
    prefix.SetIndent(-3, L' ');
    EXPECT_STREQ(prefix.GetPrefix(), L"");
}

// Inserted texts keep their "%" and digits; only the message's own inserts
// are expanded and its own markers taken out.
TEST(ErrorText, InsertsAreTakenVerbatim)
{
    struct Case {
        DWORD code;
        std::vector<std::wstring> inserts;
        wchar_t const* text;
    } const cases[] = {
        {0xE6060005u,
         {L"C:\\%1\\x", L"write", L"50%"},
         L"The instruction at C:\\%1\\x tried to write the memory at 50%."},
        {0xE6060005u, {L"%%", L"read %2", L""}, L"The instruction at %% tried to read %2 the memory at ."},
        // Missing inserts are empty; an insert with a line break is kept whole.
        {0xE6000007u, {L"a\r\nb"}, L"a\r\nb: error : "},
        {0xE6000007u, {L"1", L"2", L"3", L"4"}, L"1: error 2: 3"},
    };
    platform::ScopedMachineRoot root;
    vtbase_test::ScopedProductLocale const english(L"en-US");
    for (Case const& c : cases)
        EXPECT_EQ(VtBase::CErrorText(c.code, c.inserts).Text(), c.text);
}

} // namespace
