// A console's question for an agent's service information: the copy for
// the agent, the relayed answer and the journal record.

#include "meridot/service_info_activities.h"

#include <string>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kServiceInfoExecute[] = "VelixServer::CGetServiceInfoActivity::Execute";
char const kServiceInfoTrackingExecute[] = "VelixServer::CGetServiceInfoTrackingActivity::Execute";
constexpr wchar_t kServiceInfoProduct[] = L"Vantorel";

SmartPtr<Velix::CDependencyProperty> RegisterServiceInfoProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<qe::CExceptionHolder> ServiceInfoHeld(Velix::CActivity& activity,
                                               SmartPtr<Velix::CDependencyProperty> const& property)
{
    _value_t const value = activity.GetValue(property);
    if (!value.has_value())
        return {};
    return value_cast<SmartPtr<qe::CExceptionHolder>>(value);
}

// Version, action and body with every attachment; none of the headers.
SmartPtr<IMessage> ServiceInfoCopy(IMessage const& message)
{
    velix::messaging::HeaderFilter headers;
    headers.Add([](SmartPtr<velix::messaging::IMessageHeader>) { return false; });
    IMessage::AttachmentFilter attachments;
    attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return true; });
    return message.Clone(headers, attachments);
}

struct ServiceInfoAgent {
    std::wstring classValue, type, csid;
};

ServiceInfoAgent ServiceInfoRead(IMessage const& message, char const* function)
{
    xml::pdocument document;
    if (!document.put_xml_text(message.GetBody()) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc( spMessage->GetContent().c_str() )",
                                                  QE_THROW_PLACE(function));
    xml::pnode const agent = document.get_checked_node(L"/GetServiceInfo/Agent");
    return {agent.get_checked_attribute(L"class").get_text().wstr(), agent.get_checked_attribute(L"type").get_text().wstr(),
            agent.get_checked_attribute(L"CSID").get_text().wstr()};
}

} // namespace

wchar_t const* const CGetServiceInfoActivity::m_name = L"GetServiceInfoActivity";
wchar_t const* const CGetServiceInfoCompleteActivity::m_name = L"GetServiceInfoCompleteActivity";
wchar_t const* const CGetServiceInfoTrackingActivity::m_name = L"GetServiceInfoTrackingActivity";

SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoActivity::m_dpMessage = RegisterServiceInfoProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoActivity::m_dpServiceKey = RegisterServiceInfoProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoActivity::m_dpServiceMessage =
    RegisterServiceInfoProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoActivity::m_dpException = RegisterServiceInfoProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoCompleteActivity::m_dpMessage = RegisterServiceInfoProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoCompleteActivity::m_dpResponseMessage =
    RegisterServiceInfoProperty(L"ResponseMessage");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoCompleteActivity::m_dpException =
    RegisterServiceInfoProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoTrackingActivity::m_dpException =
    RegisterServiceInfoProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoTrackingActivity::m_dpMessage = RegisterServiceInfoProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetServiceInfoTrackingActivity::m_dpSessionActionInfo =
    RegisterServiceInfoProperty(L"SessionActionInfo");

CGetServiceInfoActivity::CGetServiceInfoActivity() : Velix::CActivity(157)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CGetServiceInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetServiceInfoActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    ko::CoInitializeEx const com;
    try {
        SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
        if (!request)
            qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kServiceInfoExecute));
        SetValue(m_dpServiceMessage, _value_t(ServiceInfoCopy(*request)));
        ServiceInfoAgent const agent = ServiceInfoRead(*request, kServiceInfoExecute);
        // The answer describes another computer: an agent may not ask it.
        SmartPtr<Rix::CRixObject> const asker = CActivityHelper::GetObjectBySessionId(
            provider, request->GetHeaders()->GetWellKnownHeaders().GetSessionID());
        if (asker->GetKey().GetObjectType().GetObjectClass().GetClassValue() == L"Service")
            qe::Guard::ThrowInvalidOperationException(as_wstring(kServiceInfoExecute),
                                                      LoadResourceString(msg::AgentSessionRefused),
                                                      QE_THROW_PLACE(kServiceInfoExecute));
        SetValue(m_dpServiceKey, _value_t(Rix::MakePObjectKey(agent.classValue, agent.type, agent.csid)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetServiceInfoActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

CGetServiceInfoCompleteActivity::CGetServiceInfoCompleteActivity() : Velix::CActivity(159)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpResponseMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CGetServiceInfoCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetServiceInfoCompleteActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        // The forwarding failed: the schema answers with that exception.
        if (ServiceInfoHeld(*this, m_dpException))
            return Closed;
        SmartPtr<IMessage> const answer = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
        if (!answer)
            qe::Guard::ThrowNullPointerException(L"Message",
                                                 QE_THROW_PLACE("VelixServer::CGetServiceInfoCompleteActivity::Execute"));
        // The agent's own failure is the console's failure, with its journal record.
        if (velix::messaging::IsMessageException(answer)) {
            EGeneric const failure = velix::messaging::ParseMessageException(answer);
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
            return Closed;
        }
        SetValue(m_dpResponseMessage, _value_t(ServiceInfoCopy(*answer)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGetServiceInfoCompleteActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

CGetServiceInfoTrackingActivity::CGetServiceInfoTrackingActivity() : Velix::CActivity(161)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CGetServiceInfoTrackingActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetServiceInfoTrackingActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<qe::CExceptionHolder> const failure = ServiceInfoHeld(*this, m_dpException);
    ko::CoInitializeEx const com;
    CSessionActionWriter writer(300, 301, 860, 861);
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
        if (!request)
            qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kServiceInfoTrackingExecute));
        AddRequesterParameters(writer, request, model);
        ServiceInfoAgent const agent = ServiceInfoRead(*request, kServiceInfoTrackingExecute);
        SmartPtr<CZemObject> const object(
            model->GetRix()->Select(Rix::MakeObjectKey(agent.classValue, agent.type, agent.csid)));
        writer.AddParameter(object->GetHostName());
        writer.AddParameter(agent.csid);
        writer.AddParameter(agent.type == kServiceInfoProduct ? std::wstring(kServiceInfoProduct) : agent.type);
        writer.AddParameter(agent.classValue);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CGetServiceInfoTrackingActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }
    if (failure)
        writer.SetError(failure->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

} // namespace VelixServer
