// The dialog's rules over a recording surface: the buttons, Browse, Save and
// Create with the installer played by a fake that records its calls, and the
// configuration on real files.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "recording_surface.h"
#include "wrenfold/config.h"
#include "wrenfold/control_ids.h"
#include "wrenfold/db.h"
#include "wrenfold/dialog_logic.h"
#include "wrenfold/messages.h"
#include "wrenfold_test_support.h"

using namespace wrenfold;
using namespace wrenfold_test;

namespace {

// What the fake installer is told to answer, and what it was asked.
struct InstallerScript {
    // The defaults describe a run that succeeds on an empty database. The check passes, no schema
    // is found and the user is made, so a plain Create goes through CheckConnection,
    // GetSchemaInfo, Install and CreateZemUser. A test changes only the answer it is about.
    bool checkOk = true;
    std::wstring checkError = L"login failed for the fake";
    dbinstaller::SchemaInfo info{false, 0, 39, false, false};
    bool installThrows = false;
    bool userOk = true;

    // One entry for each call of the makeDb service, with the password in plain text so that a
    // test can compare it with what was typed.
    struct Made {
        std::wstring dataSource, schemaName, scriptFolder, login, password;
    };
    std::vector<Made> made;
    // The installer methods in the order they were called. Tests compare the whole list, so an
    // extra, missing or swapped step fails as well.
    std::vector<std::string> calls;
    std::wstring userName, userPassword;
};

// Answers from the script and writes what it was asked back into it. The dialog receives the
// object through a unique_ptr and decides when it dies, so nothing a test wants to read afterwards
// may be kept in here.
class FakeDb : public change::IDb {
public:
    explicit FakeDb(InstallerScript& script) : m_script(script) {}
    change::CallResult CheckConnection() override
    {
        m_script.calls.push_back("CheckConnection");
        // The error text goes along only with a failure; a passing check returns an empty one.
        return {m_script.checkOk, m_script.checkOk ? L"" : m_script.checkError};
    }
    dbinstaller::SchemaInfo GetSchemaInfo() override
    {
        m_script.calls.push_back("GetSchemaInfo");
        return m_script.info;
    }
    void Install() override
    {
        // Recorded before the throw, so an installation that fails still shows up in the call
        // list.
        m_script.calls.push_back("Install");
        if (m_script.installThrows)
            qe::Guard::ThrowInvalidOperationException(L"Install", L"the description, not shown",
                                                      QE_THROW_PLACE("change::CDb::Install"));
    }
    void Update() override { m_script.calls.push_back("Update"); }
    change::CallResult CreateZemUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) override
    {
        m_script.calls.push_back("CreateZemUser");
        m_script.userName = userName;
        m_script.userPassword = Plain(password);
        return {m_script.userOk, m_script.userOk ? L"" : L"user error, not shown"};
    }

private:
    // A reference to the fixture's script, which has to outlive the fake. Tests reset the script
    // by assigning a new value to it, and the reference stays good because the object itself
    // remains the same.
    InstallerScript& m_script;
};

constexpr wchar_t kDialogConfig[] = L"C:\\Srv\\ServerConfig.xml";

// Wraps the attributes in the smallest document the tests need. They are pasted in as they are, so
// a value with a quote or an ampersand must come already escaped.
std::string DialogConfig(std::string const& dbAttributes)
{
    return "<ServerConfiguration><Properties><DB " + dbAttributes + "/></Properties></ServerConfiguration>";
}

// Each test gets a dialog that has already been through OnInitDialog, wired to a recording surface
// and a scripted installer, with a configuration file on disk that is not loaded yet.
class DialogTest : public MachineTest {
protected:
    DialogTest()
    {
        SetInstallDir(L"C:\\Srv\\");
        WriteFile(kDialogConfig, DialogConfig("userName=\"vt_user\" dataSource=\"db1\" schemaName=\"S1\""));
        // The surface must know the dialog before OnInitDialog runs; with a null pointer it would
        // drop the change notifications that a window sends.
        surface.events = &dialog;
        dialog.OnInitDialog();
    }

