// The toolkit's helpers for the crypto keys of a security domain: the active
// and the archived keys in the object model, the key chain as XML (public
// halves for clients, everything for the configuration document), the
// server-objects store's key records, and what a console sent encrypted
// under its session's key.
//
// Nothing here traces: the full form carries private keys, and the
// decryptions handle session keys and passwords.

#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rix/rix_object.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "tiberan/corbisk_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

Rix::CObjectKey CryptoKeyDomainKey(std::wstring const& domainId)
{
    return Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", domainId);
}

// The domain's key objects whose status shares a bit with the mask, in the
// store's order.
Rix::ObjectList SelectKeys(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& domain, ULONG mask)
{
    Rix::IRix::CConstPredicateHelper<CryptoKeyFilter> const predicate{CryptoKeyFilter(mask)};
    return rix->SelectChild(domain, Rix::MakeObjectType(L"CryptoKeyClass", L"CryptoKeyType"), &predicate);
}

SmartPtr<Rix::IRix> CryptoKeyModel(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

wchar_t const* StatusText(ULONG status) { return status == CryptoKey::Active ? L"active" : L"archive"; }

std::string CryptoKeyBase64(std::vector<BYTE> const& bytes) { return qe::base64::Encode(bytes); }

[[noreturn]] void NoActiveKey(char const* function)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), msg::MessageText(msg::NoActiveCryptoKey),
                                              QE_THROW_PLACE(function));
}

// Calls write for the key and each predecessor in turn until write answers
// false, the chain starts (null previous key) or its previous key is gone
// from the model. A previous link back to a key already written ends the
// walk too: the links are stored data, and a chain that closes on itself
// must not write forever.
template <class Write>
void WalkChain(SmartPtr<Rix::IRix> const& rix, SmartPtr<CryptoKey> key, Write const& write)
{
    std::set<Rix::CObjectKey> written;
    while (key) {
        written.insert(key->GetKey());
        if (!write(key))
            return;
        Rix::CObjectKey const previous = key->GetPrevious();
        if (previous == Rix::g_NullKey || written.count(previous) != 0)
            return;
        // A previous key of another class raises the bad-cast error.
        key = SmartPtr<CryptoKey>(rix->TrySelect(previous));
    }
}

struct CDecryptCall {
    SmartPtr<Tiberan::ICorbiskService> crypto;
    SmartPtr<CSession> session;
    std::vector<unsigned char> publicKey;
    qe::SecureBuf<wchar_t> sessionId;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> data;
};

CDecryptCall PrepareDecrypt(SmartPtr<qe::IServiceProvider> const& provider,
                            SmartPtr<velix::messaging::IMessage> const& message, xml::pnode const& node)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    CDecryptCall call;
    call.crypto = SmartPtr<Tiberan::ICorbiskService>(CActivityHelper::GetService(provider, typeid(Tiberan::ICorbiskService)));
    auto const headers = message->GetHeaders();
    auto& known = headers->GetWellKnownHeaders();
    std::wstring sessionId = known.GetSessionID();
    // Select, not TrySelect: a session the model does not hold raises the
    // store's "No Object found".
    call.session = SmartPtr<CSession>(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    call.data = qe::base64::Decode(as_string(node.get_text().wstr()));
    call.salt = known.GetSalt();
    call.publicKey = known.GetPublicKey();
    call.sessionId = qe::SecureBuf<wchar_t>(sessionId);
    return call;
}

} // namespace

SmartPtr<CryptoKey> CActivityHelper::GetDomainCryptoKey(SmartPtr<qe::IServiceProvider> const& provider)
{
    Rix::CObjectKey const domain = CryptoKeyDomainKey(GetSelfServer(provider)->GetSecurityDomainId());
    Rix::ObjectList const active = SelectKeys(CryptoKeyModel(provider), domain, CryptoKey::Active);
    if (active.empty())
        return nullptr;
    return SmartPtr<CryptoKey>(active.front());
}

std::list<SmartPtr<Rix::CRixObject>> CActivityHelper::GetArchiveKeys(SmartPtr<qe::IServiceProvider> const& provider)
{
    Rix::CObjectKey const domain = CryptoKeyDomainKey(GetSelfServer(provider)->GetSecurityDomainId());
    return SelectKeys(CryptoKeyModel(provider), domain, CryptoKey::Archive);
}

std::vector<unsigned char> CActivityHelper::DecryptBlob(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<velix::messaging::IMessage> const& message,
                                                        xml::pnode node)
{
    CDecryptCall const call = PrepareDecrypt(provider, message, node);
    return call.crypto->DecryptBlob(call.session->GetSessionCryptoKey(), call.publicKey, call.sessionId, call.salt,
                                    call.data, 0);
}

