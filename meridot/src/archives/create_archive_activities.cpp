// A console's "CreateArchive" request and the archive schedule's run: the
// file name, the archive record, the archiving itself and the journal
// entries before and after it.

#include <list>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/archive_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "platform/systime.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

// An archive's cut-off: local time of the server, unless the text ends in
// "Z" (after the seconds and any fraction), which is UTC.
_time_t ArchiveTimeLimit(std::wstring const& text)
{
    std::string const narrow = as_string(text);
    return !narrow.empty() && narrow.back() == 'Z' ? _time_t::mkgmtime(narrow) : _time_t::mktime(narrow);
}

SmartPtr<Velix::CDependencyProperty> RegisterArchiveProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> ArchiveObjectOf(_value_t const& value)
{
    if (!value.has_value() || !value.is_object() || !ko::detail::value_const_object(value))
        return {};
    return value_cast<SmartPtr<T>>(value);
}

SmartPtr<Halcyra::IServerInfoService> ArchiveServerInfo(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Halcyra::IServerInfoService>(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
}

std::wstring ArchiveComputerName(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<qe::INtSystemService> const system(CActivityHelper::GetService(provider, typeid(qe::INtSystemService)));
    return system->GetComputerNameW();
}

xml::pdocument ArchiveRequestBody(SmartPtr<velix::messaging::IMessage> const& message, char const* function)
{
    xml::pdocument body;
    if (!message || !body.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc(properties)", QE_THROW_PLACE(function));
    return body;
}

void SetArchiveFailure(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                       EGeneric const& e)
{
    activity.SetValue(property, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
}

std::wstring SessionIdOf(SmartPtr<velix::messaging::IMessage> const& message)
{
    return message->GetHeaders()->GetWellKnownHeaders().GetSessionID();
}

} // namespace

wchar_t const* const CCreateArchiveFileNameActivity::m_name = L"CreateArchiveFileNameActivity";
wchar_t const* const CGetArchiveInfoActivity::m_name = L"GetArchiveInfoActivity";
wchar_t const* const CCreateArchiveInfoActivity::m_name = L"CreateArchiveInfoActivity";
wchar_t const* const CCreateArchiveActivity::m_name = L"CreateArchiveActivity";
wchar_t const* const CCreateArchiveBeginActivity::m_name = L"CreateArchiveBeginActivity";
wchar_t const* const CCreateArchiveEndActivity::m_name = L"CreateArchiveEndActivity";

SmartPtr<Velix::CDependencyProperty> const CCreateArchiveFileNameActivity::m_dpArchiveFileName =
    RegisterArchiveProperty(L"ArchiveFileName");

SmartPtr<Velix::CDependencyProperty> const CGetArchiveInfoActivity::m_dpSessionId = RegisterArchiveProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CGetArchiveInfoActivity::m_dpMessage = RegisterArchiveProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetArchiveInfoActivity::m_dpArchiveInfo = RegisterArchiveProperty(L"ArchiveInfo");
SmartPtr<Velix::CDependencyProperty> const CGetArchiveInfoActivity::m_dpException = RegisterArchiveProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CCreateArchiveInfoActivity::m_dpArchiveInfo =
    RegisterArchiveProperty(L"ArchiveInfo");

SmartPtr<Velix::CDependencyProperty> const CCreateArchiveActivity::m_dpInMessage = RegisterArchiveProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveActivity::m_dpArchiveFileName =
    RegisterArchiveProperty(L"ArchiveFileName");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveActivity::m_dpArchiveInfo = RegisterArchiveProperty(L"ArchiveInfo");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveActivity::m_dpOutMessage = RegisterArchiveProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveActivity::m_dpException = RegisterArchiveProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CCreateArchiveBeginActivity::m_dpMessage = RegisterArchiveProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveBeginActivity::m_dpException = RegisterArchiveProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveBeginActivity::m_dpSessionId = RegisterArchiveProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveBeginActivity::m_dpSessionActionInfo =
    RegisterArchiveProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CCreateArchiveEndActivity::m_dpArchiveInfo = RegisterArchiveProperty(L"ArchiveInfo");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveEndActivity::m_dpMessage = RegisterArchiveProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveEndActivity::m_dpSessionId = RegisterArchiveProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveEndActivity::m_dpSessionActionInfo =
    RegisterArchiveProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CCreateArchiveEndActivity::m_dpException = RegisterArchiveProperty(L"Exception");

// ---- the file name

CCreateArchiveFileNameActivity::CCreateArchiveFileNameActivity() : Velix::CActivity(25)
{
    RegisterProperty(m_dpArchiveFileName);
}

Velix::CActivity::EStatus CCreateArchiveFileNameActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::wstring const directory = ArchiveServerInfo(provider)->GetArchiveDirectory();
    SetValue(m_dpArchiveFileName, _value_t(JoinArchiveDirectory(directory, FormatArchiveFileName(now))));
    return Closed;
}

// ---- the console's record

CGetArchiveInfoActivity::CGetArchiveInfoActivity() : Velix::CActivity(27)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpArchiveInfo);
    RegisterProperty(m_dpException);
}

