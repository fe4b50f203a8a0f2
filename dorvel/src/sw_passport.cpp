// The software-passport store: one procedure or statement per change, and the
// list read row by row through fields bound once.

#include "sw_passport.h"

#include <utility>

#include "column_name_maps.h"
#include "dorvel/request_translation.h"
#include "ko/strings.h"
#include "lost_connection.h"
#include "qe/guard.h"

namespace Dorvel {

namespace {

constexpr ULONG kOut = 2;
constexpr ULONG kSwPassportInOut = 3;

_bstr_t SwPassportText(std::wstring const& s) { return _bstr_t(std::wstring_view(s)); }
std::wstring SwPassportWide(_bstr_t const& text) { return !text ? std::wstring() : text.wstr(); }

SmartPtr<dbc::CDbCommand> SwPassportCommand(CDBConnection* connection, wchar_t const* text)
{
    return SmartPtr<dbc::CDbCommand>(connection->GetDbConnection()->CreateCommand(_bstr_t(text)));
}

wchar_t const kListSelect[] =
    L"select c.CLIENTID, c.CLIENTCLASS, c.CLIENTTYPE, c.MSID, c.CUR_PASSPORT, p.SWP_DATE, p.SWP_UID, "
    L"p.DATE_CREATED, p.SWP_FILE, s.USER_SID, s.USER_NAME, s.USER_ACC_NAME, s.SIG_DATE, s.SIG_FILE"
    L"                                  "
    L"from   client c inner join swpassport p on c.CLIENTID = p.CLIENT_ID left join swpsignature s on "
    L"p.CLIENT_ID = s.CLIENT_ID and p.SWP_DATE = s.SWP_DATE ";

// The console's names for the list's columns.
class CSwPassportColumnNameMap final : public sql_genarate_helper::CColumnNameMapCore {
public:
    CSwPassportColumnNameMap()
    {
        Set(L"ClientClass", L"cc", L"c.clientclass");
        Set(L"ClientType", L"ct", L"c.clienttype");
        Set(L"ClientId", L"cid", L"c.MSID");
        Set(L"PassportId", L"pid", L"p.SWP_UID");
        Set(L"PassportDate", L"pd", L"p.DATE_CREATED");
        Set(L"UserSid", L"uid", L"s.USER_SID");
        Set(L"SignDate", L"sgd", L"s.SIG_DATE");
    }
};

class CPassportEnumerator final : public qe::IEnumerator<ISWPassport::CPassport>, public qe::CTraceObject {
public:
    CPassportEnumerator(SmartPtr<qe::ITraceService> trace, SmartPtr<dbc::CDbCommand> command,
                        std::vector<SmartPtr<sql_genarate_helper::IParamValue>> params)
        : qe::CTraceObject(std::move(trace)), m_command(std::move(command)), m_params(std::move(params))
    {
        for (auto const& param : m_params)
            param->Bind(m_command);
        _bstr_t const none;
        m_command->BindColumn(m_clientId, none);
        m_command->BindColumn(m_clientClass, none);
        m_command->BindColumn(m_clientType, none);
        m_command->BindColumn(m_msid, none);
        m_command->BindColumn(m_curPassport, none);
        m_command->BindColumn(m_swpDate, none);
        m_command->BindColumn(m_uid, none);
        m_command->BindColumn(m_dateCreated, none);
        m_command->BindColumn(m_file, none);
        m_command->BindColumn(m_userSid, none);
        m_command->BindColumn(m_userName, none);
        m_command->BindColumn(m_userAccName, none);
        m_command->BindColumn(m_sigDate, none);
        m_command->BindColumn(m_sigFile, none);
        m_command->Execute();
    }
    // The command points at the fields: it goes first, and releasing it
    // ends its open result.
    ~CPassportEnumerator() override { m_command = SmartPtr<dbc::CDbCommand>(); }
    CPassportEnumerator(CPassportEnumerator const&) = delete;
    CPassportEnumerator& operator=(CPassportEnumerator const&) = delete;

