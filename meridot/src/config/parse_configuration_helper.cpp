// The stored property lists of servers, agents and directory containers as
// model state and "Properties" documents, and the directory containers'
// model objects with their group policies.
//
// Stored values come from the directory: each property is handled on its
// own, and one that does not hold what its name promises is traced and
// skipped without stopping the others. The traces name the object and the
// property, never the stored value.

#include "meridot/config/parse_configuration_helper.h"

#include <exception>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "platform/catch_all.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rixserver/ad_object.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"

namespace VelixServer {

namespace {

char const kParseProperties[] = "[VelixServer::CParseConfigurationHelper::ParseProperties] ";
wchar_t const kPropertyException[] =
    L"[VelixServer::CParseConfigurationHelper::ParseProperties]  Exception for object id = %s, param %s";
wchar_t const kPropertyUnhandled[] =
    L"[VelixServer::CParseConfigurationHelper::ParseProperties]  Unhandled exception for object id = %s, param %s";

// The box a value holds, or null for a value holding a null box. A value
// without data or with anything else raises the bad cast.
template <class T>
SmartPtr<Yarrick2::CObjectContainer<T>> ParseConfigurationBoxOrNull(_value_t const& value)
{
    if (!value.is_object())
        return Yarrick2::Unbox<T>(value);
    return value_cast<SmartPtr<Yarrick2::CObjectContainer<T>>>(value);
}

bool HasBytes(SmartPtr<CParseConfigurationHelper::ByteBox> const& box) { return box && !box->Get().empty(); }

// One property's handling: a failure is traced with the object and the
// property's label, and the walk goes on.
template <class Handle>
void Guarded(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& objectId, wchar_t const* label,
             Handle const& handle)
{
    try {
        handle();
    } catch (std::exception const& exception) {
        CActivityHelper::WriteTrace(provider, kPropertyException, objectId.c_str(), label);
        CActivityHelper::WriteTraceEx(provider, kParseProperties, exception);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, kPropertyUnhandled, objectId.c_str(), label);
    }
}

struct PropertyLabel {
    wchar_t const* name;
    wchar_t const* label;
};

PropertyLabel const kServerLabels[] = {
    {L"ZemObjectCollectSchedule", L"CollectEventLogSchedule"},
    {L"ArchiveSchedule", L"BackupEventLogSchedule"},
    {L"ZemObjectHttpTransportSetting", L"HttpTransportSettings"},
    {L"MailSettings", L"MailSettings"},
    {L"SecurityDescriptor", L"SecurityDescriptor"},
    {L"ServerCertificate", L"Certificate"},
    {L"ZemPolicyList", L"PolicyList"},
    {L"PolicyLink", L"PolicyLink"},
    {L"ServerFlags", L"ServerFlags"},
    {L"ServerUAFilter", L"ServerUAFilter"},
};

PropertyLabel const kAgentLabels[] = {
    {L"ZemObjectCollectSchedule", L"CollectEventLogSchedule"},
    {L"ZemObjectHttpTransportSetting", L"HttpTransportSettings"},
    {L"ServiceVtComputerInfo", L"VtComputerInfo"},
    {L"ServiceVtComputerCriticalityLevel", L"CriticalityLevel"},
    {L"ServiceVtComputerOsType", L"OsType"},
};

template <std::size_t N>
wchar_t const* LabelOf(PropertyLabel const (&labels)[N], std::wstring const& name)
{
    for (PropertyLabel const& entry : labels)
        if (name == entry.name)
            return entry.label;
    return nullptr;
}

// The stored box, or the default profile for a null one.
SmartPtr<CParseConfigurationHelper::TransportBox> TransportOf(_value_t const& value)
{
    SmartPtr<CParseConfigurationHelper::TransportBox> box = ParseConfigurationBoxOrNull<Yarrick2::HttpTransportSettings>(value);
    if (!box)
        box = SmartPtr<CParseConfigurationHelper::TransportBox>(new CParseConfigurationHelper::TransportBox());
    return box;
}

void ParseConfigurationTextChild(xml::pnode& parent, wchar_t const* name, std::wstring const& text)
{
    xml::pnode child = parent << xml::element(name);
    child << text;
}

void NumberChild(xml::pnode& parent, wchar_t const* name, ULONG value)
{
    xml::pnode child = parent << xml::element(name);
    child << value;
}

std::wstring ParseConfigurationBase64(Yarrick2::ByteVector const& bytes) { return as_wstring(qe::base64::Encode(bytes)); }

bool ParseConfigurationHidingNames(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    return server->GetSystemSetting().IsHidingConfigurationNames();
}

// The product info with the stored OS type, unless the agent reported its
// own. The record is shared: a changed one is a new record.
void SetOsType(SmartPtr<CZemService> const& agent, ULONG osType)
{
    TLock const lock(*agent);
    SmartPtr<CZemObject::CProductInfo> const current = agent->GetProductInfo();
    if (current && current->m_reported)
        return;
    SmartPtr<CZemObject::CProductInfo> const changed(current ? new CZemObject::CProductInfo(*current)
                                                             : new CZemObject::CProductInfo());
    changed->m_productType = osType;
    agent->SetProductInfo(changed);
}

} // namespace

