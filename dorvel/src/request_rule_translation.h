#pragma once
// The translators of single rules: one class per rule kind, with one leaf per
// server type that fixes the markers, the concatenation and the time texts.

#include <cstdint>
#include <string>
#include <vector>

#include "dorvel/column_name_map.h"
#include "dorvel/request.h"
#include "dorvel/sql_values.h"
#include "ko/smart_ptr.h"

namespace Dorvel::sql_genarate_helper {

class CReqRule2SQL : public virtual SmartPtrObj {
public:
    CReqRule2SQL(IColumnNameMap const& map, std::wstring const& name, std::int32_t* counter_);
    CReqRule2SQL(CReqRule2SQL const&) = delete;
    CReqRule2SQL& operator=(CReqRule2SQL const&) = delete;

    // The translator of the rule by its kind, already run. A kind the server
    // type does not have raises ArgumentException.
    static SmartPtr<CReqRule2SQL> CreateRuleMSSQL(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                                  std::int32_t* counter);
    static SmartPtr<CReqRule2SQL> CreateRuleOracle(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                                   std::int32_t* counter);

    // Leaves text and params empty when the map does not know the rule's key.
    virtual void Translate(SmartPtr<CRule> rule);

    // Whether the rule adds anything to the statement.
    bool Contributes() const { return !condition.empty(); }
    // The text without its joining word, for a rule that comes first in its
    // list: a rule before it may have been left out.
    std::wstring TextAsFirst() const { return text.substr(linkText.size()); }

    std::wstring linkText;
    std::wstring column;
    std::wstring condition;
    std::wstring text;
    std::int32_t* counter;
    std::vector<SmartPtr<IParamValue>> params;

protected:
    virtual void BuildCondition(SmartPtr<CRule> rule) = 0;

    static std::wstring LinkText(std::int32_t link);
    // The next marker number of the statement.
    std::int32_t NextMarker() { return ++*counter; }
};

} // namespace Dorvel::sql_genarate_helper
