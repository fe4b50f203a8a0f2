#pragma once
// The service locator: a registry from (interface type, name) to a service.

#include <map>
#include <string>

#include "ko/critical_section.h"
#include "ko/lock.h"
#include "qe/collections.h"
#include "qe/service.h"
#include "qe/type_info.h"

namespace qe {

using ServiceSequence = IRandomSequence<SmartPtr<IService>, SmartPtr<IService> const&, SmartPtr<IService>,
                                        unsigned long long>;

template <class T>
struct ILocator : virtual SmartPtrObj {
    using Sequence = IRandomSequence<T, T const&, T, unsigned long long>;

    // False when the key is taken: the first registration stays.
    virtual bool Add(TypeInfo const& type, std::wstring const& name, T service) = 0;
    virtual bool Add(TypeInfo const& type, T service) = 0;
    virtual bool Remove(TypeInfo const& type, std::wstring const& name) = 0;
    virtual bool Remove(TypeInfo const& type) = 0;
    virtual void RemoveAll() = 0;
    // Raises qe::Guard::CArgumentException when the key is not registered.
    virtual T Get(TypeInfo const& type, std::wstring const& name) const = 0;
    virtual T Get(TypeInfo const& type) const = 0;
    // The services of the type whose names begin with the prefix (any letter case).
    virtual SmartPtr<Sequence> GetAll(TypeInfo const& type, std::wstring const& prefix) const = 0;
    virtual SmartPtr<Sequence> GetAll(TypeInfo const& type) const = 0;
    virtual SmartPtr<Sequence> GetAll() const = 0;
    virtual bool IsContains(TypeInfo const& type, std::wstring const& name) const = 0;
    virtual bool IsContains(TypeInfo const& type) const = 0;
    virtual SmartPtr<ILocator<T>> Clone() const = 0;
};

struct IServiceLocator : ILocator<SmartPtr<IService>> {
    // Disposes every registered service and empties the registry.
    virtual void Dispose() = 0;

    using ILocator<SmartPtr<IService>>::Get;
    // The service registered for the interface I (unnamed, or under the name)
    // as an I. A missing key raises as Get does; a registration that is not an
    // I raises EBadCastException; a null registration gives null.
    template <class I>
    SmartPtr<I> Get() const
    {
        return SmartPtr<I>(Get(TypeInfo(typeid(I))));
    }
    template <class I>
    SmartPtr<I> Get(std::wstring const& name) const
    {
        return SmartPtr<I>(Get(TypeInfo(typeid(I)), name));
    }
};

// The read-only lookup that the framework's runtime implements.
struct IServiceProvider : virtual SmartPtrObj {
    virtual bool IsContains(TypeInfo const& type, std::wstring const& name) const = 0;
    virtual bool IsContains(TypeInfo const& type) const = 0;
    virtual SmartPtr<IService> Get(TypeInfo const& type, std::wstring const& name) const = 0;
    virtual SmartPtr<IService> Get(TypeInfo const& type) const = 0;
};

namespace detail {
// Keys order by the decorated type name, then by name, both without regard to
// letter case, so one type's keys sit together and the order does not depend
// on which module's type record a key refers to.
struct LocatorKeyLess {
    bool operator()(std::pair<TypeInfo, std::wstring> const& a, std::pair<TypeInfo, std::wstring> const& b) const;
};
bool PrefixMatches(std::wstring const& name, std::wstring const& prefix);
std::wstring ReadableName(TypeInfo const& type);
} // namespace detail

template <class T>
class CLocator : public ILocator<T>, public ILock, private CStringHolder {
public:
    using typename ILocator<T>::Sequence;

    CLocator() = default;
    CLocator(CLocator const& other) : SmartPtrObj(), ILocator<T>(), ILock(), CStringHolder()
    {
        TLock lock(other.m_lock);
        m_map = other.m_map;
    }
    CLocator& operator=(CLocator const& other)
    {
        if (this != &other) {
            TLock mine(m_lock);
            TLock theirs(other.m_lock);
            m_map = other.m_map;
        }
        return *this;
    }

    bool Lock(unsigned int milliseconds) override { return m_lock.Lock(milliseconds); }
    void Lock() override { m_lock.Lock(); }
    void Unlock() override { m_lock.Unlock(); }

    bool Add(TypeInfo const& type, std::wstring const& name, T service) override
    {
        TLock lock(m_lock);
        return m_map.emplace(Key(type, name), std::move(service)).second;
    }
    bool Add(TypeInfo const& type, T service) override { return Add(type, std::wstring(), std::move(service)); }

