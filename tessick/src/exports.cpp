// The eight exports: each builds its own schema object, runs its steps and
// turns any failure into the caller's error text.

#include "tessick/exports.h"

#include <exception>
#include <string>

#include "dummy_schema.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/vt_trace.h"
#include "messages.h"
#include "module_trace.h"
#include "mssql_schema.h"
#include "oracle_schema.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "tessick/owner_password.h"

namespace dbinstaller {

VtBase::CVtTrace& ModuleTrace()
{
    static VtBase::CVtTrace trace(L"Tessick");
    return trace;
}

namespace {

using VtBase::TraceInformation;
using VtBase::TraceWarning;

// Created at load, as the module's trace is.
[[maybe_unused]] VtBase::CVtTrace& g_loadTrace = ModuleTrace();

SmartPtr<IDbSchema> CreateDbSchema(std::uint32_t dbType, std::wstring const& dataSource,
                                   std::wstring const& schemaName, std::wstring const& adminLogin,
                                   qe::SecureBuf<wchar_t> const& adminPassword)
{
    CInstallTable install;
    CUpdateTable update;
    if (dbType == 1) {
        FillMSSQLTables(install, update);
        return SmartPtr<IDbSchema>(new CMSSQLSchema(ModuleTrace(), install, update, dataSource, schemaName,
                                                    L"VT7SERVER", adminLogin, adminPassword));
    }
    if (dbType == 0) {
        // Refused before the owner's password is read or a library is loaded.
        COracleSchema::CheckServerAddress(dataSource);
        FillOracleTables(install, update);
        return SmartPtr<IDbSchema>(new COracleSchema(ModuleTrace(), install, L"dba_prep_30.sql", update, dataSource,
                                                     schemaName, ReadOwnerPassword(), L"VT7SERVER", adminLogin,
                                                     adminPassword));
    }
    return SmartPtr<IDbSchema>(new CDummySchema(dbType));
}

std::wstring DescriptionOf(EGeneric const& e)
{
    _value_t const description = e.get_value(qe::Guard::Param_Description);
    if (description.has_value()) {
        std::wstring text = description.as_wstring();
        if (!text.empty())
            return text;
    }
    return as_wstring(e.what(), CP_ACP);
}

// Runs the steps between the export's two trace lines; false with the error
// text on any failure. An update's invalid-operation failure reads as the
// update message, its own description after it.
template <class Steps>
bool RunExport(char const* name, std::wstring& errorText, bool isUpdate, Steps&& steps)
{
    try {
        steps();
        return true;
    } catch (qe::Guard::CInvalidOperationException const& e) {
        ModuleTrace().Trace(TraceWarning, "[dbinstaller::%s] Exception: %s", name, e.what());
        if (isUpdate)
            errorText = LoadResourceString(msg::UpdateFailed) + L" " + DescriptionOf(e);
        else
            errorText = DescriptionOf(e);
    } catch (EGeneric const& e) {
        ModuleTrace().Trace(TraceWarning, "[dbinstaller::%s] Exception: %s", name, e.what());
        errorText = DescriptionOf(e);
    } catch (std::exception const& e) {
        ModuleTrace().Trace(TraceWarning, "[dbinstaller::%s] Exception: %s", name, e.what());
        errorText = as_wstring(e.what(), CP_ACP);
    } VELIX_CATCH_ALL {
        ModuleTrace().Trace(TraceWarning, "[dbinstaller::%s] UNHANDLED EXCEPTION!", name);
        errorText = L"UNHANDLED EXCEPTION";
    }
    return false;
}

} // namespace
} // namespace dbinstaller

using namespace dbinstaller;

bool Install(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
             std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
             std::wstring const& scriptFolder, std::wstring const& scriptArgument, std::wstring& errorText)
{
    return RunExport("Install", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin install\n");
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        schema->InstallDatabase(scriptFolder, scriptArgument, kTargetSchemaVersion);
        ModuleTrace().Trace(TraceInformation, "End install\n");
    });
}

bool Reinstall(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
               std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword, std::uint32_t version,
               std::wstring const& scriptFolder, std::wstring const& scriptArgument, std::wstring& errorText)
{
    return RunExport("Reinstall", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin Reinstall schema version: %d", version);
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        if (schema->IsSchemaExist())
            schema->UninstallDatabase();
        schema->InstallDatabase(scriptFolder, scriptArgument, version);
        ModuleTrace().Trace(TraceInformation, "End Reinstall schema version: %d", version);
    });
}

