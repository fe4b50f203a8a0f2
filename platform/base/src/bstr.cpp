#include "platform/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/utf16.h"

namespace {

// Layout: [4-byte byte length][units][terminator]; the BSTR points at the units.
// Zeroed, or with only the terminator set for a caller that writes every byte.
BSTR Allocate(UINT bytes, bool zeroed = true)
{
    std::size_t const total = sizeof(std::uint32_t) + static_cast<std::size_t>(bytes) + sizeof(OLECHAR);
    auto* block = static_cast<std::uint8_t*>(zeroed ? std::calloc(1, total) : std::malloc(total));
    if (!block)
        return nullptr;
    std::uint32_t const length = bytes;
    std::memcpy(block, &length, sizeof length);
    if (!zeroed)
        std::memset(block + sizeof(std::uint32_t) + bytes, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(block + sizeof(std::uint32_t));
}

std::uint8_t* Block(BSTR text) { return reinterpret_cast<std::uint8_t*>(text) - sizeof(std::uint32_t); }

} // namespace

BSTR SysAllocStringLen(OLECHAR const* text, UINT units)
{
    if (units > 0x7FFFFFFFu / sizeof(OLECHAR))
        return nullptr;
    BSTR const result = Allocate(units * static_cast<UINT>(sizeof(OLECHAR)), text == nullptr);
    if (result && text)
        std::memcpy(result, text, units * sizeof(OLECHAR));
    return result;
}

BSTR SysAllocString(OLECHAR const* text)
{
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocStringByteLen(char const* bytes, UINT length)
{
    BSTR const result = Allocate(length);
    if (result && bytes)
        std::memcpy(result, bytes, length);
    return result;
}

void SysFreeString(BSTR text)
{
    if (text)
        std::free(Block(text));
}

UINT SysStringByteLen(BSTR text)
{
    if (!text)
        return 0;
    std::uint32_t length = 0;
    std::memcpy(&length, Block(text), sizeof length);
    return length;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / static_cast<UINT>(sizeof(OLECHAR)); }

namespace platform {

BSTR SysAllocUnits(UINT units)
{
    if (units > 0x7FFFFFFFu / sizeof(OLECHAR))
        return nullptr;
    return Allocate(units * static_cast<UINT>(sizeof(OLECHAR)), false);
}

BSTR SysAllocWide(std::wstring_view text)
{
    // Encoded in place: COM strings of megabytes come this way.
    std::size_t const units = Utf16Length(text);
    if (units > 0x7FFFFFFFu / sizeof(OLECHAR))
        return nullptr;
    BSTR const result = SysAllocUnits(static_cast<UINT>(units));
    if (!result)
        return nullptr;
    OLECHAR* to = result;
    for (wchar_t const w : text) {
        auto c = static_cast<char32_t>(w);
        if (c <= 0xFFFF) {
            *to++ = static_cast<OLECHAR>(c);
        } else if (c <= 0x10FFFF) {
            c -= 0x10000;
            *to++ = static_cast<OLECHAR>(0xD800 + (c >> 10));
            *to++ = static_cast<OLECHAR>(0xDC00 + (c & 0x3FF));
        } else {
            *to++ = static_cast<OLECHAR>(0xFFFD);
        }
    }
    return result;
}

} // namespace platform

struct _bstr_t::Data {
    BSTR text = nullptr;
    std::atomic<std::uint32_t> refs{1};
    mutable std::atomic<wchar_t*> wide{nullptr};
    mutable std::atomic<char*> narrow{nullptr};

    explicit Data(BSTR t) : text(t) {}
    ~Data()
    {
        SysFreeString(text);
        delete[] wide.load();
        delete[] narrow.load();
    }
};

namespace {

_bstr_t::Data* NewData(BSTR text)
{
    return text ? new _bstr_t::Data(text) : nullptr;
}

BSTR FromAnsi(char const* text)
{
    std::size_t const length = std::strlen(text);
    if (length == 0)
        return SysAllocStringLen(nullptr, 0);
    int const n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    if (n <= 0)
        throw std::bad_alloc();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), n);
    return platform::SysAllocWide(wide);
}

template <typename C>
C* Publish(std::atomic<C*>& slot, std::basic_string<C> const& value)
{
    C* fresh = new C[value.size() + 1];
    std::memcpy(fresh, value.data(), value.size() * sizeof(C));
    fresh[value.size()] = C{};
    C* expected = nullptr;
    // Another thread may have published the same text first; keep the first.
    if (!slot.compare_exchange_strong(expected, fresh)) {
        delete[] fresh;
        return expected;
    }
    return fresh;
}

} // namespace


_bstr_t::_bstr_t(_bstr_t const& other) noexcept : m_data(other.m_data)
{
    if (m_data)
        m_data->refs.fetch_add(1, std::memory_order_relaxed);
}

_bstr_t::_bstr_t(_bstr_t&& other) noexcept : m_data(other.m_data) { other.m_data = nullptr; }

_bstr_t::_bstr_t(char const* text)
{
    if (text) {
        BSTR const b = FromAnsi(text);
        if (!b)
            throw std::bad_alloc();
        m_data = new Data(b);
    }
}

