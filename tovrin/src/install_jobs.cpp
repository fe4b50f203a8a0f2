#include "tovrin/install_jobs.h"

#include <exception>
#include <functional>
#include <utility>

#include "ko/vt_trace.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/format.h"
#include "platform/module_texts.h"
#include "tovrin/component_jobs.h"
#include "tovrin/patch_job.h"
#include "tovrin/pendrel_exports.h"
#include "tovrin/service.h"
#include "tovrin/upgrade_job.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/guid.h"
#include "vtbase/paths.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/install_trace.h"
#include "vtinstalllib/marker_events.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/runtime_packages.h"
#include "vtinstalllib/scm_handle.h"
#include "vtinstalllib/system_utils.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr LANGID kInstallJobsEnglish = 0x0409;
constexpr LANGID kInstallJobsRussian = 0x0419;
constexpr LANGID kInstallJobsSpanish = 0x0C0A;

constexpr wchar_t kInstallJobsProduct[] = L"Vantorel";
constexpr DWORD kInstallJobsUnexpected = 0x8000FFFF;
constexpr DWORD kRelatedProductMessage = 104;
constexpr DWORD kUnsupportedSystemMessage = 129;
constexpr unsigned kInstalledUnlockMessage = 221;
constexpr unsigned kInstalledRestartMessage = 305;
constexpr std::uint32_t kInstalledMessageFlags = MsgFlagNoServer | MsgFlagTextOnly;

// The install job's own texts; the operation words are the relay's, the
// completion texts the job base's.
constexpr platform::ModuleText kInstallJobTexts[] = {
    {kInstallJobsEnglish, 104, L"Product is already installed"},
    {kInstallJobsEnglish, 129,
     L"Could not install component.\r\nCurrent version of the operation system is not supported\r\nor necessary "
     L"service pack is not installed.\r\nHardware and software requirements are listed in the documentation."},
    {kInstallJobsEnglish, 221, L"Installation of %s has been completed.\r\nPress Ctrl+Alt+Delete to unlock."},
    {kInstallJobsEnglish, 305, L"%s has been successfully installed.\r\nThe computer must be restarted."},
    {kInstallJobsRussian, 104, L"Продукт уже установлен"},
    {kInstallJobsRussian, 129,
     L"Не удалось установить компонент.\r\nТекущая версия операционной системы не поддерживается\r\nили не "
     L"установлен необходимый пакет обновления.\r\nТребования к аппаратному и программному обеспечению приведены "
     L"в документации."},
    {kInstallJobsRussian, 221, L"Установка %s завершена.\r\nДля разблокировки нажмите Ctrl+Alt+Delete."},
    {kInstallJobsRussian, 305, L"%s успешно установлен.\r\nНеобходимо перезагрузить компьютер."},
    {kInstallJobsSpanish, 104, L"El producto ya está instalado"},
    {kInstallJobsSpanish, 129,
     L"No se pudo instalar el componente.\r\nLa versión actual del sistema operativo no es compatible\r\no no está "
     L"instalado el Service Pack necesario.\r\nLos requisitos de hardware y software se indican en la "
     L"documentación."},
    {kInstallJobsSpanish, 221, L"La instalación de %s ha finalizado.\r\nPulse Ctrl+Alt+Supr para desbloquear."},
    {kInstallJobsSpanish, 305, L"%s se ha instalado correctamente.\r\nEs necesario reiniciar el equipo."},
};

platform::ModuleTextRegistration const g_installJobTexts(platform::TextTable::Strings, kInstallJobTexts);

std::wstring ProductText(unsigned id) { return platform::FormatW(JobText(id).c_str(), kInstallJobsProduct); }

// The job's refusal with the text of its message number.
[[noreturn]] void RaiseJobMessage(wchar_t const* function, int line, DWORD message)
{
    CVtInstError error(L"" __FILE__, line, function, message);
    error.SetValue(L"Description", JobText(message));
    throw error;
}

// The error a task stores for an exception of no known kind.
std::exception_ptr UnexpectedError(wchar_t const* function, int line)
{
    CVtInstError error(L"" __FILE__, line, function, kInstallJobsUnexpected);
    error.SetValue(L"Description", VtBase::CErrorText(kInstallJobsUnexpected).Text());
    return std::make_exception_ptr(error);
}

