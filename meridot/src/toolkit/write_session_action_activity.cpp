#include "meridot/write_session_action_activity.h"

#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "quornel/session.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterWriteSessionActionProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

using WriteSessionActionRecord = SmartPtr<ITrackingService::CSessionActionInfo>;

} // namespace

wchar_t const* const CWriteSessionActionActivity::m_name = L"WriteSessionActionActivity";

SmartPtr<Velix::CDependencyProperty> const CWriteSessionActionActivity::m_dpSessionId = RegisterWriteSessionActionProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CWriteSessionActionActivity::m_dpSessionActionInfo =
    RegisterWriteSessionActionProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CWriteSessionActionActivity::m_dpException = RegisterWriteSessionActionProperty(L"Exception");

CWriteSessionActionActivity::CWriteSessionActionActivity() : Velix::CActivity(45)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CWriteSessionActionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CWriteSessionActionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    // After a lost database connection the journal cannot take an entry
    // either; any other failure of the workflow is still worth journaling.
    _value_t const earlier = GetValue(m_dpException);
    if (earlier.has_value() && earlier.is_object()) {
        SmartPtr<qe::CExceptionHolder> const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(earlier);
        if (holder && holder->IsDBConnectionLostException())
            return Closed;
    }
    try {
        std::wstring sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
        // Work done for the parent server's session belongs to this server's
        // own tracking session, which the tracking service knows.
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SmartPtr<velix::network::ISession> const parent = server->GetParentSession();
        if (parent && parent->GetSessionParameters().GetSessionGuid().toString() == sessionId)
            sessionId = server->GetSelfSessionId();

        _value_t const entries = GetValue(m_dpSessionActionInfo);
        if (entries.container()) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                Write(provider, sessionId, value_cast<WriteSessionActionRecord>(entries[i]));
        } else if (entries.has_value()) {
            Write(provider, sessionId, value_cast<WriteSessionActionRecord>(entries));
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CWriteSessionActionActivity::Execute] ", e);
        SmartPtr<qe::CExceptionHolder> const held(new qe::CExceptionHolder(e));
        // The database lost under the journal's own entry loses only the
        // entry. Held, it would fail the request, and a client told so after
        // its work was done (a pushed event log stored) would send it again;
        // work still to come meets the loss by itself.
        if (!held->IsDBConnectionLostException())
            SetValue(m_dpException, _value_t(held));
    }
    return Closed;
}

void CWriteSessionActionActivity::Write(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId,
                                        WriteSessionActionRecord const& record)
{
    // A value that holds no record has nothing to write.
    if (!record)
        return;
    CActivityHelper::WriteTrace(provider, L"[VelixServer::CWriteSessionActionActivity::Execute] Guid: %s, action: %u\n",
                                sessionId.c_str(), static_cast<unsigned>(record->eventCode));
    WriteSessionAction(provider, {sessionId}, *record);
}

void CWriteSessionActionActivity::WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                                     ITrackingService::CSessionInfo const& session,
                                                     ITrackingService::CSessionActionInfo const& record)
{
    // A registration that is not the server's information service has no
    // switch to ask: the entry is written.
    SmartPtr<qe::IService> const service = CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService));
    auto* const server = dynamic_cast<Halcyra::IServerInfoService*>(service.get());
    if (server && !server->IsTrackingOn(record.eventCode))
        return;
    SmartPtr<ITrackingService> const tracking(CActivityHelper::GetService(provider, typeid(ITrackingService)));
    tracking->WriteSessionAction(session, record);
}

} // namespace VelixServer
