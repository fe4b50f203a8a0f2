#pragma once
// Install tasks: one installer operation a local client hands to the agent
// (install, repair, uninstall, upgrade, one component, patches, two
// queries), the XML that carries it between the two processes, and the
// records that read its result back.
//
// Type codes and classes: 1 CInstallTask, 2 CRepairTask, 3 CUninstallTask,
// 4 CUpgradeTask, 5 CManageTask, 6 and 100 CApplyRemovePatchesTask,
// 103 CIsInstalledTask, 104 CGetListPatchesTask; CreateInstallTask builds the
// no-task object (CCommonInstallTask, empty id, type 0) for any other code.
//
// Ids are the text of a GUID in braces, 38 characters; every operation that
// names a kernel object or a registry key after the id refuses any other id
// with ERROR_INVALID_PARAMETER.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "vtbase/win32_event.h"
#include "vtbase/win32_handle.h"
#include "vtinstalllib/task_xml.h"

inline constexpr int kTaskTypeNone = 0;
inline constexpr int kTaskTypeInstall = 1;
inline constexpr int kTaskTypeRepair = 2;
inline constexpr int kTaskTypeUninstall = 3;
inline constexpr int kTaskTypeUpgrade = 4;
inline constexpr int kTaskTypeManage = 5;
inline constexpr int kTaskTypePatches = 6;
inline constexpr int kTaskTypeApplyRemovePatches = 100;
inline constexpr int kTaskTypeIsInstalled = 103;
inline constexpr int kTaskTypeGetListPatches = 104;

// What a finished task answered: parsed from a result document.
class CInstallTaskResult {
public:
    CInstallTaskResult() = default;
    // Raises the COM error E_POINTER for a text that holds no document.
    explicit CInstallTaskResult(std::wstring const& text);
    virtual ~CInstallTaskResult() = default;

    std::int32_t code = 0;
    std::wstring description;
    std::int32_t op = -1;
    std::wstring xml;
};

struct CPatchResultEntry {
    std::wstring path;
    std::wstring description;
    std::int32_t code = 0;
};

class CPatchInstallTaskResult : public CInstallTaskResult {
public:
    explicit CPatchInstallTaskResult(std::wstring const& text);

    std::list<CPatchResultEntry> patches;
};

// A new result document: root "install_result" with "time" the current UTC
// time to the whole second ("2024-05-06T07:08:09.000Z").
class CTaskXMLResult {
public:
    CTaskXMLResult();
    // The same at a given time (FILETIME, UTC), for callers that fix it.
    explicit CTaskXMLResult(std::uint64_t fileTime);

    VtInstallLib::CXmlDocument& Document() { return m_document; }
    VtInstallLib::CXmlElement& Root() { return *m_document.Root(); }
    std::wstring Xml() const { return m_document.Xml(); }

private:
    VtInstallLib::CXmlDocument m_document;
};

// "%04u-%02u-%02uT%02u:%02u:%02u.000Z" of a FILETIME (UTC).
std::wstring FormatResultTime(std::uint64_t fileTime);

class CCommonInstallTask {
public:
    CCommonInstallTask(std::wstring id, int type, int timeout);
    virtual ~CCommonInstallTask();
    CCommonInstallTask(CCommonInstallTask const&) = delete;
    CCommonInstallTask& operator=(CCommonInstallTask const&) = delete;

    // The virtual operations keep this order.
    virtual void Store();
    virtual void Complete(std::uint32_t code, std::wstring const& text);
    virtual void Load();
    virtual std::wstring GetId() const;
    virtual std::wstring GetLocale() const;
    virtual std::wstring GetSource() const;
    virtual void SetSrcPath(std::wstring const& folder);
    virtual void Run();
    virtual void Wait(std::uint32_t milliseconds);
    virtual std::wstring GetRunningEventName() const;
    virtual void Dump() const;
    virtual void SetPersistent(bool persistent);
    virtual bool IsPersistent() const;
    virtual std::shared_ptr<CInstallTaskResult> GetResult();
    virtual void SetInteractive(bool interactive);
    virtual bool IsInteractive() const;
    virtual int GetTimeout() const;
    virtual bool IsTrackable() const;
    virtual void SetPending();
    virtual bool CanRunConcurrently() const;
    virtual std::wstring GetTaskMapName() const;
    virtual std::wstring GetResultMapName() const;
    virtual void SaveToXml(VtInstallLib::CXmlElement& task, VtInstallLib::CXmlDocument& document);
    virtual void LoadFromXml(VtInstallLib::CXmlElement const& task, VtInstallLib::CXmlDocument const& document);

    int GetType() const { return m_type; }
    std::uint64_t GetTimeCreated() const { return m_timeCreated; }
    std::wstring const& GetResultText() const { return m_resultText; }
    std::uint32_t GetResultCode() const { return m_resultCode; }