_bstr_t::_bstr_t(wchar_t const* text)
{
    if (text) {
        BSTR const b = platform::SysAllocWide(std::wstring_view(text));
        if (!b)
            throw std::bad_alloc();
        m_data = new Data(b);
    }
}

_bstr_t::_bstr_t(std::wstring_view text)
{
    BSTR const b = platform::SysAllocWide(text);
    if (!b)
        throw std::bad_alloc();
    m_data = new Data(b);
}

_bstr_t::_bstr_t(BSTR text, bool copy)
{
    if (!text)
        return;
    if (copy) {
        BSTR const b = SysAllocStringLen(text, SysStringLen(text));
        if (!b)
            throw std::bad_alloc();
        m_data = new Data(b);
    } else {
        m_data = new Data(text);
    }
}

_bstr_t::~_bstr_t() { Release(); }

void _bstr_t::Release() noexcept
{
    if (m_data && m_data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete m_data;
    m_data = nullptr;
}

_bstr_t& _bstr_t::operator=(_bstr_t const& other) noexcept
{
    if (m_data != other.m_data) {
        if (other.m_data)
            other.m_data->refs.fetch_add(1, std::memory_order_relaxed);
        Release();
        m_data = other.m_data;
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(_bstr_t&& other) noexcept
{
    if (this != &other) {
        Release();
        m_data = other.m_data;
        other.m_data = nullptr;
    }
    return *this;
}

_bstr_t& _bstr_t::operator=(char const* text) { return *this = _bstr_t(text); }
_bstr_t& _bstr_t::operator=(wchar_t const* text) { return *this = _bstr_t(text); }

_bstr_t& _bstr_t::operator+=(_bstr_t const& other) { return *this = *this + other; }

_bstr_t _bstr_t::operator+(_bstr_t const& other) const
{
    UINT const a = length();
    UINT const b = other.length();
    if (!m_data && !other.m_data)
        return _bstr_t();
    BSTR const joined = SysAllocStringLen(nullptr, a + b);
    if (!joined)
        throw std::bad_alloc();
    if (a)
        std::memcpy(joined, GetBSTR(), a * sizeof(OLECHAR));
    if (b)
        std::memcpy(joined + a, other.GetBSTR(), b * sizeof(OLECHAR));
    return _bstr_t(NewData(joined));
}

BSTR _bstr_t::GetBSTR() const noexcept { return m_data ? m_data->text : nullptr; }

BSTR* _bstr_t::GetAddress()
{
    Release();
    m_data = new Data(nullptr);
    return &m_data->text;
}

void _bstr_t::Attach(BSTR text)
{
    // Its only holder keeps the shared record for the new string: a reader
    // that attaches a value per row would otherwise make one per row.
    if (text && m_data && m_data->refs.load(std::memory_order_acquire) == 1) {
        if (m_data->text != text)
            SysFreeString(m_data->text);
        m_data->text = text;
        // Sole holder, so nobody fills the views meanwhile: a plain look first
        // spares the locked exchange a row's value would otherwise pay.
        if (m_data->wide.load(std::memory_order_relaxed))
            delete[] m_data->wide.exchange(nullptr);
        if (m_data->narrow.load(std::memory_order_relaxed))
            delete[] m_data->narrow.exchange(nullptr);
        return;
    }
    Release();
    m_data = NewData(text);
}

BSTR _bstr_t::Detach() noexcept
{
    if (!m_data)
        return nullptr;
    BSTR result = nullptr;
    if (m_data->refs.load() == 1) {
        result = m_data->text;
        m_data->text = nullptr;
    } else {
        result = SysAllocStringLen(m_data->text, SysStringLen(m_data->text));
    }
    Release();
    return result;
}

BSTR _bstr_t::copy(bool copyString) const
{
    if (!copyString)
        return GetBSTR();
    BSTR const text = GetBSTR();
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}

void _bstr_t::Assign(BSTR text) { *this = _bstr_t(text, true); }

unsigned int _bstr_t::length() const noexcept { return SysStringLen(GetBSTR()); }

std::u16string _bstr_t::u16() const
{
    BSTR const text = GetBSTR();
    return text ? std::u16string(text, SysStringLen(text)) : std::u16string();
}

std::wstring _bstr_t::wstr() const
{
    BSTR const text = GetBSTR();
    return text ? platform::FromUtf16(text, SysStringLen(text)) : std::wstring();
}

_bstr_t::operator wchar_t const*() const
{
    if (!m_data || !m_data->text)
        return nullptr;
    if (wchar_t* cached = m_data->wide.load())
        return cached;
    return Publish(m_data->wide, wstr());
}

_bstr_t::operator char const*() const
{
    if (!m_data || !m_data->text)
        return nullptr;
    if (char* cached = m_data->narrow.load())
        return cached;
    std::wstring const wide = wstr();
    std::string narrow;
    if (!wide.empty()) {
        int const n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
        if (n > 0) {
            narrow.resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), n, nullptr,
                                nullptr);
        }
    }
    return Publish(m_data->narrow, narrow);
}

int _bstr_t::compare(_bstr_t const& other) const noexcept
{
    BSTR const a = GetBSTR();
    BSTR const b = other.GetBSTR();
    UINT const la = SysStringLen(a);
    UINT const lb = SysStringLen(b);
    UINT const common = la < lb ? la : lb;
    for (UINT i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}
