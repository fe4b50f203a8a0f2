/*
 * Checks that an event made with OBJ_PERMANENT keeps its name and state with no handle open, while
 * one made without it goes with its last handle. Each case creates a signaled event, closes it and
 * tries to open it again. DropPermanentObjects then plays the restart, so it has to run after the
 * cases.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_objects.h"
#include "platform/native_objects.h"
#include "platform/scoped_machine_root.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

OBJECT_ATTRIBUTES Attributes(UNICODE_STRING& name, wchar_t const* text, ULONG flags)
{
    RtlInitUnicodeString(&name, text);
    return OBJECT_ATTRIBUTES{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, flags, nullptr, nullptr};
}

TEST(PermanentEvents, OutliveTheirLastHandleUntilTheMachineRestarts)
{
    platform::ScopedMachineRoot root;
    struct Case {
        wchar_t const* native;
        ULONG flags;
        bool stays;
    } const cases[] = {
        {L"\\BaseNamedObjects\\Velix.Permanent", OBJ_OPENIF | OBJ_PERMANENT, true},
        {L"\\Velix.RootPermanent", OBJ_PERMANENT, true},
        {L"\\BaseNamedObjects\\Velix.Temporary", OBJ_OPENIF, false},
    };
    for (auto const& c : cases) {
        UNICODE_STRING name;
        OBJECT_ATTRIBUTES attributes = Attributes(name, c.native, c.flags);
        HANDLE event = nullptr;
        // Created signaled, so the wait further down can tell a kept event from one made afresh
        // without a signal. OBJ_OPENIF gives plain STATUS_SUCCESS here because the name is new.
        ASSERT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, &attributes, NotificationEvent, TRUE), STATUS_SUCCESS);
        ASSERT_TRUE(CloseHandle(event));
        // Flags 0 for the second open: whether the event stayed depends only on the flags it was
        // created with.
        attributes = Attributes(name, c.native, 0);
        NTSTATUS const status = ZwOpenEvent(&event, SYNCHRONIZE, &attributes);
        if (!c.stays) {
            EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << "kept without handles";
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "with its state";
        CloseHandle(event);
    }
    HANDLE win32 = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\Velix.Permanent");
    EXPECT_NE(win32, nullptr) << "the named-object directory holds the Win32 names";
    CloseHandle(win32);

    // Two of the three cases are permanent, and the temporary one went with its handle, hence 2.
    // The repeated call at the end finds nothing left and gives 0.
    EXPECT_EQ(platform::kernel::DropPermanentObjects(), 2u);
    for (wchar_t const* native : {L"\\BaseNamedObjects\\Velix.Permanent", L"\\Velix.RootPermanent"}) {
        UNICODE_STRING name;
        OBJECT_ATTRIBUTES attributes = Attributes(name, native, 0);
        HANDLE event = nullptr;
        EXPECT_EQ(ZwOpenEvent(&event, SYNCHRONIZE, &attributes), STATUS_OBJECT_NAME_NOT_FOUND) << "gone at restart";
    }
    EXPECT_EQ(platform::kernel::DropPermanentObjects(), 0u);
}

} // namespace
