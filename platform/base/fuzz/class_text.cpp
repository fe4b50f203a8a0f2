// Class texts as they come out of the registry: arbitrary wide characters,
// parsed or refused, never read past their end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!text.empty()) {
        std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    }
    CLSID clsid{};
    HRESULT const hr = CLSIDFromString(text.c_str(), &clsid);
    if (hr != S_OK && hr != CO_E_CLASSSTRING) {
        std::abort();
    }
    return 0;
}
