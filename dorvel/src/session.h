#pragma once
// The client-session journal writers: each call one procedure with its own
// command and fields, nothing kept between calls, so a call after the
// connection came back works on the same store. Inside a transaction the
// restored sessions and the actions are held on the connection instead and
// go many to a statement (the many-record forms of the procedures, where
// the leaf has them): the transaction's end, a full batch or another call
// of the journal writes them first, the sessions before the actions; a
// failed write leaves the transaction uncommittable, a rollback drops them.

#include <string>

#include "dorvel/db_connection.h"
#include "dorvel/stores.h"

namespace Dorvel {

class CSessionBase : public ISession, public CDBObject {
public:
    CSessionBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    using ISession::AddSession;
    using ISession::CloseAbortedSessions;
    using ISession::CloseSession;
    using ISession::RestoreSession;

protected:
    virtual void AddSession(std::wstring const& text, std::int32_t clientId, std::wstring const& userName,
                            std::wstring const& userSid, _time_t start, std::wstring const& sessionGuid);
    virtual void CloseSession(std::wstring const& text, std::wstring const& sessionGuid, _time_t end,
                              std::int32_t exitCode);
    // batchText: the many-session call (the id, the sessions), or null.
    virtual void RestoreSession(std::wstring const& text, ULONG clientId, std::wstring const& userName,
                                std::wstring const& userSid, std::wstring const& sessionGuid, _time_t start,
                                _time_t end, std::int32_t exitCode, wchar_t const* batchText = nullptr);
    virtual void CloseAbortedSessions(std::wstring const& text, _time_t end, std::int32_t exitCode);
};

class CSessionMSSQL final : public CSessionBase {
public:
    using CSessionBase::CSessionBase;
    using CSessionBase::AddSession;
    using CSessionBase::CloseAbortedSessions;
    using CSessionBase::CloseSession;
    using CSessionBase::RestoreSession;
    void AddSession(std::int32_t clientId, std::wstring const& userName, std::wstring const& userSid, _time_t start,
                    std::wstring const& sessionGuid) override;
    void RestoreSession(ULONG clientId, std::wstring const& userName, std::wstring const& userSid,
                        std::wstring const& sessionGuid, _time_t start, _time_t end, std::int32_t exitCode) override;
    void CloseSession(std::wstring const& sessionGuid, _time_t end, std::int32_t exitCode) override;
    void CloseAbortedSessions(_time_t end, std::int32_t exitCode) override;
};

class CSessionOracle final : public CSessionBase {
public:
    using CSessionBase::CSessionBase;
    using CSessionBase::AddSession;
    using CSessionBase::CloseAbortedSessions;
    using CSessionBase::CloseSession;
    using CSessionBase::RestoreSession;
    void AddSession(std::int32_t clientId, std::wstring const& userName, std::wstring const& userSid, _time_t start,
                    std::wstring const& sessionGuid) override;
    void RestoreSession(ULONG clientId, std::wstring const& userName, std::wstring const& userSid,
                        std::wstring const& sessionGuid, _time_t start, _time_t end, std::int32_t exitCode) override;
    void CloseSession(std::wstring const& sessionGuid, _time_t end, std::int32_t exitCode) override;
    void CloseAbortedSessions(_time_t end, std::int32_t exitCode) override;
};

class CSessionActionBase : public ISessionAction, public CDBObject {
public:
    CSessionActionBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    using ISessionAction::AddSessionAction;

protected:
    // batchText: the many-action call (the id, the actions), or null.
    void AddSessionAction(std::wstring const& text, std::int32_t actionCode, std::int32_t templateCode,
                          _time_t actionTime, std::wstring const& parameters, std::int32_t resultCode,
                          std::wstring const& sessionGuid, wchar_t const* batchText = nullptr);
};

class CSessionActionMSSQL final : public CSessionActionBase {
public:
    using CSessionActionBase::CSessionActionBase;
    using CSessionActionBase::AddSessionAction;
    void AddSessionAction(std::int32_t actionCode, std::int32_t templateCode, _time_t actionTime,
                          std::wstring const& parameters, std::int32_t resultCode,
                          std::wstring const& sessionGuid) override;
};

class CSessionActionOracle final : public CSessionActionBase {
public:
    using CSessionActionBase::CSessionActionBase;
    using CSessionActionBase::AddSessionAction;
    void AddSessionAction(std::int32_t actionCode, std::int32_t templateCode, _time_t actionTime,
                          std::wstring const& parameters, std::int32_t resultCode,
                          std::wstring const& sessionGuid) override;
};

} // namespace Dorvel
