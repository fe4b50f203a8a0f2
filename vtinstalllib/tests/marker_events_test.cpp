#include "vtinstalllib/marker_events.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/native_objects.h"
#include "platform/registry.h"
#include "platform/security_descriptor.h"
#include "platform/sid_string.h"
#include "platform/local_memory.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "test_support.h"

extern char** environ;

using namespace vtinst_test;

namespace {

std::wstring SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"<bad>";
    std::wstring const result(text);
    LocalFree(text);
    return result;
}

struct Entry {
    std::wstring sid;
    DWORD mask;
    BYTE flags;
};

std::vector<Entry> Entries(std::vector<unsigned char>& descriptor)
{
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    std::vector<Entry> entries;
    if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted) || !present || !dacl)
        return entries;
    EXPECT_EQ(dacl->AclRevision, 2);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        EXPECT_TRUE(GetAce(dacl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        entries.push_back({SidText(&ace->SidStart), ace->Mask, ace->Header.AceFlags});
    }
    return entries;
}

// The child jobs: the uninstall marker, made by a process that then ends;
// the number of entries of the event descriptor as the exit code.
[[maybe_unused]] int const s_child = [] {
    char const* job = std::getenv("VTINST_CHILD");
    if (!job)
        return 0;
    if (std::strcmp(job, "uninstall") == 0) {
        CUinistallEvent const marker(true);
        _exit(marker.Handle() && marker.Handle() != INVALID_HANDLE_VALUE ? 0 : 1);
    }
    if (std::strcmp(job, "descriptor") == 0) {
        std::vector<unsigned char> descriptor = BuildEventSecurityDescriptor();
        _exit(static_cast<int>(Entries(descriptor).size()));
    }
    _exit(100);
}();

int RunChild(char const* job)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string("VTINST_CHILD=") + job);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool NativeExists(wchar_t const* path, bool* signalled = nullptr)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, 0, nullptr, nullptr};
    HANDLE event = nullptr;
    if (ZwOpenEvent(&event, SYNCHRONIZE, &attributes) != STATUS_SUCCESS)
        return false;
    if (signalled)
        *signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return true;
}

class MarkerEvents : public WorkFolder {};

TEST_F(MarkerEvents, TheEventDescriptorBelongsToAdministrators)
{
    std::vector<unsigned char> descriptor = BuildEventSecurityDescriptor();
    ASSERT_FALSE(descriptor.empty());
    EXPECT_EQ(GetSecurityDescriptorLength(descriptor.data()), descriptor.size());
    WORD control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
    EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PRESENT) << "nothing defaulted";
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted));
    EXPECT_EQ(SidText(owner), L"S-1-5-32-544");
    ASSERT_TRUE(GetSecurityDescriptorGroup(descriptor.data(), &group, &defaulted));
    EXPECT_EQ(SidText(group), L"S-1-5-32-544");

    std::vector<Entry> const entries = Entries(descriptor);
    std::vector<std::pair<std::wstring, DWORD>> expected = {
        {L"S-1-1-0", 0x100001},      {L"S-1-5-18", 0x1F0003}, {L"S-1-5-32-544", 0x1F0003},
        {L"S-1-16-4096", 0x100001}, {L"S-1-15-2-1", 0x100001},
    };
    ASSERT_EQ(entries.size(), expected.size()) << "a fresh machine reports 10.0";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].sid, expected[i].first) << i;
        EXPECT_EQ(entries[i].mask, expected[i].second) << i;
        EXPECT_EQ(entries[i].flags, 0) << "no inheritance";
    }

    // An older system (asked once per process, so in a process of its own).
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Version", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    DWORD const major = 5;
    DWORD const minor = 2;
    RegSetValueExW(key, L"MajorVersion", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&major), 4);
    RegSetValueExW(key, L"MinorVersion", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&minor), 4);
    RegCloseKey(key);
    EXPECT_EQ(RunChild("descriptor"), 3) << "5.2 has the first three entries only";
}

