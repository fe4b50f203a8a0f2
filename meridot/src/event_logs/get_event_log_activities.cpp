#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/event_log_query_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "platform/host_path.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/log_services.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kBeginPrefix[] = "[VelixServer::CGetEventLogBeginActivity::Execute] ";
wchar_t const kCollectFailed[] =
    L"[VelixServer::CGetEventLogBeginActivity::Execute] An error occurred while data collect for write to server log";
char const kGetEventLogExecute[] = "VelixServer::CGetEventLogActivity::Execute";
char const kGetEventLogExecutePrefix[] = "[VelixServer::CGetEventLogActivity::Execute] ";
char const kGetEventLogParse[] = "VelixServer::CGetEventLogActivity::ParseMessage";

SmartPtr<Velix::CDependencyProperty> RegisterGetEventLogProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<Velix::IInstanceQueuingService> GetEventLogQueuing(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    return SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(Velix::IInstanceQueuingService)));
}

SmartPtr<qe::CExceptionHolder> HeldException(_value_t const& value)
{
    if (!value.has_value() || !value.is_object() || !ko::detail::value_const_object(value))
        return {};
    return value_cast<SmartPtr<qe::CExceptionHolder>>(value);
}

SmartPtr<Halcyra::IServerInfoService> GetEventLogServerInfo(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Halcyra::IServerInfoService>(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
}

xml::pdocument GetEventLogParseBody(SmartPtr<velix::messaging::IMessage> const& message, char const* function)
{
    xml::pdocument body;
    if (!body.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc(properties)", QE_THROW_PLACE(function));
    return body;
}

// "<temp>\<guid>": the stem both files of one query share.
std::wstring NewFileStem(SmartPtr<qe::IServiceProvider> const& provider)
{
    return GetEventLogServerInfo(provider)->GetTempDirectory() + qe::CGuid::Generate()->toString();
}

// The request's query as a file of its own, which the event-log reader
// reads: the declaration, then a copy of the query element as the root.
void SaveRequestFile(xml::pdocument const& body, std::wstring const& path, char const* function)
{
    xml::pnode const query = body >> xml::node(L"/GetEventLog/VelixEventLog");
    if (!query.valid())
        qe::Guard::ThrowNullArgumentException(L"VelixEventLog", QE_THROW_PLACE(function));
    xml::pdocument file;
    file << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-16\"");
    file.append(query);
    if (!file.save_xml(as_string(path)))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::EventLogRequestNotSaved),
                                                  QE_THROW_PLACE(function));
}

// Called from a destructor: a file that cannot be removed stays.
void RemoveFile(std::wstring const& path) noexcept
{
    try {
        std::error_code ignored;
        std::filesystem::remove(platform::HostPathFromWindows(path), ignored);
    } VELIX_CATCH_EVERYTHING {
    }
}

} // namespace

// ---- begin

wchar_t const* const CGetEventLogBeginActivity::m_name = L"GetEventLogBeginActivity";

SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpClientSessionId =
    RegisterGetEventLogProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpMessage = RegisterGetEventLogProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpDBSessionId = RegisterGetEventLogProperty(L"DBSessionId");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpSessionActionInfo =
    RegisterGetEventLogProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpTypeLog = RegisterGetEventLogProperty(L"TypeLog");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpPseudoQuery = RegisterGetEventLogProperty(L"PseudoQuery");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogBeginActivity::m_dpException = RegisterGetEventLogProperty(L"Exception");

CGetEventLogBeginActivity::CGetEventLogBeginActivity() : Velix::CActivity(61)
{
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpDBSessionId);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpTypeLog);
    RegisterProperty(m_dpPseudoQuery);
    RegisterProperty(m_dpException);
    SetValue(m_dpTypeLog, _value_t(std::wstring(L"-")));
}

