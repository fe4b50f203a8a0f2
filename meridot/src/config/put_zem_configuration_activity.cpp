// The intake of agents' and child servers' state reports, and the readers of
// an agent's report sections that every reader of agent state shares.

#include "meridot/config/put_zem_configuration_activity.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/close_session_activities.h"
#include "meridot/message_ids.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/service.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "report_scope.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kPutZemConfigurationExecute[] = "VelixServer::CPutZemConfigurationActivity::Execute";
char const kExecuteTrace[] = "[VelixServer::CPutZemConfigurationActivity::Execute] ";
char const kGetStatistics[] = "VelixServer::CPutZemConfigurationActivity::GetStatistics";
char const kGetProductInfo[] = "VelixServer::CPutZemConfigurationActivity::GetProductInfo";
char const kGetSecuritySubsystemInfo[] = "VelixServer::CPutZemConfigurationActivity::GetSecuritySubsystemInfo";
char const kGetPoliciesList[] = "VelixServer::CPutZemConfigurationActivity::GetPoliciesList";
char const kMarkedSchema[] = "VelixServer::CPutZemConfigurationActivity::CreateServerMessage::CMarkedSchema::CMarkedSchema";
char const kProcessAttachment[] =
    "VelixServer::CPutZemConfigurationActivity::CreateServerMessage::CMarkedSchema::ProcessAttachment";
// The path is absolute, so it finds the object from the document's root. Intake and CMarkedSchema
// both look the element up with it, and each refuses a document in which it is missing.
wchar_t const kAgentObject[] = L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject";
wchar_t const kPolicies[] = L"/ZemConfiguration/Policies";

// A marker together with the way the model's setter is to take it. The defaults, 0 and NextMarker,
// stand for a section that came without a marker of its own.
struct Marked {
    ULONG marker = 0;
    CZemService::EMarkerStrategy strategy = CZemService::NextMarker;
};

// A relayed copy carries the marker it had where it came from.
Marked MarkerOf(xml::pnode const& element)
{
    // A section with timeMarker="57" gives {57, SenderMarker}; one without the attribute gives {0,
    // NextMarker}. GetPolicies removes the attribute from the policy, so it has to call this
    // first.
    if (element.valid() && element.exist_attribute(L"timeMarker"))
        return {element.get_checked_attribute(L"timeMarker").get_value().as_ulong(), CZemService::SenderMarker};
    return {};
}

std::wstring PutZemConfigurationText(xml::pnode const& node) { return node.get_text().wstr(); }
std::wstring PutZemConfigurationAttribute(xml::pnode const& element, wchar_t const* name)
{
    return PutZemConfigurationText(element.get_checked_attribute(name));
}
std::wstring PutZemConfigurationChild(xml::pnode const& element, wchar_t const* name) { return PutZemConfigurationText(element.get_checked_node(name)); }

// The client services know an agent by class, type and instance ID, all three taken from its key
// in the model, so the model and the client records stay tied to the same object.
IClientInfoService::CClientId ClientId(SmartPtr<CZemService> const& agent)
{
    Rix::CObjectKey const key = agent->GetKey();
    return {key.GetObjectType().GetObjectClass().GetClassValue(), key.GetObjectType().GetTypeValue(),
            key.GetInstanceID()};
}

SmartPtr<IClientInfoService> Clients(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<IClientInfoService>(CActivityHelper::GetService(provider, typeid(IClientInfoService)));
}

// Declared noreturn, so callers use it as the whole body of a check and go on below as if the
// condition held.
[[noreturn]] void PutZemConfigurationRefuse(unsigned text, char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(text), QE_THROW_PLACE(function));
}

[[noreturn]] void NoAgentObject(char const* function)
{
    qe::Guard::ThrowInvalidOperationException(
        FormatMessageString(LoadResourceString(msg::ConfirmedNodeMissing), L"ZemObject"), QE_THROW_PLACE(function));
}

// "Service S-1-5-...": the object as a person reads it.
std::wstring PutZemConfigurationNamed(Rix::CObjectKey const& key)
{
    return key.GetObjectType().GetObjectClass().GetClassValue() + L" " + key.GetInstanceID();
}

[[noreturn]] void NotTheSenders(Rix::CObjectKey const& object, Rix::CObjectKey const& sender)
{
    qe::Guard::ThrowInvalidOperationException(
        as_wstring(kPutZemConfigurationExecute),
        FormatMessageString(LoadResourceString(msg::ReportNotTheSenders), PutZemConfigurationNamed(object), PutZemConfigurationNamed(sender)),
        QE_THROW_PLACE(kPutZemConfigurationExecute));
}

// The part's stored marker into the element; an element that came without
// one was the agent's own and now carries this server's.
template <class Value>
void MarkWith(xml::pnode const& element, SmartPtr<Value const> const& marked)
{
    // Call this after the section's setter: the marker written is the one now stored in the agent,
    // and calling it earlier would write the marker of the state before this report. A section
    // with nothing stored gets 0.
    CPutZemConfigurationActivity::SetTimeMarker(element, marked ? marked->m_marker : 0);
}

bool ReadFlag(xml::pnode const& element, wchar_t const* path)
{
    // The path is relative to the element and may name an attribute, as in
    // "TraceSettings/@rebootRequired". A flag that is absent reads as false.
    xml::pnode const flag = element >> xml::node(path);
    return flag.valid() && flag.get_value().as_bool();
}

// A server below this one in the model; null for anything else.
SmartPtr<CHalcyra> ServerBelow(SmartPtr<Rix::IRix> const& rix, SmartPtr<CHalcyra> const& self,
                               Rix::CObjectKey const& key)
{
    // Three things give null: a key that is not in the model, an object that is not a server, and
    // this server itself. The last is tested apart from IsBelow, so a report can't be accepted on
    // the strength of this server's own key.
    SmartPtr<CHalcyra> const server = smart_cast<CHalcyra>(rix->TrySelect(key));
    if (!server || server->GetKey() == self->GetKey() || !report_scope::IsBelow(rix, server, self->GetKey()))
        return {};
    return server;
}

} // namespace

