/*
 * Holds a set of timeouts and block sizes, keeps them within fixed ranges and moves them to and
 * from XML attributes. The setters clamp what they are given, and both the constructor that takes
 * values and the one that reads XML store through them, so out-of-range input is adjusted rather
 * than refused. One table ties attribute names to getter and setter pairs; the XML constructor and
 * Serialize both walk it, so the names read and the names written cannot drift apart. Nothing here
 * locks.
 */
#include "quornel/communication_timeout.h"

#include <charconv>
#include <string>
#include <string_view>

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace velix::network {

namespace {

// Both ends of each range are allowed values. The constructor defaults must stay inside these
// ranges, because they are stored without clamping.
constexpr std::uint32_t kTimeoutLow = 30;
constexpr std::uint32_t kTimeoutHigh = 1000;
constexpr std::uint32_t kBlockLow = 48;
constexpr std::uint32_t kBlockHigh = 10240;

// Expects low to be no greater than high. With the range 30 to 1000, 20 becomes 30, 5000 becomes
// 1000 and 60 stays as it is.
std::uint32_t Clamped(std::uint32_t value, std::uint32_t low, std::uint32_t high)
{
    return value < low ? low : value > high ? high : value;
}

wchar_t const kElement[] = L"CommunicationTimeout";

// The attributes in the order they are written, with the member each names.
struct Field {
    wchar_t const* attribute;
    std::uint32_t (CCommunicationTimeout::*get)() const;
    // Going through the setter, not the field itself, is what applies the right range to a value
    // read from XML.
    std::uint32_t (CCommunicationTimeout::*set)(std::uint32_t);
};

// A new setting needs a row here to be both read and written. Reordering the rows changes the
// order of the written attributes, but not which member a name reaches.
Field const kFields[] = {
    {L"resolveTimeout", &CCommunicationTimeout::GetResolveTimeout, &CCommunicationTimeout::SetResolveTimeout},
    {L"connectTimeout", &CCommunicationTimeout::GetConnectTimeout, &CCommunicationTimeout::SetConnectTimeout},
    {L"sendTimeout", &CCommunicationTimeout::GetSendTimeout, &CCommunicationTimeout::SetSendTimeout},
    {L"transmissionBlockTimeout", &CCommunicationTimeout::GetTransmissionBlockTimeout,
     &CCommunicationTimeout::SetTransmissionBlockTimeout},
    {L"transmissionBlockSize", &CCommunicationTimeout::GetTransmissionBlockSize,
     &CCommunicationTimeout::SetTransmissionBlockSize},
    {L"receiveBlockSize", &CCommunicationTimeout::GetReceiveBlockSize, &CCommunicationTimeout::SetReceiveBlockSize},
    {L"clientPollingTimeout", &CCommunicationTimeout::GetClientPollingTimeout,
     &CCommunicationTimeout::SetClientPollingTimeout},
    {L"clientResponseTimeout", &CCommunicationTimeout::GetClientResponseTimeout,
     &CCommunicationTimeout::SetClientResponseTimeout},
};

// The text form the "ui4" data type reads: blanks around, an optional plus,
// decimal digits that fit 32 bits.
bool ParseUnsigned(std::wstring const& text, std::uint32_t& value)
{
    // The view only narrows the caller's text, so trimming copies nothing; text must outlive it.
    std::wstring_view v(text);
    auto const blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!v.empty() && blank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && blank(v.back()))
        v.remove_suffix(1);
    // One plus is dropped, after the blanks. In "+ 5" or "++5" the next character is then no
    // digit, so the text is refused, as is any minus sign.
    if (!v.empty() && v.front() == L'+')
        v.remove_prefix(1);
    // Catches empty text, blanks alone and a lone plus.
    if (v.empty())
        return false;
    std::string digits;
    for (wchar_t const c : v) {
        if (c < L'0' || c > L'9')
            return false;
        // The narrowing cast loses nothing, since only the characters 0 to 9 get this far.
        digits += static_cast<char>(c);
    }
    // Digits alone do not ensure a fit: "4294967296" is one above the 32-bit maximum and makes
    // from_chars report an error.
    auto const r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

} // namespace

// These defaults also stand for any attribute that the XML constructor does not find.
CCommunicationTimeout::CCommunicationTimeout()
    : m_resolveTimeout(60), m_connectTimeout(60), m_sendTimeout(60), m_transmissionBlockTimeout(60),
      m_transmissionBlockSize(1024), m_receiveBlockSize(1024), m_clientPollingTimeout(180),
      m_clientResponseTimeout(60)
{
}

// All eight parameters have the same type, so the compiler does not notice two swapped arguments;
// the order must match at the call.
CCommunicationTimeout::CCommunicationTimeout(std::uint32_t resolveTimeout, std::uint32_t connectTimeout,
                                             std::uint32_t sendTimeout, std::uint32_t transmissionBlockTimeout,
                                             std::uint32_t transmissionBlockSize, std::uint32_t receiveBlockSize,
                                             std::uint32_t clientPollingTimeout, std::uint32_t clientResponseTimeout)
    : CCommunicationTimeout()
{
    SetResolveTimeout(resolveTimeout);
    SetConnectTimeout(connectTimeout);
    SetSendTimeout(sendTimeout);
    SetTransmissionBlockTimeout(transmissionBlockTimeout);
    SetTransmissionBlockSize(transmissionBlockSize);
    SetReceiveBlockSize(receiveBlockSize);
    SetClientPollingTimeout(clientPollingTimeout);
    SetClientResponseTimeout(clientResponseTimeout);
}

CCommunicationTimeout::CCommunicationTimeout(xml::pnode node) : CCommunicationTimeout()
{
    xml::pnode const element = node.get_checked_node(kElement);
    for (Field const& field : kFields) {
        xml::pnode const attribute = element.get_attribute(field.attribute);
        // A missing attribute is no error: without clientPollingTimeout, for example, the value
        // stays at 180 from the delegated constructor.
        if (!attribute.valid())
            continue;
        std::uint32_t value = 0;
        // An attribute that is present but unreadable is reported by name, whereas a readable one
        // out of range, such as "20" for a timeout, is quietly stored as 30.
        if (!ParseUnsigned(attribute.get_text().wstr(), value))
            qe::Guard::ThrowArgumentException(
                field.attribute, QE_THROW_PLACE("velix::network::CCommunicationTimeout::CCommunicationTimeout"));
        (this->*field.set)(value);
    }
}

// Like the other setters, returns the value stored, which may differ from the one passed in.
std::uint32_t CCommunicationTimeout::SetResolveTimeout(std::uint32_t value)
{
    return m_resolveTimeout = Clamped(value, kTimeoutLow, kTimeoutHigh);
}

std::uint32_t CCommunicationTimeout::SetConnectTimeout(std::uint32_t value)
{
    return m_connectTimeout = Clamped(value, kTimeoutLow, kTimeoutHigh);
}

std::uint32_t CCommunicationTimeout::SetSendTimeout(std::uint32_t value)
{
    return m_sendTimeout = Clamped(value, kTimeoutLow, kTimeoutHigh);
}

std::uint32_t CCommunicationTimeout::SetTransmissionBlockTimeout(std::uint32_t value)
{
    return m_transmissionBlockTimeout = Clamped(value, kTimeoutLow, kTimeoutHigh);
}

std::uint32_t CCommunicationTimeout::SetTransmissionBlockSize(std::uint32_t value)
{
    return m_transmissionBlockSize = Clamped(value, kBlockLow, kBlockHigh);
}

std::uint32_t CCommunicationTimeout::SetReceiveBlockSize(std::uint32_t value)
{
    return m_receiveBlockSize = Clamped(value, kBlockLow, kBlockHigh);
}

std::uint32_t CCommunicationTimeout::SetClientPollingTimeout(std::uint32_t value)
{
    return m_clientPollingTimeout = Clamped(value, kTimeoutLow, kTimeoutHigh);
}

std::uint32_t CCommunicationTimeout::SetClientResponseTimeout(std::uint32_t value)
{
    return m_clientResponseTimeout = Clamped(value, kTimeoutLow, kTimeoutHigh);
}

// Writes all the attributes, defaults included. The values are already in range, so reading them
// back leaves them unchanged.
void CCommunicationTimeout::Serialize(xml::pnode node) const
{
    xml::pnode element = node << xml::element(kElement);
    for (Field const& field : kFields) {
        xml::pnode attribute = element << xml::attribute(field.attribute);
        attribute << static_cast<ULONG>((this->*field.get)());
    }
}

} // namespace velix::network
