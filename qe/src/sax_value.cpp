#include "qe/sax_value.h"

#include <cstdlib>
#include <memory>

#include "atl_base64.h"
#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/utf16.h"
#include "platform/variant.h"

namespace qe {

namespace {

struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
template <class T>
using HeapBlock = std::unique_ptr<T[], FreeBlock>;

// A zero-filled block of count elements from the heap; null when count is not
// positive or there is no memory.
template <class T>
HeapBlock<T> ZeroedBlock(long long count)
{
    if (count <= 0)
        return nullptr;
    return HeapBlock<T>(static_cast<T*>(std::calloc(static_cast<std::size_t>(count), sizeof(T))));
}

wchar_t const* const kTrue = L"true";
wchar_t const* const kFalse = L"false";

} // namespace

CSaxValue::CSaxValue(ULONG value) : m_text(std::to_wstring(value)) {}

CSaxValue::CSaxValue(long long value) : m_text(std::to_wstring(value)) {}

CSaxValue::CSaxValue(wchar_t const* text) : m_text(text ? text : L"") {}

CSaxValue::CSaxValue(bool value) : m_text(value ? kTrue : kFalse) {}

CSaxValue::CSaxValue(unsigned char const* data, int length)
{
    if (!data)
        return;
    int size = atl::Base64EncodeGetRequiredLength(length);
    HeapBlock<char> encoded = ZeroedBlock<char>(static_cast<long long>(size) + 1);
    if (!encoded || !atl::Base64Encode(data, length, encoded.get(), &size) || size == 0)
        return;
    // The encoder writes ASCII only, which every ANSI page widens one to one.
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    int const widened = MultiByteToWideChar(CP_ACP, 0, encoded.get(), size, wide.data(), size);
    if (widened <= 0)
        return;
    wide.resize(static_cast<std::size_t>(widened));
    m_text = std::move(wide);
}

CSaxValue& CSaxValue::operator=(_variant_t& value)
{
    if (value.vt == VT_BSTR && value.bstrVal)
        m_text = platform::FromUtf16(value.bstrVal, std::char_traits<char16_t>::length(value.bstrVal));
    else
        m_text.clear();
    return *this;
}

CSaxValue& CSaxValue::operator=(std::wstring const& text)
{
    m_text = text;
    return *this;
}

CSaxValue& CSaxValue::operator=(wchar_t const* text)
{
    m_text = text ? text : L"";
    return *this;
}

CSaxValue& CSaxValue::operator=(bool value)
{
    m_text = value ? kTrue : kFalse;
    return *this;
}

CSaxValue& CSaxValue::operator=(CSaxValue const& other)
{
    m_text = other.m_text;
    return *this;
}

CSaxValue& CSaxValue::operator+=(std::wstring const& text)
{
    m_text += text;
    return *this;
}

CSaxValue& CSaxValue::operator+=(wchar_t const* text)
{
    if (text)
        m_text += text;
    return *this;
}

CSaxValue& CSaxValue::operator+=(ULONG value)
{
    m_text += std::to_wstring(value);
    return *this;
}

CSaxValue::operator bool() const
{
    std::wstring_view const expected = kTrue;
    if (m_text.size() != expected.size())
        return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        wchar_t c = m_text[i];
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != expected[i])
            return false;
    }
    return true;
}

bool CSaxValue::GetRawData(unsigned char* data, int* length) const
{
    if (!length)
        return false;
    // Characters as Windows counts them: UTF-16 units.
    auto const characters = static_cast<int>(platform::Utf16Length(m_text));
    if (!data) {
        *length = characters;
        return true;
    }
    HeapBlock<char> narrow = ZeroedBlock<char>(static_cast<long long>(characters) + 1);
    if (!narrow)
        return false;
    if (!m_text.empty())
        WideCharToMultiByte(CP_ACP, 0, m_text.data(), static_cast<int>(m_text.size()), narrow.get(), characters,
                            nullptr, nullptr);
    return atl::Base64Decode(narrow.get(), characters, data, length) != FALSE;
}

} // namespace qe
