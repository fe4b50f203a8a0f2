// The exports on SQL Server (the cluster behind the provider) and on a type
// the installer does not know.

#include <gtest/gtest.h>

#include <string>

#include "tessick_test_support.h"

namespace tessick_test {
namespace {

TEST_F(OnCluster, InstallMakesTheSchemaAtItsVersionAndAgainHarmlessly)
{
    EXPECT_FALSE(Info(Wide(schema)).isExist);
    // The target version is reported even where there is no schema; with no version to start from,
    // both flags are false.
    dbinstaller::SchemaInfo const none = Info(Wide(schema));
    EXPECT_EQ(none.currentVersion, 0u);
    EXPECT_EQ(none.targetVersion, 39u);
    EXPECT_FALSE(none.canUpdate);
    EXPECT_FALSE(none.canReUse);

    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    EXPECT_EQ(Psql("select value from dbo.config_value where name = 'SCHEMA_VERSION'"), "39\n");
    dbinstaller::SchemaInfo const made = Info(Wide(schema));
    EXPECT_TRUE(made.isExist);
    EXPECT_EQ(made.currentVersion, 39u);
    EXPECT_EQ(made.targetVersion, 39u);
    EXPECT_FALSE(made.canUpdate) << "nothing leads from 39 to 39";
    EXPECT_TRUE(made.canReUse);
    // The database options the install sets.
    EXPECT_EQ(Psql("select option_name || '=' || value from dbo.database_options order by 1"),
              "allow_snapshot_isolation=on\ncollation=Cyrillic_General_CI_AS\nread_committed_snapshot=on\n");

    // The same version again changes nothing and keeps the data.
    Psql("insert into dbo.config_value (name, value) values ('KEEP', 'x')");
    // Dropping the database and building it anew would lose the KEEP row, so this run has to leave
    // it in place.
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    EXPECT_EQ(Psql("select value from dbo.config_value where name = 'KEEP'"), "x\n");
}

TEST_F(OnCluster, InstallOverAnotherVersionStopsBeforeAnythingChanges)
{
    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    // Only the stored number changes; the objects remain those of 39. The procedure dropped next
    // is the marker: had the install script run, pi_ua2 would be back and the count below would be
    // 1.
    Psql("update dbo.config_value set value = '37' where name = 'SCHEMA_VERSION'");
    Psql("drop procedure dbo.pi_ua2");
    EXPECT_FALSE(InstallSchema(error));
    EXPECT_NE(error.find(L"37"), std::wstring::npos) << Narrow(error);
    EXPECT_NE(error.find(L"39"), std::wstring::npos) << Narrow(error);
    EXPECT_EQ(Psql("select count(*) from pg_proc where proname = 'pi_ua2'"), "0\n");
    EXPECT_EQ(Info(Wide(schema)).currentVersion, 37u);
}

TEST_F(OnCluster, GetSchemaInfoWithAWrongPasswordIsAllZero)
{
    cluster.CreateLogin("tessick_admin", "right");
    // Filled with other values first, so the zeros below must have been written by the call
    // itself.
    dbinstaller::SchemaInfo info{true, 5, 39, true, true};
    std::wstring error;
    EXPECT_FALSE(GetSchemaInfo(1, server, Wide(schema), L"tessick_admin", Secret(L"wrong"), &info, error));
    EXPECT_FALSE(info.isExist);
    EXPECT_EQ(info.currentVersion, 0u);
    // For a missing schema this is still 39; here the failed call leaves 0.
    EXPECT_EQ(info.targetVersion, 0u);
    EXPECT_FALSE(info.canUpdate);
    EXPECT_FALSE(info.canReUse);
    EXPECT_NE(error.find(L"password"), std::wstring::npos) << Narrow(error);

    // Any login the server accepts passes the plain check; administrator
    // rights it does not have.
    EXPECT_TRUE(CheckConnection(1, server, Wide(schema), L"tessick_admin", Secret(L"right"), false, error));
    // Same login and password as in the call before; only the flag that asks for administrator
    // rights differs, so the refusal is about rights and not about the connection.
    EXPECT_FALSE(CheckConnection(1, server, Wide(schema), L"tessick_admin", Secret(L"right"), true, error));
    EXPECT_NE(error.find(L"tessick_admin"), std::wstring::npos) << Narrow(error);
    EXPECT_TRUE(CheckConnection(1, server, Wide(schema), admin, adminPassword, true, error)) << Narrow(error);
    // Roles belong to the whole cluster and outlive a single database. Left behind, this one would
    // stand in the way of creating the same login again.
    cluster.Psql("postgres", "drop role tessick_admin");
}

TEST_F(OnCluster, CreateZemUserMakesALoginThatRunsTheStores)
{
    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    std::wstring const user = L"zem_server";
    // Neither a user nor a login yet: accepted, to be made next.
    ASSERT_TRUE(CheckZemUser(1, server, Wide(schema), admin, adminPassword, user, Secret(L"pw-1"), error))
        << Narrow(error);
    ASSERT_TRUE(CreateZemUser(1, server, Wide(schema), admin, adminPassword, user, Secret(L"pw-1"), error))
        << Narrow(error);
    // Three results are checked: a user in this database that is not a role, a login in the
    // cluster, and that login's membership in VT7SERVER, which must be its only one.
    EXPECT_EQ(Psql("select name from sys.sysusers where name = 'zem_server' and issqlrole = 0"), "zem_server\n");
    EXPECT_EQ(cluster.Psql("postgres", "select r.rolname from pg_auth_members m join pg_roles r on r.oid = m.roleid "
                                       "join pg_roles u on u.oid = m.member where u.rolname = 'zem_server'"),
              "VT7SERVER\n");
    // The user logs in and calls a store procedure.
    int status = -1;
    // Logging in with the new password, calling the procedure and reading the table in one session
    // shows that the password was set and that the rights cover both.
    std::string const out =
        PsqlAs("zem_server", "pw-1",
               "call dbo.pi_client(null, 'class-1', 'type-1', 's-1-5-21-1', 'HOST-1', true); "
               "select mname from dbo.client",
               &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("HOST-1"), std::string::npos) << out;
    // A second run finds the user and only checks its connection.
    EXPECT_TRUE(CreateZemUser(1, server, Wide(schema), admin, adminPassword, user, Secret(L"pw-1"), error))
        << Narrow(error);
    // Before the login existed there was no password to compare with, and the check let the name
    // pass; now one that does not fit is refused.
    EXPECT_FALSE(CheckZemUser(1, server, Wide(schema), admin, adminPassword, user, Secret(L"pw-2"), error));
    cluster.Psql(schema, "drop owned by zem_server");
}

TEST_F(OnCluster, CheckZemUserRefusesUnfitNames)
{
    std::wstring error;
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    cluster.CreateLogin("tessick_other", "pw");
    // This login gets no user in the database: it is the existing login that is free to take, and
    // it has to be accepted below.
    cluster.CreateLogin("tessick_mapped", "pw");
    // A database user of another name for the login "tessick_other".
    Psql("select sys.sp_adduser('tessick_other', 'tessick_alias')");
    // A name to refuse and a text the message must hold. The last two are one mapping seen from
    // both ends: the login tessick_other is refused with its user tessick_alias named, and the
    // user name tessick_alias with the login it already belongs to.
    struct Case {
        std::wstring user;
        wchar_t const* expected;
    } const cases[] = {
        {L"POSTGRES", L"administrator"},
        {L"ALPHA\\server", L"Windows account"},
        {L"tessick_other", L"tessick_alias"},
        {L"tessick_alias", L"tessick_other"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.user));
        // Cleared so that the message of the case before cannot pass for this one.
        error.clear();
        EXPECT_FALSE(CheckZemUser(1, server, Wide(schema), admin, adminPassword, c.user, Secret(L"pw"), error));
        EXPECT_NE(error.find(c.expected), std::wstring::npos) << Narrow(error);
    }
    // The Windows account is refused also where there is no schema.
    EXPECT_FALSE(CheckZemUser(1, server, L"no_such_schema", admin, adminPassword, L"A\\b", Secret(L"pw"), error));
    EXPECT_TRUE(CheckZemUser(1, server, Wide(schema), admin, adminPassword, L"tessick_mapped", Secret(L"pw"), error))
        << Narrow(error);
    Psql("select sys.sp_dropuser('tessick_alias')");
    cluster.Psql("postgres", "drop role tessick_other");
    cluster.Psql("postgres", "drop role tessick_mapped");
}

TEST_F(OnCluster, QuotesAndBracketsInTheSchemaNameStayInsideIt)
{
    // The double quote ends a quoted name in PostgreSQL and the closing bracket ends a bracketed
    // one in SQL Server. Put into a statement without doubling, either would cut the name short
    // and leave the rest to be read as SQL.
    std::wstring const name = L"a\"b]c";
    std::wstring error;
    ASSERT_TRUE(Install(1, server, name, admin, adminPassword, scripts, L"", error)) << Narrow(error);
    EXPECT_EQ(Info(name).currentVersion, 39u);
    ASSERT_TRUE(UnInstall(1, server, name, admin, adminPassword, error)) << Narrow(error);
    EXPECT_FALSE(Info(name).isExist);
}

TEST_F(OnCluster, AnOldServerVersionIsRefused)
{
    cluster.CreateLogin("tessick_old", "pw");
    // The version is set on the role, so it holds for this login alone. PostgreSQL applies such a
    // setting when a session starts, so each check has to open a new connection to see it.
    cluster.Psql("postgres", "alter role tessick_old set velix.product_version = '9.00.1399.06'");
    std::wstring error;
    EXPECT_FALSE(CheckConnection(1, server, Wide(schema), L"tessick_old", Secret(L"pw"), false, error));
    EXPECT_NE(error.find(L"9.00.1399.06"), std::wstring::npos) << Narrow(error);
    // Accepted only when the parts are compared as numbers: as text, 10.50 would sort before 9.00
    // and the newer server would be refused.
    cluster.Psql("postgres", "alter role tessick_old set velix.product_version = '10.50.1600.1'");
    EXPECT_TRUE(CheckConnection(1, server, Wide(schema), L"tessick_old", Secret(L"pw"), false, error))
        << Narrow(error);
    cluster.Psql("postgres", "drop role tessick_old");
}

TEST_F(OnCluster, UpdateAtTheTargetDoesNothingAndMissingSchemaNamesTheCause)
{
    std::wstring error;
    EXPECT_FALSE(Update(1, server, Wide(schema), admin, adminPassword, scripts, L"", error));
    EXPECT_EQ(error.rfind(L"The database schema could not be updated. ", 0), 0u) << Narrow(error);
    EXPECT_NE(error.find(L"does not exist"), std::wstring::npos) << Narrow(error);
    ASSERT_TRUE(InstallSchema(error)) << Narrow(error);
    EXPECT_TRUE(Update(1, server, Wide(schema), admin, adminPassword, scripts, L"", error)) << Narrow(error);
    // A version no update starts from.
    Psql("update dbo.config_value set value = '29' where name = 'SCHEMA_VERSION'");
    // Updates for SQL Server start at 30, so at 29 the schema exists but has no way forward; it
    // can be neither updated nor reused.
    EXPECT_FALSE(Update(1, server, Wide(schema), admin, adminPassword, scripts, L"", error));
    EXPECT_NE(error.find(L"29"), std::wstring::npos) << Narrow(error);
    dbinstaller::SchemaInfo const info = Info(Wide(schema));
    EXPECT_FALSE(info.canUpdate);
    EXPECT_FALSE(info.canReUse);
}

TEST_F(OnCluster, ReinstallOfAVersionWithoutScriptFails)
{
    std::wstring error;
    EXPECT_FALSE(Reinstall(1, server, Wide(schema), admin, adminPassword, 33, scripts, L"", error));
    EXPECT_NE(error.find(L"33"), std::wstring::npos) << Narrow(error);
    ASSERT_TRUE(Reinstall(1, server, Wide(schema), admin, adminPassword, 39, scripts, L"", error)) << Narrow(error);
    Psql("insert into dbo.config_value (name, value) values ('GONE', 'x')");
    // A second Install keeps the stored rows; a second Reinstall starts over, so the GONE row must
    // vanish.
    ASSERT_TRUE(Reinstall(1, server, Wide(schema), admin, adminPassword, 39, scripts, L"", error)) << Narrow(error);
    EXPECT_EQ(Psql("select count(*) from dbo.config_value where name = 'GONE'"), "0\n");
}

// Types other than 0 and 1 load nothing and connect nowhere.
TEST(UnknownType, EveryExportFailsWithTheTypeNumber)
{
    // No server is to be reached here: an export that tried to connect before looking at the type
    // would return another message than the expected one.
    std::wstring const none = L"/nowhere";
    qe::SecureBuf<wchar_t> const pw;
    dbinstaller::SchemaInfo info{true, 1, 39, true, true};
    std::wstring const expected = L"Unknown database type: 2";
    std::wstring e[8];
    EXPECT_FALSE(Install(2, none, L"s", L"a", pw, L"", L"", e[0]));
    EXPECT_FALSE(Reinstall(2, none, L"s", L"a", pw, 32, L"", L"", e[1]));
    EXPECT_FALSE(UnInstall(2, none, L"s", L"a", pw, e[2]));
    EXPECT_FALSE(Update(2, none, L"s", L"a", pw, L"", L"", e[3]));
    EXPECT_FALSE(CheckConnection(2, none, L"s", L"a", pw, true, e[4]));
    EXPECT_FALSE(GetSchemaInfo(2, none, L"s", L"a", pw, &info, e[5]));
    EXPECT_FALSE(CheckZemUser(2, none, L"s", L"a", pw, L"u", pw, e[6]));
    EXPECT_FALSE(CreateZemUser(2, none, L"s", L"a", pw, L"u", pw, e[7]));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(e[i], expected) << i;
    EXPECT_EQ(info.targetVersion, 0u);
    std::wstring untouched = L"as it was";
    // Without the administrator flag an unknown type passes and the message is left alone, so a
    // true result here does not mean that a server answered.
    EXPECT_TRUE(CheckConnection(2, none, L"s", L"a", pw, false, untouched));
    EXPECT_EQ(untouched, L"as it was");
}

} // namespace
} // namespace tessick_test

namespace tessick_test {
namespace {

// As the credentials dialog binds it: the library by its file name, the
// exports by theirs.
TEST(LoadedByName, TheEightExportsAreBoundByName)
{
    HMODULE const library = LoadLibraryW(L"Tessick.dll");
    ASSERT_NE(library, nullptr);
    for (char const* name : {"Install", "Reinstall", "UnInstall", "Update", "CheckConnection", "GetSchemaInfo",
                             "CheckZemUser", "CreateZemUser"})
        EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    // GetProcAddress gives a pointer without the real signature. Taking the type from the
    // declaration keeps the cast in step with the header when parameters change; a mismatch would
    // compile and break only at the call.
    auto const check = reinterpret_cast<decltype(&::CheckConnection)>(GetProcAddress(library, "CheckConnection"));
    ASSERT_NE(check, nullptr);
    std::wstring error;
    // An unknown type needs no server, yet it takes a full call through the bound pointer and
    // brings a string back by reference.
    EXPECT_FALSE(check(7, L"/nowhere", L"s", L"a", qe::SecureBuf<wchar_t>(), true, error));
    EXPECT_EQ(error, L"Unknown database type: 7");
}

} // namespace
} // namespace tessick_test