    // Starts from the program's own services and replaces only the installer factory, so
    // configuration files are read and written by the real code. It runs while the dialog member
    // is being constructed; the lambda keeps just the fixture pointer and touches the script
    // later, when the dialog asks for an installer.
    DialogServices Services()
    {
        DialogServices services = DialogServices::Program();
        services.makeDb = [this](std::wstring const& dataSource, std::wstring const& schemaName,
                                 std::wstring const& scriptFolder, std::wstring const& login,
                                 qe::SecureBuf<wchar_t> const& password) -> std::unique_ptr<change::IDb> {
            // The arguments are noted before the fake exists, which lets a test tell that no
            // installer was requested at all from one that was made and never called.
            script.made.push_back({dataSource, schemaName, scriptFolder, login, Plain(password)});
            return std::make_unique<FakeDb>(script);
        };
        return services;
    }

    void Browse(std::wstring const& path)
    {
        // The answer has to be queued before the click, because the surface treats an empty queue
        // as a cancelled file dialog.
        surface.files.push_back(path);
        dialog.OnBnClickedBrowse();
    }

    // Everything Create needs, typed in.
    void TypeAll(std::wstring const& path = kDialogConfig)
    {
        // Typing a path only fills the control and loads no configuration. Each Type call also
        // notifies the dialog, so the button states are up to date once the last field is in.
        surface.Type(IDC_EDIT_CONFIG_PATH, path);
        surface.Type(IDC_EDIT_USER, L"vt_user");
        surface.Type(IDC_EDIT_PASSWORD, L"pw-1");
        surface.Type(IDC_EDIT_CONFIRM, L"pw-1");
        surface.Type(IDC_EDIT_DATA_SOURCE, L"db1");
        surface.Type(IDC_EDIT_SCHEMA, L"S1");
        surface.Type(IDC_EDIT_ADMIN_LOGIN, L"sa");
        surface.Type(IDC_EDIT_ADMIN_PASSWORD, L"admin-pw");
    }

    std::wstring Text(unsigned id) { return LoadResourceString(id); }

    // The order of these three members matters. The dialog is built from the surface and from
    // services that refer to the script, so both must be constructed before it, and being declared
    // last it is destroyed first.
    InstallerScript script;
    RecordingSurface surface;
    CWrenfoldDlg dialog{surface, Services()};
};

} // namespace

TEST_F(DialogTest, StartShowsTheHeadingAndNoButtonIsOn)
{
    EXPECT_EQ(surface.texts[IDC_STATIC_HEADER], FormatResourceMessage(msg::Heading, L"Vantorel"));
    // The comparison above builds its expected value with the same function the dialog may use, so
    // it could pass with a text that lacks the name. This line checks the name on its own.
    EXPECT_NE(surface.texts[IDC_STATIC_HEADER].find(L"Vantorel"), std::wstring::npos);
    EXPECT_FALSE(surface.IsEnabled(IDC_BUTTON_SAVE));
    EXPECT_FALSE(surface.IsEnabled(IDC_BUTTON_CREATE));
    // IsEnabled also answers false for a control that was never touched. Finding an entry proves
    // that the dialog switched the button off explicitly.
    EXPECT_TRUE(surface.enabled.count(IDC_BUTTON_SAVE));
}

