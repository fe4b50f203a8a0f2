#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/vt_trace_service.h"

namespace {

// A sink that keeps what reaches it, formatted.
struct CategorySink final : qe::ITraceService {
    std::vector<std::pair<int, std::wstring>> lines;
    void WriteTrace(_trc_category c, wchar_t const* format, std::va_list args) override
    {
        lines.emplace_back(c, platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category c, char const* format, std::va_list args) override
    {
        std::string const text = platform::VFormatA(format, args);
        lines.emplace_back(c, std::wstring(text.begin(), text.end()));
    }
    void WriteTrace(_trc_category c, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void Dump(_trc_category c, wchar_t const* title, void const*, ULONG size) override
    {
        lines.emplace_back(c, std::wstring(title) + L":" + std::to_wstring(size));
    }
};

struct NotTrace final : qe::IService {};

qe::TypeInfo const kTrace(typeid(qe::ITraceService));

TEST(TraceObject, BindsTheNamedServiceElseTheUnnamedOne)
{
    SmartPtr<CategorySink> named(new CategorySink), unnamed(new CategorySink);
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    locator->Add(kTrace, L"Component", SmartPtr<qe::IService>(named.get()));
    locator->Add(kTrace, SmartPtr<qe::IService>(unnamed.get()));
    EXPECT_EQ(qe::CTraceObject(locator, L"Component").GetTraceService().get(), named.get());
    EXPECT_EQ(qe::CTraceObject(locator, L"Other").GetTraceService().get(), unnamed.get());
    qe::CTraceObject object(locator, nullptr);
    EXPECT_EQ(object.GetTraceService().get(), unnamed.get());
    object.InitTrace(locator, L"Component"); // never rebound
    EXPECT_EQ(object.GetTraceService().get(), unnamed.get());

    SmartPtr<qe::IServiceLocator> wrong(new qe::CServiceLocator);
    wrong->Add(kTrace, SmartPtr<qe::IService>(new NotTrace));
    try {
        qe::CTraceObject bad(wrong, nullptr);
        FAIL();
    } catch (EBadCastException const& e) {
        EXPECT_EQ(e.values().size(), 4u); // From, To and RealType after Text
    }
}

TEST(TraceObject, ForwardsOrDropsCalls)
{
    qe::CTraceObject unbound(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), nullptr);
    unbound.WriteTrace("dropped %d", 1);
    unbound.WriteTraceEx("[X::Y]", std::runtime_error("abc"));
    unbound.Dump(L"t", "x", 1);
    EXPECT_FALSE(unbound.GetTraceService());

    SmartPtr<CategorySink> sink(new CategorySink);
    qe::CTraceObject object{SmartPtr<qe::ITraceService>(sink.get())};
    object.WriteTrace(L"[A::B] %s=%d\n", L"n", 5);
    object.WriteTrace(qe::ITraceService::Error, "[A::B] %s\n", "narrow");
    object.WriteTraceEx("[A::B]", std::runtime_error("abc"));
    object.Dump(L"block", "xyz", 3);
    ASSERT_EQ(sink->lines.size(), 4u);
    EXPECT_EQ(sink->lines[0], (std::pair<int, std::wstring>{0, L"[A::B] n=5\n"}));
    EXPECT_EQ(sink->lines[1], (std::pair<int, std::wstring>{3, L"[A::B] narrow\n"}));
    EXPECT_EQ(sink->lines[2], (std::pair<int, std::wstring>{2, L"[A::B] Exception\nabc\n"}));
    EXPECT_EQ(sink->lines[3], (std::pair<int, std::wstring>{0, L"block:3"}));
}

TEST(TraceObject, BlockWritesBeginAndEndEvenWithAPercentInItsContext)
{
    SmartPtr<CategorySink> sink(new CategorySink);
    try {
        qe::CTraceBlock block(SmartPtr<qe::ITraceService>(sink.get()), qe::ITraceService::Information,
                              L"[qe::X::Y] 100%s ");
        throw 1;
    } catch (int) {
    }
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].second, L"[qe::X::Y] 100%s Begin \n");
    EXPECT_EQ(sink->lines[1].second, L"[qe::X::Y] 100%s End\n");
    qe::CTraceBlock silent(nullptr, qe::ITraceService::Information, L"x");
}

// A provider over a locator of its own, as the framework's runtime offers one.
struct Provider final : qe::IServiceProvider {
    qe::CServiceLocator locator;
    bool IsContains(qe::TypeInfo const& t, std::wstring const& n) const override { return locator.IsContains(t, n); }
    bool IsContains(qe::TypeInfo const& t) const override { return locator.IsContains(t); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& t, std::wstring const& n) const override
    {
        return locator.Get(t, n);
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& t) const override { return locator.Get(t); }
};

using CategoryLines = std::vector<std::pair<int, std::wstring>>;

