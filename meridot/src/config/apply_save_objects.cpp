// The steps of a configuration change that add, change and remove servers
// and agents: each object is changed in the directory store first and in
// the object model second, and announced to (or removed from) the
// integrity list, the firewall product and the client registry. Nothing is
// rolled back: what a failing object already changed stays.

#include <list>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <cwctype>

#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot/config/configuration_helpers.h"
#include "meridot/message_ids.h"
#include "meridot/ring_predicate.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/distinguished_name.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/client_info_service.h"
#include "saffen/rix_service.h"
#include "tiberan/penlark_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kCreated[] = "[VelixServer::CApplyZemConfigurationActivity::SaveCreatedObjects] ";
char const kChanged[] = "[VelixServer::CApplyZemConfigurationActivity::SaveChangedObjects] ";
char const kDeleted[] = "[VelixServer::CApplyZemConfigurationActivity::SaveDeletedObjects] ";
char const kCorrupted[] = "[VelixServer::CApplyZemConfigurationActivity::SaveDeletedCorruptedObjects] ";
wchar_t const kChangedOperation[] = L"VelixServer::CApplyZemConfigurationActivity::SaveChangedObjects";

Rix::CObjectKey ApplySaveObjectsServerKey(std::wstring const& sid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", sid); }
Rix::CObjectKey ServiceKey(std::wstring const& sid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", sid); }
Rix::CObjectKey ParentKeyOf(Yarrick2::CServerId const& parent)
{
    return parent.IsEmpty() ? Rix::g_NullKey : ApplySaveObjectsServerKey(parent.toString());
}

// An optional attribute's text; empty when it is not there.
std::wstring AttributeText(xml::pnode const& node, wchar_t const* name)
{
    xml::pnode const attribute = node.get_attribute(name);
    return attribute.valid() ? attribute.get_text().wstr() : std::wstring();
}
std::wstring CheckedAttribute(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_attribute(name).get_text().wstr();
}
std::wstring ApplySaveObjectsChildText(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_node(name).get_text().wstr();
}
ULONG NumberOf(xml::pnode const& node, wchar_t const* path)
{
    return node.get_checked_node(path).get_value().as_ulong();
}

template <class T>
SmartPtr<T> ApplySaveObjectsService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

SmartPtr<Rix::IRix> ApplySaveObjectsModel(SmartPtr<qe::IServiceProvider> const& provider)
{
    return ApplySaveObjectsService<IRixService>(provider)->GetRix();
}

// One object's work under the request's choice: with ignoreErrors a
// framework failure is traced and the next object follows; otherwise it
// ends the step.
template <class Work>
void PerObject(SmartPtr<qe::IServiceProvider> const& provider, char const* prefix, bool ignoreErrors, Work const& work)
{
    try {
        work();
    } catch (EGeneric const& e) {
        if (!ignoreErrors)
            throw;
        CActivityHelper::WriteTraceEx(provider, prefix, e);
    }
}

// "domain/ou/.../cn" of a directory name, lower-cased; the key that relates
// a record's place in the directory to its container.
std::wstring ContainerPathKey(std::wstring const& path)
{
    std::wstring key = path;
    for (wchar_t& c : key)
        c = static_cast<wchar_t>(std::towlower(c));
    return key;
}

using ContainerMap = std::map<std::wstring, std::wstring>;

ContainerMap ReadContainers(std::shared_ptr<Yarrick2::IYarrick> const& store)
{
    ContainerMap containers;
    for (Yarrick2::CContainerInfo const& container : store->GetContainers()) {
        std::wstring path;
        try {
            path = CZemDistinguishedName(container.dn).GetPath();
        } catch (EGeneric const&) {
            // A container whose name does not read holds no record here.
            continue;
        }
        containers.emplace(ContainerPathKey(path), container.id.id);
    }
    return containers;
}

// The container of the record's directory place; empty when none matches
// or the place does not read.
std::wstring ContainerOf(ContainerMap const& containers, std::wstring const& ldapPath)
{
    std::wstring parent;
    try {
        parent = CZemDistinguishedName(ldapPath).GetParentPath(1);
    } catch (EGeneric const&) {
        return std::wstring();
    }
    auto const found = containers.find(ContainerPathKey(parent));
    return found == containers.end() ? std::wstring() : found->second;
}

// A move is refused while either end is a server known through a gateway.
void CheckNotFederated(SmartPtr<Rix::CRixObject> const& object)
{
    auto const* machine = dynamic_cast<CZemObject const*>(object.get());
    if (machine && !machine->GetGateway().empty())
        qe::Guard::ThrowInvalidOperationException(kChangedOperation, LoadResourceString(msg::FederatedParentRefused),
                                                  QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::"
                                                                 "SaveChangedObjects"));
}

// The reasons of the security domain gone; true when none is left.
bool DropReasonsOf(SmartPtr<CZemObject> const& object, std::wstring const& domainId)
{
    SmartPtr<CZemObject::CReasonCorrupt> const held = object->GetReasonCorrupt();
    SmartPtr<CZemObject::CReasonCorrupt> const reasons(held ? new CZemObject::CReasonCorrupt(*held)
                                                            : new CZemObject::CReasonCorrupt);
    for (auto it = reasons->m_reasons.begin(); it != reasons->m_reasons.end();) {
        if (it->second.m_securityDomainId == domainId)
            it = reasons->m_reasons.erase(it);
        else
            ++it;
    }
    object->SetReasonCorrupt(reasons);
    return reasons->m_reasons.empty();
}

IClientInfoService::CClientId ClientIdOf(Rix::CObjectKey const& key)
{
    return IClientInfoService::CClientId(Rix::GetClassValue(key), Rix::GetTypeValue(key), key.GetInstanceID());
}

} // namespace

