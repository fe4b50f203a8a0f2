/*
 * Converts the properties of servers and agents between the values callers use and the bytes kept
 * in directory attributes. The table in Vocabulary pairs each property name with its attribute and
 * kind, and that kind picks the branch in DecodeProperty and EncodeProperty. Compound values pass
 * through SplitFields and JoinFields, so the encoder and decoder of a pair have to list their
 * fields in the same order. Decoding checks field counts and numbers and reports bad input through
 * Malformed. The functions share no state but the constant table.
 */
#include "property_codec.h"

#include <charconv>

#include "qe/guard.h"
#include "qe/throw_place.h"
#include "text.h"

namespace Yarrick2::detail {

namespace {

// Gives failed decodes one exception. The argument is the property name handed down by the caller,
// so whoever gets the exception learns which property holds the bad value.
[[noreturn]] void Malformed(wchar_t const* what)
{
    qe::Guard::ThrowArgumentException(what, L"The stored value cannot be read",
                                      QE_THROW_PLACE("Yarrick2::DecodeProperty"));
}

long long ParseInteger(std::string_view text, wchar_t const* what)
{
    long long v = 0;
    // from_chars takes no leading blank or plus sign and ignores the locale. The end check refuses
    // trailing characters, so "12x" and "12 " fail just like a number too large for long long.
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        Malformed(what);
    return v;
}

std::vector<std::string> ExactFields(std::string_view bytes, std::size_t count, wchar_t const* what)
{
    std::vector<std::string> fields = SplitFields(bytes);
    if (fields.size() != count)
        Malformed(what);
    return fields;
}

} // namespace

std::vector<PropertyDef> const& Vocabulary()
{
    // Built once, on first use, and not changed afterwards, so the references FindProperty returns
    // into it stay valid while the program runs.
    static std::vector<PropertyDef> const defs = {
        {L"ZemObjectCollectSchedule", "yrkCollectSchedule", PropertyKind::Text},
        {L"ArchiveSchedule", "yrkArchiveSchedule", PropertyKind::Text},
        {L"ZemObjectHttpTransportSetting", "yrkHttpTransportSetting", PropertyKind::Transport},
        {L"MailSettings", "yrkMailSettings", PropertyKind::Text},
        {L"SecurityDescriptor", "yrkSecurityDescriptor", PropertyKind::Bytes},
        {L"ServerUAFilter", "yrkServerUaFilter", PropertyKind::Text},
        {L"ServiceVtComputerInfo", "yrkVtComputerInfo", PropertyKind::ComputerInfo},
        {L"ServiceVtComputerCriticalityLevel", "yrkCriticalityLevel", PropertyKind::UInt32},
        {L"ServiceVtComputerOsType", "yrkOsType", PropertyKind::UInt32},
        {L"ServerCertificate", "yrkServerCertificate", PropertyKind::Bytes},
        {L"ServerFlags", "yrkServerFlags", PropertyKind::Int32},
        {L"PolicyLink", "yrkPolicyLink", PropertyKind::TextList},
        {L"ZemLocale", "yrkLocale", PropertyKind::Text},
        {L"ZemPolicyList", "yrkPolicyList", PropertyKind::PolicyList},
    };
    return defs;
}

PropertyDef const& FindProperty(std::wstring const& name)
{
    for (PropertyDef const& def : Vocabulary())
        if (name == def.name)
            return def;
    qe::Guard::ThrowArgumentException(L"name", L"No property of this name: " + name,
                                      QE_THROW_PLACE("Yarrick2::FindProperty"));
}

std::vector<std::string> SplitFields(std::string_view bytes)
{
    std::vector<std::string> out;
    // Without this return an empty value would come out as one empty field. A value with content
    // keeps its empty fields: the three characters a, NUL, NUL give "a", "" and "".
    if (bytes.empty())
        return out;
    std::size_t start = 0;
    while (true) {
        std::size_t const nul = bytes.find('\0', start);
        if (nul == std::string_view::npos) {
            out.emplace_back(bytes.substr(start));
            return out;
        }
        out.emplace_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
}

std::string JoinFields(std::vector<std::string> const& fields)
{
    std::string out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        // Separators stand between fields and not after the last one, so the field count is the
        // number of NULs plus one. A list with one empty field gives the same empty bytes as a
        // list with none.
        if (k)
            out.push_back('\0');
        out += fields[k];
    }
    return out;
}

std::uint32_t ParseUInt32(std::string_view text, wchar_t const* what)
{
    long long const v = ParseInteger(text, what);
    // Accepts the signed and the unsigned 32-bit ranges together, then keeps the low 32 bits: "-1"
    // gives 4294967295, and "4294967296" is refused.
    if (v < -2147483648LL || v > 4294967295LL)
        Malformed(what);
    return static_cast<std::uint32_t>(v);
}

std::int32_t ParseInt32(std::string_view text, wchar_t const* what)
{
    // The same bits read as signed: 4294967295 becomes -1, and 2147483648 becomes -2147483648.
    return static_cast<std::int32_t>(ParseUInt32(text, what));
}

HttpTransportSettings DecodeTransport(std::string_view bytes)
{
    std::vector<std::string> const f = ExactFields(bytes, 9, L"ZemObjectHttpTransportSetting");
    HttpTransportSettings s;
    // The position in this table is the position in the stored text, so the order must match the
    // one in EncodeTransport. Swapping two slots here would exchange two settings without any
    // error.
    std::uint32_t* const slots[9] = {&s.ResolveTimeout,       &s.ConnectTimeout,          &s.SendTimeout,
                                     &s.ReceiveTimeout,       &s.BufferSize,              &s.TransmitionBlockSize,
                                     &s.TransmitionBlockTimeout, &s.ClientPollingTimeout, &s.ClientResponseTimeout};
    for (int k = 0; k < 9; ++k)
        *slots[k] = ParseUInt32(f[static_cast<std::size_t>(k)], L"ZemObjectHttpTransportSetting");
    return s;
}

std::string EncodeTransport(HttpTransportSettings const& s)
{
    std::uint32_t const values[9] = {s.ResolveTimeout,       s.ConnectTimeout,          s.SendTimeout,
                                     s.ReceiveTimeout,       s.BufferSize,              s.TransmitionBlockSize,
                                     s.TransmitionBlockTimeout, s.ClientPollingTimeout, s.ClientResponseTimeout};
    std::vector<std::string> f;
    for (std::uint32_t v : values)
        f.push_back(std::to_string(v));
    return JoinFields(f);
}

VtComputerInfo DecodeComputerInfo(std::string_view bytes)
{
    std::vector<std::string> const f = ExactFields(bytes, 9, L"ServiceVtComputerInfo");
    VtComputerInfo i;
    // The order must match EncodeComputerInfo. This function itself checks just the number of
    // fields, so an empty one is allowed.
    std::wstring* const slots[9] = {&i.department, &i.system,         &i.location,
                                    &i.number,     &i.type,           &i.responsibleEmployee,
                                    &i.networkAddress, &i.operatingSystem, &i.dbms};
    for (int k = 0; k < 9; ++k)
        *slots[k] = FromUtf8(f[static_cast<std::size_t>(k)]);
    return i;
}

std::string EncodeComputerInfo(VtComputerInfo const& i)
{
    std::wstring const* const slots[9] = {&i.department, &i.system,         &i.location,
                                          &i.number,     &i.type,           &i.responsibleEmployee,
                                          &i.networkAddress, &i.operatingSystem, &i.dbms};
    std::vector<std::string> f;
    for (std::wstring const* s : slots)
        f.push_back(ToUtf8(*s));
    return JoinFields(f);
}

PolicyTemplateList DecodePolicies(std::string_view bytes)
{
    std::vector<std::string> const f = SplitFields(bytes);
    // Seven fields make one template. Empty bytes give no fields and so an empty list, while 13
    // fields would leave a template cut off and are refused.
    if (f.size() % 7 != 0)
        Malformed(L"ZemPolicyList");
    PolicyTemplateList out;
    for (std::size_t k = 0; k < f.size(); k += 7) {
        PolicyTemplate t;
        t.guid = FromUtf8(f[k]);
        t.name = FromUtf8(f[k + 1]);
        t.version = ParseUInt32(f[k + 2], L"ZemPolicyList");
        t.revision = ParseUInt32(f[k + 3], L"ZemPolicyList");
        t.type = FromUtf8(f[k + 4]);
        t.content = FromUtf8(f[k + 5]);
        t.extendedContent = FromUtf8(f[k + 6]);
        out.push_back(std::move(t));
    }
    return out;
}

std::string EncodePolicies(PolicyTemplateList const& policies)
{
    std::vector<std::string> f;
    for (PolicyTemplate const& t : policies) {
        f.push_back(ToUtf8(t.guid));
        f.push_back(ToUtf8(t.name));
        f.push_back(std::to_string(t.version));
        f.push_back(std::to_string(t.revision));
        f.push_back(ToUtf8(t.type));
        f.push_back(ToUtf8(t.content));
        f.push_back(ToUtf8(t.extendedContent));
    }
    return JoinFields(f);
}

_value_t DecodeProperty(PropertyDef const& def, std::string_view bytes)
{
    switch (def.kind) {
    case PropertyKind::Text:
        return _value_t(FromUtf8(bytes));
    case PropertyKind::Transport:
        return Box(DecodeTransport(bytes));
    case PropertyKind::ComputerInfo:
        return Box(DecodeComputerInfo(bytes));
    case PropertyKind::Bytes:
        return Box(ByteVector(bytes.begin(), bytes.end()));
    case PropertyKind::UInt32:
        return _value_t(static_cast<ULONG>(ParseUInt32(bytes, def.name)));
    case PropertyKind::Int32:
        return _value_t(static_cast<int>(ParseInt32(bytes, def.name)));
    case PropertyKind::TextList: {
        TextList links;
        for (std::string const& f : SplitFields(bytes))
            links.push_back(FromUtf8(f));
        return Box(std::move(links));
    }
    case PropertyKind::PolicyList:
        return Box(DecodePolicies(bytes));
    }
    // Reached when def.kind holds a number outside the enumeration; the enumerators all return
    // above.
    Malformed(def.name);
}

std::string EncodeProperty(PropertyDef const& def, _value_t const& value)
{
    switch (def.kind) {
    case PropertyKind::Text:
        return ToUtf8(static_cast<std::wstring>(value));
    case PropertyKind::Transport:
        return EncodeTransport(Unbox<HttpTransportSettings>(value)->Get());
    case PropertyKind::ComputerInfo:
        return EncodeComputerInfo(Unbox<VtComputerInfo>(value)->Get());
    case PropertyKind::Bytes: {
        ByteVector const& b = Unbox<ByteVector>(value)->Get();
        return std::string(b.begin(), b.end());
    }
    // Both kinds share one written form: 4294967295 is stored as "-1", and ParseUInt32 turns that
    // back into 4294967295 for an unsigned property.
    case PropertyKind::UInt32:
    case PropertyKind::Int32:
        // Written as a signed 32-bit number, as the directory keeps integers.
        return std::to_string(static_cast<std::int32_t>(value.as_ulong()));
    case PropertyKind::TextList: {
        std::vector<std::string> f;
        for (std::wstring const& s : Unbox<TextList>(value)->Get())
            f.push_back(ToUtf8(s));
        return JoinFields(f);
    }
    case PropertyKind::PolicyList:
        return EncodePolicies(Unbox<PolicyTemplateList>(value)->Get());
    }
    return {};
}

} // namespace Yarrick2::detail