TEST_F(DialogTest, ButtonRules)
{
    // Each row spoils at most one field of a complete form. Save needs the path, user, data
    // source, schema and two equal passwords; Create needs the administrator's login and password
    // on top. The confirmation "pw-11" starts with the password "pw-1", so a comparison of the
    // common prefix alone would be caught.
    struct Row {
        char const* name;
        int control;       // 0: all fields as typed
        wchar_t const* value;
        bool save;
        bool create;
    } const rows[] = {
        {"everything typed", 0, nullptr, true, true},
        {"passwords differ", IDC_EDIT_CONFIRM, L"pw-2", false, false},
        {"confirmation longer", IDC_EDIT_CONFIRM, L"pw-11", false, false},
        {"no confirmation", IDC_EDIT_CONFIRM, L"", false, false},
        {"no password", IDC_EDIT_PASSWORD, L"", false, false},
        {"no path", IDC_EDIT_CONFIG_PATH, L"", false, false},
        {"no user", IDC_EDIT_USER, L"", false, false},
        {"no data source", IDC_EDIT_DATA_SOURCE, L"", false, false},
        {"no schema", IDC_EDIT_SCHEMA, L"", false, false},
        {"no administrator password", IDC_EDIT_ADMIN_PASSWORD, L"", true, false},
        {"no administrator login", IDC_EDIT_ADMIN_LOGIN, L"", true, false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // Retyping the whole form undoes the field the previous row spoiled, which keeps the rows
        // independent of their order.
        TypeAll();
        if (row.control)
            surface.Type(row.control, row.value);
        EXPECT_EQ(surface.IsEnabled(IDC_BUTTON_SAVE), row.save);
        EXPECT_EQ(surface.IsEnabled(IDC_BUTTON_CREATE), row.create);
        // The rule is asked directly too, so a button that lags behind the rule, or a rule that
        // disagrees with the button, shows up.
        EXPECT_EQ(dialog.CanSave(), row.save);
        EXPECT_EQ(dialog.CanCreate(), row.create);
    }
}

TEST_F(DialogTest, AMissingButtonIsSkipped)
{
    surface.missing = {IDC_BUTTON_CREATE};
    // The fixture's OnInitDialog ran while both buttons still existed and left entries for them.
    // Without clearing these, the count below would find the old entry for Create.
    surface.enabled.clear();
    TypeAll();
    EXPECT_TRUE(surface.IsEnabled(IDC_BUTTON_SAVE));
    EXPECT_EQ(surface.enabled.count(IDC_BUTTON_CREATE), 0u);
}

TEST_F(DialogTest, SaveBeforeBrowseSaysThereIsNoConfiguration)
{
    // The typed path names this existing file, so the test can show that a refused save leaves its
    // content untouched.
    std::string const before = ReadFile(kDialogConfig);
    TypeAll();
    dialog.OnBnClickedSave();
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_NE(surface.boxes[0].text.find(L"CConfig object not exist!"), std::wstring::npos)
        << Narrow(surface.boxes[0].text);
    EXPECT_EQ(surface.boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(script.made.empty()) << "no installer for a save that cannot happen";
    EXPECT_EQ(ReadFile(kDialogConfig), before);
    EXPECT_FALSE(dialog.HasConfig()) << "a typed path loads nothing";
    bool traced = false;
    // Looks for one line that has the category, the prefix and the text together; rfind with
    // position 0 matches only at the start of the line.
    for (auto const& line : trace->Lines())
        traced = traced || (line.category == qe::ITraceService::Exception &&
                            line.text.rfind(L"[CWrenfoldDlg::OnBnClickedSave] Exception: ", 0) == 0 &&
                            line.text.find(L"CConfig object not exist!") != std::wstring::npos);
    EXPECT_TRUE(traced);
}

TEST_F(DialogTest, BrowseLoadsTheValuesAndEmptiesTheSecrets)
{
    TypeAll();
    // Differs from the "vt_user" in the file, so the check below can tell a loaded value from one
    // left over from typing.
    surface.Type(IDC_EDIT_USER, L"typed-user");
    Browse(kDialogConfig);
    EXPECT_TRUE(surface.boxes.empty()) << Narrow(surface.boxes.empty() ? L"" : surface.boxes[0].text);
    EXPECT_EQ(surface.texts[IDC_EDIT_CONFIG_PATH], kDialogConfig);
    EXPECT_EQ(surface.texts[IDC_EDIT_USER], L"vt_user");
    EXPECT_EQ(surface.texts[IDC_EDIT_DATA_SOURCE], L"db1");
    EXPECT_EQ(surface.texts[IDC_EDIT_SCHEMA], L"S1");
    // TypeAll had entered "sa" here. Loading a configuration clears the administrator's login
    // along with the three secrets.
    EXPECT_EQ(surface.texts[IDC_EDIT_ADMIN_LOGIN], L"");
    for (int id : {IDC_EDIT_PASSWORD, IDC_EDIT_CONFIRM, IDC_EDIT_ADMIN_PASSWORD})
        EXPECT_EQ(surface.Secret(id), L"") << id;
    // Both go off because the passwords were just emptied, although path, user, data source and
    // schema are filled.
    EXPECT_FALSE(surface.IsEnabled(IDC_BUTTON_SAVE));
    EXPECT_FALSE(surface.IsEnabled(IDC_BUTTON_CREATE));
    EXPECT_TRUE(trace->Has(qe::ITraceService::Information,
                           L"[CWrenfoldDlg::OnBnClickedBrowse] Db script path: C:\\Srv\\DbScripts\n"));

    ASSERT_EQ(surface.fileRequests.size(), 1u);
    FileOpenRequest const& request = surface.fileRequests[0];
    EXPECT_EQ(request.defaultExtension, L"xml");
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].first, L"XML Files (*.xml)");
    EXPECT_EQ(request.filters[0].second, L"*.xml");
    EXPECT_EQ(request.filters[1].first, L"All Files (*.*)");
    EXPECT_EQ(request.filters[1].second, L"*.*");
    EXPECT_EQ(request.flags, 0x80006u);
}

