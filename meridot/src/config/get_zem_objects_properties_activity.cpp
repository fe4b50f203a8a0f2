// The objects-properties query.

#include "meridot/config/get_zem_objects_properties_activity.h"

#include <list>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/config/query_document.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kGetZemObjectsPropertiesExecute[] = "VelixServer::CGetZemObjectsPropertiesActivity::Execute";
char const kGetZemObjectsPropertiesPrefix[] = "[VelixServer::CGetZemObjectsPropertiesActivity::Execute] ";

struct SectionName {
    wchar_t const* name;
    std::uint32_t bit;
};

// The criticality level has no element of its own: only "All" asks for it.
SectionName const kSections[] = {
    {L"ZemAttributes", ObjectSectionAttributes},
    {L"Properties", ObjectSectionProperties},
    {L"State", ObjectSectionState},
    {L"Statistics", ObjectSectionStatistics},
    {L"UserSessions", ObjectSectionUserSessions},
    {L"Version", ObjectSectionVersion},
    {L"ProductVersion", ObjectSectionProductVersion},
    {L"SecuritySubsystemInfo", ObjectSectionSecuritySubsystemInfo},
    {L"Patches", ObjectSectionPatches},
    {L"Policies", ObjectSectionPolicies},
    {L"HWChangeConfiguration", ObjectSectionHWChangeConfiguration},
    {L"ArchivesDirectory", ObjectSectionArchivesDirectory},
    {L"TempDirectory", ObjectSectionTempDirectory},
    {L"TraceSettings", ObjectSectionTraceSettings},
    {L"ServerSessionSettings", ObjectSectionServerSessionSettings},
};

constexpr std::uint32_t kAllSections = 0xFFFFFFFF;

void AddTexts(xml::pnode const& select, wchar_t const* path, std::set<std::wstring>& ids)
{
    xml::pnodelist nodes = select >> xml::nodelist(path);
    for (xml::pnode node = nodes.nextnode(); node.valid(); node = nodes.nextnode())
        ids.insert(node.get_text().wstr());
}

void AddAll(SmartPtr<Rix::IRix> const& rix, wchar_t const* objectClass, std::set<std::wstring>& ids)
{
    for (SmartPtr<Rix::CRixObject> const& object : rix->Select(Rix::CObjectClass(objectClass)))
        ids.insert(object->GetKey().GetInstanceID());
}

} // namespace

wchar_t const* const CGetZemObjectsPropertiesActivity::m_name = L"GetZemObjectsPropertiesActivity";

CGetZemObjectsPropertiesActivity::CGetZemObjectsPropertiesActivity() : CSaveZemConfigurationActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpConfigurationFile);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
    RegisterProperty(m_dpSessionActionInfo);
}

CGetZemObjectsPropertiesActivity::Query CGetZemObjectsPropertiesActivity::ReadQuery(std::wstring const& body,
                                                                                    SmartPtr<Rix::IRix> const& rix)
{
    xml::pdocument document;
    if (!document.put_xml_text(body))
        qe::Guard::ThrowInvalidOperationException(
            LoadResourceString(msg::RequestBodyNotValid),
            QE_THROW_PLACE("VelixServer::CGetZemObjectsPropertiesActivity::GetQuery"));
    Query query;
    xml::pnodelist selects = document >> xml::nodelist(L"//GetZemObjectsProperties/Select");
    for (xml::pnode select = selects.nextnode(); select.valid(); select = selects.nextnode()) {
        std::uint32_t mask = 0;
        if (select.exist_node(L"All")) {
            mask = kAllSections;
        } else {
            for (SectionName const& section : kSections)
                if (select.exist_node(section.name))
                    mask |= section.bit;
        }
        auto const key = static_cast<std::int32_t>(mask);
        // A path from "//" matches the whole request, not only this Select:
        // every Select gets every listed object under its own mask.
        AddTexts(select, L"//Objects/Server", query.first[key]);
        AddTexts(select, L"//Objects/Service", query.second[key]);
        if (select.exist_node(L"Objects/All")) {
            AddAll(rix, L"Server", query.first[key]);
            AddAll(rix, L"Service", query.second[key]);
        }
    }
    // A Select that names nothing leaves no entry behind.
    std::erase_if(query.first, [](auto const& entry) { return entry.second.empty(); });
    std::erase_if(query.second, [](auto const& entry) { return entry.second.empty(); });
    return query;
}

CGetZemObjectsPropertiesActivity::Query CGetZemObjectsPropertiesActivity::GetQuery(
    SmartPtr<velix::messaging::IMessage> const& message, SmartPtr<Rix::IRix> const& rix) const
{
    return ReadQuery(message->GetBody(), rix);
}

Velix::CActivity::EStatus CGetZemObjectsPropertiesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        ko::CoInitializeEx const com;
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        Query const query = GetQuery(message, rix);

        xml::pnode root;
        xml::pdocument document = NewQueryDocument(L"ZemConfiguration", root);
        root << xml::attribute(L"version") << L"1.0";
        xml::pnode list = root << xml::element(L"ZemObjects");
        std::list<std::wstring> const allPolicies;
        for (auto const& [mask, ids] : query.first) {
            for (std::wstring const& id : ids) {
                // Select, not TrySelect: an unknown id fails the whole request.
                SmartPtr<CHalcyra> const machine(rix->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", id)));
                CActivityHelper::SaveServer(server, list, machine, static_cast<EObjectSection>(mask),
                                            machine == self, PolicyDetailFull, allPolicies);
            }
        }
        SessionActionList records;
        for (auto const& [mask, ids] : query.second) {
            for (std::wstring const& id : ids) {
                SmartPtr<CZemService> const agent(rix->Select(Rix::MakeObjectKey(L"Service", L"Vantorel", id)));
                std::list<CActivityHelper::EXmlParsingError> errors;
                CActivityHelper::SaveService(provider, list, agent, static_cast<EObjectSection>(mask), errors,
                                             allPolicies);
                AddParsingErrors(records, errors, agent->GetHostName());
            }
        }
        std::list<SmartPtr<SmartPtrObj>> const journal(records.begin(), records.end());
        SetValue(m_dpSessionActionInfo, _value_t(journal));

        std::wstring const path =
            SaveQueryDocument(document, server, message, msg::ObjectsPropertiesSaveFailed, kGetZemObjectsPropertiesExecute);
        PublishQueryFile(*this, m_dpTempFiles, m_dpConfigurationFile, path);
    } catch (EGeneric const& e) {
        HoldQueryFailure(*this, m_dpException, provider, kGetZemObjectsPropertiesPrefix, e);
    }
    return Closed;
}

} // namespace VelixServer
