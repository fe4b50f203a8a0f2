/*
 * Checks how handles behave inside one process: which values are refused and with which error,
 * what closing and duplicating do, and which access rights and flags a handle carries. Several
 * tests act through one handle and watch the effect through another, which tells the handle apart
 * from the object behind it. A HandleGuard closes what a test keeps to its end; a handle that the
 * test itself closes stays raw, since a guard would close the same value a second time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handle_guard.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/process_memory.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/wait.h"
#include "platform/waitable_timer.h"

namespace {

HANDLE Bogus(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

TEST(ProcessMemory, ReadsOfTheOwnProcessReportUnreadableMemoryInsteadOfFaulting)
{
    char const source[] = "abcdef";
    char copy[8] = {};
    // Starts at a count that no call here reports, so a call that leaves it unwritten shows up.
    std::size_t read = 99;
    // Seven bytes are the six letters and their terminator.
    EXPECT_TRUE(ReadProcessMemory(GetCurrentProcess(), source, copy, 7, &read));
    EXPECT_EQ(7u, read);
    EXPECT_STREQ("abcdef", copy);
    // Address 16 lies in the lowest page, which is not mapped. The call has to report that by its
    // result, and to bring the count from 7 back to 0.
    EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void const*>(16), copy, 4, &read));
    EXPECT_EQ(998u, GetLastError());
    EXPECT_EQ(0u, read);
    EXPECT_FALSE(ReadProcessMemory(Bogus(0x40), source, copy, 4, &read));
    EXPECT_EQ(6u, GetLastError());
    EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), source, nullptr, 4, &read));
    EXPECT_EQ(87u, GetLastError());
}

TEST(Handles, InvalidHandlesFailWithErrorInvalidHandle)
{
    // Nothing may create a handle between this close and the end of the loop: a freed value is
    // handed out again, and closed would then name a live object.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Null, a closed handle, one past the table, and one not a multiple of 4.
    std::vector<HANDLE> const invalid{nullptr, closed, Bogus(0x7ffffff0), Bogus(6)};
    struct Call {
        char const* name;
        // Gives true when the call failed by its own convention, FALSE for some and WAIT_FAILED
        // for the wait, so that one loop can check them all.
        std::function<bool(HANDLE)> fails;
    };
    LONG previous = 0;
    DWORD code = 0;
    LARGE_INTEGER due{};
    std::vector<Call> const calls{
        {"CloseHandle", [](HANDLE h) { return !CloseHandle(h); }},
        {"SetEvent", [](HANDLE h) { return !SetEvent(h); }},
        {"ResetEvent", [](HANDLE h) { return !ResetEvent(h); }},
        {"ReleaseMutex", [](HANDLE h) { return !ReleaseMutex(h); }},
        {"ReleaseSemaphore", [&](HANDLE h) { return !ReleaseSemaphore(h, 1, &previous); }},
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
        {"GetExitCodeThread", [&](HANDLE h) { return !GetExitCodeThread(h, &code); }},
        {"SetWaitableTimer", [&](HANDLE h) { return !SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE); }},
        {"DuplicateHandle",
         [](HANDLE h) {
             HANDLE out = nullptr;
             return !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
         }},
    };
    for (auto const& call : calls) {
        for (HANDLE h : invalid) {
            // Nine calls with four handles each make 36 checks. Without this reset, the error left
            // by one check would satisfy the next.
            SetLastError(0);
            EXPECT_TRUE(call.fails(h)) << call.name << " " << h;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << call.name << " " << h;
        }
    }
}

TEST(Handles, HandleOfAnotherKindIsInvalidForTheCall)
{
    HandleGuard mutex(CreateMutexW(nullptr, FALSE, nullptr));
    HandleGuard event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Both handles are live, so the refusals below can only come from the kind of the object.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, ValuesAreMultiplesOfFourAndReused)
{
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 4, 0u);
    ASSERT_TRUE(CloseHandle(a));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Gets the value freed above, which holds only as long as nothing else creates a handle in
    // between.
    HandleGuard b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(b.get(), a);
}

TEST(Handles, DuplicateNamesTheSameObjectAndOutlivesTheOriginal)
{
    HANDLE original = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    HandleGuard guard(copy);
    EXPECT_NE(copy, original);
    // Set through the original and read through the copy after the original is closed; the manual
    // reset keeps the state until then.
    ASSERT_TRUE(SetEvent(original));
    ASSERT_TRUE(CloseHandle(original));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
}

TEST(Handles, DuplicateCloseSourceClosesTheSource)
{
    // Created set, so the wait on the copy succeeds without a SetEvent.
    HANDLE original = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE copy = nullptr;
    // The call closes the source itself, so original needs no CloseHandle. The TRUE asks for an
    // inheritable copy, which the flags read at the end confirm.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    HandleGuard guard(copy);
    EXPECT_EQ(WaitForSingleObject(original, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(copy, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
}

TEST(Handles, DuplicateWithLesserAccessIsEnforced)
{
    HandleGuard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE waitOnly = nullptr;
    // With options of 0 the access argument counts; DUPLICATE_SAME_ACCESS would make the call
    // ignore it.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &waitOnly, SYNCHRONIZE, FALSE, 0));
    HandleGuard g1(waitOnly);
    HANDLE setOnly = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &setOnly, EVENT_MODIFY_STATE, FALSE, 0));
    HandleGuard g2(setOnly);

    SetLastError(0);
    EXPECT_FALSE(SetEvent(waitOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(SetEvent(setOnly));
    EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);

    HANDLE generic = nullptr;
    // A generic right is mapped to rights of the object's kind, and for an event GENERIC_EXECUTE
    // includes SYNCHRONIZE. The event is still set from above, so the wait ends at once.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &generic, GENERIC_EXECUTE, FALSE, 0));
    HandleGuard g3(generic);
    EXPECT_EQ(WaitForSingleObject(generic, 0), WAIT_OBJECT_0);
}

TEST(Handles, PseudoHandlesResolveToTheCaller)
{
    // All bits set is -1, for the process; all but the lowest is -2, for the thread.
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(~std::uintptr_t{0}));
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(~std::uintptr_t{1}));
    // Closing a pseudo handle succeeds and changes nothing: both are used again below.
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    // The process is not signalled while it runs.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);

    HANDLE real = nullptr;
    // Turns the pseudo handle, which means whichever thread uses it, into a real one that keeps
    // naming this thread.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    HandleGuard guard(real);
    EXPECT_NE(real, GetCurrentThread());
    EXPECT_EQ(GetThreadId(real), GetCurrentThreadId());
}

TEST(Handles, DuplicateIntoAnotherProcessIsRefused)
{
    HandleGuard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE out = nullptr;
    SetLastError(0);
    // The target given is an event handle rather than the current process, and the expected answer
    // is ERROR_NOT_SUPPORTED, not ERROR_INVALID_HANDLE.
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, event, &out, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Handles, ProtectFromCloseRefusesClose)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The second argument selects the bits to change and the third gives their new values, so the
    // 0 further down clears the flag. Until then the handle cannot be closed.
    ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Handles, InheritFlagFromSecurityAttributesIsRecorded)
{
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleGuard inherited(CreateEventW(&sa, TRUE, FALSE, nullptr));
    HandleGuard plain(CreateMutexW(nullptr, FALSE, nullptr));
    // Neither expected result is 99, so an unwritten value would fail the check.
    DWORD flags = 99;
    ASSERT_TRUE(GetHandleInformation(inherited, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
    ASSERT_TRUE(GetHandleInformation(plain, &flags));
    EXPECT_EQ(flags, 0u);
}

} // namespace
