#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/com_call_context.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/scoped_identity.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "platform/threads.h"
#include "platform/user_name.h"

namespace {

// The information of a class, asked for the way callers do: size first.
std::vector<BYTE> Information(HANDLE token, TOKEN_INFORMATION_CLASS kind)
{
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(token, kind, nullptr, 0, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(length);
    EXPECT_TRUE(GetTokenInformation(token, kind, buffer.data(), length, &length));
    return buffer;
}

std::string SidText(PSID sid)
{
    std::wstring const text = platform::SidToString(sid);
    return std::string(text.begin(), text.end());
}

std::string UserSidText(HANDLE token)
{
    std::vector<BYTE> const info = Information(token, TokenUser);
    auto const* user = reinterpret_cast<TOKEN_USER const*>(info.data());
    EXPECT_GE(static_cast<BYTE const*>(user->User.Sid), info.data()) << "the SID lies in the same buffer";
    EXPECT_LT(static_cast<BYTE const*>(user->User.Sid), info.data() + info.size());
    return SidText(user->User.Sid);
}

std::string ThreadUserSid()
{
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
        return "error " + std::to_string(GetLastError());
    }
    std::string const text = UserSidText(token);
    CloseHandle(token);
    return text;
}

std::wstring UserName()
{
    wchar_t name[257];
    DWORD size = 257;
    return GetUserNameW(name, &size) ? std::wstring(name) : L"error " + std::to_wstring(GetLastError());
}

std::wstring HostUserName()
{
    passwd const* entry = ::getpwuid(::geteuid());
    return entry ? std::wstring(entry->pw_name, entry->pw_name + std::strlen(entry->pw_name)) : L"?";
}

TEST(Tokens, TheProcessTokenIsTheHostAccount)
{
    platform::ScopedMachineRoot root;
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    ASSERT_NE(process, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
    std::vector<BYTE> const expected = platform::UserSid(::geteuid());
    EXPECT_EQ(UserSidText(token), SidText(const_cast<BYTE*>(expected.data())));

    std::vector<BYTE> const groups = Information(token, TokenGroups);
    auto const* list = reinterpret_cast<TOKEN_GROUPS const*>(groups.data());
    std::vector<std::string> names;
    for (DWORD k = 0; k < list->GroupCount; ++k) {
        names.push_back(SidText(list->Groups[k].Sid));
        EXPECT_NE(list->Groups[k].Attributes & SE_GROUP_ENABLED, 0u);
    }
    std::vector<BYTE> const group = platform::GroupSid(::getegid());
    EXPECT_EQ(names.front(), SidText(const_cast<BYTE*>(group.data())));
    EXPECT_NE(std::find(names.begin(), names.end(), "S-1-1-0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "S-1-5-11"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "S-1-5-32-544") != names.end(), ::geteuid() == 0);

    std::vector<BYTE> const type = Information(token, TokenType);
    EXPECT_EQ(*reinterpret_cast<DWORD const*>(type.data()), static_cast<DWORD>(TokenPrimary));
    DWORD level = 0;
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(UserName(), HostUserName());

    HANDLE weak = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &weak));
    EXPECT_FALSE(GetTokenInformation(weak, TokenUser, nullptr, 0, &length));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(weak);
    CloseHandle(token);
    CloseHandle(process);
}

TEST(Tokens, PrivilegesAreLookedUpAndAdjusted)
{
    LUID shutdown{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"seshutdownprivilege", &shutdown));
    EXPECT_EQ(shutdown.LowPart, 19u);
    wchar_t name[64];
    DWORD size = 64;
    ASSERT_TRUE(LookupPrivilegeNameW(nullptr, &shutdown, name, &size));
    EXPECT_EQ(std::wstring(name), SE_SHUTDOWN_NAME);
    LUID unknown{};
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeMadeUpPrivilege", &unknown));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_FALSE(LookupPrivilegeValueW(L"\\\\elsewhere", SE_SHUTDOWN_NAME, &unknown));
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

    // Work on a copy so the process token stays as it is.
    HANDLE processToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &processToken));
    HANDLE token = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(processToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token));
    CloseHandle(processToken);

    TOKEN_PRIVILEGES change{1, {{shutdown, SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous{};
    DWORD previousLength = 0;
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, sizeof previous, &previous, &previousLength));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, sizeof previous, &previous, &previousLength));
    EXPECT_EQ(previous.PrivilegeCount, 0u) << "nothing changed the second time";

    auto const enabled = [&](LUID luid) {
        std::vector<BYTE> const info = Information(token, TokenPrivileges);
        auto const* list = reinterpret_cast<TOKEN_PRIVILEGES const*>(info.data());
        for (DWORD k = 0; k < list->PrivilegeCount; ++k) {
            LUID_AND_ATTRIBUTES entry;
            std::memcpy(&entry, info.data() + 4 + k * sizeof entry, sizeof entry);
            if (entry.Luid.LowPart == luid.LowPart) {
                return (entry.Attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
            }
        }
        return -1; // not held
    };
    EXPECT_EQ(enabled(shutdown), 1);

    LUID tcb{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &tcb));
    TOKEN_PRIVILEGES tcbChange{1, {{tcb, SE_PRIVILEGE_ENABLED}}};
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tcbChange, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_EQ(enabled(tcb), -1);

    EXPECT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(enabled(shutdown), 0);
    TOKEN_PRIVILEGES removal{1, {{shutdown, SE_PRIVILEGE_REMOVED}}};
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &removal, 0, nullptr, nullptr));
    EXPECT_EQ(enabled(shutdown), -1);
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED) << "removed for good";

    // The copy's changes never reached the process token.
    EXPECT_FALSE(platform::PrivilegeEnabled(shutdown));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EXPECT_FALSE(platform::PrivilegeEnabled(shutdown));
    RevertToSelf();
    CloseHandle(token);
}

