/*
 * Follows one event name through the native calls, from missing to created, reopened and closed,
 * so later steps rely on handles that earlier ones leave open. In between it makes a Win32 event
 * of the same text and reaches that one through its directory path. The rest covers a path with no
 * directory behind it and a null attribute block.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/native_objects.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

using OpenEventFunction = NTSTATUS (*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);

// The block stores only the address of name, and name refers to text without copying it, so both
// must outlive the calls that take the block.
OBJECT_ATTRIBUTES Named(UNICODE_STRING& name, wchar_t const* text, ULONG flags = 0)
{
    RtlInitUnicodeString(&name, text);
    return OBJECT_ATTRIBUTES{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, flags, nullptr, nullptr};
}

// The root of the object namespace is apart from the Win32 names, which the
// named-object directory holds. (Each attribute block points at the one name
// it was last made with.)
TEST(NativeEvents, RootNamesAndTheNamedObjectDirectory)
{
    platform::ScopedMachineRoot root;
    // Looked up by its export name instead of called directly, so the registration in ntdll.dll is
    // exercised too.
    auto const open = reinterpret_cast<OpenEventFunction>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "ZwOpenEvent"));
    ASSERT_NE(open, nullptr);

    UNICODE_STRING name{};
    OBJECT_ATTRIBUTES attributes = Named(name, L"\\VtSetupIsRunning_Event");
    HANDLE event = nullptr;
    EXPECT_EQ(open(&event, SYNCHRONIZE, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(event, nullptr);

    HANDLE created = nullptr;
    ASSERT_EQ(ZwCreateEvent(&created, EVENT_ALL_ACCESS, &attributes, NotificationEvent, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, &attributes, NotificationEvent, 0),
              STATUS_OBJECT_NAME_COLLISION);
    // This sets name to the same text again, so attributes still names the same event. The initial
    // state 1 has no effect on an event that exists: the wait below still times out.
    OBJECT_ATTRIBUTES openIf = Named(name, L"\\VtSetupIsRunning_Event", OBJ_OPENIF);
    ASSERT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, &openIf, NotificationEvent, 1), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);

    ASSERT_EQ(open(&event, SYNCHRONIZE, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(created));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);

    // The Win32 name of the same text is another object, and Win32 calls
    // cannot reach the root.
    HANDLE const global = CreateEventW(nullptr, TRUE, TRUE, L"Global\\VtSetupIsRunning_Event");
    ASSERT_NE(global, nullptr);
    // 0 and not ERROR_ALREADY_EXISTS: a new event was made although the root event of that text is
    // still open.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"\\VtSetupIsRunning_Event"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    OBJECT_ATTRIBUTES directory = Named(name, L"\\BaseNamedObjects\\Global\\VtSetupIsRunning_Event");
    ASSERT_EQ(open(&event, SYNCHRONIZE, &directory), STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);

    OBJECT_ATTRIBUTES deeper = Named(name, L"\\Sessions\\1\\x");
    EXPECT_EQ(open(&event, SYNCHRONIZE, &deeper), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(open(&event, SYNCHRONIZE, nullptr), STATUS_INVALID_PARAMETER);
    CloseHandle(global);
    CloseHandle(created);
    // name last held the deeper path, so the block is made again before checking that closing the
    // handles removed the event.
    attributes = Named(name, L"\\VtSetupIsRunning_Event");
    EXPECT_EQ(open(&event, SYNCHRONIZE, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
