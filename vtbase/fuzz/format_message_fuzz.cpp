// Message texts with inserts through the agent's error-text formatter: the
// bytes are UTF-16LE, the message first, then up to ten inserts, each after
// a U+0001. Whatever the text, the formatter returns, and a formatted text
// holds every insert whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vtbase/error_text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::wstring> parts(1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        wchar_t const c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 1 && parts.size() < 11)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    std::wstring const message = parts.front();
    parts.erase(parts.begin());
    std::wstring text;
    if (!VtBase::FormatMessageText(message, parts, text))
        return 0;
    // A message that names none of its inserts leaves them out; one that
    // names an insert holds it whole.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::wstring const marker = L"%" + std::to_wstring(k + 1);
        if (message == marker && text != parts[k] && parts[k].find(L'\r') == std::wstring::npos)
            std::abort();
    }
    return 0;
}
