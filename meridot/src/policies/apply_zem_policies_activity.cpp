// A console's group policies: the attached configuration document's policy
// blocks go into the directory store (each server and container in document
// order), then, with the guids and versions the store gave them, into the
// object model, as the console's user. The store and the model are not one
// transaction: a failure between them leaves the store written, and the
// model takes it up at its next load from the store.

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "meridot/zem_policies_activities.h"
#include "platform/catch_all.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_policy.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kApplyExecute[] = "VelixServer::CApplyZemPoliciesActivity::Execute";
char const kApplyTracePrefix[] = "[VelixServer::CApplyZemPoliciesActivity::Execute] ";
char const kApplyErrorExecute[] = "VelixServer::CApplyZemPoliciesErrorActivity::Execute";
wchar_t const kServerContainer[] = L"ZEM";

SmartPtr<Velix::CDependencyProperty> ApplyPoliciesProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> ApplyPoliciesService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

// The store and the model hold the new blocks at once, and the model is not
// reloaded for them, so no configuration load reports the change: the
// agents below the changed containers are told through the policy notice,
// as for a configuration applied. A runtime without the notice service
// (a test host) announces nothing.
void ApplyPoliciesNotice(SmartPtr<qe::IServiceProvider> const& provider, PolicyContainerList const& containers)
{
    SmartPtr<Halcyra::IZemPolicyNotifyService> const notices(
        provider->Get(typeid(Halcyra::IZemPolicyNotifyService)));
    if (!notices)
        return;
    std::vector<std::pair<std::wstring, std::wstring>> owners;
    for (PolicyContainer const& container : containers)
        owners.emplace_back(container.type, container.id);
    notices->NotifyPolicyChanged(owners);
}

// Applied or refused: events 502 and 503, templates 872 and 873.
SmartPtr<CSessionActionWriter> ApplyPoliciesWriter()
{
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(502, 503, 872, 873));
}

// The console user's token that the receiving transport attached; the
// caller's own headers never carry it.
HANDLE ApplyPoliciesUserToken(SmartPtr<velix::messaging::IMessage> const& message)
{
    using velix::messaging::HeaderKey;
    SmartPtr<velix::messaging::IMessageHeader> const header =
        message->GetHeaders()->FindHeader(HeaderKey(L"vq:UserToken", velix::messaging::EnvelopeNamespace));
    if (!header)
        qe::Guard::ThrowNullPointerException(L"spUserTokenHeader", QE_THROW_PLACE(kApplyExecute));
    _value_t const value = header->GetValue();
    auto const* token = value.has_value() && value.is_object()
                            ? dynamic_cast<qe::CHandleSmartPtr const*>(ko::detail::value_const_object(value).get())
                            : nullptr;
    if (!token || !token->GetHandle() || token->GetHandle() == INVALID_HANDLE_VALUE)
        qe::Guard::ThrowNullPointerException(L"spUserToken", QE_THROW_PLACE(kApplyExecute));
    return token->GetHandle();
}

// The attached configuration document; resource names the refusal.
xml::pdocument ApplyPoliciesLoadPoliciesAttachment(SmartPtr<velix::messaging::IMessage> const& message, unsigned resource,
                                      char const* where)
{
    std::string const path = as_string(CActivityHelper::GetAttachmentFileName(message, L"/ApplyZemPolicies/Reference"));
    xml::pdocument document;
    if (!document.load_xml(path) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"ApplyZemPolicies", LoadResourceString(resource),
                                                  QE_THROW_PLACE(where));
    return document;
}

// A policy block's key as the model's containers know it.
CZemPolicyContainer::Key ApplyPoliciesModelKey(CPolicyCategory const& category)
{
    return CZemPolicyContainer::Key(static_cast<ULONG>(category.revision), category.type);
}

Rix::CObjectKey ApplyPoliciesContainerKey(PolicyContainer const& container)
{
    return container.type == kServerContainer ? Rix::MakeObjectKey(L"Server", L"Vantorel", container.id)
                                              : MakeAdObjectKey(container.type, container.id);
}

// Which containers a store failure left written, for whoever has to mend it.
std::wstring ApplyPoliciesContainerNames(PolicyContainerList const& containers, std::size_t count)
{
    std::wstring names;
    for (std::size_t k = 0; k < count && k < containers.size(); ++k) {
        if (!names.empty())
            names += L", ";
        names += containers[k].type + L" " + containers[k].id;
    }
    return names.empty() ? std::wstring(L"0") : names;
}