// The schema through which the copy of an agent's report is made: its body is
// the merged report, its policy attachments carry this server's markers.
class CPutZemConfigurationActivity::CMarkedSchema final : public velix::messaging::CTransformSchema,
                                                         private qe::noncopyable {
public:
    // The constructor does the editing: it changes the caller's document, which is held by
    // reference and must outlive the schema. Create the schema after the report is merged, since
    // the host name, product version and domain are taken from the agent as it then stands.
    CMarkedSchema(xml::pdocument& document, SmartPtr<CZemService> agent)
        : m_document(document), m_agent(std::move(agent))
    {
        xml::pnode element = m_document >> xml::node(kAgentObject);
        if (!element.valid())
            NoAgentObject(kMarkedSchema);
        // A name with the domain in front is the agent's own way of writing
        // it: the parent gets the name this server knows the computer by.
        if (xml::pnode const host = element >> xml::attribute(L"hostName");
            host.valid() && host.get_text().wstr().find(L'\\') != std::wstring::npos)
            element << xml::attribute(L"hostName") << m_agent->GetHostName();
        // Collects the names of the attachments that hold policies. ProcessAttachment rewrites the
        // attachments named here and passes the others through. If a name occurs twice, the later
        // reference's type replaces the earlier one.
        xml::pnodelist references = element >> xml::nodelist(L"Policies/Reference");
        for (xml::pnode reference = references.nextnode(); reference.valid(); reference = references.nextnode())
            m_references[PutZemConfigurationText(reference)] = PutZemConfigurationAttribute(reference, L"type");
        // Windows agents before 8.3 report a domain of their own making.
        SmartPtr<CZemObject::CProductInfo> const product = m_agent->GetProductInfo();
        // The version word holds the major number in its upper 16 bits and the minor in the lower,
        // so 0x80003 is 8.3. An agent at 8.2 (0x80002) gets this server's domain ID, one at 8.3
        // keeps its own, and so does a Linux agent of any known version. With no product info
        // stored, the ID is replaced whatever the platform.
        if (!product || (!m_agent->IsLinux() && product->m_version < 0x80003u))
            element << xml::attribute(L"securityDomainId") << m_agent->GetSecurityDomainId();
    }

    // The incoming body is ignored on purpose: the document was parsed from it and has since
    // received the markers and the constructor's corrections, so its text is the body to send on.
    std::wstring TransformBody(std::wstring const&) override { return m_document.get_xml_text(); }

    SmartPtr<velix::data::IReadStream> TransformAttachment(std::wstring const& name,
                                                           SmartPtr<velix::data::IReadStream> const& stream) override
    {
        return ProcessAttachment(name, stream);
    }

    SmartPtr<velix::data::IReadStream> ProcessAttachment(std::wstring const& name,
                                                         SmartPtr<velix::data::IReadStream> const& attachment)
    {
        // An attachment passes through unchanged if no policy reference names it or if it isn't
        // backed by a file, because the rewriting below works on a file path.
        SmartPtr<velix::data::IFileReadStream> file;
        if (!m_references.count(name) || !velix::data::QueryFileReadStream(attachment, file) || !file)
            return attachment;
        std::wstring const path = file->GetFileName();
        xml::pdocument document;
        if (!document.load_xml(as_string(path, 0)))
            PutZemConfigurationRefuse(msg::PolicyAttachmentNotLoaded, kProcessAttachment);
        // The markers come from the agent's policy manager, so the report's policies must have
        // been merged before this runs. Without a manager the marker is 0.
        SmartPtr<CPolicyManager> const manager = m_agent->GetPolicyManager();
        xml::pnodelist policies = document >> xml::nodelist(kPolicies);
        for (xml::pnode policy = policies.nextnode(); policy.valid(); policy = policies.nextnode()) {
            std::wstring const type = PutZemConfigurationAttribute(policy, L"type");
            // A policy that already carries a timeMarker keeps it, as SetTimeMarker adds the
            // attribute only where there is none.
            SetTimeMarker(policy, manager ? manager->GetPolicyMarker(type) : 0);
        }
        // The document is written back to the path it was loaded from, and the stream returned is
        // a new one opened on that path after the save, so it reads the marked text.
        if (!document.save_xml(as_string(path, 0)))
            PutZemConfigurationRefuse(msg::PolicyAttachmentNotSaved, kProcessAttachment);
        return SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path));
    }

private:
    // Not owned. It is the document that Intake parsed, and the edits made through this reference
    // are seen there too.
    xml::pdocument& m_document;
    SmartPtr<CZemService> const m_agent;
    // Attachment name (a "Policies/Reference" text) to policy type.
    std::map<std::wstring, std::wstring> m_references;
};

wchar_t const* const CPutZemConfigurationActivity::m_name = L"PutZemConfigurationActivity";

