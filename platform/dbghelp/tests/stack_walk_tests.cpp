#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbghelp_test_support.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/handles.h"
#include "platform/threads.h"

using namespace dbghelp_test;

namespace {

// The names of the frames a walk finds, innermost first. A return address is
// looked up one byte back, so that it names the call and not what follows.
std::vector<std::string> Walk(CONTEXT* context, std::size_t maxFrames = 64)
{
    std::vector<std::string> names;
    STACKFRAME64 frame{};
    if (context) {
        frame.AddrPC.Offset = context->Rip;
        frame.AddrStack.Offset = context->Rsp;
        frame.AddrFrame.Offset = context->Rbp;
    }
    while (names.size() < maxFrames &&
           StackWalk64(IMAGE_FILE_MACHINE_AMD64, kProcess, nullptr, &frame, context, nullptr, nullptr, nullptr, nullptr)) {
        DWORD64 const pc = frame.AddrPC.Offset;
        names.push_back(NameAt(names.empty() && context ? pc : pc - 1));
    }
    return names;
}

// Whether the names hold the wanted ones in this order, each right after the other.
bool InOrder(std::vector<std::string> const& names, std::vector<std::string> const& wanted)
{
    for (std::size_t i = 0; i + wanted.size() <= names.size(); ++i) {
        if (std::equal(wanted.begin(), wanted.end(), names.begin() + static_cast<std::ptrdiff_t>(i)))
            return true;
    }
    return false;
}

std::string Joined(std::vector<std::string> const& names)
{
    std::string text;
    for (auto const& n : names)
        text += n + "\n";
    return text;
}

} // namespace

namespace velix_test {

// Each level uses its callee's result after the call, so none is a tail call.
struct Nest {
    __attribute__((noinline)) static std::vector<std::string> Inner(bool withContext)
    {
        CONTEXT context{};
        if (withContext)
            RtlCaptureContext(&context);
        std::vector<std::string> names = Walk(withContext ? &context : nullptr);
        names.emplace_back();
        return names;
    }
    __attribute__((noinline)) static std::vector<std::string> Middle(bool withContext)
    {
        std::vector<std::string> names = Inner(withContext);
        names.emplace_back();
        return names;
    }
    __attribute__((noinline)) static std::vector<std::string> Outer(bool withContext)
    {
        std::vector<std::string> names = Middle(withContext);
        names.emplace_back();
        return names;
    }
};

std::vector<std::string> g_signalWalk;

__attribute__((noinline)) void OnSignal(int, siginfo_t*, void* ucontext)
{
    CONTEXT context{};
    platform::ContextFromSignal(ucontext, &context);
    g_signalWalk = Walk(&context);
}

__attribute__((noinline)) int Interrupted()
{
    ::raise(SIGUSR1);
    return static_cast<int>(g_signalWalk.size());
}

__attribute__((noinline)) int ThroughTheProbe(void* argument)
{
    auto& names = *static_cast<std::vector<std::string>*>(argument);
    names = Walk(nullptr);
    return static_cast<int>(names.size());
}

} // namespace velix_test

TEST(StackWalk, CallingThreadFromTheCaller)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    // The walk starts in the function that called StackWalk64.
    auto const names = velix_test::Nest::Outer(false);
    EXPECT_EQ(names.front(), "(anonymous namespace)::Walk") << Joined(names);
    EXPECT_TRUE(InOrder(names, {"(anonymous namespace)::Walk", "velix_test::Nest::Inner", "velix_test::Nest::Middle",
                                "velix_test::Nest::Outer"}))
        << Joined(names);
    EXPECT_EQ(names[names.size() - 4], "_start") << Joined(names);
}

TEST(StackWalk, FromACapturedContext)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    auto const names = velix_test::Nest::Outer(true);
    EXPECT_EQ(names.front(), "velix_test::Nest::Inner") << Joined(names);
    EXPECT_TRUE(InOrder(names, {"velix_test::Nest::Inner", "velix_test::Nest::Middle", "velix_test::Nest::Outer"}))
        << Joined(names);
    // The walk reaches the test runner and ends.
    EXPECT_TRUE(InOrder(names, {"StackWalk_FromACapturedContext_Test::TestBody"})) << Joined(names);
    EXPECT_LT(names.size(), 60u);
}

// g++ says ThreadSanitizer with __SANITIZE_THREAD__, clang with __has_feature.
#if defined(__SANITIZE_THREAD__)
#define VELIX_STACK_WALK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELIX_STACK_WALK_TEST_TSAN 1
#endif
#endif