template <class T>
SmartPtr<T> ApplyPoliciesObjectOf(_value_t const& value)
{
    try {
        return value.has_value() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
    } VELIX_CATCH_ALL {
        return {};
    }
}

} // namespace

wchar_t const* const CApplyZemPoliciesActivity::m_name = L"ApplyZemPoliciesActivity";
wchar_t const* const CApplyZemPoliciesErrorActivity::m_name = L"ApplyZemPoliciesErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesActivity::m_dpSessionId = ApplyPoliciesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesActivity::m_dpInMessage = ApplyPoliciesProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesActivity::m_dpOutMessage = ApplyPoliciesProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesActivity::m_dpLocalChanged =
    ApplyPoliciesProperty(L"LocalChanged");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesActivity::m_dpSessionActionInfo =
    ApplyPoliciesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesActivity::m_dpException = ApplyPoliciesProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesErrorActivity::m_dpSessionId =
    ApplyPoliciesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesErrorActivity::m_dpException =
    ApplyPoliciesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesErrorActivity::m_dpInMessage =
    ApplyPoliciesProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemPoliciesErrorActivity::m_dpSessionActionInfo =
    ApplyPoliciesProperty(L"SessionActionInfo");

CApplyZemPoliciesActivity::CApplyZemPoliciesActivity() : Velix::CActivity(101)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpLocalChanged);
    SetValue(m_dpLocalChanged, _value_t(true));
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CApplyZemPoliciesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    ko::CoInitializeEx const com;
    SmartPtr<CSessionActionWriter> const writer = ApplyPoliciesWriter();
    try {
        SmartPtr<IRixService> const model = ApplyPoliciesService<IRixService>(provider);
        SmartPtr<Halcyra::IServerInfoService> const server = ApplyPoliciesService<Halcyra::IServerInfoService>(provider);
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));

        std::wstring userName;
        std::wstring userSid;
        GetSessionUserInfo(message, ApplyPoliciesService<IRixService>(provider), userName, userSid);
        writer->AddParameter(userName);
        writer->AddParameter(userSid);
        writer->AddParameter(GetSenderName(message));
        writer->AddParameter(GetSenderInstanceId(message));

        xml::pdocument const document = ApplyPoliciesLoadPoliciesAttachment(message, msg::AttachmentNotValid, kApplyExecute);
        Halcyra::setting::CSystemSetting const& settings = server->GetSystemSetting();
        // The blocks name the console's containers and policies: hidden
        // with the other configuration names when the server hides them.
        if (settings.IsHidingConfigurationNames())
            CActivityHelper::WriteTrace(provider, L"ApplyZemPolicies: %s", L"*****");
        else
            CActivityHelper::WriteTrace(provider, L"ApplyZemPolicies: %s", document.get_xml_text().c_str());

        std::shared_ptr<void> impersonation;
        // Debug mode takes no console token: the change is written as the
        // server's own account.
        std::optional<platform::ScopedServiceIdentity> debugIdentity;
        if (!settings.IsDebugMode()) {
            HANDLE const token = ApplyPoliciesUserToken(message);
            CActivityHelper::TraceUserTokenInformation(provider, token);
            impersonation = CActivityHelper::ImpersonateThread(token);
        } else {
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CApplyZemPoliciesActivity::Execute] Debug mode: "
                                                  L"applied as the server's own account, without the caller's token");
            debugIdentity.emplace();
        }

        std::shared_ptr<Yarrick2::IYarrick> const store = ApplyPoliciesService<IYarrickService>(provider)->GetStore();

        PolicyContainerList containers(document.get_root());
        if (containers.empty())
            qe::Guard::ThrowInvalidOperationException(L"ApplyZemPolicies",
                                                      LoadResourceString(msg::PoliciesContainerMissing),
                                                      QE_THROW_PLACE(kApplyExecute));
        // Also the check that every container is in the model, before
        // anything is stored.
        writer->AddParameter(FormPolicyInfo(provider, model, containers));

        {
            // The server host does not reload the model from the store
            // while the count is raised.
            server->BeginConfigurationLoad();
            struct Leave {
                Halcyra::IServerInfoService& server;
                ~Leave() { server.EndConfigurationLoad(); }
            } const leave{*server};
            UpdateStorage(provider, store, containers);
            try {
                UpdateRix(provider, model->GetRix(), containers);
            } catch (...) {
                CActivityHelper::WriteTrace(
                    provider,
                    L"[VelixServer::CApplyZemPoliciesActivity::UpdateRix] The store holds the policies of %s; the "
                    L"object model takes them up at its next load from the store",
                    ApplyPoliciesContainerNames(containers, containers.size()).c_str());
                throw;
            }
        }
        ApplyPoliciesNotice(provider, containers);
        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"ApplyZemPolicies.Response")));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyTracePrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        writer->SetError(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyTracePrefix, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::RequestHandlingFailed)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
        writer->SetError(failure);
    }
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

