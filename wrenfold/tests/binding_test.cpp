// The installer bound by name: a missing library, a library that lacks an
// export, and the real installer against the program's private PostgreSQL
// cluster, driven through the dialog as a user would.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "platform/host_path.h"
#include "platform/library_folder.h"
#include "platform/module.h"
#include "qe/messages.h"
#include "recording_surface.h"
#include "tessick/exports.h"
#include "saffen/settings.h"
#include "testsupport/pg_cluster.h"
#include "vtbase/dll.h"
#include "vtbase/vt_error.h"
#include "wrenfold/config.h"
#include "wrenfold/control_ids.h"
#include "wrenfold/db.h"
#include "wrenfold/dialog_logic.h"
#include "wrenfold/messages.h"
#include "wrenfold_test_support.h"

using namespace wrenfold;
using namespace wrenfold_test;

namespace {

constexpr wchar_t kBindingConfig[] = L"C:\\Srv\\ServerConfig.xml";

// Widens byte by byte, so it suits ASCII text such as the cluster's socket path and role name.
std::wstring WideOf(std::string const& s) { return std::wstring(s.begin(), s.end()); }

// The library folder for the object's life.
class ScopedLibraryFolder {
public:
    // The folder is a process-wide setting, so two of these objects must not overlap: the first to
    // end would reset the folder for both.
    explicit ScopedLibraryFolder(std::string const& folder) { platform::SetLibraryFolder(folder); }
    ~ScopedLibraryFolder() { platform::SetLibraryFolder(""); }
    ScopedLibraryFolder(ScopedLibraryFolder const&) = delete;
    ScopedLibraryFolder& operator=(ScopedLibraryFolder const&) = delete;
};

// Brings the dialog to the state after a user has opened a configuration file: initialised, with
// the file chosen through Browse. Tests then type credentials and press Save or Create, and read
// the outcome from the surface's recorded boxes.
class BindingTest : public MachineTest {
protected:
    BindingTest()
    {
        SetInstallDir(L"C:\\Srv\\");
        // The file names a data source but no user, so a user name found in it later must come
        // from Save.
        WriteFile(kBindingConfig, "<ServerConfiguration><Properties><DB dataSource=\"db1\"/></Properties>"
                                  "</ServerConfiguration>");
        surface.events = &dialog;
        dialog.OnInitDialog();
        // Browse takes the chosen path from this queue, so the path has to be there before the
        // click.
        surface.files.push_back(std::wstring(kBindingConfig));
        dialog.OnBnClickedBrowse();
    }

    // Fills all seven fields. The password goes into the confirmation field too, so a test that
    // changes it later must type both again.
    void TypeCredentials(std::wstring const& dataSource, std::wstring const& schema, std::wstring const& user,
                         std::wstring const& password, std::wstring const& admin, std::wstring const& adminPassword)
    {
        surface.Type(IDC_EDIT_DATA_SOURCE, dataSource);
        surface.Type(IDC_EDIT_SCHEMA, schema);
        surface.Type(IDC_EDIT_USER, user);
        surface.Type(IDC_EDIT_PASSWORD, password);
        surface.Type(IDC_EDIT_CONFIRM, password);
        surface.Type(IDC_EDIT_ADMIN_LOGIN, admin);
        surface.Type(IDC_EDIT_ADMIN_PASSWORD, adminPassword);
    }

    // Declared before the dialog, which takes a reference to it on construction; the reverse order
    // would hand over an object not yet built and destroy it too early.
    RecordingSurface surface;
    CWrenfoldDlg dialog{surface};
};

// Runs the action and returns the code of the CVtError it raises, or 0 if it ends normally. The
// function name is written only when an error was caught; an exception of another type passes
// through to the test.
DWORD CodeOf(std::function<void()> const& action, std::wstring* function = nullptr)
{
    try {
        action();
    } catch (VtBase::CVtError const& e) {
        if (function)
            *function = e.Value(L"Function");
        return e.Code();
    }
    return 0;
}

} // namespace

