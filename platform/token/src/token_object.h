#pragma once
// The token object behind token handles, the process token and the tokens
// threads impersonate with.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/access_token.h"
#include "platform/kernel_object.h"

namespace platform::token {

struct Group {
    std::vector<BYTE> sid;
    DWORD attributes;
};

struct Privilege {
    DWORD luid;
    DWORD attributes;
};

class Token final : public kernel::Object {
public:
    kernel::GenericMapping const& Mapping() const override;

    std::vector<BYTE> user;
    std::vector<Group> groups;
    std::size_t primaryGroup = 0; // index into groups
    std::size_t owner = 0;        // index into groups, or groups.size() for the user
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
    LUID id{};
    DWORD session = 0;
    bool elevated = false;

    // Privileges change through any handle; every other field is fixed once
    // the token is made.
    std::vector<Privilege> Privileges() const;
    void SetPrivileges(std::vector<Privilege> privileges);
    // Runs change on a copy of the privileges under the token's lock and keeps
    // the copy when it returns true.
    template <class Change>
    bool ModifyPrivileges(Change&& change)
    {
        std::lock_guard guard(m_lock);
        std::vector<Privilege> copy = m_privileges;
        if (!change(copy)) {
            return false;
        }
        m_privileges = std::move(copy);
        return true;
    }

    std::shared_ptr<Token> Copy(TOKEN_TYPE newType, SECURITY_IMPERSONATION_LEVEL newLevel) const;

private:
    mutable std::mutex m_lock;
    std::vector<Privilege> m_privileges;
};

LUID NewLuid();

// The process token, made again when the machine root changes.
std::shared_ptr<Token> ProcessToken();
// The impersonation token of a thread (by id), or null.
std::shared_ptr<Token> ThreadToken(DWORD threadId);
void SetThreadToken(DWORD threadId, std::shared_ptr<Token> token);
// The calling thread's token in force.
std::shared_ptr<Token> EffectiveToken();

// The ordinary account's privileges, each with its attributes.
std::vector<Privilege> UserPrivileges();

// The token behind a handle with the access, or null with the last error set.
std::shared_ptr<Token> FromHandle(HANDLE handle, DWORD access);
HANDLE NewHandle(std::shared_ptr<Token> token, DWORD access, bool inherit);

} // namespace platform::token