bool UnInstall(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
               std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword, std::wstring& errorText)
{
    return RunExport("UnInstall", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin UnInstall\n");
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        schema->UninstallDatabase();
        ModuleTrace().Trace(TraceInformation, "End UnInstall\n");
    });
}

bool Update(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
            std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
            std::wstring const& scriptFolder, std::wstring const& scriptArgument, std::wstring& errorText)
{
    return RunExport("Update", errorText, true, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin Update\n");
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        schema->UpdateDatabase(kTargetSchemaVersion, scriptFolder, scriptArgument);
        ModuleTrace().Trace(TraceInformation, "End Update\n");
    });
}

bool CheckConnection(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                     std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                     bool requireAdminRights, std::wstring& errorText)
{
    return RunExport("CheckConnection", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin check DBA\n");
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        if (requireAdminRights && !schema->HaveAdminRights())
            qe::Guard::ThrowAbortOperationException(L"Check Admin rights",
                                                    FormatResourceMessage(msg::NoAdminRights, adminLogin),
                                                    QE_THROW_PLACE("dbinstaller::CheckConnection"));
        ModuleTrace().Trace(TraceInformation, "End check DBA\n");
    });
}

bool GetSchemaInfo(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                   std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword, SchemaInfo* info,
                   std::wstring& errorText)
{
    bool const ok = RunExport("GetSchemaInfo", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin GetSchemaInfo\n");
        if (!info)
            qe::Guard::ThrowNullArgumentException(L"info", L"", QE_THROW_PLACE("dbinstaller::GetSchemaInfo"));
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        SchemaInfo result{false, 0, kTargetSchemaVersion, false, false};
        result.isExist = schema->IsSchemaExist();
        if (result.isExist) {
            result.currentVersion = schema->GetSchemaVersion();
            result.canUpdate = schema->CanUpdate(kTargetSchemaVersion);
            result.canReUse = schema->CanReUse(kTargetSchemaVersion);
        }
        *info = result;
        ModuleTrace().Trace(TraceInformation, "End GetSchemaInfo\n");
    });
    if (!ok && info)
        *info = SchemaInfo{false, 0, 0, false, false};
    return ok;
}

bool CheckZemUser(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                  std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                  std::wstring const& userName, qe::SecureBuf<wchar_t> const& password, std::wstring& errorText)
{
    return RunExport("CheckZemUser", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin CheckZemUser\n");
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        schema->CheckZemUser(userName);
        if (schema->IsUserExist(userName) || schema->IsLoginExist(userName))
            schema->CheckConnection(userName, password);
        else
            ModuleTrace().Trace(TraceInformation,
                                L"[dbinstaller::CheckZemUser] User [%s] doesn't exist - create it at the next step.\n",
                                userName.c_str());
        ModuleTrace().Trace(TraceInformation, "End CheckZemUser\n");
    });
}

bool CreateZemUser(std::uint32_t dbType, std::wstring const& dataSource, std::wstring const& schemaName,
                   std::wstring const& adminLogin, qe::SecureBuf<wchar_t> const& adminPassword,
                   std::wstring const& userName, qe::SecureBuf<wchar_t> const& password, std::wstring& errorText)
{
    return RunExport("CreateZemUser", errorText, false, [&] {
        ModuleTrace().Trace(TraceInformation, "Begin CreateZemUser\n");
        SmartPtr<IDbSchema> schema = CreateDbSchema(dbType, dataSource, schemaName, adminLogin, adminPassword);
        schema->CheckZemUser(userName);
        if (schema->IsUserExist(userName)) {
            ModuleTrace().Trace(TraceInformation, L"[dbinstaller::CreateZemUser] User [%s] exist. Check connection.",
                                userName.c_str());
            schema->CheckConnection(userName, password);
        } else {
            ModuleTrace().Trace(TraceInformation, L"User [%s] doesn't exist. Try create it.", userName.c_str());
            schema->CreateUser(userName, password);
            ModuleTrace().Trace(TraceInformation, L"User [%s] created successfully.", userName.c_str());
        }
        ModuleTrace().Trace(TraceInformation, "End CreateZemUser\n");
    });
}
