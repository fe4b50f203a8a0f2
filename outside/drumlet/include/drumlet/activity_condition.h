#pragma once
// The condition of an if/else branch, made per instance by its factory.

#include "ko/smart_ptr.h"
#include "qe/locator.h"

namespace Velix {

class CActivity;

struct IActivityCondition : virtual SmartPtrObj {
    // The activity is the branch's if/else's nearest previous sibling, else
    // its parent, else the if/else itself; the provider is the if/else's
    // context. An exception terminates the instance.
    virtual bool Evaluate(SmartPtr<CActivity> activity, SmartPtr<qe::IServiceProvider> provider) = 0;
};

} // namespace Velix