void CGetArchiveInfoActivity::ReadRequest(std::wstring const& text, CArchiveInfo& info)
{
    static constexpr char kFunction[] = "VelixServer::CGetArchiveInfoActivity::Execute";
    ko::CoInitializeEx const com;
    xml::pdocument body;
    if (!body.put_xml_text(text))
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc(properties)", QE_THROW_PLACE(kFunction));
    xml::pnode const time = body.get_node(L"/CreateArchive/Archive/XDateTime");
    if (!time.valid())
        qe::Guard::ThrowNullArgumentException(L"dateTimeNode", QE_THROW_PLACE(kFunction));
    // A text of another form gives the invalid time.
    info.TimeLimit = ArchiveTimeLimit(time.get_text().wstr());
    xml::pnode const description = body.get_node(L"/CreateArchive/Archive/Description");
    if (!description.valid())
        qe::Guard::ThrowNullArgumentException(L"descriptionNode", QE_THROW_PLACE(kFunction));
    info.Description = description.get_text().wstr();
    xml::pnodelist const types = body >> xml::nodelist(L"//CreateArchive/Archive/EventLogs/EventLog");
    if (types.length() == 0)
        qe::Guard::ThrowNullArgumentException(L"eventLogTypedNodeList", QE_THROW_PLACE(kFunction));
    for (LONG i = 0; i < types.length(); ++i)
        info.LogTypes.push_back(types.item(i).get_attribute(L"type").valid()
                                    ? types.item(i).get_attribute(L"type").get_text().wstr()
                                    : std::wstring());
}

Velix::CActivity::EStatus CGetArchiveInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
        SmartPtr<CSession> const session(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
        if (!session)
            qe::Guard::ThrowNullPointerException(L"session", QE_THROW_PLACE("VelixServer::CGetArchiveInfoActivity::Execute"));
        SmartPtr<CArchiveInfo> const info(new CArchiveInfo);
        info->ServerName = ArchiveComputerName(provider);
        info->UserName = session->GetUserName();
        auto const message = ArchiveObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage));
        if (!message)
            qe::Guard::ThrowNullArgumentException(L"Message", QE_THROW_PLACE("VelixServer::CGetArchiveInfoActivity::Execute"));
        ReadRequest(message->GetBody(), *info);
        SetValue(m_dpArchiveInfo, _value_t(info));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetArchiveInfoActivity::Execute] ", e);
        SetArchiveFailure(*this, m_dpException, e);
    }
    return Closed;
}

// ---- the schedule's record

CCreateArchiveInfoActivity::CCreateArchiveInfoActivity() : Velix::CActivity(29) { RegisterProperty(m_dpArchiveInfo); }

Velix::CActivity::EStatus CCreateArchiveInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CArchiveInfo> const info(new CArchiveInfo);
    info->ServerName = ArchiveComputerName(provider);
    info->UserName = LoadResourceString(msg::ArchiveScheduleUser);
    info->Description = LoadResourceString(msg::ArchiveScheduleDescription);
    info->LogTypes.assign(std::begin(g_ArchiveLogTypes), std::end(g_ArchiveLogTypes));
    info->TimeLimit = _time_t::time();
    SetValue(m_dpArchiveInfo, _value_t(info));
    return Closed;
}

// ---- the archiving

CCreateArchiveActivity::CCreateArchiveActivity() : Velix::CActivity(105)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpArchiveFileName);
    RegisterProperty(m_dpArchiveInfo);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
}

bool CCreateArchiveActivity::AsyncCallback(SmartPtr<SmartPtrObj> state)
{
    state.Release();
    return false;
}

SmartPtr<velix::messaging::IMessage> CCreateArchiveActivity::CreateMessage(
    SmartPtr<qe::IServiceProvider> const& provider, IArchiveLogService::CArchiveInfos const& archives)
{
    auto const request = ArchiveObjectOf<velix::messaging::IMessage>(GetValue(m_dpInMessage));
    if (!request)
        return {};
    ko::CoInitializeEx const com;
    std::wstring const action =
        velix::messaging::GetResponseActionName(request->GetHeaders()->GetWellKnownHeaders().GetAction().c_str());
    xml::pdocument document;
    xml::pnode root = document << xml::element(action.c_str());
    xml::pnode list = root << xml::element(L"Archives");
    for (SmartPtr<CArchiveInfo> const& archive : archives) {
        xml::pnode element = list << xml::element(L"Archive");
        element << xml::attribute(L"name") << (archive ? archive->ArchiveName : std::wstring());
    }
    return CActivityHelper::CreateMessage(provider, action, std::move(document));
}

