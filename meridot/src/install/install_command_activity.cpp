// An install-type task item turned into the agent's request, and the
// journal record of its start.

#include "meridot/install_command_activity.h"

#include <algorithm>
#include <cwctype>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/install_result_activity.h"
#include "meridot/message_ids.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/perf.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/zem_task.h"

namespace VelixServer {

namespace {

char const kCommandExecute[] = "VelixServer::CInstallCommandActivity::Execute";
using ObjectList = std::list<SmartPtr<SmartPtrObj>>;

std::map<std::wstring, std::wstring> const kCommandElements = {
    {L"update", L"Update"},
    {L"uninstall", L"Uninstall"},
    {L"installpatch", L"InstallPatch"},
    {L"uninstallallpatches", L"UninstallAllPatches"},
    {L"repair", L"Repair"},
};

SmartPtr<Velix::CDependencyProperty> RegisterInstallCommandProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> InstallCommandServiceOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

SmartPtr<Halcyra::IZemTaskContext> InstallCommandContextOf(_value_t const& value)
{
    SmartPtr<Halcyra::IZemTaskContext> context;
    if (value.has_value() && value.is_object())
        context = value_cast<SmartPtr<Halcyra::IZemTaskContext>>(value);
    if (!context)
        qe::Guard::ThrowNullPointerException(L"Context", QE_THROW_PLACE(kCommandExecute));
    return context;
}

// The item ended (the agent's result, its session's close, a cancellation)
// while a later run of it was under way: that run has nothing left to end.
// An item the task cannot show counts as open.
bool InstallItemEnded(SmartPtr<qe::IServiceProvider> const& provider, Halcyra::IZemTaskContext& context)
{
    try {
        if (context.GetContext().empty())
            return false;
        std::wstring const objectId = strlower(context.GetObjectId());
        ITaskManagerService::CTaskInfo const task =
            InstallCommandServiceOf<ITaskManagerService>(provider)->GetTask(context.GetTaskId());
        for (ITaskManagerService::CItemInfo const& item : task.items)
            if (strlower(item.objectId) == objectId)
                return item.status == ITaskManagerService::Completed || item.status == ITaskManagerService::Failed ||
                       item.status == ITaskManagerService::Canceled;
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandActivity::Execute] ", e);
    }
    return false;
}

std::uint32_t InstallCommandNumber(xml::pnode const& node)
{
    std::wstring const text = node.get_text().wstr();
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 10);
    } catch (std::exception const&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || text[0] == L'-' || value > 0xFFFFFFFFull)
        qe::Guard::ThrowArgumentException(as_wstring(node.get_path()), text, QE_THROW_PLACE(kCommandExecute));
    return static_cast<std::uint32_t>(value);
}

// One folder name or a relative folder path, as the agent reads it below
// the server's share: nothing that climbs out of it or names a drive.
void CheckRelativeFolder(std::wstring const& name, wchar_t const* what)
{
    bool bad = name.empty() || name.front() == L'\\' || name.back() == L'\\' || name.front() == L'/' ||
               name.back() == L'/' || name.find(L':') != std::wstring::npos;
    std::size_t start = 0;
    while (!bad && start <= name.size()) {
        std::size_t const end = std::min(name.find_first_of(L"\\/", start), name.size());
        std::wstring const part = name.substr(start, end - start);
        bad = part.empty() || part == L"." || part == L"..";
        start = end + 1;
    }
    if (bad)
        qe::Guard::ThrowArgumentException(what, name, QE_THROW_PLACE(kCommandExecute));
}

std::wstring SourceDir(std::wstring const& host, std::wstring const& share, std::wstring const& path)
{
    CheckRelativeFolder(share, L"ShareName");
    CheckRelativeFolder(path, L"PackagePath");
    if (share.find_first_of(L"\\/") != std::wstring::npos)
        qe::Guard::ThrowArgumentException(L"ShareName", share, QE_THROW_PLACE(kCommandExecute));
    return L"\\\\" + host + L"\\" + share + L"\\" + path + L"\\";
}

std::wstring SelfHost(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<CHalcyra> const server = CActivityHelper::GetSelfServer(provider);
    return server->GetHostName();
}

Rix::CObjectKey AgentKey(std::wstring const& objectId)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", objectId);
}

void TraceNotReady(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& objectId,
                   std::wstring const& command, std::wstring const& taskId)
{
    CActivityHelper::WriteTrace(provider, L"Computer [%s] not ready for [%s] command in task [%s].", objectId.c_str(),
                                command.c_str(), taskId.c_str());
}

} // namespace