CParseConfigurationHelper::CParseConfigurationHelper() = default;
CParseConfigurationHelper::~CParseConfigurationHelper() = default;

std::wstring CParseConfigurationHelper::ParseProperties(SmartPtr<CHalcyra> const& server,
                                                        SmartPtr<qe::IServiceProvider> const& provider,
                                                        Yarrick2::PropertyList const& properties, bool created)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"Properties");
    std::wstring const objectId = server->GetKey().GetInstanceID();
    for (auto const& [name, value] : properties) {
        wchar_t const* const label = LabelOf(kServerLabels, name);
        if (!label)
            continue;
        Guarded(provider, objectId, label, [&, &name = name, &value = value] {
            if (name == L"ZemObjectCollectSchedule") {
                server->SetCollectSchedule(ParseSchedule(static_cast<std::wstring>(value), root));
            } else if (name == L"ArchiveSchedule") {
                server->SetBackupSchedule(ParseSchedule(static_cast<std::wstring>(value), root));
            } else if (name == L"ZemObjectHttpTransportSetting") {
                SmartPtr<TransportBox> const box = TransportOf(value);
                WriteTransportSettings(box, root);
                server->SetHttpTransportSettings(box);
            } else if (name == L"MailSettings") {
                server->SetMailSettings(ParseMailSettings(static_cast<std::wstring>(value), root, server, provider));
            } else if (name == L"SecurityDescriptor") {
                // An empty descriptor still replaces the server's.
                SmartPtr<ByteBox> const box = ParseConfigurationBoxOrNull<Yarrick2::ByteVector>(value);
                WriteSecurityDescriptor(box, root);
                server->SetSecurityDescriptor(box);
            } else if (name == L"ServerCertificate") {
                // An empty certificate is no certificate: the server keeps its own.
                SmartPtr<ByteBox> const box = ParseConfigurationBoxOrNull<Yarrick2::ByteVector>(value);
                if (HasBytes(box)) {
                    ParseConfigurationTextChild(root, L"Certificate", ParseConfigurationBase64(box->Get()));
                    server->SetServerCertificate(box);
                }
            } else if (name == L"ZemPolicyList") {
                if (SmartPtr<Yarrick2::CObjectContainer<Yarrick2::PolicyTemplateList>> const box =
                        ParseConfigurationBoxOrNull<Yarrick2::PolicyTemplateList>(value))
                    SetServerPolicies(server, box->Get(), created);
            } else if (name == L"PolicyLink") {
                SmartPtr<Yarrick2::CObjectContainer<Yarrick2::TextList>> const box =
                    ParseConfigurationBoxOrNull<Yarrick2::TextList>(value);
                // A null list is as bad a value as one of another type.
                if (!box)
                    throw EBadCastException(typeid(void), typeid(Yarrick2::CObjectContainer<Yarrick2::TextList>));
                SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
                SmartPtr<Federation> const federation = CActivityHelper::Federation(model);
                for (std::wstring const& link : box->Get())
                    federation->SetPolicyOwner(link, objectId);
            } else if (name == L"ServerFlags") {
                int const flags = static_cast<int>(value);
                xml::pnode child = root << xml::element(L"ServerFlags");
                child << flags;
            } else if (name == L"ServerUAFilter") {
                server->SetUaFilter(SmartPtr<CUaFilter const>(new CUaFilter(static_cast<std::wstring>(value))));
            }
        });
    }
    return root.get_xml_text();
}

