/*
 * Answers a small form of WQL from registry keys, one key per object. A query passes through fixed
 * stages: the service switch, the namespace, the language, then the parser, and the first that
 * objects decides the error code. What is left names a class key, whose subkeys are read one by
 * one and filtered by the where clause. The functions in the platform namespace write the same
 * keys, and as nothing is cached here, a change shows in the next query.
 */
#include "platform/wmi.h"

#include <cwctype>
#include <optional>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

constexpr wchar_t kWmiKey[] = L"SOFTWARE\\Velix\\Platform\\Wmi";

// Folds case one character at a time; the comparisons below apply it to both sides or to one side
// against a lower-case literal.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// The service counts as on unless a proper non-zero DWORD says otherwise: a missing key, a missing
// value, another type or another size all give false. A fresh machine root therefore needs no
// setup.
bool WmiDisabled()
{
    DWORD disabled = 0;
    DWORD size = sizeof disabled;
    DWORD type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWmiKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    LSTATUS const status =
        RegQueryValueExW(key, L"Disabled", nullptr, &type, reinterpret_cast<BYTE*>(&disabled), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof disabled && disabled != 0;
}

// "root\cimv2" of "\\.\root\cimv2"; nothing for another machine or form.
std::optional<std::wstring> LocalNamespace(std::wstring name)
{
    // Takes off the four characters that stand for the local machine, in either slash style.
    // "\\other\root\cimv2" doesn't have them, keeps its leading backslash and is refused below.
    if (name.rfind(L"\\\\.\\", 0) == 0 || name.rfind(L"//./", 0) == 0)
        name.erase(0, 4);
    for (wchar_t& c : name)
        c = c == L'/' ? L'\\' : c;
    // The name becomes part of a registry path, so empty parts and a leading backslash are
    // refused.
    if (name.empty() || name.find(L"\\\\") != std::wstring::npos || name.front() == L'\\')
        return std::nullopt;
    // The backslash belongs to the prefix: "root\cimv2" passes and "rootx" doesn't. The result
    // keeps its letter case, since registry lookups ignore it.
    if (Lower(name) != L"root" && Lower(name).rfind(L"root\\", 0) != 0)
        return std::nullopt;
    return name;
}

// A parsed query. Without a where clause, where is empty and each object of the class matches.
struct Query {
    std::wstring className;
    std::optional<std::pair<std::wstring, std::wstring>> where;
};

// Cuts a query into tokens from left to right. Next() returns nothing both at the end and on text
// it can't read; Bad() tells the two apart, so a caller that accepts the end must ask it. The text
// is held by reference and must outlive the object.
class Tokens {
public:
    explicit Tokens(std::wstring const& text) : m_text(text) {}

    // A word, "*", "=" or a quoted text (quotes taken off); nothing at the end.
    std::optional<std::wstring> Next(bool& quoted)
    {
        quoted = false;
        while (m_at < m_text.size() && std::iswspace(static_cast<wint_t>(m_text[m_at])))
            ++m_at;
        if (m_at >= m_text.size())
            return std::nullopt;
        wchar_t const c = m_text[m_at];
        // These stand alone even without spaces, so hotfixid='KB1' gives hotfixid, = and KB1.
        if (c == L'*' || c == L'=') {
            ++m_at;
            return std::wstring(1, c);
        }
        if (c == L'\'' || c == L'"') {
            // The text runs to the next quote of the same kind, so the other kind may appear
            // inside. There is no escape, and a missing closing quote makes the query bad.
            std::size_t const end = m_text.find(c, m_at + 1);
            if (end == std::wstring::npos) {
                m_bad = true;
                return std::nullopt;
            }
            std::wstring value = m_text.substr(m_at + 1, end - m_at - 1);
            m_at = end + 1;
            quoted = true;
            return value;
        }
        std::size_t const start = m_at;
        while (m_at < m_text.size() && (std::iswalnum(static_cast<wint_t>(m_text[m_at])) || m_text[m_at] == L'_'))
            ++m_at;
        // No progress means a character outside the grammar, such as a comma or a semicolon.
        if (m_at == start) {
            m_bad = true;
            return std::nullopt;
        }
        return m_text.substr(start, m_at - start);
    }
    bool Bad() const { return m_bad; }

private:
    std::wstring const& m_text;
    std::size_t m_at = 0;
    bool m_bad = false;
};

// Reads one fixed order of tokens and gives nothing at the first that doesn't fit. Keywords must
// be unquoted, so a quoted 'select' is not the keyword.
std::optional<Query> ParseQuery(std::wstring const& text)
{
    Tokens tokens(text);
    bool quoted = false;
    auto word = [&](wchar_t const* expected) {
        auto const t = tokens.Next(quoted);
        return t && !quoted && Lower(*t) == expected;
    };
    // Each call takes one token, so the order of these tests is the grammar itself.
    if (!word(L"select") || !word(L"*") || !word(L"from"))
        return std::nullopt;
    Query query;
    auto const className = tokens.Next(quoted);
    if (!className || quoted)
        return std::nullopt;
    query.className = *className;
    auto const next = tokens.Next(quoted);
    // The query may end after the class name, but not because of a character that couldn't be
    // read: "select * from x;" is refused.
    if (!next)
        return tokens.Bad() ? std::nullopt : std::optional<Query>(query);
    if (quoted || Lower(*next) != L"where")
        return std::nullopt;
    auto const property = tokens.Next(quoted);
    if (!property || quoted || *property == L"=" || !word(L"="))
        return std::nullopt;
    auto const value = tokens.Next(quoted);
    // The value must be quoted, and that is tested before the next call of Next() overwrites the
    // flag. Anything after the value is refused, so "a='1' and b='2'" fails at "and".
    if (!value || !quoted || tokens.Next(quoted) || tokens.Bad())
        return std::nullopt;
    query.where.emplace(*property, *value);
    return query;
}

std::wstring Text(std::vector<BYTE> const& data)
{
    std::wstring text = platform::FromUtf16LeBytes(data.data(), data.size());
    // Stored strings normally end in a zero character, which would make "KB1" differ from the same
    // text in a query.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

WmiObject ReadObject(HKEY key)
{
    WmiObject object;
    // Each value is read in two calls, the first for the size of its data and the second for the
    // data. The loop ends at the first call that fails, which is how the end of the list shows.
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD nameLength = 256;
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::vector<BYTE> data(size);
        // The first call replaced the buffer's size with the length of the name, so it is set
        // again.
        nameLength = 256;
        if (RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            break;
        data.resize(size);
        if (type == REG_SZ)
            object.properties.emplace_back(name, Text(data));
    }
    return object;
}

// The first property of that name decides. An object without it doesn't match.
bool Matches(WmiObject const& object, std::pair<std::wstring, std::wstring> const& where)
{
    for (auto const& [name, value] : object.properties) {
        if (Lower(name) == Lower(where.first))
            return Lower(value) == Lower(where.second);
    }
    return false;
}

} // namespace

HRESULT WmiExecQuery(wchar_t const* nameSpace, wchar_t const* language, wchar_t const* query, ULONG maxObjects,
                     std::vector<WmiObject>& objects)
{
    // Cleared first, so a caller who reuses the vector sees no old objects after an error.
    objects.clear();
    if (WmiDisabled())
        return WBEM_SERVICE_UNAVAILABLE;
    std::optional<std::wstring> const space = LocalNamespace(nameSpace ? nameSpace : L"");
    if (!space)
        return WBEM_E_INVALID_NAMESPACE;
    if (!language || Lower(language) != L"wql")
        return WBEM_E_INVALID_QUERY_TYPE;
    std::optional<Query> const parsed = ParseQuery(query ? query : L"");
    if (!parsed)
        return WBEM_E_INVALID_QUERY;
    HKEY classKey = nullptr;
    std::wstring const path = std::wstring(kWmiKey) + L"\\" + *space + L"\\" + parsed->className;
    // A class without a key is an empty answer and not an error, and so is a well-formed namespace
    // below root that holds nothing.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS)
        return S_OK;
    // The limit counts objects that matched, not keys looked at, so a match behind others is still
    // found with a limit of 1. A limit of 0 gives none.
    for (DWORD index = 0; objects.size() < maxObjects; ++index) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(classKey, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY instance = nullptr;
        if (RegOpenKeyExW(classKey, name, 0, KEY_READ, &instance) != ERROR_SUCCESS)
            continue;
        WmiObject object = ReadObject(instance);
        RegCloseKey(instance);
        if (!parsed->where || Matches(object, *parsed->where))
            objects.push_back(std::move(object));
    }
    RegCloseKey(classKey);
    return S_OK;
}

namespace platform {

LONG SetWmiEnabled(bool enabled)
{
    // The registry holds the opposite of the argument: 1 for off, 0 for on.
    DWORD const disabled = enabled ? 0 : 1;
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kWmiKey, L"Disabled", REG_DWORD, &disabled, sizeof disabled);
}

// The namespace goes into the path as it stands, so it must come without the "\\.\" that
// WmiExecQuery takes off.
LONG AddWmiObject(std::wstring const& nameSpace, std::wstring const& className, std::wstring const& instance,
                  WmiObject const& object)
{
    std::wstring const path = std::wstring(kWmiKey) + L"\\" + nameSpace + L"\\" + className + L"\\" + instance;
    // Removes an earlier object of that name, so none of its properties remain beside the new
    // ones. The result is ignored because a new object has nothing to delete.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    for (auto const& [name, value] : object.properties) {
        std::vector<std::uint8_t> data = ToUtf16LeBytes(value);
        data.insert(data.end(), {0, 0});
        // The first failure ends the loop and is returned; properties written before it stay.
        status = RegSetValueExW(key, name.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
        if (status != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(key);
    return status;
}

} // namespace platform
