#include "smtp_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/message_ids.h"
#include "qe/messages.h"
#include "qe/secure_buf_plain_copy.h"
#include "qe/throw_place.h"

namespace qe::smtp {

namespace {

// The step runs inside the client's connection set-up and its errors say so.
constexpr char kPlace[] = "qe::CSmtp::ConnectRemoteServer";

// The rows of the client's command table that the step sends with.
constexpr unsigned kRowAuthPlain = 2;
constexpr unsigned kRowAuthLogin = 3;
constexpr unsigned kRowAuthCramMd5 = 4;
constexpr unsigned kRowAuthDigestMd5 = 5;
constexpr unsigned kRowDigestResponse = 6;
constexpr unsigned kRowLoginUser = 7;
constexpr unsigned kRowLastCredential = 8;

[[noreturn]] void ThrowOperation(unsigned messageId)
{
    Guard::ThrowInvalidOperationException(LoadResourceString(messageId), QE_THROW_PLACE(kPlace));
}

// A working copy of credential bytes, overwritten with zeros when it goes.
// Growing moves the bytes to a larger block and wipes the old one, so no
// stale copy is left behind by the string's own reallocation.
class WipedString {
public:
    explicit WipedString(std::size_t capacity) { Reserve(capacity); }
    ~WipedString() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    WipedString(WipedString const&) = delete;
    WipedString& operator=(WipedString const&) = delete;

    WipedString& operator+=(std::string_view part)
    {
        if (m_text.size() + part.size() > m_text.capacity()) {
            WipedString larger(2 * (m_text.size() + part.size()));
            larger.m_text.append(m_text);
            m_text.swap(larger.m_text);
        }
        m_text.append(part);
        return *this;
    }
    // Takes the text and wipes the caller's string.
    WipedString& Take(std::string& text)
    {
        *this += text;
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        return *this;
    }

    std::string const& Text() const noexcept { return m_text; }
    std::string_view View() const noexcept { return m_text; }

private:
    void Reserve(std::size_t capacity)
    {
        try {
            m_text.reserve(capacity);
        } catch (std::bad_alloc const&) {
            ThrowOperation(msg::SmtpAuthCopyFailed);
        } catch (std::length_error const&) {
            ThrowOperation(msg::SmtpAuthCopyFailed);
        }
    }

    std::string m_text;
};

std::string_view View(SecureBufPlainCopy const& copy) { return {copy.Data(), copy.Length()}; }

// The base64 text of the bytes followed by CR LF, as a wiped copy.
void AppendBase64Line(WipedString& line, std::string_view bytes)
{
    std::string encoded =
        base64::Encode(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<std::uint64_t>(bytes.size()));
    line.Take(encoded);
    line += "\r\n";
}

// The reply holds one byte per character.
std::string Narrow(std::wstring const& reply)
{
    std::string bytes;
    bytes.reserve(reply.size());
    for (wchar_t const c : reply)
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    return bytes;
}

// The base64 text after the code and the blank of a 334 reply, decoded.
std::string DecodeChallenge(std::wstring const& reply)
{
    std::string const text = reply.size() > 4 ? Narrow(reply.substr(4)) : std::string();
    std::vector<unsigned char> const bytes = base64::Decode(text);
    return std::string(bytes.begin(), bytes.end());
}

bool SameIgnoringCase(wchar_t a, wchar_t b)
{
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    return fold(a) == fold(b);
}

// The value of a quoted directive: it starts two characters after the name
// (after "=" and the opening quote) and ends before the next quote.
bool QuotedValue(std::string_view challenge, std::string_view name, std::string& value, bool& closed)
{
    std::size_t const at = challenge.find(name);
    if (at == std::string_view::npos)
        return false;
    std::size_t const start = at + name.size() + 2;
    std::size_t const end = start <= challenge.size() ? challenge.find('"', start) : std::string_view::npos;
    closed = end != std::string_view::npos;
    if (closed)
        value.assign(challenge.substr(start, end - start));
    return true;
}

std::string RandomCnonce()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        Guard::ThrowInvalidOperationException(L"RAND_bytes", QE_THROW_PLACE(kPlace));
    return Hex(bytes, sizeof bytes);
}

void AuthenticateLogin(IAuthChannel& channel, std::string_view login, std::string_view password)
{
    channel.Exchange(kRowAuthLogin, "AUTH LOGIN\r\n");
    {
        WipedString line(login.size() / 3 * 4 + 8);
        AppendBase64Line(line, login);
        channel.Exchange(kRowLoginUser, line.Text());
    }
    WipedString line(password.size() / 3 * 4 + 8);
    AppendBase64Line(line, password);
    channel.Exchange(kRowLastCredential, line.Text());
}

void AuthenticatePlain(IAuthChannel& channel, std::string_view login, std::string_view password)
{
    WipedString message(login.size() + password.size() + 2);
    message += std::string_view("\0", 1);
    message += login;
    message += std::string_view("\0", 1);
    message += password;
    WipedString line(message.View().size() / 3 * 4 + 20);
    line += "AUTH PLAIN ";
    AppendBase64Line(line, message.View());
    channel.Exchange(kRowAuthPlain, line.Text());
}

void AuthenticateCramMd5(IAuthChannel& channel, std::string_view login, std::string_view password)
{
    std::string const challenge = DecodeChallenge(channel.Exchange(kRowAuthCramMd5, "AUTH CRAM-MD5\r\n"));
    std::string answer = CramMd5Answer(login, password, challenge);
    WipedString plain(answer.size());
    plain.Take(answer);
    WipedString line(plain.View().size() / 3 * 4 + 8);
    AppendBase64Line(line, plain.View());
    channel.Exchange(kRowLastCredential, line.Text());
}

void AuthenticateDigestMd5(IAuthChannel& channel, std::string_view login, std::string_view password)
{
    std::string const text = DecodeChallenge(channel.Exchange(kRowAuthDigestMd5, "AUTH DIGEST-MD5\r\n"));
    DigestChallenge const challenge = ParseDigestChallenge(text);
    std::string const cnonce = RandomCnonce();
    std::string const digestUri = "smtp/" + channel.PeerAddress();
    DigestProof const proof = ComputeDigestProof(login, password, challenge, cnonce, digestUri);

    std::string response = DigestResponseText(login, challenge, cnonce, digestUri, proof.response);
    WipedString plain(response.size());
    plain.Take(response);
    WipedString line(plain.View().size() / 3 * 4 + 8);
    AppendBase64Line(line, plain.View());
    std::wstring const second = channel.Exchange(kRowDigestResponse, line.Text());

    // Without this check any server, or anyone between us and it, could
    // pretend to have accepted the credentials.
    std::string const rspauth = DigestRspauth(DecodeChallenge(second));
    if (rspauth.size() != proof.rspauth.size() ||
        CRYPTO_memcmp(rspauth.data(), proof.rspauth.data(), rspauth.size()) != 0)
        ThrowOperation(msg::SmtpServerProofMismatch);
    channel.Exchange(kRowLastCredential, "\r\n");
}

} // namespace

