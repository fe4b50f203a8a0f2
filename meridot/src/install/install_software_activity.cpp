// Remote installation of the agent software on one computer of a task.

#include "meridot/install_software_activity.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "install/install_accounts.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/install_result_activity.h"
#include "meridot/message_ids.h"
#include "platform/catch_all.h"
#include "platform/domain_controller.h"
#include "platform/ds_names.h"
#include "platform/scoped_identity.h"
#include "qe/auth_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/perf.h"
#include "qe/throw_place.h"
#include "rix/object_key.h"
#include "rixserver/distinguished_name.h"
#include "rixserver/halcyra.h"
#include "saffen/check_integrity_service.h"
#include "saffen/repository_service.h"
#include "saffen/settings.h"
#include "saffen/yarrick_service.h"
#include "saffen/zem_task.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

char const kSoftwareExecute[] = "VelixServer::CInstallSoftwareActivity::Execute";
char const kResolve[] = "VelixServer::CInstallSoftwareActivity::TryResolveComputerSid";
wchar_t const kHidden[] = L"*****";

using InstallTarget = ISoftwareInstallService::CInstallTarget;
using InstallStatus = ISoftwareInstallService::CInstallStatus;

SmartPtr<Velix::CDependencyProperty> RegisterInstallSoftwareProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> InstallSoftwareServiceOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

SmartPtr<Halcyra::IZemTaskContext> InstallSoftwareContextOf(_value_t const& value)
{
    SmartPtr<Halcyra::IZemTaskContext> context;
    if (value.has_value() && value.is_object())
        context = value_cast<SmartPtr<Halcyra::IZemTaskContext>>(value);
    if (!context)
        qe::Guard::ThrowNullPointerException(L"Context", QE_THROW_PLACE(kSoftwareExecute));
    return context;
}

bool InstallSoftwareHidesNames(SmartPtr<qe::IServiceProvider> const& provider)
{
    return InstallSoftwareServiceOf<Halcyra::IServerInfoService>(provider)
        ->GetSystemSetting()
        .IsHidingConfigurationNames();
}

// A name as the traces show it; a name not found shows as empty.
std::wstring InstallShown(bool hide, std::wstring const& name)
{
    return hide && !name.empty() ? std::wstring(kHidden) : name;
}

// One folder name or relative folder path below the share, as the computer
// reads it: nothing that climbs out of it or names a drive.
void CheckInstallFolder(std::wstring const& name, wchar_t const* what, bool single)
{
    bool bad = name.empty() || name.front() == L'\\' || name.back() == L'\\' || name.front() == L'/' ||
               name.back() == L'/' || name.find(L':') != std::wstring::npos ||
               (single && name.find_first_of(L"\\/") != std::wstring::npos);
    std::size_t start = 0;
    while (!bad && start <= name.size()) {
        std::size_t const end = std::min(name.find_first_of(L"\\/", start), name.size());
        std::wstring const part = name.substr(start, end - start);
        bad = part.empty() || part == L"." || part == L"..";
        start = end + 1;
    }
    if (bad)
        qe::Guard::ThrowArgumentException(what, name, QE_THROW_PLACE(kSoftwareExecute));
}

std::wstring InstallFolder(std::wstring const& host, std::wstring const& share, std::wstring const& path)
{
    CheckInstallFolder(share, L"ShareName", true);
    CheckInstallFolder(path, L"PackagePath", false);
    return L"\\\\" + host + L"\\" + share + L"\\" + path + L"\\";
}

// "year-month-dayThour:minute:second" as UTC, as the installer writes it.
_time_t InstallRecordTime(std::wstring const& text) { return _time_t::mkgmtime(as_string(text)); }

void InstallTraceVersion(SmartPtr<qe::IServiceProvider> const& provider, wchar_t const* format,
                         std::wstring const& name, InstallTarget const& target)
{
    CActivityHelper::WriteTrace(provider, format, name.c_str(), static_cast<int>(target.version >> 16),
                                static_cast<int>(target.version & 0xFFFF), static_cast<int>(target.build >> 16),
                                static_cast<int>(target.build & 0xFFFF));
}

// The binding, the controller's description and the translation go back in
// every case.
struct InstallDirectoryHandles {
    PDOMAIN_CONTROLLER_INFOW controller = nullptr;
    HANDLE binding = nullptr;
    PDS_NAME_RESULTW names = nullptr;
    ~InstallDirectoryHandles()
    {
        DsFreeNameResultW(names);
        if (binding)
            DsUnBindW(&binding);
        if (controller)
            NetApiBufferFree(controller);
    }
};

