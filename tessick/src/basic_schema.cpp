// The update along the script chain and the checks that tell what a schema allows.

#include "basic_schema.h"

#include <algorithm>
#include <string>

#include "ko/exceptions.h"
#include "messages.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace dbinstaller {

using VtBase::TraceInformation;
using VtBase::TraceWarning;

std::uint32_t LeadingNumber(std::wstring const& text)
{
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            break;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        if (value > 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(value);
}

void CBasicSchema::UpdateDatabase(std::uint32_t targetVersion, std::wstring const& scriptFolder,
                                  std::wstring const& scriptArgument)
{
    char const* const place = "dbinstaller::CBasicSchema::UpdateDatabase";
    if (!IsSchemaExist()) {
        m_trace.Trace(TraceWarning, "[dbinstaller::CBasicSchema::UpdateDatabase] Schema doesn't exist. Update impossible!\n");
        qe::Guard::ThrowInvalidOperationException(L"Update Database", LoadResourceString(msg::SchemaMissing),
                                                  QE_THROW_PLACE(place));
    }
    if (!IsServerRoleExist()) {
        m_trace.Trace(TraceInformation,
                      "[dbinstaller::CBasicSchema::UpdateDatabase] Server role doesn't exist. Try create it.\n");
        CreateServerRole();
    }
    std::uint32_t const current = GetSchemaVersion();
    m_trace.Trace(TraceInformation, "Current schema version: %d\n", current);
    if (current == targetVersion) {
        m_trace.Trace(TraceInformation,
                      "[dbinstaller::CBasicSchema::UpdateDatabase] Update schema from version: %d to version: %d. "
                      "Do nothing.\n",
                      current, targetVersion);
        return;
    }
    ScriptChain chain = m_updateTable.GetScriptChain(current, targetVersion);
    if (chain.empty())
        qe::Guard::ThrowInvalidOperationException(L"Update Database",
                                                  L"Can't update schema from version: " + std::to_wstring(current) +
                                                      L" to version: " + std::to_wstring(targetVersion) + L".",
                                                  QE_THROW_PLACE(place));
    m_trace.Trace(TraceInformation,
                  "[dbinstaller::CBasicSchema::UpdateDatabase] Schema ready for Update from version: %d to version: "
                  "%d.\n",
                  current, targetVersion);
    PrepareForUpdate();
    for (auto& step : chain) {
        std::stable_sort(step.second.begin(), step.second.end(),
                         [](ScriptInfo const& a, ScriptInfo const& b) { return a.order > b.order; });
        for (ScriptInfo const& script : step.second) {
            m_trace.Trace(TraceInformation, L"[dbinstaller::CBasicSchema::UpdateDatabase] DbUpdate %s %d -> %d(%d): %s(%s)\n",
                          script.isDba ? L"(DBA)" : L"", step.first.first, step.first.second, script.order,
                          script.fileName.c_str(), script.description.c_str());
            std::wstring const path = CombinePath(scriptFolder, script.fileName);
            if (script.isDba)
                ExecuteDbaScript(path, scriptArgument);
            else
                ExecuteScript(path, scriptArgument);
        }
    }
    m_trace.Trace(TraceInformation, "[dbinstaller::CBasicSchema::UpdateDatabase] Schema update successfully\n");
}

bool CBasicSchema::CanUpdate(std::uint32_t targetVersion)
{
    try {
        if (!IsSchemaExist()) {
            m_trace.Trace(TraceInformation, "[dbinstaller::CBasicSchema::CanUpdate] Schema not exist. Update impossible!");
            return false;
        }
        bool const role = IsServerRoleExist();
        m_trace.Trace(TraceInformation, "[dbinstaller::CBasicSchema::CanUpdate] Server role %s;\n",
                      role ? "exist" : "not exist");
        std::uint32_t const current = GetSchemaVersion();
        m_trace.Trace(TraceInformation, "[dbinstaller::CBasicSchema::CanUpdate] Current schema version: %d\n", current);
        return !m_updateTable.GetScriptChain(current, targetVersion).empty();
    } catch (EGeneric const& e) {
        m_trace.Trace(TraceWarning, "CanUpdate error:  %s\n", e.what());
        return false;
    }
}

bool CBasicSchema::CanUninstall()
{
    bool const exists = IsSchemaExist();
    m_trace.Trace(TraceInformation, exists ? "Schema ready for Uninstall\n"
                                           : "Schema not ready for Uninstall. Schema not exist\n");
    return exists;
}

bool CBasicSchema::CanReUse(std::uint32_t targetVersion)
{
    if (GetSchemaVersion() == targetVersion)
        return true;
    return CanUpdate(targetVersion);
}

} // namespace dbinstaller
