#pragma once
// What the schema objects of both server types share: the update along the
// shortest chain of update scripts and the checks of what a schema allows.

#include <cstdint>
#include <string>

#include "ko/vt_trace.h"
#include "qe/service.h"
#include "tessick/schema.h"

namespace dbinstaller {

class CBasicSchema : public IDbSchema, private qe::noncopyable {
public:
    CBasicSchema(VtBase::CVtTrace& trace, CInstallTable const& installTable, CUpdateTable const& updateTable)
        : m_trace(trace), m_installTable(installTable), m_updateTable(updateTable)
    {
    }

    void UpdateDatabase(std::uint32_t targetVersion, std::wstring const& scriptFolder,
                        std::wstring const& scriptArgument) override;
    bool CanInstall() override { return true; }
    bool CanUpdate(std::uint32_t targetVersion) override;
    bool CanUninstall() override;
    bool CanReUse(std::uint32_t targetVersion) override;

    virtual void PrepareForUpdate() = 0;
    virtual void CreateServerRole() = 0;
    virtual void ExecuteScript(std::wstring const& scriptPath, std::wstring const& scriptArgument) = 0;
    virtual void ExecuteDbaScript(std::wstring const& scriptPath, std::wstring const& scriptArgument) = 0;

    std::wstring GetInstallScriptPath(std::wstring const& scriptFolder, std::uint32_t version) const
    {
        return CombinePath(scriptFolder, m_installTable.GetScriptName(version));
    }

protected:
    VtBase::CVtTrace& m_trace;
    CInstallTable m_installTable;
    CUpdateTable m_updateTable;
};

// The leading decimal digits of a text as a number (0 when there are none).
std::uint32_t LeadingNumber(std::wstring const& text);

} // namespace dbinstaller
