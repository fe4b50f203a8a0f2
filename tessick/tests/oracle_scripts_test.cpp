// The shipped Oracle scripts on the Oracle provider over one database of the
// program's private cluster (the instance): the schema of version 32 in its
// owner's schema, read and written by the server's user through the server's
// role, and the updates from 29, which end where a fresh install begins.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "module_trace.h"
#include "oracle_schema.h"
#include "tessick/owner_password.h"
#include "tessick/schema.h"
#include "tessick_test_support.h"

namespace tessick_test {
namespace {

class OracleScripts : public ::testing::Test {
protected:
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    platform::ScopedMachineRoot root;
    std::string const instance = Name("i");
    std::wstring const admin = L"\"" + Wide(cluster.Superuser()) + L"\"";
    qe::SecureBuf<wchar_t> const adminPassword{};
    std::wstring const address = Wide(cluster.SocketFolder() + ":" + cluster.Port() + "/" + instance);
    std::wstring const scripts = ScriptsBelowRoot(TESSICK_ORACLE_SQL_DIR, L"C:\\OracleSchema");
    std::string const owner = Name("o");
    std::string const older = Name("p");
    std::string const serverUser = Name("u");
    // A SQL Server schema beside the instance.
    std::string const sqlServer = Name("m");

    OracleScripts()
    {
        cluster.Psql("postgres", "DROP DATABASE IF EXISTS \"" + instance + "\" WITH (FORCE)");
        cluster.Psql("postgres", "CREATE DATABASE \"" + instance + "\"");
        dbinstaller::WriteOwnerPassword(Secret(L"owner-secret"));
    }
    ~OracleScripts() override
    {
        for (std::string const& database : {instance, sqlServer})
            cluster.Psql("postgres", "DROP DATABASE IF EXISTS \"" + database + "\" WITH (FORCE)");
        for (std::string const& role : {owner, older, serverUser, std::string(kOdd)})
            cluster.Psql("postgres", "DROP ROLE IF EXISTS " + Quoted(role));
        dbinstaller::WriteOwnerPassword(qe::SecureBuf<wchar_t>());
    }

    // An owner name with a double quote, a bracket and a marker.
    static constexpr char kOdd[] = "o\"dd]:1";

    // The name as the provider takes it, as a quoted identifier.
    static std::string Quoted(std::string const& name)
    {
        std::string out = "\"";
        for (char c : Upper(name))
            out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    }
    static std::string Upper(std::string text)
    {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    static std::string Name(std::string const& kind)
    {
        std::string name = kind;
        if (auto const* info = ::testing::UnitTest::GetInstance()->current_test_info())
            name += std::string("_") + info->name();
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        return name.substr(0, 50);
    }

    std::string Psql(std::string const& sql) const { return cluster.Psql(instance, sql); }

    // psql in the instance as the login; the output and the status.
    std::string PsqlAs(std::string const& login, std::string const& password, std::string const& sql,
                       int* status) const
    {
        std::string quoted;
        for (char c : sql)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return Shell("PGPASSWORD='" + password + "' psql -X -q -A -t -v ON_ERROR_STOP=1 -h '" + cluster.SocketFolder() +
                         "' -p " + cluster.Port() + " -U '" + login + "' -d '" + instance + "' -c '" + quoted +
                         "' 2>&1",
                     status);
    }

    // The schema-only dump of one schema of a database without comments,
    // settings, blank lines, grants and ownership, the schema's name (as the
    // dump writes it) written as the text given.
    std::string SchemaDump(std::string const& database, std::string const& schema, std::string const& as) const
    {
        int status = -1;
        std::string const dump =
            Shell("pg_dump --schema-only --no-owner --no-privileges -h '" + cluster.SocketFolder() + "' -p " +
                      cluster.Port() + " -U '" + cluster.Superuser() + "' -n '" + schema + "' -d '" + database +
                      "' 2>&1",
                  &status);
        EXPECT_EQ(status, 0) << dump;
        std::istringstream in(dump);
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.empty() || line.rfind("--", 0) == 0 || line.rfind("SET ", 0) == 0 || line[0] == '\\' ||
                line.rfind("SELECT pg_catalog.set_config", 0) == 0)
                continue;
            if (schema != as)
                for (std::size_t at = line.find(schema); at != std::string::npos; at = line.find(schema, at))
                    line.replace(at, schema.size(), as);
            out += line + "\n";
        }
        return out;
    }
    std::string OwnerDump(std::string const& name) const { return SchemaDump(instance, Quoted(name), "OWNER"); }