std::wstring CParseConfigurationHelper::ParseProperties(SmartPtr<CZemService> const& agent,
                                                        SmartPtr<qe::IServiceProvider> const& provider,
                                                        Yarrick2::PropertyList const& properties)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"Properties");
    std::wstring const objectId = agent->GetKey().GetInstanceID();
    for (auto const& [name, value] : properties) {
        wchar_t const* const label = LabelOf(kAgentLabels, name);
        if (!label)
            continue;
        Guarded(provider, objectId, label, [&, &name = name, &value = value] {
            if (name == L"ZemObjectCollectSchedule") {
                agent->SetCollectSchedule(ParseSchedule(static_cast<std::wstring>(value), root));
            } else if (name == L"ZemObjectHttpTransportSetting") {
                SmartPtr<TransportBox> const box = TransportOf(value);
                WriteTransportSettings(box, root);
                agent->SetHttpTransportSettings(box);
            } else if (name == L"ServiceVtComputerInfo") {
                SmartPtr<ComputerInfoBox> const box = Yarrick2::Unbox<Yarrick2::VtComputerInfo>(value);
                WriteRegistrationInfo(box, root);
                agent->SetComputerInfo(box);
            } else if (name == L"ServiceVtComputerCriticalityLevel") {
                ULONG const level = static_cast<ULONG>(value);
                agent->SetCriticalityLevel(level);
                NumberChild(root, L"CriticalityLevel", level);
            } else if (name == L"ServiceVtComputerOsType") {
                SetOsType(agent, static_cast<ULONG>(value));
            }
        });
    }
    return root.get_xml_text();
}

SmartPtr<CSchedule> CParseConfigurationHelper::ParseSchedule(std::wstring const& text, xml::pnode& parent)
{
    if (text.empty())
        return SmartPtr<CSchedule>(new CSchedule());
    try {
        xml::pdocument document;
        if (!document.put_xml_text(text))
            return SmartPtr<CSchedule>(new CSchedule());
        xml::pnode const root = document.get_root();
        if (!root.valid())
            return SmartPtr<CSchedule>(new CSchedule());
        SmartPtr<CSchedule> const schedule(new CSchedule(root));
        parent.append(root);
        return schedule;
    } catch (std::exception const&) {
        return SmartPtr<CSchedule>(new CSchedule());
    }
}

void CParseConfigurationHelper::WriteTransportSettings(SmartPtr<TransportBox> const& box, xml::pnode& parent)
{
    Yarrick2::HttpTransportSettings const& s = box->Get();
    xml::pnode element = parent << xml::element(L"TransportSettings");
    NumberChild(element, L"ResolveTimeout", s.ResolveTimeout);
    NumberChild(element, L"SendTimeout", s.SendTimeout);
    NumberChild(element, L"ReceiveTimeout", s.ReceiveTimeout);
    NumberChild(element, L"BufferSize", s.BufferSize);
    NumberChild(element, L"ClientPollingTimeout", s.ClientPollingTimeout);
    NumberChild(element, L"ClientResponseTimeout", s.ClientResponseTimeout);
    NumberChild(element, L"ConnectTimeout", s.ConnectTimeout);
    NumberChild(element, L"TransmitionBlockSize", s.TransmitionBlockSize);
    NumberChild(element, L"TransmitionBlockTimeout", s.TransmitionBlockTimeout);
}

void CParseConfigurationHelper::WriteRegistrationInfo(SmartPtr<ComputerInfoBox> const& box, xml::pnode& parent)
{
    Yarrick2::VtComputerInfo const& info = box->Get();
    xml::pnode element = parent << xml::element(L"RegistrationInfo");
    element << xml::attribute(L"department") << info.department;
    element << xml::attribute(L"system") << info.system;
    element << xml::attribute(L"location") << info.location;
    element << xml::attribute(L"number") << info.number;
    element << xml::attribute(L"type") << info.type;
    element << xml::attribute(L"responsibleEmployee") << info.responsibleEmployee;
    element << xml::attribute(L"networkAddress") << info.networkAddress;
    element << xml::attribute(L"operatingSystem") << info.operatingSystem;
    element << xml::attribute(L"dbms") << info.dbms;
}

void CParseConfigurationHelper::WriteSecurityDescriptor(SmartPtr<ByteBox> const& box, xml::pnode& parent)
{
    if (HasBytes(box))
        ParseConfigurationTextChild(parent, L"SecurityDescriptor", ParseConfigurationBase64(box->Get()));
}

