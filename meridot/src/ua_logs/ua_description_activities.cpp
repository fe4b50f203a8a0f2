#include <algorithm>
#include <list>
#include <optional>
#include <utility>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/ua_description_activities.h"
#include "platform/safe_child_path.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/log_services.h"
#include "saffen/rix_service.h"
#include "tiberan/ua_log_service.h"

namespace VelixServer {

namespace {

char const kCachedExecute[] = "VelixServer::CGetCachedUADescriptionActivity::Execute";
char const kCachedPrefix[] = "[VelixServer::CGetCachedUADescriptionActivity::Execute] ";
char const kUaDescriptionExecute[] = "VelixServer::CGetUADescriptionActivity::Execute";
char const kUaDescriptionExecutePrefix[] = "[VelixServer::CGetUADescriptionActivity::Execute] ";
char const kComplete[] = "[VelixServer::CGetUADescriptionActivity::UnloadUAFromDBComplete] ";

SmartPtr<Velix::CDependencyProperty> RegisterUaDescriptionProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<Velix::IInstanceQueuingService> UaDescriptionQueuing(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    return SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(Velix::IInstanceQueuingService)));
}

bool HoldsException(_value_t const& value)
{
    return value.has_value() && value.is_object() && ko::detail::value_const_object(value) &&
           value_cast<SmartPtr<qe::CExceptionHolder>>(value);
}

SmartPtr<velix::messaging::IMessage> Request(Velix::CActivity const& activity,
                                             SmartPtr<Velix::CDependencyProperty> const& property, char const* function)
{
    _value_t const value = activity.GetValue(property);
    SmartPtr<velix::messaging::IMessage> message;
    if (value.has_value() && value.is_object() && ko::detail::value_const_object(value))
        message = value_cast<SmartPtr<velix::messaging::IMessage>>(value);
    if (!message)
        qe::Guard::ThrowNullArgumentException(property->GetName(), QE_THROW_PLACE(function));
    return message;
}

SmartPtr<Halcyra::IServerInfoService> UaDescriptionServerInfo(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Halcyra::IServerInfoService>(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
}

// An agent's session is refused before anything is read; the refusal stays
// in "Exception" for the answer, unless that holds a failure already.
bool RefuseAgent(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& exception,
                 SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<velix::messaging::IMessage> const& request,
                 char const* function, char const* prefix)
{
    if (!CGetCachedUADescriptionActivity::IsFromAgentSession(provider, request))
        return false;
    try {
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE(function));
    } catch (EGeneric const& refused) {
        CActivityHelper::WriteTraceEx(provider, prefix, refused);
        if (!HoldsException(activity.GetValue(exception)))
            activity.SetValue(exception, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(refused))));
    }
    return true;
}

} // namespace

// ---- the answer from the cache

wchar_t const* const CGetCachedUADescriptionActivity::m_name = L"CGetCachedUADescriptionActivity";

SmartPtr<Velix::CDependencyProperty> const CGetCachedUADescriptionActivity::m_dpInMessage = RegisterUaDescriptionProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetCachedUADescriptionActivity::m_dpFindInCache = RegisterUaDescriptionProperty(L"FindInCache");
SmartPtr<Velix::CDependencyProperty> const CGetCachedUADescriptionActivity::m_dpOutMessage = RegisterUaDescriptionProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetCachedUADescriptionActivity::m_dpTempFiles = RegisterUaDescriptionProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetCachedUADescriptionActivity::m_dpException = RegisterUaDescriptionProperty(L"Exception");

CGetCachedUADescriptionActivity::CGetCachedUADescriptionActivity() : Velix::CActivity(120)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpFindInCache);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
    SetValue(m_dpFindInCache, _value_t(false));
    SetValue(m_dpOutMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
}

