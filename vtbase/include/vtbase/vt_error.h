#pragma once
// The agent's error object: a Win32 code with the place it was raised at, kept
// as named texts ("Code", "SourceFile", "SourceLine", "SourceFunction"), and the
// system's description of the code. Thrown by value, caught by type.

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace VtBase {

class CVtError : public std::exception {
public:
    CVtError(DWORD code, std::wstring sourceFile, int line, std::wstring function);

    DWORD Code() const noexcept { return m_code; }
    // The named texts in the order above.
    std::vector<std::pair<std::wstring, std::wstring>> const& Values() const noexcept { return m_values; }
    // The named text, or an empty one.
    std::wstring Value(std::wstring_view name) const;
    // The system's text for the code on one line; empty when it has none.
    std::wstring const& Description() const noexcept { return m_description; }
    char const* what() const noexcept override { return m_what.c_str(); }

private:
    DWORD m_code;
    std::vector<std::pair<std::wstring, std::wstring>> m_values;
    std::wstring m_description;
    std::string m_what;
};

[[noreturn]] void ThrowError(DWORD code, wchar_t const* sourceFile, int line, wchar_t const* function);

} // namespace VtBase
