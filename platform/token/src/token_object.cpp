#include "token_object.h"

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/privilege.h"
#include "platform/registry_privilege.h"
#include "platform/session.h"
#include "platform/threads.h"
#include "platform/well_known_sid.h"

namespace platform::token {

namespace {

kernel::GenericMapping const kTokenMapping{
    STANDARD_RIGHTS_READ | TOKEN_QUERY,
    STANDARD_RIGHTS_WRITE | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT,
    STANDARD_RIGHTS_EXECUTE,
    TOKEN_ALL_ACCESS,
};

std::vector<BYTE> WellKnown(WELL_KNOWN_SID_TYPE kind)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!CreateWellKnownSid(kind, nullptr, sid.data(), &size)) {
        return {};
    }
    sid.resize(size);
    return sid;
}

constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Privilege ids as Windows numbers them.
enum : DWORD {
    kIncreaseQuota = 5,
    kSecurity = 8,
    kTakeOwnership = 9,
    kLoadDriver = 10,
    kSystemProfile = 11,
    kSystemtime = 12,
    kProfileSingleProcess = 13,
    kIncreaseBasePriority = 14,
    kCreatePagefile = 15,
    kBackup = 17,
    kRestore = 18,
    kShutdown = 19,
    kDebug = 20,
    kSystemEnvironment = 22,
    kChangeNotify = 23,
    kRemoteShutdown = 24,
    kUndock = 25,
    kManageVolume = 28,
    kImpersonate = 29,
    kCreateGlobal = 30,
    kIncreaseWorkingSet = 33,
    kTimeZone = 34,
    kCreateSymbolicLink = 35,
    kDelegateSessionUserImpersonate = 36,
};

constexpr DWORD kOnByDefault = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT;

std::vector<Privilege> AdministratorPrivileges()
{
    std::vector<Privilege> p{
        {kIncreaseQuota, 0},       {kSecurity, 0},         {kTakeOwnership, 0},
        {kLoadDriver, 0},          {kSystemProfile, 0},    {kSystemtime, 0},
        {kProfileSingleProcess, 0}, {kIncreaseBasePriority, 0}, {kCreatePagefile, 0},
        {kShutdown, 0},            {kDebug, 0},            {kSystemEnvironment, 0},
        {kChangeNotify, kOnByDefault}, {kRemoteShutdown, 0}, {kUndock, 0},
        {kManageVolume, 0},        {kImpersonate, kOnByDefault}, {kCreateGlobal, kOnByDefault},
        {kIncreaseWorkingSet, 0},  {kTimeZone, 0},         {kCreateSymbolicLink, 0},
        {kDelegateSessionUserImpersonate, 0},
    };
    if (RegistryPrivilegeHeld()) {
        p.push_back({kBackup, 0});
        p.push_back({kRestore, 0});
    }
    return p;
}

std::shared_ptr<Token> MakeProcessToken()
{
    auto token = std::make_shared<Token>();
    uid_t const uid = ::geteuid();
    token->user = UserSid(uid);
    std::vector<gid_t> gids{::getegid()};
    int const count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(count));
        int const got = ::getgroups(count, more.data());
        for (int k = 0; k < got; ++k) {
            if (more[static_cast<std::size_t>(k)] != gids[0]) {
                gids.push_back(more[static_cast<std::size_t>(k)]);
            }
        }
    }
    for (gid_t gid : gids) {
        std::vector<BYTE> sid = GroupSid(gid);
        if (!sid.empty()) {
            token->groups.push_back({std::move(sid), kGroupOn});
        }
    }
    token->primaryGroup = 0;
    for (WELL_KNOWN_SID_TYPE kind : {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid}) {
        token->groups.push_back({WellKnown(kind), kGroupOn});
    }
    bool const administrator = uid == 0;
    token->owner = token->groups.size(); // the user, unless an administrator
    if (administrator) {
        token->owner = token->groups.size();
        token->groups.push_back({WellKnown(WinBuiltinAdministratorsSid), kGroupOn | SE_GROUP_OWNER});
    }
    token->type = TokenPrimary;
    token->id = NewLuid();
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    token->session = session;
    token->elevated = administrator;
    token->SetPrivileges(administrator ? AdministratorPrivileges() : UserPrivileges());
    return token;
}

