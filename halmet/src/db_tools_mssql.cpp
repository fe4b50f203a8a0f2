/*
 * Carries out SQL Server administration (logins, roles, users, databases, backups, scripts) by
 * sending small statements over a connection the caller supplies. Most operations build a
 * Statement, bind parameters and columns in order, execute it and read the answer; several first
 * run a check and skip the change when it is already made. The constructor asks the server for its
 * version and keeps the catalogue owner prefix that many later queries are built from, so the
 * connection must be usable by then. Names that have to stand in the statement text pass through
 * the quoting helpers first. Script files are read whole, split at GO lines and run batch by
 * batch, by a routine that the Compact tools share.
 */
#include "db_tools_mssql.h"

#include <memory>
#include <utility>

#include "ko/strings.h"
#include "oledb.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "sql_backup_restore.h"
#include "sql_connection.h"
#include "sql_exception.h"

namespace {

using dbc::CDbFieldBinary;
using dbc::CDbFieldBoolean;
using dbc::CDbFieldInteger;
using dbc::CDbFieldString;

// A null _bstr_t becomes an empty string here, because building a std::wstring from a null pointer
// is undefined. Callers can therefore compare or join the result without a check of their own.
std::wstring Wide(_bstr_t const& text) { return !text ? std::wstring() : text.wstr(); }

_bstr_t Text(std::wstring const& text) { return _bstr_t(std::wstring_view(text)); }

// Writes the closing quote character twice wherever it occurs, which is how T-SQL spells that
// character inside a quoted token. With ']' as the quote, a]b becomes a]]b, and Bracketed then
// gives [a]]b], which still ends at the last bracket only.
std::wstring Doubled(std::wstring const& text, wchar_t quote)
{
    std::wstring out;
    out.reserve(text.size() + 2);
    for (wchar_t c : text) {
        out += c;
        if (c == quote)
            out += c;
    }
    return out;
}

// Identifiers and literals a statement cannot take as parameters: the name
// stays one token whatever it holds.
std::wstring Bracketed(std::wstring const& name) { return L"[" + Doubled(name, L']') + L"]"; }
// T-SQL reads double quotes as an identifier only while QUOTED_IDENTIFIER is on for the session;
// with it off the same text is a string literal and CREATE DATABASE or USE would reject it.
std::wstring DoubleQuoted(std::wstring const& name) { return L"\"" + Doubled(name, L'"') + L"\""; }
// The N prefix keeps characters outside the database's code page. For example, it's becomes
// N'it''s'.
std::wstring UnicodeLiteral(std::wstring const& text) { return L"N'" + Doubled(text, L'\'') + L"'"; }

// One statement: its command, with string parameters it owns, bound in
// marker order, and result columns bound in column order. The fields outlive
// the command, which is released first.
class Statement {
public:
    Statement(dbc::CDbConnection& connection, std::wstring const& text)
        : m_command(connection.CreateCommand(Text(text)))
    {
    }

