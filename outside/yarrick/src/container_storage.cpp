// The directory containers of a partner's published objects. The partner's
// directory is not reachable from here, so the containers come from the
// objects' names alone: the domain and organisational-unit parts of a DN at
// or below the security domain's root. A container is named by its DN in
// canonical form, as the store names a local container that has no GUID.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "names.h"
#include "text.h"
#include "yarrick/federation_objects.h"

namespace Yarrick2 {

namespace {

std::string ContainerStorageLowerAscii(std::string s)
{
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

class AdContainerStorage : public IAdContainerStorage {
public:
    AdContainerStorage(DomainRefList const& domains, std::shared_ptr<ContainerEnumerator> const& previous)
    {
        for (auto const& [id, path] : domains) {
            std::string const normal = detail::NormalDn(detail::ToUtf8(path));
            if (!normal.empty())
                m_roots.emplace_back(id, normal);
        }
        if (!previous)
            return;
        previous->Reset();
        while (previous->MoveNext()) {
            CContainerInfo info = previous->Current();
            std::wstring const id = info.id.id;
            if (m_index.count(id))
                continue;
            m_index[id] = m_order.size();
            m_order.push_back(Entry{std::move(info), 0});
        }
    }

    void AddObject(std::wstring const& dn, std::wstring const& domainId, bool isDomain) override
    {
        std::vector<detail::Rdn> rdns;
        if (!detail::ParseDn(detail::ToUtf8(dn), rdns) || rdns.empty())
            return;
        std::string const normal = detail::JoinDn(rdns);
        std::string const* root = nullptr;
        // The deepest root covering the name wins.
        std::size_t rootDepth = 0;
        for (auto const& [id, path] : m_roots) {
            if (!detail::DnWithin(normal, path))
                continue;
            std::vector<detail::Rdn> parts;
            detail::ParseDn(path, parts);
            if (!root || parts.size() > rootDepth) {
                root = &path;
                rootDepth = parts.size();
            }
        }
        if (!root)
            return;
        // The object itself is a container only when it is the domain's root.
        std::size_t const first = isDomain ? 0 : 1;
        std::vector<std::size_t> chain;
        for (std::size_t i = first; i < rdns.size() && rdns.size() - i >= rootDepth; ++i) {
            std::string const type = ContainerStorageLowerAscii(rdns[i].type);
            if (type == "dc" || type == "ou")
                chain.push_back(i);
        }
        // Parents first, each linked to the container above it.
        CContainerId parent;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            std::size_t const i = *it;
            std::string const containerDn = detail::JoinDn(rdns, i);
            std::wstring const id = detail::FromUtf8(detail::NormalDn(containerDn));
            auto found = m_index.find(id);
            if (found == m_index.end()) {
                CContainerInfo info;
                bool const domain = ContainerStorageLowerAscii(rdns[i].type) == "dc";
                info.id = CContainerId{id, domain ? 1u : 2u};
                info.parentId = parent;
                info.name = detail::FromUtf8(rdns[i].value);
                info.adPath = detail::FromUtf8(containerDn);
                info.dn = detail::FromUtf8(containerDn);
                found = m_index.emplace(id, m_order.size()).first;
                m_order.push_back(Entry{std::move(info), rdns.size() - i});
            }
            std::vector<std::wstring>& ids = m_order[found->second].info.securityDomainIds;
            if (!domainId.empty() && std::find(ids.begin(), ids.end(), domainId) == ids.end())
                ids.push_back(domainId);
            parent = m_order[found->second].info.id;
        }
    }

    std::shared_ptr<ContainerEnumerator> GetContainers() override
    {
        // Containers taken over from before keep their place; new ones
        // follow, shallower first, so that a parent always comes first.
        std::vector<Entry> sorted = m_order;
        std::stable_sort(sorted.begin(), sorted.end(), [](Entry const& a, Entry const& b) {
            if ((a.depth == 0) != (b.depth == 0))
                return a.depth == 0;
            return a.depth < b.depth;
        });
        std::vector<CContainerInfo> out;
        out.reserve(sorted.size());
        for (Entry& e : sorted)
            out.push_back(std::move(e.info));
        return std::make_shared<CVectorEnumerator<CContainerInfo>>(std::move(out));
    }

private:
    struct Entry {
        CContainerInfo info;
        std::size_t depth; // RDNs of its DN; 0 for one taken over
    };

    std::vector<std::pair<std::wstring, std::string>> m_roots;
    std::vector<Entry> m_order;
    std::map<std::wstring, std::size_t> m_index;
};

} // namespace

std::shared_ptr<IAdContainerStorage> CreateContainerStorage(DomainRefList const& domains,
                                                            std::shared_ptr<ContainerEnumerator> const& previous)
{
    return std::make_shared<AdContainerStorage>(domains, previous);
}

} // namespace Yarrick2
