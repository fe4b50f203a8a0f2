#pragma once
// The request model: which log records a caller wants, as an ordered list of
// rules on record fields, each joined to the one before it by "and" or "or",
// with bracket groups, a row limit and a confirmation filter for UA records.
// Callers build requests through the builder and the rule operators below;
// the model knows nothing of SQL or of the server type. The structures are
// plain public data that the translation into SQL reads.
//
// A rule names its field by a short key ("tg" time generated, "tl" threat
// level, "eid" event id, "sn" source name, "op" order parameter); the record
// set that reads the request decides which column a key stands for.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "platform/systime.h"

namespace Dorvel {

class CRule;

// An ordered list of rules.
class CCompositeRule : public virtual SmartPtrObj {
public:
    std::vector<SmartPtr<CRule>> rules; // in the order they were added
};

class CRule : public virtual SmartPtrObj {
public:
    // The field kinds; 3 and anything above 5 mean nothing and are refused
    // by the translation.
    enum EKind : std::int32_t {
        KindString = 0,
        KindNumber = 1,
        KindDateTime = 2,
        KindBrackets = 4,
        KindLongText = 5,
    };
    // The word that joins a rule to the one before it.
    enum ELink : std::int32_t {
        LinkAnd = 0,
        LinkOr = 1,
        LinkNone = 2,
    };

    // Kinds 0 and 5.
    class TStringExpression : public virtual SmartPtrObj {
    public:
        TStringExpression(bool caseSensitive_, std::int32_t pattern_)
            : caseSensitive(caseSensitive_), pattern(pattern_)
        {
        }
        bool nullMatches = false;       // a NULL column value counts as matching
        bool caseSensitive;             // false: both sides compared in upper case
        std::int32_t pattern;           // 0 whole value, 1 starts with, 2 ends with, 3 contains
        std::vector<std::wstring> values;
        std::int32_t comparison = 7;    // 0 "=", 1 "not like", any other "like"
    };

    // Kind 1.
    class TNumberExpression : public virtual SmartPtrObj {
    public:
        bool nullMatches = false;
        std::vector<std::int32_t> values;
        std::vector<std::pair<std::int32_t, std::int32_t>> ranges; // (low, high)
        std::int32_t op = 7; // 0 "=", 1 "!=", 2 ">", 3 "<", 4 ">=", 5 "<=", any other "="
    };

    // Kind 2. op: 0 at or before now, 1 the last hour, 2 the last 12 hours,
    // 3 the last day, 4 the last 7 days, 5 the last 30 days, 6 between from
    // and to, 7 at or after from, 8 at or before to. Times are UTC.
    class TDateTimeExpression : public virtual SmartPtrObj {
    public:
        bool isNull = false; // the condition is that the column is NULL
        std::int32_t op = 0;
        SYSTEMTIME from{};
        SYSTEMTIME to{};
    };

    // Kind 4: the rule list of a composite rule, shared with it.
    class TBracketsExpression : public CCompositeRule {};

    std::wstring name;            // the field key looked up in the column-name map
    std::int32_t kind = 0;
    std::int32_t number = 0;      // running number within its list
    std::int32_t link = LinkNone;
    SmartPtr<SmartPtrObj> expression; // the structure of the kind
};

class TRequest : public CCompositeRule {
public:
    enum EConfirm : std::int32_t {
        ConfirmAny = 0,          // any value other than 1 and 2: no filter
        ConfirmConfirmed = 1,    // only confirmed UA events
        ConfirmNotConfirmed = 2, // only UA events not yet confirmed
    };

    bool negated = false;     // the whole rule text is wrapped in " not(" ... ")"
    std::uint32_t rowLimit = 0; // 0: no limit
    EConfirm confirm = ConfirmAny;
};

// A container of rules: a composite rule or a request builder. Each of the
// first five operations adds one rule with the link "and"; And and Or add a
// bracket group over a composite's rules.
class IReqRule : public virtual SmartPtrObj {
public:
    // "tg", between the two times.
    virtual void tg(_time_t from, _time_t to) = 0;
    // "tl": the range (low, high) when low < high, else ">=" low.
    virtual void tl(int low, int high) = 0;
    // "eid", equal to one of the values.
    virtual void eid(std::vector<int> const& values) = 0;
    // "sn", equal (case-sensitive) to one of the names.
    virtual void sn(std::vector<std::wstring> const& names) = 0;
    // "op", equal to the value.
    virtual void op(int value) = 0;
    // A bracket group over the composite's rules, joined by "and" or "or";
    // the argument must be a composite rule (EBadCastException otherwise).
    virtual void And(SmartPtr<IReqRule> composite) = 0;
    virtual void Or(SmartPtr<IReqRule> composite) = 0;
};

class IRequestBuilder : public virtual IReqRule {
public:
    // The builder's own request: rules added later appear in it too.
    virtual SmartPtr<TRequest> GetRequest() = 0;
};

SmartPtr<IRequestBuilder> CreateRequestBuilder(std::uint32_t rowLimit, TRequest::EConfirm filter);
SmartPtr<IReqRule> CreateCompositeRule();
// A new composite c with c.And(a), c.And(b) (or c.Or(a), c.Or(b)).
SmartPtr<IReqRule> operator&(SmartPtr<IReqRule> a, SmartPtr<IReqRule> b);
SmartPtr<IReqRule> operator|(SmartPtr<IReqRule> a, SmartPtr<IReqRule> b);

} // namespace Dorvel