    // Binds the next marker, so calls must follow the order of the question marks in the text.
    // Each field is allocated on its own because the command is bound to the field object itself:
    // the vector may move its pointers when it grows, but the fields stay where they are. The
    // value is set after binding and is picked up by Execute.
    Statement& Parameter(std::wstring const& value)
    {
        m_parameters.push_back(std::make_unique<CDbFieldString<0>>());
        CDbFieldString<0>& field = *m_parameters.back();
        m_command->BindParameter(field, 1);
        field.SetValue(Text(value));
        return *this;
    }
    // The field belongs to the caller and is filled by Fetch, so it has to exist for as long as
    // rows are read. Columns are matched by position: the first call takes the first result
    // column.
    template <class Field>
    Statement& Column(Field& field)
    {
        m_command->BindColumn(field, _bstr_t());
        return *this;
    }
    Statement& Execute()
    {
        m_command->Execute();
        return *this;
    }
    bool Fetch() { return m_command->Fetch(); }
    void Close() { m_command->Close(); }
    dbc::CDbCommand& Command() { return *m_command; }

private:
    // Members are destroyed in reverse order of declaration, so the command below goes before
    // these fields. Swapping the two lines would leave the command bound to destroyed parameters
    // while it is being released.
    std::vector<std::unique_ptr<CDbFieldString<0>>> m_parameters;
    SmartPtr<dbc::CDbCommand> m_command;
};

// The single integer of a check statement; no row reads as 0.
int CountOf(Statement& statement)
{
    // This field is local but is bound to the caller's statement, so that statement must not be
    // executed or fetched again once the function has returned.
    CDbFieldInteger<0> count;
    statement.Column(count).Execute();
    statement.Fetch();
    statement.Close();
    return count.GetValue();
}

// Whether a check statement on sids gave a row.
bool HasSidRow(Statement& statement)
{
    CDbFieldBinary<1> sid;
    statement.Column(sid).Execute();
    bool const found = statement.Fetch();
    statement.Close();
    return found;
}

// Builds one file clause for CREATE DATABASE, with sizes in megabytes. Logical name d, file
// D:\d.mdf, size 10, growth 5 and limit 0 give ( NAME = N'd', FILENAME = N'D:\d.mdf', SIZE = 10MB,
// MAXSIZE = UNLIMITED, FILEGROWTH = 5MB ).
std::wstring FileSpecification(std::wstring const& logicalName, std::wstring const& fileName, int size, int growth,
                               int maxSize)
{
    return L"( NAME = " + UnicodeLiteral(logicalName) + L", FILENAME = " + UnicodeLiteral(fileName) +
           L", SIZE = " + std::to_wstring(size) + L"MB, MAXSIZE = " + CDbToolsMSSQL::FormatSizeLimit(maxSize) +
           L", FILEGROWTH = " + std::to_wstring(growth) + L"MB )";
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The bytes of a script file, read whole; library error 11 when it cannot be.
std::string ReadScript(std::wstring const& path)
{
    // Not shared: nobody changes the script while it runs.
    HANDLE const file = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw dbc::CDbLibraryException(dbc::LibError::ScriptNotReadable);
    DWORD high = 0;
    DWORD const size = ::GetFileSize(file, &high);
    std::string bytes;
    // INVALID_FILE_SIZE can also be the genuine low half of a size, so only a last error tells
    // failure apart. A non-zero high half means 4 GB or more, which the single DWORD read below
    // could not take.
    bool ok = !(size == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) && high == 0;
    if (ok) {
        bytes.resize(size);
        DWORD read = 0;
        // An empty file counts as read without calling ReadFile. A read that delivers fewer bytes
        // than the size counts as a failure, so a truncated script is never run.
        ok = (size == 0 || ::ReadFile(file, bytes.data(), size, &read, nullptr)) && read == size;
    }
    ::CloseHandle(file);
    if (!ok)
        throw dbc::CDbLibraryException(dbc::LibError::ScriptNotReadable);
    return bytes;
}

} // namespace

namespace halmet {

// Walks the text line by line while start marks where the current batch began. For "select
// 1\nGO\nselect 2" the GO line is found at offset 9, so the first batch is the 8 characters from
// 0; start moves to 11, and the tail is "\nselect 2".
std::vector<std::string> SplitScript(std::string const& script)
{
    std::vector<std::string> batches;
    // A batch of blanks and line ends would do nothing on the server, and an
    // empty one is refused there as no command at all: neither is sent.
    auto add = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i)
            if (!IsBlank(script[i]) && script[i] != '\n') {
                batches.push_back(script.substr(from, count));
                return;
            }
    };
    std::size_t start = 0; // of the current batch
    std::size_t line = 0;  // of the line looked at
    while (line < script.size()) {
        std::size_t end = script.find('\n', line);
        // The last line may lack a line feed; the end of the text then closes it, and line = end +
        // 1 below ends the loop.
        if (end == std::string::npos)
            end = script.size();
        std::size_t first = line;
        while (first < end && IsBlank(script[first]))
            ++first;
        std::size_t last = end;
        while (last > first && IsBlank(script[last - 1]))
            --last;
        // The trimmed line must be exactly two characters long, so "GO 5" or "GOTO x" remains
        // ordinary batch text.
        bool const separator = last - first == 2 && (script[first] == 'G' || script[first] == 'g') &&
                               (script[first + 1] == 'O' || script[first + 1] == 'o');
        if (separator) {
            // The line feed before the GO line ends the batch; the GO line's
            // own line end begins the next one.
            add(start, line > start ? line - 1 - start : 0);
            // The next batch starts right behind the two letters, so trailing blanks or a carriage
            // return on the GO line fall into it. They do no harm there, and add drops a batch
            // that holds nothing else.
            start = first + 2;
        }
        line = end + 1;
    }
    // The tail after the last GO line is a batch too, as the server's own tools run it.
    add(start, script.size() - start);
    return batches;
}

} // namespace halmet