TEST_F(DialogTest, ACancelledBrowseChangesNothing)
{
    TypeAll();
    // Called without the Browse helper, so no answer is queued and the surface reports a cancelled
    // dialog.
    dialog.OnBnClickedBrowse();
    EXPECT_FALSE(dialog.HasConfig());
    // A successful Browse empties this field, so the remaining text shows that the handler stopped
    // before changing any secret.
    EXPECT_EQ(surface.Secret(IDC_EDIT_PASSWORD), L"pw-1");
    EXPECT_TRUE(surface.boxes.empty());
}

TEST_F(DialogTest, AFailedBrowseKeepsThePreviousConfiguration)
{
    // This file names only a data source. Its value "other" differs from the "db1" in the
    // fixture's file, which makes it possible to tell at the end which configuration was saved.
    WriteFile(L"C:\\Srv\\Other.xml", DialogConfig("dataSource=\"other\""));
    Browse(L"C:\\Srv\\Other.xml");
    ASSERT_TRUE(dialog.HasConfig());
    // The test never creates this file, so opening it fails while Other.xml is still the loaded
    // configuration.
    Browse(L"C:\\Srv\\Unreadable.xml");
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].style, MB_OK | MB_ICONERROR);
    EXPECT_EQ(surface.boxes[0].text, FormatResourceMessage(msg::XmlOpenFailed, L"C:\\Srv\\Unreadable.xml"))
        << "the exception's description is shown";
    bool traced = false;
    for (auto const& line : trace->Lines())
        traced = traced || line.text.rfind(L"[CWrenfoldDlg::OnBnClickedBrowse] Exception: ", 0) == 0;
    EXPECT_TRUE(traced);

    // The next save goes into the file loaded before.
    surface.Type(IDC_EDIT_USER, L"u2");
    // Loading Other.xml emptied the secrets, so a matching pair has to be typed again before
    // saving.
    surface.Type(IDC_EDIT_PASSWORD, L"p2");
    surface.Type(IDC_EDIT_CONFIRM, L"p2");
    dialog.OnBnClickedSave();
    // The first box is the error from the failed Browse, the second belongs to the save. The
    // scripted check passes, so no question comes between them.
    ASSERT_EQ(surface.boxes.size(), 2u);
    EXPECT_EQ(surface.boxes[1].text, Text(msg::SaveDone));
    change::CConfig const other(L"C:\\Srv\\Other.xml");
    EXPECT_EQ(other.GetUserName(), L"u2");
    EXPECT_EQ(other.GetDataSource(), L"other");
}

