// The object XML of management servers and directory containers: the
// server's "ZemObject" element with its own sections, and a domain's or
// organisational unit's "AdObject" element with its policies.

#include <list>
#include <string>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "object_xml_forms.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/ua_filter.h"

namespace VelixServer {

using namespace object_xml;

namespace {

bool ObjectXmlServerHas(EObjectSection sections, EObjectSection bit) { return (sections & bit) != 0; }

void State(xml::pnode& element, CHalcyra const& server)
{
    xml::pnode section = element << xml::element(L"State");
    Attribute(section, L"session", OnOff(server.GetState() != CHalcyra::Off));
    Attribute(section, L"serverHealth", server.IsServerHealthy() ? L"ok" : L"bad");
    Attribute(section, L"serverHealthReason", server.GetServerHealthReason());
    SmartPtr<CHalcyra::DbState const> const db = server.GetDbState();
    CHalcyra::DbState::EHealthCode const code = db->GetHealthCode();
    Attribute(section, L"dbHealth", code == CHalcyra::DbState::Healthy ? L"ok" : L"bad");
    // A code without a name raises the record's out-of-range error.
    if (code != CHalcyra::DbState::Healthy)
        Attribute(section, L"dbHealthCode", db->SerializeHealthCode(code));
    Attribute(section, L"dbHealthReason", db->GetReason());
}

void Properties(xml::pnode& element, CHalcyra const& server, bool answeringServer)
{
    std::wstring const text = server.GetProperties();
    xml::pdocument const document(text.c_str());
    xml::pnode root = document.get_root();
    if (!root.valid())
        qe::Guard::ThrowInvalidOperationException(
            L"pdocument::pdocument", LoadResourceString(msg::ServerPropertiesNotValid), text,
            QE_THROW_PLACE_AT(668, "VelixServer::CActivityHelper::SaveServer"));
    if (answeringServer) {
        SmartPtr<CHalcyra::ByteBox> const certificate = server.GetCertificateCrypt();
        if (certificate && !certificate->Get().empty())
            Child(root, L"CertificateCrypt", qe::base64::Encode(certificate->Get()));
    }
    element.append(root);
}

void Directory(xml::pnode& element, wchar_t const* name, std::wstring const& path, bool rebootRequired)
{
    xml::pnode section = Child(element, name, path);
    Attribute(section, L"rebootRequired", Flag(rebootRequired));
}

} // namespace

void CActivityHelper::SaveServer(SmartPtr<Halcyra::IServerInfoService> const& serverInfo, xml::pnode& parent,
                                 SmartPtr<CHalcyra> const& server, EObjectSection sections, bool answeringServer,
                                 EPolicyDetail detail, std::list<std::wstring> const& policyTypes)
{
    // Header and sections describe one state of the server.
    TLock const lock(*server);
    xml::pnode element = parent << xml::element(L"ZemObject");
    if (ObjectXmlServerHas(sections, ObjectSectionAttributes)) {
        SaveServerHeader(serverInfo, element, server, answeringServer);
    } else {
        Rix::CObjectKey const key = server->GetKey();
        Attribute(element, L"id", key.GetInstanceID());
        Attribute(element, L"class", key.GetObjectType().GetObjectClass().GetClassValue());
        Attribute(element, L"type", key.GetObjectType().GetTypeValue());
    }

    if (ObjectXmlServerHas(sections, ObjectSectionState))
        State(element, *server);
    if (ObjectXmlServerHas(sections, ObjectSectionVersion)) {
        CZemObject::CProductInfo product;
        if (SmartPtr<CZemObject::CProductInfo> const info = server->GetProductInfo())
            product = *info;
        xml::pnode section = element << xml::element(L"Version");
        Attribute(section, L"build", product.m_build);
        Attribute(section, L"version", product.m_version);
    }
    if (ObjectXmlServerHas(sections, ObjectSectionPatches))
        SavePatches(element, server);
    if (ObjectXmlServerHas(sections, ObjectSectionProductVersion))
        SaveProductVersion(element, server);
    if (ObjectXmlServerHas(sections, ObjectSectionProperties))
        Properties(element, *server, answeringServer);
    if (ObjectXmlServerHas(sections, ObjectSectionPolicies))
        SaveZemPolicies(element, server->GetPolicyContainer(), detail, policyTypes);
    if (ObjectXmlServerHas(sections, ObjectSectionArchivesDirectory))
        Directory(element, L"ArchivesDirectory", server->GetArchivesDirectory(),
                  server->IsArchivesDirectoryRebootRequired());
    if (ObjectXmlServerHas(sections, ObjectSectionTempDirectory))
        Directory(element, L"TempDirectory", server->GetTempDirectory(), server->IsTempDirectoryRebootRequired());
    if (ObjectXmlServerHas(sections, ObjectSectionServerSessionSettings)) {
        xml::pnode section = element << xml::element(L"ServerSessionSettings");
        SmartPtr<CUaFilter const> const filter = server->GetUaFilter();
        if (filter)
            filter->WriteXml(section);
        else
            section << xml::element(L"UAFilter");
    }
    if (ObjectXmlServerHas(sections, ObjectSectionTraceSettings))
        SaveTraceSettings(element, server->GetTraceSettings(), server->IsTraceRebootRequired());
}

void CActivityHelper::SaveServerHeader(SmartPtr<Halcyra::IServerInfoService> const& /*serverInfo*/,
                                       xml::pnode& element, SmartPtr<CHalcyra> const& server, bool answeringServer)
{
    Rix::CObjectKey const key = server->GetKey();
    Attribute(element, L"id", key.GetInstanceID());
    Attribute(element, L"class", key.GetObjectType().GetObjectClass().GetClassValue());
    Attribute(element, L"type", key.GetObjectType().GetTypeValue());
    Attribute(element, L"CSID", key.GetInstanceID());
    Attribute(element, L"parentId", ParentId(server->GetParentKey()));
    Attribute(element, L"hostName", server->GetHostName());
    Attribute(element, L"securityDomainId", server->GetSecurityDomainId());
    Attribute(element, L"action", L"Info");
    Attribute(element, L"ADPath", DirectoryText(server->GetADPath()));
    Attribute(element, L"ADContainer", server->GetADContainer());
    Attribute(element, L"LDAPPath", DirectoryText(server->GetLDAPPath()));
    Attribute(element, L"userAccountControl", server->GetUserAccountControl());
    Attribute(element, L"isDC", Flag(server->IsDC()));
    Attribute(element, L"ldsSsl", Flag(server->IsLdsSsl()));
    if (server->IsRing())
        Attribute(element, L"isRing", L"true");
    if (answeringServer) {
        Attribute(element, L"connectionServer", L"true");
        Attribute(element, L"LDAPType", L"LDS");
    }
}

void CActivityHelper::SaveAdObject(xml::pnode& parent, SmartPtr<CAdObject> const& container, EPolicyDetail detail,
                                   std::list<std::wstring> const& policyTypes)
{
    xml::pnode element = parent << xml::element(L"AdObject");
    Rix::CObjectKey const key = container->GetKey();
    Attribute(element, L"id", key.GetInstanceID());
    Attribute(element, L"class", key.GetObjectType().GetObjectClass().GetClassValue());
    Attribute(element, L"type", key.GetObjectType().GetTypeValue());
    Attribute(element, L"name", DirectoryText(container->GetName()));
    Attribute(element, L"parentId", ParentId(container->GetParentKey()));
    Attribute(element, L"ADPath", DirectoryText(container->GetADPath()));

    CAdObject::SecurityDomains const domains = container->GetSecurityDomains();
    if (domains.size() > 1) {
        xml::pnode list = element << xml::element(L"SecurityDomains");
        for (Yarrick2::CContainerId const& id : domains)
            Child(list, L"Id", id.id);
    }
    Attribute(element, L"securityDomainId", domains.empty() ? std::wstring() : domains.front().id);

    if (detail != PolicyDetailOmitted)
        SaveZemPolicies(element, container->GetPolicyContainer(), detail, policyTypes);
}

} // namespace VelixServer
