#include "undecorate.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::dbghelp {
namespace {

bool IsIdentifier(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool IsOperatorChar(char c) { return std::strchr("+-*/%^&|~!=<>,", c) != nullptr && c != '\0'; }

struct Group {
    std::size_t open;
    std::size_t close;
};

} // namespace

std::string StripSignature(std::string const& s)
{
    // One pass at the top nesting level: the parameter lists (a "(" right after
    // a name), the blanks, and the "[abi:...]" tags.
    std::vector<Group> params;
    std::vector<Group> tags;
    std::vector<std::size_t> blanks;
    std::vector<std::size_t> stack;
    std::size_t operatorEnd = std::string::npos;
    std::size_t i = 0;
    while (i < s.size()) {
        char const c = s[i];
        if (stack.empty() && s.compare(i, 8, "operator") == 0 && (i == 0 || !IsIdentifier(s[i - 1])) &&
            (i + 8 == s.size() || !IsIdentifier(s[i + 8]))) {
            std::size_t j = i + 8;
            if (j < s.size() && s[j] == ' ') {
                // "operator new", "operator delete[]", conversions: up to the parameters.
                std::size_t const paren = s.find('(', j);
                j = paren == std::string::npos ? s.size() : paren;
            } else if (s.compare(j, 2, "()") == 0 || s.compare(j, 2, "[]") == 0) {
                j += 2;
            } else {
                while (j < s.size() && IsOperatorChar(s[j]))
                    ++j;
                if (j + 1 < s.size() && s[j] == ' ' && s[j + 1] == '<')
                    ++j; // "operator< <char>": the blank belongs to the name
            }
            operatorEnd = j;
            i = j;
            continue;
        }
        if (c == '(' || c == '<' || c == '[' || c == '{') {
            stack.push_back(i);
        } else if ((c == ')' || c == '>' || c == ']' || c == '}') && !stack.empty()) {
            std::size_t const open = stack.back();
            stack.pop_back();
            if (stack.empty() && c == ')') {
                bool const afterName = open > 0 && (open == operatorEnd || IsIdentifier(s[open - 1]) ||
                                                    s[open - 1] == '>' || s[open - 1] == ']');
                if (afterName)
                    params.push_back({open, i});
            } else if (stack.empty() && c == ']' && s.compare(open, 5, "[abi:") == 0) {
                tags.push_back({open, i});
            }
        } else if (c == ' ' && stack.empty()) {
            blanks.push_back(i);
        }
        ++i;
    }
    if (params.empty())
        return s;

    // The function's own parameter list is the last one that is not followed by
    // "::" (a list followed by "::" belongs to an enclosing function of a local
    // entity). Such enclosing lists go, with the qualifiers after them.
    std::vector<Group> cuts;
    std::size_t end = std::string::npos;
    for (Group const& g : params) {
        std::size_t const scope = s.find("::", g.close + 1);
        bool enclosing = false;
        if (scope != std::string::npos) {
            enclosing = true;
            for (Group const& later : params) {
                if (later.open > g.close && later.open < scope)
                    enclosing = false; // another list comes first: g is not directly before "::"
            }
        }
        if (enclosing)
            cuts.push_back({g.open, scope - 1});
        else if (end == std::string::npos)
            end = g.open;
    }
    if (end == std::string::npos)
        end = s.size(); // a local entity of a function, not a function itself
    std::size_t begin = 0;
    std::size_t const firstList = params.front().open;
    for (std::size_t const b : blanks) {
        if (b < firstList)
            begin = b + 1; // a return type ends at the last blank before the name
    }
    for (Group const& t : tags)
        cuts.push_back(t);

    std::string out;
    out.reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
        bool cut = false;
        for (Group const& g : cuts) {
            if (k >= g.open && k <= g.close)
                cut = true;
        }
        if (!cut)
            out += s[k];
    }
    return out;
}

std::string UndecorateSymbolName(char const* name)
{
    if (!name)
        return {};
    if (std::strncmp(name, "_Z", 2) != 0)
        return name;
    int status = 0;
    char* const demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !demangled) {
        std::free(demangled);
        return name;
    }
    std::string const full(demangled);
    std::free(demangled);
    return StripSignature(full);
}

} // namespace platform::dbghelp