// ---- CDbToolsMSSQL ----

CDbToolsMSSQL::CDbToolsMSSQL(dbc::CDbConnection* connection) : dbc::CDbToolsMSSQLVirtual(connection)
{
    Statement probe(*GetConnection(), L"select serverproperty( 'ProductVersion' )");
    CDbFieldString<0> version;
    probe.Column(version).Execute();
    // wtoi reads the number before the first dot, so a version text beginning with "10." compares
    // as 10 and is above 8, where comparing characters would place it below.
    if (probe.Fetch())
        m_catalogPrefix = wtoi(Wide(version.GetValue())) > 8 ? _bstr_t(L"sys") : _bstr_t(L"dbo");
    probe.Close();
}

CDbToolsMSSQL::~CDbToolsMSSQL() = default;

void CDbToolsMSSQL::AddServerRoleMember(std::wstring const& login, std::wstring const& serverRole)
{
    // syslogins has one column per fixed server role, holding 1 for a member, so the role name is
    // used as a column name and cannot be a parameter. A login without a row also reads as 0, and
    // the procedure is then still called, leaving the verdict to the server.
    Statement check(*GetConnection(), L"select " + Bracketed(serverRole) + L" from syslogins where loginname = ?");
    check.Parameter(login);
    if (CountOf(check) == 0)
        Statement(*GetConnection(), L"execute sp_addsrvrolemember ?, ?").Parameter(login).Parameter(serverRole).Execute();
}

void CDbToolsMSSQL::AddRoleMember(std::wstring const& member, std::wstring const& role)
{
    Statement check(*GetConnection(),
                    L"select count( * ) from sysmembers sm inner join sysusers su1 on sm.memberuid = su1.uid inner "
                    L"join sysusers su2 on sm.groupuid = su2.uid where su2.name = ? and su1.name = ?");
    // su2 is the role and su1 the member, so the role is bound first. sp_addrolemember takes them
    // in the same order, the reverse of this method's own arguments.
    check.Parameter(role).Parameter(member);
    if (CountOf(check) == 0)
        Statement(*GetConnection(), L"execute sp_addrolemember ?, ?").Parameter(role).Parameter(member).Execute();
}

void CDbToolsMSSQL::BackupToFile(std::wstring const& path, std::wstring const& tracePath, std::string const& info,
                                 void* reserved)
{
    // Backup is handed a local copy, so the caller's info stays as it was.
    std::string text(info);
    CSqlBackupRestore(path, tracePath, reserved).Backup(this, text);
}

void CDbToolsMSSQL::BackupToDisk(std::wstring const& path)
{
    // NOINIT appends this backup to any sets already in the file instead of overwriting them.
    // STATS = 1 makes the server report each percent, which is where the messages read below come
    // from.
    Statement backup(*GetConnection(), L"BACKUP DATABASE " + Bracketed(kBackupDatabaseName) + L" TO DISK = " +
                                           UnicodeLiteral(path) +
                                           L" WITH NOFORMAT, NOINIT, SKIP, NOREWIND, NOUNLOAD, STATS = 1");
    backup.Execute();
    // The server's progress messages are read to the end before the command goes.
    while (backup.Fetch()) {
    }
}

bool CDbToolsMSSQL::DatabaseExists(std::wstring const& name)
{
    Statement check(*GetConnection(), L"select count(*) from sys.databases where name = ?");
    check.Parameter(name);
    return CountOf(check) != 0;
}

dbc::EnumObjectState CDbToolsMSSQL::GetLoginState(std::wstring const& login)
{
    // Type 'S' limits the search to SQL Server logins, so a Windows account of the same name is
    // reported as ObjectNotFound.
    Statement check(*GetConnection(), L"select is_disabled from sys.server_principals where name = ? and type = 'S'");
    CDbFieldInteger<0> disabled;
    check.Parameter(login).Column(disabled).Execute();
    bool const found = check.Fetch();
    check.Close();
    if (!found)
        return dbc::ObjectNotFound;
    return disabled.GetValue() == 1 ? dbc::ObjectDisabled : dbc::ObjectExists;
}

