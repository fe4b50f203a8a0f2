#include "platform/codepage.h"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

constexpr UINT kDefaultAnsi = 1252;
constexpr UINT kDefaultOem = 437;
constexpr char32_t kReplacement = 0xFFFD;

char const* IconvName(UINT page)
{
    switch (page) {
    case 437: return "IBM437";
    case 866: return "IBM866";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case CP_UTF8: return "UTF-8";
    default: return nullptr;
    }
}

// A single-byte page: the 256 characters, read once from iconv, and the way back.
struct SingleBytePage {
    std::array<wchar_t, 256> toWide{};
    std::unordered_map<wchar_t, unsigned char> toByte;
};

SingleBytePage const* LoadSingleBytePage(UINT page)
{
    static std::mutex mutex;
    static std::map<UINT, std::unique_ptr<SingleBytePage>> pages;
    std::lock_guard lock(mutex);
    auto& slot = pages[page];
    if (slot)
        return slot.get();
    iconv_t cd = iconv_open("WCHAR_T", IconvName(page));
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    auto table = std::make_unique<SingleBytePage>();
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        wchar_t out = 0;
        char* inp = &in;
        std::size_t inLeft = 1;
        char* outp = reinterpret_cast<char*>(&out);
        std::size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Bytes the page leaves undefined map to the code point of the same
        // number, as Windows' tables do.
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) || outLeft != 0)
            out = static_cast<wchar_t>(b);
        table->toWide[b] = out;
    }
    iconv_close(cd);
    for (int b = 255; b >= 0; --b)
        table->toByte[table->toWide[b]] = static_cast<unsigned char>(b);
    slot = std::move(table);
    return slot.get();
}

UINT ReadSetting(char const* name, UINT fallback)
{
    if (char const* v = std::getenv(name)) {
        char* end = nullptr;
        unsigned long const n = std::strtoul(v, &end, 10);
        if (end != v && *end == '\0' && IconvName(static_cast<UINT>(n)))
            return static_cast<UINT>(n);
    }
    return fallback;
}

std::atomic<UINT>& AnsiPage()
{
    static std::atomic<UINT> page{ReadSetting("VELIX_ACP", kDefaultAnsi)};
    return page;
}

std::atomic<UINT>& OemPage()
{
    static std::atomic<UINT> page{ReadSetting("VELIX_OEMCP", kDefaultOem)};
    return page;
}

UINT Resolve(UINT page)
{
    if (page == CP_ACP)
        return AnsiPage().load();
    if (page == CP_OEMCP)
        return OemPage().load();
    return page;
}

// Set once this thread's converters are gone; trivially destructible, so it
// stays readable while the thread's other objects are destroyed.
thread_local bool t_convertersGone = false;

iconv_t OpenUtf8(bool toWide)
{
    return toWide ? iconv_open("WCHAR_T", "UTF-8") : iconv_open("UTF-8", "WCHAR_T");
}

// One iconv descriptor per thread and direction, opened on first use. An
// object destroyed at the thread's (or the process's) end after them may
// still convert text: it gets a descriptor of its own for the call.
class Utf8Converter {
public:
    explicit Utf8Converter(bool toWide)
    {
        if (t_convertersGone) {
            m_cd = OpenUtf8(toWide);
            m_owned = true;
            return;
        }
        thread_local Holder decoder, encoder;
        Holder& h = toWide ? decoder : encoder;
        if (h.cd == kNone)
            h.cd = OpenUtf8(toWide);
        m_cd = h.cd;
    }
    ~Utf8Converter()
    {
        if (m_owned && m_cd != kNone)
            iconv_close(m_cd);
    }
    Utf8Converter(Utf8Converter const&) = delete;
    Utf8Converter& operator=(Utf8Converter const&) = delete;

    iconv_t Get() const { return m_cd; }

private:
    static inline iconv_t const kNone = reinterpret_cast<iconv_t>(-1);
    struct Holder {
        iconv_t cd = kNone;
        ~Holder()
        {
            t_convertersGone = true;
            if (cd != kNone)
                iconv_close(cd);
            cd = kNone;
        }
    };
    iconv_t m_cd = kNone;
    bool m_owned = false;
};

using platform::FailWith;

// Copies the converted text out with Windows' size contract.
template <typename C>
int Deliver(std::basic_string<C> const& text, C* output, int outputSize)
{
    if (text.empty())
        return FailWith(ERROR_NO_UNICODE_TRANSLATION);
    if (text.size() > 0x7FFFFFFF)
        return FailWith(ERROR_ARITHMETIC_OVERFLOW);
    int const n = static_cast<int>(text.size());
    if (outputSize == 0)
        return n;
    if (outputSize < n)
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(output, text.data(), text.size() * sizeof(C));
    return n;
}