Velix::CActivity::EStatus CGetEventLogBeginActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    CSessionActionWriter writer(29, 28, 829, 828);
    try {
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        std::wstring userName;
        std::wstring userSid;
        GetSessionUserInfo(message, model, userName, userSid);
        writer.AddParameter(userName);
        writer.AddParameter(userSid);
        writer.AddParameter(GetSenderName(message));
        writer.AddParameter(GetSenderInstanceId(message));

        ko::CoInitializeEx const com;
        xml::pdocument const body = GetEventLogParseBody(message, "VelixServer::CGetEventLogBeginActivity::Execute");
        std::wstring const category = body.get_checked_node(L"/GetEventLog/@categoryLog").get_text().wstr();
        writer.AddParameter(GetLogCategoryDisplayName(category));
        SetValue(m_dpTypeLog, _value_t(category));

        m_requestFile = NewFileStem(provider) + L".vtreq";
        // The file serves only the sentence: it goes whether that is made or not.
        struct CRemove {
            std::wstring const& path;
            ~CRemove() { RemoveFile(path); }
        } const remove{m_requestFile};
        SaveRequestFile(body, m_requestFile, "VelixServer::CGetEventLogBeginActivity::Execute");
        std::wstring const query = GetPseudoReq(m_requestFile);
        writer.AddParameter(query);
        SetValue(m_dpPseudoQuery, _value_t(query));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kBeginPrefix, e);
        CActivityHelper::WriteTrace(provider, kCollectFailed);
    } VELIX_CATCH_ALL {
        // The record keeps what was added before; the query goes on.
        CActivityHelper::WriteTrace(provider, kCollectFailed);
    }

    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpClientSessionId));
    try {
        SmartPtr<Rix::CRixObject> const requester = CActivityHelper::GetObjectBySessionId(provider, sessionId);
        std::wstring const kind = Rix::GetClassValue(requester->GetKey());
        SetValue(m_dpDBSessionId, _value_t(kind == L"Server" ? GetEventLogServerInfo(provider)->GetSelfSessionId() : sessionId));
        // An agent reads no log, here or below: the schema answers with this.
        if (kind == L"Service" && !HeldException(GetValue(m_dpException))) {
            try {
                qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE("VelixServer::CGetEventLogBeginActivity::Execute"));
            } catch (EGeneric const& refused) {
                CActivityHelper::WriteTraceEx(provider, kBeginPrefix, refused);
                SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(refused))));
            }
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kBeginPrefix, e);
        SetValue(m_dpDBSessionId, _value_t(GetEventLogServerInfo(provider)->GetSelfSessionId()));
    }

    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

// ---- the local answer

wchar_t const* const CGetEventLogActivity::m_name = L"GetEventLogActivity";
wchar_t const* const CGetEventLogActivity::m_queueName = L"GetEventLogQueue";

SmartPtr<Velix::CDependencyProperty> const CGetEventLogActivity::m_dpMessage = RegisterGetEventLogProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogActivity::m_dpLogFile = RegisterGetEventLogProperty(L"LogFile");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogActivity::m_dpException = RegisterGetEventLogProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogActivity::m_dpTempFiles = RegisterGetEventLogProperty(L"TempFiles");

CGetEventLogActivity::CGetEventLogActivity() : Velix::CActivity(57)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpLogFile);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
}