std::wstring InstallCommandElement(std::wstring const& command)
{
    auto const found = kCommandElements.find(strlower(command));
    return found == kCommandElements.end() ? std::wstring() : found->second;
}

wchar_t const* const CInstallCommandRootActivity::m_name = L"InstallCommandRootActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallCommandRootActivity::m_dpContext =
    RegisterInstallCommandProperty(L"Context");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandRootActivity::m_dpException =
    RegisterInstallCommandProperty(L"Exception");

CInstallCommandRootActivity::CInstallCommandRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpContext);
    RegisterProperty(m_dpException);
    // No failure yet: the holder pointer is empty.
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus CInstallCommandRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    qe::perf::DecCounterValue(1, 31, 1);
    return Velix::CSequenceActivity::Execute(std::move(context));
}

wchar_t const* const CInstallCommandActivity::m_name = L"InstallCommandActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallCommandActivity::m_dpContext =
    RegisterInstallCommandProperty(L"Context");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandActivity::m_dpBalanceParameter =
    RegisterInstallCommandProperty(L"BalanceParameter");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandActivity::m_dpServicesList =
    RegisterInstallCommandProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandActivity::m_dpServiceMessage =
    RegisterInstallCommandProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandActivity::m_dpIsWriteCommand =
    RegisterInstallCommandProperty(L"IsWriteCommand");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandActivity::m_dpException =
    RegisterInstallCommandProperty(L"Exception");

CInstallCommandActivity::CInstallCommandActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpContext);
    RegisterProperty(m_dpBalanceParameter);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpIsWriteCommand);
    RegisterProperty(m_dpException);
    SetValue(m_dpIsWriteCommand, _value_t(false));
}

Velix::CActivity::EStatus CInstallCommandActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CInstallCommandActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IZemTaskContext> context;
    auto const fail = [&](EGeneric const& e) {
        // No failure of the item, and no failure record, for an end that
        // came first.
        if (context && InstallItemEnded(provider, *context)) {
            std::wstring const taskId = context->GetTaskId();
            std::wstring const objectId = context->GetObjectId();
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CInstallCommandActivity::Execute] The item of computer [%s] "
                                        L"in task [%s] has already ended.",
                                        objectId.c_str(), taskId.c_str());
            return;
        }
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        SetValue(m_dpIsWriteCommand, _value_t(true));
        if (!context)
            return;
        try {
            EGeneric copy(e);
            context->SetError(copy);
        } catch (EGeneric const& again) {
            CActivityHelper::WriteTraceEx(provider, "[`anonymous-namespace'::ExecutionError] ", again);
        } VELIX_CATCH_ALL {
            std::wstring const taskId = context->GetTaskId();
            std::wstring const objectId = context->GetObjectId();
            CActivityHelper::WriteTrace(provider,
                                        L"[`anonymous-namespace'::ExecutionError] Impossible to execute task: [%s] "
                                        L"for object: [%s]",
                                        taskId.c_str(), objectId.c_str());
        }
    };
    try {
        context = InstallCommandContextOf(GetValue(m_dpContext));
        std::wstring const text = context->GetCommand();
        CheckTaskApplicability(provider, context);
        m_doc = xml::pdocument();
        if (!m_doc.put_xml_text(text) || !m_doc.get_root().valid())
            qe::Guard::ThrowArgumentException(text, LoadResourceString(msg::CommandDocumentNotValid),
                                              QE_THROW_PLACE(kCommandExecute));
        m_command = m_doc.get_root().get_checked_attribute(L"command").get_text().wstr();
        if (context->GetContext().empty())
            FirstExecute(provider, context);
        else
            RepeatedExecute(provider, context);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandActivity::Execute] ", e);
        fail(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandActivity::Execute] ", e);
        fail(EGeneric(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                      named_value(qe::Guard::Param_InvalidOperationName,
                                  LoadResourceString(msg::InstallOperationFailed))));
    }
}

void CInstallCommandActivity::CheckTaskApplicability(SmartPtr<qe::IServiceProvider> const& provider,
                                                     SmartPtr<Halcyra::IZemTaskContext> const& context)
{
    std::wstring const objectId = context->GetObjectId();
    SmartPtr<Rix::CRixObject> const agent =
        InstallCommandServiceOf<IRixService>(provider)->GetRix()->TrySelect(AgentKey(objectId));
    if (!agent || !(agent->GetParentKey() == CActivityHelper::GetSelfServerKey(provider)))
        qe::Guard::ThrowArgumentException(objectId, LoadResourceString(msg::InstallAgentNotSubordinate),
                                          QE_THROW_PLACE("VelixServer::CInstallCommandActivity::CheckTaskApplicability"));
}