bool DecodeUtf8(char const* in, std::size_t size, bool strict, std::wstring& out)
{
    Utf8Converter const converter(true);
    iconv_t const cd = converter.Get();
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* inp = const_cast<char*>(in);
    std::size_t inLeft = size;
    wchar_t buffer[256];
    while (inLeft > 0) {
        char* outp = reinterpret_cast<char*>(buffer);
        std::size_t outLeft = sizeof buffer;
        std::size_t const r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        out.append(buffer, (sizeof buffer - outLeft) / sizeof(wchar_t));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A malformed or cut sequence: one replacement character per bad byte.
            if (strict)
                return false;
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++inp;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return true;
}

bool EncodeUtf8(wchar_t const* in, std::size_t size, bool strict, std::string& out)
{
    Utf8Converter const converter(false);
    iconv_t const cd = converter.Get();
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* inp = reinterpret_cast<char*>(const_cast<wchar_t*>(in));
    std::size_t inLeft = size * sizeof(wchar_t);
    char buffer[1024];
    while (inLeft > 0) {
        char* outp = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t const r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // Lone surrogates have no UTF-8 form: U+FFFD stands in, as on Windows.
            if (strict)
                return false;
            out.append("\xEF\xBF\xBD");
            inp += sizeof(wchar_t);
            inLeft -= sizeof(wchar_t);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return true;
}

} // namespace

UINT GetACP() { return AnsiPage().load(); }
UINT GetOEMCP() { return OemPage().load(); }

BOOL IsValidCodePage(UINT codePage)
{
    return codePage != CP_ACP && codePage != CP_OEMCP && IconvName(codePage) ? TRUE : FALSE;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, char const* input, int inputLength, wchar_t* output,
                        int outputSize)
{
    UINT const page = Resolve(codePage);
    if (!IconvName(page) || !input || inputLength == 0 || outputSize < 0 || (outputSize > 0 && !output))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::size_t const size = inputLength < 0 ? std::strlen(input) + 1 : static_cast<std::size_t>(inputLength);
    bool const strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    std::wstring text;
    text.reserve(size);
    if (page == CP_UTF8) {
        if (!DecodeUtf8(input, size, strict, text))
            return FailWith(strict ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER);
    } else {
        SingleBytePage const* table = LoadSingleBytePage(page);
        if (!table)
            return FailWith(ERROR_INVALID_PARAMETER);
        for (std::size_t i = 0; i < size; ++i)
            text.push_back(table->toWide[static_cast<unsigned char>(input[i])]);
    }
    return Deliver(text, output, outputSize);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, wchar_t const* input, int inputLength, char* output,
                        int outputSize, char const* defaultChar, BOOL* usedDefaultChar)
{
    UINT const page = Resolve(codePage);
    if (!IconvName(page) || !input || inputLength == 0 || outputSize < 0 || (outputSize > 0 && !output))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::size_t const size = inputLength < 0 ? std::wcslen(input) + 1 : static_cast<std::size_t>(inputLength);
    std::string text;
    text.reserve(size);
    if (page == CP_UTF8) {
        // UTF-8 has no default character.
        if (defaultChar || usedDefaultChar)
            return FailWith(ERROR_INVALID_PARAMETER);
        if (!EncodeUtf8(input, size, (flags & 0x80) != 0, text))
            return FailWith(ERROR_NO_UNICODE_TRANSLATION);
    } else {
        SingleBytePage const* table = LoadSingleBytePage(page);
        if (!table)
            return FailWith(ERROR_INVALID_PARAMETER);
        char const substitute = defaultChar ? defaultChar[0] : '?';
        bool used = false;
        for (std::size_t i = 0; i < size; ++i) {
            auto const it = table->toByte.find(input[i]);
            if (it != table->toByte.end()) {
                text.push_back(static_cast<char>(it->second));
            } else {
                text.push_back(substitute);
                used = true;
            }
        }
        if (usedDefaultChar)
            *usedDefaultChar = used ? TRUE : FALSE;
    }
    return Deliver(text, output, outputSize);
}

BOOL CharToOemBuffA(char const* source, char* destination, DWORD length)
{
    if (!source || !destination)
        return FailWith(ERROR_INVALID_PARAMETER);
    SingleBytePage const* from = LoadSingleBytePage(GetACP());
    SingleBytePage const* to = LoadSingleBytePage(GetOEMCP());
    if (!from || !to)
        return FailWith(ERROR_INVALID_PARAMETER);
    for (DWORD i = 0; i < length; ++i) {
        auto const it = to->toByte.find(from->toWide[static_cast<unsigned char>(source[i])]);
        destination[i] = it != to->toByte.end() ? static_cast<char>(it->second) : '?';
    }
    return TRUE;
}

namespace platform {

bool SetAnsiCodePage(UINT codePage)
{
    if (!IsValidCodePage(codePage))
        return false;
    AnsiPage().store(codePage);
    return true;
}

bool SetOemCodePage(UINT codePage)
{
    if (!IsValidCodePage(codePage))
        return false;
    OemPage().store(codePage);
    return true;
}

} // namespace platform
