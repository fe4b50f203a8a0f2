#pragma once
// Backup and restore of every user table of a database into the provider's
// own backup file (backup_file.h), through the provider's command layer: one
// select per table; a restore loads each table with one bulk load. The administration object's
// BackupToFile, RestoreFromFile and GetBackupInfo call these.

#include <memory>
#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "platform/bstr.h"

class CDbToolsMSSQL;

class CSqlBackupRestore : public dbc::CDbBackupRestore {
public:
    // The backup's record of one table.
    struct TableInfo {
        _bstr_t name;
        // The delimited column names in column order, separated by ", ".
        _bstr_t columns;
        std::vector<int> types;

        // Throws library error 1 for a type name outside GetFieldType's table.
        void AddColumn(_bstr_t const& columnName, _bstr_t const& typeName);
        void Clear();
    };

    // What the two operations need of the database: the administration
    // object gives it (see Backup(CDbToolsMSSQL*, ...)), tests may give their own.
    class IDatabase {
    public:
        virtual ~IDatabase() = default;
        // A new command, for the caller's SmartPtr.
        virtual dbc::CDbCommand* CreateCommand(_bstr_t const& text) = 0;
        virtual void BeginTransaction() = 0;
        virtual void CommitTransaction() = 0;
        virtual void RollbackTransaction() = 0;
        // Whether the caller has a transaction open on the connection.
        virtual bool InTransaction() = 0;
        virtual std::wstring GetServerVersion() = 0;
        virtual std::wstring GetCurrentUser() = 0;

        // A bulk load of one table: our server's COPY ... FROM STDIN, the
        // rows in COPY's text format. Inside a transaction it is one
        // statement of it; destroyed unfinished, it loads nothing.
        class ILoad {
        public:
            virtual ~ILoad() = default;
            virtual void Put(std::string const& rows) = 0;
            // The server's verdict on the rows comes here.
            virtual void Finish() = 0;
        };
        // statement: "copy " table "( " columns " ) from stdin".
        virtual std::unique_ptr<ILoad> BeginLoad(std::wstring const& statement) = 0;
    };

    // further is kept and read by neither operation.
    CSqlBackupRestore(std::wstring const& backupPath, std::wstring const& tracePath, void* further);

    // The dbc field type of a SQL Server type name (exact comparison), or
    // library error 1.
    static int GetFieldType(_bstr_t const& typeName);
    // A name between double quotes, each double quote inside it doubled.
    static std::wstring Delimit(std::wstring const& name);

    // Writes the backup file; info becomes its information text. The data
    // are read in a snapshot transaction, which is rolled back when the
    // backup ends, on success and on failure. A text the ANSI code page
    // cannot hold fails the backup naming its table and column.
    void Backup(CDbToolsMSSQL* tools, std::string& info);
    void Backup(IDatabase& database, std::string& info);
    // Loads the backup file into the database. When the caller has no
    // transaction open, the whole restore runs in one, so a failed restore
    // changes nothing.
    void Restore(CDbToolsMSSQL* tools);
    void Restore(IDatabase& database);

    // The information text of a backup file (117 to 120).
    static std::string ReadBackupInfo(std::wstring const& path);

private:
    std::wstring m_backupPath;
    std::wstring m_tracePath;
    void* m_further;
};
