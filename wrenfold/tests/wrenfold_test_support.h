#pragma once
// A machine root with the server's install directory in the registry and a
// configuration file below it, and a trace recorder: what the dialog's tests
// share.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/secure_buf.h"
#include "qe/trace_service.h"
#include "wrenfold/trace.h"

namespace wrenfold_test {

inline constexpr wchar_t kServerKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server";
inline constexpr wchar_t kInstallDirValue[] = L"VelixServerInstallDir";

inline qe::SecureBuf<wchar_t> Secret(std::wstring text) { return qe::SecureBuf<wchar_t>(text); }

inline std::wstring Plain(qe::SecureBuf<wchar_t> const& secret)
{
    auto const plain = secret.GetPlainText();
    return std::wstring(plain.Data(), plain.Length());
}

inline std::string Narrow(std::wstring const& s)
{
    std::string out;
    for (wchar_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The install directory value as raw registry data.
inline void SetInstallDir(std::wstring const& text, DWORD type = REG_SZ, bool terminated = true)
{
    std::wstring value = text;
    if (terminated)
        value.push_back(L'\0');
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(value);
    ASSERT_EQ(0, RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServerKey, kInstallDirValue, type, bytes.data(),
                                 static_cast<DWORD>(bytes.size())));
}

inline std::string ReadHostFile(std::string const& host)
{
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteHostFile(std::string const& host, std::string const& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(std::wstring const& windowsPath)
{
    return ReadHostFile(platform::HostPathFromWindows(windowsPath));
}

inline void WriteFile(std::wstring const& windowsPath, std::string const& bytes)
{
    WriteHostFile(platform::HostPathFromWindows(windowsPath), bytes);
}

inline std::string GoldenFile(char const* name) { return ReadHostFile(std::string(WRENFOLD_GOLDEN_DIR) + "/" + name); }

// Every trace line, as the service was handed it.
class TraceRecorder : public qe::ITraceService {
public:
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        wchar_t line[4096];
        std::vswprintf(line, std::size(line), Wide(format).c_str(), args);
        std::lock_guard<std::mutex> const lock(m_lock);
        m_lines.push_back({category, line});
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        char line[4096];
        std::vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> const lock(m_lock);
        m_lines.push_back({category, std::wstring(line, line + std::strlen(line))});
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    struct Line {
        _trc_category category;
        std::wstring text;
    };
    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> const lock(m_lock);
        return m_lines;
    }
    // Whether a line of the category reads exactly so.
    bool Has(_trc_category category, std::wstring const& text) const
    {
        for (Line const& line : Lines())
            if (line.category == category && line.text == text)
                return true;
        return false;
    }

private:
    // The Windows form "%s" takes wide text in a wide format.
    static std::wstring Wide(wchar_t const* format)
    {
        std::wstring out;
        for (wchar_t const* p = format; *p; ++p) {
            out += *p;
            if (*p == L'%' && p[1] == L's') {
                out += L"ls";
                ++p;
            }
        }
        return out;
    }

    mutable std::mutex m_lock;
    std::vector<Line> m_lines;
};

// A fresh machine root whose registry names the install directory, and the
// trace going to a recorder.
class MachineTest : public ::testing::Test {
protected:
    MachineTest()
    {
        wrenfold::SetTraceService(SmartPtr<qe::ITraceService>(trace));
    }
    ~MachineTest() override { wrenfold::SetTraceService(SmartPtr<qe::ITraceService>()); }

    platform::ScopedMachineRoot root;
    TraceRecorder* trace = new TraceRecorder;
};

} // namespace wrenfold_test
