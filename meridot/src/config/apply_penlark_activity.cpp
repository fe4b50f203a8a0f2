// The firewall product's configuration: a console's "ApplyPenlark" request
// hands the product a new configuration, removes items of it and adds or
// removes the computers it protects; its journal entry names those computers.
// The configuration change calls the first two steps with the firewall part
// of its own document.
//
// The configuration text and the item identifiers are the product's own and
// pass through unchanged.

#include "meridot/config/apply_penlark_activity.h"

#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rixserver/halcyra.h"
#include "saffen/rix_service.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kApplyPenlarkExecute[] = "VelixServer::CApplyPenlarkActivity::Execute";
char const kEditComputers[] = "VelixServer::CApplyPenlarkActivity::EditComputersPenlark";

// Added, removed: events 516 and 517, templates 882 and 883.
SmartPtr<CSessionActionWriter> PenlarkWriter()
{
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(516, 517, 882, 883));
}

std::wstring ApplyPenlarkText(xml::pnode const& node) { return node.get_text().wstr(); }

SmartPtr<Tiberan::IPenlarkService> Penlark(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Tiberan::IPenlarkService>(CActivityHelper::GetService(provider, typeid(Tiberan::IPenlarkService)));
}

// The names in the order met, joined by ", "; "0" for none.
std::wstring JoinNames(std::vector<std::wstring> const& names)
{
    if (names.empty())
        return L"0";
    std::wstring text;
    for (std::wstring const& name : names) {
        if (!text.empty())
            text += L", ";
        text += name;
    }
    return text;
}

// The account's "name.DOMAIN", or the SID text when it names no account.
std::wstring DisplayName(std::wstring const& sid)
{
    std::wstring name = GetComputerNameBySid(sid);
    return name.empty() ? sid : name;
}

// The request body; one that does not parse is refused.
xml::pdocument Body(SmartPtr<IMessage> const& message, char const* function)
{
    xml::pdocument document;
    if (!message || !document.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return document;
}

// Linked values are read without raising: a value of the wrong kind is none,
// so that the entry is still written.
template <class T>
SmartPtr<T> ApplyPenlarkObjectOf(_value_t const& value)
{
    try {
        return value.has_value() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
    } VELIX_CATCH_ALL {
        return {};
    }
}

std::wstring ApplyPenlarkTextOf(_value_t const& value)
{
    try {
        return value.has_value() ? static_cast<std::wstring>(value) : std::wstring();
    } VELIX_CATCH_ALL {
        return {};
    }
}

} // namespace

wchar_t const* const CApplyPenlarkActivity::m_name = L"ApplyPenlarkActivity";
wchar_t const* const CApplyPenlarkCompleteActivity::m_name = L"ApplyPenlarkCompleteActivity";
wchar_t const* const CApplyPenlarkErrorActivity::m_name = L"ApplyPenlarkErrorActivity";

// The request --------------------------------------------------------------

CApplyPenlarkActivity::CApplyPenlarkActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpAddList);
    SetValue(m_dpAddList, _value_t(std::wstring()));
    RegisterProperty(m_dpRemoveList);
    SetValue(m_dpRemoveList, _value_t(std::wstring()));
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CApplyPenlarkActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // What the product already did stays done when a later step fails: it
    // offers no way back, and the entry names what was asked.
    try {
        SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
        std::vector<std::wstring> added;
        std::vector<std::wstring> removed;
        ko::CoInitializeEx const com;
        xml::pdocument const document = Body(request, kApplyPenlarkExecute);
        UpdatePenlark(provider, document >> xml::node(L"//ApplyPenlark/Configuration/Nodes"));
        RemovePenlark(provider, document >> xml::node(L"//ApplyPenlark/Remove"));
        EditComputersPenlark(provider, document >> xml::node(L"//ApplyPenlark/EditComputers"), added, removed);
        SetValue(m_dpAddList, _value_t(JoinNames(added)));
        SetValue(m_dpRemoveList, _value_t(JoinNames(removed)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CApplyPenlarkActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CApplyPenlarkActivity::Execute] ", e);
        EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                               named_value(qe::Guard::Param_InvalidOperationName,
                                           LoadResourceString(msg::PenlarkOperationFailed)));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
    }
    return Closed;
}

void CApplyPenlarkActivity::UpdatePenlark(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& nodes)
{
    if (!nodes.valid())
        return;
    Penlark(provider)->UpdateConfiguration(ApplyPenlarkText(nodes));
}

