// The event writer's reading of a parameters document, which comes from the
// agents: a held record carries the document's rows instead of its text
// when the document has the plain form. Whatever the input, the reading
// ends; when it takes a document, the rows it gives are well-formed JSON
// arrays of [order, type, value], and the document written back from them
// in the plain form reads as the same rows.
//
// Input: UTF-16LE code units.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "record_writers.h"

namespace {

void PlainParametersCheck(bool condition)
{
    if (!condition)
        std::abort();
}

struct PlainParametersRow {
    long order = 0;
    std::wstring type, value;
};

// A JSON string at at (after its quote), the escapes the writer makes undone.
std::wstring PlainParametersString(std::wstring const& rows, std::size_t& at)
{
    PlainParametersCheck(at < rows.size() && rows[at] == L'"');
    ++at;
    std::wstring out;
    while (true) {
        PlainParametersCheck(at < rows.size());
        wchar_t const c = rows[at++];
        if (c == L'"')
            return out;
        if (c != L'\\') {
            out += c;
            continue;
        }
        PlainParametersCheck(at < rows.size());
        wchar_t const e = rows[at++];
        if (e == L'"' || e == L'\\') {
            out += e;
            continue;
        }
        PlainParametersCheck(e == L'u' && at + 4 <= rows.size());
        out += static_cast<wchar_t>(std::wcstol(rows.substr(at, 4).c_str(), nullptr, 16));
        at += 4;
    }
}

std::vector<PlainParametersRow> PlainParametersParse(std::wstring const& rows)
{
    std::vector<PlainParametersRow> out;
    std::size_t at = 0;
    PlainParametersCheck(rows.size() >= 2 && rows.front() == L'[' && rows.back() == L']');
    ++at;
    while (rows[at] != L']') {
        if (!out.empty())
            PlainParametersCheck(rows[at++] == L',');
        PlainParametersCheck(rows[at++] == L'[');
        PlainParametersRow row;
        std::size_t const digits = at;
        while (rows[at] >= L'0' && rows[at] <= L'9')
            ++at;
        PlainParametersCheck(at > digits && at - digits <= 9);
        row.order = std::wcstol(rows.substr(digits, at - digits).c_str(), nullptr, 10);
        PlainParametersCheck(rows[at++] == L',');
        row.type = PlainParametersString(rows, at);
        PlainParametersCheck(rows[at++] == L',');
        row.value = PlainParametersString(rows, at);
        PlainParametersCheck(rows[at++] == L']');
        out.push_back(row);
    }
    PlainParametersCheck(at + 1 == rows.size());
    return out;
}

std::wstring PlainParametersEscaped(std::wstring const& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\t':
            out += L"&#9;";
            break;
        case L'\n':
            out += L"&#10;";
            break;
        case L'\r':
            out += L"&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring document;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        document += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    std::wstring rows;
    if (!Dorvel::detail::PlainParameterRows(document, rows))
        return 0;
    std::vector<PlainParametersRow> const parsed = PlainParametersParse(rows);
    std::wstring again = L"<ps>";
    for (PlainParametersRow const& row : parsed)
        again += L"<p o=\"" + std::to_wstring(row.order) + L"\" t=\"" + PlainParametersEscaped(row.type) + L"\" v=\"" +
                 PlainParametersEscaped(row.value) + L"\"/>";
    again += L"</ps>";
    std::wstring rowsAgain;
    PlainParametersCheck(Dorvel::detail::PlainParameterRows(again, rowsAgain));
    PlainParametersCheck(rowsAgain == rows);
    return 0;
}
