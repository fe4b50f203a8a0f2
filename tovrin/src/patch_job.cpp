#include "tovrin/patch_job.h"

#include <exception>
#include <utility>

#include "ko/vt_trace.h"
#include "pendrel_library.h"
#include "platform/catch_all.h"
#include "platform/format.h"
#include "platform/module_texts.h"
#include "platform/net_share.h"
#include "vtbase/dll_call.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/guid.h"
#include "vtbase/paths.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/scm_handle.h"
#include "vtinstalllib/task_xml.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr LANGID kPatchEnglish = 0x0409;
constexpr LANGID kPatchRussian = 0x0419;
constexpr LANGID kPatchSpanish = 0x0C0A;

constexpr DWORD kNothingLeft = 1626;
constexpr std::int32_t kAlreadyInstalledCode = 1603;
constexpr std::int32_t kNotApplicableCode = 1642;
constexpr unsigned kPatchProgressMessage = 219;
constexpr unsigned kPatchDoneMessage = 220;
constexpr unsigned kApplyErrorMessage = 302;
constexpr unsigned kNotApplicableMessage = 303;
constexpr unsigned kRemoveErrorMessage = 304;
constexpr unsigned kAlreadyInstalledMessage = 307;

constexpr platform::ModuleText kPatchTexts[] = {
    {kPatchEnglish, 219, L"Patch %d of %d: %s"},
    {kPatchEnglish, 220, L"Patch %s"},
    {kPatchEnglish, 302, L"Error while installing patch %s: %s"},
    {kPatchEnglish, 303, L"Patch %s was not installed. Missing the required component"},
    {kPatchEnglish, 304, L"Error while uninstalling patch %s: %s"},
    {kPatchEnglish, 307, L"Patch %s is already installed."},
    {kPatchRussian, 219, L"Пакет исправлений %d из %d: %s"},
    {kPatchRussian, 220, L"Пакет исправлений %s"},
    {kPatchRussian, 302, L"Ошибка при установке пакета исправлений %s: %s"},
    {kPatchRussian, 303, L"Пакет исправлений %s не установлен. Отсутствует необходимый компонент"},
    {kPatchRussian, 304, L"Ошибка при удалении пакета исправлений %s: %s"},
    {kPatchRussian, 307, L"Пакет исправлений %s уже установлен."},
    {kPatchSpanish, 219, L"Revisión %d de %d: %s"},
    {kPatchSpanish, 220, L"Revisión %s"},
    {kPatchSpanish, 302, L"Error al instalar la revisión %s: %s"},
    {kPatchSpanish, 303, L"La revisión %s no se ha instalado. Falta el componente necesario"},
    {kPatchSpanish, 304, L"Error al desinstalar la revisión %s: %s"},
    {kPatchSpanish, 307, L"La revisión %s ya está instalada."},
};

platform::ModuleTextRegistration const g_patchTexts(platform::TextTable::Strings, kPatchTexts);

std::wstring VersionText(CPatch const& patch)
{
    ModuleVersion const version = patch.GetVersion();
    return IsVersionSet(version) ? version.text : std::wstring(L"unknown");
}

// A patch program on another machine is copied here before it runs: its
// share may go away while it runs, and a program must not run from there.
bool IsNetworkPath(std::wstring const& path) { return PathIsNetworkPathW(path.c_str()) != FALSE; }

} // namespace

CApplyRemovePatchesJob::CApplyRemovePatchesJob(std::shared_ptr<CInstallContext> context, std::int32_t type)
    : CInstallerJob(std::move(context), type, nullptr)
{
}

std::wstring CApplyRemovePatchesJob::NameOf(CPatch const& patch) const
{
    ModuleVersion const version = patch.GetVersion();
    return IsVersionSet(version) ? version.text : patch.GetProgramPath();
}

void CApplyRemovePatchesJob::ParsePatchesString(std::wstring const& text)
{
    CFuncTraceContext trace(L"CApplyRemovePatchesJob::ParsePatchesString", L"" __FILE__, __LINE__);
    std::size_t start = 0;
    for (std::size_t star = text.find(L'*'); star != std::wstring::npos; star = text.find(L'*', start)) {
        std::wstring const path = text.substr(start, star - start);
        trace.Trace(VtBase::TraceInformation, L"%s", path.c_str());
        m_patches.emplace_back(path);
        start = star + 1;
    }
}