Velix::CActivity::EStatus CGetCachedUADescriptionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    ko::CoInitializeEx const com;
    try {
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpInMessage, kCachedExecute);
        if (RefuseAgent(*this, m_dpException, provider, request, kCachedExecute, kCachedPrefix))
            return Closed;
        std::vector<std::wstring> const uaIds = GetUaIds(request->GetBody());

        SmartPtr<Halcyra::IUaCasheService> const cache(
            CActivityHelper::GetService(provider, typeid(Halcyra::IUaCasheService)));
        // Held to the end of the write: while a reader holds files the
        // cache's timer deletes none of them.
        SmartPtr<Halcyra::IUaFilesHelper> const cached = cache->GetUaFiles(uaIds);
        if (!cached)
            return Closed;
        // Batches of one file would otherwise be written once per id.
        std::vector<std::wstring> files;
        for (std::wstring const& file : cached->GetFiles())
            if (std::find(files.begin(), files.end(), file) == files.end())
                files.push_back(file);

        std::wstring const path = MakeOutputPath(provider, request, kCachedExecute);
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, path);
        SmartPtr<Tiberan::IUaLogService> const writer(
            CActivityHelper::GetService(provider, typeid(Tiberan::IUaLogService)));
        writer->WriteUaRecords(files, uaIds, path);

        SetValue(m_dpOutMessage, _value_t(CreateMessage(provider, request, path)));
        SetValue(m_dpFindInCache, _value_t(true));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kCachedPrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

SmartPtr<velix::messaging::IMessage> CGetCachedUADescriptionActivity::CreateMessage(
    SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<velix::messaging::IMessage> const& request,
    std::wstring const& file)
{
    ko::CoInitializeEx const com;
    std::wstring const action =
        velix::messaging::GetResponseActionName(request->GetHeaders()->GetWellKnownHeaders().GetAction().c_str());
    xml::pdocument document;
    xml::pnode root = document << xml::element(action.c_str());
    xml::pnode reference = root << xml::element(L"Reference");
    reference << std::wstring(L"UA");
    // The typed writer marks the element as a string: the reference is plain text.
    reference.remove(reference.get_attribute(L"dt:dt"));

    SmartPtr<velix::messaging::IMessage> const reply = CActivityHelper::CreateMessage(provider, action, document);
    reply->GetAttachments().Add(L"UA", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file)));
    return reply;
}

std::vector<std::wstring> CGetCachedUADescriptionActivity::GetUaIds(std::wstring const& body)
{
    ko::CoInitializeEx const com;
    std::vector<std::wstring> ids;
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return ids;
    xml::pnodelist const nodes = document >> xml::nodelist(L"//GetUADescription/Agents/Agent/UAIDs/UAID");
    for (LONG i = 0; i < nodes.length(); ++i)
        ids.push_back(nodes.item(i).get_text().wstr());
    return ids;
}

std::wstring CGetCachedUADescriptionActivity::MakeOutputPath(SmartPtr<qe::IServiceProvider> const& provider,
                                                             SmartPtr<velix::messaging::IMessage> const& request,
                                                             char const* function)
{
    std::wstring const messageId = request->GetHeaders()->GetWellKnownHeaders().GetMessageID();
    std::wstring const folder = UaDescriptionServerInfo(provider)->GetTempDirectory();
    std::optional<std::wstring> path;
    if (platform::SafeChildPath(folder, messageId))
        path = platform::SafeChildPath(folder, messageId + L"." + qe::CGuid::Generate()->toString() + L".vtua");
    if (!path)
        qe::Guard::ThrowArgumentException(L"MessageId", L"The message identifier is not a plain file name.",
                                          QE_THROW_PLACE(function));
    return *path;
}

bool CGetCachedUADescriptionActivity::IsFromAgentSession(SmartPtr<qe::IServiceProvider> const& provider,
                                                         SmartPtr<velix::messaging::IMessage> const& request)
{
    std::wstring const sessionId = request->GetHeaders()->GetWellKnownHeaders().GetSessionID();
    if (sessionId.empty())
        return false;
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::CRixObject> const session =
        model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", sessionId));
    return session && Rix::GetClassValue(session->GetParentKey()) == L"Service";
}

// ---- the answer from the database

