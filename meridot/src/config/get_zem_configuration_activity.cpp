// The configuration query and its pre-activity.

#include "meridot/config/get_zem_configuration_activity.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/config/query_document.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

char const kPreExecute[] = "VelixServer::CPreGetZemConfigurationActivity::Execute";
char const kPrePrefix[] = "[VelixServer::CPreGetZemConfigurationActivity::Execute] ";
char const kGetZemConfigurationExecute[] = "VelixServer::CGetZemConfigurationActivity::Execute";
char const kGetZemConfigurationPrefix[] = "[VelixServer::CGetZemConfigurationActivity::Execute] ";

constexpr std::uint32_t kAgentStateSections = 0x5FC;
constexpr std::uint32_t kAgentPropertySections = 0x2002;
constexpr std::uint32_t kServerStateSections = 0x164;
constexpr std::uint32_t kServerPropertySections = 0x7802;

SmartPtr<velix::messaging::IMessage> Message(Velix::CActivity const& activity,
                                             SmartPtr<Velix::CDependencyProperty> const& property)
{
    return value_cast<SmartPtr<velix::messaging::IMessage>>(activity.GetValue(property));
}

std::uint32_t Mask(CGetZemConfigurationActivity::CRequest const& request, std::uint32_t state,
                   std::uint32_t properties)
{
    std::uint32_t mask = ObjectSectionAttributes;
    if (request.state)
        mask |= state;
    if (request.properties)
        mask |= properties;
    if (request.policies)
        mask |= ObjectSectionPolicies;
    return mask;
}

// The objects the request chooses, in the order the document lists them.
Rix::ObjectList SelectObjects(SmartPtr<Rix::IRix> const& rix, CGetZemConfigurationActivity::CRequest const& request)
{
    if (request.hierarchy) {
        if (request.type.empty())
            return {};
        Rix::ObjectList list =
            Select(rix, Rix::CObjectClass(L"Server"), ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own));
        list.splice(list.end(),
                    Select(rix, Rix::CObjectClass(L"Service"), ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own)));
        return list;
    }
    bool const agents = request.type == L"services";
    bool const servers = request.type == L"servers";
    bool const containers = request.type == L"adObjects";
    if (containers) {
        Rix::ObjectList list = Select(rix, Rix::CObjectClass(L"ActiveDirectory"), AdObjectFilter(L""));
        if (!request.ids.empty()) {
            // The store's order, not the request's; an id named twice is listed once.
            std::set<std::wstring> const wanted(request.ids.begin(), request.ids.end());
            list.remove_if([&](SmartPtr<Rix::CRixObject> const& object) {
                return !wanted.count(object->GetKey().GetInstanceID());
            });
        }
        return list;
    }
    if (!agents && !servers)
        return {};
    wchar_t const* const objectClass = agents ? L"Service" : L"Server";
    if (request.ids.empty())
        return Select(rix, Rix::CObjectClass(objectClass), ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own));
    std::list<Rix::CObjectKey> keys;
    for (std::wstring const& id : request.ids)
        keys.push_back(Rix::MakeObjectKey(objectClass, L"Vantorel", id));
    return rix->Select(keys);
}

} // namespace

wchar_t const* const CPreGetZemConfigurationActivity::m_name = L"PreGetZemConfigurationActivity";
wchar_t const* const CGetZemConfigurationActivity::m_name = L"GetZemConfigurationActivity";

// The pre-activity ------------------------------------------------------------

CPreGetZemConfigurationActivity::CPreGetZemConfigurationActivity() : Velix::CActivity(79)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpFormat);
    RegisterProperty(m_dpForceRead);
    SetValue(m_dpForceRead, _value_t(false));
    RegisterProperty(m_dpException);
}

bool CPreGetZemConfigurationActivity::ReadForceRead(std::wstring const& body, std::wstring const& format)
{
    xml::pdocument document;
    if (!document.put_xml_text(body))
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument pDoc( options.c_str() )",
                                                  QE_THROW_PLACE(kPreExecute));
    xml::pnode const flag = document.get_node(_bstr_t(L"/" + format + L"/ForceReadPersistentStorage"));
    return flag.valid() && _value_t(flag.get_text()).as_bool();
}

