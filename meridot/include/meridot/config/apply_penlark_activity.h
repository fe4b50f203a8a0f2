#pragma once
// The firewall product's configuration: the console's "ApplyPenlark" request
// (new configuration, removed items, computers added or removed), its journal
// entry, and the static steps the configuration change also calls.

#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace VelixServer {

class CApplyPenlarkActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyPenlarkActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAddList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRemoveList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CApplyPenlarkActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The product's new configuration: the element's text.
    static void UpdatePenlark(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& nodes);
    // Removes each "//Remove/Items/Item" by its identifier.
    static void RemovePenlark(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& remove);
    // Adds or removes the computers of "//EditComputers/Items/Item" and
    // appends their display names to the lists.
    static void EditComputersPenlark(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& editComputers,
                                     std::vector<std::wstring>& added, std::vector<std::wstring>& removed);
};

class CApplyPenlarkCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyPenlarkCompleteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAddList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRemoveList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;

    CApplyPenlarkCompleteActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CApplyPenlarkErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyPenlarkErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;

    CApplyPenlarkErrorActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