TEST_F(MarkerEvents, BuildSecurityDescriptorLaysOutTheBytes)
{
    std::vector<unsigned char> const world = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::vector<unsigned char> descriptor = BuildSecurityDescriptor({world}, {0x12345678});
    std::vector<unsigned char> const expected = {
        1, 0, 0x04, 0x80,                      // revision, control: DACL present, self-relative
        0x30, 0, 0, 0, 0x40, 0, 0, 0,          // owner at 48, group at 64
        0, 0, 0, 0, 0x14, 0, 0, 0,             // no SACL, DACL at 20
        2, 0, 28, 0, 1, 0, 0, 0,               // ACL: revision 2, 28 bytes, one entry
        0, 0, 20, 0, 0x78, 0x56, 0x34, 0x12,   // allow, no flags, 20 bytes, mask
        1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,    // S-1-1-0
        1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0, // S-1-5-32-544
        1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,
    };
    EXPECT_EQ(descriptor, expected);
    EXPECT_TRUE(BuildSecurityDescriptor({world}, {}).empty()) << "a mask for every SID";
    EXPECT_TRUE(BuildSecurityDescriptor({{1, 9}}, {1}).empty()) << "a malformed SID";
}

TEST_F(MarkerEvents, TheSetupMarkerLivesWithItsHolder)
{
    {
        CSetupIsRunningEvent const quiet(false);
        ASSERT_NE(quiet.RootEvent(), nullptr);
        bool signalled = true;
        EXPECT_TRUE(NativeExists(L"\\VtSetupIsRunning_Event", &signalled));
        EXPECT_FALSE(signalled);
        EXPECT_EQ(quiet.GlobalEvent(), nullptr);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\VtSetupIsRunning_Event"), nullptr)
            << "the root of the object namespace is apart from the Win32 names";

        CSetupIsRunningEvent set(true);
        ASSERT_NE(set.RootEvent(), nullptr) << "a second holder opens the same event";
        EXPECT_TRUE(NativeExists(L"\\VtSetupIsRunning_Event", &signalled));
        EXPECT_TRUE(signalled);
        ASSERT_NE(set.GlobalEvent(), nullptr);
        HANDLE const global = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"Global\\VtSetupIsRunning_Event");
        ASSERT_NE(global, nullptr);
        EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_OBJECT_0) << "manual reset";
        CloseHandle(global);
        ResetEvent(set.RootEvent());
        set.Set();
        EXPECT_TRUE(NativeExists(L"\\VtSetupIsRunning_Event", &signalled));
        EXPECT_FALSE(signalled) << "set once only";
    }
    EXPECT_FALSE(NativeExists(L"\\VtSetupIsRunning_Event")) << "gone with its holders";
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\VtSetupIsRunning_Event"), nullptr);
}

TEST_F(MarkerEvents, TheUninstallMarkerOutlivesItsProcessUntilTheRestart)
{
    ASSERT_EQ(RunChild("uninstall"), 0);
    bool signalled = true;
    EXPECT_TRUE(NativeExists(L"\\BaseNamedObjects\\VtUninstallIsRunning_Event", &signalled))
        << "seen after its process ended";
    EXPECT_FALSE(signalled);
    HANDLE const win32 = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\VtUninstallIsRunning_Event");
    EXPECT_NE(win32, nullptr) << "the Win32 name of the same event";
    CloseHandle(win32);

    std::string const output = Reboot();
    EXPECT_NE(output.find("dropped 1 permanent objects"), std::string::npos) << output;
    EXPECT_FALSE(NativeExists(L"\\BaseNamedObjects\\VtUninstallIsRunning_Event")) << "gone after the restart";

    {
        CUinistallEvent const none(false);
        EXPECT_EQ(none.Handle(), INVALID_HANDLE_VALUE) << "a holder that is not permanent makes nothing";
    }
    EXPECT_EQ(CreateNamedEvent(L"\\No\\Such\\Directory", true), nullptr);
    HANDLE const temporary = CreateNamedEvent(L"\\BaseNamedObjects\\Velix.Temporary", true);
    ASSERT_NE(temporary, nullptr);
    CloseHandle(temporary);
    EXPECT_FALSE(NativeExists(L"\\BaseNamedObjects\\Velix.Temporary")) << "a temporary event goes with its handle";
}

} // namespace
