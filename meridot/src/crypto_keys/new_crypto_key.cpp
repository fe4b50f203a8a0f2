// A new domain crypto key from a console: it must continue the domain's key
// chain (the active key signs the whole element and vouches for the new
// signature key) and hold together in itself (the new signature key signs
// itself and vouches for the new crypto key and its date). Only then is it
// stored, in the directory and the model, as the active key; the older keys'
// private crypto keys are replaced by the copies re-encrypted for it.
//
// Nothing here traces a key, a signature or the password.

#include <algorithm>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/message_ids.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/corbisk_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

using Bytes = std::vector<unsigned char>;

char const kNewCryptoKeyAddFunction[] = "VelixServer::CApplyCryptoKeyActivity::AddCryptoKey";

[[noreturn]] void ThrowNewCryptoKey(char const* function, std::wstring const& description)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), description, QE_THROW_PLACE(function));
}

Bytes NewCryptoKeyBytes(std::wstring const& text) { return qe::base64::Decode(as_string(text)); }

std::wstring NewCryptoKeyText(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_node(name).get_text().wstr();
}

std::wstring NewCryptoKeyOptional(xml::pnode const& node, wchar_t const* name)
{
    xml::pnode const found = node.get_node(name);
    return found.valid() ? found.get_text().wstr() : std::wstring();
}

std::int32_t NewCryptoKeyOrder(std::wstring const& text)
{
    wchar_t* end = nullptr;
    errno = 0;
    long long const value = std::wcstoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 ||
        value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        ThrowNewCryptoKey("VelixServer::CApplyCryptoKeyActivity::ReadCryptoKey",
                          FormatResourceString(msg::CryptoKeyAttributeValueUnknown, std::wstring(L"order"), text));
    return static_cast<std::int32_t>(value);
}

// "yyyy-mm-ddThh:mm:ss", whatever follows, always as UTC: the console signs
// the date it sends, and the server's own time zone must not move it.
_time_t NewCryptoKeyDate(std::wstring const& text)
{
    _time_t const time = _time_t::mkgmtime(as_string(text));
    if (!time.valid())
        ThrowNewCryptoKey("VelixServer::CApplyCryptoKeyActivity::ProcessCryptoKey",
                          FormatResourceString(msg::CryptoKeyAttributeValueUnknown, std::wstring(L"Date"), text));
    return time;
}

// The store keeps key dates as FILETIME: 100 ns since 1601.
long long NewCryptoKeyFileTime(_time_t const& time)
{
    constexpr long long kSecondsFrom1601To1970 = 11644473600LL;
    return (static_cast<long long>(time) + kSecondsFrom1601To1970) * 10000000LL;
}

} // namespace

std::wstring CApplyCryptoKeyActivity::DecodeComment(std::wstring const& text)
{
    return as_wstring(qe::base64::Decode(as_string(text)));
}

CApplyCryptoKeyActivity::TextKeyInfo CApplyCryptoKeyActivity::ReadCryptoKey(xml::pnode const& node)
{
    TextKeyInfo key;
    key.privateCryptoKey = NewCryptoKeyText(node, L"PrivateCryptoKey");
    key.publicCryptoKey = NewCryptoKeyText(node, L"PublicCryptoKey");
    key.privateSignatureKey = NewCryptoKeyText(node, L"PrivateSignatureKey");
    key.publicSignatureKey = NewCryptoKeyText(node, L"PublicSignatureKey");
    key.date = NewCryptoKeyText(node, L"Date");
    xml::pnodelist entries = node >> xml::nodelist(L"ReencryptPreviousKeys/PrivateCryptoKey");
    for (xml::pnode entry = entries.nextnode(); entry.valid(); entry = entries.nextnode()) {
        ReencryptionData<std::wstring> data;
        data.id = entry.get_checked_attribute(L"id").get_text().wstr();
        data.order = NewCryptoKeyOrder(entry.get_checked_attribute(L"order").get_text().wstr());
        data.key = entry.get_text().wstr();
        key.reencryptPreviousKeys.push_back(std::move(data));
    }
    std::stable_sort(key.reencryptPreviousKeys.begin(), key.reencryptPreviousKeys.end(),
                     [](auto const& a, auto const& b) { return a.order < b.order; });
    key.pskSelfSign = NewCryptoKeyText(node, L"PskSelfSign");
    key.pckNewSign = NewCryptoKeyText(node, L"PckNewSign");
    key.pskOldSign = NewCryptoKeyOptional(node, L"PskOldSign");
    xml::pnode const sign = node.get_attribute(L"sign");
    key.sign = sign.valid() ? sign.get_text().wstr() : std::wstring();
    key.comment = NewCryptoKeyText(node, L"Comment");
    return key;
}