void InstallCreateAgentAccount(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sid,
                        CCommandInfo const& command)
{
    SmartPtr<ICheckIntegrityService> const integrity = InstallSoftwareServiceOf<ICheckIntegrityService>(provider);
    SmartPtr<Tiberan::IPenlarkService> const penlark = InstallSoftwareServiceOf<Tiberan::IPenlarkService>(provider);
    SmartPtr<IVtServerObjectsService> const objects = InstallSoftwareServiceOf<IVtServerObjectsService>(provider);
    CActivityHelper::CreateZemService(objects->GetServerObjects(), integrity, penlark, sid,
                                      CActivityHelper::GetSelfServer(provider), command.m_version >> 16,
                                      command.m_version & 0xFFFF, false);
}

} // namespace

wchar_t const* const CInstallSoftwareRootActivity::m_name = L"InstallSoftwareRootActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareRootActivity::m_dpContext =
    RegisterInstallSoftwareProperty(L"Context");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareRootActivity::m_dpException =
    RegisterInstallSoftwareProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareRootActivity::m_dpFlags =
    RegisterInstallSoftwareProperty(L"Flags");

CInstallSoftwareRootActivity::CInstallSoftwareRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpContext);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpFlags);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus CInstallSoftwareRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    qe::perf::DecCounterValue(1, 31, 1);
    return Velix::CSequenceActivity::Execute(std::move(context));
}

wchar_t const* const CInstallSoftwareActivity::m_name = L"InstallSoftwareActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareActivity::m_dpContext =
    RegisterInstallSoftwareProperty(L"Context");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareActivity::m_dpFlags =
    RegisterInstallSoftwareProperty(L"Flags");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareActivity::m_dpException =
    RegisterInstallSoftwareProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareActivity::m_dpIsWriteCommand =
    RegisterInstallSoftwareProperty(L"IsWriteCommand");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareActivity::m_dpClientSessionId =
    RegisterInstallSoftwareProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CInstallSoftwareActivity::m_dpSessionActionInfo =
    RegisterInstallSoftwareProperty(L"SessionActionInfo");

CInstallSoftwareActivity::CInstallSoftwareActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpContext);
    RegisterProperty(m_dpFlags);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpIsWriteCommand);
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpSessionActionInfo);
    SetValue(m_dpIsWriteCommand, _value_t(false));
}

Velix::CActivity::EStatus CInstallSoftwareActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CInstallSoftwareActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IZemTaskContext> context;
    m_accountCreated = false;
    try {
        // Held inside the try block: leaving it by any path, a failure
        // included, ends the impersonation before the failure is handled.
        std::shared_ptr<void> impersonation;
        context = InstallSoftwareContextOf(GetValue(m_dpContext));
        std::wstring const taskId = context->GetTaskId();
        std::wstring const sid = GetComputerSid(context);
        _value_t const flagsValue = GetValue(m_dpFlags);
        std::uint32_t const flags = flagsValue.has_value() ? flagsValue.as_ulong() : 0u;
        bool const final = (flags & 1u) != 0;
        SmartPtr<ISoftwareInstallService> const installer = InstallSoftwareServiceOf<ISoftwareInstallService>(provider);
        InstallSoftwareServiceOf<IRepositoryService>(provider);
        InstallSoftwareServiceOf<Halcyra::IServerInfoService>(provider);

        std::wstring const name = TryResolveComputerSid(provider, sid);
        CCommandInfo const command(context->GetCommand());
        InstallTarget target;
        target.name = name;
        target.version = command.m_version;
        target.build = command.m_build;

        qe::AuthIdentity const account = CActivityHelper::RetrieveAuthIdentity(provider, taskId);
        impersonation = CActivityHelper::ImpersonateThread(account);
        CActivityHelper::TraceUserTokenInformation(provider, impersonation.get());

        if (name.empty() || !installer->IsTargetReady(target)) {
            NotReady(provider, context, target, impersonation, final);
            return;
        }
        bool const hide = InstallSoftwareHidesNames(provider);
        InstallTraceVersion(provider, L"Install software on [%s]; Version: %d.%d.%d.%d", InstallShown(hide, name),
                            target);
        if (context->GetContext().empty())
            FirstRun(provider, context, command, target, account, impersonation);
        else
            LaterRun(provider, context, target, impersonation, final);
    } catch (EGeneric const& e) {
        Fail(provider, context, e);
    } catch (std::exception const& e) {
        Fail(provider, context,
             EGeneric(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                      named_value(qe::Guard::Param_InvalidOperationName,
                                  LoadResourceString(msg::InstallOperationFailed))));
    }
    m_accountCreated = false;
}