void CApplyPenlarkActivity::RemovePenlark(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& remove)
{
    if (!remove.valid())
        return;
    SmartPtr<Tiberan::IPenlarkService> const penlark = Penlark(provider);
    // The path starts at the document, as the product's requests have always
    // been read.
    xml::pnodelist items = remove >> xml::nodelist(L"//Remove/Items/Item");
    for (xml::pnode item = items.nextnode(); item.valid(); item = items.nextnode())
        penlark->RemoveItem(ApplyPenlarkText(item));
}

void CApplyPenlarkActivity::EditComputersPenlark(SmartPtr<qe::IServiceProvider> const& provider,
                                                 xml::pnode const& editComputers, std::vector<std::wstring>& added,
                                                 std::vector<std::wstring>& removed)
{
    if (!editComputers.valid())
        return;
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    SmartPtr<Tiberan::IPenlarkService> const penlark = Penlark(provider);
    xml::pnodelist items = editComputers >> xml::nodelist(L"//EditComputers/Items/Item");
    for (xml::pnode item = items.nextnode(); item.valid(); item = items.nextnode()) {
        std::wstring const sid = ApplyPenlarkText(item);
        std::wstring const name = DisplayName(sid);
        std::wstring const operation = ApplyPenlarkText(item.get_checked_attribute(L"operation"));
        if (operation == L"add") {
            added.push_back(name);
            penlark->AddComputer(sid, self->GetHostName());
        } else if (operation == L"remove") {
            removed.push_back(name);
            penlark->RemoveComputer(sid);
        } else {
            qe::Guard::ThrowInvalidOperationException(as_wstring(kEditComputers), operation,
                                                      QE_THROW_PLACE(kEditComputers));
        }
    }
}

// The journal entry ------------------------------------------------------

CApplyPenlarkCompleteActivity::CApplyPenlarkCompleteActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpAddList);
    RegisterProperty(m_dpRemoveList);
    RegisterProperty(m_dpMessage);
}

Velix::CActivity::EStatus CApplyPenlarkCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IMessage> const message = ApplyPenlarkObjectOf<IMessage>(GetValue(m_dpMessage));
    SmartPtr<CSessionActionWriter> const writer = PenlarkWriter();
    AddRequesterParameters(*writer, message, FindRixService(provider));
    writer->AddParameter(ApplyPenlarkTextOf(GetValue(m_dpAddList)));
    writer->AddParameter(ApplyPenlarkTextOf(GetValue(m_dpRemoveList)));
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

CApplyPenlarkErrorActivity::CApplyPenlarkErrorActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpMessage);
}

Velix::CActivity::EStatus CApplyPenlarkErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const held = ApplyPenlarkObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    SmartPtr<IMessage> const message = ApplyPenlarkObjectOf<IMessage>(GetValue(m_dpMessage));
    SmartPtr<CSessionActionWriter> const writer = PenlarkWriter();
    AddRequesterParameters(*writer, message, FindRixService(provider));

    try {
        ko::CoInitializeEx const com;
        xml::pdocument const document = Body(message, "VelixServer::CApplyPenlarkErrorActivity::Execute");
        std::vector<std::wstring> added;
        std::vector<std::wstring> removed;
        // The refused request changed nothing: its computers are only named.
        xml::pnode const edit = document >> xml::node(L"//ApplyPenlark/EditComputers");
        if (edit.valid()) {
            xml::pnodelist items = edit >> xml::nodelist(L"//EditComputers/Items/Item");
            for (xml::pnode item = items.nextnode(); item.valid(); item = items.nextnode()) {
                std::wstring const sid = ApplyPenlarkText(item);
                std::wstring const name = DisplayName(sid);
                std::wstring const operation = ApplyPenlarkText(item.get_checked_attribute(L"operation"));
                if (operation == L"add")
                    added.push_back(name);
                else if (operation == L"remove")
                    removed.push_back(name);
            }
        }
        writer->AddParameter(JoinNames(added));
        writer->AddParameter(JoinNames(removed));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CApplyPenlarkErrorActivity::Execute] An error occurred "
                                              L"while data collect for write to server log");
    }

    // The schema runs this activity only after a failure; an empty
    // "Exception" still gets its entry rather than none.
    if (held)
        writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
