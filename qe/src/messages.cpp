#include "qe/messages.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module_list.h"
#include "platform/string_resource.h"

// The framework library's own handle.
QE_DEFINE_SELF_INSTANCE();

namespace qe {

std::wstring LoadModuleString(HMODULE module, unsigned int id)
{
    wchar_t const* text = nullptr;
    int const length = LoadStringW(module, id, reinterpret_cast<wchar_t*>(&text), 0);
    if (length >= 1)
        return std::wstring(text, static_cast<std::size_t>(length));
    DWORD const error = GetLastError();
    return platform::FormatW(L"<ERROR (%u) LOADING STRING: %u, g_hSelfInstance = %p>", error, id,
                             static_cast<void*>(module));
}

namespace {

// What the value of one argument number must be, as the inserts naming it read it.
enum class Need { Anything, Integer, WideText, NarrowText };

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// What the value of a conversion reads, once its "*" widths are taken: the
// text width of %s and %S by the runtime's rule for a wide format (h narrow,
// l and w wide, else s wide and S narrow), a number for the integer and
// character conversions, anything for %p. False for a floating-point value,
// which no insert here is given.
bool ValueNeed(std::wstring_view conversion, platform::FormatArgumentKind kind, Need& need)
{
    switch (kind) {
    case platform::FormatArgumentKind::Int32:
    case platform::FormatArgumentKind::Int64:
        need = Need::Integer;
        return true;
    case platform::FormatArgumentKind::Double:
    case platform::FormatArgumentKind::LongDouble:
        return false;
    case platform::FormatArgumentKind::Pointer:
        break;
    }
    wchar_t const type = conversion.back();
    if (type != L's' && type != L'S') {
        need = Need::Anything;
        return true;
    }
    std::wstring_view const size = conversion.substr(0, conversion.size() - 1);
    auto endsWith = [&size](std::wstring_view tail) { return size.ends_with(tail); };
    bool wide = type == L's';
    if (endsWith(L"h") && !endsWith(L"hh"))
        wide = false;
    else if ((endsWith(L"l") && !endsWith(L"ll")) || endsWith(L"w"))
        wide = true;
    need = wide ? Need::WideText : Need::NarrowText;
    return true;
}

// The values laid out as FormatMessage reads an argument array, one
// pointer-sized value per argument number, after every insert of the text was
// checked against the value it names. Text of the other width is converted
// into converted, which must outlive the array.
class ArgumentArray {
public:
    explicit ArgumentArray(std::initializer_list<MessageInsert> inserts)
        : m_inserts(inserts.begin(), inserts.end()), m_needs(inserts.size(), Need::Anything)
    {
    }

    // False when the text cannot be formatted with these values: a malformed
    // insert (FormatMessage refuses it too), an insert naming a value that is
    // not there, or one that takes a value of another kind than given.
    bool Check(std::wstring_view text)
    {
        std::vector<platform::FormatArgumentKind> kinds;
        // Every insert counts, even after a %0, as FormatMessage reads them all.
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != L'%' || i + 1 >= text.size()) {
                ++i;
                continue;
            }
            ++i;
            if (text[i] < L'1' || text[i] > L'9') {
                ++i; // an escape: the character after the percent sign is not an insert
                continue;
            }
            unsigned number = static_cast<unsigned>(text[i++] - L'0');
            if (i < text.size() && IsDigit(text[i]))
                number = number * 10 + static_cast<unsigned>(text[i++] - L'0');
            std::wstring_view conversion = L"s";
            if (i < text.size() && text[i] == L'!') {
                std::size_t const end = text.find(L'!', i + 1);
                if (end == std::wstring_view::npos || end == i + 1)
                    return false;
                conversion = text.substr(i + 1, end - i - 1);
                i = end + 1;
            }
            if (!platform::ConversionArgumentKinds(conversion, kinds))
                return false;
            // A "*" width or precision takes the numbers before the value's.
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                Need need = Need::Integer;
                if (k + 1 == kinds.size() && !ValueNeed(conversion, kinds[k], need))
                    return false;
                if (!Take(number + static_cast<unsigned>(k), need))
                    return false;
            }
        }
        return true;
    }

    // The array, with text converted where an insert takes the other width.
    DWORD_PTR* Values()
    {
        m_values.resize(m_inserts.size());
        m_converted.reserve(m_inserts.size());
        for (std::size_t n = 0; n < m_inserts.size(); ++n) {
            MessageInsert const& insert = m_inserts[n];
            switch (insert.GetKind()) {
            case MessageInsert::Kind::Integer:
                m_values[n] = static_cast<DWORD_PTR>(insert.Integer());
                break;
            case MessageInsert::Kind::WideText:
                m_values[n] = m_needs[n] == Need::NarrowText ? Narrow(insert.WideText())
                                                             : reinterpret_cast<DWORD_PTR>(insert.WideText());
                break;
            case MessageInsert::Kind::NarrowText:
                m_values[n] = m_needs[n] == Need::WideText ? Wide(insert.NarrowText())
                                                           : reinterpret_cast<DWORD_PTR>(insert.NarrowText());
                break;
            }
        }
        return m_values.empty() ? nullptr : m_values.data();
    }