TEST(Tokens, ThreadsImpersonateAndRevert)
{
    platform::ScopedMachineRoot root;
    EXPECT_EQ(ThreadUserSid(), "error " + std::to_string(ERROR_NO_TOKEN));

    std::vector<BYTE> const system = platform::SidFromString(L"S-1-5-18");
    HANDLE const client = platform::CreateAccountToken(const_cast<BYTE*>(system.data()));
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(SetThreadToken(nullptr, client)) << "a primary token cannot be set on a thread";
    EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);

    ASSERT_TRUE(ImpersonateLoggedOnUser(client));
    EXPECT_EQ(ThreadUserSid(), "S-1-5-18");
    EXPECT_EQ(UserName(), L"SYSTEM");
    HANDLE mine = nullptr;
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &mine));
    std::vector<BYTE> const type = Information(mine, TokenType);
    EXPECT_EQ(*reinterpret_cast<DWORD const*>(type.data()), static_cast<DWORD>(TokenImpersonation));
    std::vector<BYTE> const level = Information(mine, TokenImpersonationLevel);
    EXPECT_EQ(*reinterpret_cast<DWORD const*>(level.data()), static_cast<DWORD>(SecurityImpersonation));
    CloseHandle(mine);

    // Another thread has a token of its own (none); it can read ours by handle.
    DWORD const self = GetCurrentThreadId();
    std::string seenThere;
    std::string seenHere;
    std::thread([&] {
        seenThere = ThreadUserSid();
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, self);
        HANDLE token = nullptr;
        if (thread != nullptr && OpenThreadToken(thread, TOKEN_QUERY, FALSE, &token)) {
            seenHere = UserSidText(token);
            CloseHandle(token);
        }
        if (thread != nullptr) {
            CloseHandle(thread);
        }
    }).join();
    EXPECT_EQ(seenThere, "error " + std::to_string(ERROR_NO_TOKEN));
    EXPECT_EQ(seenHere, "S-1-5-18");

    EXPECT_TRUE(RevertToSelf());
    EXPECT_EQ(ThreadUserSid(), "error " + std::to_string(ERROR_NO_TOKEN));
    EXPECT_EQ(UserName(), HostUserName());

    HANDLE impersonation = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(client, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification, TokenImpersonation,
                                 &impersonation));
    HANDLE higher = nullptr;
    EXPECT_FALSE(DuplicateTokenEx(impersonation, TOKEN_ALL_ACCESS, nullptr, SecurityDelegation, TokenImpersonation,
                                  &higher));
    EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
    EXPECT_TRUE(SetThreadToken(nullptr, impersonation));
    EXPECT_EQ(ThreadUserSid(), "S-1-5-18");
    EXPECT_TRUE(SetThreadToken(nullptr, nullptr));
    EXPECT_EQ(ThreadUserSid(), "error " + std::to_string(ERROR_NO_TOKEN));
    EXPECT_TRUE(ImpersonateSelf(SecurityImpersonation));
    std::vector<BYTE> processUser = platform::UserSid(::geteuid());
    EXPECT_EQ(ThreadUserSid(), SidText(processUser.data()));
    RevertToSelf();
    CloseHandle(impersonation);
    CloseHandle(client);
}