    bool Remove(TypeInfo const& type, std::wstring const& name) override
    {
        TLock lock(m_lock);
        return m_map.erase(Key(type, name)) == 1;
    }
    bool Remove(TypeInfo const& type) override { return Remove(type, std::wstring()); }

    void RemoveAll() override
    {
        TLock lock(m_lock);
        m_map.clear();
    }

    T Get(TypeInfo const& type, std::wstring const& name) const override
    {
        TLock lock(m_lock);
        auto const it = m_map.find(Key(type, name));
        if (it == m_map.end())
            Guard::ThrowArgumentException(detail::ReadableName(type) + name, GetObjectNotFoundError(),
                                          QE_THROW_PLACE_AT(97, "qe::CLocator<class SmartPtr<struct qe::IService> >::Get"));
        return it->second;
    }
    T Get(TypeInfo const& type) const override { return Get(type, std::wstring()); }

    SmartPtr<Sequence> GetAll(TypeInfo const& type, std::wstring const& prefix) const override
    {
        TLock lock(m_lock);
        std::vector<T> items;
        for (auto const& [key, service] : m_map) {
            if (key.first.Get() == type.Get() && detail::PrefixMatches(key.second, prefix))
                items.push_back(service);
        }
        return SmartPtr<Sequence>(new CReadOnlyVectorCollection<T>(std::move(items)));
    }
    SmartPtr<Sequence> GetAll(TypeInfo const& type) const override { return GetAll(type, std::wstring()); }
    SmartPtr<Sequence> GetAll() const override
    {
        TLock lock(m_lock);
        std::vector<T> items;
        for (auto const& entry : m_map)
            items.push_back(entry.second);
        return SmartPtr<Sequence>(new CReadOnlyVectorCollection<T>(std::move(items)));
    }

    bool IsContains(TypeInfo const& type, std::wstring const& name) const override
    {
        TLock lock(m_lock);
        return m_map.count(Key(type, name)) == 1;
    }
    bool IsContains(TypeInfo const& type) const override { return IsContains(type, std::wstring()); }

    SmartPtr<ILocator<T>> Clone() const override { return SmartPtr<ILocator<T>>(new CLocator(*this)); }

private:
    static std::pair<TypeInfo, std::wstring> Key(TypeInfo const& type, std::wstring const& name)
    {
        return {type, name};
    }

    std::map<std::pair<TypeInfo, std::wstring>, T, detail::LocatorKeyLess> m_map;
    mutable TCriticalSection m_lock;
};

class CServiceLocator : public IServiceLocator {
public:
    CServiceLocator() = default;
    CServiceLocator(CServiceLocator const& other) : SmartPtrObj(), IServiceLocator(), m_inner(other.m_inner) {}
    CServiceLocator& operator=(CServiceLocator const& other)
    {
        m_inner = other.m_inner;
        return *this;
    }

    bool Add(TypeInfo const& type, std::wstring const& name, SmartPtr<IService> service) override
    {
        return m_inner.Add(type, name, std::move(service));
    }
    bool Add(TypeInfo const& type, SmartPtr<IService> service) override { return m_inner.Add(type, std::move(service)); }
    bool Remove(TypeInfo const& type, std::wstring const& name) override { return m_inner.Remove(type, name); }
    bool Remove(TypeInfo const& type) override { return m_inner.Remove(type); }
    void RemoveAll() override { m_inner.RemoveAll(); }
    SmartPtr<IService> Get(TypeInfo const& type, std::wstring const& name) const override
    {
        return m_inner.Get(type, name);
    }
    SmartPtr<IService> Get(TypeInfo const& type) const override { return m_inner.Get(type); }
    SmartPtr<Sequence> GetAll(TypeInfo const& type, std::wstring const& prefix) const override
    {
        return m_inner.GetAll(type, prefix);
    }
    SmartPtr<Sequence> GetAll(TypeInfo const& type) const override { return m_inner.GetAll(type); }
    SmartPtr<Sequence> GetAll() const override { return m_inner.GetAll(); }
    bool IsContains(TypeInfo const& type, std::wstring const& name) const override
    {
        return m_inner.IsContains(type, name);
    }
    bool IsContains(TypeInfo const& type) const override { return m_inner.IsContains(type); }
    SmartPtr<ILocator<SmartPtr<IService>>> Clone() const override { return m_inner.Clone(); }

    // Every service is disposed, in key order, even when one of them fails;
    // the first failure is raised once all have had their turn.
    void Dispose() override;

private:
    CLocator<SmartPtr<IService>> m_inner;
};

} // namespace qe
