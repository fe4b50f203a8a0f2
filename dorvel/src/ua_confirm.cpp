// Confirming alert records and storing confirmations.

#include "ua_confirm.h"

#include <map>
#include <utility>

#include "lost_connection.h"
#include "platform/catch_all.h"

namespace Dorvel {

namespace {
constexpr ULONG kUaConfirmIn = 1;
constexpr ULONG kUaConfirmInOut = 3;
} // namespace

// ---- all unconfirmed records

CConfirmAllUaBase::CConfirmAllUaBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                     std::wstring const& text)
    : CDBObject(connection, std::move(trace))
{
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
    m_command->BindParameter(m_confirmationId, kUaConfirmIn);
    m_command->BindParameter(m_level, kUaConfirmIn);
}

// The command points at the fields: it goes first.
CConfirmAllUaBase::~CConfirmAllUaBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CConfirmAllUaBase::Confirm(std::int64_t confirmationId, bool hasLevel, int level)
{
    m_confirmationId.SetValue(confirmationId);
    if (hasLevel)
        m_level.SetValue(level);
    else
        m_level.SetNull();
    m_command->Execute();
}

CConfirmAllUaMSSQL::CConfirmAllUaMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CConfirmAllUaBase(connection, std::move(trace), L"{ call pu_confirmAllUa( ?, ? ) }")
{
}

CConfirmAllUaOracle::CConfirmAllUaOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CConfirmAllUaBase(connection, std::move(trace), L"begin pu_confirmAllUa( :1, :2 ); end;")
{
}

// ---- one client's records

CConfirmUaByServiceBase::CConfirmUaByServiceBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                 std::wstring const& text)
    : CDBObject(connection, std::move(trace))
{
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
    m_command->BindParameter(m_confirmationId, kUaConfirmIn);
    m_command->BindParameter(m_class, kUaConfirmIn);
    m_command->BindParameter(m_type, kUaConfirmIn);
    m_command->BindParameter(m_sid, kUaConfirmIn);
    m_command->BindParameter(m_level, kUaConfirmIn);
}

CConfirmUaByServiceBase::~CConfirmUaByServiceBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CConfirmUaByServiceBase::Confirm(std::int64_t confirmationId, _bstr_t const& clientClass,
                                      _bstr_t const& clientType, _bstr_t const& clientSid, bool hasLevel, int level)
{
    m_confirmationId.SetValue(confirmationId);
    m_class.SetValue(clientClass);
    m_type.SetValue(clientType);
    m_sid.SetValue(clientSid);
    if (hasLevel)
        m_level.SetValue(level);
    else
        m_level.SetNull();
    m_command->Execute();
}

CConfirmUaByServiceMSSQL::CConfirmUaByServiceMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CConfirmUaByServiceBase(connection, std::move(trace), L"{ call pu_confirmUaByService( ?, ?, ?, ?, ? ) }")
{
}

CConfirmUaByServiceOracle::CConfirmUaByServiceOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CConfirmUaByServiceBase(connection, std::move(trace),
                              L"begin pu_confirmUaByService ( :1, :2, :3, :4, :5 ); end;")
{
}

// ---- listed records