void CInstallCommandActivity::FirstExecute(SmartPtr<qe::IServiceProvider> const& provider,
                                           SmartPtr<Halcyra::IZemTaskContext> const& context)
{
    ko::CoInitializeEx const com;
    xml::pnode const root = m_doc.get_root();
    std::wstring const taskId = context->GetTaskId();
    std::wstring const objectId = context->GetObjectId();
    SmartPtr<Rix::CObjectKey> const key = Rix::MakePObjectKey(L"Service", L"Vantorel", objectId);
    auto const sessions = InstallCommandServiceOf<IRixService>(provider)->GetRix()->SelectChild(
        *key, Rix::MakeObjectType(L"Session", L"Logic"));
    if (sessions.empty()) {
        TraceNotReady(provider, objectId, m_command, taskId);
        context->SetNotReady();
        return;
    }
    SmartPtr<velix::messaging::IMessage> const message = CreateAgentMessage(provider, root, taskId);
    SetValue(m_dpServicesList, _value_t(ObjectList{SmartPtr<SmartPtrObj>(key)}));
    SetValue(m_dpBalanceParameter, _value_t(static_cast<LONG>(1)));
    SetValue(m_dpServiceMessage, _value_t(message));
    SetValue(m_dpIsWriteCommand, _value_t(true));
}

void CInstallCommandActivity::RepeatedExecute(SmartPtr<qe::IServiceProvider> const& provider,
                                              SmartPtr<Halcyra::IZemTaskContext> const& context)
{
    std::wstring const taskId = context->GetTaskId();
    std::wstring const objectId = context->GetObjectId();
    Rix::CObjectKey const key = AgentKey(objectId);
    SmartPtr<Rix::IRix> const rix = InstallCommandServiceOf<IRixService>(provider)->GetRix();
    // Every command, an uninstall too, waits while the agent is known: its
    // result, its notices or its session's close are still to come, even
    // across a gap in its sessions (a reconnect, a server restart, the reboot
    // that ends an uninstall). Only an agent gone from the model ends the wait.
    if (!rix->TrySelect(key)) {
        qe::Guard::ThrowInvalidOperationException(m_command, LoadResourceString(msg::InstallAgentGone),
                                                  QE_THROW_PLACE(kCommandExecute));
    }
    TraceNotReady(provider, objectId, m_command, taskId);
    context->SetNotReady();
}

SmartPtr<velix::messaging::IMessage> CInstallCommandActivity::CreateAgentMessage(
    SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& root, std::wstring const& taskId)
{
    xml::pdocument request;
    xml::pnode top = request << xml::element(L"InstallCommand");
    top << xml::attribute(L"command") << m_command;
    top << xml::attribute(L"context") << taskId;
    if (m_command == L"update") {
        ProcessUpdateParameters(provider, root, top);
    } else if (m_command == L"installPatch") {
        xml::pnode patch = top << xml::element(L"InstallPatch");
        ProcessInstallPatchParameters(provider, root, patch, true);
    }
    ProcessDefaultParameters(root, m_command, top);
    std::wstring const task = root.get_xml_text();
    std::wstring const body = top.get_xml_text();
    CActivityHelper::WriteTrace(provider,
                                L"[VelixServer::CInstallCommandActivity::CreateAgentMessage] Command for task '%s': "
                                L"%s\n Agent message: %s",
                                taskId.c_str(), task.c_str(), body.c_str());
    return CActivityHelper::CreateMessage(provider, L"InstallCommand", request);
}

void CInstallCommandActivity::ProcessDefaultParameters(xml::pnode const& root, std::wstring const& command,
                                                       xml::pnode request)
{
    std::wstring const element = InstallCommandElement(command);
    if (element.empty())
        return;
    xml::pnode const source = root >> xml::node(_bstr_t((element + L"/RebootTimeout").c_str()));
    if (!source.valid())
        return;
    std::uint32_t const timeout = InstallCommandNumber(source);
    xml::pnode target = request >> xml::node(_bstr_t(element.c_str()));
    if (!target.valid())
        target = request << xml::element(_bstr_t(element.c_str()));
    target << xml::element(L"RebootTimeout") << static_cast<ULONG>(timeout);
}

