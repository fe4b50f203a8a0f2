#include <list>

#include "collect_selection.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/collect_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/schedule.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterCollectJournalProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<qe::CExceptionHolder> CollectJournalHeldIn(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value)
                                                  : SmartPtr<qe::CExceptionHolder>();
}

// An unset text reads as empty, which the writer keeps as "-".
std::wstring TextIn(_value_t const& value) { return value.has_value() ? static_cast<std::wstring>(value) : L""; }

SmartPtr<Rix::IRix> CollectJournalStoreOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();
}

// The server computer as the journal names it: its DNS name and its SID.
void AddServerComputer(SmartPtr<qe::IServiceProvider> const& provider, CSessionActionWriter& writer)
{
    SmartPtr<qe::INtSystemService> const system(CActivityHelper::GetService(provider, typeid(qe::INtSystemService)));
    writer.AddParameter(system->GetComputerNameW());
    writer.AddParameter(system->GetDomainComputerSID()->toString());
}

std::wstring SelfSessionId(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Halcyra::IServerInfoService>(
               CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)))
        ->GetSelfSessionId();
}

xml::pdocument BodyOf(SmartPtr<velix::messaging::IMessage> const& message, std::wstring const& operation)
{
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"Message", QE_THROW_PLACE("VelixServer::collect::BodyOf"));
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(operation, QE_THROW_PLACE("VelixServer::collect::BodyOf"));
    return document;
}

std::wstring CollectJournalChildText(xml::pnode const& parent, wchar_t const* name)
{
    xml::pnode const child = parent.get_node(name);
    return child.valid() ? std::wstring(child.get_text().wstr()) : std::wstring();
}

// The failure an agent reported, as its reply's Exception element names it.
EGeneric AgentFailure(xml::pnode const& agent)
{
    xml::pnode const exception = agent.get_checked_node(L"Exception");
    return EGeneric(named_value("InvalidOperationName", _value_t(CollectJournalChildText(exception, L"InvalidOperationName"))),
                    named_value("Text", _value_t(CollectJournalChildText(exception, L"Text"))),
                    named_value("TypeName", _value_t(CollectJournalChildText(exception, L"TypeName"))));
}

wchar_t const kEndFailure[] =
    L"[VelixServer::CCollectEndActivity::Execute] An error occurred while data collect for write to server log";
wchar_t const kScheduleBeginFailure[] = L"[VelixServer::CCollectBeginActivity::CollectScheduleBegin] An error "
                                        L"occurred while data collect for write to server log";

} // namespace

// The start record -------------------------------------------------------------

wchar_t const* const CCollectBeginActivity::m_name = L"CollectBeginActivity";

SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpClientSessionId = RegisterCollectJournalProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpException = RegisterCollectJournalProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpSessionId = RegisterCollectJournalProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpMessage = RegisterCollectJournalProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpObjectKey = RegisterCollectJournalProperty(L"ObjectKey");
SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpSessionActionInfo =
    RegisterCollectJournalProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CCollectBeginActivity::m_dpAgents = RegisterCollectJournalProperty(L"Agents");

CCollectBeginActivity::CCollectBeginActivity() : Velix::CActivity(69)
{
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpObjectKey);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpAgents);
}

Velix::CActivity::EStatus CCollectBeginActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    // A console's collection has the console's session; a scheduled one none.
    if (!TextIn(GetValue(m_dpClientSessionId)).empty())
        CollectBegin(context);
    else
        CollectScheduleBegin(context);
    return Closed;
}

void CCollectBeginActivity::CollectBegin(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    std::wstring const sessionId = TextIn(GetValue(m_dpClientSessionId));
    SmartPtr<qe::CExceptionHolder> const pending = CollectJournalHeldIn(GetValue(m_dpException));
    _value_t const messageValue = GetValue(m_dpMessage);
    SmartPtr<velix::messaging::IMessage> const message =
        messageValue.has_value() ? value_cast<SmartPtr<velix::messaging::IMessage>>(messageValue)
                                 : SmartPtr<velix::messaging::IMessage>();
    CSessionActionWriter writer(30, 32, 830, 832);

    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    std::wstring userName, userSecond;
    GetSessionUserInfo(message, model, userName, userSecond);
    writer.AddParameter(userName);
    writer.AddParameter(userSecond);
    writer.AddParameter(GetSenderName(message));
    writer.AddParameter(GetSenderInstanceId(message));

    try {
        ko::CoInitializeEx const com;
        xml::pdocument const document = BodyOf(message, LoadResourceString(msg::RequestBodyNotValid));
        // Every agent the console named, whether the collection reaches it or not.
        writer.AddParameter(GetReportTargetNames(
            model->GetRix(), collect::AgentKeys(document >> xml::nodelist(L"//CollectEventLog/Agents/Agent"))));
        std::wstring logs;
        xml::pnodelist const types = document >> xml::nodelist(L"//CollectEventLog/EventLogs/EventLog/@type");
        for (LONG i = 0; i < types.length(); ++i)
            AppendEventLogDisplayName(std::wstring(types.item(i).get_text().wstr()), logs);
        writer.AddParameter(logs);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCollectBeginActivity::CollectBegin] Exception: ", e);
    }
    if (pending)
        writer.SetError(pending->GetException());
    SetValue(m_dpSessionId, _value_t(sessionId));
    SetValue(m_dpSessionActionInfo, writer.GetValue());
}