MD5::MD5() : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
        Guard::ThrowInvalidOperationException(L"EVP_DigestInit_ex", QE_THROW_PLACE("qe::smtp::MD5::MD5"));
    }
}

MD5::~MD5()
{
    // Freeing wipes the state; the digest of a password stands for it too.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
    OPENSSL_cleanse(m_digest.data(), m_digest.size());
}

void MD5::update(void const* data, std::size_t length)
{
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, length) != 1)
        Guard::ThrowInvalidOperationException(L"EVP_DigestUpdate", QE_THROW_PLACE("qe::smtp::MD5::update"));
}

void MD5::finalize()
{
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), m_digest.data(), &length) != 1 ||
        length != m_digest.size())
        Guard::ThrowInvalidOperationException(L"EVP_DigestFinal_ex", QE_THROW_PLACE("qe::smtp::MD5::finalize"));
}

std::string MD5::hex_digest() const { return Hex(m_digest.data(), m_digest.size()); }

std::string Hex(unsigned char const* data, std::size_t length)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

std::string HmacMd5Hex(std::string_view key, std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
              data.size(), digest, &length))
        Guard::ThrowInvalidOperationException(L"HMAC", QE_THROW_PLACE(kPlace));
    std::string text = Hex(digest, length);
    OPENSSL_cleanse(digest, sizeof digest);
    return text;
}

std::string CramMd5Answer(std::string_view login, std::string_view password, std::string_view challenge)
{
    std::string digest;
    if (password.size() > 64) {
        MD5 md5;
        md5.update(password);
        md5.finalize();
        WipedString key(16);
        key += std::string_view(reinterpret_cast<char const*>(md5.raw_digest().data()), 16);
        digest = HmacMd5Hex(key.View(), challenge);
    } else {
        WipedString key(password.size());
        key += password;
        digest = HmacMd5Hex(key.View(), challenge);
    }
    std::string answer;
    answer.reserve(login.size() + 1 + digest.size());
    answer.append(login).append(" ").append(digest);
    return answer;
}

DigestChallenge ParseDigestChallenge(std::string_view challenge)
{
    DigestChallenge result;
    bool closed = false;
    if (!QuotedValue(challenge, "nonce", result.nonce, closed) || !closed)
        ThrowOperation(msg::SmtpDigestChallenge);
    if (QuotedValue(challenge, "realm", result.realm, closed) && !closed)
        ThrowOperation(msg::SmtpDigestChallenge);
    result.charset = challenge.find("charset") != std::string_view::npos;
    return result;
}