qe::SecureBuf<wchar_t> CActivityHelper::DecryptPassword(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<velix::messaging::IMessage> const& message,
                                                        xml::pnode node)
{
    CDecryptCall const call = PrepareDecrypt(provider, message, node);
    return call.crypto->DecryptPassword(call.session->GetSessionCryptoKey(), call.publicKey, call.sessionId,
                                        call.salt, call.data, 0);
}

void CActivityHelper::SerialiazePublicCryptoKeys(xml::pnode& element, std::wstring const& knownKeyId,
                                                 SmartPtr<qe::IServiceProvider> const& provider)
{
    xml::pnode list = element << xml::element(L"CryptoKeys");
    SmartPtr<Rix::IRix> const rix = CryptoKeyModel(provider);
    SmartPtr<CryptoKey> const active = GetDomainCryptoKey(provider);
    if (!active)
        NoActiveKey("VelixServer::CActivityHelper::SerialiazePublicCryptoKeys");
    WalkChain(rix, active, [&](SmartPtr<CryptoKey> const& key) {
        std::wstring const id = key->GetKey().GetInstanceID();
        CryptoKey::CCryptoKey const crypto = key->GetCryptoKey();
        CryptoKey::CSignatureKey const signature = key->GetSignatureKey();
        Rix::CObjectKey const previous = key->GetPrevious();
        xml::pnode item = list << xml::element(L"CryptoKey");
        item << xml::attribute(L"id") << id;
        item << xml::attribute(L"status") << StatusText(key->GetStatus());
        item << xml::element(L"PublicCryptoKey") << CryptoKeyBase64(crypto.m_publicKey);
        item << xml::element(L"PublicSignatureKey") << CryptoKeyBase64(signature.m_publicKey);
        item << xml::element(L"Date") << FormatDate(key->GetDate());
        item << xml::element(L"PckSign") << CryptoKeyBase64(crypto.m_sign);
        if (previous != Rix::g_NullKey) {
            item << xml::element(L"PskSign") << CryptoKeyBase64(signature.m_sign);
            item << xml::element(L"Previous") << previous.GetInstanceID();
        }
        // The client has the rest of the chain from here on.
        return id != knownKeyId;
    });
}

void CActivityHelper::SaveCryptoKeys(xml::pnode& element, SmartPtr<CHalcyra> const& server,
                                     SmartPtr<IRixService> const& model)
{
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    Rix::ObjectList const active = SelectKeys(rix, CryptoKeyDomainKey(server->GetSecurityDomainId()), CryptoKey::Active);
    xml::pnode list = element << xml::element(L"CryptoKeys");
    if (active.empty())
        NoActiveKey("VelixServer::CActivityHelper::SaveCryptoKeys");
    WalkChain(rix, SmartPtr<CryptoKey>(active.front()), [&](SmartPtr<CryptoKey> const& key) {
        CryptoKey::CCryptoKey const crypto = key->GetCryptoKey();
        CryptoKey::CSignatureKey const signature = key->GetSignatureKey();
        Rix::CObjectKey const previous = key->GetPrevious();
        xml::pnode item = list << xml::element(L"CryptoKey");
        item << xml::attribute(L"id") << key->GetKey().GetInstanceID();
        item << xml::element(L"Status") << StatusText(key->GetStatus());
        item << xml::element(L"Date") << FormatDate(key->GetDate());
        item << xml::element(L"PrivateCryptoKey") << CryptoKeyBase64(crypto.m_privateKey);
        item << xml::element(L"PublicCryptoKey") << CryptoKeyBase64(crypto.m_publicKey);
        item << xml::element(L"PrivateSignatureKey") << CryptoKeyBase64(signature.m_privateKey);
        item << xml::element(L"PublicSignatureKey") << CryptoKeyBase64(signature.m_publicKey);
        item << xml::element(L"PckSign") << CryptoKeyBase64(crypto.m_sign);
        if (previous != Rix::g_NullKey) {
            item << xml::element(L"PskSign") << CryptoKeyBase64(signature.m_sign);
            item << xml::element(L"Previous") << previous.GetInstanceID();
        }
        // Two bytes a character, as on Windows, whatever wchar_t is here.
        item << xml::element(L"Comment") << qe::base64::Encode(as_blob(key->GetComment()));
        return true;
    });
}

std::list<std::unique_ptr<Yarrick2::ICryptoKey>> CActivityHelper::GetDomainKeys(
    std::shared_ptr<Yarrick2::IYarrick> const& store)
{
    std::list<std::unique_ptr<Yarrick2::ICryptoKey>> keys;
    std::unique_ptr<Yarrick2::IEnumerator<std::unique_ptr<Yarrick2::ICryptoKey>>> const records =
        store->GetCryptoKeys()->GetEnumerator();
    while (records->MoveNext())
        keys.push_back(records->Current());
    return keys;
}

} // namespace VelixServer
