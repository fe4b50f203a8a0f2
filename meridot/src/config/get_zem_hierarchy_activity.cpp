// The hierarchy query: everything this server knows of its hierarchy in one
// configuration document (gateways, security domains, directory containers,
// servers and agents flat or walked from this server, corrupted objects),
// and the federation query: the part of the model that came through each
// requested gateway, with the console's session subscribed to it.

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "meridot/config/query_document.h"
#include "meridot/config/save_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/federation.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

constexpr EObjectSection kServerSections = EObjectSection(0x365);
constexpr EObjectSection kOwnServerExtra = EObjectSection(ObjectSectionProperties | ObjectSectionTraceSettings);
constexpr EObjectSection kAgentSections = EObjectSection(0x5FF);

_value_t RecordsValue(CSaveZemConfigurationActivity::SessionActionList const& records)
{
    return _value_t(std::list<SmartPtr<SmartPtrObj>>(records.begin(), records.end()));
}

// A flag of the request; the default when it is absent.
bool QueryFlag(xml::pdocument const& request, wchar_t const* path, bool absent)
{
    xml::pnode const flag = request.get_node(_bstr_t(path));
    return flag.valid() ? _value_t(flag.get_text()).as_bool() : absent;
}

void WriteAgent(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& parent, SmartPtr<CZemService> const& agent,
                EObjectSection sections, CSaveZemConfigurationActivity::SessionActionList& records)
{
    std::list<CActivityHelper::EXmlParsingError> errors;
    CActivityHelper::SaveService(provider, parent, agent, sections, errors, {});
    CSaveZemConfigurationActivity::AddParsingErrors(records, errors, agent->GetHostName());
}

} // namespace

// Hierarchy query.

wchar_t const* const CGetZemHierarchyActivity::m_name = L"GetZemHierarchyActivity";

CGetZemHierarchyActivity::CGetZemHierarchyActivity() : CSaveZemConfigurationActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpConfigurationFile);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CGetZemHierarchyActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetZemHierarchyActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CGetZemHierarchyActivity::Execute";
    try {
        ko::CoInitializeEx const com;
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Halcyra::IServerInfoService> const info(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        xml::pdocument request;
        xml::pnode scale;
        if (request.put_xml_text(message->GetBody()))
            scale = request >> xml::node(L"/GetZemHierarchy/Scale");
        if (!scale.valid())
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                      QE_THROW_PLACE(function));
        ReloadFederation(provider, request);
        bool const flat = scale.get_text().wstr() == L"all";
        if (QueryFlag(request, L"/GetZemHierarchy/GatewaysUnsubscribe", true))
            GatewaysUnsubscribe(model, message);
        ULONG const forest = QueryFlag(request, L"/GetZemHierarchy/AcrossFederation", false)
                                 ? ObjectFilter::Federated | ObjectFilter::Own
                                 : ObjectFilter::Own;

        SmartPtr<Rix::IRix> const rix = model->GetRix();
        xml::pnode root;
        xml::pdocument const document = NewQueryDocument(L"ZemConfiguration", root);
        root << xml::attribute(L"version") << L"1.0";
        SaveGateways(provider, rix, root);
        SaveSecurityDomains(provider, root, L"");
        SaveAdObjects(Select(rix, Rix::MakeObjectClass(L"ActiveDirectory"), AdObjectFilter(L"")), root,
                      PolicyDetailReference, {});
        xml::pnode objects = root << xml::element(L"ZemObjects");
        SessionActionList records;
        ObjectFilter const intact(ObjectFilter::Intact, forest);
        if (flat) {
            for (SmartPtr<Rix::CRixObject> const& object : Select(rix, Rix::MakeObjectClass(L"Server"), intact)) {
                SmartPtr<CHalcyra> const server(object);
                bool const itself = server->GetKey() == self->GetKey();
                CActivityHelper::SaveServer(info, objects, server,
                                            itself ? EObjectSection(kServerSections | kOwnServerExtra) : kServerSections,
                                            itself, PolicyDetailReference, {});
            }
            for (SmartPtr<Rix::CRixObject> const& object : Select(rix, Rix::MakeObjectClass(L"Service"), intact))
                WriteAgent(provider, objects, SmartPtr<CZemService>(object), kAgentSections, records);
        } else {
            RecursiveHierarchy(provider, self, kAgentSections, kServerSections, forest, objects, true, records);
        }
        SetValue(m_dpSessionActionInfo, RecordsValue(records));
        SaveCorruptedObjects(provider, rix, root);
        std::wstring const path = SaveQueryDocument(document, info, message, msg::HierarchySaveFailed, function);
        PublishQueryFile(*this, m_dpTempFiles, m_dpConfigurationFile, path);
    } catch (EGeneric const& e) {
        HoldQueryFailure(*this, m_dpException, provider, "[VelixServer::CGetZemHierarchyActivity::Execute] ", e);
    }
    return Closed;
}