CConfirmUaListBase::CIdBatch::CIdBatch(std::size_t n, CDBConnection* connection, std::wstring const& text)
{
    m_ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        m_ids.push_back(std::make_unique<dbc::CDbFieldLongInteger<0>>());
    m_command = SmartPtr<dbc::CDbCommand>(connection->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
    m_command->BindParameter(m_confirmationId, kUaConfirmIn);
    for (auto& id : m_ids)
        m_command->BindParameter(*id, kUaConfirmIn);
}

CConfirmUaListBase::CIdBatch::~CIdBatch() { m_command = SmartPtr<dbc::CDbCommand>(); }

std::list<std::int64_t>::const_iterator CConfirmUaListBase::CIdBatch::Run(std::list<std::int64_t>::const_iterator from,
                                                                          std::list<std::int64_t>::const_iterator end,
                                                                          std::int64_t confirmationId)
{
    m_confirmationId.SetValue(confirmationId);
    for (auto field = m_ids.begin(); field != m_ids.end() && from != end; ++field, ++from)
        (*field)->SetValue(*from);
    if (!m_ids.empty())
        m_command->Execute();
    return from;
}

CConfirmUaListBase::CConfirmUaListBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

std::list<std::int64_t>::const_iterator CConfirmUaListBase::RunChunk(CIdBatch& batch,
                                                                     std::list<std::int64_t>::const_iterator from,
                                                                     std::list<std::int64_t>::const_iterator end,
                                                                     std::int64_t confirmationId)
{
    bool const joined = Connection()->InTransaction();
    if (joined)
        WriteTrace(qe::ITraceService::Warning,
                   "[Dorvel::CConfirmUaListBase::Confirm] the caller's open transaction is committed with this chunk\n");
    Connection()->StartTransaction();
    try {
        from = batch.Run(from, end, confirmationId);
    } catch (...) {
        if (!joined) {
            try {
                Connection()->Rollback();
            } VELIX_CATCH_ALL {
                // The chunk's own failure is the one the caller hears of.
            }
        }
        throw;
    }
    Connection()->Commit();
    return from;
}

void CConfirmUaListBase::Confirm(std::int64_t confirmationId, std::list<std::int64_t> const& uaIds)
{
    // One prepared statement for all whole chunks, one more for the rest.
    std::vector<std::uint64_t> const chunks = Chunks(uaIds.size());
    auto position = uaIds.begin();
    std::unique_ptr<CIdBatch> batch;
    std::uint64_t batchSize = 0;
    for (std::uint64_t size : chunks) {
        if (size != batchSize) {
            batch.reset();
            batch = std::make_unique<CIdBatch>(static_cast<std::size_t>(size), Connection(), BuildStatement(size));
            batchSize = size;
        }
        position = RunChunk(*batch, position, uaIds.end(), confirmationId);
    }
}

void CConfirmUaListBase::ConfirmOne(std::int64_t confirmationId, std::int64_t uaId)
{
    std::list<std::int64_t> const one{uaId};
    CIdBatch batch(1, Connection(), BuildStatement(1));
    batch.Run(one.begin(), one.end(), confirmationId);
}

void CConfirmUaListBase::ConfirmInTransaction(
    std::vector<std::pair<std::int64_t, std::list<std::int64_t>>> const& runs)
{
    std::map<std::uint64_t, std::unique_ptr<CIdBatch>> batches;
    for (auto const& [confirmationId, uaIds] : runs) {
        auto position = uaIds.begin();
        for (std::uint64_t size : Chunks(uaIds.size())) {
            std::unique_ptr<CIdBatch>& batch = batches[size];
            if (!batch)
                batch = std::make_unique<CIdBatch>(static_cast<std::size_t>(size), Connection(), BuildStatement(size));
            position = batch->Run(position, uaIds.end(), confirmationId);
        }
    }
}

std::wstring ConfirmUaListText(bool oracle, std::uint64_t n)
{
    std::wstring text = oracle ? L"update ua set uaconfirmationid = :1 where uaconfirmationid is null and uaid in ("
                               : L"update ua set uaconfirmationid = ? where uaconfirmationid is null and uaid in (";
    for (std::uint64_t i = 0; i < n; ++i) {
        if (oracle)
            text += (i == 0 ? L":" : L",:") + std::to_wstring(i + 2);
        else
            text += i == 0 ? L"?" : L",? ";
    }
    return text + L")";
}

std::wstring CConfirmUaListMSSQL::BuildStatement(std::uint64_t n) const { return ConfirmUaListText(false, n); }

std::wstring CConfirmUaListOracle::BuildStatement(std::uint64_t n) const { return ConfirmUaListText(true, n); }

std::vector<std::uint64_t> CConfirmUaListBase::Chunks(std::uint64_t n)
{
    std::vector<std::uint64_t> chunks(n / kChunk, kChunk);
    if (n % kChunk != 0)
        chunks.push_back(n % kChunk);
    return chunks;
}

// ---- confirmation rows

CUaConfirmationBase::CUaConfirmationBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                         std::wstring const& text)
    : CDBObject(connection, std::move(trace))
{
    m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
    m_command->BindParameter(m_id, kUaConfirmInOut);
    m_command->BindParameter(m_time, kUaConfirmIn);
    m_command->BindParameter(m_userName, kUaConfirmIn);
    m_command->BindParameter(m_note, kUaConfirmIn);
}

CUaConfirmationBase::~CUaConfirmationBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

std::int64_t CUaConfirmationBase::Add(_bstr_t const& userName, _bstr_t const& note, _time_t const& time)
{
    m_id.SetValue(0);
    m_userName.SetValue(userName);
    m_time.SetValue(time);
    if (!note)
        m_note.SetNull();
    else
        m_note.SetValue(note);
    m_command->Execute();
    // 32 bits wide; the schema refuses an id that does not fit.
    return static_cast<std::int64_t>(m_id.GetValue());
}

