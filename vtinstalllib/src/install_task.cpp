// The install task classes, their XML and their result records.
#include "vtinstalllib/install_task.h"

#include <cwctype>
#include <memory>
#include <string>
#include <utility>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/systime.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/versions.h"

using VtInstallLib::CXmlDocument;
using VtInstallLib::CXmlElement;
using VtInstallLib::ParseDecimal;
using VtInstallLib::TraceLine;

namespace {

constexpr unsigned kInfo = 2;
// The well-known value "locale" of the response file.
constexpr std::uint32_t kLocaleValue = 18;

std::uint64_t Now()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::wstring WithOneBackslash(std::wstring folder)
{
    if (!folder.empty() && folder.back() != L'\\')
        folder += L'\\';
    return folder;
}

// A text that holds no document ends where MSXML's caller would first touch
// the missing element.
CXmlElement const& RootOf(CXmlDocument const& document)
{
    if (!document.Root())
        _com_issue_error(E_POINTER);
    return *document.Root();
}

} // namespace

// ----- results

std::wstring FormatResultTime(std::uint64_t fileTime)
{
    FILETIME time{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&time, &utc);
    wchar_t text[64];
    swprintf(text, 64, L"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
             utc.wMinute, utc.wSecond, 0u);
    return text;
}

CTaskXMLResult::CTaskXMLResult() : CTaskXMLResult(Now()) {}

CTaskXMLResult::CTaskXMLResult(std::uint64_t fileTime)
{
    m_document.CreateRoot(L"install_result").SetAttribute(L"time", FormatResultTime(fileTime));
}

CInstallTaskResult::CInstallTaskResult(std::wstring const& text)
{
    CXmlDocument document;
    document.Load(text);
    CXmlElement const& root = RootOf(document);
    description = root.GetAttribute(L"description");
    code = ParseDecimal(root.GetAttribute(L"code"));
    op = ParseDecimal(root.GetAttribute(L"op"));
    xml = text;
}

CPatchInstallTaskResult::CPatchInstallTaskResult(std::wstring const& text) : CInstallTaskResult(text)
{
    CXmlDocument document;
    document.Load(text);
    for (auto const& child : RootOf(document).Children()) {
        CPatchResultEntry entry;
        entry.code = ParseDecimal(child->GetAttribute(L"code"));
        entry.path = child->GetAttribute(L"path");
        entry.description = child->GetAttribute(L"description");
        patches.push_back(std::move(entry));
    }
}

// ----- the base

CCommonInstallTask::CCommonInstallTask(std::wstring id, int type, int timeout)
    : m_timeout(timeout), m_timeCreated(Now()), m_type(type), m_id(std::move(id))
{
}

CCommonInstallTask::~CCommonInstallTask() = default;

std::wstring CCommonInstallTask::GetId() const { return m_id; }
std::wstring CCommonInstallTask::GetLocale() const { return m_locale; }
std::wstring CCommonInstallTask::GetSource() const { return m_source; }

void CCommonInstallTask::SetSrcPath(std::wstring const& folder)
{
    m_source = folder;
    TraceLine(kInfo, L"%s", m_source.c_str());
}

std::wstring CCommonInstallTask::GetRunningEventName() const { return L"Global\\InstallTaskIsRunningEvent_" + m_id; }

void CCommonInstallTask::Dump() const
{
    TraceLine(kInfo, L"Type: %d Locale: %s Timeout: %d Source: %s Id: %s", m_type, m_locale.c_str(), m_timeout,
              m_source.c_str(), m_id.c_str());
}

void CCommonInstallTask::SetPersistent(bool persistent) { m_persistent = persistent; }
bool CCommonInstallTask::IsPersistent() const { return m_persistent; }
void CCommonInstallTask::SetInteractive(bool interactive) { m_interactive = interactive; }
bool CCommonInstallTask::IsInteractive() const { return m_interactive; }
int CCommonInstallTask::GetTimeout() const { return m_timeout; }
bool CCommonInstallTask::IsTrackable() const { return true; }
bool CCommonInstallTask::CanRunConcurrently() const
{
    return m_type == kTaskTypeUninstall || m_type == kTaskTypeGetListPatches;
}
std::wstring CCommonInstallTask::GetTaskMapName() const { return L"Global\\InstallTaskMap_" + m_id; }
std::wstring CCommonInstallTask::GetResultMapName() const { return L"Global\\InstallTaskResultMap_" + m_id; }
void CCommonInstallTask::SaveToXml(CXmlElement&, CXmlDocument&) {}
void CCommonInstallTask::LoadFromXml(CXmlElement const&, CXmlDocument const&) {}

