#include "meridot/sync_federation_activities.h"

#include <exception>
#include <memory>
#include <string>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "rix/object_key.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

constexpr char kSyncFederationExecute[] = "[VelixServer::CSyncFederationActivity::Execute] ";
// Which records the store copies into the federation storage: servers (1)
// and agents (4).
constexpr std::int32_t kSyncKinds = 5;

SmartPtr<Velix::CDependencyProperty> RegisterSyncFederationProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

wchar_t const* const CSyncFederationRootActivity::m_name = L"SyncFederationRootActivity";
SmartPtr<Velix::CDependencyProperty> const CSyncFederationRootActivity::m_dpException = RegisterSyncFederationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSyncFederationRootActivity::m_dpMode = RegisterSyncFederationProperty(L"Mode");

CSyncFederationRootActivity::CSyncFederationRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMode);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

wchar_t const* const CSyncFederationActivity::m_name = L"SyncFederationActivity";
SmartPtr<Velix::CDependencyProperty> const CSyncFederationActivity::m_dpException = RegisterSyncFederationProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSyncFederationActivity::m_dpMode = RegisterSyncFederationProperty(L"Mode");

CSyncFederationActivity::CSyncFederationActivity() : Velix::CActivity(136)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMode);
}

Velix::CActivity::EStatus CSyncFederationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CSyncFederationActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const hold = [this](EGeneric const& e) {
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    };
    try {
        // The synchronisation service gives the mode as a number (1 from a
        // timer, 0 on request); a schema may give a Boolean.
        _value_t const mode = GetValue(m_dpMode);
        bool const full = mode.has_value() && mode.as_bool();
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CSyncFederationActivity::Execute] Federation synchronization "
                                    L"mode: %s'",
                                    full ? L"FULL" : L"PARTIAL");

        SmartPtr<IVtServerObjectsService> const objects(
            CActivityHelper::GetService(provider, typeid(IVtServerObjectsService)));
        std::unique_ptr<Yarrick2::IGate> const gate = objects->GetServerObjects()->GetFederation()->GetSelfGate();
        if (!gate) {
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CSyncFederationActivity::Execute] Gate '_self' NOT "
                                                  L"FOUND in Federation. Federation synchronization SKIPPED!");
            return Closed;
        }
        std::wstring const owner = gate->GetInfo().serverId;
        std::wstring const self = CActivityHelper::GetSelfServerKey(provider).GetInstanceID();
        if (strlower(owner) != strlower(self)) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CSyncFederationActivity::Execute] This computer '%s' is not "
                                        L"sync owner '%s'. Do nothing.",
                                        self.c_str(), owner.c_str());
            return Closed;
        }
        std::int64_t const previous = full ? 0 : gate->GetSyncState().usn;
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CSyncFederationActivity::Execute] Previous processed USN: '%I64d'",
                                    static_cast<long long>(previous));
        std::wstring const source = gate->GetSyncSource();
        // A timer's run is no one's change: the copies are written as the server.
        platform::ScopedServiceIdentity const identity;
        Yarrick2::SyncResult const result = gate->GetStorage()->Synchronize(source, previous, kSyncKinds);
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CSyncFederationActivity::Execute] Last processed USN '%I64d'; "
                                    L"Updated: '%d'; Deleted: '%d'; Skipped: '%d' ",
                                    static_cast<long long>(result.usn), result.updated, result.deleted,
                                    result.skipped);
        if (NeedUpdateUsn(result, previous))
            gate->SetSyncState({result.usn, static_cast<long long>(_time_t::time())});
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kSyncFederationExecute, e);
        hold(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kSyncFederationExecute, e);
        try {
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::FederationSyncOperation),
                                                      named_value("Text", std::string(e.what())));
        } catch (EGeneric const& wrapped) {
            hold(wrapped);
        }
    }
    return Closed;
}

bool CSyncFederationActivity::NeedUpdateUsn(Yarrick2::SyncResult const& result, std::int64_t previousUsn)
{
    return !(result.usn == previousUsn && result.updated == 0 && result.deleted == 0);
}

} // namespace VelixServer
