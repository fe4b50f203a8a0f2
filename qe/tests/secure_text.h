#pragma once
// Secure buffers as the tests fill them and read them back.

#include <string>

#include "qe/secure_buf.h"

namespace qe_test {

using WideBuf = qe::SecureBuf<wchar_t, 0>;

// The buffer's plain text in its UTF-16 units.
inline std::u16string Open(WideBuf const& buf)
{
    auto const plain = buf.GetPlainText();
    return std::u16string(plain.UnitData(), plain.Units());
}

inline qe::SecureBuf<char> Secret(std::string text) { return qe::SecureBuf<char>(text); }

} // namespace qe_test