wchar_t const* const CGetUADescriptionActivity::m_name = L"CGetUADescriptionActivity";
wchar_t const* const CGetUADescriptionActivity::m_queueName = L"UnloadUAFromDB";

SmartPtr<Velix::CDependencyProperty> const CGetUADescriptionActivity::m_dpInMessage = RegisterUaDescriptionProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CGetUADescriptionActivity::m_dpOutMessage = RegisterUaDescriptionProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetUADescriptionActivity::m_dpTempFiles = RegisterUaDescriptionProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetUADescriptionActivity::m_dpException = RegisterUaDescriptionProperty(L"Exception");

CGetUADescriptionActivity::CGetUADescriptionActivity() : Velix::CActivity(121)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CGetUADescriptionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    // A refusal or failure before this step is what the request is answered with.
    if (HoldsException(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    ko::CoInitializeEx const com;
    try {
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpInMessage, kUaDescriptionExecute);
        if (RefuseAgent(*this, m_dpException, provider, request, kUaDescriptionExecute, kUaDescriptionExecutePrefix))
            return Closed;
        std::vector<std::wstring> const uaIds = CGetCachedUADescriptionActivity::GetUaIds(request->GetBody());
        m_file = CGetCachedUADescriptionActivity::MakeOutputPath(provider, request, kUaDescriptionExecute);
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, m_file);

        SmartPtr<IVelixUaLogService> const service(CActivityHelper::GetService(provider, typeid(IVelixUaLogService)));
        SmartPtr<Tiberan::IDataSchema> const schema = UaDescriptionServerInfo(provider)->GetUaDataSchema();
        // Subscribed before the unload starts: its outcome may come at once.
        UaDescriptionQueuing(context)->CreateQueue(m_queueName)->GetItemAvailableEvent().Add(
            std::make_pair(this, &CGetUADescriptionActivity::UnloadUAFromDBComplete));
        m_listening = true;
        service->UnloadUAFromDB(context->GetCoreRuntimeInfo(), m_queueName, schema, uaIds, m_file);
    } catch (EGeneric const& e) {
        // No unload runs, so no outcome will come: close now, unsubscribed.
        StopListening(context);
        CActivityHelper::WriteTraceEx(provider, kUaDescriptionExecutePrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        return Closed;
    }
    return Executing;
}

void CGetUADescriptionActivity::UnloadUAFromDBComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                       Velix::CQueueEventArgs& args)
{
    // One outcome closes the activity; a later call finds nothing to do.
    if (!m_listening)
        return;
    SmartPtr<Velix::IWorkflowQueue> const queue = UaDescriptionQueuing(context)->GetQueue(args.GetQueueName());
    auto const outcome = value_cast<SmartPtr<IOperationResult>>(queue->Dequeue());
    StopListening(context);
    if (!outcome || outcome->GetStatus() != IOperationResult::Succeeded) {
        SmartPtr<IOperationError> const error(outcome);
        if (error)
            SetValue(m_dpException, _value_t(error->GetExceptionHolder()));
    } else {
        // The reply is built here, after the instance stopped waiting: a
        // failure must still reach the client as the error reply, not end
        // the instance without one.
        try {
            SetValue(m_dpOutMessage, _value_t(CGetCachedUADescriptionActivity::CreateMessage(
                                         SmartPtr<qe::IServiceProvider>(context), Request(*this, m_dpInMessage, kUaDescriptionExecute),
                                         m_file)));
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(SmartPtr<qe::IServiceProvider>(context), kComplete, e);
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        }
    }
    context->CloseActivity();
}

void CGetUADescriptionActivity::StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    if (!m_listening)
        return;
    m_listening = false;
    SmartPtr<Velix::IInstanceQueuingService> const queuing = UaDescriptionQueuing(context);
    if (!queuing->QueueExists(m_queueName))
        return;
    queuing->GetQueue(m_queueName)->GetItemAvailableEvent().Remove(
        std::make_pair(this, &CGetUADescriptionActivity::UnloadUAFromDBComplete));
    queuing->DeleteQueue(m_queueName);
}

} // namespace VelixServer
