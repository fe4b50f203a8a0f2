#pragma once
// What the registry tests share: a fresh machine root per test and a few
// short forms of the calls.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace registry_tests {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Text(std::wstring const& text, bool terminated = true)
{
    Bytes bytes = platform::ToUtf16LeBytes(text);
    if (terminated) {
        bytes.push_back(0);
        bytes.push_back(0);
    }
    return bytes;
}

class Registry : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (HKEY key : m_open) {
            RegCloseKey(key);
        }
    }

    // Creates (or opens) a key below SOFTWARE and keeps it for closing.
    HKEY Make(wchar_t const* path, REGSAM access = KEY_ALL_ACCESS, HKEY parent = nullptr)
    {
        HKEY base = parent;
        if (base == nullptr) {
            EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS, &base), ERROR_SUCCESS);
            Keep(base);
        }
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(base, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS) << path;
        return Keep(key);
    }

    HKEY Keep(HKEY key)
    {
        m_open.push_back(key);
        return key;
    }

    void Set(HKEY key, wchar_t const* name, DWORD type, Bytes const& data)
    {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    }

    // Reads a value with a size query first, as careful callers do.
    LSTATUS Get(HKEY key, wchar_t const* name, DWORD& type, Bytes& data)
    {
        DWORD size = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        data.assign(size, 0xCC);
        status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        data.resize(size);
        return status;
    }

    platform::ScopedMachineRoot m_root;

private:
    std::vector<HKEY> m_open;
};

} // namespace registry_tests