CPutZemConfigurationActivity::CPutZemConfigurationActivity() : Velix::CActivity(91)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTamselClass);
    // The class and type are fixed texts given here; Intake supplies just the message that goes
    // with them.
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    RegisterProperty(m_dpTamselType);
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
    RegisterProperty(m_dpTamselMessage);
    // Both outgoing messages start as typed null pointers. Intake sets them near its end, so a
    // report that is refused before its copy is made leaves them null, and a reader can still take
    // the value out with the expected type.
    SetValue(m_dpTamselMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    RegisterProperty(m_dpParentServerMessage);
    SetValue(m_dpParentServerMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
}

Velix::CActivity::EStatus CPutZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

// Failure does not show in the status: a report that is refused closes the activity just as an
// accepted one does. The caller has to look at m_dpException to tell them apart. Exceptions not
// derived from EGeneric are not caught here.
Velix::CActivity::EStatus CPutZemConfigurationActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        Intake(provider);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kExecuteTrace, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

// Two identities are weighed against each other. The Source header says which object the report is
// about, and the From address says which client sent it. They may differ when a server relays, so
// each branch checks that the sender may report on the source before it changes any stored state.
void CPutZemConfigurationActivity::Intake(SmartPtr<qe::IServiceProvider> const& provider)
{
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();

    // Both addresses are needed for the checks below, so a report in which either one is null is
    // refused with the same message as a source of an unknown class.
    auto const headers = message->GetHeaders();
    SmartPtr<velix::messaging::IMessageHeader> const header =
        headers->GetHeader(velix::messaging::HeaderKey(L"Source", velix::messaging::EnvelopeNamespace));
    auto const source = value_cast<SmartPtr<velix::network::CEndpointAddress const>>(header->GetValue());
    if (!source)
        PutZemConfigurationRefuse(msg::ReportSourceClassUnknown, kPutZemConfigurationExecute);
    velix::network::CEndpointComponent const& component = source->GetComponent();
    // The client the privilege check bound the session to.
    SmartPtr<velix::network::CEndpointAddress> const from = headers->GetWellKnownHeaders().GetFrom();
    if (!from)
        PutZemConfigurationRefuse(msg::ReportSourceClassUnknown, kPutZemConfigurationExecute);
    velix::network::CEndpointComponent const& sender = from->GetComponent();
    // Built from the sender's class, type and ID together, so the comparisons with the source's
    // key below fail if any of the three differs.
    Rix::CObjectKey const senderKey = Rix::MakeObjectKey(sender.GetClass(), sender.GetType(), sender.GetID());

    if (component.GetClass() == L"Service") {
        std::wstring const id = component.GetID();
        Rix::CObjectKey const key = Rix::MakeObjectKey(L"Service", L"Vantorel", id);
        // An unknown agent is not refused yet: agent stays null until the sender has been checked,
        // so that a client with no right to report can't have a ghost service added under an ID of
        // its choosing.
        SmartPtr<CZemService> const agent = smart_cast<CZemService>(rix->TrySelect(key));
        // Declared before the document, so that it is destroyed after it: the XML objects must be
        // gone before COM is released on this thread.
        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc()", QE_THROW_PLACE(kPutZemConfigurationExecute));
        xml::pnode const element = document >> xml::node(kAgentObject);
        if (!element.valid())
            NoAgentObject(kPutZemConfigurationExecute);

        // The agent itself, or a server below this one that relays what
        // lies below it; an agent still unknown here can only be vouched for
        // by the agent or by such a server.
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        // An agent reporting on itself passes at once. Any other sender has to be a server below
        // this one and, if the agent is known, the agent has to lie below that server. With server
        // B below this one and agent X below B, B may report X; a sibling of B may not.
        if (senderKey != key) {
            SmartPtr<CHalcyra> const relay = ServerBelow(rix, self, senderKey);
            if (!relay || (agent && !report_scope::IsBelow(rix, agent, relay->GetKey())))
                NotTheSenders(key, senderKey);
        }
        // The ID is recorded as a ghost service and the report itself is dropped, because there is
        // no object to merge it into. The exception ends up in m_dpException, so the order
        // matters: the ghost has to be added before the throw.
        if (!agent) {
            self->AddGhostService(id);
            qe::Guard::ThrowInvalidOperationException(
                as_wstring(kPutZemConfigurationExecute), FormatMessageString(LoadResourceString(msg::ReportingAgentUnknown), id),
                QE_THROW_PLACE(kPutZemConfigurationExecute));
        }
        // This rests on the agent's place in the model, not on who sent the message. An agent
        // whose parent is another server counts as relayed, and its report updates the model
        // without touching this server's client records.
        bool const relayed = agent->GetParentKey() != self->GetKey();
        // The merge must come before the copy. It stores the sections and writes their new markers
        // into the document's nodes, and CreateServerMessage then sends that same document on.
        MergeServiceState(provider, element, agent, relayed);
        SmartPtr<velix::messaging::IMessage> const copy = CreateServerMessage(provider, message, document, agent);
        SetValue(m_dpTamselMessage, _value_t(copy));
        // The parent's message is made from the marked copy, not from the incoming message, so it
        // carries this server's markers as well.
        SetValue(m_dpParentServerMessage, _value_t(MakeParentServerCopy(copy)));
    } else if (component.GetClass() == L"Server") {
        // A server below this one, sent by itself or by a server between.
        Rix::CObjectKey const key = Rix::MakeObjectKey(L"Server", L"Vantorel", component.GetID());
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        // The server reported on must itself lie below this one, whoever sent the message. A
        // report that names this server as its source is refused, since ServerBelow gives null for
        // it.
        SmartPtr<CHalcyra> const reporter = ServerBelow(rix, self, key);
        // When the server sends its own report, the lookup already made is used again. Otherwise
        // the sender needs its own: with B below this server and C below B, a report about C sent
        // by B has C as reporter and B as relay.
        SmartPtr<CHalcyra> const relay = senderKey == key ? reporter : ServerBelow(rix, self, senderKey);
        if (!reporter || !relay || !report_scope::SpeaksFor(rix, relay->GetKey(), reporter))
            NotTheSenders(key, senderKey);
        ApplySubobjectsState(provider, reporter);
        // Unlike an agent's report, this message goes on without new markers: both copies are made
        // from the message as it came, after its state has been applied to the model.
        SetValue(m_dpTamselMessage, _value_t(MakeParentServerCopy(message)));
        SetValue(m_dpParentServerMessage, _value_t(MakeParentServerCopy(message)));
    } else {
        PutZemConfigurationRefuse(msg::ReportSourceClassUnknown, kPutZemConfigurationExecute);
    }
}

void CPutZemConfigurationActivity::MergeServiceState(SmartPtr<qe::IServiceProvider> const& provider,
                                                     xml::pnode element, SmartPtr<CZemService> const& agent,
                                                     bool relayed)
{
    // The helpers take a null provider to mean that only the model is updated. Passing null for a
    // relayed agent keeps its sessions out of the trace and its version, product and patches out
    // of this server's stores.
    SmartPtr<qe::IServiceProvider> const own = relayed ? SmartPtr<qe::IServiceProvider>() : provider;
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    // One lock covers the whole merge, so another thread that takes the agent's lock can't see
    // some sections new and others old. There is no rollback: if a section throws, those applied
    // before it stay stored.
    TLock const lock(*agent);
    // State has to come before Version, because GetProductInfo reads the session flag from the
    // state stored in the agent. A section missing from the report leaves the agent's present
    // value alone.
    if (xml::pnode const state = element >> xml::node(L"State"); state.valid()) {
        GetState(state, agent);
        MarkWith(state, agent->GetState());
    }
    // No marker is written for statistics: they carry their own uaMarker, which GetStatistics
    // compares with the stored one.
    if (xml::pnode const statistics = element >> xml::node(L"Statistics"); statistics.valid())
        GetStatistics(statistics, agent);
    if (xml::pnode const sessions = element >> xml::node(L"UserSessions"); sessions.valid()) {
        GetUserSessions(sessions, agent, own);
        MarkWith(sessions, agent->GetUserSessions());
    }
    if (xml::pnode const info = element >> xml::node(L"SecuritySubsystemInfo"); info.valid()) {
        // The real provider is passed even for a relayed agent, since the reader also traces
        // through it. The last argument is what keeps a relayed report away from the client
        // security writer.
        GetSecuritySubsystemInfo(message, info, agent, provider, !relayed);
        MarkWith(info, agent->GetSecuritySubsystemInfo());
    }
    // Version and patches carry no time marker either. Their readers compare the reported values
    // with the stored ones and change the agent only on a difference.
    if (xml::pnode const version = element >> xml::node(L"Version"); version.valid())
        GetProductInfo(version, agent, own);
    if (xml::pnode const patches = element >> xml::node(L"Patches"); patches.valid())
        GetPatchesInfo(patches, agent, own);
    // Policies are taken just from this server's own agents; the references in a relayed object
    // are passed over. The length check avoids opening the policy managers for a report without
    // policies.
    if (!relayed) {
        xml::pnodelist references = element >> xml::nodelist(L"Policies/Reference");
        if (references.length() > 0)
            GetPoliciesList(message, references, agent, provider);
    }
    if (xml::pnode const change = element >> xml::node(L"HWChangeConfiguration"); change.valid()) {
        GetHWConfigurationChange(change, agent);
        MarkWith(change, agent->GetHWConfigurationChange());
    }
    // A null result means there is nothing to set, and the agent keeps the trace settings it has.
    // The reboot flag is read from the same element, with its path starting at the object.
    if (SmartPtr<Tiberan::CTraceSettings> const settings = CActivityHelper::LoadTraceSettings(element))
        agent->SetTraceSettings(settings, ReadFlag(element, L"TraceSettings/@rebootRequired"));
}

void CPutZemConfigurationActivity::ApplySubobjectsState(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<CHalcyra> const& reporter)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));

    // A server's report does not hold the objects in its body. The body has a Reference to an
    // attachment, and the state document is loaded from that attachment's file.
    std::wstring const path = CActivityHelper::GetAttachmentFileName(message, L"/PutZemConfiguration/Reference");
    ko::CoInitializeEx const com;
    xml::pdocument document;
    // A document that loads but has no root element is refused too, before any object is touched.
    if (!document.load_xml(as_string(path, 0)) || !document.get_root().valid())
        PutZemConfigurationRefuse(msg::ReportDocumentNotValid, kPutZemConfigurationExecute);

    // The model is locked for the whole loop, and MergeServiceState takes each agent's lock inside
    // it. Code that needs both must take them in the same order, model first and then agent, or
    // two threads can wait for each other.
    TLock const lock(*rix);
    xml::pnodelist objects = document >> xml::nodelist(L"//ZemConfiguration/ZemObjects/ZemObject");
    for (xml::pnode element = objects.nextnode(); element.valid(); element = objects.nextnode()) {
        // The try is inside the loop and covers the key and the lookup as well as the merge, so an
        // object that can't be identified or found costs just its own entry.
        try {
            Rix::CObjectKey const key = Rix::MakeObjectKey(PutZemConfigurationAttribute(element, L"class"), PutZemConfigurationAttribute(element, L"type"),
                                                           PutZemConfigurationAttribute(element, L"CSID"));
            SmartPtr<Rix::CRixObject> const object = rix->Select(key);
            // The reporting server and what lies below it, nothing else.
            if (!report_scope::SpeaksFor(rix, reporter->GetKey(), object))
                continue;
            // An agent that hangs directly on this server is left alone, since its own reports are
            // fresher than a relayed one. The others are merged as relayed. The markers the merge
            // writes stay in this local document, because the outgoing copies are made from the
            // message.
            if (SmartPtr<CZemService> const agent = smart_cast<CZemService>(object)) {
                // This server keeps its own agents up to date itself.
                if (agent->GetParentKey() != self->GetKey())
                    MergeServiceState(provider, element, agent, true);
            } else if (SmartPtr<CHalcyra> const server = smart_cast<CHalcyra>(object)) {
                ApplyServerState(element, server);
            }
        } catch (EGeneric const&) {
            // One object's failure is its own: the others are still applied.
        }
    }
}

