#pragma once
// Factories of activities and conditions, and the three locators by which the
// runtime finds factories and schemas by name. Names are exact (a trailing
// blank counts); the first registration of a name wins. The locators start
// empty and are safe from any thread.

#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/activity_condition.h"
#include "drumlet/schema.h"
#include "ko/smart_ptr.h"
#include "qe/service.h"

namespace Velix {

struct IActivityFactory : virtual SmartPtrObj {
    // A new activity on every call.
    virtual SmartPtr<CActivity> Create() = 0;
};

struct IConditionFactory : virtual SmartPtrObj {
    // A new condition on every call.
    virtual SmartPtr<IActivityCondition> Create() = 0;
};

template <class T>
class CActivityFactory : public IActivityFactory {
public:
    SmartPtr<CActivity> Create() override { return SmartPtr<CActivity>(new T()); }
};

template <class T>
class CConditionFactory : public IConditionFactory {
public:
    SmartPtr<IActivityCondition> Create() override { return SmartPtr<IActivityCondition>(new T()); }
};

template <class T>
struct INamedLocatorService : qe::IService {
    // False (and nothing stored) when the name is taken.
    virtual bool Add(std::wstring const& name, SmartPtr<T> item) = 0;
    // Null when the name is not registered.
    virtual SmartPtr<T> Find(std::wstring const& name) const = 0;
    // The registered names in the order they were added.
    virtual std::vector<std::wstring> GetNames() const = 0;
};

struct IActivityFactoryLocatorService : INamedLocatorService<IActivityFactory> {};
struct IConditionFactoryLocatorService : INamedLocatorService<IConditionFactory> {};
struct IInstanceSchemaLocatorService : INamedLocatorService<CSchema> {};

} // namespace Velix
