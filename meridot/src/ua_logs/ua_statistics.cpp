/*
 * Copies the per-level counts of unconfirmed entries that the confirm service holds onto this
 * server's own agents in the object model, and packs the changed agents into a message. One
 * activity puts out the keys of the agents it changed; the other reads such a list, saves those
 * agents to a temporary file and attaches it to a PutZemConfiguration message. Since keys travel
 * and not objects, the second looks each agent up again. An EGeneric in either ends in its
 * Exception property while the activity still closes, so success has to be judged by that
 * property.
 */
#include "meridot/ua_statistics.h"

#include <optional>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/query_document.h"
#include "meridot/message_ids.h"
#include "platform/safe_child_path.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "qe/trace_service.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/ua_confirm_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterUaStatisticsProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

using KeyList = std::list<SmartPtr<SmartPtrObj>>;

// Decides whether an agent needs writing at all. No counters yet and nothing fresh gives true;
// {(2, 5)} stored and nothing fresh gives false, so counts that dropped to none are written too.
bool SameCounts(SmartPtr<CZemObject::CUaCounters> const& current, CZemObject::CUaCounters const& fresh)
{
    // No counters at all reads as none.
    if (!current) {
        return fresh.m_counts.empty();
    }
    return current->m_counts == fresh.m_counts;
}

} // namespace

wchar_t const* const CUpdateUaStatistics::m_name = L"UpdateUaStatistics";

// Set as the last step of a refresh that worked, to an empty list if no agent changed. A failed
// refresh does not write it, which the message activity tells apart by has_value.
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatistics::m_dpServicesList = RegisterUaStatisticsProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatistics::m_dpException = RegisterUaStatisticsProperty(L"Exception");

CUpdateUaStatistics::CUpdateUaStatistics() : Velix::CActivity(71)
{
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpException);
}

CUpdateUaStatistics::~CUpdateUaStatistics() = default;

Velix::CActivity::EStatus CUpdateUaStatistics::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        UpdateUaStatistics(provider, this);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CUpdateUaStatistics::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

void CUpdateUaStatistics::UpdateUaStatistics(SmartPtr<qe::IServiceProvider> const& provider,
                                             CUpdateUaStatistics* activity)
{
    if (activity == nullptr) {
        RefreshAgents(provider, nullptr);
        return;
    }
    ChangedAgents changed;
    RefreshAgents(provider, &changed);
    // The value must hold exactly a KeyList, with pointers to the base object, because the message
    // activity casts it back to that type.
    activity->SetValue(m_dpServicesList, _value_t(KeyList(changed.begin(), changed.end())));
}

// Works in two phases: it gathers agents, marker and counts without locking an agent, then
// compares and writes agent by agent, each under its own lock.
void CUpdateUaStatistics::RefreshAgents(SmartPtr<qe::IServiceProvider> const& provider, ChangedAgents* changed)
{
    SmartPtr<qe::ITraceService> const trace(provider->Get(typeid(qe::ITraceService)));
    qe::CTraceScope const scope(trace, L"[VelixServer::CUpdateUaStatistics::UpdateUaStatistics] ");

    SmartPtr<IUaConfirmService> const confirm(CActivityHelper::GetService(provider, typeid(IUaConfirmService)));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);

    Rix::IRix::CConstPredicateHelper<ObjectFilter> const filter(ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own));
    Rix::ObjectList const agents =
        rix->SelectChild(self->GetKey(), Rix::MakeObjectType(L"Service", L"Vantorel"), &filter);

    // The marker is taken before the counts are read, so stored counts are not older than the
    // marker beside them. The other way round, a run could read early, take marker 6 late, and
    // with its old counts shut out a run that read later but took marker 5.
    ULONG const marker = CActivityHelper::GetUaMarker();
    IUaConfirmService::CAgentsUnconfirmedCounts const all = confirm->GetUnconfirmedCounts();

    for (SmartPtr<Rix::CRixObject> const& object : agents) {
        SmartPtr<CZemService> const agent(object);
        if (!agent) {
            continue;
        }
        Rix::CObjectKey const key = agent->GetKey();
        SmartPtr<CZemObject::CUaCounters> const fresh(new CZemObject::CUaCounters);
        // The confirm service's map is keyed by object class, type and instance id. An agent
        // missing there keeps an empty list, which is how its counts fall back to none.
        auto const found = all.find({key.GetObjectType().GetObjectClass().GetClassValue(),
                                     key.GetObjectType().GetTypeValue(), key.GetInstanceID()});
        if (found != all.end()) {
            for (auto const& [level, count] : found->second) {
                fresh->m_counts.emplace_back(level, count);
            }
        }
        // Held from the test to the last write, so two runs cannot both pass the test on the same
        // state, and marker and counters change together.
        TLock const lock(*agent);
        // A run with marker 7 skips an agent that already bears 7 or more; one at 6 is written if
        // its counts differ. A skipped agent is not reported as changed.
        if (agent->GetUaMarker() >= marker || SameCounts(agent->GetUaCounters(), *fresh)) {
            continue;
        }
        agent->SetUaMarker(marker);
        agent->SetUaCounters(fresh);
        if (changed != nullptr) {
            changed->push_back(Rix::MakePObjectKey(key));
        }
    }
}

// The statistics message ------------------------------------------------

wchar_t const* const CUpdateUaStatisticsMessage::m_name = L"UpdateUaStatisticsMessage";

SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpServicesList = RegisterUaStatisticsProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpTamselClass = RegisterUaStatisticsProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpTamselType = RegisterUaStatisticsProperty(L"TamselType");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpTamselMessage = RegisterUaStatisticsProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpParentServerMessage =
    RegisterUaStatisticsProperty(L"ParentServerMessage");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpException = RegisterUaStatisticsProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CUpdateUaStatisticsMessage::m_dpTempFiles = RegisterUaStatisticsProperty(L"TempFiles");

CUpdateUaStatisticsMessage::CUpdateUaStatisticsMessage() : Velix::CActivity(72)
{
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpTamselClass);
    RegisterProperty(m_dpTamselType);
    RegisterProperty(m_dpTamselMessage);
    RegisterProperty(m_dpParentServerMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
    // Null messages are set up front, so that after a failure a reader finds a null pointer
    // instead of a property without a value.
    SetValue(m_dpTamselMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    SetValue(m_dpParentServerMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
}

CUpdateUaStatisticsMessage::~CUpdateUaStatisticsMessage() = default;

Velix::CActivity::EStatus CUpdateUaStatisticsMessage::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        CUpdateUaStatistics::ChangedAgents agents;
        _value_t const value = GetValue(m_dpServicesList);
        // No list (the refresh failed) reports no agent.
        if (value.has_value()) {
            for (SmartPtr<SmartPtrObj> const& item : static_cast<KeyList>(value)) {
                SmartPtr<Rix::CObjectKey> const key(item);
                if (key)
                    agents.push_back(key);
            }
        }
        // An empty list still yields a message, whose file has a ZemObjects element without
        // children.
        SmartPtr<velix::messaging::IMessage> const message = CreateMessage(provider, agents);
        // Stored before the clone is made: if cloning throws, the full message is still there next
        // to the exception.
        SetValue(m_dpTamselMessage, _value_t(message));
        // The parent learns who sent the statistics from "Source" alone.
        velix::messaging::HeaderFilter headers;
        headers.Add([](SmartPtr<velix::messaging::IMessageHeader> header) { return header->GetName() == L"Source"; });
        velix::messaging::IMessage::AttachmentFilter attachments;
        attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return true; });
        SetValue(m_dpParentServerMessage, _value_t(message->Clone(headers, attachments)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CUpdateUaStatisticsMessage::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

// One new GUID ties the parts together: it is the Reference in the body, the attachment's key and
// the stem of the file name. Body and key have to stay equal for the attachment to be found.
SmartPtr<velix::messaging::IMessage>
CUpdateUaStatisticsMessage::CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                          CUpdateUaStatistics::ChangedAgents const& agents)
{
    // Declared ahead of the XML document, so that COM is given up only after the document has been
    // destroyed.
    ko::CoInitializeEx const com;
    std::wstring const reference = qe::CGuid().toString();
    xml::pdocument body;
    body << xml::element(L"PutZemConfiguration") << xml::element(L"Reference") << reference;

    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    std::optional<std::wstring> const path =
        platform::SafeChildPath(server->GetTempDirectory(), reference + L".vtcfg");
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    CreateAttachmentFile(model->GetRix(), path ? *path : std::wstring(), agents);
    CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, *path);

    SmartPtr<velix::messaging::IMessage> const message =
        CActivityHelper::CreateMessage(provider, L"PutZemConfiguration", body);
    message->GetAttachments().Add(reference,
                                  SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(*path)));
    // The Source endpoint is built from this server's own key. The clone's header filter looks for
    // this very name, so renaming the header here would leave the parent without a sender.
    Rix::CObjectKey const self = CActivityHelper::GetSelfServer(provider)->GetKey();
    SmartPtr<velix::network::CEndpointAddress> const source(new velix::network::CEndpointAddress(
        velix::network::CEndpointComponent(self.GetObjectType().GetObjectClass().GetClassValue(),
                                           self.GetObjectType().GetTypeValue(), L"yyjwv", self.GetInstanceID())));
    message->GetHeaders()->Add(velix::messaging::HeaderKey(L"Source", velix::messaging::EnvelopeNamespace),
                               _value_t(source));
    return message;
}

void CUpdateUaStatisticsMessage::CreateAttachmentFile(SmartPtr<Rix::IRix> const& rix, std::wstring const& path,
                                                      CUpdateUaStatistics::ChangedAgents const& agents)
{
    xml::pnode root;
    xml::pdocument document = NewQueryDocument(L"ZemConfiguration", root);
    xml::pnode objects = root << xml::element(L"ZemObjects");
    {
        // The model stays locked for the whole loop, from each lookup to the saving. The order is
        // model first, then agent; code that takes both locks has to keep it.
        TLock const lock(*rix);
        for (SmartPtr<Rix::CObjectKey> const& key : agents) {
            // An agent removed since the refresh is not found and is simply missing from the file.
            SmartPtr<CZemService> const agent(rix->TrySelect(*key));
            if (!agent)
                continue;
            // Keeps a refresh from replacing the counters between the header and the statistics.
            TLock const agentLock(*agent);
            xml::pnode element = CActivityHelper::SaveHeader(objects, agent);
            CActivityHelper::SaveStatistics(element, agent);
        }
    }
    // Written after both locks are gone, so slow disk work does not hold up the model.
    SaveDocumentFile(document, path, msg::ConfigurationSaveFailed,
                     "VelixServer::CUpdateUaStatisticsMessage::CreateAttachmentFile");
}

} // namespace VelixServer
