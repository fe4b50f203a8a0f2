// tessick-tool: creates, updates, checks and removes the management server's
// database schema and its database user through the schema installer's exports.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/codepage.h"
#include "platform/library_folder.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "qe/base64.h"
#include "qe/crypt_data_service.h"
#include "tessick/exports.h"
#include "tessick/owner_password.h"

namespace {

// Turns a command line into one call, or for create-user two calls, of the installer's exports and
// maps the outcome to an exit status. main reads the options, deals with set-owner-password on its
// own because it needs no server, then loads the administrator's password and picks the export.
// ScriptFolder puts host scripts where the provider can open them, and WriteServerConfig stores a
// created user in the server's XML file. Results go to stdout and errors to stderr. The exports
// share one error text, which main prints when the call fails.
char const kHelp[] =
    "usage: tessick-tool COMMAND [OPTIONS]\n"
    "\n"
    "  install      creates the schema (version 39), or runs its install script\n"
    "               again over a schema of that version\n"
    "  update       updates the schema to version 39 along its update scripts\n"
    "  info         prints EXISTS, VERSION, TARGET, CAN_UPDATE and CAN_REUSE\n"
    "  check        opens the administrator connection; --admin-rights also\n"
    "               asks for the server's administrator rights\n"
    "  create-user  checks the server's database user and creates it (a login,\n"
    "               a user of the schema, a member of the role VT7SERVER)\n"
    "      --user NAME            the user (required)\n"
    "      --password-file FILE   its password, the file's first line (required)\n"
    "      --server-config FILE   also writes the user and password, protected,\n"
    "                             into the DB element of this ServerConfig.xml\n"
    "  uninstall    removes the schema with everything in it and ends every\n"
    "               session connected to it; nothing is kept, so it asks for --yes\n"
    "  set-owner-password\n"
    "               stores the Oracle schema owner's password (type 0), protected\n"
    "               for this machine, in the installer's setting; needs no server\n"
    "      --password-file FILE   the password, the file's first line (required)\n"
    "  --help       this text\n"
    "\n"
    "Options of every command:\n"
    "  --type N                   0 Oracle, 1 SQL Server (default: 1)\n"
    "  --server SOURCE            the database server (required)\n"
    "  --schema NAME              the database (default: velix)\n"
    "  --admin LOGIN              the administrator's login (default: postgres)\n"
    "  --admin-password-file FILE the administrator's password (default: none)\n"
    "  --scripts DIR              the script folder, a Windows path below the\n"
    "                             machine root or a host folder (default:\n"
    "                             tessick-sql/mssql beside this program)\n"
    "\n"
    "Exits 0 on success, 1 with the installer's error text on stderr, 2 on a bad\n"
    "command line. Passwords are read from files, never from the command line.\n";

// Arguments, file contents and messages are UTF-8 outside the program and wide strings towards the
// exports; this pair is the border between the two.
std::wstring Wide(std::string const& text) { return as_wstring(text, CP_UTF8); }
std::string Narrow(std::wstring const& text) { return as_string(text, CP_UTF8); }

// Returns the exit status, so that main can report and leave in one statement.
int Usage(char const* why)
{
    std::fprintf(stderr, "tessick-tool: %s (see --help)\n", why);
    return 2;
}

// The first line of the file, without its line break.
bool ReadSecret(std::string const& path, qe::SecureBuf<wchar_t>& out)
{
    // Opened in binary, so a Windows line end arrives unchanged: of "pw\r\n", getline takes the \n
    // and the check below takes the \r, leaving "pw". An empty file counts as an empty password,
    // not as a failure. When the file can't be opened, out stays as it was.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::wstring wide = Wide(line);
    // Overwrites the narrow copy before the string gives its memory back. SecureZeroMemory is used
    // because a plain memset just before the end of a buffer's life may be optimized away.
    SecureZeroMemory(line.data(), line.size());
    out = qe::SecureBuf<wchar_t>(wide);
    return true;
}

// Needs a drive letter, a colon and a separator: C:\Scripts and C:/Scripts pass, while C: alone
// and /srv/sql count as host folders. The cast is there because isalpha is undefined for negative
// char values.
bool IsWindowsPath(std::string const& path)
{
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// The provider opens scripts by their Windows paths, below the machine root:
// a host folder's scripts are copied to a temporary folder there for the
// command and removed after it.
class ScriptFolder {
public:
    // Throws filesystem_error when a host folder can't be read or copied; main catches it and
    // exits with 1.
    explicit ScriptFolder(std::string const& folder)
    {
        // A Windows path is used where it is. m_copy stays empty, which tells the destructor that
        // there is nothing of its own to remove.
        if (IsWindowsPath(folder)) {
            m_windows = Wide(folder);
            return;
        }
        // The process id in the name keeps two runs at the same time out of each other's folder.
        m_windows = L"C:\\Windows\\Temp\\tessick-" + std::to_wstring(getpid());
        m_copy = platform::HostPathFromWindows(m_windows);
        std::error_code error;
        // Process ids come round again, so an earlier run may have left a folder of this name, and
        // copy_file throws when its target exists. The error code form lets a missing folder pass.
        std::filesystem::remove_all(m_copy, error);
        std::filesystem::create_directories(m_copy);
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            // Takes only regular files ending in exactly .sql from the folder itself; subfolders
            // are not entered.
            if (entry.is_regular_file() && entry.path().extension() == ".sql")
                std::filesystem::copy_file(entry.path(), m_copy / entry.path().filename());
        }
    }
    ~ScriptFolder()
    {
        // Collects a failed removal without throwing, since an exception leaving a destructor
        // would end the program.
        std::error_code error;
        if (!m_copy.empty())
            std::filesystem::remove_all(m_copy, error);
    }
    // A copy would remove the same temporary folder when it is destroyed, while the other object
    // still points to it.
    ScriptFolder(ScriptFolder const&) = delete;
    ScriptFolder& operator=(ScriptFolder const&) = delete;

    // The reference and the folder behind it last only as long as this object, so it must outlive
    // the export that reads the scripts.
    std::wstring const& Path() const { return m_windows; }

private:
    std::wstring m_windows;
    // The host path of the temporary copy; empty exactly when the caller's own Windows path is in
    // use.
    std::filesystem::path m_copy;
};

// The blob must already be encrypted. This step only makes it text that fits into an XML
// attribute.
std::string Protected(std::vector<unsigned char> const& blob) { return qe::base64::Encode(blob); }

// The DB element's user and password in their protected forms; the plain
// user name goes.
bool WriteServerConfig(std::string const& path, std::wstring const& user, qe::SecureBuf<wchar_t> const& password,
                       std::string& why)
{
    std::ifstream in(path, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xml::pdocument document;
    // A file that can't be opened sets the fail bit without the end-of-file bit and is caught
    // here. An empty file gets past this and is turned away by the next check.
    if (!in.good() && !in.eof()) {
        why = "cannot read " + path;
        return false;
    }
    if (bytes.empty() || !document.put_xml_text(Wide(bytes))) {
        why = "cannot read " + path + " as XML";
        return false;
    }
    xml::pnodelist found = document >> xml::nodelist(L"/ServerConfiguration/Properties/DB");
    // With no DB element, or with several, there is no telling where the user belongs, so the file
    // is left as it is.
    if (found.length() != 1) {
        why = path + " has no single DB element";
        return false;
    }
    xml::pnode db = found.item(0);
    SmartPtr<qe::ICryptDataService> const crypt(new qe::CCryptDataService);
    std::vector<unsigned char> name;
    for (wchar_t c : user) {
        // UTF-16LE units, as the setting reads them.
        std::u16string const units = std::u16string(1, static_cast<char16_t>(c));
        // Low byte first: the letter t, 0x74, becomes the bytes 74 00. No terminator is added, so
        // the blob holds the name alone.
        name.push_back(static_cast<unsigned char>(units[0] & 0xFF));
        name.push_back(static_cast<unsigned char>(units[0] >> 8));
    }
    // Both values are protected before the document is changed.
    std::string const nameText = Protected(crypt->ProtectData(name, qe::ICryptDataService::LocalMachine));
    std::string const passwordText = Protected(crypt->ProtectData(password, qe::ICryptDataService::LocalMachine));
    xml::pnode userNameEx = db << xml::attribute(L"userNameEx");
    userNameEx << nameText;
    xml::pnode userPassword = db << xml::attribute(L"userPassword");
    userPassword << passwordText;
    // The attribute may be absent, for instance when an earlier run already removed it.
    xml::pnode plain = db.get_attribute(L"userName");
    if (plain.valid())
        db.remove(plain);
    // A new file beside the old one, taking its place whole.
    std::string const temporary = path + ".tessick";
    {
        // The inner block closes the stream, so the last buffered bytes are written out before the
        // rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        std::string const markup = Narrow(document.get_xml_text());
        // rfind with position 0 looks at the start only. The declaration is added just when the
        // markup lacks one, since a second would make the document malformed.
        if (markup.rfind("<?xml", 0) != 0)
            out << "<?xml version=\"1.0\"?>\n";
        out << markup << "\n";
        if (!out.good()) {
            why = "cannot write " + temporary;
            return false;
        }
    }
    std::error_code error;
    // The new file would otherwise have the default permissions of a fresh one, so it takes those
    // of the file it replaces.
    std::filesystem::permissions(temporary, std::filesystem::status(path, error).permissions(), error);
    std::filesystem::rename(temporary, path, error);
    if (error) {
        why = "cannot replace " + path + ": " + error.message();
        return false;
    }
    return true;
}

} // namespace

// The options are the same for every command and are read before the command's name is looked at.
// An unknown command is therefore noticed last: without --server, the message is about the missing
// server.
int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage("no command");
    std::string const command = argv[1];
    // Help is recognized only in the command's place, and nothing else is needed to get it.
    if (command == "--help" || command == "-h") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    std::uint32_t type = 1;
    std::string server, schema = "velix", admin = "postgres", adminPasswordFile, scripts, user, passwordFile,
                        serverConfig;
    bool yes = false, adminRights = false;
    for (int i = 2; i < argc; ++i) {
        std::string const option = argv[i];
        // Takes the next argument and moves the loop's index past it, so it isn't read as an
        // option in the next round. It returns false at the end of the line.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (option == "--type") {
            std::string text;
            // For "1" the subtraction '1' - '0' gives 1. A value such as 7 leaves type at its
            // default and ends in the usage message below, like a missing one.
            ok = value(text) && (text == "0" || text == "1" || text == "2");
            if (ok)
                type = static_cast<std::uint32_t>(text[0] - '0');
        } else if (option == "--server")
            ok = value(server);
        else if (option == "--schema")
            ok = value(schema);
        else if (option == "--admin")
            ok = value(admin);
        else if (option == "--admin-password-file")
            ok = value(adminPasswordFile);
        else if (option == "--scripts")
            ok = value(scripts);
        else if (option == "--user")
            ok = value(user);
        else if (option == "--password-file")
            ok = value(passwordFile);
        else if (option == "--server-config")
            ok = value(serverConfig);
        else if (option == "--yes")
            yes = true;
        else if (option == "--admin-rights")
            adminRights = true;
        else
            return Usage(("unknown option " + option).c_str());
        if (!ok)
            return Usage((option + " needs a value").c_str());
    }
    // Stands before the check for --server because it only writes to the machine's own settings.
    if (command == "set-owner-password") {
        qe::SecureBuf<wchar_t> password;
        if (passwordFile.empty() || !ReadSecret(passwordFile, password))
            return Usage("set-owner-password needs a readable --password-file");
        try {
            dbinstaller::WriteOwnerPassword(password);
        } catch (EGeneric const& e) {
            std::fprintf(stderr, "tessick-tool: the owner's password cannot be stored: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (server.empty())
        return Usage("--server names the database server");
    // The default is a host folder, so its scripts go through the temporary copy in ScriptFolder.
    if (scripts.empty())
        scripts = platform::LibraryFolder() + "/tessick-sql/mssql";
    // Stays empty without --admin-password-file. A file that was named but can't be read is an
    // error, so the program never goes on with an empty password in its place.
    qe::SecureBuf<wchar_t> adminPassword;
    if (!adminPasswordFile.empty() && !ReadSecret(adminPasswordFile, adminPassword))
        return Usage(("cannot read " + adminPasswordFile).c_str());

    std::wstring const source = Wide(server), name = Wide(schema), login = Wide(admin);
    std::wstring error;
    bool done = false;
    if (command == "install" || command == "update") {
        // Declared outside the try block so that the temporary scripts outlast it and are removed
        // only after Install or Update has returned.
        std::unique_ptr<ScriptFolder> folder;
        try {
            folder = std::make_unique<ScriptFolder>(scripts);
        } catch (std::filesystem::filesystem_error const& e) {
            std::fprintf(stderr, "tessick-tool: the scripts cannot be read: %s\n", e.what());
            return 1;
        }
        if (command == "install")
            done = Install(type, source, name, login, adminPassword, folder->Path(), L"", error);
        else
            done = Update(type, source, name, login, adminPassword, folder->Path(), L"", error);
    } else if (command == "info") {
        // Printed only when the query succeeded, one NAME=value per line in a fixed order with
        // flags as 1 or 0, so that scripts can read it.
        dbinstaller::SchemaInfo info{};
        done = GetSchemaInfo(type, source, name, login, adminPassword, &info, error);
        if (done)
            std::printf("EXISTS=%d\nVERSION=%u\nTARGET=%u\nCAN_UPDATE=%d\nCAN_REUSE=%d\n", info.isExist ? 1 : 0,
                        info.currentVersion, info.targetVersion, info.canUpdate ? 1 : 0, info.canReUse ? 1 : 0);
    } else if (command == "check") {
        done = CheckConnection(type, source, name, login, adminPassword, adminRights, error);
    } else if (command == "create-user") {
        if (user.empty())
            return Usage("create-user needs --user");
        qe::SecureBuf<wchar_t> password;
        if (passwordFile.empty() || !ReadSecret(passwordFile, password))
            return Usage("create-user needs a readable --password-file");
        std::wstring const userName = Wide(user);
        // The && keeps a failed check from going on to create the user, and error then holds the
        // text of the call that failed.
        done = CheckZemUser(type, source, name, login, adminPassword, userName, password, error) &&
               CreateZemUser(type, source, name, login, adminPassword, userName, password, error);
        // The configuration is touched only once the user exists. If writing it fails, the exit
        // status is 1 although the user has been created.
        if (done && !serverConfig.empty()) {
            std::string why;
            if (!WriteServerConfig(serverConfig, userName, password, why)) {
                std::fprintf(stderr, "tessick-tool: %s\n", why.c_str());
                return 1;
            }
        }
    } else if (command == "uninstall") {
        // Asked before the export is called, so a forgotten --yes changes nothing and exits with
        // 2.
        if (!yes)
            return Usage("uninstall removes the schema and all its data for good: give --yes");
        done = UnInstall(type, source, name, login, adminPassword, error);
    } else {
        return Usage(("unknown command " + command).c_str());
    }
    // Reached by each command that went through an export: a false result prints the installer's
    // text and exits with 1.
    if (!done) {
        std::fprintf(stderr, "tessick-tool: %s\n", Narrow(error).c_str());
        return 1;
    }
    return 0;
}
