#pragma once
// A property of an activity found by its name from another activity of the
// same instance, chosen as links choose their sources: the activity whose
// common ancestor with the given one is deepest, a tie going to the one that
// started last.

#include <string>

#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Velix {

class CActivity;

class CActivityBind {
public:
    CActivityBind(std::wstring name, std::wstring property);

    // The property's current value. An activity outside an instance raises
    // the invalid-operation error; a missing activity or property of that
    // name the argument error "name" or "property".
    _value_t GetRuntimeValue(SmartPtr<CActivity> const& activity) const;

    std::wstring const& GetActivityName() const { return m_name; }
    std::wstring const& GetPropertyName() const { return m_property; }

private:
    std::wstring m_name;
    std::wstring m_property;
};

} // namespace Velix