// A setting that is absent from the report leaves the server's value as it is. For the directories
// the reboot flag is an attribute of the directory's own element; for the trace settings it is
// looked up from the object element.
void CPutZemConfigurationActivity::ApplyServerState(xml::pnode element, SmartPtr<CHalcyra> const& server)
{
    if (xml::pnode const directory = element >> xml::node(L"TempDirectory"); directory.valid())
        server->SetTempDirectory(PutZemConfigurationText(directory), ReadFlag(directory, L"@rebootRequired"));
    if (xml::pnode const directory = element >> xml::node(L"ArchivesDirectory"); directory.valid())
        server->SetArchivesDirectory(PutZemConfigurationText(directory), ReadFlag(directory, L"@rebootRequired"));
    if (xml::pnode const directory = element >> xml::node(L"RepositoryDirectory"); directory.valid())
        server->SetRepositoryDirectory(PutZemConfigurationText(directory), ReadFlag(directory, L"@rebootRequired"));
    if (SmartPtr<Tiberan::CTraceSettings> const settings = CActivityHelper::LoadTraceSettings(element))
        server->SetTraceSettings(settings, ReadFlag(element, L"TraceSettings/@rebootRequired"));
}

SmartPtr<velix::messaging::IMessage>
CPutZemConfigurationActivity::CreateServerMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<velix::messaging::IMessage> const& message,
                                                  xml::pdocument& document, SmartPtr<CZemService> const& agent)
{
    // Creating the schema already edits the document, so the body and the list of policy
    // attachments are ready before CreateMessage passes the message through it.
    SmartPtr<CMarkedSchema> const schema(new CMarkedSchema(document, agent));
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
    SmartPtr<velix::messaging::IMessagingFactories> const factories =
        service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
    return factories->CreateMessage(SmartPtr<velix::messaging::IMessage const>(message), *schema);
}

