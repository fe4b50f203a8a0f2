#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/debug_output.h"

namespace {

// Runs f with standard output sent into a pipe and returns what it wrote.
template <class F>
std::string CaptureStdout(F&& f)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    int const saved = dup(1);
    dup2(fds[1], 1);
    f();
    dup2(saved, 1);
    close(saved);
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return out;
}

TEST(Console, WritesToStandardOutput)
{
    HANDLE const out = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_EQ(platform::StdHandleDescriptor(out), 1);
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
    std::string const text = CaptureStdout([&] {
        DWORD written = 0;
        EXPECT_TRUE(WriteConsoleA(out, "ab\x82", 3, &written, nullptr));
        EXPECT_EQ(written, 3u);
        EXPECT_TRUE(WriteConsoleW(out, L"\u00E9", 1, &written, nullptr));
    });
    EXPECT_EQ(text, "ab\x82\xC3\xA9");
    EXPECT_FALSE(WriteConsoleA(GetStdHandle(STD_INPUT_HANDLE), "x", 1, nullptr, nullptr));
}

TEST(Console, Title)
{
    EXPECT_TRUE(SetConsoleTitleW(L"Agent"));
    wchar_t buffer[4];
    EXPECT_EQ(GetConsoleTitleW(buffer, 4), 3u);
    EXPECT_EQ(std::wstring(buffer), L"Age");
}

TEST(DebugOutput, SinkReceivesNarrowText)
{
    std::string seen;
    auto const previous = platform::SetDebugOutputSink([&](std::string_view t) { seen += t; });
    OutputDebugStringA("one ");
    OutputDebugStringW(L"caf\u00E9");
    OutputDebugStringA(nullptr);
    platform::SetDebugOutputSink(previous);
    OutputDebugStringA("dropped");
    EXPECT_EQ(seen, "one caf\xE9");
    EXPECT_FALSE(IsDebuggerPresent());
}

} // namespace