TEST_F(DialogTest, SaveChecksWithTheServersOwnLoginAndAsksWhenItFails)
{
    struct Row {
        char const* name;
        bool checkOk;
        int answer;
        bool saved;
    } const rows[] = {
        {"check passes", true, IDOK, true},
        {"check fails, OK", false, IDOK, true},
        {"check fails, Cancel", false, IDCANCEL, false},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one file and one dialog. Writing the file again removes the "db2" an
        // earlier row saved, and the Browse below makes the dialog load the fresh content.
        WriteFile(kDialogConfig, DialogConfig("userName=\"vt_user\" dataSource=\"db1\" schemaName=\"S1\""));
        std::string const before = ReadFile(kDialogConfig);
        Browse(kDialogConfig);
        surface.boxes.clear();
        script = InstallerScript{};
        script.checkOk = row.checkOk;
        // Assigned, not appended: a row whose check passes shows no Cancel button and leaves its
        // answer in the queue, where it would otherwise be taken by the next row.
        surface.answers = {row.answer};
        // The file says "db1". The changed value shows that both the connection check and the
        // saved file use what is in the control, not what was loaded.
        surface.Type(IDC_EDIT_DATA_SOURCE, L"db2");
        surface.Type(IDC_EDIT_PASSWORD, L"pw-1");
        surface.Type(IDC_EDIT_CONFIRM, L"pw-1");
        dialog.OnBnClickedSave();

        ASSERT_EQ(script.made.size(), 1u);
        EXPECT_EQ(script.made[0].dataSource, L"db2");
        EXPECT_EQ(script.made[0].schemaName, L"S1");
        EXPECT_EQ(script.made[0].scriptFolder, L"C:\\Srv\\DbScripts");
        EXPECT_EQ(script.made[0].login, L"vt_user");
        EXPECT_EQ(script.made[0].password, L"pw-1");
        EXPECT_EQ(script.calls, std::vector<std::string>{"CheckConnection"});
        // The number of boxes expected before the closing one, and so also its index: 0 after a
        // passing check, 1 when the question came first.
        std::size_t box = 0;
        if (!row.checkOk) {
            ASSERT_GE(surface.boxes.size(), 1u);
            EXPECT_EQ(surface.boxes[0].text, FormatResourceMessage(msg::AskSaveAnyway, L"db2", L"vt_user"));
            EXPECT_EQ(surface.boxes[0].style, MB_OKCANCEL);
            // The question names the data source and the user but leaves out the installer's own
            // error text.
            EXPECT_EQ(surface.boxes[0].text.find(script.checkError), std::wstring::npos);
            box = 1;
        }
        if (row.saved) {
            ASSERT_EQ(surface.boxes.size(), box + 1);
            EXPECT_EQ(surface.boxes[box].text, Text(msg::SaveDone));
            EXPECT_EQ(surface.boxes[box].style, MB_OK | MB_ICONINFORMATION);
            change::CConfig const saved(kDialogConfig);
            EXPECT_EQ(saved.GetDataSource(), L"db2");
            EXPECT_EQ(saved.GetUserName(), L"vt_user");
        } else {
            // After Cancel the question is the only box, and the file must stay byte for byte the
            // same.
            EXPECT_EQ(surface.boxes.size(), box);
            EXPECT_EQ(ReadFile(kDialogConfig), before);
        }
    }
}