// A marker already there is never overwritten: with 90 passed in, timeMarker="57" stays 57, while
// an element without the attribute gets 90. This lets a relayed section keep the marker of the
// server it came from. The node is passed by value but refers to the document, so the change shows
// there.
void CPutZemConfigurationActivity::SetTimeMarker(xml::pnode element, ULONG marker)
{
    if (!element.exist_attribute(L"timeMarker"))
        element << xml::attribute(L"timeMarker") << std::to_wstring(marker);
}

// Builds a whole new state and hands it over in one call at the end, so the agent is not touched
// while the element is still being read. Optional attributes that are missing leave the new
// value's own defaults, not the agent's former values.
void CPutZemConfigurationActivity::GetState(xml::pnode state, SmartPtr<CZemService> agent)
{
    CZemService::CState value;
    // Readiness not reported is empty, not the model's own default.
    value.m_teReady.clear();
    value.m_sandReady.clear();
    // Only the exact text "on" counts as a session; any other text gives 0. GetProductInfo later
    // reads this number as a flag.
    value.m_session = PutZemConfigurationAttribute(state, L"session") == L"on" ? 1 : 0;
    value.m_lock = state.get_checked_attribute(L"lock").get_value().as_bool();
    // A reason belongs to a lock, so the attribute is read just when the lock is set. The function
    // check works the other way round: its reason is read when the check is false.
    if (value.m_lock)
        value.m_lockReason = state.get_checked_attribute(L"lockReason").get_value().as_ulong();
    value.m_functionCheck = state.get_checked_attribute(L"functionCheck").get_value().as_bool();
    if (!value.m_functionCheck)
        value.m_functionCheckReason = state.get_checked_attribute(L"functionCheckReason").get_value().as_ulong();
    value.m_productEnabled = state.get_checked_attribute(L"vantorel").get_value().as_bool();
    value.m_alarmFilter = state.get_checked_attribute(L"alarmFilter").get_value().as_bool();
    // The readiness and its description are reported as a pair: where teReady is present,
    // teReadyDescription is read as well. The same holds for sandReady below.
    if (state.exist_attribute(L"teReady")) {
        value.m_teReady = PutZemConfigurationAttribute(state, L"teReady");
        value.m_teReadyDescription = PutZemConfigurationAttribute(state, L"teReadyDescription");
    }
    if (state.exist_attribute(L"sandReady")) {
        value.m_sandReady = PutZemConfigurationAttribute(state, L"sandReady");
        value.m_sandReadyDescription = PutZemConfigurationAttribute(state, L"sandReadyDescription");
    }
    if (state.exist_attribute(L"ginaMode"))
        value.m_ginaMode = state.get_checked_attribute(L"ginaMode").get_value().as_int();
    if (state.exist_attribute(L"authenticationMode"))
        value.m_authenticationMode = state.get_checked_attribute(L"authenticationMode").get_value().as_int();
    Marked const marked = MarkerOf(state);
    agent->SetState(value, marked.marker, marked.strategy);
}

void CPutZemConfigurationActivity::GetStatistics(xml::pnode statistics, SmartPtr<CZemService> agent)
{
    // Both attributes are checked first, so an incomplete section is refused before the last
    // activity time is stored.
    if (!statistics.valid() || !statistics.exist_attribute(L"lastActivity") || !statistics.exist_attribute(L"uaMarker"))
        PutZemConfigurationRefuse(msg::StatisticsIncomplete, kGetStatistics);
    SYSTEMTIME const time = qe::Iso8601Time2SystemTime(PutZemConfigurationAttribute(statistics, L"lastActivity"));
    // The activity time is stored on each report, ahead of the marker test, so it moves on even
    // when the counters have not changed.
    agent->SetLastActivity(_time_t::mktime(time, true));

    ULONG const marker = statistics.get_checked_attribute(L"uaMarker").get_value().as_ulong();
    // The counters are replaced only by newer ones. With 12 stored, a report marked 11 or 12 stops
    // here and one marked 13 goes on, so a late or repeated report can't bring old counts back.
    if (marker <= agent->GetUaMarker())
        return;
    // Built from nothing rather than added to the stored counters: a threat level the report
    // doesn't list has no entry afterwards. Each entry pairs the threat level with its count.
    SmartPtr<CZemObject::CUaCounters> const counters(new CZemObject::CUaCounters());
    xml::pnodelist counts = statistics >> xml::nodelist(L"UACounts/Count");
    for (xml::pnode count = counts.nextnode(); count.valid(); count = counts.nextnode())
        counters->m_counts.emplace_back(count.get_checked_attribute(L"threatLevel").get_value().as_ulong(),
                                        count.get_value().as_ulong());
    agent->SetUaMarker(marker);
    agent->SetUaCounters(counters);
}

