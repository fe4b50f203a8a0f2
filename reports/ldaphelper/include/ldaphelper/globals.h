#pragma once
// The layer's constants and its one lock for all directory objects.

#include <string>

#include "ko/critical_section.h"
#include "ldaphelper/attr_value.h"

namespace LdapHelper {

// The filter of a search whose filter has no items.
extern std::wstring const all_objects_filter;
// What a session reads from the root entry: "defaultNamingContext".
extern attr_list const root_attributes;
// Held by every operation on an object's values or its write control.
extern TCriticalSection object_lock;

} // namespace LdapHelper
