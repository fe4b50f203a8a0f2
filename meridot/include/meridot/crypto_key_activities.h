#pragma once
// A console's changes of the security domain's keys ("ApplyCryptoKey"): a
// new domain crypto key, checked against the chain of the domain's keys; a
// key's comment; a key's removal. Each element of the request is applied in
// turn, answered on its own and journaled on its own; what succeeded stays
// when a later element fails. The error activity journals the elements of a
// request that failed before the changes ran. Recovery keys of the disk
// encryption take comment changes and removals the same way. "GetCryptoKeys" hands a
// console the domain's keys with their private parts.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "qe/secure_buf.h"

namespace qe {
struct IServiceProvider;
}

namespace Rix {
class IRix;
}

namespace Velix {
class CActivityExecutionContext;
}

namespace velix::messaging {
struct IMessage;
}

namespace xml {
class pnode;
}

namespace VelixServer {

class CSessionActionHolder;
class CSessionActionWriter;
class CryptoKey;
struct IRixService;
struct IVtServerObjectsService;

namespace ApplyCryptoKeyLog {

// The journal entry of one request element: the event pair and parameter
// slots of its kind and action, filled while the element is processed and
// handed to the request's holder when the shell goes.
class ActionWriterShell {
public:
    // An element or action the request kind does not have raises the
    // invalid-operation error (message 315 with the element's name).
    ActionWriterShell(SmartPtr<CSessionActionHolder> holder, std::wstring const& element, std::wstring const& action);
    ~ActionWriterShell();
    ActionWriterShell(ActionWriterShell const&) = delete;
    ActionWriterShell& operator=(ActionWriterShell const&) = delete;

    // A number the entry's kind does not have is ignored.
    void SetParameter(unsigned number, std::wstring const& text);
    // The entry becomes a failure: user, computer and id, then the
    // exception's description.
    void SetError(EGeneric const& exception);

private:
    std::vector<std::pair<unsigned, std::wstring>> m_parameters;
    SmartPtr<CSessionActionHolder> m_holder;
    SmartPtr<CSessionActionWriter> m_writer;
    std::unique_ptr<EGeneric> m_error;
};

} // namespace ApplyCryptoKeyLog

class CApplyCryptoKeyActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyCryptoKeyActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselView;

    // One older key's private crypto key re-encrypted for the new key.
    template <class Block>
    struct ReencryptionData {
        std::int32_t order = 0;
        std::wstring id;
        Block key;
    };

    // A new key as the request gives it (every field its text) or decoded.
    template <class Block, class Date, class Text>
    struct CryptoKeyInfo {
        Block privateCryptoKey;
        Block publicCryptoKey;
        Block privateSignatureKey;
        Block publicSignatureKey;
        Date date;
        std::vector<ReencryptionData<Block>> reencryptPreviousKeys;
        Block pskSelfSign;
        Block pckNewSign;
        Block pskOldSign;
        Text comment;
        Text sign;
    };
    using TextKeyInfo = CryptoKeyInfo<std::wstring, std::wstring, std::wstring>;
    using KeyInfo = CryptoKeyInfo<std::vector<unsigned char>, _time_t, std::wstring>;

    CApplyCryptoKeyActivity();
    CApplyCryptoKeyActivity(CApplyCryptoKeyActivity const&) = delete;
    CApplyCryptoKeyActivity& operator=(CApplyCryptoKeyActivity const&) = delete;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The "add" element read as text: the required children and attributes
    // raise the XML library's error when missing; "PskOldSign" and "sign"
    // read as empty. The re-encryption entries sorted by "order", equal
    // orders in document order.
    static TextKeyInfo ReadCryptoKey(xml::pnode const& node);
    // The decoded form; a text that is no base64 or a date that is not
    // "yyyy-mm-ddThh:mm:ss" (UTC) raises the invalid-operation error.
    static KeyInfo ProcessCryptoKey(TextKeyInfo const& text);
    // The bytes the common signature covers: the ten texts as sent, each as
    // its UTF-16LE bytes.
    static std::vector<unsigned char> FormSignedData(TextKeyInfo const& text);
    static std::vector<unsigned char> FormSignedData(std::vector<std::wstring> const& texts);
    // base64 of UTF-16LE, decoded.
    static std::wstring DecodeComment(std::wstring const& text);

private:
    using Shell = ApplyCryptoKeyLog::ActionWriterShell;

    qe::SecureBuf<wchar_t> ReadPassword(xml::pnode const& node);
    void CheckPassword(qe::SecureBuf<wchar_t> const& password);
    void CryptoKeyProcess(std::wstring const& action, std::wstring const& id, xml::pnode const& node,
                          qe::SecureBuf<wchar_t> const& password, Shell& shell);
    void RecoveryKeyProcess(std::wstring const& action, std::wstring const& id, xml::pnode const& node,
                            qe::SecureBuf<wchar_t> const& password, Shell& shell);
    SmartPtr<CryptoKey> GetActiveCryptoKey();
    SmartPtr<velix::messaging::IMessage> CreateTamselMessage();
    void NotifyChildServices();
    // The console notice for the change just made; its failure is traced.
    void PrepareTamselMessage(char const* where);

    void AddCryptoKey(std::wstring const& id, xml::pnode const& node, qe::SecureBuf<wchar_t> const& password,
                      Shell& shell);
    void VerifyCommonSign(TextKeyInfo const& text, std::vector<unsigned char> const& activeSignatureKey);
    void VerifyKeysSigns(KeyInfo const& key, std::vector<unsigned char> const& activeSignatureKey);
    void SaveCryptoKey(KeyInfo const& key, std::wstring const& id, qe::SecureBuf<wchar_t> const& password);
    void SaveToLds(KeyInfo const& key, std::wstring const& id, qe::SecureBuf<wchar_t> const& password);
    void SaveToRix(KeyInfo const& key, std::wstring const& id);
    void UpdatePreviousKeys(std::vector<ReencryptionData<std::vector<unsigned char>>> const& entries);

    void UpdateCryptoKey(std::wstring const& id, xml::pnode const& node, Shell& shell);
    void RemoveCryptoKey(std::wstring const& id, Shell& shell);
    void UpdateRecoveryKey(std::wstring const& id, xml::pnode const& node, Shell& shell);
    void RemoveRecoveryKey(std::wstring const& id, Shell& shell);

    SmartPtr<IRixService> m_rixService;
    SmartPtr<Velix::CActivityExecutionContext> m_context;
    SmartPtr<IVtServerObjectsService> m_serverObjects;
    SmartPtr<velix::messaging::IMessage> m_request;
    // Set by a change the agents must hear of; they are told once the model
    // is unlocked.
    bool m_notifyAgents = false;
};

class CApplyCryptoKeyErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyCryptoKeyErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CApplyCryptoKeyErrorActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CGetCryptoKeysActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetCryptoKeysActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetCryptoKeysActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