void CPutZemConfigurationActivity::GetUserSessions(xml::pnode sessions, SmartPtr<CZemService> agent,
                                                   SmartPtr<qe::IServiceProvider> provider)
{
    // The list is made from the whole element and replaces the stored one, so a session that is no
    // longer reported disappears.
    SmartPtr<CUserSessions> const list(new CUserSessions(sessions));
    if (provider)
        CActivityHelper::TraceUserSessions(provider, list);
    Marked const marked = MarkerOf(sessions);
    agent->SetUserSessions(list, marked.marker, marked.strategy);
}

void CPutZemConfigurationActivity::GetHWConfigurationChange(xml::pnode change, SmartPtr<CZemService> agent)
{
    std::wstring const text = PutZemConfigurationAttribute(change, L"value");
    Marked const marked = MarkerOf(change);
    agent->SetHWConfigurationChange(text, marked.marker, marked.strategy);
}

void CPutZemConfigurationActivity::GetProductInfo(xml::pnode version, SmartPtr<CZemService> agent,
                                                  SmartPtr<qe::IServiceProvider> provider)
{
    // All five attributes are checked before anything is read or stored, so a partial version is
    // refused whole. The test of the node itself covers a caller that passes on a section it did
    // not find.
    for (wchar_t const* name : {L"build", L"version", L"versionFlags", L"productFlags", L"productType"})
        if (!version.valid() || !version.exist_attribute(name))
            PutZemConfigurationRefuse(msg::VersionIncomplete, kGetProductInfo);
    auto const number = [&](wchar_t const* name) { return version.get_checked_attribute(name).get_value().as_ulong(); };
    ULONG const build = number(L"build"), word = number(L"version"), versionFlags = number(L"versionFlags"),
                productType = number(L"productType"), productFlags = number(L"productFlags");
    // This is the state as stored now, which is why the merge reads the State section first. An
    // agent with no state yet counts as having no session.
    SmartPtr<CZemService::MarkedState const> const state = agent->GetState();
    bool const on = state && state->m_value.m_session != 0;
    SmartPtr<CZemObject::CProductInfo> const fresh(
        new CZemObject::CProductInfo(build, word, versionFlags, productType, productFlags, on));

    // The word 0x80003 splits into major 8 and minor 3. The store is written for this server's own
    // agents alone, and only when one of these two numbers differs from the model's; a new build
    // of the same version does not reach it.
    if (provider && (agent->GetMajorVersion() != (word >> 16) || agent->GetMinorVersion() != (word & 0xFFFF))) {
        SmartPtr<IYarrickService> const yarrick(CActivityHelper::GetService(provider, typeid(IYarrickService)));
        // The agent's report is no one's change: the server records it as itself.
        platform::ScopedServiceIdentity const identity;
        yarrick->GetStore()->SetServiceVersion(Yarrick2::CServiceId(agent->GetKey().GetInstanceID()), word >> 16,
                                               word & 0xFFFF);
    }

    SmartPtr<CZemObject::CProductInfo> const stored = agent->GetProductInfo();
    // An unchanged product ends here, so the client record is not rewritten and the agent is not
    // flagged as changed by each routine report.
    if (stored && stored->m_build == build && stored->m_version == word && stored->m_versionFlags == versionFlags &&
        stored->m_productType == productType && stored->m_productFlags == productFlags)
        return;
    agent->SetProductInfo(fresh);
    // The order of the values differs from that in the CProductInfo constructor above: here the
    // flags come before the type and the version word is last. They are all plain numbers, so a
    // swap would compile without complaint.
    if (provider)
        Clients(provider)->SetProductInfo(ClientId(agent), {build, productFlags, productType, versionFlags, word});
    agent->SetProductChanged(true);
}

