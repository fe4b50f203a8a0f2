#pragma once
// The encoding types every certificate call of the library names.

#include "platform/cert_context.h"
#include "platform/types.h"

namespace vossik {

inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

} // namespace vossik