    // The task XML (declaration, then the "task" element).
    std::wstring SerializeToXml();
    // Sets the fields from a task XML. Raises the COM error E_POINTER for a
    // text that holds no document, and CVtError ERROR_INVALID_PARAMETER when
    // the text's type is not this object's type (the class was chosen by the
    // type, and the job would be chosen by the text's).
    void InitFromXml(std::wstring const& text);

    // The registry values of Task\<id>.
    void SetRegDword(wchar_t const* name, DWORD value);
    void SetRegString(wchar_t const* name, std::wstring const& text);
    void SetRegTime(wchar_t const* name, std::uint64_t fileTime);
    DWORD GetRegDword(wchar_t const* name) const;
    std::wstring GetRegString(wchar_t const* name) const;
    std::uint64_t GetRegTime(wchar_t const* name) const;

protected:
    void CreateRunningEvent();

    std::wstring m_source;
    int m_timeout;
    VtBase::CWin32Event m_runningEvent{true};
    VtBase::CWin32Handle m_taskMapping;
    VtBase::CWin32Handle m_resultMapping;
    std::uint32_t m_resultCode = 0;
    std::wstring m_resultText;
    std::wstring m_locale;
    bool m_persistent = false;
    bool m_interactive = false;
    std::uint64_t m_timeCreated;
    int m_type;
    std::wstring m_id;
};

class CInstallTask : public CCommonInstallTask {
public:
    // A non-empty source reads "VtInst.rsp" there for the locale.
    CInstallTask(std::wstring id, std::wstring source, int timeout);
    void Load() override;
    bool IsPersistent() const override;
};

class CRepairTask : public CCommonInstallTask {
public:
    CRepairTask(std::wstring id, int timeout);
};

class CUninstallTask : public CCommonInstallTask {
public:
    CUninstallTask(std::wstring id, int timeout);
};

class CGetListPatchesTask : public CCommonInstallTask {
public:
    explicit CGetListPatchesTask(std::wstring id);
    bool IsTrackable() const override;
};

class CUpgradeTask : public CCommonInstallTask {
public:
    CUpgradeTask(std::wstring id, std::wstring source, int timeout, std::list<std::wstring> patchFolders,
                 int options);
    // Code 753 is not a result: the agent restarts to finish the upgrade.
    void Complete(std::uint32_t code, std::wstring const& text) override;
    void SaveToXml(VtInstallLib::CXmlElement& task, VtInstallLib::CXmlDocument& document) override;
    void LoadFromXml(VtInstallLib::CXmlElement const& task, VtInstallLib::CXmlDocument const& document) override;

    std::list<std::wstring> const& GetPatchFolders() const { return m_patchFolders; }
    int GetOptions() const { return m_options; }

private:
    int m_options;
    std::list<std::wstring> m_patchFolders;
};

class CManageTask : public CCommonInstallTask {
public:
    CManageTask(std::wstring id, int component, bool install, int removeArgument, bool force);
    bool IsPersistent() const override;
    bool IsTrackable() const override;
    void SaveToXml(VtInstallLib::CXmlElement& task, VtInstallLib::CXmlDocument& document) override;
    void LoadFromXml(VtInstallLib::CXmlElement const& task, VtInstallLib::CXmlDocument const& document) override;

    virtual bool IsInstall() const;
    virtual int GetRemoveArgument() const;
    virtual int GetComponent() const;
    virtual bool IsForce() const;

private:
    int m_component;
    int m_removeArgument;
    bool m_install;
    bool m_force;
};

class CApplyRemovePatchesTask : public CCommonInstallTask {
public:
    CApplyRemovePatchesTask(std::wstring id, int type, std::list<std::wstring> patches, int timeout);
    std::shared_ptr<CInstallTaskResult> GetResult() override;
    void SaveToXml(VtInstallLib::CXmlElement& task, VtInstallLib::CXmlDocument& document) override;
    void LoadFromXml(VtInstallLib::CXmlElement const& task, VtInstallLib::CXmlDocument const& document) override;

    std::list<std::wstring> const& GetPatches() const { return m_patches; }

private:
    std::list<std::wstring> m_patches;
};

class CIsInstalledTask : public CCommonInstallTask {
public:
    CIsInstalledTask(std::wstring id, int component);
    bool IsTrackable() const override;
    void SaveToXml(VtInstallLib::CXmlElement& task, VtInstallLib::CXmlDocument& document) override;
    void LoadFromXml(VtInstallLib::CXmlElement const& task, VtInstallLib::CXmlDocument const& document) override;

    virtual int GetComponent() const;

private:
    int m_component;
};

using InstallTaskPtr = std::shared_ptr<CCommonInstallTask>;

// The shell of the task for an announced type; Load fills it in.
InstallTaskPtr CreateInstallTask(std::wstring const& id, int type);

// The upgrade task's folder list: each folder with one backslash at its end,
// then "*"; the split skips empty pieces and ignores text after the last "*".
std::wstring JoinPatchFolders(std::list<std::wstring> const& folders);
std::list<std::wstring> SplitPatchFolders(std::wstring const& text);

// Whether the id is a GUID in braces as clients make them (38 characters).
bool IsValidTaskId(std::wstring const& id);