std::shared_ptr<CInstallTaskResult> CCommonInstallTask::GetResult()
{
    std::wstring const text = IsPersistent() ? GetRegString(L"error") : m_resultText;
    return std::make_shared<CInstallTaskResult>(text);
}

std::wstring CCommonInstallTask::SerializeToXml()
{
    ClibFuncTraceContext context(L"CCommonInstallTask::SerializeToXml", L"" __FILE__, __LINE__);
    CXmlDocument document;
    CXmlElement& task = document.CreateRoot(L"task");
    task.SetAttribute(L"id", m_id);
    task.SetAttribute(L"type", std::to_wstring(m_type));
    task.SetAttribute(L"timeout", std::to_wstring(m_timeout));
    task.SetAttribute(L"source", m_source);
    task.SetAttribute(L"locale", m_locale);
    task.SetAttribute(L"interactive", IsInteractive() ? L"1" : L"0");
    SaveToXml(task, document);
    std::wstring xml = document.Xml();
    TraceLine(kInfo, L"%s", xml.c_str());
    return xml;
}

void CCommonInstallTask::InitFromXml(std::wstring const& text)
{
    ClibFuncTraceContext context(L"CCommonInstallTask::InitFromXml", L"" __FILE__, __LINE__);
    TraceLine(kInfo, L"%s", text.c_str());
    CXmlDocument document;
    document.Load(text);
    CXmlElement const& task = RootOf(document);
    // The class was chosen by the announced type; a text of another type
    // would run that type's job on this class's fields.
    int const type = ParseDecimal(task.GetAttribute(L"type"));
    if (type != m_type) {
        TraceLine(VtBase::TraceWarning, L"Task type %d differs from the announced %d", type, m_type);
        VtBase::ThrowError(ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"CCommonInstallTask::InitFromXml");
    }
    m_source = task.GetAttribute(L"source");
    m_id = task.GetAttribute(L"id");
    m_timeout = ParseDecimal(task.GetAttribute(L"timeout"));
    m_locale = task.GetAttribute(L"locale");
    m_interactive = ParseDecimal(task.GetAttribute(L"interactive")) == 1;
    LoadFromXml(task, document);
    Dump();
}

// ----- the classes

CInstallTask::CInstallTask(std::wstring id, std::wstring source, int timeout)
    : CCommonInstallTask(std::move(id), kTaskTypeInstall, timeout)
{
    ClibFuncTraceContext context(L"CInstallTask::CInstallTask", L"" __FILE__, __LINE__);
    m_persistent = true;
    m_source = std::move(source);
    if (m_source.empty())
        return;
    TraceLine(kInfo, L"%s", m_source.c_str());
    std::unique_ptr<VtInstall::IResponseFile> file(CreateResponseFile());
    if (!file)
        VtBase::ThrowError(ERROR_FILE_NOT_FOUND, L"" __FILE__, __LINE__, L"CInstallTask::CInstallTask");
    file->SetAutoSave(false);
    std::wstring const path = WithOneBackslash(m_source) + L"VtInst.rsp";
    file->Load(path.c_str());
    m_locale = file->GetWellKnownValue(kLocaleValue);
    TraceLine(kInfo, L"%s", m_locale.c_str());
}

void CInstallTask::Load()
{
    ClibFuncTraceContext context(L"CInstallTask::Load", L"" __FILE__, __LINE__);
    CCommonInstallTask::Load();
}

bool CInstallTask::IsPersistent() const { return true; }

CRepairTask::CRepairTask(std::wstring id, int timeout) : CCommonInstallTask(std::move(id), kTaskTypeRepair, timeout)
{
    ClibFuncTraceContext context(L"CRepairTask::CRepairTask", L"" __FILE__, __LINE__);
    m_persistent = true;
    m_locale = GetProductLocale();
}