void CCollectBeginActivity::CollectScheduleBegin(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const pending = CollectJournalHeldIn(GetValue(m_dpException));
    CSessionActionWriter writer(33, 35, 833, 835);
    try {
        AddServerComputer(provider, writer);
        SmartPtr<Rix::CObjectKey> const key = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpObjectKey));
        if (!key)
            qe::Guard::ThrowNullArgumentException(
                L"ObjectKey", QE_THROW_PLACE("VelixServer::CCollectBeginActivity::CollectScheduleBegin"));
        SmartPtr<Rix::IRix> const store = CollectJournalStoreOf(provider);
        try {
            // The start names the agents as the schedule sees them, before
            // the selection drops the corrupted ones.
            std::wstring const agents = GetReportTargetNames(
                store, collect::ScheduledAgents(store, *key, false,
                                                L"VelixServer::CCollectBeginActivity::CollectScheduleBegin"));
            writer.AddParameter(agents);
            SetValue(m_dpAgents, _value_t(agents));
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider,
                                          "[VelixServer::CCollectBeginActivity::CollectScheduleBegin] Exception: ", e);
            writer.AddParameter(L"-");
        }
        try {
            SmartPtr<CSchedule const> const schedule =
                collect::ScheduleOf(store, *key, L"VelixServer::CCollectBeginActivity::CollectScheduleBegin");
            writer.AddParameter(collect::LogsText(collect::ScheduledLogTypes(*schedule)));
        } VELIX_CATCH_ALL {
            CActivityHelper::WriteTrace(provider, kScheduleBeginFailure);
            writer.AddParameter(L"-");
        }
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, kScheduleBeginFailure);
    }
    if (pending)
        writer.SetError(pending->GetException());
    SetValue(m_dpSessionId, _value_t(SelfSessionId(provider)));
    SetValue(m_dpSessionActionInfo, writer.GetValue());
}

// The end records --------------------------------------------------------------

wchar_t const* const CCollectEndActivity::m_name = L"CollectEndActivity";

SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpClientSessionId = RegisterCollectJournalProperty(L"ClientSessionId");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpSessionId = RegisterCollectJournalProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpSessionActionInfo = RegisterCollectJournalProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpException = RegisterCollectJournalProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpClientComputerName =
    RegisterCollectJournalProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpClientKey = RegisterCollectJournalProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpAgents = RegisterCollectJournalProperty(L"Agents");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpTypeLogs = RegisterCollectJournalProperty(L"TypeLogs");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpMessage = RegisterCollectJournalProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCollectEndActivity::m_dpObjectKeys = RegisterCollectJournalProperty(L"ObjectKeys");

CCollectEndActivity::CCollectEndActivity() : Velix::CActivity(71)
{
    RegisterProperty(m_dpClientSessionId);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpClientComputerName);
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpAgents);
    RegisterProperty(m_dpTypeLogs);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpObjectKeys);
}

