// The agent's command-line keys and values.
#include "tovrin/cmd_line_parser.h"

#include <cwctype>
#include <utility>

CCmdLineParser::CCmdLineParser(wchar_t const* commandLine, bool caseSensitive) : m_caseSensitive(caseSensitive)
{
    if (commandLine)
        Parse(commandLine);
}

CCmdLineParser::~CCmdLineParser() = default;

std::wstring CCmdLineParser::Fold(std::wstring key) const
{
    if (!m_caseSensitive) {
        for (wchar_t& c : key)
            c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return key;
}

void CCmdLineParser::Store(std::wstring key, std::wstring value)
{
    if (key.empty())
        return;
    // The first value given for a key counts.
    m_values.emplace(Fold(std::move(key)), std::move(value));
}

bool CCmdLineParser::Parse(wchar_t const* text)
{
    if (!text)
        return false;
    m_commandLine = text;
    m_values.clear();
    std::wstring const& line = m_commandLine;
    std::size_t const length = line.size();
    std::size_t position = 0;
    while (position < length) {
        std::size_t const introducer = line.find_first_of(L"-/", position);
        if (introducer == std::wstring::npos)
            break;
        std::size_t const keyStart = introducer + 1;
        if (keyStart >= length)
            break;
        std::size_t const separator = line.find_first_of(L" :", keyStart);
        if (separator == std::wstring::npos) {
            Store(line.substr(keyStart), {});
            break;
        }
        std::wstring key = line.substr(keyStart, separator - keyStart);
        if (line[separator] == L' ' || separator + 1 == length) {
            Store(std::move(key), {});
            position = separator + 1;
            continue;
        }
        std::size_t valueStart = separator + 1;
        std::size_t end = std::wstring::npos;
        if (line[valueStart] == L'"') {
            ++valueStart;
            end = line.find(L'"', valueStart);
        } else {
            end = line.find(L' ', valueStart);
        }
        if (end == std::wstring::npos) {
            Store(std::move(key), line.substr(valueStart));
            break;
        }
        Store(std::move(key), line.substr(valueStart, end - valueStart));
        position = end + 1;
    }
    return !m_values.empty();
}

bool CCmdLineParser::Contains(wchar_t const* word) const
{
    return word && m_values.count(Fold(word)) != 0;
}

wchar_t const* CCmdLineParser::GetValue(wchar_t const* word) const
{
    if (!word)
        return nullptr;
    auto const found = m_values.find(Fold(word));
    return found == m_values.end() ? nullptr : found->second.c_str();
}
