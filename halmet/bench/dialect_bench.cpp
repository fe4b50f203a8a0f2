// The dialect's cost, in the same run:
//   call:  a { call } with four parameters (two of them INOUT) run 20,000
//          times through the provider, its translation cached, against the
//          same PostgreSQL call text given to the provider directly;
//   first: the first translation of every statement text of the system, per
//          text, against a plain copy of the same characters.
// Each figure is the best of a few runs; the ratios (dialect / direct) are
// the figures to watch: the cache makes the call's text a lookup, and the
// first translation is done once per text in a process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/dialect_golden_cases.h"
#include "dbc/dbc.h"
#include "ko/smart_ptr.h"
#include "pg_dialect.h"
#include "qe/secure_buf.h"
#include "testsupport/pg_cluster.h"

extern "C" dbc::CDbConnectionCreator* GetConnectionCreator();

namespace {

constexpr int kRuns = 3;
constexpr int kCalls = 20000;
constexpr int kTranslations = 200; // rounds over all texts

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

template <class F>
double Best(F&& f)
{
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        auto const start = Clock::now();
        f();
        best = std::min(best, Seconds(start));
    }
    return best;
}

double Calls(dbc::CDbConnection& connection, wchar_t const* text)
{
    return Best([&] {
        SmartPtr<dbc::CDbCommand> call(connection.CreateCommand(_bstr_t(text)));
        dbc::CDbFieldInteger<0> a, c, d;
        dbc::CDbFieldString<0> b;
        call->BindParameter(a, 1);
        call->BindParameter(b, 1);
        call->BindParameter(c, 3);
        call->BindParameter(d, 3);
        for (int n = 0; n < kCalls; ++n) {
            a.SetValue(n);
            b.SetValue(_bstr_t("text"));
            call->Execute();
        }
    });
}

} // namespace

int main()
{
    try {
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        char const* const db = "dialect_bench";
        cluster.CreateDatabase(db);
        cluster.Psql(db, "create procedure bench_call(a int, b text, inout c int, inout d int) language plpgsql as "
                         "$$ begin c := a + 1; d := length(b); end $$");
        SmartPtr<dbc::CDbConnectionCreator> creator(GetConnectionCreator());
        SmartPtr<dbc::CDbConnection> connection(creator->CreateConnection());
        std::wstring const folder(cluster.SocketFolder().begin(), cluster.SocketFolder().end());
        std::wstring password;
        connection->Connect(folder, L"postgres", qe::SecureBuf<wchar_t>(password), L"dialect_bench");

        double const dialectCall = Calls(*connection, L"{ call bench_call( ?, ?, ?, ? ) }");
        double const directCall = Calls(*connection, L"call bench_call($1, $2, $3, $4)");

        std::vector<std::wstring> texts;
        for (auto const& c : dialect_golden::kTextCases)
            texts.emplace_back(c.in);
        for (auto const& c : dialect_golden::kActionCases)
            texts.emplace_back(c.in);
        std::size_t sink = 0;
        double const translate = Best([&] {
            for (int round = 0; round < kTranslations; ++round)
                for (auto const& text : texts)
                    sink += oledb::RewriteStatement(text).text.size();
        });
        double const copy = Best([&] {
            for (int round = 0; round < kTranslations; ++round)
                for (auto const& text : texts) {
                    std::wstring const copied(text);
                    sink += copied.size();
                    asm volatile("" : : "r"(copied.data()) : "memory");
                }
        });
        if (sink == 0)
            return 2;
        double const perText = 1e9 / (kTranslations * static_cast<double>(texts.size()));
        std::fprintf(stderr, "call: dialect %.3f s, direct %.3f s; first translation %.0f ns per text, copy %.0f ns\n",
                     dialectCall, directCall, translate * perText, copy * perText);
        std::printf("ratio cached { call } / direct call text: %.2f\n", dialectCall / directCall);
        std::printf("ratio first translation / plain copy: %.1f\n", translate / copy);
        cluster.Remove();
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 2;
    }
}
