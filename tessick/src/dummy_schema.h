#pragma once
// The schema object of a database type the installer does not know: every
// operation fails with the type's number.

#include <cstdint>
#include <string>

#include "qe/service.h"
#include "tessick/schema.h"

namespace dbinstaller {

class CDummySchema : public IDbSchema, private qe::noncopyable {
public:
    explicit CDummySchema(std::uint32_t dbType)
        : m_dbType(dbType), m_message(L"Unknown database type: " + std::to_wstring(dbType))
    {
    }

    void InstallDatabase(std::wstring const&, std::wstring const&, std::uint32_t) override { Fail(); }
    void UninstallDatabase() override { Fail(); }
    void UpdateDatabase(std::uint32_t, std::wstring const&, std::wstring const&) override { Fail(); }
    void CreateUser(std::wstring const&, qe::SecureBuf<wchar_t> const&) override { Fail(); }
    void DropUser(std::wstring const&) override { Fail(); }
    void CheckConnection(std::wstring const&, qe::SecureBuf<wchar_t> const&) override { Fail(); }
    void CheckZemUser(std::wstring const&) override { Fail(L"userName"); }
    bool HaveAdminRights() override { Fail(); }
    bool CanInstall() override { Fail(); }
    bool CanUpdate(std::uint32_t) override { Fail(); }
    bool CanUninstall() override { Fail(); }
    bool CanReUse(std::uint32_t) override { Fail(); }
    bool IsSchemaExist() override { Fail(); }
    bool IsServerRoleExist() override { Fail(); }
    bool IsUserExist(std::wstring const&) override { Fail(); }
    bool IsLoginExist(std::wstring const&) override { Fail(); }
    std::uint32_t GetSchemaVersion() override { Fail(); }

private:
    [[noreturn]] void Fail(wchar_t const* argument = L"dbType") const;

    [[maybe_unused]] std::uint32_t m_dbType;
    std::wstring m_message;
};

} // namespace dbinstaller