void CApplyZemConfigurationActivity::SaveCreatedObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<qe::ITraceService> const& trace,
                                                        std::shared_ptr<Yarrick2::IYarrick> const& store,
                                                        xml::pnodelist const& objects, RingPredicate& ring,
                                                        bool ignoreErrors)
{
    if (objects.length() == 0)
        return;
    m_hierarchyChanged = true;
    ContainerMap const containers = ReadContainers(store);
    SmartPtr<Rix::IRix> const model = ApplySaveObjectsModel(provider);
    SmartPtr<ICheckIntegrityService> const integrity = ApplySaveObjectsService<ICheckIntegrityService>(provider);
    SmartPtr<Tiberan::IPenlarkService> const penlark = ApplySaveObjectsService<Tiberan::IPenlarkService>(provider);

    for (LONG i = 0; i < objects.length(); ++i) {
        xml::pnode const object = objects.item(i);
        PerObject(provider, kCreated, ignoreErrors, [&] {
            std::wstring const objectClass = CheckedAttribute(object, L"class");
            CheckedAttribute(object, L"type");
            std::wstring const sid = CheckedAttribute(object, L"CSID");
            ULONG const major = NumberOf(object, L"ProductVersion/@major");
            ULONG const minor = NumberOf(object, L"ProductVersion/@minor");
            std::wstring const osType = object.get_checked_node(L"ProductVersion/@OStype").get_text().wstr();
            std::wstring const parentId = AttributeText(object, L"parentId");
            trace->WriteTrace(qe::ITraceService::Information,
                              L"[VelixServer::CApplyZemConfigurationActivity::SaveCreatedObjects] Adding an object "
                              L"with type %s, sid %s\n",
                              objectClass.c_str(), sid.c_str());

            if (objectClass == L"Server") {
                Yarrick2::CServerId const id(sid);
                store->CreateServer(id, major, minor);
                Yarrick2::CServerInfo const record = store->GetServer(id);
                SmartPtr<CHalcyra> const server(new CHalcyra(ParentKeyOf(record.parentId), ApplySaveObjectsServerKey(record.id)));
                SmartPtr<Rix::CRixObject> node(server);
                // An object of that key already in the model stays as it
                // is; the settings below then reach only the new one.
                model->TryInsert(node, &ring);
                server->SetMajorVersion(record.majorVersion);
                server->SetMinorVersion(record.minorVersion);
                server->SetHostName(record.hostName);
                server->SetSecurityDomainId(record.securityDomainId);
                server->SetADPath(record.adPath);
                server->SetLDAPPath(record.ldapPath);
                server->SetIsDC((record.userAccountControl & 0x2000) != 0);
                server->SetUserAccountControl(record.userAccountControl);
                server->SetADContainer(ContainerOf(containers, record.ldapPath));
                ParseLdsProperties(server, record.properties, provider);
            } else if (objectClass == L"Service") {
                SmartPtr<CHalcyra> const parent(model->TrySelect(ApplySaveObjectsServerKey(parentId)));
                CActivityHelper::CreateZemService(store, integrity, penlark, sid, parent, major, minor,
                                                  osType == L"Linux");
                Yarrick2::CServiceInfo const record = store->GetService(Yarrick2::CServiceId(sid));
                Rix::CObjectKey const key = ServiceKey(record.id);
                SmartPtr<CZemService> agent(model->TrySelect(key));
                if (!agent) {
                    agent = SmartPtr<CZemService>(new CZemService(ParentKeyOf(record.parentId), key, osType == L"Linux"));
                    SmartPtr<Rix::CRixObject> node(agent);
                    model->Insert(node);
                }
                agent->SetMajorVersion(record.majorVersion);
                agent->SetMinorVersion(record.minorVersion);
                agent->SetHostName(record.hostName);
                agent->SetSecurityDomainId(record.securityDomainId);
                agent->SetADPath(record.adPath);
                agent->SetLDAPPath(record.ldapPath);
                agent->SetUserAccountControl(record.userAccountControl);
                agent->SetIsDC((record.userAccountControl & 0x2000) != 0);
                ParseLdsProperties(agent, record.properties);
                agent->SetADContainer(ContainerOf(containers, record.ldapPath));
            }
        });
    }
    // Moves, versions and properties of the new objects, as for updates.
    SaveChangedObjects(provider, trace, store, objects, ring, ignoreErrors);
}