Velix::CActivity::EStatus CGetEventLogActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (HeldException(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<Velix::IInstanceQueuingService> const queuing = GetEventLogQueuing(context);
        queuing->CreateQueue(m_queueName)->GetItemAvailableEvent().Add(
            std::make_pair(this, &CGetEventLogActivity::LogUnloadComplete));
        m_listening = true;

        std::wstring const category = ParseMessage(context);
        Velix::ICoreRuntimeInfo* const runtime = context->GetCoreRuntimeInfo();
        if (category == L"StationLog") {
            SmartPtr<IVelixEventLogService> const service(
                CActivityHelper::GetService(provider, typeid(IVelixEventLogService)));
            service->UnloadEventLog(runtime, m_queueName, m_requestFile, m_logFile);
        } else if (category == L"ServerLog") {
            SmartPtr<IVelixServerEventLogService> const service(
                CActivityHelper::GetService(provider, typeid(IVelixServerEventLogService)));
            service->UnloadEventLog(runtime, m_queueName, m_requestFile, m_logFile);
        } else if (category == L"UALog") {
            SmartPtr<IVelixUaLogService> const service(CActivityHelper::GetService(provider, typeid(IVelixUaLogService)));
            service->UnloadEventLog(runtime, m_queueName, m_requestFile, m_logFile);
        } else {
            qe::Guard::ThrowInvalidOperationException(as_wstring(kGetEventLogExecute), LoadResourceString(msg::EventLogCategoryUnknown),
                                                      category, QE_THROW_PLACE(kGetEventLogExecute));
        }
    } catch (EGeneric const& e) {
        // No unload runs, so no result will come: the activity closes now and
        // must not be called back.
        StopListening(context);
        CActivityHelper::WriteTraceEx(provider, kGetEventLogExecutePrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        return Closed;
    }
    return Executing;
}

std::wstring CGetEventLogActivity::ParseMessage(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    ko::CoInitializeEx const com;
    xml::pdocument const body = GetEventLogParseBody(message, kGetEventLogParse);

    std::wstring const stem = NewFileStem(SmartPtr<qe::IServiceProvider>(context));
    m_requestFile = stem + L".vtreq";
    m_logFile = stem + L".vtlog";
    // Listed before the file exists, so that a part written by a failed save
    // goes too.
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{m_requestFile, m_logFile}));
    SaveRequestFile(body, m_requestFile, kGetEventLogParse);

    xml::pnode const request = body >> xml::node(L"/GetEventLog");
    if (!request.valid())
        qe::Guard::ThrowNullArgumentException(L"GetEventLog", QE_THROW_PLACE(kGetEventLogParse));
    xml::pnode const category = request >> xml::attribute(L"categoryLog");
    if (!category.valid())
        qe::Guard::ThrowNullArgumentException(L"logCategoryNode", QE_THROW_PLACE(kGetEventLogParse));
    return category.get_text().wstr();
}

void CGetEventLogActivity::LogUnloadComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                             Velix::CQueueEventArgs& args)
{
    // One result closes the activity; a later call finds nothing to do.
    if (!m_listening)
        return;
    SmartPtr<Velix::IInstanceQueuingService> const queuing = GetEventLogQueuing(context);
    SmartPtr<Velix::IWorkflowQueue> const queue = queuing->GetQueue(args.GetQueueName());
    auto const result = value_cast<SmartPtr<IOperationResult>>(queue->Dequeue());
    StopListening(context);
    if (result->GetStatus() == IOperationResult::Succeeded)
        SetValue(m_dpLogFile, _value_t(m_logFile));
    else
        SetValue(m_dpException, _value_t(SmartPtr<IOperationError>(result)->GetExceptionHolder()));
    context->CloseActivity();
}

void CGetEventLogActivity::StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    if (!m_listening)
        return;
    m_listening = false;
    SmartPtr<Velix::IInstanceQueuingService> const queuing = GetEventLogQueuing(context);
    if (!queuing->QueueExists(m_queueName))
        return;
    queuing->GetQueue(m_queueName)->GetItemAvailableEvent().Remove(
        std::make_pair(this, &CGetEventLogActivity::LogUnloadComplete));
    queuing->DeleteQueue(m_queueName);
}

// ---- a child server's answer

wchar_t const* const CGetTransitiveEventLogActivity::m_name = L"GetTransitiveEventLogActivity";

SmartPtr<Velix::CDependencyProperty> const CGetTransitiveEventLogActivity::m_dpMessage = RegisterGetEventLogProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetTransitiveEventLogActivity::m_dpResponseMessage =
    RegisterGetEventLogProperty(L"ResponseMessage");
