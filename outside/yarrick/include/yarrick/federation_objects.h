#pragma once
// What a partner hierarchy's federation storage hands to the loader: change
// records with their sequence numbers, the security domains published with
// them, deletion records, and the directory containers derived from where
// the published objects sit. The accumulating enumerator lets one walk of a
// change enumeration also gather the highest number and the containers.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "yarrick/types.h"

namespace Yarrick2 {

// One record of a kind as the federation storage holds it, with the
// federation database's sequence number of its last write.
template <class T>
struct FdObject {
    T record;
    std::int64_t usn = 0;
};

// A security domain published through a gate.
struct CFdDomain {
    std::wstring id;
    std::wstring name;
    std::wstring adminsGroupId;
    std::wstring adminsGroupName;
    std::wstring adProjection;
    std::uint32_t type = 0; // 1 domain, 2 organisational unit
    CObjectId parentId;
    std::wstring ldapPath;
    std::wstring description;
    std::int64_t usn = 0;
};

// A deletion the federation storage recorded: 1 gate, 2 security domain,
// 3 server, 4 agent, 5 policy template; 0 for anything else.
struct FdDeleted {
    std::int32_t kind = 0;
    std::wstring id;
    std::int64_t usn = 0;
};

// The security domains of one gate: (id, LDAP path of the directory part it covers).
using DomainRefList = std::vector<std::pair<std::wstring, std::wstring>>;
using ContainerEnumerator = IEnumerator<CContainerInfo>;

// Derives the directory containers (domains and organisational units) that
// hold a set of objects, from their distinguished names: every container
// from the covering security domain's root down to the object's parent,
// each once, parents first. Ids are derived from the lower-cased DN, so the
// same container gets the same id on every load.
class IAdContainerStorage {
public:
    virtual ~IAdContainerStorage() = default;
    // An object DN outside every referenced domain adds nothing; isDomain: dn
    // is the security domain's own root, which is a container itself.
    virtual void AddObject(std::wstring const& dn, std::wstring const& domainId, bool isDomain) = 0;
    virtual std::shared_ptr<ContainerEnumerator> GetContainers() = 0;
};

// previous: the containers gathered so far (may be null); they stay first.
std::shared_ptr<IAdContainerStorage> CreateContainerStorage(DomainRefList const& domains,
                                                            std::shared_ptr<ContainerEnumerator> const& previous = {});

// An enumeration over records held in memory.
template <class T>
class CVectorEnumerator : public IEnumerator<T> {
public:
    explicit CVectorEnumerator(std::vector<T> items) : m_items(std::move(items)) {}
    void Reset() override { m_next = 0; }
    bool MoveNext() override
    {
        if (m_next >= m_items.size())
            return false;
        m_current = m_next++;
        return true;
    }
    T Current() override { return m_items.at(m_current); }

private:
    std::vector<T> m_items;
    std::size_t m_next = 0;
    std::size_t m_current = 0;
};

// What an accumulator offers each record to.
template <class T>
class IFdStrategy {
public:
    virtual ~IFdStrategy() = default;
    virtual void Reset() = 0;
    virtual void Offer(T const& record) = 0;
};

inline std::int64_t UsnOf(CFdDomain const& domain) { return domain.usn; }
template <class T>
std::int64_t UsnOf(FdObject<T> const& object)
{
    return object.usn;
}

template <class T>
class MaxUsnStrategy : public IFdStrategy<T> {
public:
    explicit MaxUsnStrategy(std::int64_t start) : m_start(start), m_max(start) {}
    void Reset() override { m_max = m_start; }
    void Offer(T const& record) override
    {
        if (UsnOf(record) > m_max)
            m_max = UsnOf(record);
    }
    std::int64_t GetMaxUsn() const { return m_max; }

private:
    std::int64_t m_start;
    std::int64_t m_max;
};

// Adds where each offered server, agent or security domain sits to a
// container storage; after the walk its containers replace the caller's.
template <class T>
class ContainerAccStrategy : public IFdStrategy<T> {
public:
    ContainerAccStrategy(DomainRefList domains, std::shared_ptr<ContainerEnumerator> previous)
        : m_domains(std::move(domains)), m_previous(std::move(previous))
    {
        Reset();
    }
    void Reset() override { m_storage = CreateContainerStorage(m_domains, m_previous); }
    void Offer(T const& record) override { Add(record); }
    std::shared_ptr<ContainerEnumerator> GetContainers() { return m_storage->GetContainers(); }

private:
    void Add(FdObject<CServerInfo> const& object)
    {
        m_storage->AddObject(object.record.ldapPath, object.record.securityDomainId, false);
    }
    void Add(CFdDomain const& domain) { m_storage->AddObject(domain.ldapPath, domain.id, true); }

    DomainRefList m_domains;
    std::shared_ptr<ContainerEnumerator> m_previous;
    std::shared_ptr<IAdContainerStorage> m_storage;
};

// Wraps a change enumeration: each record that Current hands out is first
// offered to every strategy, in order.
template <class T>
class FdAccumulator : public IEnumerator<T> {
public:
    FdAccumulator(std::shared_ptr<IEnumerator<T>> source, std::vector<IFdStrategy<T>*> strategies)
        : m_source(std::move(source)), m_strategies(std::move(strategies))
    {
    }
    void Reset() override
    {
        m_source->Reset();
        for (IFdStrategy<T>* strategy : m_strategies)
            strategy->Reset();
    }
    bool MoveNext() override { return m_source->MoveNext(); }
    T Current() override
    {
        T record = m_source->Current();
        for (IFdStrategy<T>* strategy : m_strategies)
            strategy->Offer(record);
        return record;
    }

private:
    std::shared_ptr<IEnumerator<T>> m_source;
    std::vector<IFdStrategy<T>*> m_strategies;
};

} // namespace Yarrick2
