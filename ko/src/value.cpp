/*
 * Carries the string conversions, the refusing defaults of the data interface and the value class
 * itself. A _value_t is a handle on one counted holder, m_data; without a holder the value is
 * empty. Writes pass through make_private, which clones a shared holder first, and then through
 * the holder's own put or push_back. Typed reads ask the holder's get directly, while the as_
 * methods pick a source type by vartype() and convert from it. Whatever a holder does not override
 * ends in a bad cast naming both types.
 */
#include "ko/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/type_name.h"
#include "ko/value_holders.h"
#include "platform/variant.h"

namespace ko {

void throw_bad_cast(std::type_info const& from, std::type_info const& to) { throw EBadCastException(from, to); }

std::wstring bstr_to_wstring(_bstr_t const& text) { return text.wstr(); }

std::string bstr_to_string(_bstr_t const& text)
{
    std::wstring wide = text.wstr();
    wide.resize(std::wcslen(wide.c_str())); // up to the first NUL
    return as_string(wide, 0);
}

// The view carries the length, so the text is not cut at an embedded NUL here; string_to_bstr
// works from bare pointers and does cut there.
_bstr_t wstring_to_bstr(std::wstring const& text) { return _bstr_t(std::wstring_view(text)); }

std::string wstring_to_string(std::wstring const& text) { return as_string(text, 0); }

_bstr_t string_to_bstr(std::string const& text)
{
    char const* const z = basic_const_string<char>(text).c_str();
    return _bstr_t(as_wstring(basic_const_string<char>(z), 0).c_str());
}

std::wstring string_to_wstring(std::string const& text) { return as_wstring(text, 0); }

namespace detail {

// Ends the process instead of throwing, so no handler can carry on with a view whose target is
// gone.
void stale_view()
{
    std::fputs("ko: a value view was used after the list it points into grew or was destroyed\n", stderr);
    std::abort();
}

// The null pointer argument exists for its type: it selects the get overload. An empty value has
// no holder to ask, so it is reported as a cast from void.
SmartPtr<SmartPtrObj> value_object(_value_t const& value)
{
    if (!value.data())
        throw EBadCastException(typeid(void), typeid(SmartPtr<SmartPtrObj>));
    return value.data()->get(static_cast<SmartPtr<SmartPtrObj> const*>(nullptr));
}

SmartPtr<SmartPtrObj const> value_const_object(_value_t const& value)
{
    if (!value.data())
        throw EBadCastException(typeid(void), typeid(SmartPtr<SmartPtrObj const>));
    return value.data()->get(static_cast<SmartPtr<SmartPtrObj const> const*>(nullptr));
}

} // namespace detail
} // namespace ko

// Defaults of the data interface: everything not overridden is a bad cast.

_value_t_data::~_value_t_data() = default;
// A plain value counts as one element. has_value() therefore needs no special case for scalars and
// turns false for an empty list.
std::size_t _value_t_data::size() const { return 1; }
bool _value_t_data::container() const { return false; }
bool _value_t_data::is_object() const { return false; }

// Expands to one get overload for each element type. type() is asked at run time, so the error
// names what the holder really contains and T names what was wanted.
#define KO_DEFAULT_GET(T)                                                                                        \
    T _value_t_data::get(T const*) const { ko::throw_bad_cast(type(), typeid(T)); }
KO_VALUE_ELEMENT_TYPES(KO_DEFAULT_GET)
#undef KO_DEFAULT_GET

_value_t_data const* _value_t_data::get(std::size_t) const
{
    ko::throw_bad_cast(type(), typeid(_value_t_data const*));
}

// Separate from the const overload because its result may be written through; the types in the two
// errors differ accordingly.
_value_t_data* _value_t_data::get(std::size_t) { ko::throw_bad_cast(type(), typeid(_value_t_data*)); }