SmartPtr<Velix::CDependencyProperty> const CGetTransitiveEventLogActivity::m_dpTempFiles = RegisterGetEventLogProperty(L"TempFiles");

CGetTransitiveEventLogActivity::CGetTransitiveEventLogActivity() : Velix::CActivity(59)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpResponseMessage);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpResponseMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
}

Velix::CActivity::EStatus CGetTransitiveEventLogActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    _value_t const value = GetValue(m_dpMessage);
    auto const message = value.has_value() && value.is_object() && ko::detail::value_const_object(value)
                             ? value_cast<SmartPtr<velix::messaging::IMessage>>(value)
                             : SmartPtr<velix::messaging::IMessage>();
    if (!message)
        return Closed;
    // The child's headers are its own: only the action goes on with the body
    // and every attachment.
    velix::messaging::HeaderFilter headers;
    headers.Add([](SmartPtr<velix::messaging::IMessageHeader>) { return false; });
    velix::messaging::IMessage::AttachmentFilter attachments;
    SetValue(m_dpResponseMessage, _value_t(message->Clone(headers, attachments)));

    ko::CoInitializeEx const com;
    xml::pdocument body;
    if (!body.put_xml_text(message->GetBody()))
        return Closed;
    xml::pnode const reference = body >> xml::node(L"/GetEventLog.Response/Reference");
    if (reference.valid())
        SetValue(m_dpTempFiles,
                 _value_t(std::vector<std::wstring>{CActivityHelper::GetAttachmentFileName(message, reference)}));
    return Closed;
}

// ---- end

wchar_t const* const CGetEventLogEndActivity::m_name = L"GetEventLogEndActivity";

SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpClientSessionId = RegisterGetEventLogProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpClientComputerName =
    RegisterGetEventLogProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpClientKey = RegisterGetEventLogProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpSessionActionInfo =
    RegisterGetEventLogProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpException = RegisterGetEventLogProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpTypeLog = RegisterGetEventLogProperty(L"TypeLog");
SmartPtr<Velix::CDependencyProperty> const CGetEventLogEndActivity::m_dpPseudoQuery = RegisterGetEventLogProperty(L"PseudoQuery");

CGetEventLogEndActivity::CGetEventLogEndActivity() : Velix::CActivity(63)
{
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpClientComputerName);
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTypeLog);
    RegisterProperty(m_dpPseudoQuery);
}

Velix::CActivity::EStatus CGetEventLogEndActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    CSessionActionWriter writer(27, 28, 827, 828);
    std::wstring userName = L"-";
    std::wstring userSid = L"-";
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpClientSessionId));
        SmartPtr<CSession> const session(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
        userName = session->GetUserName();
        userSid = session->GetUserSid();
    } catch (EGeneric const& e) {
        // The session may have closed while the answer went out.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetEventLogEndActivity::Execute] ", e);
    }
    writer.AddParameter(userName);
    writer.AddParameter(userSid);
    _value_t const computer = GetValue(m_dpClientComputerName);
    writer.AddParameter(computer.has_value() ? static_cast<std::wstring>(computer) : std::wstring());
    _value_t const keyValue = GetValue(m_dpClientKey);
    auto const key =
        keyValue.has_value() ? value_cast<SmartPtr<Rix::CObjectKey>>(keyValue) : SmartPtr<Rix::CObjectKey>();
    writer.AddParameter(key ? key->GetInstanceID() : std::wstring());
    _value_t const type = GetValue(m_dpTypeLog);
    writer.AddParameter(GetLogCategoryDisplayName(type.has_value() ? static_cast<std::wstring>(type) : L"-"));
    _value_t const query = GetValue(m_dpPseudoQuery);
    writer.AddParameter(query.has_value() ? static_cast<std::wstring>(query) : std::wstring());
    if (SmartPtr<qe::CExceptionHolder> const held = HeldException(GetValue(m_dpException)))
        writer.SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

} // namespace VelixServer
