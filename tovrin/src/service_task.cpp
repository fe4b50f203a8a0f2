// The task runner: the context and the job of a task, the run with its
// notifications, the completion towards the client, the results the status
// pipe serves, and the install-errors file.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module_texts.h"
#include "platform/registry.h"
#include "platform/string_resource.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "tovrin/installer_job.h"
#include "tovrin/service.h"
#include "vtbase/error_text.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/msg_writer.h"
#include "vtinstalllib/response_file.h"
#include "vtinstalllib/task_handoff.h"
#include "vtinstalllib/task_xml.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

namespace {

constexpr DWORD kRunnerUnexpected = 0x8000FFFF;
constexpr DWORD kInvalidArgument = 0x80070057;
constexpr std::uint32_t kRunnerRebootTimeout = 20;
constexpr DWORD kRelayWait = 60000;

constexpr LANGID kRunnerEnglish = 0x0409;
constexpr LANGID kRunnerRussian = 0x0419;
constexpr LANGID kRunnerSpanish = 0x0C0A;

// The notifications the runner sends around the job.
constexpr platform::ModuleText kRunnerTexts[] = {
    {kRunnerEnglish, 217, L"Job has finished"},
    {kRunnerEnglish, 218, L"Preparing for the task"},
    {kRunnerRussian, 217, L"Задание завершено"},
    {kRunnerRussian, 218, L"Подготовка к выполнению задания"},
    {kRunnerSpanish, 217, L"El trabajo ha finalizado"},
    {kRunnerSpanish, 218, L"Preparando la tarea"},
};

platform::ModuleTextRegistration const g_runnerTexts(platform::TextTable::Strings, kRunnerTexts);

std::wstring ServiceText(unsigned id)
{
    wchar_t const* text = nullptr;
    int const length = LoadStringW(g_runnerTexts.Module(), id, reinterpret_cast<wchar_t*>(&text), 0);
    return length > 0 && text != nullptr ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

struct RunnerComScope {
    RunnerComScope() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~RunnerComScope()
    {
        if (ok)
            CoUninitialize();
    }
    RunnerComScope(RunnerComScope const&) = delete;
    RunnerComScope& operator=(RunnerComScope const&) = delete;
    bool ok;
};

// The relay thread of one task, waited for within a bound: a relay that does
// not end is left running on its shared state.
class RelayThread {
public:
    explicit RelayThread(std::thread relay) : m_done(std::make_shared<Done>())
    {
        m_done->relay = std::move(relay);
        try {
            m_joiner = std::thread([done = m_done] {
                done->relay.join();
                std::lock_guard const guard(done->lock);
                done->ended = true;
                done->changed.notify_all();
            });
        } catch (std::system_error const&) {
            // The relay runs on its shared state; only its waiter is missing.
            m_done->relay.detach();
            throw;
        }
    }
    ~RelayThread()
    {
        if (m_joiner.joinable())
            m_joiner.detach();
    }
    RelayThread(RelayThread const&) = delete;
    RelayThread& operator=(RelayThread const&) = delete;

    void WaitAndRelease(DWORD milliseconds)
    {
        std::unique_lock lock(m_done->lock);
        bool const ended = m_done->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                                    [this] { return m_done->ended; });
        lock.unlock();
        if (ended)
            m_joiner.join();
        else
            m_joiner.detach();
    }

private:
    struct Done {
        std::thread relay;
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
    };
    std::shared_ptr<Done> m_done;
    std::thread m_joiner;
};

void QueueNotification(CService& service, std::int32_t phase, unsigned textId)
{
    ServerMessage message;
    message.notification = MakeNotification(phase, 0, 0, ServiceText(textId));
    service.QueueServerMsg(message);
}

void WriteUtf8File(std::wstring const& path, std::wstring const& text)
{
    int const length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), length, nullptr,
                            nullptr);
    HANDLE const file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        VtBase::ThrowError(GetLastError(), L"" __FILE__, __LINE__, L"CService::SaveErrorFile");
    DWORD written = 0;
    BOOL const ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    DWORD const error = GetLastError();
    CloseHandle(file);
    if (!ok || written != bytes.size())
        VtBase::ThrowError(ok ? ERROR_WRITE_FAULT : error, L"" __FILE__, __LINE__, L"CService::SaveErrorFile");
}

} // namespace

