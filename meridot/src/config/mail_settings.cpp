// A server's mail settings from their stored XML text: the mail server, the
// sender, the credentials (read for this server only) and the alert-mail
// rules, and the settings element for the server's Properties document.
//
// Credentials: their plain text lives only in protected buffers and in
// working copies that are wiped as soon as they are copied in. Nothing here
// traces, and no exception raised here carries a stored value.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/mail_password_mask.h"
#include "meridot/config/parse_configuration_helper.h"
#include "meridot/message_ids.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/secure_zero.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "tiberan/gost_crypto_service.h"

namespace VelixServer {

namespace {

char const kParseMailSettings[] = "VelixServer::CParseConfigurationHelper::ParseMailSettings";
char const kParseMailPassword[] = "VelixServer::CParseConfigurationHelper::ParseMailPassword";
char const kParseMailLogin[] = "VelixServer::CParseConfigurationHelper::ParseMailLogin";

// A stored password holds at most this many UTF-16 units.
constexpr std::size_t kMaxPasswordUnits = 256;

// Clears a working copy of a secret before it is freed.
template <class C>
void Wipe(std::basic_string<C>& text) noexcept
{
    if (!text.empty())
        SecureZeroMemory(text.data(), text.size() * sizeof(C));
    text.clear();
}

void Wipe(std::vector<unsigned char>& bytes) noexcept
{
    if (!bytes.empty())
        SecureZeroMemory(bytes.data(), bytes.size());
    bytes.clear();
}

[[noreturn]] void Invalid(unsigned textId)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(kParseMailSettings), LoadResourceString(textId),
                                              QE_THROW_PLACE(kParseMailSettings));
}

// The base64 bytes of a stored value. The text is plain ASCII where it is
// well formed; anything else is skipped by the lenient decoder.
std::vector<unsigned char> DecodeStored(std::wstring const& value)
{
    std::string narrow = as_string(value);
    std::vector<unsigned char> bytes = qe::base64::Decode(narrow);
    Wipe(narrow);
    return bytes;
}

// UTF-16LE bytes as a wide secret. The bytes are wiped, also when they are
// refused for an odd length, which no UTF-16 text has.
qe::SecureBuf<wchar_t> FromUtf16Le(std::vector<unsigned char>& bytes, unsigned char mask, char const* function)
{
    if (bytes.size() % 2 != 0) {
        Wipe(bytes);
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_DATA), QE_THROW_PLACE(function));
    }
    std::size_t const count = bytes.size() / 2;
    std::vector<char16_t> units(count);
    for (std::size_t i = 0; i < count; ++i)
        units[i] = static_cast<char16_t>((bytes[2 * i] ^ mask) | ((bytes[2 * i + 1] ^ mask) << 8));
    Wipe(bytes);
    // The buffer takes the units and overwrites them.
    return qe::SecureBuf<wchar_t>(units.data(), units.size());
}

// What the crypto service decrypts, with its plain copy wiped.
std::vector<unsigned char> Decrypt(SmartPtr<Tiberan::IGostCryptoService> const& crypto, std::wstring const& value)
{
    std::vector<unsigned char> sealed = DecodeStored(value);
    std::vector<unsigned char> plain = crypto->Decrypt(sealed);
    Wipe(sealed);
    return plain;
}

// A wide secret in the system's ANSI code page, as the mail client hands it
// to the mail server.
qe::SecureBuf<char> ToAnsi(qe::SecureBuf<wchar_t> const& secret)
{
    if (secret.IsEmpty())
        return qe::SecureBuf<char>();
    qe::SecurePlainText<wchar_t> const plain = secret.GetPlainText();
    // Two bytes a character at most, in every code page the platform converts.
    char buffer[2 * qe::SecurePlainText<wchar_t>::kBufferUnits];
    int const length = WideCharToMultiByte(CP_ACP, 0, plain.Data(), static_cast<int>(plain.Length()), buffer,
                                           static_cast<int>(sizeof buffer), nullptr, nullptr);
    if (length <= 0) {
        DWORD const error = GetLastError();
        SecureZeroMemory(buffer, sizeof buffer);
        qe::Guard::ThrowSystemException(static_cast<int>(error), QE_THROW_PLACE(kParseMailSettings));
    }
    // The buffer takes the bytes and overwrites them.
    return qe::SecureBuf<char>(buffer, static_cast<std::size_t>(length));
}

std::wstring MailSettingsText(xml::pnode const& node) { return node.get_text().wstr(); }

bool MailSettingsFlag(xml::pnode const& attribute) { return _value_t(attribute.get_text()).as_bool(); }

// A number below 1 is refused with the text.
ULONG PositiveNumber(std::wstring const& text, unsigned textId)
{
    int const number = wtoi(text);
    if (number < 1)
        Invalid(textId);
    return static_cast<ULONG>(number);
}

