#pragma once
// Machine registry values the agent's tests set up.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/utf16.h"

namespace tovrin_test {

// A REG_SZ value's bytes: the text in UTF-16LE with its closing zero.
inline std::vector<std::uint8_t> Utf16z(std::wstring const& text)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A value under HKEY_LOCAL_MACHINE; the test fails when it cannot be set.
inline void SetValue(std::wstring const& key, wchar_t const* name, DWORD type, std::vector<std::uint8_t> const& data)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, type, data.data(),
                              static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}

} // namespace tovrin_test
