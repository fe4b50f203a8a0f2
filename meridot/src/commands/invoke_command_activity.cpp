// The fan-out of a console's command: the targets, the server's part and the
// one message every target gets.

#include <algorithm>
#include <array>
#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "qe/win_api_wrappers.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/stream_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;
using InvokeCommandObjectList = std::list<SmartPtr<SmartPtrObj>>;

char const kInvokeCommandExecute[] = "VelixServer::CInvokeCommandActivity::Execute";
char const kSetCommandInfo[] = "VelixServer::CInvokeCommandActivity::SetCommandInfo";
char const kSetServicesList[] = "VelixServer::CInvokeCommandActivity::SetServicesList";
char const kServerProcess[] = "VelixServer::CInvokeCommandActivity::ServerProcess";
char const kSetServiceMessage[] = "VelixServer::CInvokeCommandActivity::SetServiceMessage";

// The journal record of a software-passport request.
constexpr std::uint32_t kPassportEvent = 613;

// Every property of this activity goes through here, so each gets a metadata object of its own and
// the same third argument.
SmartPtr<Velix::CDependencyProperty> RegisterInvokeCommandProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// Refuses a request with a text from the string resources; `function` goes into the throw place.
// Because it does not return, callers can use what they have just checked without an else branch.
[[noreturn]] void InvokeCommandRefuse(unsigned text, char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(text), QE_THROW_PLACE(function));
}

std::wstring InvokeCommandText(xml::pnode const& node) { return node.get_text().wstr(); }

} // namespace

wchar_t const* const CInvokeCommandActivity::m_name = L"InvokeCommandActivity";

// These are initialised at run time, before main for a normally linked program, and the
// constructor registers them. An instance built by a static initialiser in another source file
// could therefore meet properties that are still null.
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpMessage = RegisterInvokeCommandProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpInvokeBalanceParameter =
    RegisterInvokeCommandProperty(L"InvokeBalanceParameter");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpServicesList = RegisterInvokeCommandProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpServiceMessage = RegisterInvokeCommandProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpException = RegisterInvokeCommandProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpCommandId = RegisterInvokeCommandProperty(L"CommandId");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpSessionActionInfo =
    RegisterInvokeCommandProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CInvokeCommandActivity::m_dpSessionId = RegisterInvokeCommandProperty(L"SessionId");

CInvokeCommandActivity::CInvokeCommandActivity() : Velix::CActivity(11)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpInvokeBalanceParameter);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpCommandId);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpSessionId);
}

// Decides whether SetServicesList may send to Linux agents as well. The comparison is exact and
// case-sensitive: "Restart" is found, "restart" is not. A name added here also switches off the
// model look-up of the agents for that command.
bool CInvokeCommandActivity::IsLinuxCommand(std::wstring const& command)
{
    static std::array<wchar_t const*, 8> const commands = {
        L"Lock",     L"Unlock", L"GpUpdate", L"Restart", L"Shutdown", L"InvokeComponentCommand", L"SecuritySubsystem",
        L"Policies"};
    return std::any_of(commands.begin(), commands.end(), [&](wchar_t const* name) { return command == name; });
}

