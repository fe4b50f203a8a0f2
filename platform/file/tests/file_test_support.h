/*
 * Gives the tests two routes to the same files: Open and the Handle-based helpers go through the
 * Windows calls, while Host, ReadHostFile and WriteHostFile go straight to the host's file system,
 * so one side can check the other. FileTest constructs its machine root before SetUp creates the
 * work folder in it, and At names files there.
 */
#pragma once
// Test helpers: a fresh machine root with the folder C:\work, handles closed at
// the end of a scope, and host-side access to what the calls wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/handles.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"

namespace file_test {

inline constexpr DWORD SR = FILE_SHARE_READ;
inline constexpr DWORD SW = FILE_SHARE_WRITE;
inline constexpr DWORD SD = FILE_SHARE_DELETE;

// Owns one handle. Copying is disabled because two owners would close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_handle(h) {}
    ~Handle() { Close(); }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    Handle& operator=(HANDLE h)
    {
        Close();
        m_handle = h;
        return *this;
    }
    void Close()
    {
        // Both failure values count as empty, since CreateFileW fails with INVALID_HANDLE_VALUE
        // and CreateFileMappingW with null. Resetting the member afterwards makes a second Close,
        // or the destructor, do nothing.
        if (Valid())
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }
    operator HANDLE() const { return m_handle; }

private:
    HANDLE m_handle;
};

inline std::string Host(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }

inline std::string ReadHostFile(std::wstring const& windowsPath)
{
    // A file that cannot be opened reads as an empty string, so use another check where missing
    // and empty must be told apart.
    std::ifstream in(Host(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(std::wstring const& windowsPath, std::string const& content)
{
    std::ofstream out(Host(windowsPath), std::ios::binary | std::ios::trunc);
    out << content;
}

inline HANDLE Open(std::wstring const& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0)
{
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags ? flags : FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

inline bool WriteText(HANDLE file, std::string const& text)
{
    DWORD written = 0;
    // A short write counts as a failure too.
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

inline std::string ReadAll(HANDLE file)
{
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    // Stops at the end of the file, where the read succeeds with 0 bytes, but also on a failed
    // read, which then returns what was gathered so far.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    return out;
}

inline std::uint64_t SizeOf(HANDLE file)
{
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    return static_cast<std::uint64_t>(size.QuadPart);
}

class FileTest : public ::testing::Test {
protected:
    // A fixture that overrides SetUp must call this one first if it needs the work folder.
    void SetUp() override { ASSERT_TRUE(CreateDirectoryW(L"C:\\work", nullptr)) << GetLastError(); }

    static std::wstring At(std::wstring const& name) { return L"C:\\work\\" + name; }

    platform::ScopedMachineRoot m_root;
};

} // namespace file_test