// "Pendrel.dll" of the folder. Never a bare name: the loader would take a
// library of that name from wherever its search finds one.
std::wstring LibraryIn(std::wstring const& folder, wchar_t const* function)
{
    if (folder.empty())
        VtBase::ThrowError(0xE6000002, L"" __FILE__, __LINE__, function, kPendrelFileName,
                           platform::FormatW(L"0x%08X (%u)", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND).c_str(),
                           VtBase::CErrorText(ERROR_PATH_NOT_FOUND).Text().c_str());
    return VtBase::JoinPath(folder.c_str(), kPendrelFileName, L'\\');
}

// The frame of every task of these jobs: the structured-exception scope and
// COM for the worker thread, and the outcome delivered through the promise
// exactly once. With a code the uninstall and repair jobs keep their error's
// code as the job's own.
void GuardedTask(CFuncTraceContext& trace, wchar_t const* function, std::promise<std::uint32_t>& result,
                 std::function<std::wstring(std::wstring)> const& traceable, std::atomic<DWORD>* code,
                 std::function<void(bool& fulfilled)> const& work)
{
    VtBase::CSehCatcher const seh;
    CComInitGuard const com;
    bool fulfilled = false;
    try {
        work(fulfilled);
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", traceable(error.GetDump()).c_str());
        if (code)
            *code = error.Code();
        if (!fulfilled)
            result.set_exception(std::current_exception());
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        if (code)
            *code = kInstallJobsUnexpected;
        if (!fulfilled)
            result.set_exception(UnexpectedError(function, __LINE__));
    }
}

void SwitchToLocale(CFuncTraceContext& trace, CInstallContext& context)
{
    std::wstring const locale = context.GetLocale();
    trace.Trace(VtBase::TraceInformation, L"%s", locale.c_str());
    SetLocale(locale.c_str());
}

// The distributive's copy goes when the task ends, also when it fails: it is
// only the library's working folder, and a copy per install would otherwise
// pile up below the program until the next restart. Whatever cannot go now
// (still in use) is left to the restart. The context gets back the source it
// came with, so the result does not name a folder that is gone.
class CopyFolderRemoval {
public:
    CopyFolderRemoval(CFuncTraceContext& trace, CInstallContext& context, std::wstring folder, std::wstring source)
        : m_trace(trace), m_context(context), m_folder(std::move(folder)), m_source(std::move(source))
    {
    }
    ~CopyFolderRemoval()
    {
        DWORD const code = DeleteDirectoryTree(m_folder.c_str(), false);
        if (code != 0 && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            m_trace.Trace(VtBase::TraceWarning, L"DeleteDirectoryTree(%s): %d", m_folder.c_str(),
                          static_cast<int>(code));
        if (m_sourceChanged)
            m_context.SetSource(m_source.c_str());
    }
    CopyFolderRemoval(CopyFolderRemoval const&) = delete;
    CopyFolderRemoval& operator=(CopyFolderRemoval const&) = delete;

    void SourceChanged() { m_sourceChanged = true; }

private:
    CFuncTraceContext& m_trace;
    CInstallContext& m_context;
    std::wstring m_folder;
    std::wstring m_source;
    bool m_sourceChanged = false;
};

} // namespace

CInstallJob::CInstallJob(std::shared_ptr<CInstallContext> context, IMsgWriter* msgWriter)
    : CInstallerJob(std::move(context), 1, msgWriter)
{
}

void CInstallJob::Prepare()
{
    CFuncTraceContext trace(L"CInstallJob::Prepare", L"" __FILE__, __LINE__);
    if (IsRelatedProductInstalled())
        RaiseJobMessage(L"CInstallJob::Prepare", __LINE__, kRelatedProductMessage);
    // Either the runtime is there already or the system can take it.
    if (!IsRuntimeInstalled() && !IsSupportedOs())
        RaiseJobMessage(L"CInstallJob::Prepare", __LINE__, kUnsupportedSystemMessage);
    CheckSHARequirements();
    CInstallerJob::Prepare();
}

void CInstallJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                       bool* errorReported)
{
    CFuncTraceContext trace(L"CInstallJob::Task", L"" __FILE__, __LINE__);
    auto const traceable = [this](std::wstring text) { return Traceable(std::move(text)); };
    GuardedTask(trace, L"CInstallJob::Task", result, traceable, nullptr, [&](bool& fulfilled) {
        CSetupIsRunningEvent const setupRunning(true);
        CreateAppPackageFolder(GetLogsFolder().c_str());
        SwitchToLocale(trace, *context);
        DeleteFileW(GetInstallErrorFilePath().c_str());

        std::wstring const given = context->GetSource();
        std::wstring source = given;
        trace.Trace(VtBase::TraceInformation, L"Source: %s", traceable(source).c_str());
        if (source.empty())
            VtBase::ThrowError(ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"CInstallJob::Task");
        AppendClientSetupFolder(source);
        trace.Trace(VtBase::TraceInformation, L"Client setup: %s", traceable(source).c_str());

        std::wstring const parent = m_copyParent.empty() ? GetCurrentModuleFolder() : m_copyParent;
        if (parent.empty())
            VtBase::ThrowError(ERROR_PATH_NOT_FOUND, L"" __FILE__, __LINE__, L"CInstallJob::Task");
        std::wstring const copy = VtBase::JoinPath(parent.c_str(), VtBase::CGuid().ToString().c_str(), L'\\');
        trace.Trace(VtBase::TraceInformation, L"Copy: %s", copy.c_str());
        // Removed when the task is left, after the library is freed below.
        CopyFolderRemoval removal(trace, *context, copy, given);
        // Scheduled for the restart as well, should the agent not get to it.
        if (DWORD const copied = CopyDirectoryTree(source.c_str(), copy.c_str(), true, true); copied != 0)
            VtBase::ThrowError(copied, L"" __FILE__, __LINE__, L"CInstallJob::Task");
        InstallRuntime(copy.c_str());
        context->SetSource(copy.c_str());
        removal.SourceChanged();

        VtBase::CDllCall<VtInstMainFunction> const main(LibraryIn(copy, L"CInstallJob::Task"), kVtInstMainExport);
        // From here on the library reports its failures through the context.
        *errorReported = true;
        unsigned int const code = main.GetFunction()(context);
        trace.Trace(VtBase::TraceInformation, L"VtInstMain: %d", static_cast<int>(code));
        if (code != 0)
            VtBase::ThrowError(code, L"" __FILE__, __LINE__, L"CInstallJob::Task");
        result.set_value(0);
        fulfilled = true;
        if (GetInteractiveUsersCount() > 0 && m_msgWriter)
            m_msgWriter->Msg(CInfoMsg(ProductText(kInstalledUnlockMessage), kInstalledMessageFlags));
    });
}

void CInstallJob::Finalize()
{
    CFuncTraceContext trace(L"CInstallJob::Finalize", L"" __FILE__, __LINE__);
    if (IsSucceeded(m_code)) {
        if (m_msgWriter)
            m_msgWriter->Msg(CInfoMsg(ProductText(kInstalledRestartMessage), kInstalledMessageFlags));
        if (!IsInteractive())
            WaitForReboot();
    }
    CInstallerJob::Finalize();
}

CUninstallJob::CUninstallJob(std::shared_ptr<CInstallContext> context) : CInstallerJob(std::move(context), 3, nullptr)
{
}

void CUninstallJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                         bool* errorReported)
{
    CFuncTraceContext trace(L"CUninstallJob::Task", L"" __FILE__, __LINE__);
    auto const traceable = [this](std::wstring text) { return Traceable(std::move(text)); };
    GuardedTask(trace, L"CUninstallJob::Task", result, traceable, &m_code, [&](bool& fulfilled) {
        SwitchToLocale(trace, *context);
        *errorReported = true;
        VtBase::CDllCall<VtInstMainSilentFunction> const silent(
            LibraryIn(GetLocalCacheFolder(), L"CUninstallJob::Task"), kVtInstMainSilentExport);
        // Permanent: other components see the uninstall until the restart.
        CUinistallEvent const uninstallRunning(true);
        m_code = silent.GetFunction()(context, m_text);
        trace.Trace(VtBase::TraceInformation, L"VtInstUninstallAll: %d (%s)", static_cast<int>(m_code.load()),
                    traceable(m_text).c_str());
        // The library's code is the result, failure or not.
        result.set_value(m_code);
        fulfilled = true;
    });
}