void CApplyZemConfigurationActivity::SaveChangedObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<qe::ITraceService> const& trace,
                                                        std::shared_ptr<Yarrick2::IYarrick> const& store,
                                                        xml::pnodelist const& objects, RingPredicate& ring,
                                                        bool ignoreErrors)
{
    SmartPtr<Rix::IRix> const model = ApplySaveObjectsModel(provider);
    SmartPtr<Tiberan::IPenlarkService> const penlark = ApplySaveObjectsService<Tiberan::IPenlarkService>(provider);
    SmartPtr<ICheckIntegrityService> const integrity = ApplySaveObjectsService<ICheckIntegrityService>(provider);
    std::wstring const ownDomain = CActivityHelper::GetSelfDomainId(provider);

    for (LONG i = 0; i < objects.length(); ++i) {
        xml::pnode const object = objects.item(i);
        PerObject(provider, kChanged, ignoreErrors, [&] {
            std::wstring const objectClass = AttributeText(object, L"class");
            std::wstring const objectType = AttributeText(object, L"type");
            std::wstring const sid = AttributeText(object, L"CSID");
            bool const hasParent = object.exist_attribute(L"parentId");
            std::wstring const parentId = AttributeText(object, L"parentId");
            trace->WriteTrace(qe::ITraceService::Information,
                              L"[VelixServer::CApplyZemConfigurationActivity::SaveChangedObjects] Changing an object "
                              L"with type %s, sid %s\n",
                              objectClass.c_str(), sid.c_str());

            SmartPtr<CZemObject> const machine(model->Select(Rix::MakeObjectKey(objectClass, objectType, sid)));
            if (!machine)
                qe::Guard::ThrowInvalidOperationException(
                    kChangedOperation, QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::SaveChangedObjects"));
            if (machine->GetSecurityDomainId() != ownDomain)
                qe::Guard::ThrowInvalidOperationException(
                    kChangedOperation, FormatResourceMessage(msg::ObjectOfOtherDomain, sid.c_str()),
                    QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::SaveChangedObjects"));
            xml::pnodelist const properties = object >> xml::nodelist(L"Properties/*");
            Yarrick2::CServerId const newParent(parentId);

            if (objectClass == L"Server") {
                SmartPtr<CHalcyra> const server(machine);
                Yarrick2::CServerId const id(sid);
                bool moves = false;
                if (hasParent)
                    moves = newParent != store->GetServer(id).parentId;
                if (moves) {
                    CheckNotFederated(model->TrySelect(server->GetParentKey()));
                    if (!newParent.IsEmpty()) {
                        SmartPtr<Rix::CRixObject> const target = model->TrySelect(ApplySaveObjectsServerKey(parentId));
                        CheckNotFederated(target);
                        server->SetParentKeyWithCheck(target ? target->GetKey() : ApplySaveObjectsServerKey(parentId), &ring);
                    } else {
                        server->SetParentKeyWithCheck(Rix::g_NullKey, &ring);
                    }
                    store->SetServerParent(id, newParent);
                    m_policyChanges.emplace_back(L"ZEM", sid);
                    m_hierarchyChanged = true;
                }
                Yarrick2::PropertyList const list = ParseServerProperties(properties, provider, server);
                if (!list.empty()) {
                    store->SetServerProperties(id, list);
                    MergeApplyProperties(properties, machine);
                }
            } else if (objectClass == L"Service") {
                SmartPtr<CZemService> const agent(machine);
                Yarrick2::CServiceId const id(sid);
                Yarrick2::CServiceInfo const record = store->GetService(id);
                if (hasParent && newParent != record.parentId) {
                    store->SetServiceServer(id, newParent);
                    SmartPtr<CZemObject> const target(model->TrySelect(ApplySaveObjectsServerKey(parentId)));
                    penlark->MoveComputer(sid, record.parentId.toString(),
                                          target ? target->GetHostName() : std::wstring());
                    agent->SetParentKey(newParent.IsEmpty() ? Rix::g_NullKey : ApplySaveObjectsServerKey(parentId));
                    CloseServiceSessions(provider, model, agent);
                    m_hierarchyChanged = true;
                }
                if (xml::pnode const version = object.get_node(L"ProductVersion"); version.valid()) {
                    ULONG const major = NumberOf(version, L"@major");
                    ULONG const minor = NumberOf(version, L"@minor");
                    if (major != agent->GetMajorVersion() || minor != agent->GetMinorVersion()) {
                        agent->SetMajorVersion(major);
                        agent->SetMinorVersion(minor);
                        integrity->AddComputer(qe::CSid(sid));
                    }
                }
                Yarrick2::PropertyList const list = ParseServiceProperties(properties);
                if (!list.empty()) {
                    store->SetServiceProperties(id, list);
                    MergeApplyProperties(properties, machine);
                }
            }
        });
    }
}

void CApplyZemConfigurationActivity::SaveDeletedObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<qe::ITraceService> const& trace,
                                                        std::shared_ptr<Yarrick2::IYarrick> const& store,
                                                        xml::pnodelist const& objects, RingPredicate& ring,
                                                        bool ignoreErrors)
{
    if (objects.length() > 0)
        m_hierarchyChanged = true;
    SmartPtr<Rix::IRix> const model = ApplySaveObjectsModel(provider);
    SmartPtr<ICheckIntegrityService> const integrity = ApplySaveObjectsService<ICheckIntegrityService>(provider);
    SmartPtr<Tiberan::IPenlarkService> const penlark = ApplySaveObjectsService<Tiberan::IPenlarkService>(provider);
    std::vector<IClientInfoService::CClientId> removed;

    for (LONG i = 0; i < objects.length(); ++i) {
        xml::pnode const object = objects.item(i);
        PerObject(provider, kDeleted, ignoreErrors, [&] {
            std::wstring const objectClass = AttributeText(object, L"class");
            std::wstring const sid = AttributeText(object, L"CSID");
            trace->WriteTrace(qe::ITraceService::Information,
                              L"[VelixServer::CApplyZemConfigurationActivity::SaveDeletedObjects] Deleting an object "
                              L"with type %s, sid %s\n",
                              objectClass.c_str(), sid.c_str());
            if (objectClass == L"Server") {
                store->DeleteServer(Yarrick2::CServerId(sid));
                SmartPtr<CHalcyra> const server(model->Select(ApplySaveObjectsServerKey(sid)));
                CloseServerSessions(provider, model, server);
                // Its children go under the null key.
                model->Delete(SmartPtr<Rix::CRixObject>(server), &ring);
            } else if (objectClass == L"Service") {
                CActivityHelper::DeleteZemService(trace, store, integrity, penlark, sid, false);
                SmartPtr<CZemService> const agent(model->Select(ServiceKey(sid)));
                CloseServiceSessions(provider, model, agent);
                Rix::CObjectKey const key = agent->GetKey();
                model->Delete(SmartPtr<Rix::CRixObject>(agent), nullptr);
                removed.push_back(ClientIdOf(key));
            }
        });
    }
    ApplySaveObjectsService<IClientInfoService>(provider)->RemoveClients(removed);
}

void CApplyZemConfigurationActivity::SaveDeletedCorruptedObjects(SmartPtr<qe::IServiceProvider> const& provider,
                                                                 SmartPtr<qe::ITraceService> const& trace,
                                                                 std::shared_ptr<Yarrick2::IYarrick> const& store,
                                                                 xml::pnodelist const& objects, bool ignoreErrors)
{
    SmartPtr<Rix::IRix> const model = ApplySaveObjectsModel(provider);
    SmartPtr<ICheckIntegrityService> const integrity = ApplySaveObjectsService<ICheckIntegrityService>(provider);
    SmartPtr<Tiberan::IPenlarkService> const penlark = ApplySaveObjectsService<Tiberan::IPenlarkService>(provider);
    SmartPtr<IClientInfoService> const clients = ApplySaveObjectsService<IClientInfoService>(provider);

    for (LONG i = 0; i < objects.length(); ++i) {
        xml::pnode const object = objects.item(i);
        PerObject(provider, kCorrupted, ignoreErrors, [&] {
            std::wstring const id = CheckedAttribute(object, L"id");
            std::wstring const objectClass = ApplySaveObjectsChildText(object, L"Class");
            std::wstring const domainId = ApplySaveObjectsChildText(object, L"SecurityDomainId");
            std::wstring const sid = ApplySaveObjectsChildText(object, L"SID");
            if (domainId != CActivityHelper::GetSelfServer(provider)->GetSecurityDomainId())
                qe::Guard::ThrowInvalidOperationException(
                    FormatResourceMessage(msg::CorruptedObjectOfOtherDomain, objectClass.c_str(), id.c_str(),
                                          sid.c_str(), domainId.c_str()),
                    QE_THROW_PLACE("VelixServer::CApplyZemConfigurationActivity::SaveDeletedCorruptedObjects"));
            trace->WriteTrace(qe::ITraceService::Information,
                              L"[VelixServer::CApplyZemConfigurationActivity::SaveDeletedCorruptedObjects] Deleting "
                              L"an corrupted object with type %s, id %s, securityDomainId %s, sid %s\n",
                              objectClass.c_str(), id.c_str(), domainId.c_str(), sid.c_str());

            if (objectClass == L"Server") {
                store->DeleteServer(Yarrick2::CServerId(sid));
                SmartPtr<CZemObject> const server(model->Select(ApplySaveObjectsServerKey(sid)));
                if (DropReasonsOf(server, domainId))
                    model->Delete(SmartPtr<Rix::CRixObject>(server), nullptr);
            } else if (objectClass == L"Service") {
                SmartPtr<CZemObject> const agent(model->Select(ServiceKey(sid)));
                // Each of the three goes on whatever the one before did.
                auto const guarded = [&](auto const& call) {
                    try {
                        call();
                        return true;
                    } catch (std::exception const& e) {
                        CActivityHelper::WriteTraceEx(provider, kCorrupted, e);
                        return false;
                    }
                };
                guarded([&] { integrity->RemoveComputer(qe::CSid(sid)); });
                guarded([&] { store->DeleteService(Yarrick2::CServiceId(sid)); });
                if (!guarded([&] { penlark->RemoveComputer(sid); })) {
                    if (xml::pnode const name = object.get_node(L"Name"); name.valid()) {
                        guarded([&] { penlark->RemoveComputerByName(name.get_text().wstr()); });
                    } else {
                        trace->WriteTrace(qe::ITraceService::Exception,
                                          L"[VelixServer::CApplyZemConfigurationActivity::"
                                          L"SaveDeletedCorruptedObjects] Deleting an corrupted object with sid %s "
                                          L"from Penlark failed. Name not found.\n",
                                          sid.c_str());
                    }
                }
                Rix::CObjectKey const key = agent->GetKey();
                if (DropReasonsOf(agent, domainId))
                    model->Delete(SmartPtr<Rix::CRixObject>(agent), nullptr);
                clients->RemoveClient(ClientIdOf(key));
            }
        });
    }
}

void CApplyZemConfigurationActivity::MergeApplyProperties(xml::pnodelist const& properties,
                                                          SmartPtr<CZemObject> const& object)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    std::wstring const text = object->GetProperties();
    document.put_xml_text(text);
    xml::pnode root = document.get_root();
    if (!root.valid()) {
        // Nothing stored yet, or nothing that reads: the new properties
        // start a document of their own rather than being lost.
        document = xml::pdocument();
        root = document << xml::element(L"Properties");
    }
    for (LONG i = 0; i < properties.length(); ++i) {
        xml::pnode node = properties.item(i);
        std::wstring const name = node.get_name().wstr();
        // As after a load, the model's copy of the mail settings carries no
        // credentials: only the store keeps them, and the model's properties
        // go out to the consoles.
        if (name == L"UAMailFilter")
            for (wchar_t const* credential : {L"user", L"password", L"ec"})
                if (xml::pnode const attribute = node >> xml::attribute(credential); attribute.valid())
                    node.remove(attribute);
        xml::pnodelist const children = root.children();
        for (LONG j = 0; j < children.length(); ++j) {
            xml::pnode const child = children.item(j);
            if (child.get_type() == xml::NODE_ELEMENT && child.get_name().wstr() == name) {
                root.remove(child);
                break;
            }
        }
        root.append(node);
    }
    object->SetProperties(root.get_xml_text());
}

} // namespace VelixServer
