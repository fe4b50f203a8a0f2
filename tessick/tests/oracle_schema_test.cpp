// The exports and the schema object on Oracle: the Oracle provider over one
// database of the program's private cluster, which stands for the instance.
// The scripts are the tests' own (tests/sql/oracle); each notes its run in
// public.script_runs with the login that ran it.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "dbc/dbc.h"
#include "dbc/exceptions.h"
#include "dbc/fields.h"
#include "messages.h"
#include "module_trace.h"
#include "oracle_schema.h"
#include "provider_loader.h"
#include "platform/library_folder.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/module.h"
#include "qe/messages.h"
#include "tessick/owner_password.h"
#include "tessick/schema.h"
#include "tessick_test_support.h"

namespace tessick_test {
namespace {

// Names made through the provider unquoted are stored in upper case, so SQL sent straight through
// psql must spell them that way: "o_x" is looked up as "O_X". The cast to unsigned char is needed
// because toupper is undefined for negative values.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The installer's own texts, from its module's table.
template <class... Args>
std::wstring TessickText(unsigned id, Args const&... args)
{
    // The address of a function inside the installer's library picks that library's module, so an
    // expected text comes from the same table the exports use and not from the test program.
    return qe::FormatModuleMessage(qe::ModuleOfAddress(reinterpret_cast<void const*>(&dbinstaller::ModuleTrace)), id,
                                   {args...});
}

// The library's trace switched on into C:\traces\Tessick.log for the test.
class OracleTraced {
public:
    OracleTraced()
    {
        DWORD const mask = 0xFF, params = 1;
        // A registry string is stored as UTF-16, while wchar_t on the host may be wider, so the
        // path is converted to bytes first: the nine characters of the path take 18 bytes.
        std::vector<unsigned char> path = platform::ToUtf16LeBytes(L"C:\\traces");
        // These two bytes are the terminating null of the REG_SZ value, and the size passed below
        // counts them.
        path.insert(path.end(), {0, 0});
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"TracePath", REG_SZ, path.data(), static_cast<DWORD>(path.size()));
        // The path is a value of the common Trace key, while the two masks belong to the library's
        // own subkey beneath it.
        std::wstring const own = std::wstring(kKey) + L"\\Tessick";
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, own.c_str(), L"EnableMask", REG_DWORD, &mask, 4);
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, own.c_str(), L"ParamsMask", REG_DWORD, &params, 4);
        // Reload comes after all three values are written, so that the trace reads the complete
        // settings.
        dbinstaller::ModuleTrace().Reload();
    }
    ~OracleTraced()
    {
        // The parent of kKey is deleted, which takes the Trace key and its Tessick subkey along.
        // The Reload after it lets the trace see that the settings are gone, so later tests in the
        // same process do not inherit them.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtTrace");
        dbinstaller::ModuleTrace().Reload();
    }
    // A copy's destructor would delete the settings while the first object still relies on them.
    OracleTraced(OracleTraced const&) = delete;
    OracleTraced& operator=(OracleTraced const&) = delete;

    // Reads the whole log anew on each call, through the host path behind the Windows path. A log
    // that cannot be opened gives an empty string, so a search in it fails and no exception is
    // thrown.
    std::string Lines() const
    {
        std::ifstream in(platform::HostPathFromWindows(L"C:\\traces\\Tessick.log"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    static constexpr wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
};

// GoogleTest builds a new fixture for each test, so each has its own database, owner and server
// user. The members are initialised in the order of their declaration, and that order matters:
// address is built from cluster and instance, and admin from cluster. New members must come after
// those they read.
class OracleOnCluster : public ::testing::Test {
protected:
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    platform::ScopedMachineRoot root;
    std::string const instance = Name("i");
    // The provider takes unquoted names in upper case; the cluster's superuser
    // is lower case, so it is named in quotes.
    std::wstring const admin = L"\"" + Wide(cluster.Superuser()) + L"\"";
    qe::SecureBuf<wchar_t> const adminPassword{};
    // The form is host:port/service, with the cluster's socket folder as the host and the test's
    // database as the service.
    std::wstring const address = Wide(cluster.SocketFolder() + ":" + cluster.Port() + "/" + instance);
    std::wstring const scripts = ScriptsBelowRoot(TESSICK_ORACLE_TEST_SQL_DIR, L"C:\\OracleScripts");
    std::string const owner = Name("o");
    std::string const serverUser = Name("u");

    OracleOnCluster()
    {
        // A run that broke off may have left a database of the same name, and CREATE DATABASE
        // would fail on it.
        cluster.Psql("postgres", "DROP DATABASE IF EXISTS \"" + instance + "\" WITH (FORCE)");
        cluster.Psql("postgres", "CREATE DATABASE \"" + instance + "\"");
        // The exports have no parameter for the owner's password; they take it from this setting,
        // so it must be written before the first install.
        dbinstaller::WriteOwnerPassword(Secret(L"owner-secret"));
    }
    ~OracleOnCluster() override
    {
        // The database goes before the roles, because PostgreSQL refuses to drop a role that still
        // owns objects or holds privileges in it. FORCE ends sessions that are still connected.
        cluster.Psql("postgres", "DROP DATABASE IF EXISTS \"" + instance + "\" WITH (FORCE)");
        // Roles belong to the whole cluster and outlive the database, so they are dropped by name,
        // in the upper case in which they were made.
        for (std::string const& role : {Upper(owner), Upper(serverUser)})
            cluster.Psql("postgres", "DROP ROLE IF EXISTS \"" + role + "\"");
    }

    // Makes a lower-case name from the kind and the running test's name, with "_" for anything but
    // letters and digits. In the first test below, "i" gives "i_everyexportonthestandin". The kind
    // stands in front, so the names of one test differ even after the cut.
    static std::string Name(std::string const& kind)
    {
        std::string name = kind;
        if (auto const* info = ::testing::UnitTest::GetInstance()->current_test_info())
            name += std::string("_") + info->name();
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        // Fifty characters stay below PostgreSQL's limit of 63 bytes, beyond which it would cut
        // the name itself and lookups by the full name would miss. The longest test name here has
        // 50 letters, so with "o_" it loses its last two.
        return name.substr(0, 50);
    }

    std::string Psql(std::string const& sql) const { return cluster.Psql(instance, sql); }
    // Gives "OPEN" or "LOCKED" with psql's line end, or an empty string when there is no such
    // user. The view dba_users must exist already, so an administrator has to have connected
    // through the provider first.
    std::string AccountOf(std::string const& user) const
    {
        return Psql("select \"ACCOUNT_STATUS\" from dba_users where \"USERNAME\" = '" + Upper(user) + "'");
    }
    // One line for each script, in the order they ran, as "script login".
    std::string Runs() const { return Psql("select script || ' ' || run_by from public.script_runs order by n"); }

    // Installs version 32 explicitly, because the Install export aims at 39, for which no install
    // script exists. The leading 0 chooses Oracle.
    bool Reinstall32(std::wstring& error)
    {
        return Reinstall(0, address, Wide(owner), admin, adminPassword, 32, scripts, L"", error);
    }
};

// The install of version 39 makes the owner, its role and runs the DBA script,
// then finds no install script; 32 installs, a user is made for the server,
// and the schema goes again. Every export on the way, as the dialog and the
// setup call them.
TEST_F(OracleOnCluster, EveryExportOnTheStandIn)
{
    std::wstring error;
    // The fields start with values that the expectations below reject, so the test passes only if
    // the call overwrites them.
    dbinstaller::SchemaInfo info{true, 7, 7, true, true};
    ASSERT_TRUE(GetSchemaInfo(0, address, Wide(owner), admin, adminPassword, &info, error)) << Narrow(error);
    EXPECT_FALSE(info.isExist);
    EXPECT_EQ(info.currentVersion, 0u);
    EXPECT_EQ(info.targetVersion, 39u);
    EXPECT_FALSE(info.canUpdate);
    EXPECT_FALSE(info.canReUse);
    EXPECT_TRUE(CheckConnection(0, address, Wide(owner), admin, adminPassword, true, error)) << Narrow(error);

    EXPECT_FALSE(Install(0, address, Wide(owner), admin, adminPassword, scripts, L"", error));
    EXPECT_EQ(error, TessickText(dbinstaller::msg::InstallScriptMissing, 39u));
    EXPECT_EQ(Runs(), "dba_prep_30.sql " + cluster.Superuser() + "\n") << "the DBA script ran before the lookup";
    EXPECT_EQ(AccountOf(owner), "LOCKED\n") << "the owner is closed again";
    EXPECT_EQ(Psql("select \"DEFAULT_TABLESPACE\" || ' ' || \"TEMPORARY_TABLESPACE\" from dba_users where "
                   "\"USERNAME\" = '" + Upper(owner) + "'"),
              "USERS TEMP\n");
    EXPECT_EQ(Psql("select count(*) from dba_roles where \"ROLE\" = 'VT7SERVER'"), "1\n");

    // The failed install above left the locked owner and the server role behind, so this also
    // covers installing over them.
    ASSERT_TRUE(Reinstall32(error)) << Narrow(error);
    EXPECT_EQ(Psql("select value from \"" + Upper(owner) + "\".config_value where name = 'SCHEMA_VERSION'"), "32\n");
    EXPECT_EQ(Psql("select script || ' ' || run_by from public.script_runs where script = 'crebas.sql'"),
              "crebas.sql " + Upper(owner) + "\n")
        << "the install script runs as the owner";
    EXPECT_EQ(AccountOf(owner), "LOCKED\n");
    ASSERT_TRUE(GetSchemaInfo(0, address, Wide(owner), admin, adminPassword, &info, error)) << Narrow(error);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.currentVersion, 32u);
    EXPECT_FALSE(info.canUpdate) << "no Oracle step leads to 39";
    EXPECT_FALSE(info.canReUse);
    // The message takes the target first and then the version found: 39 cannot be reached from 32.
    EXPECT_FALSE(Update(0, address, Wide(owner), admin, adminPassword, scripts, L"", error));
    EXPECT_EQ(error, TessickText(dbinstaller::msg::GraphPath, 39u, 32u));

    // The server's user: unknown at first, then made, then checked.
    std::wstring const user = Wide(serverUser);
    // A name that no user has yet passes the check, so success here does not mean that the user
    // exists.
    EXPECT_TRUE(CheckZemUser(0, address, Wide(owner), admin, adminPassword, user, Secret(L"srv-pw"), error))
        << Narrow(error);
    ASSERT_TRUE(CreateZemUser(0, address, Wide(owner), admin, adminPassword, user, Secret(L"srv-pw"), error))
        << Narrow(error);
    EXPECT_TRUE(CheckZemUser(0, address, Wide(owner), admin, adminPassword, user, Secret(L"srv-pw"), error))
        << Narrow(error);
    // For a user that exists the check depends on the password, and the server's own login error
    // reaches the caller.
    EXPECT_FALSE(CheckZemUser(0, address, Wide(owner), admin, adminPassword, user, Secret(L"wrong"), error));
    EXPECT_NE(error.find(L"password authentication failed"), std::wstring::npos) << Narrow(error);
    // Lists the roles granted directly to the server's user. The names are sorted inside
    // string_agg, as their order would otherwise be undefined.
    EXPECT_EQ(Psql("select string_agg(b.rolname, ',' order by b.rolname) from pg_auth_members m join pg_roles b on "
                   "b.oid = m.roleid join pg_roles u on u.oid = m.member where u.rolname = '" + Upper(serverUser) + "'"),
              "CONNECT,VT7SERVER\n");
    int status = -1;
    // This read goes through psql under the server user's own login, so it proves what that login
    // may do without the provider or the administrator. Error output is joined to the result, so a
    // failure shows its cause.
    std::string const read =
        Shell("PGPASSWORD='srv-pw' psql -X -q -A -t -v ON_ERROR_STOP=1 -h '" + cluster.SocketFolder() + "' -p " +
                  cluster.Port() + " -U '" + Upper(serverUser) + "' -d '" + instance + "' -c 'select value from \"" +
                  Upper(owner) + "\".config_value' 2>&1",
              &status);
    EXPECT_EQ(status, 0) << read;
    EXPECT_EQ(read, "32\n") << "the server role reads the owner's table";

    // UnInstall removes the owner, its schema and the server role. The server's user is not
    // checked here; the fixture's destructor drops that role.
    ASSERT_TRUE(UnInstall(0, address, Wide(owner), admin, adminPassword, error)) << Narrow(error);
    EXPECT_EQ(AccountOf(owner), "");
    EXPECT_EQ(Psql("select count(*) from dba_roles where \"ROLE\" = 'VT7SERVER'"), "0\n");
    EXPECT_EQ(Psql("select count(*) from pg_namespace where nspname = '" + Upper(owner) + "'"), "0\n");
    ASSERT_TRUE(GetSchemaInfo(0, address, Wide(owner), admin, adminPassword, &info, error)) << Narrow(error);
    EXPECT_FALSE(info.isExist);
    // Nothing is left to drop: the provider says so.
    EXPECT_FALSE(UnInstall(0, address, Wide(owner), admin, adminPassword, error));
    EXPECT_NE(error.find(L"does not exist"), std::wstring::npos) << Narrow(error);
}

// An address of the SQL Server form is refused before the provider is loaded,
// whatever the export.
TEST_F(OracleOnCluster, ABackslashAddressIsRefusedBeforeAnyLoad)
{
    std::string const library = platform::LibraryFolder() + "/" + platform::HostLibraryFileName(L"Tarvish.dll");
    // RTLD_NOLOAD loads nothing and gives a handle only if the library is already in the process.
    // An earlier test may have loaded it, so the state before the calls has to be known.
    bool const loadedBefore = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr;
    std::wstring const expected = TessickText(dbinstaller::msg::AddressHasBackslash, std::wstring(L"\\"));
    std::wstring const bad = L"host\\instance";
    std::wstring error;
    dbinstaller::SchemaInfo info{true, 1, 39, true, true};
    struct Case {
        char const* name;
        bool done;
    };
    // The calls run here, in the order written, while the array is initialised; the loop below
    // only looks at the stored results.
    Case const cases[] = {
        {"Install", Install(0, bad, Wide(owner), admin, adminPassword, scripts, L"", error)},
        {"GetSchemaInfo", GetSchemaInfo(0, bad, Wide(owner), admin, adminPassword, &info, error)},
        {"CheckConnection", CheckConnection(0, bad, Wide(owner), admin, adminPassword, false, error)},
        {"UnInstall", UnInstall(0, bad, Wide(owner), admin, adminPassword, error)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.done);
        EXPECT_EQ(error, expected);
    }
    // The field began as 39, so a refused GetSchemaInfo still resets the caller's structure.
    EXPECT_EQ(info.targetVersion, 0u);
    void* const loadedAfter = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // This can fail only if the library was absent before and present afterwards; if it was loaded
    // already, the check says nothing.
    EXPECT_TRUE(loadedBefore || !loadedAfter) << "the provider was loaded for a refused address";
}

// From 29 to 32: the step 29->30 runs its owner's script before the DBA's;
// the owner is open while the object lives and closed by its release.
TEST_F(OracleOnCluster, AnUpdateOpensTheOwnerAndItsReleaseClosesIt)
{
    std::wstring error;
    ASSERT_TRUE(Reinstall32(error)) << Narrow(error);
    // Only the recorded version goes back to 29, while the objects stay as installed. The emptied
    // run list then shows the update's scripts alone.
    Psql("update \"" + Upper(owner) + "\".config_value set value = '29'; truncate public.script_runs");
    OracleTraced const traced;
    {
        // The schema class is used directly because the target must be 32, while the Update export
        // aims at 39. The tables are declared before the schema and so outlive it.
        dbinstaller::CInstallTable install;
        dbinstaller::CUpdateTable update;
        dbinstaller::FillOracleTables(install, update);
        SmartPtr<dbinstaller::IDbSchema> const schema(new dbinstaller::COracleSchema(
            dbinstaller::ModuleTrace(), install, L"dba_prep_30.sql", update, address, Wide(owner),
            Secret(L"owner-secret"), L"VT7SERVER", admin, adminPassword));
        EXPECT_EQ(schema->GetSchemaVersion(), 29u);
        schema->UpdateDatabase(32, scripts, L"");
        EXPECT_EQ(schema->GetSchemaVersion(), 32u);
        EXPECT_EQ(AccountOf(owner), "OPEN\n");
    }
    EXPECT_EQ(AccountOf(owner), "LOCKED\n");
    std::string const o = Upper(owner), a = cluster.Superuser();
    // The path 29, 30, 31, 32 has three steps but four scripts, since the step to 30 has one for
    // the owner and one for the administrator. The login after each name shows who ran it.
    EXPECT_EQ(Runs(), "update_29_30.sql " + o + "\ndba_prep_30.sql " + a + "\nupdate_30_31.sql " + o +
                          "\nupdate_31_32.sql " + o + "\n");
    std::string const lines = traced.Lines();
    std::string const owners = "DbUpdate  29 -> 30(2): update_29_30.sql(Add 'GETXEUTILIZATION' function";
    std::string const dbas = "DbUpdate (DBA) 29 -> 30(1): dba_prep_30.sql(Set VT7_SERVER_SCHEMA privileges)";
    EXPECT_NE(lines.find(owners), std::string::npos) << lines;
    EXPECT_NE(lines.find(dbas), std::string::npos) << lines;
    // The positions in the log are compared because finding both lines would not prove which
    // script came first.
    EXPECT_LT(lines.find(owners), lines.find(dbas)) << lines;

    // The export's target has no path from 32: nothing runs, nothing opens.
    Psql("truncate public.script_runs");
    // The run list was emptied just before, so its emptiness afterwards shows that the missing
    // path is found before any script starts.
    EXPECT_FALSE(Update(0, address, Wide(owner), admin, adminPassword, scripts, L"", error));
    EXPECT_EQ(error, TessickText(dbinstaller::msg::GraphPath, 39u, 32u));
    EXPECT_EQ(Runs(), "");
    EXPECT_EQ(AccountOf(owner), "LOCKED\n");
}

// An installer that died with the owner open: the next schema object, even
// one that only reads, closes it. A wrong owner password fails every script
// with the server's login error; none at all is refused before the owner is made.
TEST_F(OracleOnCluster, TheOwnerLeftOpenIsClosedAndItsPasswordIsTheSetting)
{
    std::wstring error;
    ASSERT_TRUE(Reinstall32(error)) << Narrow(error);
    // The LOGIN attribute is what the ACCOUNT_STATUS column reflects, so setting it by hand leaves
    // the owner as an interrupted installer would.
    Psql("alter role \"" + Upper(owner) + "\" login");
    ASSERT_EQ(AccountOf(owner), "OPEN\n");
    dbinstaller::SchemaInfo info{};
    ASSERT_TRUE(GetSchemaInfo(0, address, Wide(owner), admin, adminPassword, &info, error)) << Narrow(error);
    EXPECT_EQ(info.currentVersion, 32u);
    EXPECT_EQ(AccountOf(owner), "LOCKED\n");

    // Installed again over the closed owner, whose password is not the setting.
    dbinstaller::WriteOwnerPassword(Secret(L"not-the-owners"));
    {
        dbinstaller::CInstallTable install;
        dbinstaller::CUpdateTable update;
        dbinstaller::FillOracleTables(install, update);
        SmartPtr<dbinstaller::IDbSchema> const schema(new dbinstaller::COracleSchema(
            dbinstaller::ModuleTrace(), install, L"dba_prep_30.sql", update, address, Wide(owner),
            dbinstaller::ReadOwnerPassword(), L"VT7SERVER", admin, adminPassword));
        try {
            // The owner already exists with its first password, and the install opens it without
            // changing that password. Logging in as the owner with the new setting therefore
            // fails.
            schema->InstallDatabase(scripts, L"", 32);
            ADD_FAILURE() << "the owner logged in with another password";
        } catch (EGeneric const& e) {
            EXPECT_NE(e.get_value("Description").as_wstring().find(L"password authentication failed"),
                      std::wstring::npos)
                << e.what();
        }
        // The exception alone does not lock the owner; the release of the schema object at the end
        // of this block does. Whoever holds the object after a failure must let it go.
        EXPECT_EQ(AccountOf(owner), "OPEN\n");
    }
    EXPECT_EQ(AccountOf(owner), "LOCKED\n") << "closed again after the failure";

    // The owner has to be gone first, so that the next install would have to make it. The removal
    // succeeds while the setting still holds the wrong password, so it does not depend on logging
    // in as the owner.
    ASSERT_TRUE(UnInstall(0, address, Wide(owner), admin, adminPassword, error)) << Narrow(error);
    dbinstaller::WriteOwnerPassword(qe::SecureBuf<wchar_t>());
    EXPECT_FALSE(Reinstall32(error));
    EXPECT_EQ(error, TessickText(dbinstaller::msg::OwnerPasswordMissing, Wide(owner)));
    EXPECT_EQ(AccountOf(owner), "") << "no owner without a password";
}

// The administrator check: a login that may not make users and roles.
TEST_F(OracleOnCluster, AdminRightsAreTheRightToMakeUsersAndRoles)
{
    std::string const login = Upper(Name("a"));
    // The new login can connect but has no CREATEROLE right, which is the only thing changed later
    // in this test.
    cluster.CreateLogin(login, "dba-pw");
    std::wstring error;
    // The instance's dictionary is made by a first administrator.
    ASSERT_TRUE(CheckConnection(0, address, Wide(owner), admin, adminPassword, true, error)) << Narrow(error);
    // With false as the last flag only the connection is tested, so a login without rights passes;
    // the same login fails below with true.
    EXPECT_TRUE(CheckConnection(0, address, Wide(Name("a")), Wide(login), Secret(L"dba-pw"), false, error))
        << Narrow(error);
    EXPECT_FALSE(CheckConnection(0, address, Wide(owner), Wide(login), Secret(L"dba-pw"), true, error));
    EXPECT_EQ(error, TessickText(dbinstaller::msg::NoAdminRights, Wide(login)));
    // Login and password stay the same, so the changed answer comes from this right alone.
    cluster.Psql("postgres", "alter role \"" + login + "\" createrole");
    EXPECT_TRUE(CheckConnection(0, address, Wide(owner), Wide(login), Secret(L"dba-pw"), true, error))
        << Narrow(error);
    // The fixture's destructor drops only the owner and the server's user, so this role has to be
    // removed here.
    cluster.Psql("postgres", "drop role \"" + login + "\"");
}


// An owner name with a double quote, a bracket and a marker stays one name
// in every statement: made, read, and removed.
TEST_F(OracleOnCluster, AnOwnerNameWithQuotesStaysOneName)
{
    std::wstring const odd = L"o\"dd]:1";
    std::wstring error;
    ASSERT_TRUE(Reinstall(0, address, odd, admin, adminPassword, 32, scripts, L"", error)) << Narrow(error);
    // Inside a single-quoted literal the double quote stands as it is; it would need doubling only
    // in a quoted identifier. The name is in upper case as for any other owner.
    EXPECT_EQ(Psql("select \"ACCOUNT_STATUS\" from dba_users where \"USERNAME\" = 'O\"DD]:1'"), "LOCKED\n");
    dbinstaller::SchemaInfo info{};
    ASSERT_TRUE(GetSchemaInfo(0, address, odd, admin, adminPassword, &info, error)) << Narrow(error);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.currentVersion, 32u);
    ASSERT_TRUE(UnInstall(0, address, odd, admin, adminPassword, error)) << Narrow(error);
    EXPECT_EQ(cluster.Psql("postgres", "select count(*) from pg_roles where rolname = 'O\"DD]:1'"), "0\n");
}

