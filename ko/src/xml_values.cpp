// The typed-value layer: data types with their text forms, and _value_t in
// and out of nodes (containers, objects, plain values).

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ko/type_name.h"
#include "ko/value_convert.h"
#include "ko/xml_exception.h"
#include "ko/xml_object.h"
#include "platform/com.h"
#include "platform/systime.h"
#include "platform/variant.h"
#include "xml_internal.h"

namespace xml {

using detail::C;
using detail::checked;
using detail::document_state;
using detail::throw_dom;
using detail::X;

namespace {

// Matches by namespace URI and local name, so a document that binds another prefix to the same URI
// is still understood. Returns null when there is no such attribute.
xmlAttrPtr TypeAttribute(xmlNodePtr element)
{
    // Only element nodes have a properties list; other libxml2 nodes, such as attributes, have a
    // different layout behind the same pointer type.
    if (element->type != XML_ELEMENT_NODE)
        return nullptr;
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        if (a->ns && a->ns->href && xmlStrEqual(a->ns->href, X(detail::kDatatypesUri)) && xmlStrEqual(a->name, X("dt")))
            return a;
    }
    return nullptr;
}

// Sets dt:dt on an element; other nodes carry no data type.
void SetType(document_state& state, xmlNodePtr node, char const* type)
{
    if (node->type != XML_ELEMENT_NODE)
        return;
    // An existing attribute is rewritten in place, so that an element keeps a single data type
    // however often it is written.
    if (xmlAttrPtr const existing = TypeAttribute(node)) {
        detail::set_text(state, reinterpret_cast<xmlNodePtr>(existing), type);
        return;
    }
    // Finds a declaration on this element or an ancestor, so typed children of an element that
    // declares the namespace do not declare it again.
    xmlNsPtr ns = xmlSearchNsByHref(state.doc(), node, X(detail::kDatatypesUri));
    if (!ns) {
        // The usual prefix, or the first free one after it.
        std::string prefix = "dt";
        // xmlNewNs returns null when this element already declares the prefix for something else.
        // The loop tries "dt", then "dt1", "dt2" and so on; after "dt100" has failed too, i is 101
        // and it gives up.
        for (int i = 1; !(ns = xmlNewNs(node, X(detail::kDatatypesUri), X(prefix.c_str()))); ++i) {
            if (i > 100)
                throw_dom(E_FAIL, L"The data-type namespace cannot be declared on this element.");
            prefix = "dt" + std::to_string(i);
        }
    }
    if (!xmlNewNsProp(node, ns, X("dt"), X(type)))
        throw_dom(E_OUTOFMEMORY, L"Out of memory.");
}

void RemoveNamed(document_state& state, xmlNodePtr node, char const* name)
{
    if (xmlAttrPtr const a = detail::find_attribute(node, name))
        detail::remove_attribute(state, a);
}

void RemoveType(document_state& state, xmlNodePtr node)
{
    if (xmlAttrPtr const a = TypeAttribute(node))
        detail::remove_attribute(state, a);
}

// All typed writers end here. Documents and fragments are refused before anything changes.
// Attribute nodes pass: SetType skips them, so only their text is written, which is how put_value
// fills typeid, size and index.
void Write(document_state& state, xmlNodePtr node, char const* type, std::string const& text)
{
    if (node->type == XML_DOCUMENT_NODE || node->type == XML_DOCUMENT_FRAG_NODE)
        throw_dom(E_FAIL, L"A typed value cannot be written into a node of type " + detail::node_name(node) + L".");
    SetType(state, node, type);
    detail::set_text(state, node, text);
}

std::string WriteText(std::wstring const& text)
{
    detail::check_text(text);
    return detail::utf8(text);
}

// The three special values are spelled as Real reads them. For the rest, to_chars without a
// precision gives the shortest text that reads back as the same double: 0.1 becomes "0.1", well
// within 64 characters.
std::string DoubleText(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    char text[64];
    auto const r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// Writes whole seconds and no zone, for example "2024-03-05T07:08:09". DateValue takes a text
// without a zone as it stands, with no shift.
std::string DateTimeText(_time_t const& value)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(value.varianttime(), &st))
        throw_dom(E_FAIL, L"The time cannot be written as a dateTime.");
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", static_cast<unsigned>(st.wYear),
                  static_cast<unsigned>(st.wMonth), static_cast<unsigned>(st.wDay), static_cast<unsigned>(st.wHour),
                  static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond));
    return text;
}