void CGetZemHierarchyActivity::RecursiveHierarchy(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<CHalcyra> const& server, EObjectSection agentSections,
                                                  EObjectSection serverSections, ULONG forest, xml::pnode& parent,
                                                  bool top, SessionActionList& records)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    CActivityHelper::SaveServer(info, parent, server,
                                top ? EObjectSection(serverSections | kOwnServerExtra) : serverSections, top,
                                PolicyDetailReference, {});
    if (server->GetState() != CHalcyra::On)
        return;
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    ObjectFilter const filter(ObjectFilter::Intact, forest);
    Rix::IRix::CConstPredicateHelper<ObjectFilter> const predicate(filter);
    for (SmartPtr<Rix::CRixObject> const& object :
         rix->SelectChild(server->GetKey(), Rix::MakeObjectClass(L"Service"), &predicate)) {
        WriteAgent(provider, parent, SmartPtr<CZemService>(object), agentSections, records);
    }
    // Depth first with one parent element: every server of the walk is a sibling.
    for (SmartPtr<Rix::CRixObject> const& object :
         rix->SelectChild(server->GetKey(), Rix::MakeObjectClass(L"Server"), &predicate))
        RecursiveHierarchy(provider, SmartPtr<CHalcyra>(object), agentSections, serverSections, forest, parent, false,
                           records);
}

void CGetZemHierarchyActivity::ReloadFederation(SmartPtr<qe::IServiceProvider> const& provider,
                                                xml::pdocument const& request)
{
    if (!QueryFlag(request, L"/GetZemHierarchy/ForceReadPersistentStorage", false))
        return;
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    CActivityHelper::Federation(model);
    // The next synchronisation reads everything again.
    for (SmartPtr<Rix::CRixObject> const& object : model->GetRix()->Select(Rix::MakeObjectClass(L"GatewayClass"))) {
        SmartPtr<Gateway> const gateway(object);
        gateway->SetObjectsUsn(0);
        gateway->SetGateUsn(0);
    }
}

void CGetZemHierarchyActivity::GatewaysUnsubscribe(SmartPtr<IRixService> const& model,
                                                   SmartPtr<velix::messaging::IMessage> const& message)
{
    std::wstring const sessionId = message->GetHeaders()->GetWellKnownHeaders().GetSessionID();
    SmartPtr<CSession> const session(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    session->ClearGateways();
}

void CGetZemHierarchyActivity::SaveCorruptedObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                    SmartPtr<Rix::IRix> const& model, xml::pnode& parent)
{
    xml::pnode list = parent << xml::element(L"CorruptedZemObjects");
    ObjectFilter const corrupted(ObjectFilter::Corrupted, ObjectFilter::Own);
    for (wchar_t const* const objectClass : {L"Server", L"Service"})
        for (SmartPtr<Rix::CRixObject> const& object : Select(model, Rix::MakeObjectClass(objectClass), corrupted))
            CActivityHelper::SaveCorruptedObject(provider, list, SmartPtr<CZemObject>(object));
}

