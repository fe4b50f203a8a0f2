#include "quornel_shell/penlark_operations.h"

#include "ko/xml.h"
#include "quornel/messaging_factories.h"
#include "quornel_shell/shell_trace.h"

namespace qox {

xml::pdocument PenlarkBody(std::wstring const& computerSid, wchar_t const* operation)
{
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"ApplyPenlark");
    xml::pnode item = root << xml::element(L"EditComputers") << xml::element(L"Items") << xml::element(L"Item");
    // The typed text first, so that dt:dt comes before the operation.
    item << computerSid;
    item << xml::attribute(L"operation") << operation;
    document.normalize_text();
    return document;
}

namespace {

SmartPtr<velix::messaging::IMessage> PenlarkMessage(COperation& operation, wchar_t const* itemOperation)
{
    return operation.GetCommunicationManager()->GetEnvironment()->GetMessagingFactories()->CreateMessage(
        0, L"ApplyPenlark", PenlarkBody(operation.GetComputerSid(), itemOperation));
}

} // namespace

CAddPKComputer::CAddPKComputer(std::wstring const& server, std::wstring const& computerSid,
                               std::wstring const& userName,
                               SmartPtr<velix::network::ICommunicationManager> const& manager)
    : COperation(L"AddPKComputer", server, computerSid, userName, manager)
{
}

SmartPtr<velix::messaging::IMessage> CAddPKComputer::CreateMessage()
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::CAddPKComputer::CreateMessage] ");
    return PenlarkMessage(*this, L"add");
}

CRemovePKComputer::CRemovePKComputer(std::wstring const& server, std::wstring const& computerSid,
                                     std::wstring const& userName,
                                     SmartPtr<velix::network::ICommunicationManager> const& manager)
    : COperation(L"RemovePKComputer", server, computerSid, userName, manager)
{
}

SmartPtr<velix::messaging::IMessage> CRemovePKComputer::CreateMessage()
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::CRemovePKComputer::CreateMessage] ");
    return PenlarkMessage(*this, L"remove");
}

} // namespace qox