Velix::CActivity::EStatus CPreGetZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        ko::CoInitializeEx const com;
        bool const force = ReadForceRead(Message(*this, m_dpMessage)->GetBody(),
                                         static_cast<std::wstring>(GetValue(m_dpFormat)));
        SetValue(m_dpForceRead, _value_t(force));
    } catch (EGeneric const& e) {
        HoldQueryFailure(*this, m_dpException, provider, kPrePrefix, e);
    }
    return Closed;
}

// The query ------------------------------------------------------------------

CGetZemConfigurationActivity::CGetZemConfigurationActivity() : CSaveZemConfigurationActivity(81)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpConfigurationFile);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
    RegisterProperty(m_dpSessionActionInfo);
}

CGetZemConfigurationActivity::CRequest CGetZemConfigurationActivity::ReadRequest(std::wstring const& body)
{
    // A body that does not parse selects nothing and ends at the missing Objects.
    xml::pdocument document;
    document.put_xml_text(body);
    xml::pnode const objects = document.get_node(L"//GetZemConfiguration/Selects/Select/Objects");
    xml::pnode const scale = document.get_node(L"/GetZemConfiguration/Scale");
    if (!objects.valid() && scale.valid()) {
        CRequest request;
        request.hierarchy = true;
        request.type = scale.get_text().wstr() == L"self" ? L"hierarchy" : L"";
        auto const flag = [&](wchar_t const* name) {
            xml::pnode const node = document.get_node(_bstr_t(std::wstring(L"/GetZemConfiguration/") + name));
            return node.valid() && _value_t(node.get_text()).as_bool();
        };
        request.state = flag(L"State");
        request.properties = flag(L"Properties");
        request.policies = flag(L"Policies");
        return request;
    }
    if (!objects.valid())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::ConfigurationObjectsMissing),
                                                  QE_THROW_PLACE(kGetZemConfigurationExecute));
    CRequest request;
    request.type = objects.get_checked_attribute(L"type").get_text().wstr();
    xml::pnodelist children = objects >> xml::nodelist(L"Object");
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        request.ids.push_back(child.get_text().wstr());
    // As with Objects, the first Fields of the request counts.
    xml::pnode const fields = document.get_node(L"//GetZemConfiguration/Selects/Select/Fields");
    if (!fields.valid())
        return request;
    request.state = fields.exist_node(L"State");
    request.properties = fields.exist_node(L"Properties");
    xml::pnode const policies = fields.get_node(L"Policies");
    request.policies = policies.valid();
    if (request.policies) {
        xml::pnodelist names = policies >> xml::nodelist(L"*");
        for (xml::pnode name = names.nextnode(); name.valid(); name = names.nextnode())
            request.policyNames.push_back(name.get_name().wstr());
    }
    return request;
}

void CGetZemConfigurationActivity::SavePenlark(SmartPtr<Tiberan::IPenlarkService> const& penlark,
                                               std::vector<std::wstring> const& ids, xml::pnode& parent)
{
    xml::pdocument answer;
    if (!answer.put_xml_text(penlark->GetConfiguration(ids)) || !answer.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"Tiberan::IPenlarkService::GetConfiguration",
                                                  QE_THROW_PLACE("VelixServer::CGetZemConfigurationActivity::SavePenlark"));
    xml::pnode product = parent << xml::element(L"Penlark");
    xml::pnode configuration = product << xml::element(L"Configuration");
    configuration.append(answer.get_root());
}