private:
    bool Take(unsigned number, Need need)
    {
        if (number == 0 || number > m_inserts.size())
            return false;
        MessageInsert const& insert = m_inserts[number - 1];
        Need& held = m_needs[number - 1];
        if (need == Need::Anything)
            return true;
        bool const text = insert.GetKind() != MessageInsert::Kind::Integer;
        if (text != (need != Need::Integer))
            return false;
        // One value per number: text read at both widths has no one form.
        if (held != Need::Anything && held != need)
            return false;
        held = need;
        return true;
    }

    // The converted texts are kept as strings, reserved beforehand so that the
    // pointers handed out stay where they are.
    DWORD_PTR Wide(char const* text)
    {
        if (!text)
            return 0;
        std::wstring& out = m_converted.emplace_back().wide;
        int const length = static_cast<int>(std::char_traits<char>::length(text));
        int const size = length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
        out.assign(static_cast<std::size_t>(std::max(size, 0)), L'\0');
        if (size > 0)
            MultiByteToWideChar(CP_ACP, 0, text, length, out.data(), size);
        return reinterpret_cast<DWORD_PTR>(out.c_str());
    }

    DWORD_PTR Narrow(wchar_t const* text)
    {
        if (!text)
            return 0;
        std::string& out = m_converted.emplace_back().narrow;
        int const length = static_cast<int>(std::char_traits<wchar_t>::length(text));
        int const size =
            length == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
        out.assign(static_cast<std::size_t>(std::max(size, 0)), '\0');
        if (size > 0)
            WideCharToMultiByte(CP_ACP, 0, text, length, out.data(), size, nullptr, nullptr);
        return reinterpret_cast<DWORD_PTR>(out.c_str());
    }

    struct Converted {
        std::wstring wide;
        std::string narrow;
    };

    std::vector<MessageInsert> m_inserts;
    std::vector<Need> m_needs;
    std::vector<Converted> m_converted;
    std::vector<DWORD_PTR> m_values;
};

} // namespace

std::wstring FormatMessageInserts(std::wstring const& format, std::initializer_list<MessageInsert> inserts)
{
    ArgumentArray arguments(inserts);
    if (!arguments.Check(format))
        return format;
    wchar_t* buffer = nullptr;
    DWORD const length =
        FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       format.c_str(), 0, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                       reinterpret_cast<va_list*>(arguments.Values()));
    if (length == 0)
        return format;
    std::wstring text(buffer, length);
    LocalFree(buffer);
    return text;
}

std::wstring FormatModuleMessage(HMODULE module, unsigned int id, std::initializer_list<MessageInsert> inserts)
{
    return FormatMessageInserts(LoadModuleString(module, id), inserts);
}

HMODULE ModuleOfAddress(void const* address)
{
    auto const module = platform::ModuleContaining(reinterpret_cast<std::uintptr_t>(address));
    return module ? reinterpret_cast<HMODULE>(module->base) : nullptr;
}

} // namespace qe