void CDbToolsMSSQL::CreateDatabase(std::wstring const& name, std::wstring const& dataLogicalName,
                                   std::wstring const& dataFileName, int dataSize, int dataGrowth, int dataMaxSize,
                                   std::wstring const& logLogicalName, std::wstring const& logFileName, int logSize,
                                   int logGrowth, int logMaxSize)
{
    // A database that already exists ends the call quietly: its files and sizes are not compared
    // with the arguments, and the caller gets no sign that nothing was created.
    Statement check(*GetConnection(), L"select count( * ) from " + Wide(m_catalogPrefix) + L".sysdatabases where name = ?");
    check.Parameter(name);
    if (CountOf(check) != 0)
        return;
    std::wstring text = L"CREATE DATABASE " + DoubleQuoted(name);
    // An empty logical name leaves out the whole file clause, so the other arguments for that file
    // are ignored and the server applies its defaults.
    if (!dataLogicalName.empty())
        text += L" ON PRIMARY " + FileSpecification(dataLogicalName, dataFileName, dataSize, dataGrowth, dataMaxSize);
    if (!logLogicalName.empty())
        text += L" LOG ON " + FileSpecification(logLogicalName, logFileName, logSize, logGrowth, logMaxSize);
    Statement(*GetConnection(), text).Execute();
}

dbc::EnumObjectState CDbToolsMSSQL::CreateSqlLogin(std::wstring const& login, std::wstring const& password)
{
    Statement check(*GetConnection(),
                    L"select sid from " + Wide(m_catalogPrefix) + L".syslogins where name = ? and isntname = 0");
    check.Parameter(login);
    // An existing login is left untouched, its password included; the result tells the caller that
    // the given password was not applied.
    if (HasSidRow(check))
        return dbc::ObjectExists;
    // The password reaches the server only as a parameter.
    Statement(*GetConnection(), L"execute master.dbo.sp_addlogin ?, ?").Parameter(login).Parameter(password).Execute();
    return dbc::ObjectCreated;
}

dbc::EnumObjectState CDbToolsMSSQL::GrantWindowsLogin(std::wstring const& account)
{
    // isntname = 1 accepts only Windows accounts and groups, so a SQL Server login with the same
    // name does not pass for one already granted.
    Statement check(*GetConnection(),
                    L"select sid from " + Wide(m_catalogPrefix) + L".syslogins where name = ? and isntname = 1");
    check.Parameter(account);
    if (HasSidRow(check))
        return dbc::ObjectExists;
    Statement(*GetConnection(), L"execute master.dbo.sp_grantlogin ?").Parameter(account).Execute();
    return dbc::ObjectCreated;
}

dbc::EnumObjectState CDbToolsMSSQL::CreateRole(std::wstring const& role)
{
    // sysusers lists users and roles together. Without issqlrole = 1 a user called like the role
    // would be taken for it, and the role would not be created.
    Statement check(*GetConnection(),
                    L"select sid from " + Wide(m_catalogPrefix) + L".sysusers where name = ? and issqlrole = 1");
    check.Parameter(role);
    if (HasSidRow(check))
        return dbc::ObjectExists;
    Statement(*GetConnection(), L"execute " + Wide(m_catalogPrefix) + L".sp_addrole ?").Parameter(role).Execute();
    return dbc::ObjectCreated;
}

dbc::EnumObjectState CDbToolsMSSQL::CreateUser(std::wstring const& login, std::wstring const& user)
{
    std::wstring const prefix = Wide(m_catalogPrefix);
    // Login and user are matched by sid because their names may differ: the question is which user
    // of the current database the login already maps to, not whether a user of the wanted name
    // exists.
    Statement check(*GetConnection(), L"select su.name from " + prefix + L".sysusers su inner join master." + prefix +
                                          L".syslogins sl on sl.sid = su.sid where sl.name = ?");
    CDbFieldString<0> existing;
    check.Parameter(login).Column(existing).Execute();
    if (check.Fetch()) {
        // A login maps to at most one user per database, so one that already has a user under
        // another name cannot get a second. Names that differ only in case, such as clerk and
        // CLERK, count as the same and give ObjectExists.
        if (strupper(Wide(existing.GetValue())) != strupper(user))
            throw dbc::CDbLibraryException(dbc::LibError::UserNameDiffers);
        check.Close();
        return dbc::ObjectExists;
    }
    check.Close();
    Statement(*GetConnection(), L"execute " + prefix + L".sp_adduser ?, ?").Parameter(login).Parameter(user).Execute();
    return dbc::ObjectCreated;
}