TEST(TraceScope, WritesBeginAndEndHoweverItIsLeft)
{
    struct Case {
        wchar_t const* prefix;
        bool raise;
        wchar_t const* begin;
        wchar_t const* end;
    } const cases[] = {
        {L"[A::B] ", false, L"[A::B] Begin \n", L"[A::B] End\n"},
        {L"[A::B] 100%s ", true, L"[A::B] 100%s Begin \n", L"[A::B] 100%s End\n"}, // a prefix is no format
        {nullptr, true, L"Begin \n", L"End\n"},
        {L"", false, L"Begin \n", L"End\n"},
    };
    for (Case const& c : cases) {
        SmartPtr<CategorySink> sink(new CategorySink);
        try {
            qe::CTraceScope const scope(sink, c.prefix, qe::ITraceService::Warning);
            EXPECT_EQ(sink->lines, (CategoryLines{{1, c.begin}}));
            if (c.raise)
                throw std::runtime_error("leaves");
        } catch (std::runtime_error const&) {
        }
        EXPECT_EQ(sink->lines, (CategoryLines{{1, c.begin}, {1, c.end}})) << c.begin;
    }

    // The default category is 0, and the scope keeps its service alive.
    SmartPtr<CategorySink> sink(new CategorySink);
    CategorySink* const raw = sink.get();
    {
        qe::CTraceScope const scope(SmartPtr<qe::ITraceService>(sink), L"[C::D] ");
        sink.Release();
        EXPECT_EQ(raw->RefCount(), 1u);
        EXPECT_EQ(raw->lines, (CategoryLines{{0, L"[C::D] Begin \n"}}));
        sink = SmartPtr<CategorySink>(raw);
    }
    EXPECT_EQ(sink->lines, (CategoryLines{{0, L"[C::D] Begin \n"}, {0, L"[C::D] End\n"}}));
    EXPECT_EQ(sink->RefCount(), 1u);

    qe::CTraceScope const silent(SmartPtr<qe::ITraceService>(), L"x", qe::ITraceService::Error);
}

TEST(TraceScope, FromAProviderUsesItsUnnamedTraceService)
{
    SmartPtr<CategorySink> named(new CategorySink), unnamed(new CategorySink);
    SmartPtr<Provider> provider(new Provider);
    provider->locator.Add(kTrace, L"Component", SmartPtr<qe::IService>(named));
    {
        // Only a named one: the scope stays silent.
        qe::CTraceScope const scope(SmartPtr<qe::IServiceProvider>(provider), L"[E::F] ");
    }
    EXPECT_TRUE(named->lines.empty());

    provider->locator.Add(kTrace, SmartPtr<qe::IService>(unnamed));
    {
        qe::CTraceScope const scope(SmartPtr<qe::IServiceProvider>(provider), L"[E::F] ", qe::ITraceService::Error);
    }
    EXPECT_TRUE(named->lines.empty());
    EXPECT_EQ(unnamed->lines, (CategoryLines{{3, L"[E::F] Begin \n"}, {3, L"[E::F] End\n"}}));

    qe::CTraceScope const none(SmartPtr<qe::IServiceProvider>(), L"x");
}

TEST(VtTraceService, CategoriesBecomeLevels)
{
    EXPECT_EQ(qe::CVtTraceService::LevelOf(qe::ITraceService::_trc_category(0)), 2u);
    EXPECT_EQ(qe::CVtTraceService::LevelOf(qe::ITraceService::_trc_category(1)), 4u);
    EXPECT_EQ(qe::CVtTraceService::LevelOf(qe::ITraceService::_trc_category(2)), 4u);
    EXPECT_EQ(qe::CVtTraceService::LevelOf(qe::ITraceService::_trc_category(7)), 8u);

    platform::ScopedMachineRoot root;
    wchar_t const* key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace\\Unit";
    DWORD const enable = 0x0E, params = 0x08; // every level, to the debugger
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"EnableMask", REG_DWORD, &enable, sizeof enable), 0);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"ParamsMask", REG_DWORD, &params, sizeof params), 0);
    std::mutex m;
    std::vector<std::string> seen;
    auto const previous = platform::SetDebugOutputSink([&](std::string_view t) {
        std::lock_guard lock(m);
        seen.emplace_back(t);
    });
    {
        SmartPtr<qe::ITraceService> service(new qe::CVtTraceService(L"Unit"));
        qe::CTraceObject trace(service);
        trace.WriteTrace("[T::a] info");
        trace.WriteTraceEx("[T::b]", std::runtime_error("abc"));
        trace.WriteTrace(qe::ITraceService::_trc_category(7), L"[T::c] %s", L"bad");
    }
    platform::SetDebugOutputSink(previous);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "[T::a] info\r\n");
    EXPECT_EQ(seen[1].rfind("W> [T::b] Exception", 0), 0u) << seen[1];
    EXPECT_EQ(seen[2], "E> [T::c] bad\r\n");
}

} // namespace
