// Console requests decoded from the input (rule kinds, keys of the passport
// list and others, links, bracket groups, values, patterns, operators, a row
// limit) and built into the passport list's select. Whatever the request,
// the text is the list select with at most a condition after it, no string
// value reaches it (values are drawn from Greek letters, which no column
// text or fixed fragment holds), and it has one " ?" per bound value. Only a
// rule of a kind the translator does not have, or an expression of the
// wrong class, may stop the build.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dorvel/request.h"
#include "ko/exceptions.h"
#include "qe/guard.h"
#include "request_fuzz.h"
#include "sw_passport.h"

namespace {

using dorvel_fuzz::Input;
using Dorvel::CRule;
using Dorvel::TRequest;

// The list's keys, neighbours in letter case, and keys of other stores.
wchar_t const* const kKeys[] = {L"ClientClass", L"cc",  L"ClientType", L"ct",       L"ClientId", L"cid",
                                L"PassportId",  L"pid", L"PassportDate", L"pd",     L"UserSid",  L"uid",
                                L"SignDate",    L"sgd", L"clientid",   L"passportid", L"tg",     L"tl",
                                L"ConfirmedUaEvents", L"LastRecordProperty", L""};

struct Decoder {
    Input& in;
    bool mayFail = false;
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
        rule->kind = head % 8;
        rule->link = (head >> 3) % 3;
        rule->name = kKeys[in.Byte() % std::size(kKeys)];
        if (rule->kind == 3 || rule->kind > 5)
            mayFail = true;
        std::uint8_t const shape = in.Byte();
        int const expressionKind = (shape % 16 == 0) ? (shape >> 4) % 5 : rule->kind;
        if (expressionKind != rule->kind && !(rule->kind == 5 && expressionKind == 0))
            mayFail = true;
        std::uint8_t const flags = in.Byte();
        switch (expressionKind) {
        case 0:
        case 5: {
            SmartPtr<CRule::TStringExpression> e(new CRule::TStringExpression((flags & 1) != 0, (flags >> 1) % 5));
            e->nullMatches = (flags & 0x10) != 0;
            e->comparison = (flags >> 5) % 3;
            for (int n = in.Byte() % 4; n > 0; --n)
                e->values.push_back(Value());
            rule->expression = SmartPtr<SmartPtrObj>(e);
            break;
        }
        case 1: {
            SmartPtr<CRule::TNumberExpression> e(new CRule::TNumberExpression);
            e->op = flags % 9;
            e->nullMatches = (flags & 0x80) != 0;
            for (int n = in.Byte() % 4; n > 0; --n)
                e->values.push_back(in.Int());
            rule->expression = SmartPtr<SmartPtrObj>(e);
            break;
        }
        case 2: {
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
        default: // no expression at all
            mayFail = true;
            break;
        }
        return rule;
    }
};

void CheckPassportList(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Input in(data, size);
    std::uint8_t const head = in.Byte();
    SmartPtr<TRequest> request;
    if (head & 1) {
        request = SmartPtr<TRequest>(new TRequest);
        request->negated = (head & 2) != 0;
        request->confirm = static_cast<TRequest::EConfirm>((head >> 2) % 4);
        request->rowLimit = (head & 0x10) ? static_cast<std::uint32_t>(in.Int()) : 0;
    }
    Decoder decoder{in};
    while (request && !in.Empty() && decoder.rules < Decoder::kMaxRules)
        request->rules.push_back(decoder.Rule(0));

    std::vector<SmartPtr<Dorvel::sql_genarate_helper::IParamValue>> params;
    std::wstring text;
    try {
        text = Dorvel::PassportListText(request, params);
    } catch (qe::Guard::CArgumentException const&) {
        CheckPassportList(decoder.mayFail);
        return 0;
    } catch (EBadCastException const&) {
        CheckPassportList(decoder.mayFail);
        return 0;
    }
    std::vector<SmartPtr<Dorvel::sql_genarate_helper::IParamValue>> none;
    std::wstring const select = Dorvel::PassportListText({}, none);
    CheckPassportList(none.empty());
    CheckPassportList(text.compare(0, select.size(), select) == 0);
    std::wstring const rest = text.substr(select.size());
    CheckPassportList(rest.empty() || rest.compare(0, 7, L" where ") == 0);
    std::size_t markers = 0;
    for (wchar_t c : text) {
        CheckPassportList(c < 0x0391 || c > 0x03C9);
        markers += c == L'?' ? 1 : 0;
    }
    CheckPassportList(markers == params.size());
    return 0;
}
