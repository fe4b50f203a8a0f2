#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/codepage.h"

namespace {

std::mutex g_mutex;

platform::DebugOutputSink DefaultSink()
{
    char const* setting = std::getenv("VELIX_DEBUG_OUTPUT");
    if (setting && std::strcmp(setting, "stderr") == 0)
        return [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
    return {};
}

platform::DebugOutputSink& Sink()
{
    static platform::DebugOutputSink sink = DefaultSink();
    return sink;
}

} // namespace

void OutputDebugStringA(char const* text)
{
    if (!text)
        return;
    std::lock_guard lock(g_mutex);
    if (Sink())
        Sink()(std::string_view(text));
}

void OutputDebugStringW(wchar_t const* text)
{
    if (!text)
        return;
    std::size_t const length = std::wcslen(text);
    if (length == 0)
        return;
    int const n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return;
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), narrow.data(), n, nullptr, nullptr);
    OutputDebugStringA(narrow.c_str());
}

BOOL IsDebuggerPresent() { return FALSE; }

namespace platform {

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink)
{
    std::lock_guard lock(g_mutex);
    DebugOutputSink previous = std::move(Sink());
    Sink() = sink ? std::move(sink) : DefaultSink();
    return previous;
}

} // namespace platform