void CInstallSoftwareActivity::FirstRun(SmartPtr<qe::IServiceProvider> const& provider,
                                        SmartPtr<Halcyra::IZemTaskContext> const& context, CCommandInfo const& command,
                                        InstallTarget const& target, qe::AuthIdentity const& account,
                                        std::shared_ptr<void>& impersonation)
{
    SmartPtr<ISoftwareInstallService> const installer = InstallSoftwareServiceOf<ISoftwareInstallService>(provider);
    SmartPtr<IRepositoryService> const repository = InstallSoftwareServiceOf<IRepositoryService>(provider);
    SmartPtr<Halcyra::IServerInfoService> const server =
        InstallSoftwareServiceOf<Halcyra::IServerInfoService>(provider);
    bool const hide = server->GetSystemSetting().IsHidingConfigurationNames();
    std::wstring const taskId = context->GetTaskId();

    installer->BeginTarget(target);
    std::wstring const host = CActivityHelper::GetSelfServer(provider)->GetHostName();
    std::wstring const share = repository->GetShareName();
    std::wstring const package = repository->GetPackagePath(IRepositoryService::Install, target.version, target.build);
    std::wstring const software = InstallFolder(host, share, package);
    std::wstring const shownSoftware = InstallFolder(InstallShown(hide, host), share, package);
    CActivityHelper::WriteTrace(provider, L"Path to software: %s", shownSoftware.c_str());

    std::map<std::wstring, std::wstring> const parameters = {
        {L"parentserver", CActivityHelper::GetSelfServerKey(provider).GetInstanceID()},
        {L"parentserverdns", host},
        {L"installsource", software},
    };
    if (!server->GetSystemSetting().IsDebugMode()) {
        IRepositoryService::CSoftwareId id;
        id.type = IRepositoryService::Install;
        id.version = target.version;
        id.build = target.build;
        repository->PreparePackage(id, target.version, target.build);
    }
    std::wstring path = server->GetInstallDirectory();
    ISoftwareInstallService::HInstallation const handle = installer->OpenInstallation(target, account);
    if (handle == 0)
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RemoteInstallOpenOperation),
                                                  FormatResourceString(msg::RemoteInstallNotOpened,
                                                                       InstallShown(hide, target.name)),
                                                  QE_THROW_PLACE(kSoftwareExecute));
    path += L"\\" + installer->GetInstallFolderName(handle);

    // The account is made as the server itself.
    impersonation.reset();
    m_accountCreated = true;
    {
        platform::ScopedServiceIdentity const self;
        InstallCreateAgentAccount(provider, GetComputerSid(context), command);
    }
    impersonation = CActivityHelper::ImpersonateThread(account);

    std::vector<std::wstring> patches;
    for (CCommandInfo::CPatch const& patch : command.m_patches)
        patches.push_back(InstallFolder(host, share, repository->GetPatchPath(patch.second, patch.first)));
    installer->PrepareInstallation(target, account);
    installer->SetInstallPath(path, target);
    installer->SetInstallParameters(parameters, command.m_components, patches, target);
    installer->StartInstallation(taskId, target, account, handle);
    std::wstring const shownName = InstallShown(hide, target.name);
    CActivityHelper::WriteTrace(provider, L"Install process on computer: %s started...", shownName.c_str());
    impersonation.reset();

    context->SetContext(L"1");
    SetValue(m_dpSessionActionInfo, _value_t(CreateSessionAction(provider, context, true)));
    SetValue(m_dpIsWriteCommand, _value_t(true));
}

void CInstallSoftwareActivity::LaterRun(SmartPtr<qe::IServiceProvider> const& provider,
                                        SmartPtr<Halcyra::IZemTaskContext> const& context, InstallTarget const& target,
                                        std::shared_ptr<void>& impersonation, bool final)
{
    InstallStatus const status = InstallSoftwareServiceOf<ISoftwareInstallService>(provider)->GetInstallStatus(target);
    impersonation.reset();
    if (final) {
        context->Finish();
        SetValue(m_dpIsWriteCommand, _value_t(true));
        SetValue(m_dpSessionActionInfo, _value_t(CreateSessionAction(provider, context, false)));
    }
    // A failure reported before the final run removes the account made for
    // the agent; on the final run the item has ended and the account stays.
    m_accountCreated = !final;
    ProcessError(context, status);
    m_accountCreated = false;
    if (!final)
        context->SetContext(L"1");
}