void CInstallCommandActivity::ProcessUpdateParameters(SmartPtr<qe::IServiceProvider> const& provider,
                                                      xml::pnode const& root, xml::pnode request)
{
    std::uint32_t const version = InstallCommandNumber(root.get_checked_node(L"Update/Version"));
    std::uint32_t const build = InstallCommandNumber(root.get_checked_node(L"Update/Build"));
    SmartPtr<IRepositoryService> const repository = InstallCommandServiceOf<IRepositoryService>(provider);
    std::wstring const dir = SourceDir(SelfHost(provider), repository->GetShareName(),
                                       repository->GetPackagePath(IRepositoryService::Install, version, build));
    xml::pnode update = request << xml::element(L"Update");
    update << xml::element(L"SourceDir") << dir;
    ProcessInstallPatchParameters(provider, root, update, false);
}

void CInstallCommandActivity::ProcessInstallPatchParameters(SmartPtr<qe::IServiceProvider> const& provider,
                                                            xml::pnode const& root, xml::pnode target, bool required)
{
    xml::pnodelist const patches = root >> xml::nodelist(L"//PatchList/Patch");
    std::vector<std::pair<LONG, std::wstring>> kept;
    if (patches.length() > 0) {
        SmartPtr<IRepositoryService> const repository = InstallCommandServiceOf<IRepositoryService>(provider);
        std::wstring const host = SelfHost(provider);
        std::wstring const share = repository->GetShareName();
        for (LONG i = 0; i < patches.length(); ++i) {
            xml::pnode const patch = patches.item(i);
            std::uint32_t const version = InstallCommandNumber(patch.get_checked_node(L"Version"));
            std::uint32_t const build = InstallCommandNumber(patch.get_checked_node(L"Build"));
            kept.emplace_back(i + 1, SourceDir(host, share,
                                               repository->GetPackagePath(IRepositoryService::Patch, version, build)));
        }
    }
    std::sort(kept.begin(), kept.end());
    if (kept.empty()) {
        if (required)
            qe::Guard::ThrowArgumentException(L"PatchList/Patch", LoadResourceString(msg::InstallPatchesMissing),
                                              QE_THROW_PLACE(kCommandExecute));
        return;
    }
    xml::pnode list = target << xml::element(L"PatchList");
    for (auto const& [order, dir] : kept) {
        xml::pnode patch = list << xml::element(L"Patch");
        patch << xml::element(L"Order") << static_cast<int>(order);
        patch << xml::element(L"SourceDir") << dir;
    }
}

wchar_t const* const CInstallCommandSesionInfoActivity::m_name = L"CInstallCommandWriteActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallCommandSesionInfoActivity::m_dpException =
    RegisterInstallCommandProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandSesionInfoActivity::m_dpSessionActionInfo =
    RegisterInstallCommandProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandSesionInfoActivity::m_dpClientSessionId =
    RegisterInstallCommandProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandSesionInfoActivity::m_dpContext =
    RegisterInstallCommandProperty(L"Context");

CInstallCommandSesionInfoActivity::CInstallCommandSesionInfoActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpContext);
}

Velix::CActivity::EStatus CInstallCommandSesionInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CInstallCommandSesionInfoActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SetValue(m_dpClientSessionId,
             _value_t(InstallCommandServiceOf<Halcyra::IServerInfoService>(provider)->GetSelfSessionId()));
    SmartPtr<Halcyra::IZemTaskContext> const context = InstallCommandContextOf(GetValue(m_dpContext));
    CCommandInfo const command(context->GetCommand());
    std::wstring const taskId = context->GetTaskId();
    std::wstring const objectId = context->GetObjectId();
    SmartPtr<CZemService> const agent(
        InstallCommandServiceOf<IRixService>(provider)->GetRix()->Select(AgentKey(objectId)));
    if (!agent)
        qe::Guard::ThrowNullPointerException(L"agent", QE_THROW_PLACE("VelixServer::CInstallCommandSesionInfoActivity::Execute"));
    _value_t const held = GetValue(m_dpException);
    SmartPtr<qe::CExceptionHolder> const exception =
        held.has_value() && held.is_object() ? value_cast<SmartPtr<qe::CExceptionHolder>>(held)
                                             : SmartPtr<qe::CExceptionHolder>();
    SetValue(m_dpSessionActionInfo,
             _value_t(MakeInstallSessionAction(command, objectId, agent->GetHostName(), taskId, exception, true)));
}

} // namespace VelixServer