CUaConfirmationMSSQL::CUaConfirmationMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                           bool newConfirmation)
    : CUaConfirmationBase(connection, std::move(trace),
                          newConfirmation ? L"{ call pi_confirmation( ?, ?, ?, ? ) }"
                                          : L"{ call pi_restoreconfirmation( ?, ?, ?, ? ) }")
{
}

CUaConfirmationOracle::CUaConfirmationOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             bool newConfirmation)
    : CUaConfirmationBase(connection, std::move(trace),
                          newConfirmation ? L"begin pi_confirmation( :1, :2, :3, :4); end;"
                                          : L"begin pi_restoreconfirmation( :1, :2, :3, :4); end;")
{
}

// ---- the confirmation store

CUaConfirmBase::CUaConfirmBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

std::int64_t CUaConfirmBase::AddConfirmation(_bstr_t const& userName, _bstr_t const& note, _time_t const& time)
{
    try {
        if (!m_confirmation)
            m_confirmation = CreateConfirmation(Connection(), GetTraceService(), true);
        return m_confirmation->Add(userName, note, time);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmBase::AddConfirmation] ", "Dorvel::CUaConfirmBase::AddConfirmation")
}

void CUaConfirmBase::ConfirmUa(std::int64_t confirmationId, bool hasLevel, int level)
{
    try {
        if (!m_all)
            m_all = CreateConfirmAllUa(Connection(), GetTraceService());
        m_all->Confirm(confirmationId, hasLevel, level);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmBase::ConfirmUa] ", "Dorvel::CUaConfirmBase::ConfirmUa")
}

void CUaConfirmBase::ConfirmUa(std::int64_t confirmationId, _bstr_t const& clientClass, _bstr_t const& clientType,
                               _bstr_t const& clientSid, bool hasLevel, int level)
{
    try {
        if (!m_byService)
            m_byService = CreateConfirmUaByService(Connection(), GetTraceService());
        m_byService->Confirm(confirmationId, clientClass, clientType, clientSid, hasLevel, level);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmBase::ConfirmUa] ", "Dorvel::CUaConfirmBase::ConfirmUa")
}

void CUaConfirmBase::ConfirmUa(std::int64_t confirmationId, std::list<std::int64_t> const& uaIds)
{
    try {
        if (!m_list)
            m_list = CreateConfirmUaList(Connection(), GetTraceService());
        m_list->Confirm(confirmationId, uaIds);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CUaConfirmBase::ConfirmUa] ", "Dorvel::CUaConfirmBase::ConfirmUa")
}

#define DORVEL_CONFIRM_LEAF(Store, Suffix)                                                                          \
    std::unique_ptr<CUaConfirmationBase> Store::CreateConfirmation(CDBConnection* connection,                       \
                                                                   SmartPtr<qe::ITraceService> trace, bool isNew)   \
    {                                                                                                               \
        return std::make_unique<CUaConfirmation##Suffix>(connection, std::move(trace), isNew);                      \
    }                                                                                                               \
    std::unique_ptr<CConfirmUaListBase> Store::CreateConfirmUaList(CDBConnection* connection,                       \
                                                                   SmartPtr<qe::ITraceService> trace)               \
    {                                                                                                               \
        return std::make_unique<CConfirmUaList##Suffix>(connection, std::move(trace));                              \
    }                                                                                                               \
    std::unique_ptr<CConfirmUaByServiceBase> Store::CreateConfirmUaByService(CDBConnection* connection,             \
                                                                             SmartPtr<qe::ITraceService> trace)     \
    {                                                                                                               \
        return std::make_unique<CConfirmUaByService##Suffix>(connection, std::move(trace));                         \
    }                                                                                                               \
    std::unique_ptr<CConfirmAllUaBase> Store::CreateConfirmAllUa(CDBConnection* connection,                         \
                                                                 SmartPtr<qe::ITraceService> trace)                 \
    {                                                                                                               \
        return std::make_unique<CConfirmAllUa##Suffix>(connection, std::move(trace));                               \
    }

DORVEL_CONFIRM_LEAF(CUaConfirmMSSQL, MSSQL)
DORVEL_CONFIRM_LEAF(CUaConfirmOracle, Oracle)

#undef DORVEL_CONFIRM_LEAF

} // namespace Dorvel
