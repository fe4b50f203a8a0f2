// The journal of a console's key changes: one entry per request element,
// whose event and parameters follow the element's kind and action, and the
// failure entries of a request refused before its changes ran.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kApplyCryptoKeyShellFunction[] = "VelixServer::ApplyCryptoKeyLog::ActionWriterShell::ActionWriterShell";
char const kApplyCryptoKeyErrorExecute[] = "[VelixServer::CApplyCryptoKeyErrorActivity::Execute] ";

struct ApplyCryptoKeyShellKind {
    wchar_t const* element;
    wchar_t const* action;
    std::uint32_t success;
    std::uint32_t failure;
    std::initializer_list<unsigned> slots;
};

// Slot numbers name the same datum in every kind: 3 recovery-key type, 4
// archived key ids, 5 new comment, 6 old comment, 7 and 8 the active key's
// id and comment after a removal, 9 recovery-key subsystem, 10 and 11 the
// bind id and name.
ApplyCryptoKeyShellKind const kApplyCryptoKeyShellKinds[] = {
    {L"CryptoKey", L"add", 630, 631, {5, 4}},
    {L"CryptoKey", L"update", 632, 633, {6, 5}},
    {L"CryptoKey", L"remove", 634, 635, {6, 7, 8, 4}},
    {L"RecoveryKey", L"update", 636, 637, {9, 6, 5}},
    {L"RecoveryKey", L"remove", 638, 639, {9, 3, 10, 11, 6}},
};

SmartPtr<Velix::CDependencyProperty> RegisterApplyCryptoKeyErrorProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

} // namespace

namespace ApplyCryptoKeyLog {

ActionWriterShell::ActionWriterShell(SmartPtr<CSessionActionHolder> holder, std::wstring const& element,
                                     std::wstring const& action)
    : m_parameters{{0, L""}, {1, L""}, {2, L""}}, m_holder(std::move(holder))
{
    for (ApplyCryptoKeyShellKind const& kind : kApplyCryptoKeyShellKinds) {
        if (element != kind.element || action != kind.action)
            continue;
        for (unsigned slot : kind.slots)
            m_parameters.emplace_back(slot, L"");
        m_writer = SmartPtr<CSessionActionWriter>(
            new CSessionActionWriter(kind.success, kind.failure, kind.success, kind.failure));
        return;
    }
    qe::Guard::ThrowInvalidOperationException(as_wstring(kApplyCryptoKeyShellFunction),
                                              FormatResourceString(msg::CryptoKeyElementUnknown, element),
                                              QE_THROW_PLACE(kApplyCryptoKeyShellFunction));
}

ActionWriterShell::~ActionWriterShell()
{
    try {
        for (auto const& [number, text] : m_parameters)
            m_writer->AddParameter(text);
        if (m_error)
            m_writer->SetError(*m_error);
        m_holder->Add(SmartPtr<IWriteHelperNode>(m_writer));
    } VELIX_CATCH_EVERYTHING {
        // A destructor throws nothing; the entry is lost at worst.
    }
}

void ActionWriterShell::SetParameter(unsigned number, std::wstring const& text)
{
    for (auto& [slot, value] : m_parameters) {
        if (slot == number) {
            value = text;
            return;
        }
    }
}

void ActionWriterShell::SetError(EGeneric const& exception)
{
    // A failure carries who, where and which key, then why; whatever the
    // element set before it failed is dropped.
    m_parameters.resize(3);
    m_error = std::make_unique<EGeneric>(exception);
}

} // namespace ApplyCryptoKeyLog

wchar_t const* const CApplyCryptoKeyErrorActivity::m_name = L"ApplyCryptoKeyErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyErrorActivity::m_dpInMessage =
    RegisterApplyCryptoKeyErrorProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyErrorActivity::m_dpException =
    RegisterApplyCryptoKeyErrorProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyErrorActivity::m_dpSessionActionInfo =
    RegisterApplyCryptoKeyErrorProperty(L"SessionActionInfo");

CApplyCryptoKeyErrorActivity::CApplyCryptoKeyErrorActivity() : Velix::CActivity(631)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CApplyCryptoKeyErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    _value_t const pending = GetValue(m_dpException);
    auto const held =
        pending.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(pending) : SmartPtr<qe::CExceptionHolder>();
    ko::CoInitializeEx const com;
    SmartPtr<CSessionActionHolder> const holder(new CSessionActionHolder());
    try {
        if (!held)
            qe::Guard::ThrowNullArgumentException(L"Exception",
                                                  QE_THROW_PLACE("VelixServer::CApplyCryptoKeyErrorActivity::Execute"));
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        xml::pdocument request;
        if (!request.put_xml_text(message->GetBody()) || !request.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(
                L"VelixServer::CApplyCryptoKeyErrorActivity::Execute", LoadResourceString(msg::RequestBodyNotValid),
                QE_THROW_PLACE("VelixServer::CApplyCryptoKeyErrorActivity::Execute"));
        std::wstring user, computer;
        GetSessionUserInfo(message, FindRixService(provider), user, computer);
        xml::pnode const root = request.get_node(L"/ApplyCryptoKey");
        xml::pnodelist children = root.valid() ? root.children() : xml::pnodelist();
        for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode()) {
            if (child.get_type() != xml::NODE_ELEMENT)
                continue;
            std::wstring const name = child.get_name().wstr();
            if (name == L"Password")
                continue;
            // Both attributes before the shell exists: an element without
            // an id leaves no entry rather than one that reads as a success.
            std::wstring const action = child.get_checked_attribute(L"action").get_text().wstr();
            std::wstring const id = child.get_checked_attribute(L"id").get_text().wstr();
            ApplyCryptoKeyLog::ActionWriterShell shell(holder, name, action);
            shell.SetParameter(2, id);
            shell.SetParameter(0, user);
            shell.SetParameter(1, computer);
            shell.SetError(held->GetException());
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyCryptoKeyErrorExecute, e);
    } catch (std::exception const& e) {
        EGeneric failure;
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        failure.put_value(qe::Guard::Param_Description,
                          _value_t(std::wstring(L"VelixServer::CApplyCryptoKeyErrorActivity::Execute")));
        CActivityHelper::WriteTraceEx(provider, kApplyCryptoKeyErrorExecute, failure);
    }
    SetValue(m_dpSessionActionInfo, holder->GetValue());
    return Closed;
}

} // namespace VelixServer