void CDbToolsMSSQL::DropDatabase(std::wstring const& name)
{
    Statement drop(*GetConnection(), L"DROP DATABASE " + Bracketed(name));
    drop.Execute();
    drop.Close();
}

bool CDbToolsMSSQL::DropSqlLogin(std::wstring const& login)
{
    // LoginExists matches either kind of login, so this only spares the call for an unknown name;
    // whether the login is of the right kind is left to the procedure. False means there was
    // nothing to drop.
    if (!LoginExists(login))
        return false;
    Statement(*GetConnection(), L"execute sp_droplogin ?").Parameter(login).Execute();
    return true;
}

bool CDbToolsMSSQL::RevokeWindowsLogin(std::wstring const& account)
{
    if (!LoginExists(account))
        return false;
    Statement(*GetConnection(), L"execute sp_revokelogin ?").Parameter(account).Execute();
    return true;
}

void CDbToolsMSSQL::DropRole(std::wstring const& role)
{
    // There is no check beforehand, unlike in DropUser, so a missing role comes back as the
    // server's error.
    Statement(*GetConnection(), L"DROP ROLE " + Bracketed(role)).Execute();
}

void CDbToolsMSSQL::DropUser(std::wstring const& user)
{
    Statement check(*GetConnection(), L"select count( * ) from " + Wide(m_catalogPrefix) + L".sysusers su where su.name = ?");
    check.Parameter(user);
    // A user who does not exist is not an error here; the call just does nothing.
    if (CountOf(check) > 0)
        Statement(*GetConnection(), L"execute sp_dropuser ?").Parameter(user).Execute();
}

void CDbToolsMSSQL::ExecuteScriptFile(std::wstring const& path, void*, DbProgressCallback progress)
{
    ExecuteScript(*GetConnection(), path, progress);
}

void CDbToolsMSSQL::ExecuteScript(dbc::CDbConnection& connection, std::wstring const& path,
                                  DbProgressCallback progress)
{
    // The file is read and split before the first batch runs, so an unreadable script fails with
    // nothing executed. A batch that fails later stops the loop by its exception, and the batches
    // before it have already run.
    std::vector<std::string> const batches = halmet::SplitScript(ReadScript(path));
    int const total = static_cast<int>(batches.size());
    int executed = 0;
    for (std::string const& batch : batches) {
        // The script's bytes are taken to be in the ANSI code page and converted one batch at a
        // time.
        Statement statement(connection, as_wstring(batch, CP_ACP));
        statement.Execute();
        statement.Close();
        ++executed;
        // The percentage is cut to a whole number: three batches report 33, 66 and 100. A callback
        // that returns false stops the run after the batch just done, without undoing anything.
        // With no batches the loop never starts, so there is neither a call nor a division by
        // zero.
        if (progress && !progress(executed * 100 / total, 100))
            return;
    }
}

std::string CDbToolsMSSQL::GetBackupInfo(std::wstring const& path) { return CSqlBackupRestore::ReadBackupInfo(path); }

_bstr_t CDbToolsMSSQL::GetCurrentUser()
{
    // USER names the database user, which can change with the current database and may differ from
    // the login that suser_sname() gives.
    Statement query(*GetConnection(), L"select USER");
    CDbFieldString<0> user;
    query.Column(user).Execute();
    query.Fetch();
    query.Close();
    return user.GetValue();
}

std::wstring CDbToolsMSSQL::GetDatabaseFolder(std::wstring const& name)
{
    Statement query(*GetConnection(), L"select filename from " + Wide(m_catalogPrefix) + L".sysdatabases where name = ?");
    CDbFieldString<1> file;
    query.Parameter(name).Column(file).Execute();
    if (!query.Fetch())
        throw dbc::CDbLibraryException(dbc::LibError::DataFolderUnknown);
    std::wstring const path = Wide(file.GetValue());
    query.Close();
    // The folder comes back without a trailing backslash: D:\data\x.mdf gives D:\data. The path is
    // the server's own, so it need not exist on the client. One without any backslash is refused
    // like a missing database.
    std::wstring::size_type const slash = path.rfind(L'\\');
    if (slash == std::wstring::npos)
        throw dbc::CDbLibraryException(dbc::LibError::DataFolderUnknown);
    return path.substr(0, slash);
}