std::wstring CApplyZemPoliciesActivity::FormPolicyInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                                       SmartPtr<IRixService> const& model,
                                                       PolicyContainerList const& containers)
{
    std::wstring text;
    if (containers.empty())
        return text;
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    for (PolicyContainer const& container : containers) {
        SmartPtr<Rix::CRixObject> const object = rix->Select(ApplyPoliciesContainerKey(container));
        std::wstring const name = container.type == kServerContainer ? SmartPtr<CHalcyra>(object)->GetHostName()
                                                                     : SmartPtr<CAdObject>(object)->GetName();
        text += L" " + name + L": " + FormBlocksInfo(provider, container.blocks) + L";\n\n";
    }
    return text;
}

std::wstring CApplyZemPoliciesActivity::FormBlocksInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                                       std::map<CPolicyCategory, PolicyObject> const& blocks)
{
    std::set<std::wstring> names;
    for (auto const& [key, block] : blocks) {
        if (!key.type.empty()) {
            names.insert(GetPolicyTypeDisplayName(key.type));
            continue;
        }
        AddPolicyDisplayName(provider, block.basicXml, names);
        AddPolicyDisplayName(provider, block.dacsXml, names);
    }
    std::wstring text;
    for (std::wstring const& name : names) {
        if (!text.empty())
            text += L", ";
        text += name;
    }
    return text.empty() ? std::wstring(L"0") : text;
}

void CApplyZemPoliciesActivity::AddPolicyDisplayName(SmartPtr<qe::IServiceProvider> const&, std::wstring const& text,
                                                     std::set<std::wstring>& names)
{
    if (text.empty())
        return;
    xml::pdocument document;
    if (!document.put_xml_text(text) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(L"CheckPolicies", LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE("VelixServer::CApplyZemPoliciesActivity::AddPolicyDisplayName"));
    xml::pnode const root = document.get_root();
    xml::pnodelist unique = root >> xml::nodelist(L"//Policies/Policy/@uniqueName");
    if (unique.length() == 0)
        return;
    xml::pnodelist types = root >> xml::nodelist(L"//Policies/@type");
    if (types.length() == 0)
        return;
    std::wstring const type = types.item(0).get_text().wstr();
    if (type != L"Basic") {
        names.insert(GetPolicyTypeDisplayName(type));
        return;
    }
    // One table for the process, built on first use.
    static CPolicyNameTable table;
    for (xml::pnode name = unique.nextnode(); name.valid(); name = unique.nextnode())
        names.insert(table.GetDisplayName(name.get_text().wstr()));
}

void CApplyZemPoliciesActivity::UpdateStorage(SmartPtr<qe::IServiceProvider> const& provider,
                                              std::shared_ptr<Yarrick2::IYarrick> const& store,
                                              PolicyContainerList& containers)
{
    std::size_t stored = 0;
    try {
        for (PolicyContainer& container : containers) {
            Yarrick2::PolicyTemplateList templates;
            for (auto const& [key, block] : container.blocks)
                templates.push_back({block.guid, block.guid, 0, static_cast<std::uint32_t>(key.revision), key.type,
                                     block.basicXml, block.dacsXml});
            if (container.type == kServerContainer) {
                Yarrick2::CServerId const id(container.id);
                store->SetServerProperty(id, {{L"ServerPolicyList", Yarrick2::Box(templates)}});
                Yarrick2::CServerInfo const record = store->GetServer(id);
                for (auto const& [name, value] : record.properties) {
                    if (name != L"ZemPolicyList")
                        continue;
                    UpdatePolicyRecord(container, Yarrick2::Unbox<Yarrick2::PolicyTemplateList>(value)->Get());
                    break;
                }
            } else {
                Yarrick2::CContainerId const id{container.id, 0};
                store->SetContainerPolicies(id, templates);
                UpdatePolicyRecord(container, store->GetContainer(id).policies);
            }
            ++stored;
        }
    } catch (...) {
        // Nothing rolls back: whoever mends it needs to know what went in.
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CApplyZemPoliciesActivity::UpdateStorage] Stored before the "
                                    L"failure: %s",
                                    ApplyPoliciesContainerNames(containers, stored).c_str());
        throw;
    }
}