CApplyCryptoKeyActivity::KeyInfo CApplyCryptoKeyActivity::ProcessCryptoKey(TextKeyInfo const& text)
{
    KeyInfo key;
    key.privateCryptoKey = NewCryptoKeyBytes(text.privateCryptoKey);
    key.publicCryptoKey = NewCryptoKeyBytes(text.publicCryptoKey);
    key.privateSignatureKey = NewCryptoKeyBytes(text.privateSignatureKey);
    key.publicSignatureKey = NewCryptoKeyBytes(text.publicSignatureKey);
    key.date = NewCryptoKeyDate(text.date);
    for (ReencryptionData<std::wstring> const& entry : text.reencryptPreviousKeys)
        key.reencryptPreviousKeys.push_back({entry.order, entry.id, NewCryptoKeyBytes(entry.key)});
    key.pskSelfSign = NewCryptoKeyBytes(text.pskSelfSign);
    key.pckNewSign = NewCryptoKeyBytes(text.pckNewSign);
    key.pskOldSign = NewCryptoKeyBytes(text.pskOldSign);
    key.comment = DecodeComment(text.comment);
    return key;
}

std::vector<unsigned char> CApplyCryptoKeyActivity::FormSignedData(TextKeyInfo const& text)
{
    std::wstring reencrypted;
    for (ReencryptionData<std::wstring> const& entry : text.reencryptPreviousKeys)
        reencrypted += entry.key;
    return FormSignedData(std::vector<std::wstring>{text.privateCryptoKey, text.publicCryptoKey,
                                                    text.privateSignatureKey, text.publicSignatureKey, text.date,
                                                    reencrypted, text.pskSelfSign, text.pckNewSign, text.pskOldSign,
                                                    text.comment});
}

std::vector<unsigned char> CApplyCryptoKeyActivity::FormSignedData(std::vector<std::wstring> const& texts)
{
    // Each text as its UTF-16LE bytes, as a console on Windows signs them.
    Bytes data;
    for (std::wstring const& text : texts) {
        Bytes const bytes = as_blob(text);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    return data;
}

void CApplyCryptoKeyActivity::VerifyCommonSign(TextKeyInfo const& text, std::vector<unsigned char> const& activeKey)
{
    SmartPtr<Tiberan::IVtFdeToolsService> const tools(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(m_context), typeid(Tiberan::IVtFdeToolsService)));
    // An absent signature is checked as the empty one, which never holds.
    if (!tools->VerifySignature(activeKey, FormSignedData(text), NewCryptoKeyBytes(text.sign), 0))
        ThrowNewCryptoKey("VelixServer::CApplyCryptoKeyActivity::VerifyCommonSign",
                          LoadResourceString(msg::CryptoKeySignatureInvalid));
}

void CApplyCryptoKeyActivity::VerifyKeysSigns(KeyInfo const& key, std::vector<unsigned char> const& activeKey)
{
    SmartPtr<Tiberan::IVtFdeToolsService> const tools(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(m_context), typeid(Tiberan::IVtFdeToolsService)));
    bool const valid =
        tools->VerifySignature(key.publicSignatureKey, key.publicSignatureKey, key.pskSelfSign, 0) &&
        tools->VerifySignature(activeKey, key.publicSignatureKey, key.pskOldSign, 0) &&
        tools->VerifyKeySignature(key.publicSignatureKey, key.publicCryptoKey, static_cast<long long>(key.date),
                                  key.pckNewSign, 0);
    if (!valid)
        ThrowNewCryptoKey("VelixServer::CApplyCryptoKeyActivity::VerifyKeysSigns",
                          LoadResourceString(msg::CryptoKeySignatureInvalid));
}