// The provider's commands over the instance: parameters and columns of each
// kind it carries, markers renumbered outside quotes and comments only, and
// its failures named as the contract names them.
TEST_F(OracleOnCluster, TheProviderCarriesValuesAndNamesItsFailures)
{
    // The creator is declared before the connection and is therefore released after it.
    SmartPtr<dbc::CDbConnectionCreator> const creator(Dorvel::LoadOracleConnectionCreator());
    SmartPtr<dbc::CDbConnection> const connection(creator->CreateConnection());
    connection->ConnectForInstall(address, admin, adminPassword, L"");
    EXPECT_EQ(connection->GetServerType(), dbc::ServerTypeOracle);
    // Each call makes a new command on the shared connection. Used as a temporary, as in the next
    // line, the command lives until the end of that statement.
    auto command = [&](wchar_t const* text) { return SmartPtr<dbc::CDbCommand>(connection->CreateCommand(_bstr_t(text))); };
    command(L"create table public.t (id integer primary key, name text, big bigint, flag boolean, n integer)")->Execute();

    dbc::CDbFieldInteger<0> id{7};
    // The value contains quotes, a comment sign and markers. It must come back unchanged, which
    // shows that bound text is never read as part of the statement.
    dbc::CDbFieldString<0> name{_bstr_t(L"Zo\u00eb ':1' -- :2")};
    dbc::CDbFieldLongInteger<0> big{1LL << 40};
    // 1 << 40 does not fit in 32 bits, so a value cut short on the way would be noticed.
    dbc::CDbFieldBoolean<0> flag{true};
    // The template argument 1 makes a field that can hold NULL, and 0 one that cannot. Left
    // without a value, this field is NULL and is stored as such.
    dbc::CDbFieldInteger<1> none;
    {
        SmartPtr<dbc::CDbCommand> const insert = command(L"insert into public.t values (:1, :2, :3, :4, :5)");
        // The order of the calls assigns the markers: the first field bound goes to :1, the fifth
        // to :5.
        insert->BindParameter(id, 1);
        insert->BindParameter(name, 1);
        insert->BindParameter(big, 1);
        insert->BindParameter(flag, 1);
        insert->BindParameter(none, 1);
        EXPECT_EQ(insert->Execute(), 1u);
    }
    {
        // Only the last :1 is a parameter; the others stand in a literal, a block comment and a
        // line comment, so one bound value is enough. The line break ends the line comment,
        // without which the FROM clause would belong to it.
        SmartPtr<dbc::CDbCommand> const select =
            command(L"select id, name, big, flag, n, ':1' /* :2 */ -- :3\n from public.t where id = :1");
        dbc::CDbFieldInteger<0> key{7};
        dbc::CDbFieldInteger<0> gotId;
        dbc::CDbFieldString<0> gotName;
        dbc::CDbFieldLongInteger<0> gotBig;
        dbc::CDbFieldBoolean<0> gotFlag;
        // The field starts as 5, so IsNull can only be true if Fetch wrote the NULL into it.
        dbc::CDbFieldInteger<1> gotNone{5};
        dbc::CDbFieldString<0> quoted;
        select->BindParameter(key, 1);
        // Columns are bound in the order of the select list, the literal being the sixth.
        select->BindColumn(gotId, _bstr_t());
        select->BindColumn(gotName, _bstr_t());
        select->BindColumn(gotBig, _bstr_t());
        select->BindColumn(gotFlag, _bstr_t());
        select->BindColumn(gotNone, _bstr_t());
        select->BindColumn(quoted, _bstr_t());
        select->Execute();
        ASSERT_TRUE(select->Fetch());
        EXPECT_EQ(gotId.GetValue(), 7);
        EXPECT_EQ(gotName.GetValue().wstr(), L"Zo\u00eb ':1' -- :2");
        EXPECT_EQ(gotBig.GetValue(), 1LL << 40);
        EXPECT_TRUE(gotFlag.GetValue());
        EXPECT_TRUE(gotNone.IsNull());
        EXPECT_EQ(quoted.GetValue().wstr(), L":1");
        // Column numbers start at 1, and a column can be read this way even when a field is bound
        // to it.
        EXPECT_EQ(select->GetColumnAsInteger(1), 7);
        EXPECT_EQ(select->GetColumnText(2).wstr(), L"Zo\u00eb ':1' -- :2");
        // The id is the primary key, so there is one row, and false marks the end of the result.
        EXPECT_FALSE(select->Fetch());
    }

    // Runs a step and returns the library's error number as text, or "none" if nothing was thrown,
    // so a missing error fails the comparison. Exceptions of other types pass through and fail the
    // test.
    auto libraryError = [](auto&& step) {
        try {
            step();
        } catch (dbc::CDbLibraryException const& e) {
            return e.get_value("DbLibError").as_wstring();
        }
        return std::wstring(L"none");
    };
    {
        // The only row holds NULL in n. Binding and executing succeed, and the error comes when
        // Fetch has to store the value.
        SmartPtr<dbc::CDbCommand> const select = command(L"select n from public.t");
        dbc::CDbFieldInteger<0> n;
        select->BindColumn(n, _bstr_t());
        select->Execute();
        EXPECT_EQ(libraryError([&] { select->Fetch(); }), L"13") << "a NULL into a field that holds none";
        dbc::CDbFieldInteger<0> out;
        // Here and for the date field below the error comes from the bind call itself, before
        // anything is executed.
        EXPECT_EQ(libraryError([&] { select->BindParameter(out, 3); }), L"10");
        dbc::CDbFieldDateTime<1> when;
        EXPECT_EQ(libraryError([&] { select->BindColumn(when, _bstr_t()); }), L"15");
    }

    // A step that must fail, the error number expected from it and a piece of its description. The
    // steps capture locals by reference and run only in the loop, so those locals must live until
    // it ends.
    struct Failure {
        char const* name;
        std::function<void()> step;
        int dbError;
        wchar_t const* description;
    };
    Failure const failures[] = {
        {"duplicate key",
         [&] {
             // The field id still holds 7, the key of the row inserted above.
             SmartPtr<dbc::CDbCommand> const again = command(L"insert into public.t (id) values (:1)");
             again->BindParameter(id, 1);
             again->Execute();
         },
         static_cast<int>(dbc::DbError::DuplicateKey), L"duplicate key"},
        {"unknown login",
         [&] {
             SmartPtr<dbc::CDbConnection> const other(creator->CreateConnection());
             // The name is given unquoted in lower case, and the description carries it in upper
             // case, as the provider passed it on.
             other->Connect(address, L"nobody_here", Secret(L"x"), L"");
         },
         static_cast<int>(dbc::DbError::LoginFailed), L"NOBODY_HERE"},
        {"no service in the address",
         [&] {
             SmartPtr<dbc::CDbConnection> const other(creator->CreateConnection());
             // The address has a host and a port but no "/service", and the description names the
             // form that is expected.
             other->Connect(L"dbhost:1521", admin, adminPassword, L"");
         },
         static_cast<int>(dbc::DbError::ServerNotReachable), L"host[:port]/service"},
    };
    for (Failure const& f : failures) {
        SCOPED_TRACE(f.name);
        try {
            f.step();
            ADD_FAILURE() << "no failure";
        } catch (dbc::CDbNativeException const& e) {
            // These failures carry their number in "DbError", unlike the library's own errors
            // above, which use "DbLibError".
            EXPECT_EQ(e.get_value("DbError").as_wstring(), std::to_wstring(f.dbError)) << e.what();
            EXPECT_NE(e.get_value("Description").as_wstring().find(f.description), std::wstring::npos) << e.what();
        }
    }
}

} // namespace
} // namespace tessick_test
