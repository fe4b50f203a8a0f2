// The alert batch made durable before its sender is answered.

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/ua_log_activities.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "saffen/log_services.h"
#include "saffen/rix_service.h"
#include "tiberan/ua_log_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterKeepUaLogProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<Rix::CObjectKey> KeepUaLogKeyOf(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<Rix::CObjectKey>>(value)
                                                  : SmartPtr<Rix::CObjectKey>();
}

constexpr char kKeepUaLogPlace[] = "VelixServer::CKeepUALogActivity::Execute";

} // namespace

wchar_t const* const CKeepUALogActivity::m_name = L"KeepUALogActivity";

SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpMessage = RegisterKeepUaLogProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpServiceKey = RegisterKeepUaLogProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpClientKey = RegisterKeepUaLogProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpComputerName =
    RegisterKeepUaLogProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpSessionId = RegisterKeepUaLogProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpException = RegisterKeepUaLogProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpUaId = RegisterKeepUaLogProperty(L"UaId");
SmartPtr<Velix::CDependencyProperty> const CKeepUALogActivity::m_dpKept = RegisterKeepUaLogProperty(L"Kept");

CKeepUALogActivity::CKeepUALogActivity() : Velix::CActivity(122)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpComputerName);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpUaId);
    RegisterProperty(m_dpKept);
    SetValue(m_dpUaId, _value_t(std::wstring()));
    SetValue(m_dpKept, _value_t(false));
}

CKeepUALogActivity::~CKeepUALogActivity() = default;

Velix::CActivity::EStatus CKeepUALogActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    _value_t const pending = GetValue(m_dpException);
    if (pending.has_value() && pending.is_object() && value_cast<SmartPtr<qe::CExceptionHolder>>(pending))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        if (!message)
            qe::Guard::ThrowNullArgumentException(L"Message", QE_THROW_PLACE(kKeepUaLogPlace));
        // The agent whose batch it is: a request without a readable
        // "Source" names none, and answered it would be dropped unstored.
        SmartPtr<Rix::CObjectKey> const source = KeepUaLogKeyOf(GetValue(m_dpServiceKey));
        if (!source)
            qe::Guard::ThrowNullArgumentException(L"Source", L"The request names no agent in its \"Source\" header.",
                                                  QE_THROW_PLACE(kKeepUaLogPlace));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<CZemService> const agent(model->GetRix()->Select(*source));
        if (!agent)
            qe::Guard::ThrowInvalidOperationException(L"The \"Source\" header names no agent",
                                                      QE_THROW_PLACE(kKeepUaLogPlace));
        CPutUALogActivity::ParseBody(message->GetBody());
        ko::CoInitializeEx const com;
        xml::pdocument document;
        document.put_xml_text(message->GetBody());
        std::wstring const uaId = CPutUALogActivity::GetUaId(document);
        SetValue(m_dpUaId, _value_t(uaId));
        // A batch a child server relayed is not stored here.
        if (agent->GetParentKey() != CActivityHelper::GetSelfServerKey(provider))
            return Closed;

        std::wstring const file = CActivityHelper::GetAttachmentFileName(message, L"/PutUALog/Reference");
        // The sender is the request's own, not the file's word.
        SmartPtr<Rix::CObjectKey> const client = KeepUaLogKeyOf(GetValue(m_dpClientKey));
        if (!client)
            qe::Guard::ThrowNullArgumentException(L"ClientKey", QE_THROW_PLACE(kKeepUaLogPlace));
        TUaBatchOrigin origin;
        origin.clientClass = client->GetObjectType().GetObjectClass().GetClassValue();
        origin.clientType = client->GetObjectType().GetTypeValue();
        origin.clientSid = client->GetInstanceID();

        // The answer promises the batch stored whole: it is read now with
        // its load's own checks, as the sender's records, and what it
        // declares must be what it holds. A batch the load would refuse or
        // count otherwise is refused here, and its sender keeps it.
        SmartPtr<IVelixUaLogService> const intake(CActivityHelper::GetService(provider, typeid(IVelixUaLogService)));
        ULONG const count =
            intake->CheckUALog(file, TLogSender{origin.clientClass, origin.clientType, origin.clientSid});
        SmartPtr<Tiberan::IUaLogService> const counter(
            CActivityHelper::GetService(provider, typeid(Tiberan::IUaLogService)));
        ULONG const declared = counter->GetRecordsCount(file);
        if (declared != count)
            qe::Guard::ThrowArgumentException(L"count",
                                              L"The alert batch declares " + std::to_wstring(declared) +
                                                  L" records and holds " + std::to_wstring(count) + L".",
                                              QE_THROW_PLACE(kKeepUaLogPlace));
        // And read as the intake after the answer reads it for its notices
        // (its five fields, each record's values), so that the intake does
        // not fail on a batch already answered.
        CPutUALogActivity::ReadUaFile(file, SmartPtr<CUaFilter const>(), agent->GetCriticalityLevel());

        // The record the journal takes once the batch is stored, as the
        // session journal's own activity would write it.
        SmartPtr<qe::IService> const service =
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService));
        auto* const server = dynamic_cast<Halcyra::IServerInfoService*>(service.get());
        origin.journal = !server || server->IsTrackingOn(23);
        _value_t const session = GetValue(m_dpSessionId);
        origin.sessionId = session.has_value() ? static_cast<std::wstring>(session) : std::wstring();
        if (server) {
            SmartPtr<velix::network::ISession> const parent = server->GetParentSession();
            if (parent && parent->GetSessionParameters().GetSessionGuid().toString() == origin.sessionId)
                origin.sessionId = server->GetSelfSessionId();
        }
        origin.eventCode = 23;
        origin.messageTemplate = 823;
        _value_t const name = GetValue(m_dpComputerName);
        origin.parameters = {name.has_value() ? static_cast<std::wstring>(name) : std::wstring(), client->GetInstanceID(),
                             uaId, std::to_wstring(count)};

        intake->KeepUALog(uaId, file, agent->GetCriticalityLevel(), origin);
        m_keptBy = intake;
        m_keptId = uaId;
        m_keptFile = file;
        SetValue(m_dpKept, _value_t(true));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CKeepUALogActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

void CKeepUALogActivity::Uninitialize(SmartPtr<qe::IServiceProvider> provider)
{
    SmartPtr<IVelixUaLogService> const keptBy = std::move(m_keptBy);
    m_keptBy = SmartPtr<IVelixUaLogService>();
    if (keptBy) {
        try {
            // A batch whose load started is no longer held: this does
            // nothing for it.
            keptBy->ReleaseKeptUALog(m_keptId, m_keptFile);
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, "[VelixServer::CKeepUALogActivity::Uninitialize] ", e);
        }
    }
    Velix::CActivity::Uninitialize(std::move(provider));
}

} // namespace VelixServer