// Works in two modes. A complete report is collected into a new record that replaces the old one,
// and an incremental report is merged into a copy of the stored record. In both, the client writer
// gets just the differences from what was stored, and commits once at the end.
void CPutZemConfigurationActivity::GetSecuritySubsystemInfo(SmartPtr<velix::messaging::IMessage> message,
                                                            xml::pnode info, SmartPtr<CZemService> agent,
                                                            SmartPtr<qe::IServiceProvider> provider, bool useWriter)
{
    // A null writer means the model alone is updated; each write below depends on it.
    SmartPtr<IClientSecurityWriter> const writer =
        useWriter ? Clients(provider)->GetSecurityWriter(ClientId(agent)) : SmartPtr<IClientSecurityWriter>();

    // An incremental report changes a copy that is stored whole at the end,
    // so that a reader holding the stored record never sees it half done.
    SmartPtr<CZemService::MarkedSecuritySubsystemInfo const> const marked = agent->GetSecuritySubsystemInfo();
    // This copy has two roles: in both modes it is what the report is compared with to find
    // changes, and in an incremental report it is also the record being built. An agent with
    // nothing stored starts from an empty one.
    SmartPtr<CSecuritySubsystemInfo> const current(
        marked && marked->m_value ? new CSecuritySubsystemInfo(*marked->m_value) : new CSecuritySubsystemInfo());
    SmartPtr<CSecuritySubsystemInfo> const fresh(new CSecuritySubsystemInfo());
    // A report without an operation attribute counts as complete, as does one with
    // operation="new". Any other value makes it incremental.
    bool const complete = !info.exist_attribute(L"operation") || PutZemConfigurationAttribute(info, L"operation") == L"new";

    xml::pnodelist subsystems = info >> xml::nodelist(L"SecuritySubsystem");
    for (xml::pnode element = subsystems.nextnode(); element.valid(); element = subsystems.nextnode()) {
        SmartPtr<CSecuritySubsystem> const subsystem(
            new CSecuritySubsystem(PutZemConfigurationAttribute(element, L"name"), element.get_xml_text()));
        if (writer) {
            // The lookup has to precede AddSubsystem: in an incremental report the subsystem goes
            // into this same record, and a later lookup would find the new one and see no change.
            SmartPtr<CSecuritySubsystem> const known = current->FindSubsystem(subsystem->GetName());
            if (!known || known->GetXml() != subsystem->GetXml())
                writer->SetSubsystem(subsystem->GetName(), subsystem->GetXml());
        }
        (complete ? fresh : current)->AddSubsystem(subsystem);
    }

    xml::pnodelist components = info >> xml::nodelist(L"Component");
    // Declared outside the block below so that the attached document lives as long as the loop
    // that walks its nodes.
    xml::pdocument external;
    // Components come either inside the section or in an attachment, never both, as there would be
    // no rule for which of the two counts. In the attachment, each child element of the root is
    // taken as a component, whatever its name.
    if (info.exist_attribute(L"externalInfo")) {
        if (components.length() > 0)
            qe::Guard::ThrowInvalidOperationException(as_wstring(kGetSecuritySubsystemInfo),
                                                      LoadResourceString(msg::ComponentsTwice),
                                                      QE_THROW_PLACE(kGetSecuritySubsystemInfo));
        external = CActivityHelper::XmlFromAttach(message, info.get_checked_attribute(L"externalInfo"));
        components = external.get_root() >> xml::nodelist(L"*");
    }

    for (xml::pnode element = components.nextnode(); element.valid(); element = components.nextnode()) {
        SmartPtr<CComponent> const component(
            new CComponent(PutZemConfigurationChild(element, L"Name"), PutZemConfigurationChild(element, L"Version"), PutZemConfigurationChild(element, L"ComponentState")));
        xml::pnode const reboot = element >> xml::node(L"RebootRequired");
        // A missing node means that no reboot is needed; nothing is traced for it, unlike a
        // missing CurrentState.
        component->m_rebootRequired = reboot.valid() && reboot.get_value().as_bool();
        xml::pnode const currentState = element >> xml::node(L"CurrentState");
        if (currentState.valid()) {
            component->m_currentState = PutZemConfigurationText(currentState);
        } else {
            component->m_currentState = L"running";
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CPutZemConfigurationActivity::GetSecuritySubsystemInfo] "
                                        L"Missing \"CurrentState\" node for component %s. Using default value: \"%s\".",
                                        component->m_name.c_str(), L"running");
        }
        // In a complete report each component is new and its Operation node is not read. In an
        // incremental one, "new" replaces the component and any other text merges into it.
        bool const isNew = complete || PutZemConfigurationChild(element, L"Operation") == L"new";
        // Taken before the component is added or merged below, so it is the one to compare with:
        // the former version, state, configurations and states.
        SmartPtr<CComponent> const existing = current->FindComponent(component->m_name);
        if (writer && (!existing || existing->m_version != component->m_version ||
                       existing->m_componentState != component->m_componentState))
            writer->SetComponent(component->m_name, component->m_version, component->m_componentState);

        xml::pnode const data = element.get_checked_node(L"Data");
        xml::pnodelist configurations = data >> xml::nodelist(L"Configurations/Configuration");
        for (xml::pnode c = configurations.nextnode(); c.valid(); c = configurations.nextnode()) {
            SmartPtr<CComponent::CConfiguration> const configuration(new CComponent::CConfiguration());
            configuration->m_name = PutZemConfigurationChild(c, L"Name");
            configuration->m_version = PutZemConfigurationChild(c, L"Version");
            configuration->m_source = PutZemConfigurationChild(c, L"Source");
            // The value is kept as XML, with its own element, while the name, version and source
            // are plain text. The comparison with the stored value below is between two such XML
            // texts.
            configuration->m_value = c.get_checked_node(L"Value").get_xml_text();
            component->m_configurations[configuration->m_name] = configuration;
            if (!writer)
                continue;
            // A configuration whose value is unchanged is not written again. A component not known
            // before has nothing to compare with, so all its configurations are written.
            if (existing) {
                auto const known = existing->m_configurations.find(configuration->m_name);
                if (known != existing->m_configurations.end() && known->second->m_value == configuration->m_value)
                    continue;
            }
            // The component is set again just before its configuration, because the check above
            // may have skipped it: the version and state can be the same while a value differs.
            writer->SetComponent(component->m_name, component->m_version, component->m_componentState);
            writer->SetConfiguration(component->m_name, configuration->m_name, configuration->m_value);
        }
        xml::pnodelist states = data >> xml::nodelist(L"States/State");
        for (xml::pnode s = states.nextnode(); s.valid(); s = states.nextnode()) {
            SmartPtr<CComponent::CState> const state(
                new CComponent::CState({PutZemConfigurationChild(s, L"Name"), s.get_checked_node(L"Value").get_xml_text()}));
            component->m_states[state->m_name] = state;
            if (!writer)
                continue;
            // States follow the same rule as configurations: an equal value is skipped, and the
            // component is set before a changed one is written.
            if (existing) {
                auto const known = existing->m_states.find(state->m_name);
                if (known != existing->m_states.end() && known->second->m_value == state->m_value)
                    continue;
            }
            writer->SetComponent(component->m_name, component->m_version, component->m_componentState);
            writer->SetState(component->m_name, state->m_name, state->m_value);
        }
        // A new component lists all it has, so what is stored but not listed is removed from the
        // client record. With A and B stored and B and C reported, A is removed, C is written, and
        // B is written only if its value changed. A merged component skips this, since it lists
        // just its changes.
        if (isNew && writer && existing) {
            for (auto const& [name, configuration] : existing->m_configurations)
                if (!component->m_configurations.count(name))
                    writer->RemoveConfiguration(existing->m_name, name);
            for (auto const& [name, state] : existing->m_states)
                if (!component->m_states.count(name))
                    writer->RemoveState(existing->m_name, name);
        }
        // A complete report fills the new record. In an incremental one a new component takes its
        // place in the copy, and any other is merged so that the entries it doesn't mention are
        // kept.
        if (complete) {
            fresh->AddComponent(component);
        } else if (isNew) {
            current->AddComponent(component);
        } else {
            // The copy's component is still the stored one: merge into a copy of it.
            if (existing)
                current->AddComponent(SmartPtr<CComponent>(new CComponent(*existing)));
            current->MergeComponent(component);
        }
    }

    if (writer) {
        // Leaving an item out means that it is gone only when the report is complete, so nothing
        // is removed here for an incremental one. Here current still holds just the former record,
        // as the new entries went into fresh.
        if (complete) {
            for (auto const& [name, subsystem] : current->GetSubsystems())
                if (!fresh->FindSubsystem(name))
                    writer->RemoveItem(name);
            for (auto const& [name, component] : current->GetComponents())
                if (!fresh->FindComponent(name))
                    writer->RemoveItem(name);
        }
        // The single commit comes after the whole section has been read, so an exception on the
        // way leaves before the writer is told to commit.
        writer->Commit();
    }
    Marked const m = MarkerOf(info);
    // The record is put into the agent last and in one piece. The caller then reads back its
    // marker and writes it into the section.
    agent->SetSecuritySubsystemInfo(complete ? fresh : current, m.marker, m.strategy);
}