// Here the value travels into the holder, so the order is the reverse of get: T is the source of
// the failed cast and the holder's type is the target.
#define KO_DEFAULT_PUSH(T)                                                                                       \
    void _value_t_data::push_back(T const&) { ko::throw_bad_cast(typeid(T), type()); }
KO_VALUE_ELEMENT_TYPES(KO_DEFAULT_PUSH)
#undef KO_DEFAULT_PUSH

void _value_t_data::push_back(_value_t const& value) { ko::throw_bad_cast(value.type(), type()); }

// put is what assignment to a non-empty value calls, so a holder that lacks an overload for T
// refuses the assignment and the value keeps its type.
#define KO_DEFAULT_PUT(T)                                                                                        \
    void _value_t_data::put(T const&) { ko::throw_bad_cast(typeid(T), type()); }
KO_VALUE_ELEMENT_TYPES(KO_DEFAULT_PUT)
#undef KO_DEFAULT_PUT

#define KO_DEFAULT_GETP(T)                                                                                       \
    T const* _value_t_data::getp(T const*) const { ko::throw_bad_cast(type(), typeid(T)); }
KO_VALUE_ELEMENT_TYPES(KO_DEFAULT_GETP)
#undef KO_DEFAULT_GETP

// All 44 holder classes exist in this library.
#define KO_INSTANTIATE(T)                                                                                        \
    template class _value_t_data_t<T>;                                                                           \
    template class _value_t_pdata_t<T>;                                                                          \
    template class _value_t_pcdata_t<T>;                                                                         \
    template class _value_t_cont_t<T>;
KO_VALUE_ELEMENT_TYPES(KO_INSTANTIATE)
#undef KO_INSTANTIATE