struct ProcessState {
    std::mutex lock;
    std::uint64_t generation = 0;
    std::shared_ptr<Token> token;
};

ProcessState& Process()
{
    static auto* state = new ProcessState;
    return *state;
}

struct Threads {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<Token>> tokens;
};

Threads& ThreadTokens()
{
    static auto* threads = new Threads;
    return *threads;
}

// Drops a thread's token when the thread ends, so that a later thread with
// the same id starts without one.
struct ThreadExit {
    DWORD id = 0;
    ~ThreadExit()
    {
        if (id != 0) {
            Threads& t = ThreadTokens();
            std::lock_guard guard(t.lock);
            t.tokens.erase(id);
        }
    }
};

} // namespace

kernel::GenericMapping const& Token::Mapping() const { return kTokenMapping; }

std::vector<Privilege> Token::Privileges() const
{
    std::lock_guard guard(m_lock);
    return m_privileges;
}

void Token::SetPrivileges(std::vector<Privilege> privileges)
{
    std::lock_guard guard(m_lock);
    m_privileges = std::move(privileges);
}

std::shared_ptr<Token> Token::Copy(TOKEN_TYPE newType, SECURITY_IMPERSONATION_LEVEL newLevel) const
{
    auto copy = std::make_shared<Token>();
    copy->user = user;
    copy->groups = groups;
    copy->primaryGroup = primaryGroup;
    copy->owner = owner;
    copy->type = newType;
    copy->level = newType == TokenImpersonation ? newLevel : SecurityImpersonation;
    copy->id = NewLuid();
    copy->session = session;
    copy->elevated = elevated;
    copy->SetPrivileges(Privileges());
    return copy;
}

LUID NewLuid()
{
    // Windows' own ids stay below 0x3E8 and a little above; ours start higher.
    static std::atomic<std::uint64_t> next{0x10000};
    std::uint64_t const value = next.fetch_add(1);
    return LUID{static_cast<DWORD>(value), static_cast<LONG>(value >> 32)};
}

std::vector<Privilege> UserPrivileges()
{
    return {{kShutdown, 0}, {kChangeNotify, kOnByDefault}, {kUndock, 0}, {kIncreaseWorkingSet, 0}, {kTimeZone, 0}};
}

std::shared_ptr<Token> ProcessToken()
{
    ProcessState& state = Process();
    std::lock_guard guard(state.lock);
    std::uint64_t const generation = MachineRootGeneration();
    if (!state.token || state.generation != generation) {
        MachineRoot(); // the SIDs below belong to the root as it is now
        state.token = MakeProcessToken();
        state.generation = MachineRootGeneration();
    }
    return state.token;
}

std::shared_ptr<Token> ThreadToken(DWORD threadId)
{
    Threads& t = ThreadTokens();
    std::lock_guard guard(t.lock);
    auto const it = t.tokens.find(threadId);
    return it == t.tokens.end() ? nullptr : it->second;
}

void SetThreadToken(DWORD threadId, std::shared_ptr<Token> token)
{
    if (threadId == GetCurrentThreadId()) {
        thread_local ThreadExit exit;
        exit.id = threadId;
    }
    Threads& t = ThreadTokens();
    std::shared_ptr<Token> previous;
    std::lock_guard guard(t.lock);
    if (token) {
        std::shared_ptr<Token>& slot = t.tokens[threadId];
        previous = std::move(slot);
        slot = std::move(token);
    } else if (auto const it = t.tokens.find(threadId); it != t.tokens.end()) {
        previous = std::move(it->second);
        t.tokens.erase(it);
    }
}

std::shared_ptr<Token> EffectiveToken()
{
    std::shared_ptr<Token> token = ThreadToken(GetCurrentThreadId());
    return token ? token : ProcessToken();
}

std::shared_ptr<Token> FromHandle(HANDLE handle, DWORD access)
{
    return kernel::ReferenceHandleAs<Token>(handle, access);
}

HANDLE NewHandle(std::shared_ptr<Token> token, DWORD access, bool inherit)
{
    DWORD const mapped = kernel::MapAccess(*token, access);
    return kernel::InsertHandle(std::move(token), mapped, inherit);
}

} // namespace platform::token