// The outcome table, with the steps before it: what the installer is asked
// and which box closes the action.
TEST_F(DialogTest, CreateOutcomes)
{
    struct Row {
        char const* name;
        dbinstaller::SchemaInfo info;
        int answer; // to the update question
        bool userOk;
        std::vector<std::string> calls;
        bool asked;
        unsigned message; // 0: none
        unsigned style;
    };
    using Calls = std::vector<std::string>;
    unsigned const info = MB_OK | MB_ICONINFORMATION;
    unsigned const warning = MB_OK | MB_ICONEXCLAMATION;
    // The question and Update appear only in the rows that go from 34 to 39. With both versions at
    // 39 the updatable flag changes just the closing message. Versions 40 and 20 against a target
    // of 39 are refused after GetSchemaInfo, before anything is installed and before the user is
    // made.
    Row const rows[] = {
        {"up to date, user made", {true, 39, 39, false, true}, IDOK, true,
         Calls{"CheckConnection", "GetSchemaInfo", "CreateZemUser"}, false, msg::CreateUserOnly, info},
        {"up to date, user failed", {true, 39, 39, false, true}, IDOK, false,
         Calls{"CheckConnection", "GetSchemaInfo", "CreateZemUser"}, false, msg::CreateUserFailed, warning},
        {"up to date and updatable flag", {true, 39, 39, true, true}, IDOK, true,
         Calls{"CheckConnection", "GetSchemaInfo", "CreateZemUser"}, false, msg::CreateUpdated, info},
        {"updatable, OK", {true, 34, 39, true, true}, IDOK, true,
         Calls{"CheckConnection", "GetSchemaInfo", "Update", "CreateZemUser"}, true, msg::CreateUpdated, info},
        {"updatable, OK, user failed", {true, 34, 39, true, true}, IDOK, false,
         Calls{"CheckConnection", "GetSchemaInfo", "Update", "CreateZemUser"}, true, msg::CreateFailed, warning},
        {"updatable, Cancel", {true, 34, 39, true, true}, IDCANCEL, true, Calls{"CheckConnection", "GetSchemaInfo"},
         true, 0, 0},
        {"no schema", {false, 0, 39, false, false}, IDOK, true,
         Calls{"CheckConnection", "GetSchemaInfo", "Install", "CreateZemUser"}, false, msg::CreateInstalled, info},
        {"no schema, user failed", {false, 0, 39, false, false}, IDOK, false,
         Calls{"CheckConnection", "GetSchemaInfo", "Install", "CreateZemUser"}, false, msg::CreateFailed, warning},
        {"newer schema", {true, 40, 39, false, false}, IDOK, true, Calls{"CheckConnection", "GetSchemaInfo"}, false,
         msg::UpdateRefused, warning},
        {"schema too old to update", {true, 20, 39, false, false}, IDOK, true,
         Calls{"CheckConnection", "GetSchemaInfo"}, false, msg::UpdateRefused, warning},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new script also empties the recorded calls, which would otherwise pile up from row to
        // row.
        script = InstallerScript{};
        script.info = row.info;
        script.userOk = row.userOk;
        surface.boxes.clear();
        surface.answers = {row.answer};
        TypeAll();
        dialog.OnBnClickedCreate();

        EXPECT_EQ(script.calls, row.calls);
        std::size_t box = 0;
        if (row.asked) {
            ASSERT_GE(surface.boxes.size(), 1u);
            EXPECT_EQ(surface.boxes[0].text, Text(msg::AskUpdate));
            EXPECT_EQ(surface.boxes[0].style, MB_OKCANCEL);
            box = 1;
        }
        // Cancelling the update closes the action silently, so the question is the only box and
        // there is no closing text left to compare.
        if (row.message == 0) {
            EXPECT_EQ(surface.boxes.size(), box);
            continue;
        }
        ASSERT_EQ(surface.boxes.size(), box + 1);
        std::wstring expected = Text(row.message);
        // This text ends with the schema version, and 39 is the target in every row that expects
        // it.
        if (row.message == msg::CreateUpdated)
            expected += L"39";
        if (row.message == msg::UpdateRefused)
            expected = FormatResourceMessage(msg::UpdateRefused, row.info.currentVersion, row.info.targetVersion);
        EXPECT_EQ(surface.boxes[box].text, expected);
        EXPECT_EQ(surface.boxes[box].style, row.style);
        // A refusal carries both versions, for example 40 and 39, and is not compared through
        // MakeCreateMessage. For the other outcomes the function must give the same text and style
        // as the box.
        if (row.message != msg::UpdateRefused) {
            EXPECT_EQ(CWrenfoldDlg::MakeCreateMessage(row.info, row.userOk), std::make_pair(expected, row.style));
        }
    }
}

