#include "ko/exceptions.h"

#include <cstdio>
#include <mutex>

#include "ko/type_name.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/error_text.h"
#include "platform/last_error.h"

namespace {

bool SameName(std::string const& a, std::string const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::mutex& WhatMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string ValueText(_value_t const& value)
{
    if (!value.has_value())
        return {};
    std::string text = value.as_string();
    int const vt = value.vartype();
    if (vt == 22 || vt == 19) {
        char hex[24];
        std::snprintf(hex, sizeof hex, " (0x%x)", static_cast<unsigned>(value.as_ulong()));
        text += hex;
    }
    return text;
}

std::string Compose(std::vector<named_value> const& values)
{
    if (values.size() == 1 && values[0].first == "Text") {
        _value_t const& v = values[0].second;
        if (!v.has_value())
            return {};
        try {
            return static_cast<std::string>(v);
        } VELIX_CATCH_ALL {
            return v.as_string();
        }
    }
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += '\n';
        text += values[i].first;
        text += ": ";
        try {
            text += ValueText(values[i].second);
        } VELIX_CATCH_ALL {
            // A value that cannot be shown leaves its line with the name only.
        }
    }
    return text;
}

std::wstring SystemText(int code)
{
    auto text = platform::SystemMessageText(static_cast<DWORD>(code));
    if (!text)
        return {};
    while (!text->empty() && (text->back() == L'\r' || text->back() == L'\n'))
        text->pop_back();
    return *text;
}

} // namespace

EGeneric::EGeneric(named_value const& v1) : m_values{v1} {}
EGeneric::EGeneric(named_value const& v1, named_value const& v2) : m_values{v1, v2} {}
EGeneric::EGeneric(named_value const& v1, named_value const& v2, named_value const& v3) : m_values{v1, v2, v3} {}
EGeneric::EGeneric(named_value const& v1, named_value const& v2, named_value const& v3, named_value const& v4)
    : m_values{v1, v2, v3, v4}
{
}
EGeneric::EGeneric(named_value const& v1, named_value const& v2, named_value const& v3, named_value const& v4,
                   named_value const& v5)
    : m_values{v1, v2, v3, v4, v5}
{
}
EGeneric::EGeneric(named_value const& v1, named_value const& v2, named_value const& v3, named_value const& v4,
                   named_value const& v5, named_value const& v6)
    : m_values{v1, v2, v3, v4, v5, v6}
{
}
EGeneric::EGeneric(EGeneric const& other) : std::exception(other), m_values(other.m_values) {}

EGeneric& EGeneric::operator=(EGeneric const& other)
{
    m_values = other.m_values;
    return *this;
}

EGeneric::~EGeneric() = default;

void EGeneric::put_value(std::string const& name, _value_t const& value)
{
    for (auto& v : m_values) {
        if (SameName(v.first, name)) {
            v.second = value;
            return;
        }
    }
    m_values.emplace_back(name, value);
}

_value_t EGeneric::get_value(std::string const& name) const
{
    for (auto const& v : m_values) {
        if (SameName(v.first, name))
            return v.second;
    }
    return _value_t();
}

_value_t& EGeneric::operator[](std::string const& name)
{
    for (auto& v : m_values) {
        if (SameName(v.first, name))
            return v.second;
    }
    m_values.emplace_back(name, _value_t());
    return m_values.back().second;
}

void EGeneric::move_to_end(std::string const& name)
{
    for (std::size_t i = 0; i + 1 < m_values.size(); ++i) {
        if (SameName(m_values[i].first, name)) {
            std::swap(m_values[i], m_values.back());
            return;
        }
    }
}

char const* EGeneric::what() const noexcept
{
    try {
        std::lock_guard lock(WhatMutex());
        std::string text = Compose(m_values);
        // Rewritten only when the values changed, so a pointer handed out
        // earlier stays good while the exception is left as it is.
        if (text != m_what)
            m_what = std::move(text);
        return m_what.c_str();
    } VELIX_CATCH_EVERYTHING {
        return "";
    }
}

ESystemException::ESystemException(int code) : EGeneric({"Code", code}, {"Text", SystemText(code)}) {}
ESystemException::ESystemException(int code, named_value const& v1)
    : EGeneric({"Code", code}, {"Text", SystemText(code)}, v1)
{
}
ESystemException::ESystemException(int code, named_value const& v1, named_value const& v2)
    : EGeneric({"Code", code}, {"Text", SystemText(code)}, v1, v2)
{
}

void ThrowSystemException() { throw ESystemException(static_cast<int>(GetLastError())); }
void ThrowTimeoutException() { throw ESystemException(258); }

EComException::EComException(HRESULT hr, IErrorInfo* info)
{
    put_value("Code", static_cast<int>(hr));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(hr));
    put_value("HRESULT", std::string(hex));
    if (auto text = platform::SystemMessageText(static_cast<DWORD>(hr), platform::MessageWidth::Unbroken))
        put_value("Text", *text);
    if (info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description)
            put_value("Description", _bstr_t(description, false));
        BSTR source = nullptr;
        if (SUCCEEDED(info->GetSource(&source)) && source)
            put_value("Source", _bstr_t(source, false));
    }
}

namespace {
struct InfoReference {
    IErrorInfo* info;
    ~InfoReference()
    {
        if (info)
            info->Release();
    }
};
} // namespace

EComException::EComException(_com_error const& error) : EComException(error.Error(), InfoReference{error.ErrorInfo()}.info)
{
}

void com_error_handler(HRESULT hr, IErrorInfo* info)
{
    InfoReference const owned{info};
    throw EComException(hr, info);
}

void install_com_error_handler() { _set_com_error_handler(&com_error_handler); }

EBadCastException::EBadCastException(std::type_info const& from, std::type_info const& to)
    : EGeneric({"Text", "Bad cast"}, {"From", ko::printable_type_name(from)}, {"To", ko::printable_type_name(to)})
{
}

EBadCastException::EBadCastException(std::type_info const& from, std::type_info const& to,
                                     std::type_info const& real)
    : EGeneric({"Text", "Bad cast"}, {"From", ko::printable_type_name(from)}, {"To", ko::printable_type_name(to)},
               {"RealType", ko::printable_type_name(real)})
{
}

ENotImplemented::ENotImplemented(char const* function, char const* file, int line)
    : EGeneric({"Text", "Not implemented"}, {"SourceFile", std::string(file ? file : "")}, {"SourceLine", line},
               {"Function", std::string(function ? function : "")})
{
}

ERuntimeException::ERuntimeException(int code, named_value const& v1) : EGeneric({"Code", code}, v1) {}
ERuntimeException::ERuntimeException(int code, named_value const& v1, named_value const& v2)
    : EGeneric({"Code", code}, v1, v2)
{
}