TEST(StackWalk, FromASignalHandlersContext)
{
#ifdef VELIX_STACK_WALK_TEST_TSAN
    GTEST_SKIP() << "the walk allocates inside the handler, which ThreadSanitizer reports by design";
#endif
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_sigaction = &velix_test::OnSignal;
    action.sa_flags = SA_SIGINFO;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    velix_test::Interrupted();
    ::sigaction(SIGUSR1, &previous, nullptr);
    // The interrupted code is inside raise; the walk goes on through it.
    EXPECT_TRUE(InOrder(velix_test::g_signalWalk, {"velix_test::Interrupted", "StackWalk_FromASignalHandlersContext_Test::TestBody"}))
        << Joined(velix_test::g_signalWalk);
}

TEST(StackWalk, AnotherThreadStandingStill)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    std::mutex mutex;
    std::condition_variable changed;
    bool captured = false;
    bool done = false;
    CONTEXT context{};
    struct Parked {
        __attribute__((noinline)) static void Park(CONTEXT& context, std::mutex& mutex, std::condition_variable& changed,
                                                   bool& captured, bool& done)
        {
            RtlCaptureContext(&context);
            std::unique_lock lock(mutex);
            captured = true;
            changed.notify_all();
            changed.wait(lock, [&] { return done; });
        }
    };
    std::thread parked([&] { Parked::Park(context, mutex, changed, captured, done); });
    std::vector<std::string> names;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return captured; });
        // The parked thread waits below the captured frame, which stays as it was.
        names = Walk(&context);
        done = true;
    }
    changed.notify_all();
    parked.join();
    // From the parked function down to the thread's start in the C library.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "StackWalk_AnotherThreadStandingStill_Test::TestBody::Parked::Park") << Joined(names);
    EXPECT_TRUE(InOrder(names, {"start_thread"})) << Joined(names);
}

TEST(StackWalk, ThroughASharedLibrary)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    ProbeLibrary probe;
    ASSERT_NE(probe.module, nullptr);
    std::vector<std::string> names;
    auto const call = probe.Function<int (*)(int (*)(void*), void*)>("SymbolProbeCall");
    ASSERT_NE(call, nullptr);
    call(&velix_test::ThroughTheProbe, &names);
    EXPECT_TRUE(InOrder(names, {"velix_test::ThroughTheProbe", "probe::Relay::Forward", "SymbolProbeCall"}))
        << Joined(names);
}

TEST(StackWalk, FramesAndErrors)
{
    SymbolSession session;
    ASSERT_TRUE(session.Ok());
    STACKFRAME64 frame{};
    EXPECT_FALSE(StackWalk64(IMAGE_FILE_MACHINE_I386, kProcess, nullptr, &frame, nullptr, nullptr, nullptr, nullptr,
                             nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    CONTEXT context{};
    RtlCaptureContext(&context);
    EXPECT_EQ(context.ContextFlags, CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT);
    DWORD64 const rip = context.Rip;
    ASSERT_TRUE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, kProcess, nullptr, &frame, &context, nullptr, nullptr, nullptr,
                            nullptr));
    EXPECT_EQ(frame.AddrPC.Offset, rip);
    EXPECT_EQ(frame.AddrPC.Mode, AddrModeFlat);
    EXPECT_EQ(frame.AddrStack.Offset, context.Rsp);
    DWORD64 const caller = frame.AddrReturn.Offset;
    EXPECT_NE(caller, 0u);
    ASSERT_TRUE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, kProcess, nullptr, &frame, &context, nullptr, nullptr, nullptr,
                            nullptr));
    // The context follows the walk.
    EXPECT_EQ(frame.AddrPC.Offset, caller);
    EXPECT_EQ(context.Rip, caller);
    EXPECT_EQ(context.Rsp, frame.AddrStack.Offset);

    // Without registers, only the calling thread.
    STACKFRAME64 empty{};
    EXPECT_TRUE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, kProcess, GetCurrentThread(), &empty, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
    HANDLE other = nullptr;
    std::thread([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &other, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }).join();
    ASSERT_NE(other, nullptr);
    STACKFRAME64 foreign{};
    EXPECT_FALSE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, kProcess, other, &foreign, nullptr, nullptr, nullptr, nullptr,
                             nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(other);

    // Walks do not need a session of their own.
    ASSERT_TRUE(SymCleanup(kProcess));
    STACKFRAME64 bare{};
    EXPECT_TRUE(StackWalk64(IMAGE_FILE_MACHINE_AMD64, kProcess, nullptr, &bare, nullptr, nullptr, nullptr, nullptr,
                            nullptr));
    ASSERT_TRUE(SymInitialize(kProcess, nullptr, TRUE));
}