void CApplyCryptoKeyActivity::AddCryptoKey(std::wstring const& id, xml::pnode const& node,
                                           qe::SecureBuf<wchar_t> const& password, Shell& shell)
{
    SmartPtr<qe::IServiceProvider> const provider(m_context);
    std::shared_ptr<Yarrick2::IVtServerObjects> const store = m_serverObjects->GetServerObjectsForKeys();
    std::wstring const master = store->GetSchemaMaster().first;
    if (strlower(master) != strlower(CActivityHelper::GetSelfServer(provider)->GetHostName()))
        ThrowNewCryptoKey(kNewCryptoKeyAddFunction, FormatResourceString(msg::CryptoKeyNotSchemaMaster, master));
    std::shared_ptr<Yarrick2::ICryptoKeyStorage> const keys = store->GetCryptoKeys();
    if (keys->FindKey(id))
        ThrowNewCryptoKey(kNewCryptoKeyAddFunction, FormatResourceString(msg::CryptoKeyIdTaken, id));

    TextKeyInfo const text = ReadCryptoKey(node);
    Bytes const activeKey = keys->GetActiveKey()->GetInfo().publicSignatureKey;
    VerifyCommonSign(text, activeKey);
    KeyInfo const key = ProcessCryptoKey(text);
    VerifyKeysSigns(key, activeKey);
    // Every older key named must be there before anything is written: a
    // chain half re-encrypted would leave keys that open with neither key.
    for (ReencryptionData<Bytes> const& entry : key.reencryptPreviousKeys)
        if (!keys->FindKey(entry.id))
            ThrowNewCryptoKey("VelixServer::CApplyCryptoKeyActivity::UpdatePreviousKeys",
                              FormatResourceString(msg::CryptoKeyNotFound, entry.id));
    SaveCryptoKey(key, id, password);

    shell.SetParameter(5, key.comment);
    shell.SetParameter(4, CActivityHelper::SerializeRecordSet(CActivityHelper::GetArchiveKeys(provider)));
    PrepareTamselMessage(kNewCryptoKeyAddFunction);
    m_notifyAgents = true;
}

void CApplyCryptoKeyActivity::SaveCryptoKey(KeyInfo const& key, std::wstring const& id,
                                            qe::SecureBuf<wchar_t> const& password)
{
    SaveToLds(key, id, password);
    SaveToRix(key, id);
    UpdatePreviousKeys(key.reencryptPreviousKeys);
}

void CApplyCryptoKeyActivity::SaveToLds(KeyInfo const& key, std::wstring const& id,
                                        qe::SecureBuf<wchar_t> const& password)
{
    Yarrick2::CCryptoKeyRecord record;
    record.publicCryptoKey = key.publicCryptoKey;
    record.privateCryptoKey = key.privateCryptoKey;
    record.pckSign = key.pckNewSign;
    record.publicSignatureKey = key.publicSignatureKey;
    record.privateSignatureKey = key.privateSignatureKey;
    record.pskSign = key.pskOldSign;
    record.date = NewCryptoKeyFileTime(key.date);
    record.pskSelfSign = key.pskSelfSign;
    m_serverObjects->GetServerObjectsForKeys()->GetCryptoKeys()->AddKey(id, record, password, key.comment);
}

void CApplyCryptoKeyActivity::SaveToRix(KeyInfo const& key, std::wstring const& id)
{
    SmartPtr<qe::IServiceProvider> const provider(m_context);
    SmartPtr<CryptoKey> const previous = GetActiveCryptoKey();
    Rix::CObjectKey const parent =
        previous ? previous->GetParentKey()
                 : Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain",
                                      CActivityHelper::GetSelfServer(provider)->GetSecurityDomainId());
    SmartPtr<CryptoKey> const created(
        new CryptoKey(parent, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id)));
    created->SetPrivateCryptoKey(key.privateCryptoKey);
    created->SetPublicCryptoKey(key.publicCryptoKey);
    created->SetPrivateSignatureKey(key.privateSignatureKey);
    created->SetPublicSignatureKey(key.publicSignatureKey);
    created->SetComment(key.comment);
    created->SetPskSelfSign(key.pskSelfSign);
    created->SetPckSign(key.pckNewSign);
    created->SetPskSign(key.pskOldSign);
    created->SetDate(key.date);
    created->SetStatus(CryptoKey::Active);
    SmartPtr<Rix::CRixObject> node(created);
    m_rixService->GetRix()->Insert(node);
    if (previous) {
        created->SetPrevious(previous->GetKey());
        previous->SetStatus(CryptoKey::Archive);
    }
}

void CApplyCryptoKeyActivity::UpdatePreviousKeys(std::vector<ReencryptionData<Bytes>> const& entries)
{
    std::shared_ptr<Yarrick2::ICryptoKeyStorage> const keys =
        m_serverObjects->GetServerObjectsForKeys()->GetCryptoKeys();
    SmartPtr<Rix::IRix> const rix = m_rixService->GetRix();
    for (ReencryptionData<Bytes> const& entry : entries) {
        std::unique_ptr<Yarrick2::ICryptoKey> const stored = keys->FindKey(entry.id);
        if (!stored)
            ThrowNewCryptoKey("VelixServer::CApplyCryptoKeyActivity::UpdatePreviousKeys",
                              FormatResourceString(msg::CryptoKeyNotFound, entry.id));
        stored->SetPrivateCryptoKey(entry.key);
        if (SmartPtr<Rix::CRixObject> const object =
                rix->TrySelect(Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", entry.id)))
            SmartPtr<CryptoKey>(object)->SetPrivateCryptoKey(entry.key);
    }
}

} // namespace VelixServer
