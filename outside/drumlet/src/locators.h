#pragma once
// The runtime's three locators, empty when made.

#include "drumlet/factories.h"

namespace Velix::detail {

SmartPtr<IActivityFactoryLocatorService> MakeActivityFactoryLocator();
SmartPtr<IConditionFactoryLocatorService> MakeConditionFactoryLocator();
SmartPtr<IInstanceSchemaLocatorService> MakeSchemaLocator();

} // namespace Velix::detail