void CPutZemConfigurationActivity::GetPatchesInfo(xml::pnode patches, SmartPtr<CZemService> agent,
                                                  SmartPtr<qe::IServiceProvider> provider)
{
    SmartPtr<CZemObject::CPatchesInfo> const fresh = CActivityHelper::GetPatches(patches);
    SmartPtr<CZemObject::CPatchesInfo> const stored = agent->GetPatchesInfo();
    // With nothing stored, an empty list is no change and a list with entries is; with a list
    // stored, the two are compared. An agent whose patches were all removed thus differs from its
    // stored list and gets the empty one.
    if (stored ? stored->m_patches == fresh->m_patches : fresh->m_patches.empty())
        return;
    agent->SetPatchesInfo(fresh);
    // The client record gets the section's XML as it was reported, not the parsed list that the
    // model holds.
    if (provider)
        Clients(provider)->SetPatches(ClientId(agent), patches.get_xml_text());
    agent->SetProductChanged(true);
}

void CPutZemConfigurationActivity::GetPoliciesList(SmartPtr<velix::messaging::IMessage> message,
                                                   xml::pnodelist references, SmartPtr<CZemService> agent,
                                                   SmartPtr<qe::IServiceProvider> provider)
{
    SmartPtr<IClientPolicyManager> const clientManager =
        provider ? Clients(provider)->GetPolicyManager(ClientId(agent)) : SmartPtr<IClientPolicyManager>();
    SmartPtr<CPolicyManager> const manager = agent->GetPolicyManager();
    {
        // One lock is held over all the references, so another thread that takes the manager's
        // lock finds the report's policies all in place. It is released at the end of this block,
        // before the client manager saves.
        TLock const lock(*manager);
        for (xml::pnode reference = references.nextnode(); reference.valid(); reference = references.nextnode()) {
            // The reference names an attachment of the message, and that file may hold several
            // Policies elements, each of them stored under its own type.
            std::wstring const path = CActivityHelper::GetAttachmentFileName(message, reference);
            xml::pdocument document;
            if (!document.load_xml(as_string(path, 0)))
                PutZemConfigurationRefuse(msg::PolicyDocumentNotValid, kGetPoliciesList);
            xml::pnodelist policies = document >> xml::nodelist(kPolicies);
            for (xml::pnode policy = policies.nextnode(); policy.valid(); policy = policies.nextnode())
                GetPolicies(manager, clientManager, policy);
        }
    }
    // Saved once for the whole report instead of once for each policy, and skipped when nothing
    // changed. A document that can't be loaded throws earlier, so this save is not reached.
    if (clientManager && clientManager->IsChanged())
        clientManager->Save();
}

void CPutZemConfigurationActivity::GetPolicies(SmartPtr<CPolicyManager> manager,
                                               SmartPtr<IClientPolicyManager> clientManager, xml::pnode policies)
{
    std::wstring const type = PutZemConfigurationAttribute(policies, L"type");
    // Read before the attribute is removed below; afterwards the policy would look like one that
    // came without a marker.
    Marked const marked = MarkerOf(policies);
    // The marker is taken out so that the text holds the policy alone. Otherwise the same policy
    // reported with marker 57 and then with 58 would differ as text, and would be stored and sent
    // to the client manager as a change.
    if (policies.exist_attribute(L"timeMarker"))
        policies.remove(policies.get_checked_attribute(L"timeMarker"));
    std::wstring const text = policies.get_xml_text();
    CPolicyManager::Entry stored;
    // The type is the key: a policy of a type already stored replaces the former text. The
    // lookup's result is kept because a type seen for the first time must be stored whatever its
    // text.
    bool const known = manager->GetPolicy(type, stored);
    if (clientManager && stored.first != text)
        clientManager->SetPolicy(type, text);
    // A text the agent already holds keeps its marker: only a change moves it.
    if (!known || stored.first != text)
        manager->SetPolicy(type, text, marked.marker, marked.strategy);
}

} // namespace VelixServer
