#pragma once
// The agent's command line as keys and values: a key follows a hyphen-minus
// or a slash wherever one stands (also inside a word, so "x-y" gives the key
// "y"), ends at a space or a colon, and a colon followed by text gives it a
// value, up to the next space or, when it starts with a double quotation
// mark, up to the next one. Text before the first introducer is ignored. A
// key given again keeps its first value. Without case sensitivity keys are
// lower-cased when stored and when asked for; values keep their case.

#include <map>
#include <string>

class CCmdLineParser {
public:
    // Parses the text when it is not null.
    CCmdLineParser(wchar_t const* commandLine, bool caseSensitive);
    virtual ~CCmdLineParser();
    CCmdLineParser(CCmdLineParser const&) = default;
    CCmdLineParser& operator=(CCmdLineParser const&) = default;

    // Replaces what an earlier call found; true when at least one key was
    // stored. A null text returns false and changes nothing.
    bool Parse(wchar_t const* text);
    bool Contains(wchar_t const* word) const;
    // The key's value (empty for a key without one), or null when the key is
    // absent; valid until the next Parse.
    wchar_t const* GetValue(wchar_t const* word) const;

    std::wstring const& CommandLine() const { return m_commandLine; }
    // Every key found (folded unless case-sensitive) with its value.
    std::map<std::wstring, std::wstring> const& Values() const { return m_values; }

private:
    std::wstring Fold(std::wstring key) const;
    void Store(std::wstring key, std::wstring value);

    std::wstring m_commandLine;
    std::map<std::wstring, std::wstring> m_values;
    bool m_caseSensitive;
};