Velix::CActivity::EStatus CGetZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        ko::CoInitializeEx const com;
        SmartPtr<velix::messaging::IMessage> const message = Message(*this, m_dpMessage);
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        CRequest const request = ReadRequest(message->GetBody());
        Rix::ObjectList const selected = SelectObjects(model->GetRix(), request);
        EPolicyDetail const detail = request.policies ? PolicyDetailFull : PolicyDetailOmitted;

        xml::pnode root;
        xml::pdocument document = NewQueryDocument(L"ZemConfiguration", root);
        root << xml::attribute(L"version") << L"1.0";
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));

        if (request.hierarchy) {
            // The parts the parent's parse takes: the servers' directories
            // and trace settings come with their state whatever the flags say.
            SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
            xml::pnode list = root << xml::element(L"ZemObjects");
            auto const serverMask = static_cast<EObjectSection>(
                Mask(request, kServerStateSections, kServerPropertySections) | ObjectSectionArchivesDirectory |
                ObjectSectionTempDirectory | ObjectSectionTraceSettings);
            auto const agentMask = static_cast<EObjectSection>(
                Mask(request, kAgentStateSections, kAgentPropertySections) | ObjectSectionTraceSettings);
            SessionActionList records;
            for (SmartPtr<Rix::CRixObject> const& object : selected) {
                if (SmartPtr<CHalcyra> const machine = smart_cast<CHalcyra>(object)) {
                    CActivityHelper::SaveServer(server, list, machine, serverMask, machine == self, detail,
                                                request.policyNames);
                    continue;
                }
                SmartPtr<CZemService> const agent(object);
                std::list<CActivityHelper::EXmlParsingError> errors;
                CActivityHelper::SaveService(provider, list, agent, agentMask, errors, request.policyNames);
                AddParsingErrors(records, errors, agent->GetHostName());
            }
            std::list<SmartPtr<SmartPtrObj>> const journal(records.begin(), records.end());
            SetValue(m_dpSessionActionInfo, _value_t(journal));
        } else if (request.type == L"services") {
            xml::pnode list = root << xml::element(L"ZemObjects");
            auto const mask = static_cast<EObjectSection>(Mask(request, kAgentStateSections, kAgentPropertySections));
            bool const firewall =
                request.policies && (request.policyNames.empty() ||
                                     std::find(request.policyNames.begin(), request.policyNames.end(), L"FW") !=
                                         request.policyNames.end());
            if (firewall) {
                std::vector<std::wstring> ids;
                for (SmartPtr<Rix::CRixObject> const& agent : selected)
                    ids.push_back(agent->GetKey().GetInstanceID());
                SavePenlark(SmartPtr<Tiberan::IPenlarkService>(
                                CActivityHelper::GetService(provider, typeid(Tiberan::IPenlarkService))),
                            ids, root);
            }
            SessionActionList records;
            for (SmartPtr<Rix::CRixObject> const& object : selected) {
                SmartPtr<CZemService> const agent(object);
                std::list<CActivityHelper::EXmlParsingError> errors;
                CActivityHelper::SaveService(provider, list, agent, mask, errors, request.policyNames);
                AddParsingErrors(records, errors, agent->GetHostName());
            }
            std::list<SmartPtr<SmartPtrObj>> const journal(records.begin(), records.end());
            SetValue(m_dpSessionActionInfo, _value_t(journal));
        } else if (request.type == L"servers") {
            SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
            xml::pnode list = root << xml::element(L"ZemObjects");
            auto const mask =
                static_cast<EObjectSection>(Mask(request, kServerStateSections, kServerPropertySections));
            for (SmartPtr<Rix::CRixObject> const& object : selected) {
                SmartPtr<CHalcyra> const machine(object);
                CActivityHelper::SaveServer(server, list, machine, mask, machine == self, detail,
                                            request.policyNames);
            }
        } else if (request.type == L"adObjects") {
            SaveAdObjects(selected, root, detail, request.policyNames);
        }

        std::wstring const path = SaveQueryDocument(document, server, message, msg::ConfigurationSaveFailed, kGetZemConfigurationExecute);
        PublishQueryFile(*this, m_dpTempFiles, m_dpConfigurationFile, path);
    } catch (EGeneric const& e) {
        HoldQueryFailure(*this, m_dpException, provider, kGetZemConfigurationPrefix, e);
    }
    return Closed;
}

} // namespace VelixServer