// Reads the request, publishes the command, the target list and the outgoing message as
// properties, and runs the server's part in between. Failures inside the try block end up in
// m_dpException and the status is still Closed, so a caller has to look at that property to learn
// the outcome. A missing message is raised before the try block and leaves as an exception.
Velix::CActivity::EStatus CInvokeCommandActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SetValue(m_dpInvokeBalanceParameter, _value_t(server->GetInvokeBalanceParameter()));
    // Declared before the XML objects so that it is destroyed after them; C++ tears locals down in
    // reverse order.
    ko::CoInitializeEx const com;
    SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
    if (!request)
        qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kInvokeCommandExecute));

    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        xml::pdocument document;
        if (!document.put_xml_text(request->GetBody()))
            InvokeCommandRefuse(msg::RequestBodyNotValid, kInvokeCommandExecute);
        xml::pnode const invoke = document.get_node(L"//InvokeCommand/Invoke");
        // Must come before the other uses of `invoke`: get_node may have found nothing, and
        // SetCommandInfo is where that is refused.
        std::wstring const command = SetCommandInfo(invoke);
        bool const linuxCommand = IsLinuxCommand(command);
        xml::pnodelist const agents = document >> xml::nodelist(L"//InvokeCommand/Invoke/Agents/Agent");
        // The returned list is not needed here. ServerProcess and WritePassportRecord read the
        // targets back from m_dpServicesList, so this call has to precede both.
        SetServicesList(provider, agents, model->GetRix(), linuxCommand);

        xml::pnode const serverProcess = invoke.get_attribute(L"serverProcess");
        // Needs the exact text "true"; a missing attribute, "True" or "1" skips the server's part
        // and the command goes straight to the agents.
        if (serverProcess.valid() && InvokeCommandText(serverProcess) == L"true") {
            ServerProcess(provider, invoke);
            if (command == L"InvokeComponentCommand") {
                xml::pnode const part = invoke.get_node(L"ServerProcess");
                if (!part.valid())
                    InvokeCommandRefuse(msg::ServerProcessMissing, kInvokeCommandExecute);
                // ServerProcess does nothing itself for a software passport, so the journal record
                // for such a request is written from here, and just when GetSES is asked for.
                if (InvokeCommandText(part.get_checked_attribute(L"type")) == L"SoftwarePassport" && part.exist_node(L"GetSES"))
                    WritePassportRecord(provider, request);
            }
        }
        // The command goes to the agents also after the server's part.
        SetServiceMessage(provider, document);
    } catch (EGeneric const& e) {
        // m_dpServiceMessage is set by the last statement of the try block's last call, so it is
        // not set by a run that ends here. The command id and the target list may already have
        // been published by then.
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInvokeCommandActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

// Publishes the command before the agents are looked at, so m_dpCommandId is filled even when a
// later step refuses the request. A missing node or attribute is refused, while an attribute that
// is present but empty passes as an empty command.
std::wstring CInvokeCommandActivity::SetCommandInfo(xml::pnode const& invoke)
{
    if (!invoke.valid() || !invoke.exist_attribute(L"command"))
        InvokeCommandRefuse(msg::RequestBodyNotValid, kSetCommandInfo);
    std::wstring const command = InvokeCommandText(invoke.get_attribute(L"command"));
    SetValue(m_dpCommandId, _value_t(command));
    return command;
}

// Turns the Agent elements into object keys, in document order and without dropping duplicates.
// For a command that Linux agents do not take, each agent is looked up and the Linux ones are left
// out: of three agents with one on Linux, two keys remain. If they are all Linux the published
// list is empty, which is not an error here; an empty Agents element is.
InvokeCommandObjectList CInvokeCommandActivity::SetServicesList(SmartPtr<qe::IServiceProvider> const& provider,
                                                   xml::pnodelist agents, SmartPtr<Rix::IRix> const& store,
                                                   bool linuxCommand)
{
    if (agents.length() == 0)
        InvokeCommandRefuse(msg::AgentsMissing, kSetServicesList);
    InvokeCommandObjectList list;
    for (xml::pnode agent = agents.nextnode(); agent.valid(); agent = agents.nextnode()) {
        SmartPtr<Rix::CObjectKey> const key =
            Rix::MakePObjectKey(InvokeCommandText(agent.get_checked_attribute(L"class")),
                                InvokeCommandText(agent.get_checked_attribute(L"type")), InvokeCommandText(agent.get_checked_attribute(L"CSID")));
        // For a command on the Linux list the model is not asked at all, so keys it does not hold
        // pass through as well.
        if (!linuxCommand) {
            // An agent the model does not hold fails the request here.
            SmartPtr<CZemService> const service(store->Select(*key));
            if (!service)
                qe::Guard::ThrowNullPointerException(L"spService", QE_THROW_PLACE(kSetServicesList));
            if (service->IsLinux()) {
                // The trace service is optional: without it the agent is still left out, just
                // without a warning.
                if (SmartPtr<qe::ITraceService> const trace{provider->Get(typeid(qe::ITraceService))})
                    trace->WriteTrace(qe::ITraceService::Warning,
                                      L"[VelixServer::CInvokeCommandActivity::SetServicesList]  Service %s removed "
                                      L"from the list to transfer the command, because of linux does not support "
                                      L"this command type",
                                      key->GetInstanceID().c_str());
                continue;
            }
        }
        list.push_back(SmartPtr<SmartPtrObj>(key));
    }
    SetValue(m_dpServicesList, _value_t(list));
    return list;
}

// Carries out the part of the request meant for the server itself. SoftwarePassport needs nothing
// here, Firewall updates the product's configuration and may add the target computers, and other
// types are refused. It reads m_dpServicesList, so SetServicesList must have run.
void CInvokeCommandActivity::ServerProcess(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& invoke)
{
    xml::pnode const part = invoke.get_node(L"ServerProcess");
    if (!part.valid())
        InvokeCommandRefuse(msg::ServerProcessMissing, kServerProcess);
    std::wstring const type = InvokeCommandText(part.get_checked_attribute(L"type"));
    if (type == L"SoftwarePassport")
        return;
    if (type != L"Firewall")
        InvokeCommandRefuse(msg::ServerProcessTypeUnknown, kServerProcess);

    SmartPtr<Tiberan::IPenlarkService> const penlark(
        CActivityHelper::GetService(provider, typeid(Tiberan::IPenlarkService)));
    // The product takes the Nodes element itself, markup and all.
    if (xml::pnode const nodes = part.get_node(L"Firewall/Nodes"); nodes.valid())
        penlark->UpdateConfiguration(nodes.get_xml_text());
    // Nodes and JoinRealm are independent: a request may carry one, both or neither, and without
    // JoinRealm the work ends with the configuration update.
    if (!part.exist_node(L"JoinRealm"))
        return;
    SmartPtr<Rix::IRix> const store =
        SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();
    _value_t const targets = GetValue(m_dpServicesList);
    // An unset property gives an empty list, so the loop simply does not run. A failure on one
    // entry stops the loop, and the calls made for earlier entries stand.
    for (SmartPtr<SmartPtrObj> const& entry : targets.has_value() ? static_cast<InvokeCommandObjectList>(targets) : InvokeCommandObjectList()) {
        SmartPtr<Rix::CObjectKey> const key = value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(entry));
        if (!key)
            qe::Guard::ThrowNullPointerException(L"spKey", QE_THROW_PLACE(kServerProcess));
        SmartPtr<CZemService> const agent(store->Select(*key));
        if (!agent)
            qe::Guard::ThrowNullPointerException(L"spService", QE_THROW_PLACE(kServerProcess));
        // Unlike the agent, the parent may be absent: TrySelect then gives null and the computer
        // is added with an empty host name.
        SmartPtr<CHalcyra> const parent(store->TrySelect(agent->GetParentKey()));
        std::wstring const host = parent ? parent->GetHostName() : std::wstring();
        // Name and SID look-ups of the product must see accounts made moments ago.
        qe::LsaCacheFlushScope const fresh;
        penlark->AddComputer(key->GetInstanceID(), host);
    }
}

