#pragma once
// Confirming alert records: the statements that write a confirmation id into
// the records that have none, the statement that stores a confirmation row,
// and the confirmation store that owns them.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/db_connection.h"
#include "dorvel/stores.h"

namespace Dorvel {

// All unconfirmed records, of one threat level when one is given.
class CConfirmAllUaBase : public CDBObject {
public:
    CConfirmAllUaBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::wstring const& text);
    ~CConfirmAllUaBase() override;
    void Confirm(std::int64_t confirmationId, bool hasLevel, int level);

private:
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_confirmationId;
    dbc::CDbFieldInteger<1> m_level;
};

class CConfirmAllUaMSSQL final : public CConfirmAllUaBase {
public:
    CConfirmAllUaMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
};
class CConfirmAllUaOracle final : public CConfirmAllUaBase {
public:
    CConfirmAllUaOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
};

// The unconfirmed records of one client.
class CConfirmUaByServiceBase : public CDBObject {
public:
    CConfirmUaByServiceBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::wstring const& text);
    ~CConfirmUaByServiceBase() override;
    void Confirm(std::int64_t confirmationId, _bstr_t const& clientClass, _bstr_t const& clientType,
                 _bstr_t const& clientSid, bool hasLevel, int level);

private:
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_confirmationId;
    dbc::CDbFieldString<0> m_class;
    dbc::CDbFieldString<0> m_type;
    dbc::CDbFieldString<0> m_sid;
    dbc::CDbFieldInteger<1> m_level;
};

class CConfirmUaByServiceMSSQL final : public CConfirmUaByServiceBase {
public:
    CConfirmUaByServiceMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
};
class CConfirmUaByServiceOracle final : public CConfirmUaByServiceBase {
public:
    CConfirmUaByServiceOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
};

// The list update for n ids (n at least 1): parameter 1 the confirmation id,
// 2 to n + 1 the record ids.
std::wstring ConfirmUaListText(bool oracle, std::uint64_t n);

// Listed records, at most kChunk ids to a statement.
class CConfirmUaListBase : public CDBObject {
public:
    static constexpr std::uint64_t kChunk = 100;

    CConfirmUaListBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    // Each chunk in a transaction of its own.
    void Confirm(std::int64_t confirmationId, std::list<std::int64_t> const& uaIds);
    // One record, in whatever transaction is open.
    void ConfirmOne(std::int64_t confirmationId, std::int64_t uaId);
    // Runs of records, each with its confirmation, in the chunks of Confirm
    // and in the order given, all in whatever transaction is open: one list
    // update stands for the ConfirmOne of each of its ids in turn. A
    // statement of each size is prepared once.
    void ConfirmInTransaction(std::vector<std::pair<std::int64_t, std::list<std::int64_t>>> const& runs);
    // The ids per statement for a list of n: whole chunks, then the rest.
    static std::vector<std::uint64_t> Chunks(std::uint64_t n);
    // The update for n ids, n at least 1.
    virtual std::wstring BuildStatement(std::uint64_t n) const = 0;

    // One prepared update with n id markers.
    class CIdBatch {
    public:
        CIdBatch(std::size_t n, CDBConnection* connection, std::wstring const& text);
        ~CIdBatch();
        CIdBatch(CIdBatch const&) = delete;
        CIdBatch& operator=(CIdBatch const&) = delete;
        std::list<std::int64_t>::const_iterator Run(std::list<std::int64_t>::const_iterator from,
                                                    std::list<std::int64_t>::const_iterator end,
                                                    std::int64_t confirmationId);

    private:
        SmartPtr<dbc::CDbCommand> m_command;
        dbc::CDbFieldLongInteger<0> m_confirmationId;
        std::vector<std::unique_ptr<dbc::CDbFieldLongInteger<0>>> m_ids;
    };

private:
    // One chunk between StartTransaction and Commit. A transaction the
    // caller left open is joined and ends with the chunk: that is traced.
    // A chunk that fails rolls back the transaction it began, so that no
    // later statement joins it unawares.
    std::list<std::int64_t>::const_iterator RunChunk(CIdBatch& batch, std::list<std::int64_t>::const_iterator from,
                                                     std::list<std::int64_t>::const_iterator end,
                                                     std::int64_t confirmationId);
};

