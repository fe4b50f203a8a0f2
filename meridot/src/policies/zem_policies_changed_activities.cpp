// The announcement of changed group policies: which agents the change of
// servers' and directory containers' policies reaches, the command that makes
// them fetch their policies again, and the journal entries around it.

#include <exception>
#include <list>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "meridot/zem_policies_activities.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kChangedTracePrefix[] = "[VelixServer::CZemPoliciesChangedActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> PoliciesChangedProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> PoliciesChangedService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

SmartPtr<qe::CExceptionHolder> PoliciesChangedHeldException(_value_t const& value)
{
    try {
        return value.has_value() && value.is_object() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value)
                                                      : SmartPtr<qe::CExceptionHolder>();
    } VELIX_CATCH_ALL {
        return {};
    }
}

CZemPoliciesChangedActivity::KeyList PoliciesChangedKeysOf(_value_t const& value)
{
    if (!value.has_value())
        return {};
    return static_cast<CZemPoliciesChangedActivity::KeyList>(value);
}

std::list<Rix::CObjectKey> PoliciesChangedObjectKeys(CZemPoliciesChangedActivity::KeyList const& items)
{
    std::list<Rix::CObjectKey> keys;
    for (SmartPtr<SmartPtrObj> const& item : items)
        keys.push_back(*SmartPtr<Rix::CObjectKey>(item));
    return keys;
}

// The names of the objects the keys name, in key order, skipping keys that
// name nothing; "0" for none. An object of another kind raises.
template <class T>
std::wstring PoliciesChangedNamesOf(SmartPtr<Rix::IRix> const& rix, CZemPoliciesChangedActivity::KeyList const& items)
{
    std::wstring text;
    for (SmartPtr<Rix::CRixObject> const& object : rix->Select(PoliciesChangedObjectKeys(items))) {
        SmartPtr<T> const typed(object);
        std::wstring name;
        if constexpr (std::is_same_v<T, CHalcyra>)
            name = typed->GetHostName();
        else
            name = typed->GetName();
        if (!text.empty())
            text += L", ";
        text += name;
    }
    return text.empty() ? std::wstring(L"0") : text;
}

// The begin and end entries: the same parameters, their own ids.
_value_t PoliciesChangedAnnouncementEntry(SmartPtr<qe::IServiceProvider> const& provider, Velix::CActivity& activity,
                           SmartPtr<Velix::CDependencyProperty> const& exception,
                           SmartPtr<Velix::CDependencyProperty> const& servers,
                           SmartPtr<Velix::CDependencyProperty> const& containers, std::uint32_t event,
                           std::uint32_t journalTemplate, wchar_t const* where)
{
    SmartPtr<qe::CExceptionHolder> const held = PoliciesChangedHeldException(activity.GetValue(exception));
    CSessionActionWriter writer(event, event + 1, journalTemplate, journalTemplate + 1);
    try {
        CZemPoliciesChangedActivity::KeyList const serverKeys = PoliciesChangedKeysOf(activity.GetValue(servers));
        CZemPoliciesChangedActivity::KeyList const containerKeys = PoliciesChangedKeysOf(activity.GetValue(containers));
        SmartPtr<Rix::IRix> const rix = PoliciesChangedService<IRixService>(provider)->GetRix();
        writer.AddParameter(PoliciesChangedNamesOf<CHalcyra>(rix, serverKeys));
        writer.AddParameter(PoliciesChangedNamesOf<CAdObject>(rix, containerKeys));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[%s] An error occurred while data collect for write to server log",
                                    where);
    }
    if (held)
        writer.SetError(held->GetException());
    return writer.GetValue();
}

bool PoliciesChangedSoundOpenAgent(SmartPtr<Rix::CRixObject const> const& object)
{
    SmartPtr<CZemService const> const agent(object);
    if (!agent || agent->IsCorrupted())
        return false;
    SmartPtr<CZemService::MarkedState const> const state = agent->GetState();
    return state && state->m_value.m_session == 1;
}

} // namespace

wchar_t const* const CZemPoliciesChangedRootActivity::m_name = L"ZemPoliciesChangedRootActivity";
wchar_t const* const CZemPoliciesChangedBeginActivity::m_name = L"ZemPoliciesChangedBeginActivity";
wchar_t const* const CZemPoliciesChangedEndActivity::m_name = L"ZemPoliciesChangedEndActivity";
wchar_t const* const CZemPoliciesChangedActivity::m_name = L"ZemPoliciesChangedActivity";

SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedRootActivity::m_dpHalcyrasList =
    PoliciesChangedProperty(L"HalcyrasList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedRootActivity::m_dpAdContainersList =
    PoliciesChangedProperty(L"AdContainersList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedRootActivity::m_dpSessionId =
    PoliciesChangedProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedRootActivity::m_dpException =
    PoliciesChangedProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedBeginActivity::m_dpException =
    PoliciesChangedProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedBeginActivity::m_dpHalcyrasList =
    PoliciesChangedProperty(L"HalcyrasList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedBeginActivity::m_dpAdContainersList =
    PoliciesChangedProperty(L"AdContainersList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedBeginActivity::m_dpSessionActionInfo =
    PoliciesChangedProperty(L"SessionActionInfo");

SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedEndActivity::m_dpSessionActionInfo =
    PoliciesChangedProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedEndActivity::m_dpHalcyrasList =
    PoliciesChangedProperty(L"HalcyrasList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedEndActivity::m_dpAdContainersList =
    PoliciesChangedProperty(L"AdContainersList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedEndActivity::m_dpException =
    PoliciesChangedProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedActivity::m_dpHalcyrasList =
    PoliciesChangedProperty(L"HalcyrasList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedActivity::m_dpAdContainersList =
    PoliciesChangedProperty(L"AdContainersList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedActivity::m_dpBalanceParameter =
    PoliciesChangedProperty(L"BalanceParameter");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedActivity::m_dpServicesList =
    PoliciesChangedProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedActivity::m_dpServiceMessage =
    PoliciesChangedProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CZemPoliciesChangedActivity::m_dpException =
    PoliciesChangedProperty(L"Exception");

CZemPoliciesChangedRootActivity::CZemPoliciesChangedRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpHalcyrasList);
    RegisterProperty(m_dpAdContainersList);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpException);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus CZemPoliciesChangedRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SetValue(m_dpSessionId,
             _value_t(PoliciesChangedService<Halcyra::IServerInfoService>(provider)->GetSelfSessionId()));
    return Velix::CSequenceActivity::Execute(std::move(context));
}

CZemPoliciesChangedBeginActivity::CZemPoliciesChangedBeginActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpHalcyrasList);
    RegisterProperty(m_dpAdContainersList);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CZemPoliciesChangedBeginActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SetValue(m_dpSessionActionInfo,
             PoliciesChangedAnnouncementEntry(provider, *this, m_dpException, m_dpHalcyrasList, m_dpAdContainersList, 506, 876,
                               L"VelixServer::CZemPoliciesChangedBeginActivity::Execute"));
    return Closed;
}

CZemPoliciesChangedEndActivity::CZemPoliciesChangedEndActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpHalcyrasList);
    RegisterProperty(m_dpAdContainersList);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CZemPoliciesChangedEndActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SetValue(m_dpSessionActionInfo,
             PoliciesChangedAnnouncementEntry(provider, *this, m_dpException, m_dpHalcyrasList, m_dpAdContainersList, 508, 878,
                               L"VelixServer::CZemPoliciesChangedEndActivity::Execute"));
    return Closed;
}

CZemPoliciesChangedActivity::CZemPoliciesChangedActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpHalcyrasList);
    RegisterProperty(m_dpAdContainersList);
    RegisterProperty(m_dpBalanceParameter);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CZemPoliciesChangedActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (PoliciesChangedHeldException(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SetValue(m_dpBalanceParameter,
                 _value_t(static_cast<ULONG>(
                     PoliciesChangedService<Halcyra::IServerInfoService>(provider)->GetZemPoliciesUpdateBalanceParameter())));
        KeyList const servers = PoliciesChangedKeysOf(GetValue(m_dpHalcyrasList));
        KeyList const containers = PoliciesChangedKeysOf(GetValue(m_dpAdContainersList));
        KeyList agents;
        PrepareServicesList(provider, containers, servers, agents);
        SetValue(m_dpServicesList, _value_t(agents));
        SetValue(m_dpServiceMessage, _value_t(GetServiceMessage(provider)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kChangedTracePrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kChangedTracePrefix, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName,
                          _value_t(LoadResourceString(msg::PoliciesAnnounceFailed)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
    }
    return Closed;
}

void CZemPoliciesChangedActivity::PrepareServicesList(SmartPtr<qe::IServiceProvider> const& provider,
                                                      KeyList const& containers, KeyList const& servers,
                                                      KeyList& result)
{
    result.clear();
    SmartPtr<Rix::IRix> const rix = PoliciesChangedService<IRixService>(provider)->GetRix();
    // The choice is made on one state of the model.
    TLock const lock(*rix);
    Rix::CObjectKey const self = CActivityHelper::GetSelfServerKey(provider);
    Rix::CObjectType const agentType(Rix::CObjectClass(L"Service"), L"Vantorel");
    Rix::ObjectList chosen;
    if (IsServerPolicyChanged(provider, rix, self, servers)) {
        auto const all = [](SmartPtr<Rix::CRixObject const> object) { return PoliciesChangedSoundOpenAgent(object); };
        Rix::IRix::CConstPredicateHelper<decltype(all)> const predicate(all);
        chosen = rix->SelectChild(self, agentType, &predicate);
    } else {
        std::set<std::wstring> ids;
        for (Rix::CObjectKey const& key : PoliciesChangedObjectKeys(containers))
            PrepareAdContainerList(provider, rix, key, ids);
        auto const inContainers = [&ids](SmartPtr<Rix::CRixObject const> object) {
            return PoliciesChangedSoundOpenAgent(object) && ids.count(SmartPtr<CZemService const>(object)->GetADContainer()) != 0;
        };
        Rix::IRix::CConstPredicateHelper<decltype(inContainers)> const predicate(inContainers);
        chosen = rix->SelectChild(self, agentType, &predicate);
    }
    for (SmartPtr<Rix::CRixObject> const& agent : chosen)
        result.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(agent->GetKey())));
}

bool CZemPoliciesChangedActivity::IsServerPolicyChanged(SmartPtr<qe::IServiceProvider> const&,
                                                        SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& self,
                                                        KeyList const& servers)
{
    std::set<std::wstring> chain{strupper(self.GetInstanceID())};
    SmartPtr<CHalcyra> const own(rix->Select(self));
    Rix::CObjectKey parent = own->GetParentKey();
    while (!(parent == Rix::g_NullKey)) {
        SmartPtr<Rix::CRixObject> const found = rix->TrySelect(parent);
        if (!found)
            break;
        SmartPtr<CHalcyra> const server(found);
        // A ring of parents ends at the first id seen again.
        if (!chain.insert(strupper(parent.GetInstanceID())).second)
            break;
        parent = server->GetParentKey();
    }
    for (Rix::CObjectKey const& key : PoliciesChangedObjectKeys(servers))
        if (chain.count(strupper(key.GetInstanceID())))
            return true;
    return false;
}

void CZemPoliciesChangedActivity::PrepareAdContainerList(SmartPtr<qe::IServiceProvider> const& provider,
                                                         SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& key,
                                                         std::set<std::wstring>& ids)
{
    // Breadth by breadth rather than by recursion, each container once: a
    // ring of parent links is traced and not followed round again.
    std::list<Rix::CObjectKey> pending{key};
    std::set<std::wstring> seen;
    while (!pending.empty()) {
        Rix::CObjectKey const current = pending.front();
        pending.pop_front();
        ids.insert(current.GetInstanceID());
        if (!seen.insert(current.GetInstanceID()).second) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CZemPoliciesChangedActivity::PrepareAdContainerList] Ad "
                                        L"container cycling detected: %s",
                                        current.GetInstanceID().c_str());
            continue;
        }
        for (SmartPtr<Rix::CRixObject> const& child : rix->SelectChild(current, Rix::CObjectClass(L"ActiveDirectory")))
            pending.push_back(child->GetKey());
    }
}

SmartPtr<velix::messaging::IMessage> CZemPoliciesChangedActivity::GetServiceMessage(
    SmartPtr<qe::IServiceProvider> const& provider)
{
    xml::pdocument body;
    xml::pnode root = body << xml::element(L"InvokeCommand");
    xml::pnode invoke = root << xml::element(L"Invoke");
    invoke << xml::attribute(L"command") << L"ZemPoliciesUpdate";
    return CActivityHelper::CreateMessage(provider, L"InvokeCommand", body);
}

} // namespace VelixServer