void CApplyZemPoliciesActivity::UpdatePolicyRecord(PolicyContainer& container,
                                                   Yarrick2::PolicyTemplateList const& templates)
{
    for (Yarrick2::PolicyTemplate const& stored : templates) {
        auto const found = container.blocks.find(CPolicyCategory{static_cast<std::int32_t>(stored.revision), stored.type});
        if (found == container.blocks.end())
            continue;
        found->second.guid = stored.guid;
        found->second.version = stored.version;
    }
}

void CApplyZemPoliciesActivity::UpdateRix(SmartPtr<qe::IServiceProvider> const&, SmartPtr<Rix::IRix> const& rix,
                                          PolicyContainerList const& containers)
{
    // Readers of the policies take the same lock: they see the old or the
    // new containers of this request, never a mix.
    TLock const lock(*rix);
    for (PolicyContainer const& container : containers) {
        SmartPtr<CZemPolicyContainer> const next(new CZemPolicyContainer());
        for (auto const& [key, block] : container.blocks) {
            SmartPtr<CZemPolicy> const policy(new CZemPolicy());
            policy->m_guid = block.guid;
            policy->m_version = block.version;
            policy->m_revision = static_cast<ULONG>(key.revision);
            policy->m_type = key.type;
            policy->m_content = block.basicXml;
            policy->m_extendedContent = block.dacsXml;
            next->Insert(ApplyPoliciesModelKey(key), policy, false);
        }
        SmartPtr<Rix::CRixObject> const object = rix->Select(ApplyPoliciesContainerKey(container));
        if (container.type == kServerContainer) {
            SmartPtr<CHalcyra> const server(object);
            MergeZemPolicy(next, server->GetPolicyContainer());
            server->SetPolicyContainer(next);
        } else {
            SmartPtr<CAdObject> const directory(object);
            MergeZemPolicy(next, directory->GetPolicyContainer());
            directory->SetPolicyContainer(next);
        }
    }
}

void CApplyZemPoliciesActivity::MergeZemPolicy(SmartPtr<CZemPolicyContainer> const& next,
                                               SmartPtr<CZemPolicyContainer const> const& old)
{
    if (!old)
        return;
    old->ForEach([&next](CZemPolicyContainer::Key const& key, SmartPtr<CZemPolicy> const& policy) {
        next->Insert(key, policy, true);
    });
}

CApplyZemPoliciesErrorActivity::CApplyZemPoliciesErrorActivity() : Velix::CActivity(103)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CApplyZemPoliciesErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const held = ApplyPoliciesObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    SmartPtr<CSessionActionWriter> const writer = ApplyPoliciesWriter();
    try {
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        SmartPtr<IRixService> const model = ApplyPoliciesService<IRixService>(provider);
        std::wstring userName;
        std::wstring userSid;
        GetSessionUserInfo(message, model, userName, userSid);
        writer->AddParameter(userName);
        writer->AddParameter(userSid);
        writer->AddParameter(GetSenderName(message));
        writer->AddParameter(GetSenderInstanceId(message));
        xml::pdocument const document = ApplyPoliciesLoadPoliciesAttachment(message, msg::PoliciesAttachmentNotValid, kApplyErrorExecute);
        PolicyContainerList const containers(document.get_root());
        writer->AddParameter(CApplyZemPoliciesActivity::FormPolicyInfo(
            provider, ApplyPoliciesService<IRixService>(provider), containers));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CApplyZemPoliciesErrorActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }
    if (held)
        writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