void CInstallSoftwareActivity::NotReady(SmartPtr<qe::IServiceProvider> const& provider,
                                        SmartPtr<Halcyra::IZemTaskContext> const& context, InstallTarget const& target,
                                        std::shared_ptr<void>& impersonation, bool final)
{
    std::wstring const shown = InstallShown(InstallSoftwareHidesNames(provider), target.name);
    std::wstring const taskId = context->GetTaskId();
    CActivityHelper::WriteTrace(provider,
                                L"Computer [%s] not ready for install software in task [%s]; Version: %d.%d.%d.%d",
                                shown.c_str(), taskId.c_str(), static_cast<int>(target.version >> 16),
                                static_cast<int>(target.version & 0xFFFF), static_cast<int>(target.build >> 16),
                                static_cast<int>(target.build & 0xFFFF));
    impersonation.reset();
    if (final) {
        context->Finish();
        SetValue(m_dpIsWriteCommand, _value_t(true));
        SetValue(m_dpSessionActionInfo, _value_t(CreateSessionAction(provider, context, false)));
    } else {
        context->SetNotReady();
    }
}

void CInstallSoftwareActivity::Fail(SmartPtr<qe::IServiceProvider> const& provider,
                                    SmartPtr<Halcyra::IZemTaskContext> const& context, EGeneric const& error)
{
    CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallSoftwareActivity::Execute] ", error);
    if (!context) {
        _value_t const held = GetValue(m_dpException);
        if (!(held.has_value() && held.is_object() && value_cast<SmartPtr<qe::CExceptionHolder>>(held)))
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(error))));
        return;
    }
    std::wstring const taskId = context->GetTaskId();
    std::wstring const sid = m_sid.empty() ? context->GetObjectId() : m_sid;
    if (IsCompleted(provider, taskId, sid)) {
        SetValue(m_dpIsWriteCommand, _value_t(false));
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CInstallSoftwareActivity::Execute] Task: [%s] object: [%s] "
                                    L"already completed. Not error report again.",
                                    taskId.c_str(), sid.c_str());
        return;
    }
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(error))));
    SetValue(m_dpIsWriteCommand, _value_t(true));
    try {
        SetValue(m_dpSessionActionInfo, _value_t(CreateSessionAction(provider, context, true)));
    } catch (EGeneric const& e) {
        // The item still fails and the account still goes.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallSoftwareActivity::Execute] ", e);
    }
    if (m_accountCreated)
        CInstallAccountServices::Of(provider).DeleteZemService(sid);
    m_accountCreated = false;
    try {
        EGeneric copy(error);
        context->SetError(copy);
    } catch (EGeneric const& again) {
        CActivityHelper::WriteTraceEx(provider, "[`anonymous-namespace'::ExecutionError] ", again);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider,
                                    L"[`anonymous-namespace'::ExecutionError] Impossible to execute task: [%s] "
                                    L"for object: [%s]",
                                    taskId.c_str(), sid.c_str());
    }
}

CInstallSoftwareActivity::History CInstallSoftwareActivity::ReadNotifications(InstallStatus const& status)
{
    History records;
    for (ISoftwareInstallService::CInstallRecord const& record : status.records) {
        ITaskManagerService::CItemHistory item;
        item.date = InstallRecordTime(record.date);
        item.dateText = record.date;
        item.status = ITaskManagerService::Running;
        item.level = ITaskManagerService::Warning;
        item.code = record.code;
        item.description = record.text;
        records.push_back(std::move(item));
    }
    return records;
}

void CInstallSoftwareActivity::ProcessError(SmartPtr<Halcyra::IZemTaskContext> const& context,
                                            InstallStatus const& status)
{
    if (!status.news)
        return;
    if (!status.failed) {
        context->AddHistory(ReadNotifications(status));
        return;
    }
    std::wstring text;
    for (ISoftwareInstallService::CInstallRecord const& record : status.records)
        text += LoadResourceString(record.error ? msg::RemoteInstallRecordError : msg::RemoteInstallRecordWarning) +
                L": (" + std::to_wstring(record.code) + L") " + record.text + L"\n";
    if (!status.errorText.empty())
        text += LoadResourceString(msg::RemoteInstallErrorText) + L": " + status.errorText;
    throw EGeneric(named_value(qe::Guard::Param_ExceptionText, text),
                   named_value(qe::Guard::Param_InvalidOperationName, LoadResourceString(msg::InstallOperationFailed)));
}

