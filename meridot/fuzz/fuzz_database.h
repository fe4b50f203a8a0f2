#pragma once
// A database for the fuzz programs whose activities reach one: a pool of one
// connection whose tables are what the program's creator gives. Every table
// a program does not give raises, as a part of the server the program
// leaves out; the connection's transaction calls go to the creator, which
// may keep what is written or keep nothing.

#include <string>
#include <utility>

#include "dorvel/connection.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"

namespace meridot_fuzz {

[[noreturn]] inline void NotInTheProgram(char const* what)
{
    throw EGeneric(named_value("Text", std::string(what) + " is not part of this program"));
}

class CNoTables : public Dorvel::IDBObjectCreator {
public:
    // The connection's transaction, as the creator's tables see it.
    virtual void Begin() {}
    virtual void Commit() {}
    virtual void Rollback() {}

    SmartPtr<Dorvel::IClient> GetClient() override { NotInTheProgram("GetClient"); }
    SmartPtr<Dorvel::ISession> GetSession() override { NotInTheProgram("GetSession"); }
    SmartPtr<Dorvel::ISessionAction> GetSessionAction() override { NotInTheProgram("GetSessionAction"); }
    SmartPtr<Dorvel::IEventLog> GetEventLog() override { NotInTheProgram("GetEventLog"); }
    SmartPtr<Dorvel::IEventLogRec> GetEventLogRec(Dorvel::TMetaData const&) override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::IEventLogRecSet> GetEventLogRecSet(SmartPtr<Dorvel::TRequest>, Dorvel::TMetaData const&) override
    {
        NotInTheProgram("log");
    }
    SmartPtr<Dorvel::IServerLogRecSet> GetServerLogRecSet(SmartPtr<Dorvel::TRequest>) override
    {
        NotInTheProgram("log");
    }
    SmartPtr<Dorvel::IUaLogRec> GetUaLogRec(Dorvel::TMetaData const&) override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::IUaLogRecSet> GetUaLogRecSet(SmartPtr<Dorvel::TRequest>, Dorvel::TMetaData const&) override
    {
        NotInTheProgram("log");
    }
    SmartPtr<Dorvel::ILogRecSetArch> GetEventLogRecSetArch(Dorvel::TMetaData const&) override
    {
        NotInTheProgram("log");
    }
    SmartPtr<Dorvel::ILogRecSetArch> GetUaLogRecSetArch(Dorvel::TMetaData const&) override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::ILogRecordSequence> GetEventLogRecordSequence() override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::ILogRecordSequence> GetUaLogRecordSequence() override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::ILogRecordDeleter> GetEventLogRecordDeleter() override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::ILogRecordDeleter> GetUaLogRecordDeleter() override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::IServerLogRecSetArch> GetServerLogRecSetArch(_time_t const&) override { NotInTheProgram("log"); }
    SmartPtr<Dorvel::IUaConfirm> GetUaConfirm() override { NotInTheProgram("GetUaConfirm"); }
    SmartPtr<Dorvel::IUaStatistics> GetUaStatistics() override { NotInTheProgram("GetUaStatistics"); }
    SmartPtr<Dorvel::IUaConfirmRestore> GetUaConfirmRestore(Dorvel::TMetaData const&) override
    {
        NotInTheProgram("restore");
    }
    SmartPtr<Dorvel::IDatabaseInfo> GetDatabaseInfo() override { NotInTheProgram("GetDatabaseInfo"); }
    SmartPtr<Dorvel::ITaskManager> GetTaskManager() override { NotInTheProgram("GetTaskManager"); }
    SmartPtr<Dorvel::ISWPassport> GetSWPassport() override { NotInTheProgram("GetSWPassport"); }
    SmartPtr<Dorvel::IStatistics> GetStatistics() override { NotInTheProgram("GetStatistics"); }
};

// Stateless itself: the task manager's workers may share it.
class CFuzzConnection : public Dorvel::IDBConnection {
public:
    explicit CFuzzConnection(SmartPtr<CNoTables> tables) : m_tables(std::move(tables)) {}

    void StartTransaction() override { m_tables->Begin(); }
    void Commit() override { m_tables->Commit(); }
    void Rollback() override { m_tables->Rollback(); }
    // What a commit took is no longer open: a rollback now drops nothing.
    void SetFree() override { m_tables->Rollback(); }
    SmartPtr<Dorvel::IDBObjectCreator> GetDBObjectCreator() override { return m_tables; }
    void ReConnect(ULONG) override {}

private:
    SmartPtr<CNoTables> const m_tables;
};

// One connection for whoever asks: the fuzz loop, or the workers of a
// service it drives (the tables lock what they keep).
class CFuzzPool : public Dorvel::IDBConnectionManagerService {
public:
    explicit CFuzzPool(SmartPtr<CNoTables> tables) : m_connection(new CFuzzConnection(std::move(tables))) {}

    void Connect() override {}
    void Disconnect() override {}
    Dorvel::CScopedDBConnection GrabFreeConnection() override
    {
        return Dorvel::CScopedDBConnection(Dorvel::dbconnection_ptr_ref(m_connection.get()));
    }

private:
    SmartPtr<CFuzzConnection> const m_connection;
};

} // namespace meridot_fuzz
