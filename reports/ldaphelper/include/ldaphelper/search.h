#pragma once
// What a search asks for and what it gives back.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ldaphelper/filter.h"
#include "ldaphelper/object.h"

namespace LdapHelper {

enum scope : std::uint32_t { base = 0, one_level = 1, subtree = 2 };

struct search_root {
    // Empty: the session's naming context. "*": no base (the root entry).
    std::wstring base;
    // Any value but the three scopes is sent as base.
    std::uint32_t scope = LdapHelper::base;
    std::wstring filter;

    search_root() = default;
    search_root(wchar_t const* base_dn, std::uint32_t search_scope, LdapHelper::filter const& search_filter);
};

using object_list = std::deque<object_ptr>;
// The DirSync cookie, opaque to the layer.
using cookie = std::vector<unsigned char>;
using guid_map = std::map<std::wstring, GUID>;

// One paged search of the client; dropping it abandons the search.
class page_handle {
public:
    struct state;
    page_handle() noexcept;
    explicit page_handle(std::unique_ptr<state> owned) noexcept;
    page_handle(page_handle&&) noexcept;
    page_handle& operator=(page_handle&&) noexcept;
    ~page_handle();
    explicit operator bool() const noexcept { return static_cast<bool>(m_state); }
    state* get() const noexcept { return m_state.get(); }

private:
    std::unique_ptr<state> m_state;
};

} // namespace LdapHelper
