#include "names.h"

#include <cctype>

#include "text.h"

namespace Yarrick2::detail {

namespace {

char const kHex[] = "0123456789abcdef";

void PutHex(std::string& out, unsigned char b)
{
    out.push_back('\\');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string NamesLowerAscii(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string FilterValue(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        unsigned char const b = static_cast<unsigned char>(c);
        if (std::isalnum(b) && b < 0x80)
            out.push_back(c);
        else
            PutHex(out, b);
    }
    return out;
}

std::string DnValue(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() + 8);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        char const c = utf8[i];
        bool const edgeSpace = c == ' ' && (i == 0 || i + 1 == utf8.size());
        if (c == '\0') {
            PutHex(out, 0);
        } else if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
                   c == '=' || (c == '#' && i == 0) || edgeSpace) {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::uint8_t> SidFromText(std::wstring const& text)
{
    // S-1-<authority>-<sub>{1,15}, decimal, no signs or blanks.
    if (text.size() < 5 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-')
        return {};
    std::vector<unsigned long long> parts;
    std::size_t i = 2;
    while (true) {
        if (i >= text.size() || text[i] < L'0' || text[i] > L'9')
            return {};
        unsigned long long v = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
            v = v * 10 + static_cast<unsigned>(text[i] - L'0');
            if (++digits > 20 || v > 0xFFFFFFFFFFFFull)
                return {};
            ++i;
        }
        parts.push_back(v);
        if (i == text.size())
            break;
        if (text[i] != L'-')
            return {};
        ++i;
    }
    if (parts.size() < 3 || parts[0] != 1 || parts.size() - 2 > 15)
        return {};
    std::vector<std::uint8_t> out;
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(parts.size() - 2));
    for (int k = 5; k >= 0; --k)
        out.push_back(static_cast<std::uint8_t>(parts[1] >> (8 * k)));
    for (std::size_t k = 2; k < parts.size(); ++k) {
        if (parts[k] > 0xFFFFFFFFull)
            return {};
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<std::uint8_t>(parts[k] >> (8 * b)));
    }
    return out;
}

std::wstring SidToText(std::string_view bytes)
{
    if (bytes.size() < 8 || static_cast<unsigned char>(bytes[0]) != 1)
        return {};
    std::size_t const count = static_cast<unsigned char>(bytes[1]);
    // Without a subauthority there is no text that names it again.
    if (count == 0 || count > 15 || bytes.size() != 8 + 4 * count)
        return {};
    unsigned long long authority = 0;
    for (int k = 2; k < 8; ++k)
        authority = (authority << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(k)]);
    std::wstring out = L"S-1-" + std::to_wstring(authority);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b)
            v = (v << 8) | static_cast<unsigned char>(bytes[8 + 4 * k + static_cast<std::size_t>(b)]);
        out += L"-" + std::to_wstring(v);
    }
    return out;
}

bool ParseDn(std::string_view dn, std::vector<Rdn>& out)
{
    out.clear();
    std::size_t i = 0;
    auto skipSpaces = [&] {
        while (i < dn.size() && dn[i] == ' ')
            ++i;
    };
    skipSpaces();
    if (i == dn.size())
        return true;
    while (true) {
        Rdn rdn;
        bool firstPart = true;
        while (true) {
            skipSpaces();
            std::string type;
            while (i < dn.size() && (std::isalnum(static_cast<unsigned char>(dn[i])) || dn[i] == '-' || dn[i] == '.'))
                type.push_back(dn[i++]);
            skipSpaces();
            if (type.empty() || i >= dn.size() || dn[i] != '=')
                return false;
            ++i;
            skipSpaces();
            std::string value;
            if (i < dn.size() && dn[i] == '#') {
                // A BER-encoded value: kept as its hex text.
                value.push_back(dn[i++]);
                while (i < dn.size() && HexDigit(dn[i]) >= 0)
                    value.push_back(dn[i++]);
            } else {
                std::size_t lastNonSpace = 0;
                while (i < dn.size() && dn[i] != ',' && dn[i] != '+' && dn[i] != ';') {
                    char const c = dn[i];
                    if (c == '\\') {
                        if (i + 1 >= dn.size())
                            return false;
                        int const h = HexDigit(dn[i + 1]);
                        if (h >= 0) {
                            if (i + 2 >= dn.size() || HexDigit(dn[i + 2]) < 0)
                                return false;
                            value.push_back(static_cast<char>(h * 16 + HexDigit(dn[i + 2])));
                            i += 3;
                        } else {
                            value.push_back(dn[i + 1]);
                            i += 2;
                        }
                        lastNonSpace = value.size();
                        continue;
                    }
                    if (c == '"' || c == '<' || c == '>' || c == '=' || c == '\0')
                        return false;
                    value.push_back(c);
                    if (c != ' ')
                        lastNonSpace = value.size();
                    ++i;
                }
                value.resize(lastNonSpace);
            }
            if (firstPart) {
                rdn.type = type;
                rdn.value = value;
                firstPart = false;
            }
            if (i < dn.size() && dn[i] == '+') {
                ++i;
                continue;
            }
            break;
        }
        out.push_back(std::move(rdn));
        if (i == dn.size())
            return true;
        // ',' or ';'
        ++i;
    }
}

std::string JoinDn(std::vector<Rdn> const& rdns, std::size_t first)
{
    std::string out;
    for (std::size_t k = first; k < rdns.size(); ++k) {
        if (!out.empty())
            out.push_back(',');
        out += rdns[k].type;
        out.push_back('=');
        out += DnValue(rdns[k].value);
    }
    return out;
}

std::string NormalDn(std::string_view dn)
{
    std::vector<Rdn> rdns;
    if (!ParseDn(dn, rdns))
        return {};
    for (Rdn& r : rdns) {
        r.type = NamesLowerAscii(r.type);
        r.value = ToUtf8(Lower(FromUtf8(r.value)));
    }
    return JoinDn(rdns);
}

bool DnWithin(std::string_view dn, std::string_view base)
{
    std::vector<Rdn> a, b;
    if (!ParseDn(NormalDn(dn), a) || !ParseDn(NormalDn(base), b) || b.size() > a.size())
        return false;
    for (std::size_t k = 0; k < b.size(); ++k) {
        Rdn const& x = a[a.size() - b.size() + k];
        if (x.type != b[k].type || x.value != b[k].value)
            return false;
    }
    return true;
}

} // namespace Yarrick2::detail