    void Reset() override {}

    bool MoveNext() override
    {
        try {
            do {
                m_current = m_command->Fetch();
            } while (m_current && SwPassportWide(m_uid.GetValue()).empty());
            return m_current;
        }
        DORVEL_LOST_CONNECTION_RULE("[`anonymous-namespace'::CPassportEnumerator::MoveNext] ",
                                    "`anonymous-namespace'::CPassportEnumerator::MoveNext")
    }

    ISWPassport::CPassport GetCurrent() override
    {
        if (!m_current)
            qe::Guard::ThrowArgumentOutOfRangeException(
                L"[`anonymous-namespace'::CPassportEnumerator::GetCurrent] ", L"",
                QE_THROW_PLACE("`anonymous-namespace'::CPassportEnumerator::GetCurrent"));
        try {
            ISWPassport::CPassport passport;
            passport.ClientId = SwPassportWide(m_msid.GetValue());
            passport.ClientClass = SwPassportWide(m_clientClass.GetValue());
            passport.ClientType = SwPassportWide(m_clientType.GetValue());
            passport.PassportId = SwPassportWide(m_uid.GetValue());
            if (!m_dateCreated.IsNull())
                passport.PassportDate = m_dateCreated.GetValue();
            passport.PassportFile = SwPassportWide(m_file.GetValue());
            passport.Signature.UserSid = SwPassportWide(m_userSid.GetValue());
            passport.Signature.UserName = SwPassportWide(m_userName.GetValue());
            passport.Signature.UserAccountName = SwPassportWide(m_userAccName.GetValue());
            if (!m_sigDate.IsNull())
                passport.Signature.SignDate = m_sigDate.GetValue();
            passport.Signature.SignFile = SwPassportWide(m_sigFile.GetValue());
            if (strlower(passport.PassportId) == strlower(SwPassportWide(m_curPassport.GetValue())))
                passport.Status = 1;
            else
                passport.Status = passport.Signature.UserSid.empty() ? 2 : 3;
            return passport;
        }
        DORVEL_LOST_CONNECTION_RULE("[`anonymous-namespace'::CPassportEnumerator::GetCurrent] ",
                                    "`anonymous-namespace'::CPassportEnumerator::GetCurrent")
    }

private:
    bool m_current = false;
    SmartPtr<dbc::CDbCommand> m_command;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldString<0> m_clientClass;
    dbc::CDbFieldString<0> m_clientType;
    dbc::CDbFieldString<0> m_msid;
    dbc::CDbFieldString<1> m_curPassport;
    dbc::CDbFieldDateTime<0> m_swpDate;
    dbc::CDbFieldString<1> m_uid;
    dbc::CDbFieldDateTime<1> m_dateCreated;
    dbc::CDbFieldString<1> m_file;
    dbc::CDbFieldString<1> m_userSid;
    dbc::CDbFieldString<1> m_userName;
    dbc::CDbFieldString<1> m_userAccName;
    dbc::CDbFieldDateTime<1> m_sigDate;
    dbc::CDbFieldString<1> m_sigFile;
};

} // namespace

std::wstring PassportListText(SmartPtr<TRequest> request,
                              std::vector<SmartPtr<sql_genarate_helper::IParamValue>>& params)
{
    std::wstring text = kListSelect;
    sql_genarate_helper::CReq2MSSQL translation;
    if (request) {
        CSwPassportColumnNameMap const map;
        translation.Translate(std::move(request), map);
        // The row limit and the order are not the list's.
        if (!translation.condition.empty())
            text += L" where " + translation.condition;
    }
    params = std::move(translation.params);
    return text;
}

CSWPassportBase::CSWPassportBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

std::int32_t CSWPassportBase::AddPassport(ULONG clientId, _time_t passportDate, std::wstring& passportId,
                                          std::wstring const& passportFile)
{
    try {
        dbc::CDbFieldInteger<0> result;
        dbc::CDbFieldString<0> id(SwPassportText(passportId));
        SmartPtr<dbc::CDbCommand> command = SwPassportCommand(Connection(), L"{ call pi_sw_passport( ?, ? , ? , ? , ? ) }");
        command->BindParameter(result, kOut);
        command->AddParameter(clientId);
        command->AddParameter(passportDate);
        command->BindParameter(id, kSwPassportInOut);
        command->AddParameter(SwPassportText(passportFile));
        command->Execute();
        std::int32_t const code = result.GetValue();
        WriteTrace(L"Add passport [%s] for client [%d] with result: %d", passportId.c_str(), clientId, code);
        if (code == 4) {
            std::wstring const given = passportId;
            passportId = SwPassportWide(id.GetValue());
            WriteTrace(L"Replace passport [%s] for client [%d]. Old value: %s", given.c_str(), clientId,
                       passportId.c_str());
        }
        return code;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSWPassportBase::AddPassport] ", "Dorvel::CSWPassportBase::AddPassport")
}

void CSWPassportBase::DeletePassport(std::wstring const& passportId)
{
    try {
        SmartPtr<dbc::CDbCommand> command = SwPassportCommand(Connection(), L"{ call pd_sw_passport( ? ) }");
        command->AddParameter(SwPassportText(passportId));
        command->Execute();
        WriteTrace(L"Delete passport [%s]", passportId.c_str());
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSWPassportBase::DeletePassport] ",
                                "Dorvel::CSWPassportBase::DeletePassport")
}

