// Feeds arbitrary bytes to the lenient base64 decoder and to the ISO-8601
// reader. The decoder must give exactly the bytes of the alphabet characters
// before the first "=", whatever else the text holds; the reader must take
// any text, read one character a byte and two bytes a UTF-16 unit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qe/base64.h"
#include "qe/iso8601_time.h"

namespace {

bool InAlphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

void CheckTime(std::wstring const& text)
{
    if (qe::Iso8601Time2SystemTime(text).wDayOfWeek != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::vector<unsigned char> const bytes = qe::base64::Decode(text);

    std::string alphabetOnly;
    for (unsigned char c : text) {
        if (c == '=')
            break;
        if (InAlphabet(c))
            alphabetOnly += static_cast<char>(c);
    }
    std::size_t const n = alphabetOnly.size();
    if (bytes.size() != n / 4 * 3 + (n % 4 >= 2 ? n % 4 - 1 : 0))
        std::abort();
    if (bytes.size() > qe::base64::DecodeGetRequiredLength(size))
        std::abort();
    if (qe::base64::Decode(alphabetOnly) != bytes)
        std::abort();

    CheckTime(std::wstring(data, data + size));
    std::wstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units += static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    CheckTime(units);
    return 0;
}