void CApplyRemovePatchesJob::PrepareRemoval()
{
    CFuncTraceContext trace(L"CApplyRemovePatchesJob::Prepare", L"" __FILE__, __LINE__);
    if (m_patches.empty()) {
        {
            VtBase::CDllCall<VtInstGetPatchesPathListFunction> const call(
                CachedPendrel(L"CApplyRemovePatchesJob::Prepare"), kVtInstGetPatchesPathListExport);
            call.GetFunction()(m_patches);
        }
        // Newest first: a patch is removed before those it builds on.
        m_patches.sort([](CPatch const& a, CPatch const& b) { return a.GetOrder() < b.GetOrder(); });
        m_patches.reverse();
        for (CPatch const& patch : m_patches)
            trace.Trace(VtBase::TraceInformation, L"Version:%20s Order:%d", VersionText(patch).c_str(),
                        static_cast<int>(patch.GetOrder()));
    }
    m_patches.remove_if([](CPatch const& patch) { return patch.GetSeverity() == 1; });
    if (m_patches.empty()) {
        m_code = kNothingLeft;
        trace.Trace(VtBase::TraceInformation, L"%s", L"There are no removable patches");
    }
}

void CApplyRemovePatchesJob::PrepareApply()
{
    CFuncTraceContext trace(L"CApplyRemovePatchesJob::Prepare", L"" __FILE__, __LINE__);
    IMsgWriter* const notifier = m_context->GetErrorWriter();
    for (auto it = m_patches.begin(); it != m_patches.end();) {
        if (it->IsApplicable()) {
            ++it;
            continue;
        }
        bool const rejected = it->IsInstalled();
        std::wstring const text = platform::FormatW(
            JobText(rejected ? kAlreadyInstalledMessage : kNotApplicableMessage).c_str(), VersionText(*it).c_str());
        notifier->Msg(CInfoMsg(text, MsgFlagNoDesktop));
        CPatchResultEntry entry;
        entry.path = NameOf(*it);
        entry.description = text;
        entry.code = rejected ? kAlreadyInstalledCode : kNotApplicableCode;
        m_results.push_back(entry);
        it = m_patches.erase(it);
    }
    if (m_patches.empty()) {
        m_code = kNothingLeft;
        return;
    }
    m_tempFolder = VtBase::JoinPath(VtBase::GetSystemFolder(VtBase::kTemporaryFolder, L"").c_str(),
                                    VtBase::CGuid().ToString().c_str(), L'\\');
    std::wstring const destination = VtBase::JoinPath(m_tempFolder.c_str(), L"tools\\Brelmont\\Patches", L'\\');
    for (CPatch& patch : m_patches) {
        if (!IsNetworkPath(patch.GetProgramPath()))
            continue;
        try {
            patch.CopyTo(destination);
        } catch (VtBase::CVtError const& error) {
            // It still runs from the share.
            trace.Trace(VtBase::TraceInformation, L"%s", destination.c_str());
            trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        }
    }
}

void CApplyRemovePatchesJob::Prepare()
{
    CFuncTraceContext trace(L"CApplyRemovePatchesJob::Prepare", L"" __FILE__, __LINE__);
    try {
        std::wstring const text = m_context->GetSource();
        trace.Trace(VtBase::TraceInformation, L"%s", text.c_str());
        if (!text.empty())
            ParsePatchesString(text);
        if (IsApply())
            PrepareApply();
        else
            PrepareRemoval();
        if (m_code == kNothingLeft)
            return;
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        m_code = error.Code();
        m_text = error.Description();
        return;
    }
    CInstallerJob::Prepare();
    if (IsSucceeded(m_code)) {
        if (!IsInteractive())
            WaitForReboot();
        m_state = 1;
    }
}

void CApplyRemovePatchesJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                                  bool* errorReported)
{
    CFuncTraceContext trace(L"CApplyRemovePatchesJob::Task", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    CComInitGuard const com;
    try {
        if (m_code == kNothingLeft) {
            result.set_value(kNothingLeft);
            return;
        }
        std::wstring const locale = context->GetLocale();
        std::wstring const source = context->GetSource();
        trace.Trace(VtBase::TraceInformation, L"%s %s", locale.c_str(), source.c_str());
        SetLocale(locale.c_str());
        for (CPatch const& patch : m_patches) {
            bool const critical = patch.GetSeverity() == 1;
            trace.Trace(VtBase::TraceInformation, L"Version:%20s Packet:%20s Severity:%10s Selected:%3s Source:%s",
                        VersionText(patch).c_str(), patch.GetPacket().c_str(), patch.GetSeverityText().c_str(),
                        critical ? L"yes" : L"no", patch.GetPath().c_str());
        }
        IMsgWriter* const notifier = context->GetErrorWriter();
        int const count = static_cast<int>(m_patches.size());
        int number = 1;
        for (CPatch& patch : m_patches) {
            CPatchResultEntry entry;
            entry.path = NameOf(patch);
            try {
                notifier->Msg(CInfoMsg(
                    platform::FormatW(JobText(kPatchProgressMessage).c_str(), number, count, entry.path.c_str()),
                    MsgFlagNoServer));
                if (IsApply())
                    patch.Install();
                else
                    patch.Uninstall();
                notifier->Msg(CInfoMsg(platform::FormatW(JobText(kPatchDoneMessage).c_str(), entry.path.c_str()),
                                       MsgFlagNoDesktop));
                if (IsApply())
                    m_results.push_back(entry);
            } catch (VtBase::CVtError const& error) {
                // This patch only: the next one still runs.
                trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
                notifier->Msg(CErrorMsg(platform::FormatW(
                                            JobText(IsApply() ? kApplyErrorMessage : kRemoveErrorMessage).c_str(),
                                            entry.path.c_str(), error.Description().c_str()),
                                        error.Code(), 0));
                if (IsApply()) {
                    entry.code = static_cast<std::int32_t>(error.Code());
                    entry.description = VtBase::CErrorText(error.Code()).Text();
                    m_results.push_back(entry);
                    *errorReported = true;
                    m_code = error.Code();
                }
            }
            ++number;
        }
        if (m_code == 0 && m_patches.empty())
            m_code = kNothingLeft;
        result.set_value(m_code);
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        result.set_exception(std::current_exception());
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        result.set_exception(UnexpectedJobError(L"CApplyRemovePatchesJob::Task", __LINE__));
    }
}

void CApplyRemovePatchesJob::FillXmlresult(VtInstallLib::CXmlElement& root, VtInstallLib::CXmlDocument& document)
{
    CInstallerJob::FillXmlresult(root, document);
    for (CPatchResultEntry const& entry : m_results) {
        VtInstallLib::CXmlElement& patch = root.AppendChild(L"patch");
        patch.SetAttribute(L"path", entry.path);
        patch.SetAttribute(L"code", platform::FormatW(L"%d", static_cast<int>(entry.code)));
        patch.SetAttribute(L"description", entry.description);
    }
}

void CApplyRemovePatchesJob::Finalize()
{
    CFuncTraceContext trace(L"CApplyRemovePatchesJob::Finalize", L"" __FILE__, __LINE__);
    // Nothing was handled: nothing to report and nothing to restart for.
    if (m_code == kNothingLeft)
        return;
    try {
        VtBase::CDllCall<VtInstReportEventFunction> const call(CachedPendrel(L"CApplyRemovePatchesJob::Finalize"),
                                                               kVtInstReportEventExport);
        call.GetFunction()(static_cast<std::uint32_t>(m_type), m_code, std::wstring());
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
    }
    // Also when the library could not be had: the copies are ours alone, and
    // what cannot go now goes at the next restart.
    if (!m_tempFolder.empty())
        DeleteDirectoryTree(m_tempFolder.c_str(), false);
    CInstallerJob::Finalize();
}

} // namespace Tovrin