std::wstring CDbToolsMSSQL::GetServerVersion()
{
    Statement query(*GetConnection(), L"select serverproperty( 'ProductVersion' )");
    CDbFieldString<0> version;
    query.Column(version).Execute();
    query.Fetch();
    query.Close();
    return Wide(version.GetValue());
}

// Membership can be direct or come through a Windows group, and is looked for in that order. Say
// DOMAIN\clerk has no login of its own, but DOMAIN\admins has one and is in sysadmin. The first
// query finds no row, so the name comes from suser_sname(); the direct comparison fails; the group
// is found in both lists, and xp_logininfo lists the clerk among its members, so the result is
// true.
bool CDbToolsMSSQL::IsSysAdmin()
{
    std::wstring const prefix = Wide(m_catalogPrefix);
    std::wstring login;
    bool windowsUser = false;
    {
        Statement query(*GetConnection(), L"select loginname, isntuser from " + prefix +
                                              L".syslogins where loginname = ( select suser_sname() )");
        CDbFieldString<0> name;
        CDbFieldBoolean<0> ntUser;
        query.Column(name).Column(ntUser).Execute();
        if (query.Fetch()) {
            login = Wide(name.GetValue());
            windowsUser = ntUser.GetValue();
            query.Close();
        } else {
            // Known to the server only through a Windows group.
            query.Close();
            Statement own(*GetConnection(), L"select suser_sname()");
            CDbFieldString<0> ownName;
            own.Column(ownName).Execute();
            if (own.Fetch())
                login = Wide(ownName.GetValue());
            own.Close();
            windowsUser = true;
        }
    }
    std::vector<std::wstring> members;
    {
        Statement query(*GetConnection(), L"execute sp_helpsrvrolemember 'sysadmin'");
        CDbFieldString<0> role;
        CDbFieldString<0> member;
        query.Column(role).Column(member).Execute();
        while (query.Fetch())
            members.push_back(Wide(member.GetValue()));
        query.Close();
    }
    for (std::wstring const& member : members)
        if (member == login)
            return true;
    // A SQL Server login cannot belong to a Windows group, so for it the direct comparison was the
    // final answer.
    if (!windowsUser || members.empty())
        return false;
    std::vector<std::wstring> groups;
    {
        // The groups are needed to tell which sysadmin members are worth expanding, since the
        // member list mixes logins and groups and xp_logininfo is asked for the members of groups
        // only.
        Statement query(*GetConnection(), L"select loginname from " + prefix + L".syslogins where isntgroup = 1");
        CDbFieldString<0> group;
        query.Column(group).Execute();
        while (query.Fetch())
            groups.push_back(Wide(group.GetValue()));
        query.Close();
    }
    if (groups.empty())
        return false;
    std::wstring const upperLogin = strupper(login);
    Statement query(*GetConnection(), L"execute xp_logininfo ?, 'members'");
    CDbFieldString<0> group;
    CDbFieldString<0> account, type, privilege, mappedLogin;
    // The parameter is bound once, and only its value changes for each group. It is bound through
    // Command() because Statement's own Parameter keeps its field private and sets it a single
    // time.
    query.Command().BindParameter(group, 1);
    query.Column(account).Column(type).Column(privilege).Column(mappedLogin);
    for (std::wstring const& member : members) {
        bool isGroup = false;
        for (std::wstring const& g : groups)
            isGroup = isGroup || g == member;
        if (!isGroup)
            continue;
        group.SetValue(Text(member));
        query.Execute();
        while (query.Fetch())
            if (strupper(Wide(mappedLogin.GetValue())) == upperLogin) {
                query.Close();
                return true;
            }
    }
    query.Close();
    return false;
}

bool CDbToolsMSSQL::HasOtherSessions(std::wstring const& name)
{
    int own = 0;
    {
        // The session's own number is fetched first because sp_who lists this connection too, and
        // it would otherwise count as another user of the database.
        Statement query(*GetConnection(), L"select @@SPID, suser_sname()");
        CDbFieldInteger<1> spid;
        CDbFieldString<1> login;
        query.Column(spid).Column(login).Execute();
        if (query.Fetch())
            own = spid.GetValue();
        query.Close();
    }
    Statement query(*GetConnection(), L"execute sp_who");
    CDbFieldInteger<1> spid, ecid, blocking;
    CDbFieldString<1> status, login, host, database;
    // Columns bind by position, so the unused ones must be bound as well to reach the database
    // name in seventh place.
    query.Column(spid).Column(ecid).Column(status).Column(login).Column(host).Column(blocking).Column(database);
    query.Execute();
    // The name is compared exactly, letter case included. A session without a database gives an
    // empty string and so matches no real name.
    while (query.Fetch())
        if (Wide(database.GetValue()) == name && spid.GetValue() != own) {
            query.Close();
            return true;
        }
    query.Close();
    return false;
}

