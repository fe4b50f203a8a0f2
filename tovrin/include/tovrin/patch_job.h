#pragma once
// The job of the patch tasks: type 100 applies the patches the task lists,
// type 6 removes the listed ones or, when it lists none, every removable
// installed patch (critical patches are never removed). Each patch is run by
// its own program; one patch failing does not stop the others. The result
// document holds one "patch" element per patch dropped or handled.

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <string>

#include "tovrin/installer_job.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/patch.h"

namespace Tovrin {

class CApplyRemovePatchesJob : public CInstallerJob {
public:
    // Type 100 (apply) or 6 (remove). Messages go to the context's writer.
    CApplyRemovePatchesJob(std::shared_ptr<CInstallContext> context, std::int32_t type);

    bool IsSaveIconInfo() override { return true; }
    bool IsSucceeded(DWORD code) override { return code == 0 || code == 1626; }
    bool NeedSessionNotify() override { return true; }
    bool NeedLogoffNewSessions() override { return m_state == 1; }
    bool RefuseInTeHardMode() override { return true; }
    std::int32_t GetRebooutType() override { return m_code == 0 ? 2 : 1; }
    unsigned GetOperationNameId() override { return IsApply() ? 212 : 211; }
    unsigned GetFinishedWordId() override { return IsApply() ? 216 : 215; }

    void Prepare() override;
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;
    void FillXmlresult(VtInstallLib::CXmlElement& root, VtInstallLib::CXmlDocument& document) override;
    void Finalize() override;

    // Each path before a "*" becomes a patch; what follows the last "*" is
    // not a path.
    void ParsePatchesString(std::wstring const& text);

    std::list<CPatch> const& Patches() const { return m_patches; }
    std::list<CPatchResultEntry> const& ResultEntries() const { return m_results; }
    std::wstring const& TemporaryFolder() const { return m_tempFolder; }

private:
    bool IsApply() const { return m_type == kTaskTypeApplyRemovePatches; }
    std::wstring NameOf(CPatch const& patch) const;
    void PrepareRemoval();
    void PrepareApply();

    std::list<CPatchResultEntry> m_results;
    std::list<CPatch> m_patches;
    std::wstring m_tempFolder;
};

} // namespace Tovrin