Rix::CObjectKey CParseConfigurationHelper::CreateAdObjectParentKey(SmartPtr<qe::IServiceProvider> const& provider,
                                                                   Yarrick2::CContainerInfo const& container)
{
    if (container.parentId == container.id) {
        std::wstring const name = ParseConfigurationHidingNames(provider) ? std::wstring(L"*****") : container.name;
        CActivityHelper::WriteTrace(
            provider, L"[VelixServer::CParseConfigurationHelper::CreateAdObjectParentKey] Ad container cycling detected: %s, Id: %s",
            name.c_str(), container.id.id.c_str());
        return Rix::g_NullKey;
    }
    if (container.parentId.IsEmpty())
        return Rix::g_NullKey;
    return Rix::MakeObjectKey(L"ActiveDirectory", GetAdContainerType(AdContainerTypeText(container.parentId.kind)),
                              strlower(container.parentId.id));
}

SmartPtr<CAdObject> CParseConfigurationHelper::CreateAdObject(SmartPtr<qe::IServiceProvider> const& provider,
                                                              Yarrick2::CContainerInfo const& container)
{
    Rix::CObjectKey const parent = CreateAdObjectParentKey(provider, container);
    switch (container.id.kind) {
    case 1: return SmartPtr<CAdObject>(new CAdDomain(parent, container.id.id));
    case 2: return SmartPtr<CAdObject>(new CAdOrganizationUnit(parent, container.id.id));
    default:
        qe::Guard::ThrowArgumentException(L"ContainerType", LoadResourceString(msg::ContainerKindUnknown),
                                          QE_THROW_PLACE("VelixServer::CParseConfigurationHelper::CreateAdObject"));
    }
}

void CParseConfigurationHelper::SetServerPolicies(SmartPtr<CHalcyra> const& server,
                                                  Yarrick2::PolicyTemplateList const& templates, bool created)
{
    bool const differs = !ComparePolicies(server->GetPolicyContainer(), templates).empty();
    if (!created && !differs)
        return;
    server->SetPolicyContainer(SmartPtr<CZemPolicyContainer>(new CZemPolicyContainer(templates)));
    if (!created)
        m_changedPolicyOwners.emplace_back(L"ZEM", server->GetKey().GetInstanceID());
}

void CParseConfigurationHelper::SetContainerPolicies(SmartPtr<CAdObject> const& container,
                                                     Yarrick2::PolicyTemplateList const& templates, bool created)
{
    bool const differs = !ComparePolicies(container->GetPolicyContainer(), templates).empty();
    if (!created && !differs)
        return;
    container->SetPolicyContainer(SmartPtr<CZemPolicyContainer>(new CZemPolicyContainer(templates)));
    if (!created) {
        Rix::CObjectKey const key = container->GetKey();
        m_changedPolicyOwners.emplace_back(key.GetObjectType().GetTypeValue(), key.GetInstanceID());
    }
}

CParseConfigurationHelper::PolicyIdentities CParseConfigurationHelper::ComparePolicies(
    SmartPtr<CZemPolicyContainer const> const& current, Yarrick2::PolicyTemplateList const& templates)
{
    std::set<PolicyIdentity> model;
    std::set<std::wstring> modelGuids;
    if (current) {
        for (auto const& [key, policy] : *current) {
            model.emplace(key.first, key.second, policy->m_guid, policy->m_version, policy->m_changed);
            modelGuids.insert(policy->m_guid);
        }
    }
    std::set<PolicyIdentity> store;
    std::set<std::wstring> storeGuids;
    for (Yarrick2::PolicyTemplate const& t : templates) {
        store.emplace(t.revision, t.type, t.guid, t.version, false);
        storeGuids.insert(t.guid);
    }

    PolicyIdentities differences;
    for (PolicyIdentity const& identity : model)
        if (!store.count(identity))
            differences.push_back(identity);
    for (PolicyIdentity const& identity : store)
        if (!model.count(identity))
            differences.push_back(identity);

    // Only a policy that came or went counts as a change of the policy set;
    // a new version of one does not.
    if (!m_policiesChanged) {
        for (std::wstring const& guid : modelGuids)
            if (!storeGuids.count(guid))
                m_policiesChanged = true;
        for (std::wstring const& guid : storeGuids)
            if (!modelGuids.count(guid))
                m_policiesChanged = true;
    }
    return differences;
}

std::wstring CParseConfigurationHelper::AdContainerTypeText(ULONG kind)
{
    switch (kind) {
    case 1: return L"DC";
    case 2: return L"OU";
    default: return L"UNKNOWN";
    }
}

} // namespace VelixServer
