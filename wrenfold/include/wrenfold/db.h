#pragma once
// The schema installer ("Tessick.dll") as the credentials dialog uses it: the
// library loaded when a CDb is made and unloaded when it goes, each export
// looked up by name at every call, always for SQL Server (database type 1).

#include <string>

#include "qe/secure_buf.h"
#include "tessick/schema.h"
#include "vtbase/dll.h"

namespace change {

// The result of a check or of the user's creation: the installer's error
// text means something only when ok is false.
struct CallResult {
    bool ok = false;
    std::wstring errorText;
};

class IDb {
public:
    virtual ~IDb() = default;
    // Whether the login reaches the server; never raises for a false answer.
    virtual CallResult CheckConnection() = 0;
    // The schema's state; raises when the query fails.
    virtual dbinstaller::SchemaInfo GetSchemaInfo() = 0;
    // Installs the schema; raises on failure.
    virtual void Install() = 0;
    // Creates or sets up the server's own database user.
    virtual CallResult CreateZemUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) = 0;
    // Updates an existing schema to the installer's version; raises on failure.
    virtual void Update() = 0;
};

class CDb : public IDb {
public:
    // Loads the library; raises the library's loading error.
    CDb(std::wstring const& dataSource, std::wstring const& schemaName, std::wstring const& scriptFolder,
        std::wstring const& login, qe::SecureBuf<wchar_t> const& password);

    CallResult CheckConnection() override;
    dbinstaller::SchemaInfo GetSchemaInfo() override;
    void Install() override;
    CallResult CreateZemUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password) override;
    void Update() override;

    static constexpr wchar_t kLibraryName[] = L"Tessick.dll";

private:
    VtBase::CDll m_dll;
    std::wstring const m_dataSource;
    std::wstring const m_schemaName;
    std::wstring const m_scriptFolder;
    std::wstring const m_login;
    qe::SecureBuf<wchar_t> const m_password;
};

} // namespace change
