#include "parameters_document.h"

#include <cstdint>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "dorvel/record.h"
#include "ko/xml.h"
#include "tiberan/log_values.h"

namespace Dorvel::detail {

namespace {

bool PlainExpect(std::wstring const& doc, std::size_t& at, wchar_t const* text)
{
    std::size_t const n = std::wcslen(text);
    if (doc.compare(at, n, text) != 0)
        return false;
    at += n;
    return true;
}

// An attribute value of the plain form, up to its closing quote: text
// without markup, line breaks or tabs, with only the five named entities and
// the references to tab, line feed and carriage return (which a reader keeps
// as they are, where it would turn the characters themselves into blanks).
// What it stands for is then the same for every XML reader.
bool PlainAttribute(std::wstring const& doc, std::size_t& at, std::wstring& value)
{
    static std::pair<wchar_t const*, wchar_t> const entities[] = {
        {L"&amp;", L'&'}, {L"&lt;", L'<'},   {L"&gt;", L'>'},   {L"&quot;", L'"'},
        {L"&apos;", L'\''}, {L"&#9;", L'\t'}, {L"&#10;", L'\n'}, {L"&#13;", L'\r'}};
    value.clear();
    while (at < doc.size() && doc[at] != L'"') {
        wchar_t const c = doc[at];
        if (c == L'&') {
            bool known = false;
            for (auto const& [name, ch] : entities)
                if (PlainExpect(doc, at, name)) {
                    value += ch;
                    known = true;
                    break;
                }
            if (!known)
                return false;
            continue;
        }
        auto const u = static_cast<std::uint32_t>(c);
        if (c == L'<' || u < 0x20 || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF || u > 0x10FFFF)
            return false;
        value += c;
        ++at;
    }
    return at < doc.size();
}

} // namespace

bool ReadPlainParameters(std::wstring const& doc, std::vector<PlainParameter>& parameters)
{
    parameters.clear();
    if (doc == L"<ps/>" || doc == L"<ps></ps>")
        return true;
    std::size_t at = 0;
    if (!PlainExpect(doc, at, L"<ps>"))
        return false;
    while (!PlainExpect(doc, at, L"</ps>")) {
        if (!PlainExpect(doc, at, L"<p o=\""))
            return false;
        // Up to nine digits: the order always fits.
        PlainParameter p;
        std::size_t const digits = at;
        for (; at < doc.size() && doc[at] >= L'0' && doc[at] <= L'9' && at - digits < 9; ++at)
            p.order = p.order * 10 + static_cast<std::int32_t>(doc[at] - L'0');
        if (at == digits || !PlainExpect(doc, at, L"\" t=\"") || !PlainAttribute(doc, at, p.type) ||
            !PlainExpect(doc, at, L"\" v=\"") || !PlainAttribute(doc, at, p.value) || !PlainExpect(doc, at, L"\"/>"))
            return false;
        parameters.push_back(std::move(p));
    }
    return at == doc.size();
}

_value_t ParametersFromDocument(_value_t const& value, bool emptyListIsNull)
{
    if (!value.has_value())
        return _value_t();
    // The form the server's own documents and this system's writers have is
    // read without an XML parser: a parse and its selections cost far more
    // than the record it belongs to.
    std::vector<PlainParameter> plain;
    if (ReadPlainParameters(value.as_wstring(), plain)) {
        if (plain.empty() && emptyListIsNull)
            return _value_t();
        TObjectList parameters;
        for (PlainParameter& p : plain)
            parameters.emplace_back(new Tiberan::CParameter(p.order, std::move(p.value), std::move(p.type)));
        return _value_t(parameters);
    }
    return ParametersFromXml(value, emptyListIsNull);
}

_value_t ParametersFromXml(_value_t const& value, bool emptyListIsNull)
{
    if (!value.has_value())
        return _value_t();
    xml::pdocument document;
    if (!document.put_xml_text(value.as_wstring()) || !document.valid())
        return _value_t();
    xml::pnode const ps = document >> xml::node(L"ps");
    if (!ps.valid())
        return _value_t();
    TObjectList parameters;
    xml::pnodelist list = ps >> xml::nodelist(L"p");
    for (xml::pnode p = list.nextnode(); p.valid(); p = list.nextnode()) {
        xml::pnode const o = p >> xml::attribute(L"o");
        xml::pnode const t = p >> xml::attribute(L"t");
        xml::pnode const v = p >> xml::attribute(L"v");
        parameters.emplace_back(new Tiberan::CParameter(o.valid() ? o.get_value().as_int() : 0,
                                                        v.valid() ? v.get_value().as_wstring() : std::wstring(),
                                                        t.valid() ? t.get_value().as_wstring() : std::wstring()));
    }
    if (parameters.empty() && emptyListIsNull)
        return _value_t();
    return _value_t(parameters);
}

} // namespace Dorvel::detail