std::uint64_t CService::ReadRebootWaitLimit()
{
    DWORD seconds = 0;
    DWORD size = sizeof seconds;
    DWORD type = 0;
    HKEY key = nullptr;
    std::uint64_t limit = CInstallerJob::kDefaultRebootWaitLimit;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return limit;
    if (RegQueryValueExW(key, kRebootWaitLimitValue, nullptr, &type, reinterpret_cast<BYTE*>(&seconds), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof seconds)
        limit = static_cast<std::uint64_t>(seconds) * 1000;
    RegCloseKey(key);
    return limit;
}

std::shared_ptr<CInstallContext> CService::GetContext(std::shared_ptr<CCommonInstallTask> task)
{
    VtBase::CScopeLine scope(L"CService::GetContext");
    int const type = task->GetType();
    scope.Params() << type;
    std::wstring const locale = task->GetLocale();
    std::shared_ptr<CInstallContext> context;
    switch (type) {
    case kTaskTypeRepair:
    case kTaskTypeUninstall:
    case kTaskTypeManage:
    case kTaskTypeIsInstalled:
    case kTaskTypeGetListPatches:
        context = std::make_shared<CApiInstallContext>(locale, static_cast<std::uint32_t>(type));
        break;
    case kTaskTypeUpgrade: {
        std::wstring const source = task->GetSource();
        context = std::make_shared<CUpgradeInstallContext>(locale, source, source);
        if (auto const* upgrade = dynamic_cast<CUpgradeTask const*>(task.get()))
            context->GetResponseFile()->SetPatches(upgrade->GetPatchFolders());
        break;
    }
    case kTaskTypePatches:
    case kTaskTypeApplyRemovePatches:
        context = std::make_shared<CApiInstallContext>(locale, static_cast<std::uint32_t>(type));
        context->SetSource(task->GetSource().c_str());
        break;
    default: context = std::make_shared<CSrvInstallContext>(locale, task->GetSource(), this); break;
    }
    if (int const timeout = task->GetTimeout(); timeout != 0)
        context->GetResponseFile()->SetWellKnownValue(kRunnerRebootTimeout, std::to_wstring(timeout));
    context->SetErrorWriter(this);
    context->SetTask(task);
    return context;
}

std::shared_ptr<CInstallerJob> CService::GetInstallJob(std::shared_ptr<CInstallContext> context,
                                                       std::shared_ptr<CCommonInstallTask> task)
{
    VtBase::CScopeLine scope(L"CService::GetInstallJob");
    JobCreator creator;
    {
        std::lock_guard const guard(m_fieldsLock);
        auto const found = m_jobCreators.find(task->GetType());
        if (found != m_jobCreators.end())
            creator = found->second;
    }
    std::shared_ptr<CInstallerJob> job;
    if (creator)
        job = creator(std::move(context), *task, this);
    if (!job)
        VtBase::ThrowError(kInvalidArgument, L"" __FILE__, __LINE__, L"CService::GetInstallJob");
    job->SetInteractive(task->IsInteractive());
    // Nobody may ever log on: the job waits for its restart no longer than this.
    job->SetRebootWaitLimit(ReadRebootWaitLimit());
    scope.Params() << L"Interactive:" << (job->IsInteractive() ? L"Yes" : L"No");
    return job;
}

void CService::Task(std::promise<std::uint32_t> resultChannel, std::shared_ptr<CCommonInstallTask> task,
                    CRebootOptions& rebootOptions)
{
    CFuncTraceContext trace(L"CService::Task", L"" __FILE__, __LINE__);
    if (task)
        task->Dump();
    VtBase::CSehCatcher const seh;

    rebootOptions = CRebootOptions(1);
    bool agentRestart = false;
    bool suspended = false;
    bool installTask = false;
    CInstallTaskResult result;
    result.code = static_cast<std::int32_t>(kRunnerUnexpected);
    result.op = -1;

    bool completed = false;
    auto const complete = [&] {
        if (completed)
            return;
        completed = true;
        CFuncTraceContext step(L"CService::Task::Complete", L"" __FILE__, __LINE__);
        SetCurrentTask(nullptr);
        SetCurrentJob(nullptr);
        std::wstring const id = task ? task->GetId() : std::wstring();
        try {
            if (task && !agentRestart && !IsTaskPending(id) && !suspended)
                task->Complete(static_cast<std::uint32_t>(result.code), result.xml);
        } catch (VtBase::CVtError const& error) {
            step.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        } VELIX_CATCH_ALL {
            step.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        }
        try {
            AddResult(id, result.xml);
        } VELIX_CATCH_ALL {
            step.Trace(VtBase::TraceError, L"%s", L"Unknown error");
        }
        resultChannel.set_value(static_cast<std::uint32_t>(result.code));
    };

    try {
        ClearReportedErrors();
        CScopedEvent const ready(m_installerReadyEvent);
        SetRunning(true);
        // Runs when the work is left, normally or by an error, before the
        // ready event is set again.
        VtBase::CScopeExit const completion(complete);

        if (!task || task->GetType() == kTaskTypeNone)
            return;
        task->Load();
        std::optional<VtBase::CWin32Event> running;
        running.emplace(true);
        bool const owner = running->Open(task->GetRunningEventName().c_str(), EVENT_ALL_ACCESS) == 0 ||
                           task->IsPersistent();
        if (!owner) {
            trace.Trace(VtBase::TraceWarning, L"Task %s has no waiting owner.", task->GetId().c_str());
            return;
        }
        installTask = task->GetType() == kTaskTypeInstall;
        std::shared_ptr<CInstallContext> context = GetContext(task);
        std::wstring const locale = context->GetLocale();
        SetLocale(locale);
        SetTaskLocale(locale);
        ::SetLocale(locale.c_str());
        trace.Trace(VtBase::TraceInformation, L"%s", locale.c_str());

        std::shared_ptr<CInstallerJob> job = GetInstallJob(context, task);
        SetCurrentJob(job);
        SetCurrentTask(task);
        ClearServerQueue();
        std::optional<RelayThread> relay;
        relay.emplace(StartServerConnect(GetNotifyServerName(*context)));

        try {
            QueueNotification(*this, 1, 218);
            result = job->Execute();
            trace.Trace(VtBase::TraceInformation, L"%d", static_cast<int>(result.code));
            DWORD const code = static_cast<DWORD>(result.code);
            // A code the job counts as success (1 of the is-installed job, 1626
            // of the patch jobs) is an answer, not an error.
            if (code != 0 && code != 1604 && code != kTaskAgentRestarts && code != 1603 && !job->IsSucceeded(code)) {
                // A failure without a text of its own (a failed patch program)
                // still goes to the server: the relay sends no empty text, and
                // the finished phase alone would complete the item.
                std::wstring text = result.description;
                if (text.empty())
                    text = VtBase::CErrorText(code).Text();
                if (text.empty())
                    text = platform::FormatW(L"0x%08X (%u)", code, code);
                Msg(CCriticalErrorMsg(text, code, 0));
            }
            QueueNotification(*this, 3, 217);
        } catch (VtBase::CVtError const& error) {
            trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
            suspended = error.Code() == 1604;
            agentRestart = error.Code() == kTaskAgentRestarts;
            if (suspended || agentRestart) {
                result = CInstallTaskResult();
                result.code = static_cast<std::int32_t>(error.Code());
                result.description = error.Description();
                result.op = -1;
            } else {
                Msg(CCriticalErrorMsg(result.description, static_cast<DWORD>(result.code), 0));
            }
        } VELIX_CATCH_ALL {
            trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
            Msg(CCriticalErrorMsg(VtBase::CErrorText(kRunnerUnexpected).Text(), kRunnerUnexpected, 0));
        }

        SetRunning(false);
        relay->WaitAndRelease(kRelayWait);
        relay.reset();
        rebootOptions = job->GetRebootOptions();
        rebootOptions.SetRebootTimer(RebootTimer());
        context.reset();
        running.reset();
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        if (!agentRestart)
            Msg(CCriticalErrorMsg(error.Description(), error.Code(), 0));
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceInformation, L"%s", L"Task unknown error");
    }
    // Whatever left the work, the client and the main routine get an answer.
    complete();

    if (installTask)
        SaveErrorFile();
    SetRunning(false);
    trace.Trace(VtBase::TraceInformation, L"%s", result.xml.c_str());
}