Velix::CActivity::EStatus CCollectEndActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionHolder> const records(new CSessionActionHolder);
    std::wstring const sessionId = TextIn(GetValue(m_dpClientSessionId));
    SmartPtr<qe::CExceptionHolder> const pending = CollectJournalHeldIn(GetValue(m_dpException));

    if (!sessionId.empty()) {
        SmartPtr<CSessionActionWriter> const answered(new CSessionActionWriter(31, 32, 831, 832));
        SmartPtr<CSessionActionWriter> const failed(new CSessionActionWriter(31, 32, 831, 832));
        try {
            ko::CoInitializeEx const com;
            _value_t const messageValue = GetValue(m_dpMessage);
            auto const reply = messageValue.has_value()
                                   ? value_cast<SmartPtr<velix::messaging::IMessage>>(messageValue)
                                   : SmartPtr<velix::messaging::IMessage>();
            // No reply when an earlier step failed: no end record then.
            if (!reply)
                qe::Guard::ThrowNullArgumentException(L"Message",
                                                      QE_THROW_PLACE("VelixServer::CCollectEndActivity::Execute"));
            COutcomes const outcomes = ReadOutcomes(reply->GetBody());
            SmartPtr<Rix::IRix> const store = CollectJournalStoreOf(provider);
            auto const addCommon = [&](CSessionActionWriter& writer, SmartPtr<CSession> const& session,
                                       std::wstring const& agents) {
                writer.AddParameter(session->GetUserName());
                writer.AddParameter(session->GetUserSid());
                writer.AddParameter(TextIn(GetValue(m_dpClientComputerName)));
                _value_t const keyValue = GetValue(m_dpClientKey);
                auto const key = keyValue.has_value() ? value_cast<SmartPtr<Rix::CObjectKey>>(keyValue)
                                                      : SmartPtr<Rix::CObjectKey>();
                writer.AddParameter(key ? key->GetInstanceID() : std::wstring());
                writer.AddParameter(agents);
                writer.AddParameter(TextIn(GetValue(m_dpTypeLogs)));
            };
            auto const session = [&] {
                // "No Object found" once the console's session has gone.
                SmartPtr<CSession> const found(store->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
                if (!found)
                    qe::Guard::ThrowNullPointerException(L"Session",
                                                         QE_THROW_PLACE("VelixServer::CCollectEndActivity::Execute"));
                return found;
            };
            if (!outcomes.answered.empty()) {
                addCommon(*answered, session(), FormAgentsList(outcomes.answered, store));
                records->Add(answered);
            }
            if (!outcomes.failed.empty()) {
                addCommon(*failed, session(), FormAgentsList(outcomes.failed, store));
                // An entry without the failure it met loses its record.
                if (!outcomes.failureKnown)
                    qe::Guard::ThrowNullPointerException(
                        L"Exception", QE_THROW_PLACE("VelixServer::CCollectEndActivity::Execute"));
                failed->SetError(outcomes.failure);
                records->Add(failed);
            }
        } VELIX_CATCH_ALL {
            CActivityHelper::WriteTrace(provider, kEndFailure);
        }
        if (pending)
            answered->SetError(pending->GetException());
        SetValue(m_dpSessionId, _value_t(sessionId));
    } else {
        SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(34, 35, 834, 835));
        try {
            AddServerComputer(provider, *writer);
            _value_t const keysValue = GetValue(m_dpObjectKeys);
            std::list<Rix::CObjectKey> keys;
            if (keysValue.has_value())
                for (SmartPtr<SmartPtrObj> const& item : static_cast<std::list<SmartPtr<SmartPtrObj>>>(keysValue))
                    if (SmartPtr<Rix::CObjectKey> const key{item})
                        keys.push_back(*key);
            writer->AddParameter(GetReportTargetNames(CollectJournalStoreOf(provider), keys));
            writer->AddParameter(TextIn(GetValue(m_dpTypeLogs)));
            records->Add(writer);
        } VELIX_CATCH_ALL {
            CActivityHelper::WriteTrace(provider, kEndFailure);
        }
        // A scheduled end is a success record whatever the collection met.
        SetValue(m_dpSessionId, _value_t(SelfSessionId(provider)));
    }
    SetValue(m_dpSessionActionInfo, records->GetValue());
    return Closed;
}

CCollectEndActivity::COutcomes CCollectEndActivity::ReadOutcomes(std::wstring const& body)
{
    xml::pdocument document;
    if (!document.put_xml_text(body) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc(properties)",
                                                  QE_THROW_PLACE("VelixServer::CCollectEndActivity::ReadOutcomes"));
    COutcomes outcomes;
    outcomes.answered = collect::AgentKeys(
        document >> xml::nodelist(L"//CollectEventLog.Response/ResponseAgents/Agent[@responseCode='OK']"));
    xml::pnodelist const failed =
        document >> xml::nodelist(L"//CollectEventLog.Response/ResponseAgents/Agent[@responseCode='Error']");
    outcomes.failed = collect::AgentKeys(failed);
    if (failed.length() > 0 && failed.item(0).get_node(L"Exception").valid()) {
        outcomes.failure = AgentFailure(failed.item(0));
        outcomes.failureKnown = true;
    }
    return outcomes;
}

std::wstring CCollectEndActivity::FormAgentsList(std::list<Rix::CObjectKey> const& agents,
                                                 SmartPtr<Rix::IRix> const& store)
{
    return GetReportTargetNames(store, agents);
}

} // namespace VelixServer