void CDbToolsMSSQL::DropRoleMember(std::wstring const& member, std::wstring const& role)
{
    // The role goes first, as in AddRoleMember.
    Statement(*GetConnection(), L"execute sp_droprolemember ?, ?").Parameter(role).Parameter(member).Execute();
}

void CDbToolsMSSQL::RestoreFromFile(std::wstring const& path, std::wstring const& tracePath, void* reserved)
{
    CSqlBackupRestore(path, tracePath, reserved).Restore(this);
}

void CDbToolsMSSQL::EnableLogin(std::wstring const& login)
{
    Statement(*GetConnection(), L"ALTER LOGIN " + Bracketed(login) + L" ENABLE").Execute();
}

void CDbToolsMSSQL::UseDatabase(std::wstring const& name)
{
    // This moves the tools' own connection, so later calls that read or change users and roles,
    // such as CreateUser or DropRole, act in the database chosen here.
    Statement use(*GetConnection(), L"USE " + DoubleQuoted(name));
    use.Execute();
    use.Close();
}

bool CDbToolsMSSQL::LoginExists(std::wstring const& login)
{
    Statement check(*GetConnection(), L"select count(*) from " + Wide(m_catalogPrefix) + L".syslogins where name = ?");
    check.Parameter(login);
    return CountOf(check) > 0;
}

std::wstring CDbToolsMSSQL::FormatSizeLimit(int size)
{
    return size == 0 ? std::wstring(L"UNLIMITED") : std::to_wstring(size) + L"MB";
}

// ---- CDbToolsMSSQLCE ----

namespace {

inline constexpr IID IID_IDBDataSourceAdmin{0x0C733A7A, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

// COM calls go by position in the virtual table: CreateDataSource must stay the first method after
// the three of IUnknown, with exactly this signature.
struct IDBDataSourceAdmin : IUnknown {
    virtual HRESULT CreateDataSource(ULONG setCount, DBPROPSET sets[], IUnknown* outer, REFIID iid,
                                     IUnknown** session) = 0;

protected:
    // Protected and not virtual: the object is freed by Release, never by delete, and a virtual
    // destructor would add entries to the table that the COM layout does not have.
    ~IDBDataSourceAdmin() = default;
};

} // namespace

CDbToolsMSSQLCE::CDbToolsMSSQLCE(dbc::CDbConnection* connection) : dbc::CDbToolsMSSQLCEVirtual(connection) {}

CDbToolsMSSQLCE::~CDbToolsMSSQLCE() = default;

void CDbToolsMSSQLCE::CreateDatabase(std::wstring const& path)
{
    IDBDataSourceAdmin* admin = nullptr;
    HRESULT hr = oledb::CoCreateInstance(CLSID_SQLSERVERCE, nullptr, CLSCTX_INPROC_SERVER, IID_IDBDataSourceAdmin,
                                         reinterpret_cast<void**>(&admin));
    if (FAILED(hr)) {
        if (admin)
            admin->Release();
        throw CSqlException(hr);
    }
    CSqlConnectionProperties properties;
    properties.Add(DBPROP_INIT_DATASOURCE, path);
    IUnknown* session = nullptr;
    // Creating the file is all that is wanted, but the call may also hand back a session, which is
    // released at once. Both interfaces are released before hr is examined, so the throw below
    // leaks neither.
    hr = admin->CreateDataSource(properties.SetCount(), properties.Sets(), nullptr, IID_IUnknown, &session);
    if (session)
        session->Release();
    admin->Release();
    if (FAILED(hr))
        throw CSqlException(hr);
}

void CDbToolsMSSQLCE::Unsupported(void*) { throw dbc::CDbLibraryException(dbc::LibError::NotSupported); }

void CDbToolsMSSQLCE::ExecuteScriptFile(std::wstring const& path, void*, DbProgressCallback progress)
{
    CDbToolsMSSQL::ExecuteScript(*GetConnection(), path, progress);
}
