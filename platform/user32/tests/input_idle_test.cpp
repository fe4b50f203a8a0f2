/*
 * Checks that WaitForInputIdle fails even with an INFINITE timeout, and that the last error tells
 * a process without windows apart from a handle that is not a process at all.
 */
#include "platform/input_idle.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

TEST(InputIdle, NoProcessHereHasWindowsToBeIdleIn)
{
    EXPECT_EQ(WaitForInputIdle(GetCurrentProcess(), INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_GUI_PROCESS);

    HANDLE const event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForInputIdle(event, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "not a process";
    CloseHandle(event);
}

} // namespace
