// Address, script and statement texts of the server mode.

#include "script_text.h"

#include <cstddef>
#include <string_view>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"

namespace tarvish {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool AllBlank(std::string_view text)
{
    for (char c : text)
        if (!IsBlank(c))
            return false;
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<Address> ParseAddress(std::wstring const& text)
{
    for (wchar_t c : text)
        if (c < 0x20 || c == 0x7F || c == L'\\')
            return std::nullopt;
    std::string address;
    try {
        address = as_string(text, CP_UTF8);
    } catch (EGeneric const&) {
        return std::nullopt; // not text at all
    }
    std::size_t const slash = address.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    Address out;
    out.service = address.substr(slash + 1);
    std::string host = address.substr(0, slash);
    std::size_t const colon = host.rfind(':');
    if (colon != std::string::npos) {
        std::string const port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5)
            return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (!IsDigit(c))
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value < 1 || value > 65535)
            return std::nullopt;
        out.port = std::to_string(value);
        host.resize(colon);
    }
    if (host.empty() || out.service.empty() || AllBlank(host) || AllBlank(out.service))
        return std::nullopt;
    out.host = host;
    return out;
}

std::vector<std::string> SplitScript(std::string const& script)
{
    std::vector<std::string> blocks;
    std::string block;
    std::size_t at = 0;
    while (at < script.size()) {
        std::size_t end = script.find('\n', at);
        std::size_t const next = end == std::string::npos ? script.size() : end + 1;
        std::string_view const line(script.data() + at, next - at);
        std::size_t first = 0;
        while (first < line.size() && IsBlank(line[first]))
            ++first;
        if (first < line.size() && line[first] == '/' && AllBlank(line.substr(first + 1))) {
            if (!AllBlank(block))
                blocks.push_back(block);
            block.clear();
        } else {
            block.append(line);
        }
        at = next;
    }
    if (!AllBlank(block))
        blocks.push_back(block);
    return blocks;
}

std::string ServerMarkers(std::string const& statement)
{
    std::string out;
    out.reserve(statement.size());
    std::size_t i = 0;
    std::size_t const n = statement.size();
    while (i < n) {
        char const c = statement[i];
        if (c == '\'' || c == '"') {
            // A quoted text or name; a doubled quote stays inside it.
            std::size_t j = i + 1;
            while (j < n) {
                if (statement[j] == c) {
                    if (j + 1 < n && statement[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            std::size_t const stop = j < n ? j + 1 : n;
            out.append(statement, i, stop - i);
            i = stop;
        } else if (c == '-' && i + 1 < n && statement[i + 1] == '-') {
            std::size_t const end = statement.find('\n', i);
            std::size_t const stop = end == std::string::npos ? n : end;
            out.append(statement, i, stop - i);
            i = stop;
        } else if (c == '/' && i + 1 < n && statement[i + 1] == '*') {
            std::size_t const end = statement.find("*/", i + 2);
            std::size_t const stop = end == std::string::npos ? n : end + 2;
            out.append(statement, i, stop - i);
            i = stop;
        } else if (c == ':' && i + 1 < n && IsDigit(statement[i + 1]) && (i == 0 || statement[i - 1] != ':')) {
            out += '$';
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace tarvish
