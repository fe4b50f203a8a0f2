#include "platform/session.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/last_error.h"

extern char** environ;

namespace {

DWORD OwnSession()
{
    DWORD session = 0xDEAD;
    EXPECT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
    return session;
}

// Restores what a test changed of the process's session settings.
class Session : public ::testing::Test {
protected:
    void TearDown() override
    {
        ::unsetenv("VELIX_SESSION_ID");
        platform::ResetProcessSessionId();
        platform::SetActiveConsoleSessionId(1);
    }
};

TEST_F(Session, ServicesRunInSessionZeroUnlessTheVariableOrTheSettingSaysOtherwise)
{
    ::unsetenv("VELIX_SESSION_ID");
    EXPECT_EQ(OwnSession(), 0u);
    ::setenv("VELIX_SESSION_ID", "2", 1);
    EXPECT_EQ(OwnSession(), 2u);
    ::setenv("VELIX_SESSION_ID", "two", 1);
    EXPECT_EQ(OwnSession(), 0u);
    platform::SetProcessSessionId(5);
    EXPECT_EQ(OwnSession(), 5u);
    platform::ResetProcessSessionId();
    EXPECT_EQ(OwnSession(), 0u);
}

TEST_F(Session, AnotherProcessHasTheSessionItWasStartedIn)
{
    // The child tells us it runs (so /proc shows its own environment) and then
    // waits for its input to close.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    char arg0[] = "sh";
    char arg1[] = "-c";
    char arg2[] = "echo x; read y";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    char variable[] = "VELIX_SESSION_ID=3";
    char* envp[] = {variable, nullptr};
    pid_t child = 0;
    int const spawned = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ASSERT_EQ(spawned, 0);
    char ready = 0;
    ASSERT_EQ(::read(fromChild[0], &ready, 1), 1);

    DWORD session = 0;
    EXPECT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child), &session));
    EXPECT_EQ(session, 3u);

    ::close(toChild[1]);
    ::close(fromChild[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST_F(Session, UnknownProcessesAndMissingOutputsAreRefused)
{
    DWORD session = 7;
    SetLastError(0);
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(session, 7u);
    EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(ProcessIdToSessionId(0, &session));
    EXPECT_EQ(session, 0u);
}

TEST_F(Session, ConsoleSessionIsASetting)
{
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
    platform::SetActiveConsoleSessionId(0xFFFFFFFFu);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
}

} // namespace