Velix::CActivity::EStatus CCreateArchiveActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // An earlier step of the instance failed: nothing is archived.
    if (ArchiveObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)))
        return Closed;
    try {
        std::wstring const file = static_cast<std::wstring>(GetValue(m_dpArchiveFileName));
        auto const info = ArchiveObjectOf<CArchiveInfo>(GetValue(m_dpArchiveInfo));
        if (!info)
            qe::Guard::ThrowNullArgumentException(L"ArchiveInfo", QE_THROW_PLACE("VelixServer::CCreateArchiveActivity::Execute"));
        IArchiveLogService::CProgressDelegate progress;
        progress.Add(std::make_pair(this, &CCreateArchiveActivity::AsyncCallback));
        SmartPtr<IArchiveLogService> const archives(CActivityHelper::GetService(provider, typeid(IArchiveLogService)));
        IArchiveLogService::CArchiveInfos const made =
            archives->CreateArchive(file, info, 0, progress, SmartPtr<SmartPtrObj>());
        SetValue(m_dpOutMessage, _value_t(CreateMessage(provider, made)));
    } catch (qe::Guard::CServiceBusyException const&) {
        // Another archive job runs: the console is told so, nothing traced.
        EGeneric busy;
        busy.put_value("ZemProtocol.ExceptionCode", _value_t(std::wstring(L"ServerBusyException")));
        busy.put_value(qe::Guard::Param_Description, _value_t(LoadResourceString(msg::ArchiveServerBusy)));
        SetArchiveFailure(*this, m_dpException, busy);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCreateArchiveActivity::Execute] ", e);
        SetArchiveFailure(*this, m_dpException, e);
    }
    return Closed;
}

// ---- the begin entry

CCreateArchiveBeginActivity::CCreateArchiveBeginActivity() : Velix::CActivity(107)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CCreateArchiveBeginActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (ArchiveObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage)))
        CreateArchive(context);
    else
        CreateScheduleArchive(context);
    return Closed;
}

void CCreateArchiveBeginActivity::CreateArchive(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    auto const held = ArchiveObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    auto const message = ArchiveObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage));
    SetValue(m_dpSessionId, _value_t(SessionIdOf(message)));
    CSessionActionWriter writer(13, 15, 813, 815);
    AddRequesterParameters(writer, message, FindRixService(provider));
    try {
        ko::CoInitializeEx const com;
        xml::pdocument const body =
            ArchiveRequestBody(message, "VelixServer::CCreateArchiveBeginActivity::CreateArchive");
        writer.AddParameter(GetNodeListValues(body >> xml::nodelist(L"//CreateArchive/Archive/EventLogs/EventLog/@type")));
        writer.AddParameter(body.get_checked_node(L"/CreateArchive/Archive/Description").get_text().wstr());
        writer.AddParameter(
            ArchiveTimeLimit(body.get_checked_node(L"/CreateArchive/Archive/XDateTime").get_text().wstr()));
    } catch (EGeneric const& e) {
        // The entry keeps what was added; the rest reads "-".
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCreateArchiveBeginActivity::CreateArchive] Exception: ", e);
    }
    if (held)
        writer.SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
}

void CCreateArchiveBeginActivity::CreateScheduleArchive(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    auto const held = ArchiveObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    CSessionActionWriter writer(16, 18, 816, 818);
    try {
        SetValue(m_dpSessionId, _value_t(ArchiveServerInfo(provider)->GetSelfSessionId()));
        writer.AddParameter(GetEventLogTypesText({std::begin(g_ArchiveLogTypes), std::end(g_ArchiveLogTypes)}));
        writer.AddParameter(LoadResourceString(msg::ArchiveScheduleDescription));
        writer.AddParameter(_time_t::time());
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCreateArchiveBeginActivity::CreateScheduleArchive] Exception: ",
                                      e);
    }
    if (held)
        writer.SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
}

// ---- the end entry

CCreateArchiveEndActivity::CCreateArchiveEndActivity() : Velix::CActivity(109)
{
    RegisterProperty(m_dpArchiveInfo);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CCreateArchiveEndActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    auto const message = ArchiveObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage));
    auto const held = ArchiveObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    auto const info = ArchiveObjectOf<CArchiveInfo>(GetValue(m_dpArchiveInfo));
    std::unique_ptr<CSessionActionWriter> writer;
    if (message) {
        SetValue(m_dpSessionId, _value_t(SessionIdOf(message)));
        writer = std::make_unique<CSessionActionWriter>(14, 15, 814, 815);
        AddRequesterParameters(*writer, message, FindRixService(provider));
    } else {
        writer = std::make_unique<CSessionActionWriter>(17, 18, 817, 818);
        try {
            SetValue(m_dpSessionId, _value_t(ArchiveServerInfo(provider)->GetSelfSessionId()));
        } VELIX_CATCH_ALL {
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CCreateArchiveEndActivity::Execute] An error "
                                                  L"occurred while data collect for write to server log");
        }
    }
    LeaveArchiving(provider, *this);
    // Without a record (the request could not be read) the three read "-".
    if (info) {
        writer->AddParameter(GetEventLogTypesText(info->LogTypes));
        writer->AddParameter(info->Description);
        writer->AddParameter(info->TimeLimit);
    }
    if (held)
        writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