bool CInstallSoftwareActivity::IsCompleted(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& taskId,
                                           std::wstring const& sid)
{
    try {
        ITaskManagerService::CTaskInfo const task =
            InstallSoftwareServiceOf<ITaskManagerService>(provider)->GetTask(taskId);
        std::wstring const wanted = strlower(sid);
        for (ITaskManagerService::CItemInfo const& item : task.items)
            if (strlower(item.objectId) == wanted)
                return item.status == ITaskManagerService::Completed || item.status == ITaskManagerService::Failed ||
                       item.status == ITaskManagerService::Canceled;
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallSoftwareActivity::IsCompleted] ", e);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CInstallSoftwareActivity::IsCompleted] Can't get status for task: "
                                    L"[%s] object: [%s]",
                                    taskId.c_str(), sid.c_str());
    }
    return false;
}

std::wstring CInstallSoftwareActivity::GetComputerSid(SmartPtr<Halcyra::IZemTaskContext> const& context)
{
    if (m_sid.empty())
        m_sid = context->GetObjectId();
    return m_sid;
}

std::wstring CInstallSoftwareActivity::TryResolveComputerSid(SmartPtr<qe::IServiceProvider> const& provider,
                                                             std::wstring const& sid)
{
    if (!m_computerName.empty())
        return m_computerName;
    try {
        InstallDirectoryHandles handles;
        DWORD code =
            DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_DIRECTORY_SERVICE_REQUIRED, &handles.controller);
        if (code != ERROR_SUCCESS)
            qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(kResolve));
        code = DsBindW(handles.controller->DomainControllerName, nullptr, &handles.binding);
        if (code != ERROR_SUCCESS)
            qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(kResolve));
        wchar_t const* const names[] = {sid.c_str()};
        code = DsCrackNamesW(handles.binding, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME, 1, names,
                             &handles.names);
        if (code != ERROR_SUCCESS)
            qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(kResolve));
        if (handles.names->cItems < 1 || handles.names->rItems[0].status != DS_NAME_NO_ERROR ||
            handles.names->rItems[0].pName == nullptr)
            qe::Guard::ThrowSystemException(
                static_cast<int>(handles.names->cItems < 1 ? static_cast<DWORD>(DS_NAME_ERROR_NOT_FOUND)
                                                             : handles.names->rItems[0].status),
                QE_THROW_PLACE(kResolve));
        CZemDistinguishedName const dn(handles.names->rItems[0].pName);
        if (dn.GetItems().empty() || dn.GetItems().front().m_kind != CZemDistinguishedName::CommonName)
            qe::Guard::ThrowArgumentException(L"DistinguishedName", dn.GetSource(), QE_THROW_PLACE(kResolve));
        m_computerName = dn.GetItems().front().m_value;
        std::wstring const shown = InstallShown(InstallSoftwareHidesNames(provider), m_computerName);
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CInstallSoftwareActivity::TryResolveComputerSid] DNS name: [%s] "
                                    L"for SID: [%s]",
                                    shown.c_str(), sid.c_str());
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallSoftwareActivity::TryResolveComputerSid] ", e);
    }
    return m_computerName;
}

SmartPtr<ITrackingService::CSessionActionInfo> CInstallSoftwareActivity::CreateSessionAction(
    SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Halcyra::IZemTaskContext> const& context, bool start)
{
    SetValue(m_dpClientSessionId,
             _value_t(InstallSoftwareServiceOf<Halcyra::IServerInfoService>(provider)->GetSelfSessionId()));
    _value_t const held = GetValue(m_dpException);
    SmartPtr<qe::CExceptionHolder> const exception =
        held.has_value() && held.is_object() ? value_cast<SmartPtr<qe::CExceptionHolder>>(held)
                                             : SmartPtr<qe::CExceptionHolder>();
    std::wstring const sid = GetComputerSid(context);
    return MakeInstallSessionAction(CCommandInfo(context->GetCommand()), sid, TryResolveComputerSid(provider, sid),
                                    context->GetTaskId(), exception, start);
}

} // namespace VelixServer
