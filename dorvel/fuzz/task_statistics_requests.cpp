// Console requests decoded from the input (rules on the task list's and the
// dashboard statistics' field names and a few they lack, links, bracket
// groups, values, operators, limits, filters) turned into the three task
// list statements and the nine statistics statements. Whatever the request,
// no string value reaches a statement text (values are drawn from Greek
// letters, which no fixed piece holds), each statement has one "?" per
// parameter it binds (its own and the condition's at every place), and only
// a rule kind SQL Server lacks or an expression of the wrong class may stop
// the building.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dorvel/request.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "request_fuzz.h"
#include "statistics.h"
#include "task_manager.h"

namespace {

using dorvel_fuzz::CountQuestionMarks;
using dorvel_fuzz::HasValueText;
using dorvel_fuzz::Input;
using Dorvel::CRule;
using Dorvel::TRequest;

wchar_t const* const kStatisticsKeys[] = {
    // The task list's.
    L"TaskCategory", L"tc", L"TaskStatus", L"ts", L"TaskRDate", L"trd", L"TaskEDate", L"ted", L"TaskOwnerSid", L"tos",
    L"TaskEndingSid", L"TaskItemStatus", L"tis", L"TaskItemEDate", L"tied", L"TaskItemEndingSid",
    // The statistics'.
    L"ClientClass", L"cc", L"ClientType", L"ct", L"ClientId", L"cid", L"UserId", L"uid", L"UserName", L"un",
    L"EventLogType", L"elt", L"TimeGenerated", L"tg", L"EventID", L"eid", L"EventType", L"et", L"EventCategory",
    L"ec", L"SourceName", L"sn", L"ThreatLevel", L"tl", L"OrderParam", L"op",
    // Reserved, a neighbour in case, and unknown.
    L"ConfirmedUaEvents", L"NotConfirmedUaEvents", L"LastRecordProperty", L"taskstatus", L"zz", L""};

struct StatisticsDecoder {
    Input& in;
    bool refused = false; // a kind SQL Server lacks, or a wrong expression
    int rules = 0;
    static constexpr int kMaxRules = 48;
    static constexpr int kMaxDepth = 5;

    std::wstring Value()
    {
        std::wstring v;
        for (int n = in.Byte() % 6; n > 0; --n)
            v += static_cast<wchar_t>(0x03B1 + in.Byte() % 24);
        return v;
    }