CUninstallTask::CUninstallTask(std::wstring id, int timeout)
    : CCommonInstallTask(std::move(id), kTaskTypeUninstall, timeout)
{
    ClibFuncTraceContext context(L"CUninstallTask::CUninstallTask", L"" __FILE__, __LINE__);
    m_persistent = true;
    m_locale = GetProductLocale();
}

CGetListPatchesTask::CGetListPatchesTask(std::wstring id)
    : CCommonInstallTask(std::move(id), kTaskTypeGetListPatches, 0)
{
    ClibFuncTraceContext context(L"CGetListPatchesTask::CGetListPatchesTask", L"" __FILE__, __LINE__);
    m_locale = GetProductLocale();
}

bool CGetListPatchesTask::IsTrackable() const { return false; }

CUpgradeTask::CUpgradeTask(std::wstring id, std::wstring source, int timeout, std::list<std::wstring> patchFolders,
                           int options)
    : CCommonInstallTask(std::move(id), kTaskTypeUpgrade, timeout), m_options(options),
      m_patchFolders(std::move(patchFolders))
{
    ClibFuncTraceContext context(L"CUpgradeTask::CUpgradeTask", L"" __FILE__, __LINE__);
    m_persistent = true;
    m_source = std::move(source);
    m_locale = GetProductLocale();
    if (m_locale.empty())
        m_locale = GetDefaultLocale();
    for (auto const& folder : m_patchFolders)
        TraceLine(kInfo, L"%s", folder.c_str());
}

void CUpgradeTask::Complete(std::uint32_t code, std::wstring const& text)
{
    ClibFuncTraceContext context(L"CUpgradeTask::Complete", L"" __FILE__, __LINE__);
    // The agent restarts itself to finish the upgrade: not a result.
    if (code == 753)
        return;
    CCommonInstallTask::Complete(code, text);
}

void CUpgradeTask::SaveToXml(CXmlElement& task, CXmlDocument&)
{
    task.SetAttribute(L"options", std::to_wstring(m_options));
    if (!m_patchFolders.empty())
        task.AppendChild(L"patch").SetText(JoinPatchFolders(m_patchFolders));
}

void CUpgradeTask::LoadFromXml(CXmlElement const& task, CXmlDocument const&)
{
    m_options = ParseDecimal(task.GetAttribute(L"options"));
    if (CXmlElement const* patch = task.FirstChild(L"patch")) {
        m_patchFolders = SplitPatchFolders(patch->Text());
        for (auto const& folder : m_patchFolders)
            TraceLine(kInfo, L"%s", folder.c_str());
    }
}

CManageTask::CManageTask(std::wstring id, int component, bool install, int removeArgument, bool force)
    : CCommonInstallTask(std::move(id), kTaskTypeManage, 0), m_component(component),
      m_removeArgument(removeArgument), m_install(install), m_force(force)
{
    ClibFuncTraceContext context(L"CManageTask::CManageTask", L"" __FILE__, __LINE__);
    m_persistent = true;
    m_locale = GetProductLocale();
}

bool CManageTask::IsPersistent() const { return true; }
bool CManageTask::IsTrackable() const { return false; }
bool CManageTask::IsInstall() const { return m_install; }
int CManageTask::GetRemoveArgument() const { return m_removeArgument; }
int CManageTask::GetComponent() const { return m_component; }
bool CManageTask::IsForce() const { return m_force; }

void CManageTask::SaveToXml(CXmlElement& task, CXmlDocument&)
{
    task.SetAttribute(L"is_install", m_install ? L"1" : L"0");
    task.SetAttribute(L"force", m_force ? L"1" : L"0");
    task.SetAttribute(L"component", std::to_wstring(m_component));
}

void CManageTask::LoadFromXml(CXmlElement const& task, CXmlDocument const&)
{
    m_component = ParseDecimal(task.GetAttribute(L"component"));
    m_install = task.GetAttribute(L"is_install") == L"1";
    m_force = task.GetAttribute(L"force") == L"1";
}

CApplyRemovePatchesTask::CApplyRemovePatchesTask(std::wstring id, int type, std::list<std::wstring> patches,
                                                 int timeout)
    : CCommonInstallTask(std::move(id), type, timeout), m_patches(std::move(patches))
{
    ClibFuncTraceContext context(L"CApplyRemovePatchesTask::CApplyRemovePatchesTask", L"" __FILE__, __LINE__);
    m_persistent = true;
    m_locale = GetProductLocale();
    TraceLine(kInfo, L"%d patches", static_cast<int>(m_patches.size()));
}

