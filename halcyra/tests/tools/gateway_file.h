#pragma once
// A gateway file as the partner side reads it: base64 of UTF-16LE text,
// thirteen lines joined by LF (the header "[Vantorel 8]", eleven KEY=value
// lines whose values are base64 of UTF-16LE text, and "Sign=" with the
// base64 of the signature). Every value is checked for its form before it
// is used; the signature is checked with the trusted-environment crypto
// service under the account name in lower case and the account's password.

#include <cstdint>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "platform/utf16.h"
#include "qe/base64.h"
#include "qe/secure_buf.h"
#include "tiberan/te_crypt_service.h"

namespace gateway_file {

struct CGatewayFile {
    std::wstring name, id, targetServerId, partner, partnerSid, syncToDn, syncFromDn;
    std::uint32_t partnerPort = 0, partnerSslPort = 0, partnerHttpPort = 0;
    bool partnerSsl = false;
    // Lines 1 to 12 without CR, LF, TAB and space, as they were signed.
    std::wstring signedData;
    std::vector<unsigned char> signature;
};

// Strict standard base64: whole groups of four, padding only at the end.
inline bool DecodeBase64(std::string const& text, std::vector<unsigned char>& out)
{
    if (text.size() % 4 != 0)
        return false;
    std::size_t const padding = text.size() >= 1 && text.back() == '=' ? (text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1) : 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char const c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return false;
    }
    out = qe::base64::Decode(text);
    return true;
}

inline bool DecodeText(std::string const& text, std::wstring& out)
{
    std::vector<unsigned char> bytes;
    if (!DecodeBase64(text, bytes) || bytes.size() % 2 != 0)
        return false;
    out = platform::FromUtf16LeBytes(bytes.data(), bytes.size());
    return out.find(L'\0') == std::wstring::npos;
}

inline bool ReadPort(std::wstring const& text, std::uint32_t& out)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == L'0'))
        return false;
    std::uint32_t value = 0;
    for (wchar_t const c : text) {
        if (c < L'0' || c > L'9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - L'0');
    }
    if (value > 65535)
        return false;
    out = value;
    return true;
}

// False with the reason when the text is no gateway file.
inline bool Read(std::string const& content, CGatewayFile& file, std::string& reason)
{
    std::string text = content;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::wstring inner;
    if (!DecodeText(text, inner)) {
        reason = "the file is not base64 of UTF-16LE text";
        return false;
    }
    std::vector<std::wstring> lines;
    for (std::size_t start = 0;;) {
        std::size_t const end = inner.find(L'\n', start);
        lines.push_back(inner.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    if (lines.size() != 13 || lines[0] != L"[Vantorel 8]") {
        reason = "the file does not hold the 13 lines of a gateway file";
        return false;
    }
    static wchar_t const* const keys[] = {L"Name=",    L"Id=",        L"TargetServerId=", L"Partner=",
                                          L"PartnerPort=", L"PartnerSslPort=", L"PartnerSsl=", L"PartnerSid=",
                                          L"SyncToDn=", L"SyncFromDn=", L"PartnerHttpPort="};
    std::wstring values[11];
    for (std::size_t i = 0; i < 11; ++i) {
        std::wstring const key = keys[i];
        std::wstring const& line = lines[i + 1];
        if (line.compare(0, key.size(), key) != 0 ||
            !DecodeText(as_string(line.substr(key.size()), 0), values[i])) {
            reason = "line " + std::to_string(i + 2) + " is not " + as_string(key, 0) + " with a base64 value";
            return false;
        }
    }
    if (values[1].empty() || !ReadPort(values[4], file.partnerPort) || !ReadPort(values[5], file.partnerSslPort) ||
        !ReadPort(values[10], file.partnerHttpPort) || (values[6] != L"true" && values[6] != L"false")) {
        reason = "a value of the file is not of its form";
        return false;
    }
    std::wstring const& signLine = lines[12];
    if (signLine.compare(0, 5, L"Sign=") != 0 || !DecodeBase64(as_string(signLine.substr(5), 0), file.signature) ||
        file.signature.empty()) {
        reason = "the file has no signature";
        return false;
    }
    file.name = values[0];
    file.id = values[1];
    file.targetServerId = values[2];
    file.partner = values[3];
    file.partnerSsl = values[6] == L"true";
    file.partnerSid = values[7];
    file.syncToDn = values[8];
    file.syncFromDn = values[9];
    file.signedData.clear();
    for (std::size_t i = 0; i < 12; ++i)
        for (wchar_t const c : lines[i])
            if (c != L'\r' && c != L'\t' && c != L' ')
                file.signedData += c;
    return true;
}

inline bool Verify(CGatewayFile const& file, Tiberan::ITeCryptService& crypt, std::wstring const& account,
                   qe::SecureBuf<wchar_t> const& password)
{
    Tiberan::CTeCryptParameters const parameters = crypt.GetParameters(0);
    qe::SecureBuf<char> const key = crypt.DeriveKey(strlower(account), password, parameters);
    return crypt.Verify(file.signedData, key, file.signature);
}

} // namespace gateway_file