void CSWPassportBase::DeleteAllPassports()
{
    try {
        SmartPtr<dbc::CDbCommand> command = SwPassportCommand(Connection(), L"delete from swpassport");
        command->Execute();
        WriteTrace(L"Delete ALL passports");
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSWPassportBase::DeleteAllPassports] ",
                                "Dorvel::CSWPassportBase::DeleteAllPassports")
}

std::int32_t CSWPassportBase::Sign(std::wstring const& passportId, std::wstring const& userSid,
                                   std::wstring const& userName, std::wstring const& userAccountName,
                                   _time_t signDate, std::wstring const& signFile)
{
    try {
        dbc::CDbFieldInteger<0> result;
        SmartPtr<dbc::CDbCommand> command =
            SwPassportCommand(Connection(), L"{ call pi_swp_signature( ?, ?, ?, ?, ?, ?, ? ) }");
        command->BindParameter(result, kOut);
        command->AddParameter(SwPassportText(passportId));
        command->AddParameter(SwPassportText(userSid));
        command->AddParameter(SwPassportText(userName));
        command->AddParameter(SwPassportText(userAccountName));
        command->AddParameter(signDate);
        command->AddParameter(SwPassportText(signFile));
        command->Execute();
        std::int32_t const code = result.GetValue();
        WriteTrace(L"Sign passport [%s] with result: %d", passportId.c_str(), code);
        return code;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSWPassportBase::Sign] ", "Dorvel::CSWPassportBase::Sign")
}

SmartPtr<qe::IEnumerator<ISWPassport::CPassport>> CSWPassportBase::GetPassportList(SmartPtr<TRequest> request)
{
    try {
        std::vector<SmartPtr<sql_genarate_helper::IParamValue>> params;
        std::wstring const text = PassportListText(std::move(request), params);
        WriteTrace(L"[Dorvel::CSWPassportBase::GetPassportList] %s\n", text.c_str());
        SmartPtr<dbc::CDbCommand> command = SwPassportCommand(Connection(), text.c_str());
        return SmartPtr<qe::IEnumerator<CPassport>>(
            new CPassportEnumerator(GetTraceService(), std::move(command), std::move(params)));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSWPassportBase::GetPassportList] ",
                                "Dorvel::CSWPassportBase::GetPassportList")
}

} // namespace Dorvel
