/*
 * Asks the database how full it is: each database's class supplies just its call text, and the
 * shared QueryUtilization binds two fields to the markers by position, runs the call and builds
 * the result from them.
 */
#include "database_info.h"

#include "dbc/fields.h"
#include "lost_connection.h"

namespace Dorvel {

TDatabaseUtilization CDatabaseInfoBase::QueryUtilization(std::wstring const& text)
{
    try {
        // Declared before the command, so they are destroyed after it; the command writes into
        // them during Execute, and reading them sooner would give no result.
        dbc::CDbFieldBoolean<0> express;
        dbc::CDbFieldInteger<0> percent;
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
        // The first marker receives the flag, the second the percentage.
        command->BindParameter(express, 2);
        command->BindParameter(percent, 2);
        command->Execute();
        TDatabaseUtilization const result{express.GetValue(), percent.GetValue()};
        WriteTrace("Database utilization%s: %d percent \n", result.express ? "(express version)" : "",
                   static_cast<int>(result.utilization));
        return result;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CDatabaseInfoBase::GetDatabaseUtilization] ",
                                "Dorvel::CDatabaseInfoBase::GetDatabaseUtilization")
}

TDatabaseUtilization CDatabaseInfoMSSQL::GetDatabaseUtilization()
{
    return QueryUtilization(L"{ call GetXEUtilization( ?, ? ) }");
}

TDatabaseUtilization CDatabaseInfoOracle::GetDatabaseUtilization()
{
    return QueryUtilization(L"begin GetXEUtilization(:1, :2); end;");
}

} // namespace Dorvel
