#include "dorvel/log_record_sequence.h"

#include <utility>

#include "lost_connection.h"

namespace Dorvel {

CLogRecordSequenceBase::CLogRecordSequenceBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                               bool alertLog)
    : CDBObject(connection, std::move(trace)), m_alertLog(alertLog)
{
}

std::int64_t CLogRecordSequenceBase::GetCurrentID(std::wstring const& query)
{
    try {
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(query.c_str())));
        dbc::CDbFieldLongInteger<0> id(0);
        command->BindColumn(id, _bstr_t());
        command->Execute();
        // Without a row the field keeps its 0.
        command->Fetch();
        return id.GetValue();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CLogRecordSequenceBase::GetCurrentID] ",
                                "Dorvel::CLogRecordSequenceBase::GetCurrentID")
}

std::int64_t CLogRecordSequenceMSSQL::GetCurrentID()
{
    return CLogRecordSequenceBase::GetCurrentID(std::wstring(m_alertLog ? L"select IDENT_CURRENT('ua')"
                                                                        : L"select IDENT_CURRENT('eventlogrec')"));
}

// The sequence's next value: every read uses one up, so two reads differ.
std::int64_t CLogRecordSequenceOracle::GetCurrentID()
{
    return CLogRecordSequenceBase::GetCurrentID(std::wstring(m_alertLog ? L"select ua_seq.nextval from dual"
                                                                        : L"select eventlogrec_seq.nextval from dual"));
}

} // namespace Dorvel
