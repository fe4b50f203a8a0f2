/*
 * Keeps factories and schemas under their names for the runtime, with one template serving the
 * three kinds of locator. A mutex guards the map and the list of names together, so lookups and
 * additions may come from several threads.
 */
#include <map>
#include <mutex>

#include "locators.h"

namespace Velix::detail {

namespace {

template <class Interface, class T>
class CNamedLocator : public Interface {
public:
    bool Add(std::wstring const& name, SmartPtr<T> item) override
    {
        std::lock_guard lock(m_lock);
        // The first item under a name stays. A second Add with that name returns false and leaves
        // the name list untouched, so no name is listed twice.
        if (!m_items.emplace(name, std::move(item)).second)
            return false;
        m_names.push_back(name);
        return true;
    }
    SmartPtr<T> Find(std::wstring const& name) const override
    {
        std::lock_guard lock(m_lock);
        auto const it = m_items.find(name);
        return it == m_items.end() ? SmartPtr<T>() : it->second;
    }
    std::vector<std::wstring> GetNames() const override
    {
        // The copy is made under the lock, so the caller can walk it while others add. Names come
        // in the order of adding, not sorted as in the map.
        std::lock_guard lock(m_lock);
        return m_names;
    }

private:
    mutable std::mutex m_lock;
    std::map<std::wstring, SmartPtr<T>> m_items;
    std::vector<std::wstring> m_names;
};

} // namespace

SmartPtr<IActivityFactoryLocatorService> MakeActivityFactoryLocator()
{
    return SmartPtr<IActivityFactoryLocatorService>(
        new CNamedLocator<IActivityFactoryLocatorService, IActivityFactory>());
}

SmartPtr<IConditionFactoryLocatorService> MakeConditionFactoryLocator()
{
    return SmartPtr<IConditionFactoryLocatorService>(
        new CNamedLocator<IConditionFactoryLocatorService, IConditionFactory>());
}

SmartPtr<IInstanceSchemaLocatorService> MakeSchemaLocator()
{
    return SmartPtr<IInstanceSchemaLocatorService>(new CNamedLocator<IInstanceSchemaLocatorService, CSchema>());
}

} // namespace Velix::detail