// Federation query.

wchar_t const* const CGetZemFederationActivity::m_name = L"GetZemFederationActivity";

CGetZemFederationActivity::CGetZemFederationActivity() : CSaveZemConfigurationActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpConfigurationFile);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CGetZemFederationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CGetZemFederationActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CGetZemFederationActivity::Execute";
    try {
        ko::CoInitializeEx const com;
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        SmartPtr<CSession> const session(rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
        xml::pdocument request;
        if (!request.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                      QE_THROW_PLACE(function));
        xml::pnodelist const gateways = request >> xml::nodelist(L"/GetZemFederation/Gateways/Gateway");
        xml::pnode root;
        xml::pdocument const document = NewQueryDocument(L"ZemFederation", root);
        SessionActionList records;
        for (long i = 0; i < gateways.length(); ++i) {
            std::wstring const id = gateways.item(i).get_text().wstr();
            session->AddGateway(id);
            xml::pnode part = root << xml::element(L"Gateway");
            part << xml::attribute(L"id") << id.c_str();
            xml::pnode configuration = AppendZemConfiguration(part);
            xml::pnode objects = configuration << xml::element(L"ZemObjects");
            SmartPtr<Gateway> const gateway(rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id)));
            SaveSecurityDomains(provider, configuration, id);
            xml::pnode containers = configuration << xml::element(L"AdObjects");
            for (SmartPtr<Rix::CRixObject> const& object :
                 Select(rix, Rix::MakeObjectClass(L"ActiveDirectory"), AdObjectFilter(id)))
                CActivityHelper::SaveAdObject(containers, SmartPtr<CAdObject>(object), PolicyDetailOmitted, {});
            Rix::CObjectKey const top = Rix::MakeObjectKey(L"Server", L"Vantorel", gateway->GetServerId());
            for (SmartPtr<Rix::CRixObject> const& object : rix->SelectChild(top, Rix::MakeObjectClass(L"Server"))) {
                SmartPtr<CHalcyra> const server(object);
                if (server->GetGateway() == id)
                    RecursiveHierarchy(provider, server, kAgentSections, kServerSections, objects, records);
            }
        }
        SetValue(m_dpSessionActionInfo, RecordsValue(records));
        SmartPtr<Halcyra::IServerInfoService> const info(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        std::wstring const path = SaveQueryDocument(document, info, message, msg::HierarchySaveFailed, function);
        PublishQueryFile(*this, m_dpTempFiles, m_dpConfigurationFile, path);
    } catch (EGeneric const& e) {
        HoldQueryFailure(*this, m_dpException, provider, "[VelixServer::CGetZemFederationActivity::Execute] ", e);
    }
    return Closed;
}

void CGetZemFederationActivity::RecursiveHierarchy(SmartPtr<qe::IServiceProvider> const& provider,
                                                   SmartPtr<CHalcyra> const& server, EObjectSection agentSections,
                                                   EObjectSection serverSections, xml::pnode& parent,
                                                   SessionActionList& records)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    CActivityHelper::SaveServer(info, parent, server, serverSections, false, PolicyDetailReference, {});
    if (server->GetState() != CHalcyra::On)
        return;
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    ObjectFilter const filter(ObjectFilter::Intact, ObjectFilter::Federated);
    Rix::IRix::CConstPredicateHelper<ObjectFilter> const predicate(filter);
    for (SmartPtr<Rix::CRixObject> const& object :
         rix->SelectChild(server->GetKey(), Rix::MakeObjectClass(L"Service"), &predicate)) {
        WriteAgent(provider, parent, SmartPtr<CZemService>(object), agentSections, records);
    }
    for (SmartPtr<Rix::CRixObject> const& object :
         rix->SelectChild(server->GetKey(), Rix::MakeObjectClass(L"Server"), &predicate))
        RecursiveHierarchy(provider, SmartPtr<CHalcyra>(object), agentSections, serverSections, parent, records);
}

} // namespace VelixServer
