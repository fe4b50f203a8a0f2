#pragma once
// What the toolkit's tests share: a fresh machine root with the server's
// shutdown event present (so that event-log reports are written), a trace
// object that keeps the toolkit's lines, files by Windows path, and the
// event-log journal.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/native_objects.h"
#include "platform/scoped_machine_root.h"
#include "reports/error_report.h"
#include "reports/report_trace.h"
#include "product_language.h"

namespace toolkit_test {

// Keeps every line the toolkit traces, with its level.
class KeptTrace final : public VtBase::ITrace {
public:
    void Trace(unsigned level, char const* format, ...) override
    {
        va_list args;
        va_start(args, format);
        TraceV(level, format, args);
        va_end(args);
    }
    void Trace(unsigned level, wchar_t const* format, ...) override
    {
        va_list args;
        va_start(args, format);
        TraceV(level, format, args);
        va_end(args);
    }
    void TraceV(unsigned level, char const* format, va_list args) override
    {
        std::string const text = platform::VFormatA(format, args);
        Keep(level, std::wstring(text.begin(), text.end()));
    }
    void TraceV(unsigned level, wchar_t const* format, va_list args) override
    {
        Keep(level, platform::VFormatW(format, args));
    }
    void Dump(unsigned level, wchar_t const* title, void const*, ULONG, unsigned) override { Keep(level, title); }

    std::vector<std::wstring> Lines()
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard guard(m_lock);
        m_lines.clear();
    }

private:
    void Keep(unsigned level, std::wstring text)
    {
        std::lock_guard guard(m_lock);
        m_lines.push_back(std::to_wstring(level) + L":" + text);
    }

    std::mutex m_lock;
    std::vector<std::wstring> m_lines;
};

inline std::string Utf8Of(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring WideOf(std::string const& text)
{
    if (text.empty())
        return {};
    int const n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string ReadHostFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of the file a Windows path names, empty when there is none.
inline std::string ReadFile(std::wstring const& windowsPath)
{
    return ReadHostFile(platform::HostPathFromWindows(windowsPath));
}

inline void WriteFile(std::wstring const& windowsPath, std::string const& bytes)
{
    std::ofstream(platform::HostPathFromWindows(windowsPath), std::ios::binary) << bytes;
}

// The journal's lines.
inline std::vector<std::string> JournalLines()
{
    std::string const text = ReadFile(platform::EventLogJournalPath());
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t const end = text.find('\n', begin);
        lines.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return lines;
}

// A native event in the root of the object namespace, closed at the end.
class RootEvent {
public:
    explicit RootEvent(wchar_t const* name, bool signalled = false)
    {
        UNICODE_STRING text{};
        RtlInitUnicodeString(&text, name);
        OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, 0, nullptr, nullptr};
        EXPECT_EQ(ZwCreateEvent(&m_event, 0x001F0003, &attributes, NotificationEvent, signalled ? 1 : 0),
                  STATUS_SUCCESS);
    }
    ~RootEvent()
    {
        if (m_event)
            CloseHandle(m_event);
    }
    RootEvent(RootEvent const&) = delete;
    RootEvent& operator=(RootEvent const&) = delete;
    HANDLE get() const { return m_event; }

private:
    HANDLE m_event = nullptr;
};

// Each test: a fresh machine root in which the server runs, with an English
// product, and the toolkit's trace kept.
class ToolkitTest : public testing::Test {
protected:
    ToolkitTest() : m_shutdown(L"\\VtSrvShutdown_Event")
    {
        reports::SetToolkitTrace(&m_trace);
        reports::ForgetEventLogSwitch();
    }
    ~ToolkitTest() override { reports::SetToolkitTrace(nullptr); }

    std::wstring Path(wchar_t const* name) const { return std::wstring(L"C:\\") + name; }

    platform::ScopedMachineRoot m_root;
    vtbase_test::ScopedProductLocale m_english{L"en-US"};
    RootEvent m_shutdown;
    KeptTrace m_trace;
};

// The canonical form xmllint gives a file (exclusive of comments), or the
// tool's complaint.
inline std::string Canonical(std::string const& hostPath)
{
    std::string command = "xmllint --c14n '" + hostPath + "' 2>&1";
    std::string out;
    if (FILE* const pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        out += "\nstatus " + std::to_string(::pclose(pipe));
    }
    return out;
}

} // namespace toolkit_test