// The constructor of CDb already loads the library, so with none in the folder both buttons fail
// at that point. The direct construction below shows the bare error; the dialog must turn the same
// error into a box.
TEST_F(BindingTest, AMissingLibraryStopsSaveAndCreateBeforeAnyDatabaseWork)
{
    ScopedLibraryFolder const none(root.Path());
    std::wstring function;
    EXPECT_EQ(CodeOf([] { change::CDb(L"s", L"n", L"", L"u", Secret(L"p")); }, &function), 0xE6000002u);
    EXPECT_EQ(function, L"VtBase::CDll::Load");

    // Taken after the fixture's Browse, so the comparison at the end covers just the two clicks.
    std::string const before = ReadFile(kBindingConfig);
    TypeCredentials(L"db1", L"S1", L"u", L"p", L"sa", L"a");
    // Shows that the dialog accepts the input, so the failure that follows comes from the library
    // and not from a missing field.
    ASSERT_TRUE(dialog.CanCreate());
    dialog.OnBnClickedSave();
    dialog.OnBnClickedCreate();
    ASSERT_EQ(surface.boxes.size(), 2u);
    // One box comes from Save and one from Create. The expected text is taken from a freshly
    // raised error, so the test holds no copy of the wording.
    for (ShownBox const& box : surface.boxes) {
        EXPECT_EQ(box.style, MB_OK | MB_ICONERROR);
        try {
            change::CDb(L"s", L"n", L"", L"u", Secret(L"p"));
        } catch (VtBase::CVtError const& e) {
            EXPECT_EQ(box.text, e.Description());
        }
    }
    EXPECT_EQ(ReadFile(kBindingConfig), before);
}

// The fake library has the exports for checking, querying and installing but not CreateZemUser.
// Exports are therefore looked up when a step calls them: Save, which doesn't need the absent one,
// must succeed, and Create must fail late.
TEST_F(BindingTest, AMissingExportFailsOnlyTheStepThatNeedsIt)
{
    ScopedLibraryFolder const fake(WRENFOLD_TEST_INSTALLER_DIR);
    std::string const log = root.Path() + "/calls.log";
    ::setenv("WRENFOLD_FAKE_LOG", log.c_str(), 1);

    std::wstring function;
    // The first four steps have to pass for the fifth to be reached; the code and function name
    // then show that the export lookup failed, not the load.
    EXPECT_EQ(CodeOf(
                  [] {
                      change::CDb db(L"s", L"n", L"", L"u", Secret(L"p"));
                      EXPECT_TRUE(db.CheckConnection().ok);
                      EXPECT_FALSE(db.GetSchemaInfo().isExist);
                      db.Install();
                      db.CreateZemUser(L"user", Secret(L"pw"));
                  },
                  &function),
              0xE6000003u);
    EXPECT_EQ(function, L"VtBase::CDll::GetFuncAddress");
    // The direct calls above were logged as well. Removing the file leaves the log with the
    // dialog's calls alone, which the last check compares as a whole.
    std::filesystem::remove(log);

    TypeCredentials(L"db1", L"S1", L"u", L"p", L"sa", L"a");
    dialog.OnBnClickedSave();
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, LoadResourceString(msg::SaveDone));
    EXPECT_EQ(change::CConfig(kBindingConfig).GetUserName(), L"u");
    EXPECT_EQ(GetModuleHandleW(change::CDb::kLibraryName), nullptr) << "freed when the handler ends";

    // Create adds three lines to the log: CheckConnection, GetSchemaInfo and Install. With the
    // single CheckConnection from Save before them, that makes the four lines expected at the end.
    dialog.OnBnClickedCreate();
    ASSERT_EQ(surface.boxes.size(), 2u);
    EXPECT_EQ(surface.boxes[1].style, MB_OK | MB_ICONERROR);
    // The error's description names what is missing where.
    EXPECT_NE(surface.boxes[1].text.find(L"CreateZemUser"), std::wstring::npos) << Narrow(surface.boxes[1].text);
    EXPECT_NE(surface.boxes[1].text.find(L"Tessick.dll"), std::wstring::npos) << Narrow(surface.boxes[1].text);
    // The library must be freed on the error path too, not just after the successful Save.
    EXPECT_EQ(GetModuleHandleW(change::CDb::kLibraryName), nullptr);
    ::unsetenv("WRENFOLD_FAKE_LOG");
    // Every call for SQL Server; the schema was installed before the user
    // step found no export.
    EXPECT_EQ(ReadHostFile(log), "CheckConnection 1\nCheckConnection 1\nGetSchemaInfo 1\nInstall 1\n");
}

