// What the credentials dialog's window test needs of the machine it runs
// on, done with the platform's own stand-ins, and the server's own reading of
// the file the dialog saved:
//
//   xvfb_fixture install-dir TEXT
//       HKLM "SOFTWARE\Brelmont\Vantorel\Server\Security Server" value
//       "VelixServerInstallDir" = TEXT (REG_SZ)
//   xvfb_fixture hostpath WINDOWS_PATH
//       prints the host path of a Windows path below the machine root
//   xvfb_fixture check-config WINDOWS_PATH USER PASSWORD_FILE
//       reads the DB element as the server does; prints DATA_SOURCE, SCHEMA,
//       USER_MATCHES and PASSWORD_MATCHES (the secrets themselves never) and
//       exits 0 only when the user and the password (the file's first line)
//       are what the server reads
//   xvfb_fixture connect WINDOWS_PATH
//       connects to the database as the server does at its start: its
//       connection pool over the provider, with the DB element's type, data
//       source, schema, user and password; exits 0 once it is connected
//
// VELIX_ROOT names the machine root. Exits 1 on a failure, 2 on a bad
// command line.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/exceptions.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/secure_zero.h"
#include "platform/utf16.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "qe/vt_trace_service.h"
#include "saffen/settings.h"

namespace {

std::wstring Wide(std::string const& text) { return as_wstring(text, CP_UTF8); }
std::string Narrow(std::wstring const& text) { return as_string(text, CP_UTF8); }

int InstallDir(std::string const& text)
{
    // Registry text is UTF-16LE with its terminator, as on Windows.
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(Wide(text));
    data.push_back(0);
    data.push_back(0);
    LSTATUS const status =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server",
                        L"VelixServerInstallDir", REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    if (status != 0) {
        std::fprintf(stderr, "xvfb_fixture: the install folder cannot be set (%d)\n", static_cast<int>(status));
        return 1;
    }
    return 0;
}

int CheckConfig(std::string const& path, std::string const& user, std::string const& passwordFile)
{
    std::string expected;
    {
        std::ifstream in(passwordFile, std::ios::binary);
        if (!in || !std::getline(in, expected)) {
            std::fprintf(stderr, "xvfb_fixture: no password in %s\n", passwordFile.c_str());
            return 2;
        }
    }
    xml::pdocument document;
    if (!document.load_xml(path)) {
        std::fprintf(stderr, "xvfb_fixture: %s cannot be loaded\n", path.c_str());
        return 1;
    }
    Halcyra::setting::CDBSetting db;
    db.ReadSetting(document);
    bool const userMatches = db.GetUserNameW() == Wide(user);
    bool passwordMatches = false;
    {
        std::wstring wanted = Wide(expected);
        SecureZeroMemory(expected.data(), expected.size());
        qe::SecurePlainText<wchar_t> const plain = db.GetUserPassword().GetPlainText();
        passwordMatches = std::wstring_view(plain.Data(), plain.Length()) == wanted;
        SecureZeroMemory(wanted.data(), wanted.size() * sizeof(wchar_t));
    }
    std::printf("DATA_SOURCE=%s\nSCHEMA=%s\nUSER_MATCHES=%d\nPASSWORD_MATCHES=%d\n", Narrow(db.GetDataSource()).c_str(),
                Narrow(db.GetSchemaName()).c_str(), userMatches ? 1 : 0, passwordMatches ? 1 : 0);
    return userMatches && passwordMatches ? 0 : 1;
}

int Connect(std::string const& path)
{
    xml::pdocument document;
    if (!document.load_xml(path)) {
        std::fprintf(stderr, "xvfb_fixture: %s cannot be loaded\n", path.c_str());
        return 1;
    }
    Halcyra::setting::CDBSetting db;
    db.ReadSetting(document);
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), L"Dorvel",
                 SmartPtr<qe::IService>(new qe::CVtTraceService(L"xvfb_fixture")));
    dbc::EnumServerType const type =
        db.GetDataBaseType() == Halcyra::setting::CDBSetting::DataBaseSqlServer ? dbc::ServerTypeMSSQL
                                                                              : dbc::ServerTypeOracle;
    SmartPtr<Dorvel::IDBConnectionManagerService> const pool =
        Dorvel::GetConnectionManager(locator, db.GetConnectionPoolSize(), type, db.GetUserNameW(),
                                     db.GetUserPassword(), db.GetDataSource(), db.GetSchemaName());
    pool->Connect();
    std::printf("CONNECTED=1\n");
    pool->Disconnect();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "install-dir")
            return InstallDir(args[1]);
        if (args.size() == 2 && args[0] == "hostpath") {
            std::printf("%s\n", platform::HostPathFromWindows(Wide(args[1])).c_str());
            return 0;
        }
        if (args.size() == 4 && args[0] == "check-config")
            return CheckConfig(args[1], args[2], args[3]);
        if (args.size() == 2 && args[0] == "connect")
            return Connect(args[1]);
    } catch (EGeneric const& e) {
        std::fprintf(stderr, "xvfb_fixture: %s\n", e.what());
        return 1;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "xvfb_fixture: %s\n", e.what());
        return 1;
    } VELIX_CATCH_ALL {
        std::fprintf(stderr, "xvfb_fixture: unknown exception\n");
        return 1;
    }
    std::fprintf(stderr, "usage: xvfb_fixture install-dir TEXT | hostpath WINDOWS_PATH | check-config WINDOWS_PATH USER "
                         "PASSWORD_FILE | connect WINDOWS_PATH\n");
    return 2;
}
