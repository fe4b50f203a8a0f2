#pragma once
// A plain copy of a narrow secret (a login, a password) for the time of one
// operation: a buffer of 530 bytes, zeroed first, that receives the protected
// block and is opened in place; all 530 bytes are overwritten with zeros when
// the copy goes. A block larger than the buffer raises system error 122; a
// block the process cannot open raises the system error it gives.
//
// It is the narrow SecurePlainText held for a scope, so the opening and the
// wipe are those of every view of a secret.

#include <cstddef>
#include <cstdint>

#include "qe/secure_buf.h"

namespace qe {

class SecureBufPlainCopy {
public:
    static constexpr std::size_t kBufferBytes = SecurePlainText<char>::kBufferBytes;
    static_assert(kBufferBytes == 530);

    explicit SecureBufPlainCopy(SecureBuf<char> const& secret) : m_plain(secret.GetPlainText()) {}

    SecureBufPlainCopy(SecureBufPlainCopy const&) = delete;
    SecureBufPlainCopy& operator=(SecureBufPlainCopy const&) = delete;

    // The plain bytes, followed by at least one zero byte.
    char const* Data() const noexcept { return m_plain.Data(); }
    // The plain length in bytes.
    std::size_t Length() const noexcept { return m_plain.Length(); }

private:
    SecurePlainText<char> m_plain;
};

} // namespace qe