TEST(Tokens, AServiceIdentityScopeActsAsTheProcessOnlyForAThreadThatActsForNoOne)
{
    platform::ScopedMachineRoot root;
    std::string const process = SidText(platform::UserSid(::geteuid()).data());
    std::string const none = "error " + std::to_string(ERROR_NO_TOKEN);
    {
        platform::ScopedServiceIdentity const self;
        EXPECT_EQ(ThreadUserSid(), process);
        {
            // Nested: the inner scope must not revert the outer one's identity.
            platform::ScopedServiceIdentity const inner;
            EXPECT_EQ(ThreadUserSid(), process);
        }
        EXPECT_EQ(ThreadUserSid(), process);
    }
    EXPECT_EQ(ThreadUserSid(), none);

    // A thread that acts for a client keeps the client, inside and after.
    std::vector<BYTE> const system = platform::SidFromString(L"S-1-5-18");
    HANDLE const client = platform::CreateAccountToken(const_cast<BYTE*>(system.data()));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(client));
    {
        platform::ScopedServiceIdentity const self;
        EXPECT_EQ(ThreadUserSid(), "S-1-5-18");
    }
    EXPECT_EQ(ThreadUserSid(), "S-1-5-18");
    RevertToSelf();

    // The identity is the thread's own: another thread acts for no one.
    platform::ScopedServiceIdentity const self;
    std::string other;
    std::thread([&] { other = ThreadUserSid(); }).join();
    EXPECT_EQ(other, none);
    CloseHandle(client);
}

TEST(ComCallContext, ImpersonationOnlyInsideACall)
{
    platform::ScopedMachineRoot root;
    EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
    EXPECT_EQ(CoRevertToSelf(), RPC_E_CALL_COMPLETE);

    std::vector<BYTE> const system = platform::SidFromString(L"S-1-5-18");
    std::vector<BYTE> const service = platform::SidFromString(L"S-1-5-20");
    HANDLE const client = platform::CreateAccountToken(const_cast<BYTE*>(system.data()));
    HANDLE const other = platform::CreateAccountToken(const_cast<BYTE*>(service.data()));
    {
        platform::ComCallScope call(client);
        EXPECT_EQ(ThreadUserSid(), "error " + std::to_string(ERROR_NO_TOKEN)) << "not until asked";
        EXPECT_EQ(CoImpersonateClient(), S_OK);
        EXPECT_EQ(ThreadUserSid(), "S-1-5-18");
        EXPECT_EQ(CoRevertToSelf(), S_OK);
        EXPECT_EQ(ThreadUserSid(), "error " + std::to_string(ERROR_NO_TOKEN));
        EXPECT_EQ(CoImpersonateClient(), S_OK);
        {
            platform::ComCallScope nested(other);
            EXPECT_EQ(CoImpersonateClient(), S_OK);
            EXPECT_EQ(ThreadUserSid(), "S-1-5-20");
        }
        EXPECT_EQ(ThreadUserSid(), "S-1-5-18") << "the nested call gave back what it found";
        // Another thread serves no call.
        HRESULT elsewhere = S_OK;
        std::thread([&] { elsewhere = CoImpersonateClient(); }).join();
        EXPECT_EQ(elsewhere, RPC_E_CALL_COMPLETE);
    }
    EXPECT_EQ(ThreadUserSid(), "error " + std::to_string(ERROR_NO_TOKEN)) << "the end of the call reverts";
    EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
    CloseHandle(other);
    CloseHandle(client);
}

} // namespace
