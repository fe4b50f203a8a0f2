#pragma once
// The translation of a request into the pieces of a select statement for one
// server type: a condition, an order and a row-limit text, and the parameter
// values behind the condition's markers in marker order. No value of a
// request enters the text: the text holds column texts of the map,
// operators, fixed fragments and markers (SQL Server " ?", Oracle " :n"
// numbered from 1 across the whole condition). The record set writes the
// "where" and "order by" words and places the row limit itself.

#include <cstdint>
#include <string>
#include <vector>

#include "dorvel/column_name_map.h"
#include "dorvel/request.h"
#include "dorvel/sql_values.h"
#include "ko/smart_ptr.h"

namespace Dorvel::sql_genarate_helper {

class CReqRule2SQL; // the translator of one rule, private to the library

class CReq2SQL {
public:
    CReq2SQL() = default;
    CReq2SQL(CReq2SQL const&) = delete;
    CReq2SQL& operator=(CReq2SQL const&) = delete;
    virtual ~CReq2SQL();

    // Fills condition, order, limit and params. A rule whose key the map does
    // not know (a bracket group: whose first rule's key) is left out. A rule
    // of a kind the server type does not have raises ArgumentException.
    void Translate(SmartPtr<TRequest> request, IColumnNameMap const& map);

    std::wstring condition;
    std::wstring order;
    std::wstring limit;
    std::vector<SmartPtr<IParamValue>> params;

protected:
    // The translator of the rule for the server type, already run.
    virtual SmartPtr<CReqRule2SQL> CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                              std::int32_t* counter) = 0;
    virtual std::wstring GetLimitText(std::uint32_t rowLimit) = 0;
};

// SQL Server: markers " ?", limit "top(N)".
class CReq2MSSQL : public CReq2SQL {
protected:
    SmartPtr<CReqRule2SQL> CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                      std::int32_t* counter) override;
    std::wstring GetLimitText(std::uint32_t rowLimit) override;
};

// Oracle: markers " :n", limit "rownum <= N"; long-text rules are refused.
class CReq2OracleSQL : public CReq2SQL {
protected:
    SmartPtr<CReqRule2SQL> CreateRule(IColumnNameMap const& map, SmartPtr<CRule> rule,
                                      std::int32_t* counter) override;
    std::wstring GetLimitText(std::uint32_t rowLimit) override;
};

} // namespace Dorvel::sql_genarate_helper
