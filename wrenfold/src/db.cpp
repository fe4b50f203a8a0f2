#include "wrenfold/db.h"

#include <cstdint>
#include <cstring>

#include "qe/guard.h"
#include "qe/throw_place.h"
#include "tessick/exports.h"

namespace change {

namespace {

// The installer's numbering: 0 Oracle, 1 SQL Server.
constexpr std::uint32_t kSqlServer = 1;

// The export of that name with the type of the installer's own declaration.
template <class Function>
Function Export(VtBase::CDll const& dll, char const* name)
{
    return reinterpret_cast<Function>(dll.GetFuncAddress(name));
}

} // namespace

CDb::CDb(std::wstring const& dataSource, std::wstring const& schemaName, std::wstring const& scriptFolder,
         std::wstring const& login, qe::SecureBuf<wchar_t> const& password)
    : m_dll(kLibraryName), m_dataSource(dataSource), m_schemaName(schemaName), m_scriptFolder(scriptFolder),
      m_login(login), m_password(password)
{
}

CallResult CDb::CheckConnection()
{
    auto const call = Export<decltype(&::CheckConnection)>(m_dll, "CheckConnection");
    CallResult result;
    result.ok = call(kSqlServer, m_dataSource, m_schemaName, m_login, m_password, false, result.errorText);
    return result;
}

dbinstaller::SchemaInfo CDb::GetSchemaInfo()
{
    auto const call = Export<decltype(&::GetSchemaInfo)>(m_dll, "GetSchemaInfo");
    dbinstaller::SchemaInfo info;
    std::memset(&info, 0, sizeof info);
    std::wstring errorText;
    if (!call(kSqlServer, m_dataSource, m_schemaName, m_login, m_password, &info, errorText))
        qe::Guard::ThrowInvalidOperationException(L"GetSchemaInfo", errorText,
                                                  QE_THROW_PLACE("change::CDb::GetSchemaInfo"));
    return info;
}

void CDb::Install()
{
    auto const call = Export<decltype(&::Install)>(m_dll, "Install");
    std::wstring const scriptArgument;
    std::wstring errorText;
    if (!call(kSqlServer, m_dataSource, m_schemaName, m_login, m_password, m_scriptFolder, scriptArgument, errorText))
        qe::Guard::ThrowInvalidOperationException(L"Install", errorText, QE_THROW_PLACE("change::CDb::Install"));
}

void CDb::Update()
{
    auto const call = Export<decltype(&::Update)>(m_dll, "Update");
    std::wstring const scriptArgument;
    std::wstring errorText;
    if (!call(kSqlServer, m_dataSource, m_schemaName, m_login, m_password, m_scriptFolder, scriptArgument, errorText))
        qe::Guard::ThrowInvalidOperationException(L"Update", errorText, QE_THROW_PLACE("change::CDb::Update"));
}

CallResult CDb::CreateZemUser(std::wstring const& userName, qe::SecureBuf<wchar_t> const& password)
{
    auto const call = Export<decltype(&::CreateZemUser)>(m_dll, "CreateZemUser");
    CallResult result;
    result.ok = call(kSqlServer, m_dataSource, m_schemaName, m_login, m_password, userName, password, result.errorText);
    return result;
}

} // namespace change
