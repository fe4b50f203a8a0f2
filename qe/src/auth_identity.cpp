#include "qe/auth_identity.h"

#include <cstdint>
#include <limits>

#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

constexpr unsigned int kIncompleteIdentity = 2243;

unsigned char* Put64(unsigned char* out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        *out++ = static_cast<unsigned char>(value >> (8 * i));
    return out;
}

std::uint64_t Get64(unsigned char const* in)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

unsigned char* PutText(unsigned char* out, std::vector<std::uint8_t> const& utf16)
{
    out = Put64(out, utf16.size() / 2);
    for (std::uint8_t const b : utf16)
        *out++ = b;
    return out;
}

} // namespace

AuthIdentity::AuthIdentity() = default;

AuthIdentity::AuthIdentity(std::wstring const& userName, std::wstring const& domainName,
                           SecureBuf<wchar_t, 0> const& password)
    : m_userName(userName), m_domainName(domainName), m_password(password)
{
}

AuthIdentity::AuthIdentity(AuthIdentity const& other) = default;
AuthIdentity::AuthIdentity(AuthIdentity&& other) = default;
AuthIdentity& AuthIdentity::operator=(AuthIdentity const& other) = default;
AuthIdentity& AuthIdentity::operator=(AuthIdentity&& other) = default;
AuthIdentity::~AuthIdentity() = default;

void AuthIdentity::Serialize(std::vector<unsigned char>& out) const
{
    std::vector<std::uint8_t> const user = platform::ToUtf16LeBytes(m_userName);
    std::vector<std::uint8_t> const domain = platform::ToUtf16LeBytes(m_domainName);
    std::vector<unsigned char> const& blob = m_password.ProtectedBlob();
    out.resize(32 + user.size() + domain.size() + blob.size());
    unsigned char* p = out.data();
    p = PutText(p, user);
    p = PutText(p, domain);
    p = Put64(p, blob.size());
    for (unsigned char const b : blob)
        *p++ = b;
    Put64(p, m_password.PlainSize());
}

void AuthIdentity::CheckUnreadCount(unsigned long long count, unsigned char const* position,
                                    unsigned char const* const end)
{
    if (count <= static_cast<unsigned long long>(end - position))
        return;
    Guard::ThrowInvalidOperationException(LoadResourceString(kIncompleteIdentity),
                                          QE_THROW_PLACE("qe::AuthIdentity::CheckUnreadCount"));
}

void AuthIdentity::Deserialize(std::vector<unsigned char> const& in)
{
    m_userName.clear();
    m_domainName.clear();
    m_password = SecureBuf<wchar_t, 0>();
    if (in.empty())
        return;
    unsigned char const* p = in.data();
    unsigned char const* const end = p + in.size();

    auto readText = [&](std::wstring& text) {
        CheckUnreadCount(8, p, end);
        std::uint64_t const units = Get64(p);
        p += 8;
        // Twice a huge count would wrap round; such a count never fits anyway.
        unsigned long long const largest = std::numeric_limits<unsigned long long>::max();
        CheckUnreadCount(units > largest / 2 ? largest : units * 2, p, end);
        text = platform::FromUtf16LeBytes(p, static_cast<std::size_t>(units * 2));
        p += units * 2;
    };
    readText(m_userName);
    readText(m_domainName);

    CheckUnreadCount(8, p, end);
    std::uint64_t const blobLength = Get64(p);
    p += 8;
    CheckUnreadCount(blobLength, p, end);
    unsigned char const* const blob = p;
    p += blobLength;
    CheckUnreadCount(8, p, end);
    std::uint64_t const plainLength = Get64(p);

    // A block whose length is no protection block, or does not fit the plain
    // size it claims, would open to bytes that are not the password.
    if (blobLength % 16 != 0 || plainLength % 2 != 0 || blobLength != detail::SecureBlobSize(plainLength))
        Guard::ThrowInvalidOperationException(LoadResourceString(kIncompleteIdentity),
                                              QE_THROW_PLACE("qe::AuthIdentity::Deserialize"));
    m_password = SecureBuf<wchar_t, 0>(SecureBuf<wchar_t, 0>::Adopt{},
                                       std::vector<unsigned char>(blob, blob + blobLength), plainLength);
}

} // namespace qe