namespace {

// Returns a raw pointer to a new holder; callers hand it straight to a SmartPtr, which manages it
// from then on.
template <class T>
_value_t_data* Own(T const& value)
{
    return new _value_t_data_t<T>(value);
}

// Builds a list holder with element type T. Range is a separate parameter so that vectors and
// lists share this one path.
template <class T, class Range>
_value_t_data* List(Range const& values)
{
    return new _value_t_cont_t<T>(std::in_place, values);
}

// Stands for reading a value without a holder: the source type is given as void, which is also
// what type() answers for such a value.
[[noreturn]] void EmptyCast(std::type_info const& target) { ko::throw_bad_cast(typeid(void), target); }

// The conversions read a list through its first element; a list without one
// is refused like an empty value, with the framework's error that callers
// catch, whatever the list came from.
bool EmptyList(_value_t_data const& data) { return data.container() && data.size() == 0; }

// Writes up to seven significant digits without trailing zeros but leaves the decimal point:
// 1234.5 gives "1234.5", 100 gives "100." and 0.05 gives "5.e-02".
std::string DoubleValueText(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Seven significant digits; the exponent after rounding says how many sit
    // before the point.
    char scientific[40];
    // Rounding comes first because it can add a digit: 9999999.6 becomes 1.000000e+07, so it has
    // eight digits before the point and takes the exponent form.
    std::snprintf(scientific, sizeof scientific, "%.6e", value);
    char const* e = std::strchr(scientific, 'e');
    int const exponent = e ? std::atoi(e + 1) : 0;
    int const before = value == 0 ? 1 : exponent + 1;
    std::string text;
    // From 0 to 7 digits before the point, plain notation fits. 1234.5 has exponent 3, so before
    // is 4 and three decimals remain: "1234.500", then "1234.5".
    if (before >= 0 && before <= 7) {
        char plain[64];
        // The # flag keeps the point even with no decimals. Without it 1000000 would print with no
        // point, and the loop below would strip it down to "1".
        std::snprintf(plain, sizeof plain, "%#.*f", 7 - before, value);
        text = plain;
        while (!text.empty() && text.back() == '0')
            text.pop_back();
        return text;
    }
    // Splits at the exponent so that zeros are stripped from the mantissa alone; the "0" in "e+10"
    // has to stay.
    std::string mantissa(static_cast<char const*>(scientific), e);
    while (!mantissa.empty() && mantissa.back() == '0')
        mantissa.pop_back();
    return mantissa + e;
}

// The leading decimal integer: blanks, an optional sign, digits.
struct Leading {
    bool negative = false;
    // False for texts such as "" or "-". The integer parsers then return 0, while as_bool refuses
    // the text.
    bool digits = false;
    unsigned long long magnitude = 0; // saturates just above the 32-bit range
};

// Stops at the first character that does not fit and ignores the rest, so "12abc" reads as 12.
// Callers apply the sign and the range themselves.
Leading ReadLeading(std::string const& text)
{
    Leading r;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // One sign at most is consumed; "+-5" therefore has no digits.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        r.negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        r.digits = true;
        // Past this bound the remaining digits are still walked over but no longer added, so a
        // very long number cannot wrap round to a small one. The last step taken still fits easily
        // in 64 bits.
        if (r.magnitude <= 0xFFFFFFFFFull)
            r.magnitude = r.magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return r;
}

// Clamps to the range of int: "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
int ParseInt(std::string const& text)
{
    Leading const r = ReadLeading(text);
    if (!r.digits)
        return 0;
    // The comparison includes 2147483648 itself, because that magnitude does not fit an int and
    // could not be negated after the cast.
    if (r.negative)
        return r.magnitude >= 2147483648ull ? std::numeric_limits<int>::min() : -static_cast<int>(r.magnitude);
    return r.magnitude > 2147483647ull ? std::numeric_limits<int>::max() : static_cast<int>(r.magnitude);
}

// A minus sign wraps round, so "-1" gives 4294967295. A magnitude over 32 bits gives the maximum
// whatever its sign.
ULONG ParseUlong(std::string const& text)
{
    Leading const r = ReadLeading(text);
    if (!r.digits)
        return 0;
    if (r.magnitude > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    auto const m = static_cast<ULONG>(r.magnitude);
    return r.negative ? static_cast<ULONG>(0u - m) : m;
}

int TruncateToInt(double d)
{
    // As the processor's truncating conversion: out of range and NaN give INT_MIN.
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

// inRange separates a real minimum from the fallback value; as_ulong relies on it, as_int64
// returns the fallback as it is.
long long TruncateToInt64(double d, bool& inRange)
{
    // The lower limit is a valid long long and is included; the upper one is one past the largest
    // and is excluded. NaN fails both tests.
    inRange = d >= -9223372036854775808.0 && d < 9223372036854775808.0;
    return inRange ? static_cast<long long>(d) : std::numeric_limits<long long>::min();
}

} // namespace

_value_t::_value_t(int const& value) : m_data(Own(value)) {}
_value_t::_value_t(ULONG const& value) : m_data(Own(value)) {}
_value_t::_value_t(long long const& value) : m_data(Own(value)) {}
_value_t::_value_t(bool const& value) : m_data(Own(value)) {}
_value_t::_value_t(double const& value) : m_data(Own(value)) {}
_value_t::_value_t(std::string const& value) : m_data(Own(value)) {}
// A null pointer gives a value that holds an empty string, which is not the same as a value
// without a holder: reading it does not throw.
_value_t::_value_t(char const* value) : m_data(Own(std::string(value ? value : ""))) {}
_value_t::_value_t(std::wstring const& value) : m_data(Own(value)) {}
_value_t::_value_t(wchar_t const* value) : m_data(Own(std::wstring(value ? value : L""))) {}
_value_t::_value_t(_bstr_t const& value) : m_data(Own(value)) {}
_value_t::_value_t(_time_t const& value) : m_data(Own(value)) {}
_value_t::_value_t(std::vector<_bstr_t> const& values) : m_data(List<_bstr_t>(values)) {}
_value_t::_value_t(std::vector<std::wstring> const& values) : m_data(List<std::wstring>(values)) {}
_value_t::_value_t(std::list<std::wstring> const& values) : m_data(List<std::wstring>(values)) {}
_value_t::_value_t(SmartPtrObj* object) : m_data(Own(SmartPtr<SmartPtrObj>(object))) {}
// Const and non-const objects go into holders of different element types, so constness is kept in
// the value's type.
_value_t::_value_t(SmartPtrObj const* object) : m_data(Own(SmartPtr<SmartPtrObj const>(object))) {}
_value_t::_value_t(SmartPtr<SmartPtrObj const> const& object) : m_data(Own(object)) {}
_value_t::_value_t(std::vector<SmartPtr<SmartPtrObj>> const& objects)
    : m_data(List<SmartPtr<SmartPtrObj>>(objects))
{
}
_value_t::_value_t(std::list<SmartPtr<SmartPtrObj>> const& objects) : m_data(List<SmartPtr<SmartPtrObj>>(objects))
{
}
_value_t::_value_t(std::vector<SmartPtr<SmartPtrObj const>> const& objects)
    : m_data(List<SmartPtr<SmartPtrObj const>>(objects))
{
}

// Copy on write: a holder with other references is cloned, so the values sharing it keep their
// content. It has to run before each change made through m_data.
void _value_t::make_private()
{
    if (m_data && m_data->ref_count() != 1)
        m_data = SmartPtr<_value_t_data>(m_data->clone());
}

// An empty value takes the type of what is assigned. A filled one keeps its holder, whose put
// decides whether and how X is converted.
template <class X>
_value_t& _value_t::assign(X const& value)
{
    if (!m_data) {
        m_data = SmartPtr<_value_t_data>(Own(value));
        return *this;
    }
    make_private();
    m_data->put(value);
    return *this;
}

_value_t& _value_t::operator=(int const& value) { return assign(value); }
_value_t& _value_t::operator=(bool const& value) { return assign(value); }
_value_t& _value_t::operator=(std::string const& value) { return assign(value); }
_value_t& _value_t::operator=(char const* value) { return assign(std::string(value ? value : "")); }
_value_t& _value_t::operator=(std::wstring const& value) { return assign(value); }
_value_t& _value_t::operator=(wchar_t const* value) { return assign(std::wstring(value ? value : L"")); }
_value_t& _value_t::operator=(SmartPtrObj* object) { return assign(SmartPtr<SmartPtrObj>(object)); }
_value_t& _value_t::operator=(SmartPtrObj const* object) { return assign(SmartPtr<SmartPtrObj const>(object)); }
_value_t& _value_t::operator=(std::vector<SmartPtr<SmartPtrObj const>> const& objects)
{
    // A list replaces the content whole: there is no element rule for lists.
    m_data = SmartPtr<_value_t_data>(List<SmartPtr<SmartPtrObj const>>(objects));
    return *this;
}

// The strict reads: no switch on vartype() and no text parsing here, just the holder's get for T.
// The as_ methods below are the converting counterpart.
#define KO_TYPED_READ(T)                                                                                         \
    _value_t::operator T() const                                                                                 \
    {                                                                                                            \
        if (!m_data)                                                                                             \
            EmptyCast(typeid(T));                                                                                \
        return m_data->get(static_cast<T const*>(nullptr));                                                      \
    }
KO_TYPED_READ(int)
KO_TYPED_READ(ULONG)
KO_TYPED_READ(long long)
KO_TYPED_READ(bool)
KO_TYPED_READ(double)
KO_TYPED_READ(std::string)
KO_TYPED_READ(std::wstring)
KO_TYPED_READ(_bstr_t)
KO_TYPED_READ(_time_t)
#undef KO_TYPED_READ

namespace {

// Out is the container to fill and Element the type each item is read as. An empty list gives an
// empty container, but a value without a holder throws.
template <class Out, class Element>
Out ReadList(SmartPtr<_value_t_data> const& data)
{
    if (!data)
        EmptyCast(typeid(Out));
    Out out;
    std::size_t const n = data->size();
    for (std::size_t i = 0; i < n; ++i) {
        // get(i) returns a raw holder pointer; the SmartPtr keeps it for this turn of the loop and
        // lets go of it afterwards.
        SmartPtr<_value_t_data const> const element(data->get(i));
        out.push_back(element->get(static_cast<Element const*>(nullptr)));
    }
    return out;
}

} // namespace

_value_t::operator std::list<SmartPtr<SmartPtrObj>>() const
{
    return ReadList<std::list<SmartPtr<SmartPtrObj>>, SmartPtr<SmartPtrObj>>(m_data);
}
_value_t::operator std::list<std::wstring>() const { return ReadList<std::list<std::wstring>, std::wstring>(m_data); }
_value_t::operator std::vector<SmartPtr<SmartPtrObj const>>() const
{
    return ReadList<std::vector<SmartPtr<SmartPtrObj const>>, SmartPtr<SmartPtrObj const>>(m_data);
}
_value_t::operator std::vector<std::wstring>() const
{
    return ReadList<std::vector<std::wstring>, std::wstring>(m_data);
}

// A list is spelled with its elements converted by this same method, so nesting works: 1, 2 and 3
// give "{1,2,3}" and an empty list gives "{}".
std::string _value_t::as_string() const
{
    if (!m_data)
        EmptyCast(typeid(std::string));
    if (m_data->container()) {
        std::string text = "{";
        for (std::size_t i = 0; i < m_data->size(); ++i) {
            if (i)
                text += ',';
            text += (*this)[i].as_string();
        }
        return text + "}";
    }
    _value_t_data const& d = *m_data;
    // The number decides which type the holder is read as: 5 double, 7 _time_t, 8 text, 11 bool,
    // 13 object, 19 ULONG, 20 long long, 22 int. The other as_ switches use the same numbers.
    switch (d.vartype()) {
    case 5: return DoubleValueText(d.get(static_cast<double const*>(nullptr)));
    case 7: return d.get(static_cast<_time_t const*>(nullptr)).ctime();
    case 8: return d.get(static_cast<std::string const*>(nullptr));
    case 11: return d.get(static_cast<bool const*>(nullptr)) ? "true" : "false";
    case 13: {
        SmartPtr<SmartPtrObj const> const object = d.get(static_cast<SmartPtr<SmartPtrObj const> const*>(nullptr));
        // A holder may contain a null object, so the pointer is tested before ToString is called.
        return object ? object->ToString() : "<null>";
    }
    case 19: return std::to_string(d.get(static_cast<ULONG const*>(nullptr)));
    case 20: return std::to_string(d.get(static_cast<long long const*>(nullptr)));
    case 22: return std::to_string(d.get(static_cast<int const*>(nullptr)));
    // Any other type is shown by its printable name instead of being refused.
    default: return ko::printable_type_name(d.type());
    }
}

// Only as_string spells a whole list; the wide texts are those of its first
// element (an empty list has none, and converts as an empty value does).
std::wstring _value_t::as_wstring() const
{
    if (!m_data || EmptyList(*m_data))
        EmptyCast(typeid(std::wstring));
    if (m_data->container())
        return (*this)[0].as_wstring();
    // Text is read wide straight from the holder, without the detour through the narrow string
    // that the last line takes for the other types.
    if (m_data->vartype() == 8)
        return m_data->get(static_cast<std::wstring const*>(nullptr));
    return ::as_wstring(as_string(), 0);
}

_bstr_t _value_t::as_bstr() const
{
    if (!m_data || EmptyList(*m_data))
        EmptyCast(typeid(_bstr_t));
    if (m_data->container())
        return (*this)[0].as_bstr();
    if (m_data->vartype() == 8)
        return m_data->get(static_cast<_bstr_t const*>(nullptr));
    return _bstr_t(std::wstring_view(::as_wstring(as_string(), 0)));
}

int _value_t::as_int() const
{
    if (!m_data || EmptyList(*m_data))
        EmptyCast(typeid(int));
    _value_t_data const& d = *m_data;
    switch (d.vartype()) {
    // 3.9 gives 3 and -3.9 gives -3; a value outside int, such as 1e10, gives INT_MIN.
    case 5: return TruncateToInt(d.get(static_cast<double const*>(nullptr)));
    case 7: return static_cast<int>(static_cast<long long>(d.get(static_cast<_time_t const*>(nullptr))));
    case 8: return ParseInt(d.get(static_cast<std::string const*>(nullptr)));
    case 11: return d.get(static_cast<bool const*>(nullptr)) ? 1 : 0;
    // The remaining types, lists among them, are left to the holder's own get, which throws if it
    // has none for int.
    default: return d.get(static_cast<int const*>(nullptr));
    }
}

ULONG _value_t::as_ulong() const
{
    if (!m_data || EmptyList(*m_data))
        EmptyCast(typeid(ULONG));
    _value_t_data const& d = *m_data;
    switch (d.vartype()) {
    case 5: {
        bool inRange = false;
        long long const n = TruncateToInt64(d.get(static_cast<double const*>(nullptr)), inRange);
        // Goes through 64 bits and keeps the low 32, so -1.0 gives 4294967295 and 4294967297.0
        // gives 1. Beyond 64 bits the result is 0.
        return inRange ? static_cast<ULONG>(static_cast<unsigned long long>(n) & 0xFFFFFFFFu) : 0;
    }
    case 7:
        return static_cast<ULONG>(static_cast<unsigned long long>(
                                      static_cast<long long>(d.get(static_cast<_time_t const*>(nullptr)))) &
                                  0xFFFFFFFFu);
    case 8: return ParseUlong(d.get(static_cast<std::string const*>(nullptr)));
    case 11: return d.get(static_cast<bool const*>(nullptr)) ? 1u : 0u;
    // A wide integer is cut to its low 32 bits, not clamped: 4294967298 gives 2. Text in the case
    // above is clamped instead.
    case 20:
        return static_cast<ULONG>(static_cast<unsigned long long>(d.get(static_cast<long long const*>(nullptr))) &
                                  0xFFFFFFFFu);
    default: return d.get(static_cast<ULONG const*>(nullptr));
    }
}

_time_t _value_t::as_time() const
{
    if (!m_data || EmptyList(*m_data))
        EmptyCast(typeid(_time_t));
    _value_t_data const& d = *m_data;
    switch (d.vartype()) {
    // A double is taken as a variant date, the counterpart of varianttime() in as_double, and not
    // as a count of seconds.
    case 5: return _time_t::from_variant_date(d.get(static_cast<double const*>(nullptr)), true);
    case 19: return _time_t(static_cast<int>(d.get(static_cast<ULONG const*>(nullptr))));
    case 20:
    case 22: return _time_t(d.get(static_cast<int const*>(nullptr)));
    default: return d.get(static_cast<_time_t const*>(nullptr));
    }
}

bool _value_t::as_bool() const
{
    if (!m_data)
        EmptyCast(typeid(bool));
    _value_t_data const& d = *m_data;
    switch (d.vartype()) {
    // NaN compares unequal to zero and so reads as true.
    case 5: return d.get(static_cast<double const*>(nullptr)) != 0;
    case 8: {
        // The words are matched without regard to case; other text counts by its leading integer.
        // "0" is false, "12abc" is true, and "yes" has no digits and throws.
        std::string const text = strlower(d.get(static_cast<std::string const*>(nullptr)));
        if (text == "true")
            return true;
        if (text == "false")
            return false;
        Leading const r = ReadLeading(text);
        if (!r.digits)
            ko::throw_bad_cast(d.type(), typeid(bool));
        return r.magnitude != 0;
    }
    case 19:
    case 20:
    case 22: return as_int64() != 0;
    default: return d.get(static_cast<bool const*>(nullptr));
    }
}

double _value_t::as_double() const
{
    if (!m_data)
        EmptyCast(typeid(double));
    _value_t_data const& d = *m_data;
    switch (d.vartype()) {
    case 7: return d.get(static_cast<_time_t const*>(nullptr)).varianttime();
    case 8: {
        std::string const text = d.get(static_cast<std::string const*>(nullptr));
        char* end = nullptr;
        double const value = std::strtod(text.c_str(), &end);
        // Text after the number is ignored, so "12.5abc" gives 12.5; text that does not start with
        // a number gives 0 and no error.
        return end == text.c_str() ? 0.0 : value;
    }
    case 11: return d.get(static_cast<bool const*>(nullptr)) ? 1.0 : 0.0;
    case 19: return static_cast<double>(d.get(static_cast<ULONG const*>(nullptr)));
    case 20: return static_cast<double>(d.get(static_cast<long long const*>(nullptr)));
    default: return d.get(static_cast<double const*>(nullptr));
    }
}

long long _value_t::as_int64() const
{
    if (!m_data)
        EmptyCast(typeid(long long));
    _value_t_data const& d = *m_data;
    switch (d.vartype()) {
    case 5: {
        bool inRange = false;
        return TruncateToInt64(d.get(static_cast<double const*>(nullptr)), inRange);
    }
    case 7: return d.get(static_cast<_time_t const*>(nullptr));
    case 8: {
        std::string const text = d.get(static_cast<std::string const*>(nullptr));
        errno = 0;
        // Clamps at the limits of long long and gives 0 when there are no digits, so bad text is
        // not reported.
        long long const value = std::strtoll(text.c_str(), nullptr, 10);
        return value;
    }
    case 11: return d.get(static_cast<bool const*>(nullptr)) ? 1 : 0;
    default: return d.get(static_cast<long long const*>(nullptr));
    }
}

std::size_t _value_t::size() const { return m_data ? m_data->size() : 0; }
bool _value_t::has_value() const { return m_data && m_data->size() != 0; }
std::type_info const& _value_t::type() const { return m_data ? m_data->type() : typeid(void); }
bool _value_t::is_object() const { return m_data && m_data->is_object(); }
int _value_t::vartype() const { return m_data ? m_data->vartype() : 0; }
bool _value_t::container() const { return m_data && m_data->container(); }

// The first push copies the value's holder as it is: an empty value that receives 5 becomes a
// plain 5, not a list of one. A second push turns it into a list.
void _value_t::push_back(_value_t const& value)
{
    if (!m_data) {
        if (!value.m_data)
            EmptyCast(typeid(void));
        m_data = SmartPtr<_value_t_data>(value.m_data->clone());
        return;
    }
    if (!m_data->container())
        m_data = SmartPtr<_value_t_data>(m_data->make_container());
    // A list may still be shared with other values at this point, so it is made private before it
    // grows.
    make_private();
    m_data->push_back(value);
}

_value_t _value_t::operator[](std::size_t index) const
{
    if (!m_data)
        throw std::out_of_range("out of range");
    _value_t_data const& d = *m_data;
    // Reading through the const reference picks the const get(index). The cast is needed because
    // m_data points to a non-const holder.
    return _value_t(const_cast<_value_t_data*>(d.get(index)));
}

bool _value_t::operator==(_value_t const& other) const
{
    // Two empty values are equal, and an empty one differs from any value with a holder. Past this
    // test both holders exist.
    if (!m_data || !other.m_data)
        return !m_data && !other.m_data;
    return m_data->equal(*other.m_data);
}

bool _value_t::operator<(_value_t const& other) const
{
    // Empty values sort before all others and not before each other, which keeps the ordering
    // strict.
    if (!m_data || !other.m_data)
        return !m_data && other.m_data;
    return m_data->less(*other.m_data);
}