DigestProof ComputeDigestProof(std::string_view login, std::string_view password, DigestChallenge const& challenge,
                               std::string_view cnonce, std::string_view digestUri)
{
    std::string_view const nc = "00000001";
    std::string_view const qop = "auth";

    MD5 secret;
    secret.update(login);
    secret.update(":");
    secret.update(challenge.realm);
    secret.update(":");
    secret.update(password);
    secret.finalize();

    MD5 a1;
    a1.update(secret.raw_digest().data(), secret.raw_digest().size());
    a1.update(":");
    a1.update(challenge.nonce);
    a1.update(":");
    a1.update(cnonce);
    a1.finalize();
    std::string const ha1 = a1.hex_digest();

    // The client's A2 names the method; the server's proof leaves it out.
    auto kd = [&](std::string_view method) {
        MD5 a2;
        a2.update(method);
        a2.update(":");
        a2.update(digestUri);
        a2.finalize();
        std::string const ha2 = a2.hex_digest();
        MD5 kd;
        kd.update(ha1);
        for (std::string_view const part :
             {std::string_view(challenge.nonce), nc, cnonce, qop, std::string_view(ha2)}) {
            kd.update(":");
            kd.update(part);
        }
        kd.finalize();
        return kd.hex_digest();
    };
    return DigestProof{kd("AUTHENTICATE"), kd("")};
}

std::string DigestResponseText(std::string_view login, DigestChallenge const& challenge, std::string_view cnonce,
                               std::string_view digestUri, std::string_view response)
{
    std::string text;
    if (challenge.charset)
        text += "charset=utf-8,";
    text.append("username=\"").append(login).append("\"");
    if (!challenge.realm.empty())
        text.append(",realm=\"").append(challenge.realm).append("\"");
    text.append(",nonce=\"").append(challenge.nonce).append("\"");
    text.append(",nc=00000001");
    text.append(",cnonce=\"").append(cnonce).append("\"");
    text.append(",digest-uri=\"").append(digestUri).append("\"");
    text.append(",response=").append(response);
    text.append(",qop=auth");
    return text;
}

std::string DigestRspauth(std::string_view secondChallenge)
{
    std::string_view const name = "rspauth=";
    std::size_t at = secondChallenge.find(name);
    if (at == std::string_view::npos)
        return std::string();
    std::string_view value = secondChallenge.substr(at + name.size());
    value = value.substr(0, value.find(','));
    // The value is a bare hexadecimal text; some servers quote it all the same.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

bool HasReplyKeyword(std::wstring const& reply, std::wstring const& keyword)
{
    if (keyword.empty() || reply.size() < keyword.size())
        return false;
    for (std::size_t at = 1; at + keyword.size() <= reply.size(); ++at) {
        wchar_t const before = reply[at - 1];
        if (before != L'-' && before != L' ' && before != L'=')
            continue;
        std::size_t const after = at + keyword.size();
        bool const delimited = after < reply.size() && (reply[after] == L' ' || reply[after] == L'=' ||
                                                        (reply[after] == L'\r' && after + 1 < reply.size() &&
                                                         reply[after + 1] == L'\n'));
        if (!delimited)
            continue;
        bool same = true;
        for (std::size_t i = 0; same && i < keyword.size(); ++i)
            same = SameIgnoringCase(reply[at + i], keyword[i]);
        if (same)
            return true;
    }
    return false;
}

AuthMethod ChooseAuthMethod(std::wstring const& ehloReply, bool secure, bool allowPlainText)
{
    if (!HasReplyKeyword(ehloReply, L"AUTH"))
        return AuthMethod::None;
    bool const login = HasReplyKeyword(ehloReply, L"LOGIN");
    bool const plain = HasReplyKeyword(ehloReply, L"PLAIN");
    // LOGIN and PLAIN hand the password itself to whoever reads the line.
    if (secure || allowPlainText) {
        if (login)
            return AuthMethod::Login;
        if (plain)
            return AuthMethod::Plain;
    }
    if (HasReplyKeyword(ehloReply, L"CRAM-MD5"))
        return AuthMethod::CramMd5;
    if (HasReplyKeyword(ehloReply, L"DIGEST-MD5"))
        return AuthMethod::DigestMd5;
    Guard::ThrowInvalidOperationException(
        L"AUTH LOGIN", LoadResourceString(login || plain ? msg::SmtpPlainTextRefused : msg::SmtpNoAuthMethod),
        QE_THROW_PLACE(kPlace));
}

void Authenticate(IAuthChannel& channel, std::wstring const& ehloReply, SecureBuf<char> const& login,
                  SecureBuf<char> const& password, bool allowPlainText)
{
    AuthMethod const method = ChooseAuthMethod(ehloReply, channel.IsSecure(), allowPlainText);
    if (method == AuthMethod::None)
        return;
    SecureBufPlainCopy const plainLogin(login);
    SecureBufPlainCopy const plainPassword(password);
    switch (method) {
    case AuthMethod::Login:
        AuthenticateLogin(channel, View(plainLogin), View(plainPassword));
        break;
    case AuthMethod::Plain:
        AuthenticatePlain(channel, View(plainLogin), View(plainPassword));
        break;
    case AuthMethod::CramMd5:
        AuthenticateCramMd5(channel, View(plainLogin), View(plainPassword));
        break;
    case AuthMethod::DigestMd5:
        AuthenticateDigestMd5(channel, View(plainLogin), View(plainPassword));
        break;
    case AuthMethod::None:
        break;
    }
}

} // namespace qe::smtp