    SmartPtr<CRule> Rule(int depth)
    {
        ++rules;
        std::uint8_t const head = in.Byte();
        SmartPtr<CRule> rule(new CRule);
        rule->kind = head % 7;
        rule->link = (head >> 3) % 3;
        rule->name = kStatisticsKeys[in.Byte() % std::size(kStatisticsKeys)];
        if (rule->kind == 3 || rule->kind > 5)
            refused = true;
        std::uint8_t const shape = in.Byte();
        int const expressionKind = (shape % 16 == 0) ? (shape >> 4) % 5 : rule->kind;
        if (expressionKind != rule->kind && !(rule->kind == 5 && expressionKind == 0))
            refused = true;
        switch (expressionKind) {
        case 0:
        case 5: {
            std::uint8_t const flags = in.Byte();
            SmartPtr<CRule::TStringExpression> e(new CRule::TStringExpression((flags & 1) != 0, (flags >> 1) % 5));
            e->nullMatches = (flags & 0x10) != 0;
            e->comparison = (flags >> 5) % 3;
            for (int n = in.Byte() % 4; n > 0; --n)
                e->values.push_back(Value());
            rule->expression = SmartPtr<SmartPtrObj>(e);
            break;
        }
        case 1: {
            std::uint8_t const flags = in.Byte();
            SmartPtr<CRule::TNumberExpression> e(new CRule::TNumberExpression);
            e->op = flags % 9;
            e->nullMatches = (flags & 0x80) != 0;
            for (int n = in.Byte() % 4; n > 0; --n)
                e->values.push_back(in.Int());
            for (int n = in.Byte() % 3; n > 0; --n) {
                std::int32_t const low = in.Int();
                e->ranges.emplace_back(low, in.Int());
            }
            rule->expression = SmartPtr<SmartPtrObj>(e);
            break;
        }
        case 2: {
            std::uint8_t const flags = in.Byte();
            SmartPtr<CRule::TDateTimeExpression> e(new CRule::TDateTimeExpression);
            e->isNull = (flags & 0x80) != 0;
            e->op = flags % 11;
            e->from = _time_t(static_cast<long long>(static_cast<std::uint32_t>(in.Int()))).systemtime();
            e->to = _time_t(static_cast<long long>(static_cast<std::uint32_t>(in.Int()))).systemtime();
            rule->expression = SmartPtr<SmartPtrObj>(e);
            break;
        }
        case 4: {
            SmartPtr<CRule::TBracketsExpression> list(new CRule::TBracketsExpression);
            if (depth < kMaxDepth) {
                for (int n = in.Byte() % 5; n > 0 && rules < kMaxRules && !in.Empty(); --n)
                    list->rules.push_back(Rule(depth + 1));
            }
            rule->expression = SmartPtr<SmartPtrObj>(list);
            break;
        }
        default:
            refused = true;
            break;
        }
        return rule;
    }
};

void TaskStatisticsRequestsCheck(bool condition)
{
    if (!condition)
        std::abort();
}

template <class Build>
void Expect(bool refused, Build build)
{
    try {
        build();
    } catch (qe::Guard::CArgumentException const&) {
        TaskStatisticsRequestsCheck(refused);
    } catch (EBadCastException const&) {
        TaskStatisticsRequestsCheck(refused);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Input in(data, size);
    std::uint8_t const head = in.Byte();
    SmartPtr<TRequest> request;
    if ((head & 0x80) == 0) {
        request = SmartPtr<TRequest>(new TRequest);
        request->negated = (head & 1) != 0;
        request->confirm = static_cast<TRequest::EConfirm>((head >> 1) % 4);
        request->rowLimit = (head & 0x08) ? static_cast<std::uint32_t>(in.Int()) : 0;
    }
    StatisticsDecoder decoder{in};
    while (request && !in.Empty() && decoder.rules < StatisticsDecoder::kMaxRules)
        request->rules.push_back(decoder.Rule(0));

    for (auto which : {Dorvel::ETaskListStatement::Tasks, Dorvel::ETaskListStatement::Items,
                       Dorvel::ETaskListStatement::History}) {
        Expect(decoder.refused, [&] {
            Dorvel::TParamList params;
            std::wstring const text = Dorvel::TaskListStatement(which, request, params);
            TaskStatisticsRequestsCheck(!HasValueText(text));
            TaskStatisticsRequestsCheck(CountQuestionMarks(text) == params.size());
        });
    }
    for (int s = 0; s <= static_cast<int>(Dorvel::EStatisticsStatement::ParamMeasure); ++s) {
        Expect(decoder.refused, [&] {
            auto const built = Dorvel::StatisticsStatement(static_cast<Dorvel::EStatisticsStatement>(s), request);
            TaskStatisticsRequestsCheck(!HasValueText(built.text));
            TaskStatisticsRequestsCheck(CountQuestionMarks(built.text) == static_cast<std::size_t>(built.ownParams) + built.params.size());
            TaskStatisticsRequestsCheck(built.params.size() % (built.places ? built.places : 1) == 0);
        });
    }
    // The measures' arguments: refused outside their range, never run.
    std::uint32_t const interval = static_cast<std::uint32_t>(in.Int());
    try {
        Dorvel::CheckStatisticsArguments(request, true, interval);
        TaskStatisticsRequestsCheck(interval != 0 && interval <= 0x7FFFFFFFu && (!request || request->rowLimit <= 0x7FFFFFFFu));
    } catch (qe::Guard::CArgumentException const&) {
        TaskStatisticsRequestsCheck(interval == 0 || interval > 0x7FFFFFFFu || (request && request->rowLimit > 0x7FFFFFFFu));
    }
    return 0;
}