class CConfirmUaListMSSQL final : public CConfirmUaListBase {
public:
    using CConfirmUaListBase::CConfirmUaListBase;
    std::wstring BuildStatement(std::uint64_t n) const override;
};
class CConfirmUaListOracle final : public CConfirmUaListBase {
public:
    using CConfirmUaListBase::CConfirmUaListBase;
    std::wstring BuildStatement(std::uint64_t n) const override;
};

// Stores a confirmation row: a new one, or one put back from an archive.
class CUaConfirmationBase : public CDBObject {
public:
    CUaConfirmationBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::wstring const& text);
    ~CUaConfirmationBase() override;
    std::int64_t Add(_bstr_t const& userName, _bstr_t const& note, _time_t const& time);

private:
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldInteger<0> m_id;
    dbc::CDbFieldString<0> m_userName;
    dbc::CDbFieldString<1> m_note;
    dbc::CDbFieldDateTime<0> m_time;
};

class CUaConfirmationMSSQL final : public CUaConfirmationBase {
public:
    CUaConfirmationMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, bool newConfirmation);
};
class CUaConfirmationOracle final : public CUaConfirmationBase {
public:
    CUaConfirmationOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, bool newConfirmation);
};

class CUaConfirmBase : public IUaConfirm, public CDBObject {
public:
    CUaConfirmBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);

    std::int64_t AddConfirmation(_bstr_t const& userName, _bstr_t const& note, _time_t const& time) override;
    void ConfirmUa(std::int64_t confirmationId, bool hasLevel, int level) override;
    void ConfirmUa(std::int64_t confirmationId, _bstr_t const& clientClass, _bstr_t const& clientType,
                   _bstr_t const& clientSid, bool hasLevel, int level) override;
    void ConfirmUa(std::int64_t confirmationId, std::list<std::int64_t> const& uaIds) override;

protected:
    virtual std::unique_ptr<CUaConfirmationBase> CreateConfirmation(CDBConnection* connection,
                                                             SmartPtr<qe::ITraceService> trace,
                                                             bool newConfirmation) = 0;
    virtual std::unique_ptr<CConfirmUaListBase> CreateConfirmUaList(CDBConnection* connection,
                                                             SmartPtr<qe::ITraceService> trace) = 0;
    virtual std::unique_ptr<CConfirmUaByServiceBase> CreateConfirmUaByService(CDBConnection* connection,
                                                                       SmartPtr<qe::ITraceService> trace) = 0;
    virtual std::unique_ptr<CConfirmAllUaBase> CreateConfirmAllUa(CDBConnection* connection,
                                                           SmartPtr<qe::ITraceService> trace) = 0;

private:
    std::unique_ptr<CUaConfirmationBase> m_confirmation;
    std::unique_ptr<CConfirmUaListBase> m_list;
    std::unique_ptr<CConfirmUaByServiceBase> m_byService;
    std::unique_ptr<CConfirmAllUaBase> m_all;
};

class CUaConfirmMSSQL final : public CUaConfirmBase {
public:
    using CUaConfirmBase::CUaConfirmBase;

protected:
    std::unique_ptr<CUaConfirmationBase> CreateConfirmation(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                     bool newConfirmation) override;
    std::unique_ptr<CConfirmUaListBase> CreateConfirmUaList(CDBConnection* connection,
                                                     SmartPtr<qe::ITraceService> trace) override;
    std::unique_ptr<CConfirmUaByServiceBase> CreateConfirmUaByService(CDBConnection* connection,
                                                               SmartPtr<qe::ITraceService> trace) override;
    std::unique_ptr<CConfirmAllUaBase> CreateConfirmAllUa(CDBConnection* connection,
                                                   SmartPtr<qe::ITraceService> trace) override;
};

class CUaConfirmOracle final : public CUaConfirmBase {
public:
    using CUaConfirmBase::CUaConfirmBase;

protected:
    std::unique_ptr<CUaConfirmationBase> CreateConfirmation(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                     bool newConfirmation) override;
    std::unique_ptr<CConfirmUaListBase> CreateConfirmUaList(CDBConnection* connection,
                                                     SmartPtr<qe::ITraceService> trace) override;
    std::unique_ptr<CConfirmUaByServiceBase> CreateConfirmUaByService(CDBConnection* connection,
                                                               SmartPtr<qe::ITraceService> trace) override;
    std::unique_ptr<CConfirmAllUaBase> CreateConfirmAllUa(CDBConnection* connection,
                                                   SmartPtr<qe::ITraceService> trace) override;
};

} // namespace Dorvel