std::shared_ptr<CInstallTaskResult> CApplyRemovePatchesTask::GetResult()
{
    std::wstring const text = IsPersistent() ? GetRegString(L"error") : m_resultText;
    return std::make_shared<CPatchInstallTaskResult>(text);
}

void CApplyRemovePatchesTask::SaveToXml(CXmlElement& task, CXmlDocument&)
{
    for (auto const& patch : m_patches)
        task.AppendChild(L"patch").SetAttribute(L"path", patch + L"*");
}

void CApplyRemovePatchesTask::LoadFromXml(CXmlElement const& task, CXmlDocument const&)
{
    ClibFuncTraceContext context(L"CApplyRemovePatchesTask::LoadFromXml", L"" __FILE__, __LINE__);
    std::wstring joined;
    for (auto const& child : task.Children()) {
        std::wstring const path = child->GetAttribute(L"path");
        TraceLine(kInfo, L"%s", path.c_str());
        m_patches.push_back(path);
        joined += path;
    }
    m_source = joined;
    TraceLine(kInfo, L"%s", m_source.c_str());
}

CIsInstalledTask::CIsInstalledTask(std::wstring id, int component)
    : CCommonInstallTask(std::move(id), kTaskTypeIsInstalled, 0), m_component(component)
{
    ClibFuncTraceContext context(L"CIsInstalledTask::CIsInstalledTask", L"" __FILE__, __LINE__);
    m_locale = GetProductLocale();
}

bool CIsInstalledTask::IsTrackable() const { return false; }
int CIsInstalledTask::GetComponent() const { return m_component; }

void CIsInstalledTask::SaveToXml(CXmlElement& task, CXmlDocument&)
{
    task.SetAttribute(L"component", std::to_wstring(m_component));
}

void CIsInstalledTask::LoadFromXml(CXmlElement const& task, CXmlDocument const&)
{
    m_component = ParseDecimal(task.GetAttribute(L"component"));
}

// ----- the factory and helpers

InstallTaskPtr CreateInstallTask(std::wstring const& id, int type)
{
    switch (type) {
    case kTaskTypeInstall: return std::make_shared<CInstallTask>(id, std::wstring(), 0);
    case kTaskTypeRepair: return std::make_shared<CRepairTask>(id, 720);
    case kTaskTypeUninstall: return std::make_shared<CUninstallTask>(id, 0);
    case kTaskTypeUpgrade: return std::make_shared<CUpgradeTask>(id, std::wstring(), 0, std::list<std::wstring>(), 0);
    case kTaskTypeManage: return std::make_shared<CManageTask>(id, 0, false, 0, false);
    case kTaskTypePatches:
    case kTaskTypeApplyRemovePatches:
        return std::make_shared<CApplyRemovePatchesTask>(id, type, std::list<std::wstring>(), 720);
    case kTaskTypeIsInstalled: return std::make_shared<CIsInstalledTask>(id, 0);
    case kTaskTypeGetListPatches: return std::make_shared<CGetListPatchesTask>(id);
    default: return std::make_shared<CCommonInstallTask>(std::wstring(), kTaskTypeNone, 0);
    }
}

std::wstring JoinPatchFolders(std::list<std::wstring> const& folders)
{
    std::wstring text;
    for (auto const& folder : folders)
        text += WithOneBackslash(folder) + L"*";
    return text;
}

std::list<std::wstring> SplitPatchFolders(std::wstring const& text)
{
    std::list<std::wstring> folders;
    std::size_t start = 0;
    for (std::size_t star; (star = text.find(L'*', start)) != std::wstring::npos; start = star + 1) {
        if (star > start)
            folders.push_back(WithOneBackslash(text.substr(start, star - start)));
    }
    return folders;
}

bool IsValidTaskId(std::wstring const& id)
{
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (id.size() != 38 || id.front() != L'{' || id.back() != L'}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        bool const dash = i == 9 || i == 14 || i == 19 || i == 24;
        wchar_t const c = id[i];
        bool const hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
        if (dash ? c != L'-' : !hex)
            return false;
    }
    return true;
}
