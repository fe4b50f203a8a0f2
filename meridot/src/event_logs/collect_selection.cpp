#include "collect_selection.h"

#include "ko/xml.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rix/rix.h"
#include "rixserver/schedule.h"
#include "rixserver/zem_service.h"

namespace VelixServer::collect {

namespace {

// An agent left to its server's schedule: on, not on a timer of its own,
// and (where asked) sound.
bool FollowsServerSchedule(SmartPtr<Rix::CRixObject const> const& object, bool testCorruption)
{
    auto const agent = dynamic_cast<CZemService const*>(object.get());
    if (!agent)
        return false;
    if (testCorruption && agent->IsCorrupted())
        return false;
    SmartPtr<CZemService::MarkedState const> const state = agent->GetState();
    if (!state || state->m_value.m_session != 1)
        return false;
    SmartPtr<CSchedule const> const own = agent->GetCollectSchedule();
    return !own || own->m_items.empty();
}

std::wstring CollectSelectionText(xml::pnode const& node) { return std::wstring(node.get_text().wstr()); }

} // namespace

std::list<Rix::CObjectKey> ScheduledAgents(SmartPtr<Rix::IRix> const& store, Rix::CObjectKey const& key,
                                           bool testCorruption, std::wstring const& operation)
{
    std::wstring const kind = Rix::GetClassValue(key);
    std::list<Rix::CObjectKey> keys;
    if (kind == L"Server") {
        auto const accept = [testCorruption](SmartPtr<Rix::CRixObject const> object) {
            return FollowsServerSchedule(object, testCorruption);
        };
        Rix::IRix::CConstPredicateHelper<decltype(accept)> const predicate(accept);
        for (SmartPtr<Rix::CRixObject> const& child :
             store->SelectChild(key, Rix::MakeObjectType(L"Service", L"Vantorel"), &predicate))
            keys.push_back(child->GetKey());
    } else if (kind == L"Service") {
        // The agent's own timer fired: no state or schedule test.
        keys.push_back(key);
    } else {
        qe::Guard::ThrowInvalidOperationException(operation, LoadResourceString(msg::CollectKeyNotMachine),
                                                  QE_THROW_PLACE("VelixServer::collect::ScheduledAgents"));
    }
    return keys;
}

std::vector<std::wstring> ScheduledLogTypes(CSchedule const& schedule)
{
    std::vector<std::wstring> types;
    if (schedule.m_applicationLog)
        types.emplace_back(L"Application");
    if (schedule.m_securityLog)
        types.emplace_back(L"Security");
    if (schedule.m_systemLog)
        types.emplace_back(L"System");
    types.emplace_back(L"Vantorel");
    return types;
}

SmartPtr<CSchedule const> ScheduleOf(SmartPtr<Rix::IRix> const& store, Rix::CObjectKey const& key,
                                     std::wstring const& operation)
{
    // "No Object found" for a key gone from the model.
    SmartPtr<Rix::CRixObject> const object = store->Select(key);
    auto const machine = dynamic_cast<CZemObject const*>(object.get());
    SmartPtr<CSchedule const> const schedule = machine ? machine->GetCollectSchedule() : SmartPtr<CSchedule const>();
    if (!schedule)
        qe::Guard::ThrowInvalidOperationException(operation, LoadResourceString(msg::CollectScheduleMissing),
                                                  QE_THROW_PLACE("VelixServer::collect::ScheduleOf"));
    return schedule;
}

std::wstring LogsText(std::vector<std::wstring> const& types)
{
    std::wstring text;
    for (std::wstring const& type : types)
        AppendEventLogDisplayName(type, text);
    return text;
}

Rix::CObjectKey AgentKey(xml::pnode const& agent)
{
    return Rix::MakeObjectKey(CollectSelectionText(agent.get_checked_attribute(L"class")), CollectSelectionText(agent.get_checked_attribute(L"type")),
                              CollectSelectionText(agent.get_checked_attribute(L"CSID")));
}

std::list<Rix::CObjectKey> AgentKeys(xml::pnodelist agents)
{
    std::list<Rix::CObjectKey> keys;
    for (LONG i = 0; i < agents.length(); ++i)
        keys.push_back(AgentKey(agents.item(i)));
    return keys;
}

std::list<SmartPtr<SmartPtrObj>> AsKeyList(std::list<Rix::CObjectKey> const& keys)
{
    std::list<SmartPtr<SmartPtrObj>> list;
    for (Rix::CObjectKey const& key : keys)
        list.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(key)));
    return list;
}

} // namespace VelixServer::collect
