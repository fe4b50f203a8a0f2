#include "vtbase/vt_error.h"

#include <cwctype>

#include "platform/codepage.h"
#include "platform/format.h"
#include "vtbase/error_text.h"
#include "vtbase/mini_dump.h"
#include "vtbase/seh_catcher.h"

namespace VtBase {

namespace {

std::string Utf8(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0)
        return {};
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

std::wstring OneLine(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c == L'\r' || c == L'\n')
            c = L' ';
    }
    while (!text.empty() && text.back() == L' ')
        text.pop_back();
    return text;
}

} // namespace

bool CVtError::NoCase::operator()(std::wstring const& a, std::wstring const& b) const
{
    std::size_t const n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto const x = std::towlower(static_cast<wint_t>(a[i]));
        auto const y = std::towlower(static_cast<wint_t>(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

CVtError::CVtError(DWORD code, std::wstring const& sourceFile, int line, std::wstring const& function) : m_code(code)
{
    Init(sourceFile, line, function, nullptr);
}

CVtError::CVtError(DWORD code, std::wstring const& sourceFile, int line, std::wstring const& function,
                   std::vector<std::wstring> const& inserts)
    : m_code(code), m_inserts(inserts)
{
    Init(sourceFile, line, function, &inserts);
}

void CVtError::Init(std::wstring const& sourceFile, int line, std::wstring const& function,
                    std::vector<std::wstring> const* inserts)
{
    m_values[L"Code"] = platform::FormatW(L"0x%08X", m_code);
    if (!sourceFile.empty())
        m_values[L"File"] = sourceFile;
    if (line != 0)
        m_values[L"Line"] = std::to_wstring(line);
    if (!function.empty())
        m_values[L"Function"] = function;
    CErrorText const text = inserts ? CErrorText(m_code, *inserts) : CErrorText(m_code);
    m_values[L"Description"] = text.Text();
    m_what = "VtBase::CVtError " + std::to_string(m_code);
    if (text.Found() && !text.Text().empty())
        m_what += ": " + Utf8(OneLine(text.Text()));
}

CVtError::CVtError(DWORD exceptionCode, EXCEPTION_POINTERS const* pointers)
    : m_code(StructuredExceptionError(exceptionCode))
{
    EXCEPTION_RECORD const* const record = pointers ? pointers->ExceptionRecord : nullptr;
    void const* const address = record ? record->ExceptionAddress : __builtin_return_address(0);
    std::vector<std::wstring> inserts{platform::FormatW(L"%p", address)};
    if (exceptionCode == 0xC0000005u) {
        bool const write = record && record->NumberParameters > 0 && record->ExceptionInformation[0] != 0;
        ULONG_PTR const target = record && record->NumberParameters > 1 ? record->ExceptionInformation[1] : 0;
        inserts.push_back(CErrorText(write ? 0xE6060003u : 0xE6060004u).Text());
        inserts.push_back(platform::FormatW(L"%p", reinterpret_cast<void const*>(target)));
    }
    m_values[L"Code"] = platform::FormatW(L"0x%08X", m_code);
    CErrorText const text(m_code, inserts);
    m_values[L"Description"] = text.Text();
    m_values[L"MiniDumpFile"] = WriteMiniDump(pointers);
    m_what = "VtBase::CVtError " + std::to_string(m_code);
    if (text.Found() && !text.Text().empty())
        m_what += ": " + Utf8(OneLine(text.Text()));
}

wchar_t const* CVtError::GetDescription() const { return m_values[L"Description"].c_str(); }

wchar_t const* CVtError::GetDebugInfo() const
{
    auto const found = m_values.find(L"DebugInfo");
    if (found != m_values.end())
        return found->second.c_str();
    std::wstring info;
    for (wchar_t const* name : {L"File", L"Line", L"Function"}) {
        auto const value = m_values.find(name);
        if (value == m_values.end())
            continue;
        info += name;
        info += L'\0';
        info += value->second;
        info += L'\0';
    }
    // c_str adds the empty string that ends the sequence.
    std::wstring& stored = m_values[L"DebugInfo"];
    stored = std::move(info);
    return stored.c_str();
}

wchar_t const* CVtError::GetDump() const
{
    m_values.erase(L"Dump");
    std::wstring dump;
    for (auto const& [name, value] : m_values)
        dump += name + L": " + value + L"\r\n";
    std::wstring& stored = m_values[L"Dump"];
    stored = std::move(dump);
    return stored.c_str();
}

std::vector<std::pair<std::wstring, std::wstring>> CVtError::Values() const
{
    return {m_values.begin(), m_values.end()};
}

std::wstring CVtError::Value(std::wstring_view name) const
{
    auto const found = m_values.find(std::wstring(name));
    return found == m_values.end() ? std::wstring() : found->second;
}

void CVtError::SetValue(std::wstring const& name, std::wstring const& value) { m_values[name] = value; }

std::wstring const& CVtError::Description() const { return m_values[L"Description"]; }

void ThrowError(DWORD code, wchar_t const* sourceFile, int line, wchar_t const* function)
{
    throw CVtError(code, sourceFile ? sourceFile : L"", line, function ? function : L"");
}

void ThrowError(DWORD exceptionCode, EXCEPTION_POINTERS const* pointers)
{
    throw CVtError(exceptionCode, pointers);
}

void ThrowError(DWORD code, wchar_t const* sourceFile, int line, wchar_t const* function, wchar_t const* insert1,
                wchar_t const* insert2, wchar_t const* insert3, wchar_t const* insert4)
{
    std::vector<std::wstring> inserts;
    for (wchar_t const* text : {insert1, insert2, insert3})
        inserts.emplace_back(text ? text : L"");
    if (insert4)
        inserts.emplace_back(insert4);
    throw CVtError(code, sourceFile ? sourceFile : L"", line, function ? function : L"", inserts);
}

} // namespace VtBase