void CUninstallJob::Finalize()
{
    CFuncTraceContext trace(L"CUninstallJob::Finalize", L"" __FILE__, __LINE__);
    if (IsSucceeded(m_code) && !IsInteractive())
        WaitForReboot();
    CInstallerJob::Finalize();
}

CRepairJob::CRepairJob(std::shared_ptr<CInstallContext> context) : CInstallerJob(std::move(context), 2, nullptr) {}

void CRepairJob::Prepare()
{
    CFuncTraceContext trace(L"CRepairJob::Prepare", L"" __FILE__, __LINE__);
    CInstallerJob::Prepare();
    // The base records a failed preparation in the code without raising it.
    if (IsSucceeded(m_code)) {
        if (!IsInteractive())
            WaitForReboot();
        m_state = 1;
    }
}

void CRepairJob::Task(std::promise<std::uint32_t> result, std::shared_ptr<CInstallContext> context,
                      bool* errorReported)
{
    CFuncTraceContext trace(L"CRepairJob::Task", L"" __FILE__, __LINE__);
    auto const traceable = [this](std::wstring text) { return Traceable(std::move(text)); };
    GuardedTask(trace, L"CRepairJob::Task", result, traceable, &m_code, [&](bool& fulfilled) {
        SwitchToLocale(trace, *context);
        *errorReported = true;
        VtBase::CDllCall<VtInstMainSilentFunction> const silent(
            LibraryIn(GetLocalCacheFolder(), L"CRepairJob::Task"), kVtInstMainSilentExport);
        m_code = silent.GetFunction()(context, m_text);
        trace.Trace(VtBase::TraceInformation, L"VtInstRepair: %d (%s)", static_cast<int>(m_code.load()),
                    traceable(m_text).c_str());
        result.set_value(m_code);
        fulfilled = true;
    });
}

void RegisterAgentJobs(CService& service)
{
    using Context = std::shared_ptr<CInstallContext>;
    service.RegisterJob(kTaskTypeInstall, [](Context context, CCommonInstallTask&, IMsgWriter* sink) {
        return std::make_shared<CInstallJob>(std::move(context), sink);
    });
    service.RegisterJob(kTaskTypeUninstall, [](Context context, CCommonInstallTask&, IMsgWriter*) {
        return std::make_shared<CUninstallJob>(std::move(context));
    });
    service.RegisterJob(kTaskTypeRepair, [](Context context, CCommonInstallTask&, IMsgWriter*) {
        return std::make_shared<CRepairJob>(std::move(context));
    });
    service.RegisterJob(kTaskTypeManage, [](Context context, CCommonInstallTask& task, IMsgWriter*) {
        auto const& manage = dynamic_cast<CManageTask&>(task);
        return std::make_shared<CManageComponentJob>(std::move(context), manage.GetComponent(),
                                                     static_cast<DWORD>(manage.GetRemoveArgument()),
                                                     manage.IsInstall(), manage.IsForce());
    });
    service.RegisterJob(kTaskTypeIsInstalled, [](Context context, CCommonInstallTask& task, IMsgWriter*) {
        return std::make_shared<CIsInstalledJob>(std::move(context),
                                                 dynamic_cast<CIsInstalledTask&>(task).GetComponent());
    });
    service.RegisterJob(kTaskTypeGetListPatches, [](Context context, CCommonInstallTask&, IMsgWriter*) {
        return std::make_shared<CGetListPatchesJob>(std::move(context));
    });
    service.RegisterJob(kTaskTypeUpgrade, [](Context context, CCommonInstallTask& task, IMsgWriter*) {
        auto const* upgrade = dynamic_cast<CUpgradeTask const*>(&task);
        return std::make_shared<CUpgradeJob>(std::move(context), upgrade ? upgrade->GetOptions() : 0u);
    });
    for (int const type : {kTaskTypePatches, kTaskTypeApplyRemovePatches})
        service.RegisterJob(type, [type](Context context, CCommonInstallTask&, IMsgWriter*) {
            return std::make_shared<CApplyRemovePatchesJob>(std::move(context), type);
        });
}

} // namespace Tovrin
