/*
 * Collects the objects a ring check hands over and traces them when the predicate is destroyed.
 * OnRing and OnRestore change the object at once and file it through Remember, each in its own
 * list. The destructor turns both lists into trace entries, rings first.
 */
#include "meridot/ring_predicate.h"

#include <string>

#include "platform/catch_all.h"
#include "rix/rix_object.h"
#include "rixserver/zem_object.h"

namespace VelixServer {

RingPredicate::RingPredicate(SmartPtr<qe::IServiceProvider> provider) : qe::CTraceObject(std::move(provider), nullptr) {}

RingPredicate::~RingPredicate()
{
    try {
        Report(m_ring, true);
        Report(m_restored, false);
    } VELIX_CATCH_EVERYTHING {
        // A report is worth less than a destructor that returns.
    }
}

void RingPredicate::OnRing(SmartPtr<Rix::CRixObject>& object)
{
    // The list holds the object, not a text: its path and keys are read when the report is built,
    // after BreakRing has run.
    Remember(m_ring, object);
    object->BreakRing();
}

void RingPredicate::OnRestore(SmartPtr<Rix::CRixObject>& object)
{
    Remember(m_restored, object);
    object->ClearRingFlag();
}

bool RingPredicate::IsEnabled() { return true; }

void RingPredicate::Remember(Groups& groups, SmartPtr<Rix::CRixObject> const& object)
{
    // The first call opens the group and later calls append to it; an untouched list has no group
    // and gives no trace entry.
    if (groups.empty())
        groups.emplace_back();
    groups.back().push_back(object);
}

void RingPredicate::Report(Groups const& groups, bool ring) const
{
    for (Group const& group : groups) {
        std::wstring text;
        text.reserve(group.size() * 383 + 128);
        text += ring ? L"These objects form ring hierarchy: \n\t" : L"These objects restored from ring hierarchy: \n\t";
        for (SmartPtr<Rix::CRixObject> const& object : group) {
            // An object of another class has no path to ask for, yet it is still listed with its
            // ids.
            CZemObject const* const zem = dynamic_cast<CZemObject const*>(object.get());
            text += zem ? zem->GetLDAPPath() : std::wstring(L"<UNDEFINED>");
            text += L" [";
            text += object->GetKey().GetInstanceID();
            text += L"] parentId [";
            text += object->GetOrigParentKey().GetInstanceID();
            text += L"] ";
            if (ring)
                text += L" set to zero";
            text += L"\n\t";
        }
        WriteTrace(qe::ITraceService::Information, L"VelixServer::RingPredicate::ReportMessage %s", text.c_str());
    }
}

} // namespace VelixServer
