// A console's changes of disk-encryption recovery keys: a key's comment, and
// a key's removal, which needs the domain key password. Recovery keys live
// only in the directory store; nothing of the model changes, and neither
// consoles nor agents are told.

#include <memory>
#include <string>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

[[noreturn]] void ThrowRecoveryKeyChange(char const* function, std::wstring const& description)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), description, QE_THROW_PLACE(function));
}

std::wstring RecoveryKeySubsystemText(std::wstring const& subsystem)
{
    return LoadResourceString(subsystem == L"FDE" ? msg::ComponentDiskEncryption : msg::RecoveryKeySubsystemDrives);
}

// Empty for a kind of no known name: the journal writes "-".
std::wstring RecoveryKeyTypeText(std::uint32_t type)
{
    switch (type) {
    case 0:
        return LoadResourceString(msg::RecoveryKeyKindEarlierComputer);
    case 1:
        return LoadResourceString(msg::RecoveryKeyKindComputer);
    case 2:
        return LoadResourceString(msg::RecoveryKeyKindRemovable);
    default:
        return {};
    }
}

} // namespace

void CApplyCryptoKeyActivity::RecoveryKeyProcess(std::wstring const& action, std::wstring const& id,
                                                 xml::pnode const& node, qe::SecureBuf<wchar_t> const& password,
                                                 Shell& shell)
{
    if (action == L"update") {
        UpdateRecoveryKey(id, node, shell);
    } else if (action == L"remove") {
        CheckPassword(password);
        RemoveRecoveryKey(id, shell);
    } else {
        ThrowRecoveryKeyChange("VelixServer::CApplyCryptoKeyActivity::RecoveryKeyProcess",
                               FormatResourceString(msg::CryptoKeyAttributeValueUnknown, std::wstring(L"action"), action));
    }
}

void CApplyCryptoKeyActivity::UpdateRecoveryKey(std::wstring const& id, xml::pnode const& node, Shell& shell)
{
    xml::pnode const commentNode = node.get_node(L"Comment");
    if (!commentNode.valid())
        ThrowRecoveryKeyChange("VelixServer::CApplyCryptoKeyActivity::UpdateRecoveryKey",
                               FormatResourceString(msg::ConfirmedNodeMissing, std::wstring(L"Comment")));
    std::wstring const comment = DecodeComment(commentNode.get_text().wstr());
    std::unique_ptr<Yarrick2::IRecoveryKey> const key =
        m_serverObjects->GetServerObjectsForKeys()->GetRecoveryKeys()->FindKey(id);
    if (!key)
        ThrowRecoveryKeyChange("VelixServer::CApplyCryptoKeyActivity::UpdateRecoveryKey",
                               FormatResourceString(msg::CryptoKeyNotFound, id));
    std::wstring const old = key->GetComment();
    key->SetComment(comment);
    shell.SetParameter(9, RecoveryKeySubsystemText(key->GetSubsystem()));
    shell.SetParameter(6, old);
    shell.SetParameter(5, comment);
}

void CApplyCryptoKeyActivity::RemoveRecoveryKey(std::wstring const& id, Shell& shell)
{
    std::shared_ptr<Yarrick2::IRecoveryKeyStorage> const keys =
        m_serverObjects->GetServerObjectsForKeys()->GetRecoveryKeys();
    std::unique_ptr<Yarrick2::IRecoveryKey> const key = keys->FindKey(id);
    // A key already gone is what the console asked for.
    if (!key)
        return;
    std::wstring const old = key->GetComment();
    Yarrick2::CRecoveryKeyRecord const record = key->GetInfo();
    keys->RemoveKey(id);
    shell.SetParameter(9, RecoveryKeySubsystemText(record.subsystem));
    shell.SetParameter(3, RecoveryKeyTypeText(record.kind));
    shell.SetParameter(10, record.bindId);
    shell.SetParameter(11, record.bindName);
    shell.SetParameter(6, old);
}

} // namespace VelixServer