// Writes one record for the whole request, not one per agent. The agents' texts are joined into a
// single parameter, so "A" and "B" become "A, B".
void CInvokeCommandActivity::WritePassportRecord(SmartPtr<qe::IServiceProvider> const& provider,
                                                 SmartPtr<IMessage> const& request)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<ITrackingService> const tracking(CActivityHelper::GetService(provider, typeid(ITrackingService)));
    std::wstring userName;
    std::wstring userSid;
    GetSessionUserInfo(request, model, userName, userSid);
    std::wstring agents;
    _value_t const targets = GetValue(m_dpServicesList);
    for (SmartPtr<SmartPtrObj> const& entry : targets.has_value() ? static_cast<InvokeCommandObjectList>(targets) : InvokeCommandObjectList()) {
        SmartPtr<Rix::CObjectKey> const key = value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(entry));
        if (!agents.empty())
            agents += L", ";
        // A null key is tolerated and gives an empty id, where ServerProcess throws for the same
        // case.
        agents += CActivityHelper::CreatePassportLogRecord(model, key ? key->GetInstanceID() : std::wstring());
    }
    ITrackingService::CSessionActionInfo record;
    record.eventCode = kPassportEvent;
    record.messageTemplate = kPassportEvent;
    record.time = _time_t::time();
    record.result = 0;
    // The parameters are positional: user name, user SID, then the agents.
    record.parameters = {userName, userSid, agents};
    _value_t const session = GetValue(m_dpSessionId);
    tracking->WriteSessionAction({session.has_value() ? session.as_wstring() : std::wstring()}, record);
}

// Builds the one message that goes to the targets: the request's XML without its Agents element,
// the user's SID and name, and the attachments the command refers to. Execute has already refused
// a null m_dpMessage, which is why the source is used unchecked.
void CInvokeCommandActivity::SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                               xml::pdocument const& request)
{
    xml::pnode invoke = request.get_checked_node(L"/InvokeCommand/Invoke");
    // The agents never see whom else the command went to.
    invoke.remove(invoke.get_checked_node(L"Agents"));
    // The message is made from the same document the node above was taken from, so Agents has to
    // be removed before this line.
    SmartPtr<IMessage> const message = CActivityHelper::CreateMessage(provider, L"InvokeCommand", request);

    SmartPtr<IMessage> const source = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
    auto const& from = source->GetHeaders()->GetWellKnownHeaders();
    auto& to = message->GetHeaders()->GetWellKnownHeaders();
    // A newly created message does not get the console user's identity from the XML; it is copied
    // over from the request's headers.
    to.SetUserSid(from.GetUserSid());
    to.SetUserName(from.GetUserName());

    // Only the attachments the command names travel, each over the file the
    // receiving side wrote for it.
    xml::pnodelist references = invoke >> xml::nodelist(L"*/*[local-name()='Reference']");
    // The path reaches exactly two levels below Invoke: Invoke/InvokeComponentCommand/Reference
    // matches, a Reference directly under Invoke or one level deeper does not.
    for (xml::pnode reference = references.nextnode(); reference.valid(); reference = references.nextnode()) {
        std::wstring const name = InvokeCommandText(reference);
        SmartPtr<velix::data::IReadStream> const stream = source->GetAttachments().GetAttachment(name);
        // The cast gives null both for a null stream and for one not backed by a file. Either
        // fails the whole request, since a new stream can be opened only from a file name.
        auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get());
        if (file == nullptr)
            qe::Guard::ThrowInvalidOperationException(L"GetAttachment", QE_THROW_PLACE(kSetServiceMessage));
        message->GetAttachments().Add(
            name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file->GetFileName())));
    }
    SetValue(m_dpServiceMessage, _value_t(message));
}

} // namespace VelixServer