// ---- reading typed text ----

[[noreturn]] void BadValue(std::string const& text, std::string const& type)
{
    throw_dom(E_FAIL, L"The value '" + detail::wide(text) + L"' is not valid for the data type '" +
                          detail::wide(type) + L"'.");
}

// Strips white space at both ends only; inside the text it stays and makes the number parsers
// fail. The result points into the argument, which must outlive it.
std::string_view Collapsed(std::string const& text)
{
    std::string_view v(text);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// The whole text must be one number that fits T. For int, " 42 " gives 42, while "", "12x" and
// "3000000000" end in BadValue. A leading plus is removed first because from_chars does not accept
// one; a minus is accepted for signed types only.
template <class T>
T Integer(std::string const& text, std::string const& type)
{
    std::string_view v = Collapsed(text);
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    T value{};
    auto const r = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
        BadValue(text, type);
    return value;
}

// The special names are compared with their case before the number is parsed. As in Integer,
// nothing may be left over, and a number out of range such as "1e999" ends in BadValue.
double Real(std::string const& text, std::string const& type)
{
    std::string_view v = Collapsed(text);
    if (v == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (v == "INF" || v == "+INF")
        return std::numeric_limits<double>::infinity();
    if (v == "-INF")
        return -std::numeric_limits<double>::infinity();
    if (!v.empty() && v.front() == '+')
        v.remove_prefix(1);
    double value = 0;
    auto const r = std::from_chars(v.data(), v.data() + v.size(), value);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
        BadValue(text, type);
    return value;
}

// Case matters: "TRUE" is refused. The writer for bool uses "1" and "0"; the words are accepted
// from other documents.
bool Boolean(std::string const& text, std::string const& type)
{
    std::string_view const v = Collapsed(text);
    if (v == "1" || v == "true")
        return true;
    if (v == "0" || v == "false")
        return false;
    BadValue(text, type);
}

// "YYYY-MM-DD", "YYYY-MM-DDThh:mm:ss[.fff]" or "hh:mm:ss", with an optional
// zone ("Z" or +hh:mm); the result is a variant date of the UTC time.
double DateValue(std::string const& text, std::string const& type)
{
    std::string const v(Collapsed(text));
    // 1899-12-30 is day zero of a variant date, so a text with only a time yields just the day's
    // fraction: "06:00:00" becomes 0.25.
    int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
    std::size_t pos = 0;
    // Reads exactly the given number of digits, without sign or blanks, and moves pos past them.
    // The length is checked first, so v is not read past its end.
    auto number = [&](int digits, int& out) {
        if (pos + static_cast<std::size_t>(digits) > v.size())
            BadValue(text, type);
        int n = 0;
        for (int i = 0; i < digits; ++i) {
            char const ch = v[pos++];
            if (ch < '0' || ch > '9')
                BadValue(text, type);
            n = n * 10 + (ch - '0');
        }
        out = n;
    };
    auto expect = [&](char ch) {
        if (pos >= v.size() || v[pos] != ch)
            BadValue(text, type);
        ++pos;
    };
    // A colon in third place marks a time; in a date that place holds a digit of the year.
    bool const timeOnly = v.size() > 2 && v[2] == ':';
    if (!timeOnly) {
        number(4, year);
        expect('-');
        number(2, month);
        expect('-');
        number(2, day);
    }
    if (timeOnly || (pos < v.size() && v[pos] == 'T')) {
        if (!timeOnly)
            ++pos;
        number(2, hour);
        expect(':');
        number(2, minute);
        expect(':');
        number(2, second);
        if (pos < v.size() && v[pos] == '.') {
            ++pos;
            // The fraction needs at least one digit but is then dropped: "10:00:00.75" gives
            // 10:00:00.
            std::size_t const start = pos;
            while (pos < v.size() && v[pos] >= '0' && v[pos] <= '9')
                ++pos;
            if (pos == start)
                BadValue(text, type);
        }
    }
    // Seconds by which the written time is ahead of UTC: "+05:30" gives 5 * 3600 + 30 * 60 =
    // 19800, and "-05:30" the negative.
    long long offset = 0;
    if (pos < v.size() && v[pos] == 'Z') {
        ++pos;
    } else if (pos < v.size() && (v[pos] == '+' || v[pos] == '-')) {
        int const sign = v[pos++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        number(2, oh);
        expect(':');
        number(2, om);
        offset = sign * (oh * 3600LL + om * 60LL);
    }
    // Anything left after the zone is refused, as is a second of 60. The fields must be in range
    // before they are narrowed to WORD.
    if (pos != v.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59)
        BadValue(text, type);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    // Subtracting the offset gives UTC, so 12:00:00+02:00 becomes 10:00:00, and the date moves
    // along when midnight is crossed. Without an offset, or with "Z", the fields go on unchanged
    // and need not fit a _time_t.
    if (offset != 0) {
        _time_t const local = _time_t::mktime(st, true);
        if (!local.valid())
            BadValue(text, type);
        st = _time_t(static_cast<long long>(local) - offset).systemtime();
    }
    double date = 0;
    if (!SystemTimeToVariantTime(&st, &date))
        BadValue(text, type);
    return date;
}

// The variant type a data type reads as.
VARTYPE TypedKind(std::string const& type)
{
    // Names are compared exactly. A listed type need not have a conversion: get_value hands back
    // the node's XML for kinds it has no case for, while a name not listed here throws.
    static struct {
        char const* name;
        VARTYPE vt;
    } const kTypes[] = {
        {"int", VT_I4},         {"i4", VT_I4},          {"i8", VT_I8},          {"ui4", VT_UI4},
        {"string", VT_BSTR},    {"boolean", VT_BOOL},   {"float", VT_R8},       {"r8", VT_R8},
        {"dateTime", VT_DATE},  {"dateTime.tz", VT_DATE}, {"date", VT_DATE},    {"time", VT_DATE},
        {"time.tz", VT_DATE},   {"number", VT_BSTR},    {"uuid", VT_BSTR},      {"uri", VT_BSTR},
        {"id", VT_BSTR},        {"idref", VT_BSTR},     {"idrefs", VT_BSTR},    {"entity", VT_BSTR},
        {"entities", VT_BSTR},  {"enumeration", VT_BSTR}, {"notation", VT_BSTR}, {"nmtoken", VT_BSTR},
        {"nmtokens", VT_BSTR},  {"i1", VT_I1},          {"i2", VT_I2},          {"ui1", VT_UI1},
        {"ui2", VT_UI2},        {"ui8", VT_UI8},        {"r4", VT_R4},          {"char", VT_UI2},
        {"fixed.14.4", VT_CY},  {"bin.base64", static_cast<VARTYPE>(VT_ARRAY | VT_UI1)},
        {"bin.hex", static_cast<VARTYPE>(VT_ARRAY | VT_UI1)},
    };
    for (auto const& t : kTypes) {
        if (type == t.name)
            return t.vt;
    }
    throw_dom(E_FAIL, L"The data type '" + detail::wide(type) + L"' is not supported.");
}

// The typed null pointer only tells get which type is wanted.
SmartPtr<SmartPtrObj const> ObjectOf(_value_t const& value)
{
    return value.data()->get(static_cast<SmartPtr<SmartPtrObj const> const*>(nullptr));
}

// The default callback: no program installed a factory.
SmartPtr<xmlobject> NoFactory(std::string const&, pnode)
{
    throw EGeneric({"Text", detail::xml_text(detail::kTextNoFactory)});
}

// Never null, so get_value calls it without a check; atomic, so it can be exchanged while other
// threads read. The initial value is a constant, set before dynamic initialisation, so a callback
// registered by another file's static object is not overwritten.
std::atomic<factory_callback> g_factory{&NoFactory};

} // namespace

// Null brings back NoFactory, after which reading an object throws EGeneric.
void xml_register_factory(factory_callback callback) { g_factory.store(callback ? callback : &NoFactory); }

factory_callback xml_current_factory() { return g_factory.load(); }

// ---- typed writers ----

pnode& pnode::operator<<(int value)
{
    Write(*m_doc, checked(*this), "int", std::to_string(value));
    return *this;
}

pnode& pnode::operator<<(ULONG value)
{
    Write(*m_doc, checked(*this), "ui4", std::to_string(value));
    return *this;
}

// Stored as "string", not "i8", so get_value returns the digits as text. A node typed "i8" is
// still read as a 64-bit number.
pnode& pnode::operator<<(long long value)
{
    Write(*m_doc, checked(*this), "string", std::to_string(value));
    return *this;
}

pnode& pnode::operator<<(double value)
{
    Write(*m_doc, checked(*this), "float", DoubleText(value));
    return *this;
}

pnode& pnode::operator<<(bool value)
{
    Write(*m_doc, checked(*this), "boolean", value ? "1" : "0");
    return *this;
}

pnode& pnode::operator<<(_time_t const& value)
{
    Write(*m_doc, checked(*this), "dateTime", DateTimeText(value));
    return *this;
}

pnode& pnode::operator<<(_bstr_t const& value)
{
    // A statement of its own fixes the order: as call arguments, checked and WriteText could run
    // either way round. The node is thus tested before the text.
    xmlNodePtr const n = checked(*this);
    Write(*m_doc, n, "string", WriteText(value.wstr()));
    return *this;
}

pnode& pnode::operator<<(std::wstring const& value)
{
    xmlNodePtr const n = checked(*this);
    Write(*m_doc, n, "string", WriteText(value));
    return *this;
}

// Null is stored as empty text, since a std::wstring cannot be built from null. Without the
// pointer overloads a literal would pick operator<<(bool), because a pointer converts to bool
// before it converts to a string class.
pnode& pnode::operator<<(wchar_t const* value) { return *this << std::wstring(value ? value : L""); }

// Goes through wide text so that narrow strings get the same check and UTF-8 conversion as wide
// ones.
pnode& pnode::operator<<(std::string const& value) { return *this << ko::string_to_wstring(value); }

pnode& pnode::operator<<(char const* value) { return *this << std::string(value ? value : ""); }

pnode& pnode::operator<<(_value_t const& value)
{
    put_value(value);
    return *this;
}

// ---- values ----

void pnode::put_value(_value_t const& value)
{
    xmlNodePtr const n = checked(*this);
    document_state& state = *m_doc;
    // A container of 7 and 8 becomes typeid="array", size="2" and two item elements with index 0
    // and 1, each typed by its own put_value.
    if (value.container()) {
        // Old children must go, or get_value would count item elements of an earlier array among
        // the new ones.
        detail::remove_children(state, n);
        RemoveType(state, n);
        (*this << attribute(L"typeid")) << _bstr_t(L"array");
        std::size_t const count = value.size();
        (*this << attribute(L"size")) << static_cast<ULONG>(count);
        for (std::size_t i = 0; i < count; ++i) {
            pnode item = *this << element(L"item");
            // The index is for the reader of the document: get_value takes the items in document
            // order and looks at neither index nor size.
            item.put_value(value[i]);
            (item << attribute(L"index")) << static_cast<ULONG>(i);
        }
        return;
    }
    if (value.is_object()) {
        SmartPtr<SmartPtrObj const> const object = ObjectOf(value);
        if (!object)
            throw EXmlException({"Text", detail::xml_text(detail::kTextNullObject)}, {"Node", get_path()});
        // An xmlobject stores its type name, by which the factory can create it again, and then
        // its own state.
        if (auto const* x = dynamic_cast<xmlobject const*>(object.get())) {
            // What an earlier value left behind goes first.
            RemoveNamed(state, n, "size");
            RemoveType(state, n);
            detail::remove_children(state, n);
            (*this << attribute(L"typeid")) << x->GetTypeName();
            // Comes last because an object may replace the whole node: TXmlStorage puts a clone of
            // its stored root there, and the typeid written above goes with the old node.
            x->xml_save_state(*this);
        } else {
            // For other objects only the type's name is stored, as plain text. With typeid
            // removed, it reads back as text and no factory is asked.
            RemoveNamed(state, n, "typeid");
            RemoveNamed(state, n, "size");
            // Through a reference to a polymorphic class, typeid gives the object's actual class
            // rather than SmartPtrObj.
            SmartPtrObj const& held = *object;
            *this << ko::printable_type_name(typeid(held));
        }
        return;
    }
    // A plain value: the array or object markers of an earlier value would
    // make it read back as something else.
    if (n->type == XML_ELEMENT_NODE) {
        RemoveNamed(state, n, "typeid");
        RemoveNamed(state, n, "size");
    }
    // Kinds without a case of their own are stored as their text with the type "string", and so
    // read back as strings.
    switch (value.vartype()) {
    case VT_R8: *this << static_cast<double>(value); break;
    case VT_DATE: *this << static_cast<_time_t>(value); break;
    case VT_BSTR: *this << value.as_bstr(); break;
    case VT_BOOL: *this << static_cast<bool>(value); break;
    case VT_UI4: *this << static_cast<ULONG>(value); break;
    case VT_I8: *this << static_cast<long long>(value); break;
    case VT_INT: *this << static_cast<int>(value); break;
    default: *this << value.as_bstr(); break;
    }
}

// The counterpart of put_value. On an element typeid decides first, then dt:dt; a node with
// neither gives its text or its XML.
_value_t pnode::get_value() const
{
    xmlNodePtr const n = checked(*this);
    if (n->type == XML_ELEMENT_NODE) {
        if (xmlAttrPtr const typeId = detail::find_attribute(n, "typeid")) {
            std::string const name = detail::text_content(reinterpret_cast<xmlNodePtr>(typeId));
            if (name == "array") {
                _value_t result;
                bool first = true;
                for (xmlNodePtr c = n->children; c; c = c->next) {
                    // White space, comments and elements of other names between the items are
                    // skipped.
                    if (c->type != XML_ELEMENT_NODE || detail::qualified_name(c) != "item")
                        continue;
                    _value_t const item = document_state::wrap(m_doc, c).get_value();
                    // An item must be a single value. One that reads as an array, or holds no
                    // data, makes the whole read fail with the path of the array node.
                    if (!item.data() || item.container())
                        throw EXmlException({"Text", detail::xml_text(detail::kTextNestedArray)},
                                            {"ParentNode", get_path()});
                    if (first) {
                        // The first item supplies the container, so its type decides what kind of
                        // array results; later items are pushed into it.
                        result = _value_t(item.data()->make_container());
                        first = false;
                    } else {
                        result.push_back(item);
                    }
                }
                // Without items there is no type to go by, so an empty array reads as an array of
                // strings, whatever it held when written.
                if (first)
                    return _value_t(std::vector<_bstr_t>());
                return result;
            }
            // The factory gets the node too, so that the object can load its state from it. Its
            // exceptions pass to the caller.
            SmartPtr<xmlobject> const object = g_factory.load()(ko::wstring_to_string(detail::wide(name)), *this);
            return _value_t(object);
        }
    }
    xmlAttrPtr const typeAttribute = TypeAttribute(n);
    if (!typeAttribute) {
        // Only the first child is looked at: <a>x<b/></a> gives its text, <a><b/>x</a> its XML. An
        // empty element gives its text as well.
        if (!n->children || detail::is_text_like(n->children) || n->type == XML_ATTRIBUTE_NODE)
            return _value_t(get_text());
        return _value_t(get_xml());
    }
    std::string const type = detail::text_content(reinterpret_cast<xmlNodePtr>(typeAttribute));
    std::string const text = detail::text_content(n);
    switch (TypedKind(type)) {
    case VT_I4: return _value_t(Integer<int>(text, type));
    case VT_R8: return _value_t(Real(text, type));
    case VT_DATE: return _value_t(_time_t::from_variant_date(DateValue(text, type), true));
    case VT_BSTR: return _value_t(detail::bstr(text));
    case VT_BOOL: return _value_t(Boolean(text, type));
    case VT_UI4: return _value_t(Integer<ULONG>(text, type));
    case VT_I8: return _value_t(Integer<long long>(text, type));
    // Types listed in TypedKind but not converted here, such as "i2" or "bin.base64", give the
    // node's XML instead of an error.
    default: return _value_t(get_xml());
    }
}

} // namespace xml
