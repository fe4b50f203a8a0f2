#pragma once
// The texts of error codes in the product's language: each code's message is
// taken from the library that owns it ("VtError.dll" for the product's own
// codes, "ActiveDS.dll", "NtDll.dll", "wbem\wmiutils.dll"), else from the
// system, cut at its last carriage return and without insertion markers.

#include <string>
#include <vector>

#include "platform/types.h"

namespace VtBase {

// The language of every error text: the product locale of HKEY_LOCAL_MACHINE
// as a language id, 1049 when there is none; computed once per process.
DWORD GetProductLangId();
// Forgets the computed language, so that the next call reads the product
// locale again: for a host or test that has just changed it.
void ResetProductLangId();

// "0x%08X (%u)".
std::wstring FormatErrorCode(DWORD code);

// A message text formatted as a code's message is: the texts as inserts %1
// to %n verbatim, then cut at its last carriage return and without its own
// markers. False when the text is no valid message.
bool FormatMessageText(std::wstring const& message, std::vector<std::wstring> const& inserts, std::wstring& text);

// The description of a code; 0xFFFFFFFF stands for the thread's last error.
// A code no table knows gives FormatErrorCode of it.
class CErrorText {
public:
    explicit CErrorText(DWORD code);
    // The code's message with the texts as inserts %1 to %n (up to 10, the
    // rest empty) before the markers are taken out.
    CErrorText(DWORD code, std::vector<std::wstring> const& inserts);

    std::wstring const& Text() const noexcept { return m_text; }
    operator wchar_t const*() const noexcept { return m_text.c_str(); }
    // Whether a message table had the code (else the text is the fallback).
    bool Found() const noexcept { return m_found; }

private:
    void Build(DWORD code, std::vector<std::wstring> const* inserts);

    std::wstring m_text;
    bool m_found = false;
};

} // namespace VtBase
