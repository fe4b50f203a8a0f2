#pragma once
// The job of upgrade tasks (type 4): the distributive is fetched from its
// share or local folder into the agent's protected cache (the copy is what
// is checked and used, never the source again), checked to be newer than the
// installed product, and its agent program put in place of the running one
// when that is newer or differs (the job then ends with 753, the service
// restarts from the new program and the task runs again); then the new
// package's engine upgrades the product. A failed upgrade puts the old agent
// program back.
//
// The programs of a copied package are trusted only when their SHA-256
// matches the package description's ("product.xml"); a version number or a
// CRC is no proof that a file is the one the package was made with. The
// hash catches a damaged or half-copied package, not a changed one:
// product.xml is not signed, so whoever can change a program in the source
// can change its listed hash too.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tovrin/distributive_copy.h"
#include "tovrin/installer_job.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

// zlib's crc32 of the file's content from 0; false when it cannot be opened.
bool FileHash(std::wstring const& path, std::uint32_t& hash);
// The SHA-256 of the file's content in lower-case hex; empty when it cannot
// be read.
std::string FileSha256(std::wstring const& path);

class CUpgradeJob : public CInstallerJob {
public:
    CUpgradeJob(std::shared_ptr<CInstallContext> context, std::uint32_t options);
    ~CUpgradeJob() override;

    bool IsSaveIconInfo() override { return m_code != 753 && m_code != 1604; }
    CRebootOptions GetRebootOptions() override { return CRebootOptions(GetRebooutType()); }
    bool NeedSessionNotify() override { return true; }
    bool NeedRestorePoint() override { return true; }
    bool NeedLogoffNewSessions() override { return m_state == 1; }
    bool RefuseInTeHardMode() override { return true; }
    bool CanCancel() override;
    void Cancel() override;
    std::int32_t GetRebooutType() override { return m_rebootType; }
    unsigned GetOperationNameId() override { return 210; }

    void Prepare() override;
    void Finalize() override;
    void Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
              bool* errorReported) override;

    // The version of the distributive's agent program; raises 777 when it has
    // none, 1638 when the installed product is not older.
    ModuleVersion CheckNewDistributive();
    // Puts the distributive's agent program in place of the running one;
    // false when nothing was replaced (the same bytes at the same version).
    bool CopySelf(bool sameVersion);
    // Both files read and of equal SHA-256.
    bool CompareModules(std::wstring const& newModule, std::wstring const& currentModule);
    static wchar_t const* GetAgentFileName() { return L"Tovrin.exe"; }

    // The running agent's folder and version, the program's own unless set
    // (a test program has no agent folder and no agent version of its own).
    void SetAgentFolder(std::wstring folder) { m_agentFolder = std::move(folder); }
    void SetAgentVersion(ModuleVersion version) { m_agentVersion = std::move(version); }
    void SetCopyPacing(CCopyPacing pacing) { m_pacing = std::move(pacing); }
    // The copy of the distributive, once the fetch has begun.
    std::shared_ptr<CCopyJob> CopyJob() const;

private:
    std::wstring ClientFolder(std::wstring source) const;
    std::wstring AgentFolder() const;
    void FetchDistributive();
    void CheckModuleHashes(wchar_t const* function);

    std::uint32_t m_options;
    std::int32_t m_rebootType = 1;
    std::wstring m_oldModule;
    // Set on the job's thread while Cancel may read it from the control thread.
    mutable std::mutex m_copyLock;
    std::shared_ptr<CCopyJob> m_copyJob;
    std::wstring m_agentFolder;
    ModuleVersion m_agentVersion;
    CCopyPacing m_pacing;
};

} // namespace Tovrin
