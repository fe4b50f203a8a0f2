#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "token_object.h"

using platform::token::Token;

namespace {

// A result laid out as Windows lays it: a fixed part, then the SIDs it points
// to, each at a 4-byte boundary. Pointers are filled when the place is known.
class Layout {
public:
    explicit Layout(std::size_t fixed) : m_bytes(fixed, 0) {}

    BYTE* Fixed() { return m_bytes.data(); }

    // Appends a SID and notes the place in the fixed part that points to it.
    void AddSid(std::vector<BYTE> const& sid, std::size_t pointerAt)
    {
        m_bytes.resize((m_bytes.size() + 3) & ~std::size_t{3}, 0);
        m_pointers.push_back({pointerAt, m_bytes.size()});
        m_bytes.insert(m_bytes.end(), sid.begin(), sid.end());
    }

    BOOL Write(void* out, DWORD length, DWORD* returnLength)
    {
        auto const size = static_cast<DWORD>(m_bytes.size());
        *returnLength = size;
        if (out == nullptr || length < size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto* base = static_cast<BYTE*>(out);
        std::memcpy(base, m_bytes.data(), size);
        for (auto const& [pointerAt, sidAt] : m_pointers) {
            void* const target = base + sidAt;
            std::memcpy(base + pointerAt, &target, sizeof target);
        }
        return TRUE;
    }

private:
    std::vector<BYTE> m_bytes;
    std::vector<std::pair<std::size_t, std::size_t>> m_pointers;
};

template <class T>
BOOL WriteValue(T const& value, void* out, DWORD length, DWORD* returnLength)
{
    Layout layout(sizeof value);
    std::memcpy(layout.Fixed(), &value, sizeof value);
    return layout.Write(out, length, returnLength);
}

BOOL WriteSidStruct(std::vector<BYTE> const& sid, DWORD attributes, bool withAttributes, void* out, DWORD length,
                    DWORD* returnLength)
{
    Layout layout(withAttributes ? sizeof(SID_AND_ATTRIBUTES) : sizeof(PSID));
    if (withAttributes) {
        std::memcpy(layout.Fixed() + offsetof(SID_AND_ATTRIBUTES, Attributes), &attributes, sizeof attributes);
    }
    layout.AddSid(sid, 0);
    return layout.Write(out, length, returnLength);
}

} // namespace

BOOL GetTokenInformation(HANDLE tokenHandle, TOKEN_INFORMATION_CLASS informationClass, void* information,
                         DWORD informationLength, DWORD* returnLength)
{
    std::shared_ptr<Token> const token = platform::token::FromHandle(tokenHandle, TOKEN_QUERY);
    if (!token) {
        return FALSE;
    }
    if (returnLength == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (informationClass) {
    case TokenUser:
        return WriteSidStruct(token->user, 0, true, information, informationLength, returnLength);
    case TokenOwner:
        return WriteSidStruct(token->owner < token->groups.size() ? token->groups[token->owner].sid : token->user, 0,
                              false, information, informationLength, returnLength);
    case TokenPrimaryGroup:
        return WriteSidStruct(token->groups.empty() ? token->user : token->groups[token->primaryGroup].sid, 0, false,
                              information, informationLength, returnLength);
    case TokenGroups: {
        std::size_t const count = token->groups.size();
        std::size_t const first = offsetof(TOKEN_GROUPS, Groups);
        Layout layout(first + count * sizeof(SID_AND_ATTRIBUTES));
        auto const groupCount = static_cast<DWORD>(count);
        std::memcpy(layout.Fixed(), &groupCount, sizeof groupCount);
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t const at = first + k * sizeof(SID_AND_ATTRIBUTES);
            std::memcpy(layout.Fixed() + at + offsetof(SID_AND_ATTRIBUTES, Attributes), &token->groups[k].attributes,
                        sizeof(DWORD));
            layout.AddSid(token->groups[k].sid, at);
        }
        return layout.Write(information, informationLength, returnLength);
    }
    case TokenPrivileges: {
        std::vector<platform::token::Privilege> const privileges = token->Privileges();
        std::size_t const first = offsetof(TOKEN_PRIVILEGES, Privileges);
        Layout layout(first + privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
        auto const privilegeCount = static_cast<DWORD>(privileges.size());
        std::memcpy(layout.Fixed(), &privilegeCount, sizeof privilegeCount);
        for (std::size_t k = 0; k < privileges.size(); ++k) {
            LUID_AND_ATTRIBUTES const entry{{privileges[k].luid, 0}, privileges[k].attributes};
            std::memcpy(layout.Fixed() + first + k * sizeof entry, &entry, sizeof entry);
        }
        return layout.Write(information, informationLength, returnLength);
    }
    case TokenType:
        return WriteValue(static_cast<DWORD>(token->type), information, informationLength, returnLength);
    case TokenImpersonationLevel:
        if (token->type != TokenImpersonation) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return WriteValue(static_cast<DWORD>(token->level), information, informationLength, returnLength);
    case TokenSessionId:
        return WriteValue(token->session, information, informationLength, returnLength);
    case TokenElevationType:
        return WriteValue(static_cast<DWORD>(TokenElevationTypeDefault), information, informationLength,
                          returnLength);
    case TokenElevation:
        return WriteValue(TOKEN_ELEVATION{token->elevated ? 1u : 0u}, information, informationLength, returnLength);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}