    // A dump's statements in order, without the one that makes the schema.
    static std::vector<std::string> Statements(std::string const& dump)
    {
        std::vector<std::string> out;
        std::istringstream in(dump);
        std::string line, statement;
        bool inBody = false;
        while (std::getline(in, line)) {
            statement += line + "\n";
            // A function body is quoted with $$ and may hold semicolons of its own.
            for (std::size_t at = line.find("$$"); at != std::string::npos; at = line.find("$$", at + 2))
                inBody = !inBody;
            if (inBody || line.empty() || line.back() != ';')
                continue;
            if (statement.rfind("CREATE SCHEMA ", 0) != 0)
                out.push_back(statement);
            statement.clear();
        }
        if (!statement.empty())
            out.push_back(statement);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string Version(std::string const& name) const
    {
        return Psql("select value from " + Quoted(name) + ".config_value where name = 'SCHEMA_VERSION'");
    }
};

// Installed at 32 (twice: the second run over the closed owner changes
// nothing), then a user for the server, who writes and reads the owner's
// tables and runs its procedures through the server's role alone.
TEST_F(OracleScripts, TheInstalledSchemaServesTheServersUser)
{
    std::wstring error;
    ASSERT_TRUE(Reinstall(0, address, Wide(owner), admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    std::string const fresh = OwnerDump(owner);
    EXPECT_NE(fresh.find("CREATE TABLE OWNER.ua "), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("CREATE PROCEDURE OWNER.pi_client("), std::string::npos);
    EXPECT_EQ(fresh.find("swpassport"), std::string::npos) << "software passports came with 33";
    EXPECT_EQ(fresh.find("dbo."), std::string::npos) << "every object is the owner's";
    ASSERT_TRUE(Reinstall(0, address, Wide(owner), admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    EXPECT_EQ(OwnerDump(owner), fresh);
    dbinstaller::SchemaInfo info{};
    ASSERT_TRUE(GetSchemaInfo(0, address, Wide(owner), admin, adminPassword, &info, error)) << Narrow(error);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.currentVersion, 32u);

    ASSERT_TRUE(CreateZemUser(0, address, Wide(owner), admin, adminPassword, Wide(serverUser), Secret(L"srv-pw"),
                              error))
        << Narrow(error);
    std::string const o = Quoted(owner);
    std::string const calls =
        "call " + o + ".pi_client(null, 'Service', 'Vantorel', 'sid-1', 'host-1', false); "
        "call " + o + ".pi_eventlog(7, 'Security'); "
        "insert into " + o + ".eventlogrec (clientid, eventlogtype, logname) values (1, 7, 'Security'); "
        "call " + o + ".pi_replacementstring(1, 1, null, 'x'); "
        "select c.msid || ' ' || r.logname || ' ' || " + o + ".get_ps(r.eventlogrecid::integer) from " + o +
        ".client c join " + o + ".eventlogrec r on r.clientid = c.clientid; "
        "select value from " + o + ".config_value; "
        "call " + o + ".GetXEUtilization(null, null);";
    int status = -1;
    std::string const out = PsqlAs(Upper(serverUser), "srv-pw", calls, &status);
    EXPECT_EQ(status, 0) << out;
    std::string const expected = "1\nSID-1 Security <ps><p o=\"1\" t=\"\" v=\"x\"/></ps>\n32\nf|0\n";
    EXPECT_EQ(out, expected);
    // The server's user may not change what the owner made.
    std::string const refused = PsqlAs(Upper(serverUser), "srv-pw", "drop table " + o + ".client cascade", &status);
    EXPECT_NE(status, 0) << refused;

    ASSERT_TRUE(UnInstall(0, address, Wide(owner), admin, adminPassword, error)) << Narrow(error);
    EXPECT_EQ(Psql("select count(*) from pg_namespace where nspname = '" + Upper(owner) + "'"), "0\n");

    // An owner whose name must be quoted gets the same schema.
    ASSERT_TRUE(Reinstall(0, address, Wide(kOdd), admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    EXPECT_EQ(OwnerDump(kOdd), fresh);
    ASSERT_TRUE(UnInstall(0, address, Wide(kOdd), admin, adminPassword, error)) << Narrow(error);
}

// A schema of 29 (the tests' own install script: 30 without its
// GETXEUTILIZATION) updated through 30 and 31 ends as a fresh 32 does, the
// administrator's preparation on the way.
TEST_F(OracleScripts, TheUpdatesFrom29EndAsAFresh32)
{
    std::wstring error;
    ASSERT_TRUE(Reinstall(0, address, Wide(owner), admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    std::string const fresh = OwnerDump(owner);

    ScriptsBelowRoot(TESSICK_ORACLE_SQL_DIR, L"C:\\OracleWithTests");
    std::wstring const withTests = ScriptsBelowRoot(TESSICK_ORACLE_TEST_ONLY_DIR, L"C:\\OracleWithTests");
    {
        dbinstaller::CInstallTable install;
        dbinstaller::CUpdateTable update;
        dbinstaller::FillOracleTables(install, update);
        install.AddScript(29, L"crebas_29.sql");
        SmartPtr<dbinstaller::IDbSchema> const schema(new dbinstaller::COracleSchema(
            dbinstaller::ModuleTrace(), install, L"dba_prep_30.sql", update, address, Wide(older),
            dbinstaller::ReadOwnerPassword(), L"VT7SERVER", admin, adminPassword));
        schema->InstallDatabase(withTests, L"", 29);
        EXPECT_EQ(schema->GetSchemaVersion(), 29u);
        std::string const old = OwnerDump(older);
        EXPECT_NE(old.find("CREATE TABLE OWNER.task "), std::string::npos) << old;
        for (char const* later : {"getxeutilization", "item_context", "u.threatlevel", "pu_task_item_context"})
            EXPECT_EQ(old.find(later), std::string::npos) << later;
        // The administrator's right for the size, taken away to see it given.
        Psql("revoke pg_read_all_stats from \"VT7SERVER\"");
        schema->UpdateDatabase(32, withTests, L"");
        EXPECT_EQ(schema->GetSchemaVersion(), 32u);
    }
    EXPECT_EQ(Version(older), "32\n");
    EXPECT_EQ(OwnerDump(older), fresh);
    EXPECT_EQ(cluster.Psql("postgres", "select pg_has_role('VT7SERVER', 'pg_read_all_stats', 'member')"), "t\n");
    EXPECT_EQ(Psql("select \"ACCOUNT_STATUS\" from dba_users where \"USERNAME\" = '" + Upper(older) + "'"),
              "LOCKED\n");

    // An update or install script over another version stops before it
    // changes anything, naming the version it found.
    Psql("update " + Quoted(older) + ".config_value set value = '31'");
    dbinstaller::CInstallTable install;
    dbinstaller::CUpdateTable update;
    dbinstaller::FillOracleTables(install, update);
    SmartPtr<dbinstaller::COracleSchema> const schema(new dbinstaller::COracleSchema(
        dbinstaller::ModuleTrace(), install, L"dba_prep_30.sql", update, address, Wide(older),
        dbinstaller::ReadOwnerPassword(), L"VT7SERVER", admin, adminPassword));
    schema->PrepareForUpdate();
    for (wchar_t const* script : {L"update_29_30.sql", L"crebas.sql"}) {
        SCOPED_TRACE(Narrow(script));
        try {
            schema->ExecuteScript(dbinstaller::CombinePath(scripts, script), L"");
            ADD_FAILURE() << "the script ran over 31";
        } catch (EGeneric const& e) {
            EXPECT_NE(std::string(e.what()).find("schema version 31"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(Version(older), "31\n");
    EXPECT_EQ(OwnerDump(older), fresh);
}

// The owner's schema of 32 is the SQL Server schema of 32 object by object:
// what the SQL Server database holds in dbo beyond it is the provider's
// compatibility schema, which the instance's database holds alone in dbo.
TEST_F(OracleScripts, TheOwnersSchemaIsTheSqlServerSchemaOf32)
{
    std::wstring error;
    ASSERT_TRUE(Reinstall(0, address, Wide(owner), admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    std::wstring const sqlServerScripts = ScriptsBelowRoot(TESSICK_SQL_DIR, L"C:\\Scripts");
    ASSERT_TRUE(Reinstall(1, Wide(cluster.SocketFolder()), Wide(sqlServer), Wide(cluster.Superuser()),
                          adminPassword, 32, sqlServerScripts, L"", error))
        << Narrow(error);
    std::vector<std::string> const own = Statements(SchemaDump(instance, Quoted(owner), "dbo"));
    ASSERT_GT(own.size(), 50u);
    std::vector<std::string> expected = Statements(SchemaDump(instance, "dbo", "dbo"));
    ASSERT_GT(expected.size(), 10u) << "the compatibility schema";
    expected.insert(expected.end(), own.begin(), own.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Statements(SchemaDump(sqlServer, "dbo", "dbo")), expected);
}

} // namespace
} // namespace tessick_test