TEST_F(DialogTest, CreateUsesTheAdministratorForTheSchemaAndTheServersUserForTheUser)
{
    TypeAll();
    dialog.OnBnClickedCreate();
    // A single installer, opened with the administrator's login, does the whole job; the server's
    // user reaches it only as arguments of CreateZemUser.
    ASSERT_EQ(script.made.size(), 1u);
    EXPECT_EQ(script.made[0].dataSource, L"db1");
    EXPECT_EQ(script.made[0].schemaName, L"S1");
    EXPECT_EQ(script.made[0].scriptFolder, L"") << "no configuration, no script folder";
    EXPECT_EQ(script.made[0].login, L"sa");
    EXPECT_EQ(script.made[0].password, L"admin-pw");
    EXPECT_EQ(script.userName, L"vt_user");
    EXPECT_EQ(script.userPassword, L"pw-1");
    EXPECT_TRUE(trace->Has(qe::ITraceService::Information,
                           L"[CWrenfoldDlg::OnBnClickedCreate] Try create database on 'db1' with schema name 'S1'. "
                           L"Script directory: ''\n"));
}

TEST_F(DialogTest, CreateStopsAtAFailedCheckWithTheInstallersText)
{
    script.checkOk = false;
    TypeAll();
    dialog.OnBnClickedCreate();
    EXPECT_EQ(script.calls, std::vector<std::string>{"CheckConnection"});
    ASSERT_EQ(surface.boxes.size(), 1u);
    // The installer's text is shown unchanged here, whereas Save replaces it with a question of
    // its own.
    EXPECT_EQ(surface.boxes[0].text, script.checkError);
    EXPECT_EQ(surface.boxes[0].style, MB_OK | MB_ICONERROR);
}

TEST_F(DialogTest, CreateShowsAFailedInstallationsMessageTextUntraced)
{
    script.installThrows = true;
    TypeAll();
    // Counted just before the click, so lines traced earlier by the fixture do not matter.
    std::size_t const traced = trace->Lines().size();
    dialog.OnBnClickedCreate();
    // The exception ends the sequence, so CreateZemUser is not reached.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"CheckConnection", "GetSchemaInfo", "Install"}));
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].style, MB_OK | MB_ICONERROR);
    // The message text (every named value), not the description alone.
    EXPECT_NE(surface.boxes[0].text.find(L"InvalidOperationException"), std::wstring::npos)
        << Narrow(surface.boxes[0].text);
    EXPECT_NE(surface.boxes[0].text, L"the description, not shown");
    EXPECT_EQ(trace->Lines().size(), traced + 1) << "only the Create line itself";
}

TEST_F(DialogTest, ExchangeRunsInTheDialogsOrderBothWays)
{
    std::vector<int> const order(std::begin(kExchangeOrder), std::end(kExchangeOrder));
    // The numbers are written out so that a reordered table fails here, even if reading and
    // writing both follow the new order.
    EXPECT_EQ(order, (std::vector<int>{1002, 1006, 1007, 1008, 1009, 1023, 1010, 1011}));
    TypeAll();
    // Typing notifies the dialog, which may read controls while it updates the buttons. Clearing
    // leaves only the reads of the click itself.
    surface.reads.clear();
    dialog.OnBnClickedCreate();
    ASSERT_GE(surface.reads.size(), order.size());
    // Only the first eight are compared, since the handler may read more afterwards. Text fields
    // and secrets are recorded in the same list, so their relative order is checked too.
    EXPECT_EQ(std::vector<int>(surface.reads.begin(), surface.reads.begin() + 8), order);
    surface.writes.clear();
    Browse(kDialogConfig);
    ASSERT_GE(surface.writes.size(), order.size());
    EXPECT_EQ(std::vector<int>(surface.writes.begin(), surface.writes.begin() + 8), order);
}
