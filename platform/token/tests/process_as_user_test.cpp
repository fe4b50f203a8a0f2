// Programs started as the user of a token: its session and user reach the
// child's environment, whatever the caller's own environment says.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/process_as_user.h"
#include "platform/scoped_machine_root.h"
#include "platform/user_environment.h"
#include "platform/wait.h"

namespace {

std::wstring TokenHostName()
{
    passwd const* entry = ::getpwuid(::getuid());
    std::string const name = entry ? entry->pw_name : "root";
    return std::wstring(name.begin(), name.end());
}

HANDLE PrimaryOfOurs()
{
    HANDLE process = nullptr;
    HANDLE primary = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
    EXPECT_TRUE(DuplicateTokenEx(process, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &primary));
    CloseHandle(process);
    return primary;
}

std::map<std::wstring, std::wstring> ReadBlock(void const* block)
{
    std::map<std::wstring, std::wstring> out;
    for (auto const* p = static_cast<wchar_t const*>(block); *p != L'\0';) {
        std::wstring entry(p);
        p += entry.size() + 1;
        std::size_t const at = entry.find(L'=', 1);
        out[entry.substr(0, at)] = entry.substr(at + 1);
    }
    return out;
}

class ProcessAsUser : public ::testing::Test {
protected:
    // Runs the shell line as the token's user; what it wrote to the file.
    std::string Run(HANDLE token, std::wstring const& script, void* block, DWORD flags)
    {
        std::wstring line = L"/bin/sh -c \"" + script + L" > '" + m_out + L"'\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.lpDesktop = const_cast<wchar_t*>(L"winsta0\\default");
        PROCESS_INFORMATION info{};
        if (!CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, flags, block, nullptr,
                                  &startup, &info)) {
            ADD_FAILURE() << "CreateProcessAsUserW: " << GetLastError();
            return {};
        }
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        std::ifstream in(std::string(m_out.begin(), m_out.end()));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    platform::ScopedMachineRoot m_root;
    std::wstring m_out = [] {
        std::string const path = platform::HostPathFromWindows(L"C:\\out.txt");
        return std::wstring(path.begin(), path.end());
    }();
};

TEST_F(ProcessAsUser, TheTokensSessionAndUserReachTheChild)
{
    // Our own environment says 7 by now; the token's session is 0 and wins.
    HANDLE const token = PrimaryOfOurs();
    SetEnvironmentVariableW(L"VELIX_SESSION_ID", L"7");
    SetEnvironmentVariableW(L"VELIX_USER", L"someone\\else");
    std::string const user =
        Run(token, L"printf '%s %s\\n' $VELIX_SESSION_ID $VELIX_USER", nullptr, CREATE_NEW_CONSOLE);
    SetEnvironmentVariableW(L"VELIX_SESSION_ID", nullptr);
    SetEnvironmentVariableW(L"VELIX_USER", nullptr);
    std::wstring const name = TokenHostName();
    EXPECT_EQ(user.substr(0, 2), "0 ");
    EXPECT_NE(user.find("\\" + std::string(name.begin(), name.end()) + "\n"), std::string::npos) << user;

    // A block of the caller's keeps its variables and still gets the token's.
    void* block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
    EXPECT_EQ(Run(token, L"printf '%s %s\\n' $USERPROFILE $VELIX_SESSION_ID", block, CREATE_UNICODE_ENVIRONMENT),
              "C:\\Users\\" + std::string(name.begin(), name.end()) + " 0\n");
    EXPECT_TRUE(DestroyEnvironmentBlock(block));
    CloseHandle(token);
}

TEST_F(ProcessAsUser, AnUnnamedUserGoesByItsSid)
{
    std::vector<BYTE> sid = platform::SidFromString(L"S-1-5-21-1-2-3-4321");
    HANDLE const token = platform::CreateAccountToken(sid.data());
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(Run(token, L"printf '%s\\n' $VELIX_USER", nullptr, 0), "S-1-5-21-1-2-3-4321\n");
    void* block = reinterpret_cast<void*>(1);
    EXPECT_FALSE(CreateEnvironmentBlock(&block, token, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    EXPECT_EQ(block, nullptr);
    CloseHandle(token);
}

TEST_F(ProcessAsUser, RefusedTokens)
{
    HANDLE process = nullptr;
    HANDLE impersonation = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
    ASSERT_TRUE(DuplicateTokenEx(process, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation,
                                 &impersonation));
    std::wstring line = L"/bin/true";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateProcessAsUserW(impersonation, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
    EXPECT_FALSE(CreateProcessAsUserW(nullptr, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(impersonation);
    CloseHandle(process);
}

TEST_F(ProcessAsUser, EnvironmentBlocks)
{
    HANDLE const token = PrimaryOfOurs();
    void* block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, TRUE));
    auto const entries = ReadBlock(block);
    std::wstring const name = TokenHostName();
    std::wstring const profile = L"C:\\Users\\" + name;
    EXPECT_EQ(entries.at(L"USERNAME"), name);
    EXPECT_EQ(entries.at(L"USERPROFILE"), profile);
    EXPECT_EQ(entries.at(L"HOMEPATH"), L"\\Users\\" + name);
    EXPECT_EQ(entries.at(L"TEMP"), profile + L"\\AppData\\Local\\Temp");
    EXPECT_EQ(entries.at(L"LOCALAPPDATA"), profile + L"\\AppData\\Local");
    EXPECT_TRUE(entries.count(L"VELIX_ROOT")) << "the machine root stays with the user's programs";
    EXPECT_TRUE(DestroyEnvironmentBlock(block));

    ASSERT_TRUE(CreateEnvironmentBlock(&block, nullptr, FALSE));
    EXPECT_EQ(ReadBlock(block).at(L"TEMP"), L"C:\\Windows\\Temp");
    EXPECT_TRUE(DestroyEnvironmentBlock(block));

    EXPECT_FALSE(CreateEnvironmentBlock(nullptr, token, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(token);
}

} // namespace