CHalcyra::CMailSettings::CMailRule ParseRule(xml::pnode const& node)
{
    CHalcyra::CMailSettings::CMailRule rule;
    rule.m_name = MailSettingsText(node.get_checked_attribute(L"name"));
    rule.m_subject = as_string(MailSettingsText(node.get_checked_attribute(L"subject")));
    rule.m_attach = MailSettingsFlag(node.get_checked_attribute(L"attach"));
    rule.m_sourceName = MailSettingsText(node.get_checked_attribute(L"sourceName"));
    if (rule.m_sourceName.empty())
        Invalid(msg::MailRuleSourceEmpty);
    std::wstring const category = MailSettingsText(node.get_checked_attribute(L"category"));
    if (!category.empty())
        rule.m_category = PositiveNumber(category, msg::MailRuleCategoryInvalid);
    std::set<std::wstring> pieces;
    divide_string(trim(MailSettingsText(node.get_checked_attribute(L"eventID")), L" \b"), pieces, L",");
    for (std::wstring const& piece : pieces)
        rule.m_eventIds.insert(PositiveNumber(piece, msg::MailRuleEventInvalid));
    xml::pnodelist addresses = node >> xml::nodelist(L"AddressList/Address");
    for (xml::pnode address = addresses.nextnode(); address.valid(); address = addresses.nextnode())
        rule.m_addresses.push_back(as_string(MailSettingsText(address)));
    return rule;
}

} // namespace

SmartPtr<CHalcyra::CMailSettings> CParseConfigurationHelper::ParseMailSettings(
    std::wstring const& text, xml::pnode& parent, SmartPtr<CHalcyra> const& server,
    SmartPtr<qe::IServiceProvider> const& provider)
{
    if (text.empty())
        return nullptr;
    SmartPtr<CHalcyra::CMailSettings> const settings(new CHalcyra::CMailSettings());
    xml::pdocument document;
    // The parse error would quote the text, credentials and all: only that
    // it failed is said.
    if (!document.put_xml_text(text) || !document.get_root().valid())
        Invalid(msg::RequestBodyNotValid);
    xml::pnode root = document.get_root();
    for (wchar_t const* name : {L"from", L"mailServer", L"port"})
        if (!root.exist_attribute(name))
            Invalid(msg::MailSettingsIncomplete);
    settings->m_mailServer = as_string(MailSettingsText(root >> xml::attribute(L"mailServer")));
    settings->m_port = static_cast<std::uint16_t>(_value_t(root.get_attribute(L"port").get_text()).as_ulong() & 0xFFFF);
    settings->m_from = as_string(MailSettingsText(root >> xml::attribute(L"from")));

    xml::pnode const authenticate = root >> xml::attribute(L"authenticate");
    if (!authenticate.valid()) {
        SmartPtr<CHalcyra::CMailSettings const> const current = server->GetMailSettings();
        settings->m_authenticate = current && current->m_authenticate;
    } else {
        settings->m_authenticate = MailSettingsFlag(authenticate);
        if (settings->m_authenticate) {
            if (!root.exist_attribute(L"user") || !root.exist_attribute(L"password"))
                Invalid(msg::MailSettingsIncomplete);
            if (server->GetKey() == CActivityHelper::GetSelfServerKey(provider)) {
                SmartPtr<Tiberan::IGostCryptoService> crypto;
                xml::pnode const marker = root >> xml::attribute(L"ec");
                if (marker.valid() && as_string(MailSettingsText(marker)) == "ck")
                    crypto = SmartPtr<Tiberan::IGostCryptoService>(
                        CActivityHelper::GetService(provider, typeid(Tiberan::IGostCryptoService)));
                std::wstring login = MailSettingsText(root >> xml::attribute(L"user"));
                std::wstring password = MailSettingsText(root >> xml::attribute(L"password"));
                try {
                    settings->m_login = ToAnsi(ParseMailLogin(login, crypto));
                    settings->m_password = ToAnsi(ParseMailPassword(password, crypto));
                } catch (...) {
                    Wipe(login);
                    Wipe(password);
                    throw;
                }
                Wipe(login);
                Wipe(password);
            }
        }
    }
    // No server's copy of the settings carries credentials.
    for (wchar_t const* name : {L"user", L"password", L"ec"})
        if (xml::pnode const attribute = root >> xml::attribute(name); attribute.valid())
            root.remove(attribute);

    xml::pnodelist rules = document >> xml::nodelist(L"//UAMailFilter/Rules/Rule");
    for (xml::pnode rule = rules.nextnode(); rule.valid(); rule = rules.nextnode())
        settings->m_rules.push_back(ParseRule(rule));
    parent.append(root);
    return settings;
}

qe::SecureBuf<wchar_t> CParseConfigurationHelper::ParseMailLogin(std::wstring const& value,
                                                                 SmartPtr<Tiberan::IGostCryptoService> const& crypto)
{
    if (!crypto) {
        std::wstring copy = value;
        // The buffer takes the characters and empties the copy.
        return qe::SecureBuf<wchar_t>(copy);
    }
    std::vector<unsigned char> plain = Decrypt(crypto, value);
    return FromUtf16Le(plain, 0, kParseMailLogin);
}

qe::SecureBuf<wchar_t> CParseConfigurationHelper::ParseMailPassword(std::wstring const& value,
                                                                    SmartPtr<Tiberan::IGostCryptoService> const& crypto)
{
    if (crypto) {
        std::vector<unsigned char> plain = Decrypt(crypto, value);
        return FromUtf16Le(plain, 0, kParseMailPassword);
    }
    std::vector<unsigned char> masked = DecodeStored(value);
    if (masked.size() / 2 > kMaxPasswordUnits) {
        Wipe(masked);
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INSUFFICIENT_BUFFER), QE_THROW_PLACE(kParseMailPassword));
    }
    return FromUtf16Le(masked, kMailPasswordMask, kParseMailPassword);
}

} // namespace VelixServer
