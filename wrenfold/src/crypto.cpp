#include "wrenfold/crypto.h"

#include <vector>

#include "ko/strings.h"
#include "ko/value.h"
#include "platform/secure_zero.h"
#include "platform/utf16.h"
#include "qe/base64.h"
#include "qe/crypt_data_service.h"

namespace change {

std::wstring CCrypto::Encrypt(qe::SecureBuf<wchar_t> const& text) const
{
    std::vector<unsigned char> blob;
    {
        qe::CCryptDataService const service;
        blob = service.ProtectData(text, qe::ICryptDataService::LocalMachine);
    }
    return as_wstring(qe::base64::Encode(blob));
}

std::wstring CCrypto::Decrypt(_value_t const& value) const
{
    std::vector<unsigned char> const blob = qe::base64::Decode(value.as_string());
    std::vector<unsigned char> plain;
    {
        qe::CCryptDataService const service;
        plain = service.UnprotectData(blob);
    }
    std::wstring text = platform::FromUtf16LeBytes(plain.data(), plain.size() / 2 * 2);
    SecureZeroMemory(plain.data(), plain.size());
    return text;
}

} // namespace change