// Through the dialog against a real server: Create on an empty cluster
// installs the schema and makes the server's login, Save stores credentials
// the server reads and that log in, and a second Create finds the schema at
// its version.
TEST_F(BindingTest, CreateAndSaveAgainstPostgreSql)
{
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    // Create takes its SQL from DbScripts under the install directory, which the fixture set to
    // C:\Srv\. The real scripts are copied there, at the host path that stands for the Windows
    // one.
    std::filesystem::path const scripts = platform::HostPathFromWindows(L"C:\\Srv\\DbScripts");
    std::filesystem::create_directories(scripts);
    for (auto const& entry : std::filesystem::directory_iterator(WRENFOLD_SQL_DIR))
        std::filesystem::copy_file(entry.path(), scripts / entry.path().filename());

    // The socket folder serves as the data source, so the test needs no network port.
    std::wstring const server = WideOf(cluster.SocketFolder());
    TypeCredentials(server, L"wf_schema", L"wf_server", L"Pw-1 ok", WideOf(cluster.Superuser()), L"unused");
    ASSERT_TRUE(dialog.CanCreate());
    dialog.OnBnClickedCreate();
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, LoadResourceString(msg::CreateInstalled));
    EXPECT_EQ(surface.boxes[0].style, MB_OK | MB_ICONINFORMATION);
    // Queried in the database itself, past the program's own code. Psql returns whole lines, hence
    // the line break in the expected text.
    EXPECT_EQ(cluster.Psql("wf_schema", "select value from dbo.config_value where name = 'SCHEMA_VERSION'"), "39\n");
    EXPECT_EQ(cluster.Psql("wf_schema", "select name from sys.sysusers where name = 'wf_server' and issqlrole = 0"),
              "wf_server\n");
    // Lists the roles the login belongs to. As the whole output is compared, membership in a
    // further role would fail the test as well.
    EXPECT_EQ(cluster.Psql("postgres", "select r.rolname from pg_auth_members m join pg_roles r on r.oid = m.roleid "
                                       "join pg_roles u on u.oid = m.member where u.rolname = 'wf_server'"),
              "VT7SERVER\n");

    // The server's own login passes the check; nothing is asked.
    surface.Type(IDC_EDIT_PASSWORD, L"Pw-1 ok");
    surface.Type(IDC_EDIT_CONFIRM, L"Pw-1 ok");
    dialog.OnBnClickedSave();
    // One more box than before: Save reported success without first asking whether to save anyway.
    ASSERT_EQ(surface.boxes.size(), 2u);
    EXPECT_EQ(surface.boxes[1].text, LoadResourceString(msg::SaveDone));
    xml::pdocument document;
    ASSERT_TRUE(document.load_xml("C:\\Srv\\ServerConfig.xml"));
    // The file is read with the server's own settings class rather than CConfig, so a format that
    // only the dialog understands would show up here.
    Halcyra::setting::CDBSetting setting;
    setting.ReadSetting(document);
    EXPECT_EQ(setting.GetUserNameW(), L"wf_server");
    EXPECT_EQ(Plain(setting.GetUserPassword()), L"Pw-1 ok");
    EXPECT_EQ(setting.GetDataSource(), server);
    EXPECT_EQ(setting.GetSchemaName(), L"wf_schema");

    // A wrong password fails the check: Cancel saves nothing.
    std::string const saved = ReadFile(kBindingConfig);
    surface.Type(IDC_EDIT_PASSWORD, L"wrong");
    surface.Type(IDC_EDIT_CONFIRM, L"wrong");
    // Queued before the click, as the question is answered while the handler runs.
    surface.answers = {IDCANCEL};
    dialog.OnBnClickedSave();
    ASSERT_EQ(surface.boxes.size(), 3u);
    EXPECT_EQ(surface.boxes[2].text, FormatResourceMessage(msg::AskSaveAnyway, server, L"wf_server"));
    EXPECT_EQ(ReadFile(kBindingConfig), saved);

    // Once more: the schema is at its version, only the user step runs.
    surface.Type(IDC_EDIT_PASSWORD, L"Pw-1 ok");
    surface.Type(IDC_EDIT_CONFIRM, L"Pw-1 ok");
    surface.Type(IDC_EDIT_ADMIN_PASSWORD, L"unused");
    dialog.OnBnClickedCreate();
    ASSERT_EQ(surface.boxes.size(), 4u);
    EXPECT_EQ(surface.boxes[3].text, LoadResourceString(msg::CreateUserOnly));
    EXPECT_EQ(surface.boxes[3].style, MB_OK | MB_ICONINFORMATION);

    // A schema of an older version with the server's data in it: Create asks,
    // then updates it in place; the data stays.
    {
        // The dialog installs the current version, so the older schema is made by calling the
        // library's export directly. The block frees the library before the dialog loads it again.
        VtBase::CDll installer(change::CDb::kLibraryName);
        // The type comes from the declared function, so a changed signature stops the build
        // instead of corrupting the call.
        auto const reinstall = reinterpret_cast<decltype(&::Reinstall)>(installer.GetFuncAddress("Reinstall"));
        std::wstring error;
        ASSERT_TRUE(reinstall(1, server, L"wf_old", WideOf(cluster.Superuser()), qe::SecureBuf<wchar_t>(), 37,
                              L"C:\\Srv\\DbScripts\\", L"", error))
            << Narrow(error);
    }
    // A drop and new install would also end at version 39; this row tells an update in place from
    // that.
    cluster.Psql("wf_old", "create table dbo.wf_marker (v int); insert into dbo.wf_marker values (7)");
    surface.Type(IDC_EDIT_SCHEMA, L"wf_old");
    surface.Type(IDC_EDIT_PASSWORD, L"Pw-1 ok");
    surface.Type(IDC_EDIT_CONFIRM, L"Pw-1 ok");
    surface.Type(IDC_EDIT_ADMIN_PASSWORD, L"unused");
    surface.answers = {IDOK};
    dialog.OnBnClickedCreate();
    // Two boxes came from one click: the question, answered with OK, and the result.
    ASSERT_EQ(surface.boxes.size(), 6u);
    EXPECT_EQ(surface.boxes[4].text, LoadResourceString(msg::AskUpdate));
    // The version reached is appended to the message, so the text ends in 39 where the schema
    // stood at 37.
    EXPECT_EQ(surface.boxes[5].text, LoadResourceString(msg::CreateUpdated) + L"39");
    EXPECT_EQ(cluster.Psql("wf_old", "select value from dbo.config_value where name = 'SCHEMA_VERSION'"), "39\n");
    EXPECT_EQ(cluster.Psql("wf_old", "select v from dbo.wf_marker"), "7\n");

    // A login the server refuses: the check answers false with the
    // installer's text, the schema query raises with it.
    change::CDb refused(server, L"wf_schema", L"", L"wf_server", Secret(L"not the password"));
    // A refused login is an expected answer here and is returned as a value; the dialog's question
    // whether to save anyway depends on that.
    change::CallResult const check = refused.CheckConnection();
    EXPECT_FALSE(check.ok);
    EXPECT_FALSE(check.errorText.empty());
    // The schema query has no field for a failure in its result, so it must raise; reaching the
    // next line means that a refused login was taken for an answer.
    try {
        refused.GetSchemaInfo();
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("TypeName").as_string(), "InvalidOperationException");
        EXPECT_EQ(e.get_value("InvalidOperationName").as_string(), "GetSchemaInfo");
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "change::CDb::GetSchemaInfo");
        EXPECT_FALSE(e.get_value("Description").as_string().empty());
    }
}