void CService::SaveErrorFile()
{
    VtBase::CScopeLine scope(L"CService::SaveErrorFile");
    CFuncTraceContext trace(L"CService::SaveErrorFile", L"" __FILE__, __LINE__);
    try {
        std::wstring const path = GetInstallErrorFilePath();
        scope.Params() << path;
        RunnerComScope const com;
        CLSID clsid{};
        if (HRESULT const found = GetMsxmlClsid(&clsid); FAILED(found))
            VtBase::ThrowError(static_cast<DWORD>(found), L"" __FILE__, __LINE__, L"CService::SaveErrorFile");
        VtInstallLib::CXmlDocument document;
        VtInstallLib::CXmlElement& root = document.CreateRoot(L"install_errors");
        root.SetAttribute(L"path", m_errorFilePath);
        // Whole seconds: the milliseconds read 000.
        std::uint64_t const now = GetSystemTimeAsFileTime64();
        root.SetAttribute(L"time", FormatResultTime(now - now % 10000000));
        for (ReportedError const& error : ReportedErrors()) {
            VtInstallLib::CXmlElement& element = root.AppendChild(L"error");
            element.SetAttribute(L"critical", error.critical ? L"yes" : L"no");
            element.SetAttribute(L"code", platform::FormatW(L"%d", static_cast<int>(error.code)));
            element.SetText(error.text);
        }
        WriteUtf8File(path, document.Xml());
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
    }
}

} // namespace Tovrin
