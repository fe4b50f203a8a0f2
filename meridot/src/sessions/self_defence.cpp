#include "self_defence.h"

#include <cwctype>
#include <optional>

#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/policy_objects.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_policy.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

wchar_t const kIsChanged[] = L"[VelixServer::CCheckPrivilegesActivity::SelfDefenceComparator::IsChanged] ";

// A file that does not load raises the attachment text for the operation.
xml::pdocument LoadAttachment(std::wstring const& path, wchar_t const* operation, char const* function)
{
    xml::pdocument document;
    if (!document.load_xml(as_string(path)) && !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(operation, LoadResourceString(msg::AttachmentNotValid),
                                                  QE_THROW_PLACE(function));
    return document;
}

std::wstring SelfDefenceAttribute(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_attribute(name).get_text().wstr();
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

} // namespace

Rix::CObjectKey MakeAdObjectKey(std::wstring const& className, std::wstring const& id)
{
    return Rix::MakeObjectKey(L"ActiveDirectory", GetAdContainerType(className), Lower(id));
}

CCheckPrivilegesActivity::SelfDefenceComparator::SelfDefenceComparator(
    SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<velix::messaging::IMessage> const& message)
    : qe::CTraceObject(provider, nullptr),
      m_filePath(CActivityHelper::GetAttachmentFileName(message, L"/ApplyZemPolicies/Reference")),
      m_rixService(CActivityHelper::GetService(provider, typeid(IRixService)))
{
}

bool CCheckPrivilegesActivity::SelfDefenceComparator::IsChanged()
{
    xml::pdocument const document = LoadAttachment(
        m_filePath, L"ApplyZemPolicies", "VelixServer::CCheckPrivilegesActivity::SelfDefenceComparator::IsChanged");
    SmartPtr<Rix::IRix> const rix = m_rixService->GetRix();

    // A setting carried by a policy set of another kind would otherwise pass
    // without any comparison.
    xml::pnodelist other = document >> xml::nodelist(
        L"//Policies[not(@type=\"Basic\")]/Policy[@uniqueName=\"SelfProtectMode\" or "
        L"@uniqueName=\"ControlSelfProtectPrivilege\" or @uniqueName=\"SelfProtectEmergency\"]");
    if (other.length() > 0) {
        WriteTrace(qe::ITraceService::Warning,
                   L"%sSelf-protection setting '%s' in policies of type '%s'. Force SelfDefence policy changed",
                   kIsChanged, SelfDefenceAttribute(other.item(0), L"uniqueName").c_str(),
                   other.item(0).get_parent().get_attribute(L"type").valid()
                       ? SelfDefenceAttribute(other.item(0).get_parent(), L"type").c_str()
                       : L"");
        return true;
    }

    xml::pnodelist all = document >> xml::nodelist(L"//Policies[@type=\"Basic\"]");
    for (xml::pnode policies = all.nextnode(); policies.valid(); policies = all.nextnode()) {
        xml::pnode const holder = policies.get_parent();
        std::wstring const kind = holder.get_name().wstr();
        if (kind == L"ZemObject") {
            Rix::CObjectKey const key = Rix::MakeObjectKey(L"Server", L"Vantorel", SelfDefenceAttribute(holder, L"CSID"));
            SmartPtr<CHalcyra> const server(rix->TrySelect(key));
            std::wstring const id = key.GetInstanceID();
            if (!server) {
                WriteTrace(qe::ITraceService::Warning,
                           L"%sServer with SID '%s' not found in hierarchy. Force SelfDefence policy changed",
                           kIsChanged, id.c_str());
                return true;
            }
            WriteTrace(L"%sProcess policy for server '%s'", kIsChanged, id.c_str());
            if (CheckPolicyChanges(policies, server->GetPolicyContainer())) {
                WriteTrace(L"%sSelfDefence policy for server '%s' CHANGED", kIsChanged, id.c_str());
                return true;
            }
            WriteTrace(L"%sSelfDefence policy for server '%s' NOT changed", kIsChanged, id.c_str());
        } else if (kind == L"AdObject") {
            Rix::CObjectKey const key = MakeAdObjectKey(SelfDefenceAttribute(holder, L"type"), SelfDefenceAttribute(holder, L"id"));
            SmartPtr<CAdObject> const container(rix->TrySelect(key));
            std::wstring const id = key.GetInstanceID();
            if (!container) {
                WriteTrace(qe::ITraceService::Warning,
                           L"%sAD Container with ID '%s' not found in hierarchy. Force SelfDefence policy changed",
                           kIsChanged, id.c_str());
                return true;
            }
            WriteTrace(L"%sProcess policy for AD container '%s'", kIsChanged, id.c_str());
            if (CheckPolicyChanges(policies, container->GetPolicyContainer())) {
                WriteTrace(L"%sSelfDefence policy for AD container '%s' CHANGED", kIsChanged, id.c_str());
                return true;
            }
            WriteTrace(L"%sSelfDefence policy for AD container '%s' NOT changed", kIsChanged, id.c_str());
        } else {
            WriteTrace(qe::ITraceService::Warning,
                       L"%sUnknown policy container: '%s'. Force SelfDefence policy changed", kIsChanged, kind.c_str());
            return true;
        }
    }
    return false;
}

bool CCheckPrivilegesActivity::SelfDefenceComparator::CheckPolicyChanges(
    xml::pnode const& policies, SmartPtr<CZemPolicyContainer const> const& container)
{
    ULONG const revision = static_cast<ULONG>(policies.get_checked_attribute(L"revision").get_value().as_int());
    if (Differs(policies, GetCurrentValues(container, revision)))
        return true;
    // The newest stored revision as well: a request naming an older or a new
    // revision cannot drop a setting unnoticed.
    std::optional<ULONG> newest;
    if (container)
        for (auto const& [key, policy] : *container)
            if (key.second.empty() && (!newest || key.first > *newest))
                newest = key.first;
    return newest && *newest != revision && Differs(policies, GetCurrentValues(container, *newest));
}

bool CCheckPrivilegesActivity::SelfDefenceComparator::Differs(xml::pnode const& policies,
                                                             SelfDefenceValues const& stored)
{
    return CheckNodeChanges(policies, stored.m_selfProtectMode, L"SelfProtectMode") ||
           CheckNodeChanges(policies, stored.m_controlSelfProtectPrivilege, L"ControlSelfProtectPrivilege") ||
           CheckNodeChanges(policies, stored.m_selfProtectEmergency, L"SelfProtectEmergency");
}

CCheckPrivilegesActivity::SelfDefenceComparator::SelfDefenceValues
CCheckPrivilegesActivity::SelfDefenceComparator::GetCurrentValues(SmartPtr<CZemPolicyContainer const> const& container,
                                                                  ULONG revision)
{
    SelfDefenceValues values;
    if (!container)
        return values;
    SmartPtr<CZemPolicy> const policy = container->Find(CZemPolicyContainer::Key(revision, L""));
    if (!policy)
        return values;
    PolicyBlock const block(policy->m_content);
    std::wstring* const fields[] = {&values.m_controlSelfProtectPrivilege, &values.m_selfProtectMode,
                                    &values.m_selfProtectEmergency};
    wchar_t const* const names[] = {L"ControlSelfProtectPrivilege", L"SelfProtectMode", L"SelfProtectEmergency"};
    for (int i = 0; i < 3; ++i) {
        auto const found = block.GetPolicy(names[i]);
        if (found.second)
            *fields[i] = found.first->GetValue();
    }
    return values;
}

bool CCheckPrivilegesActivity::SelfDefenceComparator::CheckNodeChanges(xml::pnode const& policies,
                                                                       std::wstring const& stored,
                                                                       std::wstring const& name)
{
    xml::pnodelist nodes = policies >> xml::nodelist((L"Policy[@uniqueName=\"" + name + L"\"]").c_str());
    if (nodes.length() == 0)
        return !stored.empty();
    for (xml::pnode node = nodes.nextnode(); node.valid(); node = nodes.nextnode()) {
        std::wstring const value = SelfDefenceAttribute(node, L"value");
        WriteTrace(L"[VelixServer::CCheckPrivilegesActivity::SelfDefenceComparator::CheckNodeChanges] '%s' value is "
                   L"'%s'",
                   name.c_str(), value.c_str());
        if (value != stored)
            return true;
    }
    return false;
}

CCheckPrivilegesActivity::LocalSelfDefenceComparator::LocalSelfDefenceComparator(
    SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<velix::messaging::IMessage> const& message)
    : qe::CTraceObject(provider, nullptr)
{
    char const function[] = "VelixServer::CCheckPrivilegesActivity::LocalSelfDefenceComparator::"
                            "LocalSelfDefenceComparator";
    xml::pdocument body;
    if (!body.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::MessageBodyNotValid),
                                                  QE_THROW_PLACE(function));
    xml::pnode const reference = body >> xml::node(L"/InvokeCommand/Invoke/Policies/Reference");
    if (reference.valid())
        m_filePath = CActivityHelper::GetAttachmentFileName(message, reference);
}

bool CCheckPrivilegesActivity::LocalSelfDefenceComparator::IsChanged()
{
    if (m_filePath.empty())
        return false;
    xml::pdocument const document = LoadAttachment(
        m_filePath, L"InvokeCommand", "VelixServer::CCheckPrivilegesActivity::LocalSelfDefenceComparator::IsChanged");
    xml::pnode const found = document >> xml::node(
        L"//ZemConfiguration/Policies/Policy[@uniqueName=\"ControlSelfProtectPrivilege\" or "
        L"@uniqueName=\"SelfProtectMode\" or @uniqueName=\"SelfProtectEmergency\"]");
    if (!found.valid())
        return false;
    WriteTrace(L"[VelixServer::CCheckPrivilegesActivity::LocalSelfDefenceComparator::IsChanged] Policy "
               L"'ControlSelfProtectPrivilege' or 'SelfProtectMode' or 'SelfProtectEmergency' have CHANGED");
    return true;
}

} // namespace VelixServer
