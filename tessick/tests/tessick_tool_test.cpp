// tessick-tool as a user runs it: install from the build's script folder,
// the server's user written into a server configuration the server's
// settings reader opens, and an uninstall that asks first.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "qe/base64.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "qe/crypt_data_service.h"
#include "tessick/owner_password.h"
#include "tessick_test_support.h"

namespace tessick_test {
namespace {

// Starts tessick-tool as a child process against the fixture's cluster and judges it from outside,
// by exit status, merged output and what it leaves behind. Run builds the command line and File
// the input files, while Attribute and Open take protected values back out of the rewritten XML or
// the registry. The steps of the install test build on each other: the schema must exist before
// the user is made, and the user before its login is tried. Steps that later ones depend on use
// ASSERT, so a failure there ends the test.
class Tool : public OnCluster {
protected:
    std::string Run(std::string const& arguments, int* status)
    {
        // The connection options follow the test's own arguments, so even a bad command gets past
        // the check for --server. Standard error is merged into the output because the tool writes
        // its usage and failure messages there.
        return Shell(std::string("'") + TESSICK_TOOL + "' " + arguments + " --server '" + cluster.SocketFolder() +
                         "' --schema '" + schema + "' --admin '" + cluster.Superuser() + "' 2>&1",
                     status);
    }
    std::string File(std::string const& name, std::string const& text)
    {
        std::string const path = root.Path() + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it.
        std::ofstream(path) << text;
        return path;
    }
};

// The space before the name and the =" after it make the match exact: userName finds neither
// userNameEx nor a longer name ending in userName. A missing attribute and an empty one both give
// an empty string.
std::string Attribute(std::string const& xml, std::string const& name)
{
    std::smatch m;
    if (std::regex_search(xml, m, std::regex(" " + name + "=\"([^\"]*)\"")))
        return m[1];
    return std::string();
}

// Undoes the two layers the tool puts on a value, base64 outside and the data protection inside.
std::wstring Open(std::string const& base64)
{
    SmartPtr<qe::ICryptDataService> const crypt(new qe::CCryptDataService);
    return as_wstring(crypt->UnprotectData(qe::base64::Decode(base64)));
}

TEST_F(Tool, InstallCreateUserIntoTheConfigurationAndUninstallWithConsent)
{
    int status = -1;
    std::string out = Run("install", &status);
    ASSERT_EQ(status, 0) << out;
    out = Run("info", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("EXISTS=1\nVERSION=39\nTARGET=39\nCAN_UPDATE=0\nCAN_REUSE=1\n"), std::string::npos) << out;

    // The schemaName here differs from the --schema that Run passes, so the later check shows that
    // the tool leaves this attribute alone. The plain userName is there to be removed.
    std::string const config =
        File("ServerConfig.xml", "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties><DB type=\"2\" "
                                 "dataSource=\"x\" schemaName=\"velix\" userName=\"postgres\" poolSize=\"4\"/>"
                                 "</Properties></ServerConfiguration>\n");
    std::string const password = File("pw", "tool-pw-1\n");
    out = Run("create-user --user tool_server --password-file '" + password + "' --server-config '" + config + "'",
              &status);
    ASSERT_EQ(status, 0) << out;
    std::stringstream text;
    text << std::ifstream(config).rdbuf();
    std::string const xml = text.str();
    // Empty because the attribute is gone.
    EXPECT_EQ(Attribute(xml, "userName"), "") << xml;
    EXPECT_EQ(Attribute(xml, "schemaName"), "velix") << xml;
    EXPECT_EQ(Open(Attribute(xml, "userNameEx")), L"tool_server");
    EXPECT_EQ(Open(Attribute(xml, "userPassword")), L"tool-pw-1");
    // The password must not stand in the file in plain form anywhere, not just outside its own
    // attribute.
    EXPECT_EQ(xml.find("tool-pw-1"), std::string::npos) << xml;
    // Still a document xmllint reads, with one declaration.
    int lint = -1;
    std::string const linted = Shell("xmllint --noout '" + config + "' 2>&1", &lint);
    EXPECT_EQ(lint, 0) << linted << xml;
    int login = -1;
    // Logging in with the new password proves more than the exit status: the role exists, may
    // connect and can read the schema's table.
    out = PsqlAs("tool_server", "tool-pw-1", "select value from dbo.config_value where name = 'SCHEMA_VERSION'", &login);
    EXPECT_EQ(login, 0) << out;
    EXPECT_EQ(out, "39\n");

    // No consent, no removal.
    out = Run("uninstall", &status);
    // Status 2 comes from the missing --yes, before the installer is called, so the database must
    // still be counted.
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(cluster.Psql("postgres", "select count(*) from pg_database where datname = '" + schema + "'"), "1\n");
    // Clears what the login owns and was granted in this database while it still exists. Roles
    // belong to the whole cluster, so the login outlives the database and is dropped separately at
    // the end.
    cluster.Psql(schema, "drop owned by tool_server");
    out = Run("uninstall --yes", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(cluster.Psql("postgres", "select count(*) from pg_database where datname = '" + schema + "'"), "0\n");
    cluster.Psql("postgres", "drop role tool_server");
}

TEST_F(Tool, BadCommandLinesAndFailuresExitApart)
{
    // Status 2 means the tool turned the command line down itself; status 1 means the installer
    // ran and failed, as update does here with no schema installed. The text is matched as a part
    // of the output.
    struct Case {
        std::string arguments;
        int status;
        char const* says;
    } const cases[] = {
        {"frobnicate", 2, "unknown command"},
        {"create-user", 2, "--user"},
        {"create-user --user u --password-file /nonexistent", 2, "--password-file"},
        {"install --type 7", 2, "--type"},
        {"update", 1, "could not be updated"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        std::string const out = Run(c.arguments, &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

} // namespace
} // namespace tessick_test

namespace tessick_test {
namespace {

// The Oracle owner's password goes into the installer's setting, protected:
// the registry holds no plain text, and the library reads it back.
TEST_F(Tool, SetOwnerPasswordStoresItProtected)
{
    // Without a password file the command is a usage error.
    int status = -1;
    std::string out = Run("set-owner-password", &status);
    EXPECT_EQ(status, 2) << out;
    out = Run("set-owner-password --password-file '" + File("owner.pw", "Owner-Pass 1\n") + "'", &status);
    ASSERT_EQ(status, 0) << out;

    qe::SecureBuf<wchar_t> const read = dbinstaller::ReadOwnerPassword();
    qe::SecurePlainText<wchar_t> const plain = read.GetPlainText();
    EXPECT_EQ(std::wstring(plain.Data(), plain.Length()), L"Owner-Pass 1");

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, dbinstaller::kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // The first query passes no buffer and only learns the size; the second fills a blob of that
    // size.
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key, dbinstaller::kOwnerPasswordValue, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    std::vector<unsigned char> blob(size);
    ASSERT_EQ(RegQueryValueExW(key, dbinstaller::kOwnerPasswordValue, nullptr, &type, blob.data(), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_BINARY);
    std::string const bytes(blob.begin(), blob.end());
    EXPECT_EQ(bytes.find("Owner-Pass"), std::string::npos);
    // The same search in UTF-16LE, the form a wide string has in memory. The length is given
    // because a plain C string would stop at the first zero: five letters and the four zeros
    // between them make 9.
    EXPECT_EQ(bytes.find(std::string("O\0w\0n\0e\0r", 9)), std::string::npos);
    EXPECT_EQ(Open(qe::base64::Encode(blob)), L"Owner-Pass 1");
}

} // namespace
} // namespace tessick_test
