// The readers of an agent's report sections, shared by every reader of agent
// state, and the intake activity's shell.

#include "meridot/config/put_zem_configuration_activity.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kGetStatistics[] = "VelixServer::CPutZemConfigurationActivity::GetStatistics";
char const kGetProductInfo[] = "VelixServer::CPutZemConfigurationActivity::GetProductInfo";
char const kGetSecuritySubsystemInfo[] = "VelixServer::CPutZemConfigurationActivity::GetSecuritySubsystemInfo";

struct Marked {
    ULONG marker = 0;
    CZemService::EMarkerStrategy strategy = CZemService::NextMarker;
};

// A relayed copy carries the marker it had where it came from.
Marked MarkerOf(xml::pnode const& element)
{
    if (element.valid() && element.exist_attribute(L"timeMarker"))
        return {element.get_checked_attribute(L"timeMarker").get_value().as_ulong(), CZemService::SenderMarker};
    return {};
}

std::wstring Text(xml::pnode const& node) { return node.get_text().wstr(); }
std::wstring Attribute(xml::pnode const& element, wchar_t const* name)
{
    return Text(element.get_checked_attribute(name));
}
std::wstring Child(xml::pnode const& element, wchar_t const* name) { return Text(element.get_checked_node(name)); }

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

[[noreturn]] void Refuse(unsigned text, char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(text), QE_THROW_PLACE(function));
}

} // namespace

wchar_t const* const CPutZemConfigurationActivity::m_name = L"PutZemConfigurationActivity";

CPutZemConfigurationActivity::CPutZemConfigurationActivity() : Velix::CActivity(91)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTamselClass);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    RegisterProperty(m_dpTamselType);
    SetValue(m_dpTamselType, _value_t(std::wstring(L"TamselMonitoring")));
    RegisterProperty(m_dpTamselMessage);
    SetValue(m_dpTamselMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    RegisterProperty(m_dpParentServerMessage);
    SetValue(m_dpParentServerMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
}

Velix::CActivity::EStatus CPutZemConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext>)
{
    // The report intake is not part of this build; a schema that reaches it
    // fails plainly instead of going on as if it had run.
    char const function[] = "VelixServer::CPutZemConfigurationActivity::Execute";
    qe::Guard::ThrowInvalidOperationException(L"VelixServer::CPutZemConfigurationActivity", QE_THROW_PLACE(function));
}

void CPutZemConfigurationActivity::GetState(xml::pnode state, SmartPtr<CZemService> agent)
{
    CZemService::CState value;
    // Readiness not reported is empty, not the model's own default.
    value.m_teReady.clear();
    value.m_sandReady.clear();
    value.m_session = Attribute(state, L"session") == L"on" ? 1 : 0;
    value.m_lock = state.get_checked_attribute(L"lock").get_value().as_bool();
    if (value.m_lock)
        value.m_lockReason = state.get_checked_attribute(L"lockReason").get_value().as_ulong();
    value.m_functionCheck = state.get_checked_attribute(L"functionCheck").get_value().as_bool();
    if (!value.m_functionCheck)
        value.m_functionCheckReason = state.get_checked_attribute(L"functionCheckReason").get_value().as_ulong();
    value.m_productEnabled = state.get_checked_attribute(L"vantorel").get_value().as_bool();
    value.m_alarmFilter = state.get_checked_attribute(L"alarmFilter").get_value().as_bool();
    if (state.exist_attribute(L"teReady")) {
        value.m_teReady = Attribute(state, L"teReady");
        value.m_teReadyDescription = Attribute(state, L"teReadyDescription");
    }
    if (state.exist_attribute(L"sandReady")) {
        value.m_sandReady = Attribute(state, L"sandReady");
        value.m_sandReadyDescription = Attribute(state, L"sandReadyDescription");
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
    if (!statistics.valid() || !statistics.exist_attribute(L"lastActivity") || !statistics.exist_attribute(L"uaMarker"))
        Refuse(msg::StatisticsIncomplete, kGetStatistics);
    SYSTEMTIME const time = qe::Iso8601Time2SystemTime(Attribute(statistics, L"lastActivity"));
    agent->SetLastActivity(_time_t::mktime(time, true));

    ULONG const marker = statistics.get_checked_attribute(L"uaMarker").get_value().as_ulong();
    if (marker <= agent->GetUaMarker())
        return;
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
    SmartPtr<CUserSessions> const list(new CUserSessions(sessions));
    if (provider)
        CActivityHelper::TraceUserSessions(provider, list);
    Marked const marked = MarkerOf(sessions);
    agent->SetUserSessions(list, marked.marker, marked.strategy);
}

void CPutZemConfigurationActivity::GetHWConfigurationChange(xml::pnode change, SmartPtr<CZemService> agent)
{
    std::wstring const text = Attribute(change, L"value");
    Marked const marked = MarkerOf(change);
    agent->SetHWConfigurationChange(text, marked.marker, marked.strategy);
}

void CPutZemConfigurationActivity::GetProductInfo(xml::pnode version, SmartPtr<CZemService> agent,
                                                  SmartPtr<qe::IServiceProvider> provider)
{
    for (wchar_t const* name : {L"build", L"version", L"versionFlags", L"productFlags", L"productType"})
        if (!version.valid() || !version.exist_attribute(name))
            Refuse(msg::VersionIncomplete, kGetProductInfo);
    auto const number = [&](wchar_t const* name) { return version.get_checked_attribute(name).get_value().as_ulong(); };
    ULONG const build = number(L"build"), word = number(L"version"), versionFlags = number(L"versionFlags"),
                productType = number(L"productType"), productFlags = number(L"productFlags");
    SmartPtr<CZemService::MarkedState const> const state = agent->GetState();
    bool const on = state && state->m_value.m_session != 0;
    SmartPtr<CZemObject::CProductInfo> const fresh(
        new CZemObject::CProductInfo(build, word, versionFlags, productType, productFlags, on));

    if (provider && (agent->GetMajorVersion() != (word >> 16) || agent->GetMinorVersion() != (word & 0xFFFF))) {
        SmartPtr<IYarrickService> const yarrick(CActivityHelper::GetService(provider, typeid(IYarrickService)));
        yarrick->GetStore()->SetServiceVersion(Yarrick2::CServiceId(agent->GetKey().GetInstanceID()), word >> 16,
                                               word & 0xFFFF);
    }

    SmartPtr<CZemObject::CProductInfo> const stored = agent->GetProductInfo();
    if (stored && stored->m_build == build && stored->m_version == word && stored->m_versionFlags == versionFlags &&
        stored->m_productType == productType && stored->m_productFlags == productFlags)
        return;
    agent->SetProductInfo(fresh);
    if (provider)
        Clients(provider)->SetProductInfo(ClientId(agent), {build, productFlags, productType, versionFlags, word});
    agent->SetProductChanged(true);
}

void CPutZemConfigurationActivity::GetSecuritySubsystemInfo(SmartPtr<velix::messaging::IMessage> message,
                                                            xml::pnode info, SmartPtr<CZemService> agent,
                                                            SmartPtr<qe::IServiceProvider> provider, bool useWriter)
{
    SmartPtr<IClientSecurityWriter> const writer =
        useWriter ? Clients(provider)->GetSecurityWriter(ClientId(agent)) : SmartPtr<IClientSecurityWriter>();

    // An incremental report changes a copy that is stored whole at the end,
    // so that a reader holding the stored record never sees it half done.
    SmartPtr<CZemService::MarkedSecuritySubsystemInfo const> const marked = agent->GetSecuritySubsystemInfo();
    SmartPtr<CSecuritySubsystemInfo> const current(
        marked && marked->m_value ? new CSecuritySubsystemInfo(*marked->m_value) : new CSecuritySubsystemInfo());
    SmartPtr<CSecuritySubsystemInfo> const fresh(new CSecuritySubsystemInfo());
    bool const complete = !info.exist_attribute(L"operation") || Attribute(info, L"operation") == L"new";

    xml::pnodelist subsystems = info >> xml::nodelist(L"SecuritySubsystem");
    for (xml::pnode element = subsystems.nextnode(); element.valid(); element = subsystems.nextnode()) {
        SmartPtr<CSecuritySubsystem> const subsystem(
            new CSecuritySubsystem(Attribute(element, L"name"), element.get_xml_text()));
        if (writer) {
            SmartPtr<CSecuritySubsystem> const known = current->FindSubsystem(subsystem->GetName());
            if (!known || known->GetXml() != subsystem->GetXml())
                writer->SetSubsystem(subsystem->GetName(), subsystem->GetXml());
        }
        (complete ? fresh : current)->AddSubsystem(subsystem);
    }

    xml::pnodelist components = info >> xml::nodelist(L"Component");
    xml::pdocument external;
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
            new CComponent(Child(element, L"Name"), Child(element, L"Version"), Child(element, L"ComponentState")));
        xml::pnode const reboot = element >> xml::node(L"RebootRequired");
        component->m_rebootRequired = reboot.valid() && reboot.get_value().as_bool();
        xml::pnode const currentState = element >> xml::node(L"CurrentState");
        if (currentState.valid()) {
            component->m_currentState = Text(currentState);
        } else {
            component->m_currentState = L"running";
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CPutZemConfigurationActivity::GetSecuritySubsystemInfo] "
                                        L"Missing \"CurrentState\" node for component %s. Using default value: \"%s\".",
                                        component->m_name.c_str(), L"running");
        }
        bool const isNew = complete || Child(element, L"Operation") == L"new";
        SmartPtr<CComponent> const existing = current->FindComponent(component->m_name);
        if (writer && (!existing || existing->m_version != component->m_version ||
                       existing->m_componentState != component->m_componentState))
            writer->SetComponent(component->m_name, component->m_version, component->m_componentState);

        xml::pnode const data = element.get_checked_node(L"Data");
        xml::pnodelist configurations = data >> xml::nodelist(L"Configurations/Configuration");
        for (xml::pnode c = configurations.nextnode(); c.valid(); c = configurations.nextnode()) {
            SmartPtr<CComponent::CConfiguration> const configuration(new CComponent::CConfiguration());
            configuration->m_name = Child(c, L"Name");
            configuration->m_version = Child(c, L"Version");
            configuration->m_source = Child(c, L"Source");
            configuration->m_value = c.get_checked_node(L"Value").get_xml_text();
            component->m_configurations[configuration->m_name] = configuration;
            if (!writer)
                continue;
            if (existing) {
                auto const known = existing->m_configurations.find(configuration->m_name);
                if (known != existing->m_configurations.end() && known->second->m_value == configuration->m_value)
                    continue;
            }
            writer->SetComponent(component->m_name, component->m_version, component->m_componentState);
            writer->SetConfiguration(component->m_name, configuration->m_name, configuration->m_value);
        }
        xml::pnodelist states = data >> xml::nodelist(L"States/State");
        for (xml::pnode s = states.nextnode(); s.valid(); s = states.nextnode()) {
            SmartPtr<CComponent::CState> const state(
                new CComponent::CState({Child(s, L"Name"), s.get_checked_node(L"Value").get_xml_text()}));
            component->m_states[state->m_name] = state;
            if (!writer)
                continue;
            if (existing) {
                auto const known = existing->m_states.find(state->m_name);
                if (known != existing->m_states.end() && known->second->m_value == state->m_value)
                    continue;
            }
            writer->SetComponent(component->m_name, component->m_version, component->m_componentState);
            writer->SetState(component->m_name, state->m_name, state->m_value);
        }
        if (isNew && writer && existing) {
            for (auto const& [name, configuration] : existing->m_configurations)
                if (!component->m_configurations.count(name))
                    writer->RemoveConfiguration(existing->m_name, name);
            for (auto const& [name, state] : existing->m_states)
                if (!component->m_states.count(name))
                    writer->RemoveState(existing->m_name, name);
        }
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
        if (complete) {
            for (auto const& [name, subsystem] : current->GetSubsystems())
                if (!fresh->FindSubsystem(name))
                    writer->RemoveItem(name);
            for (auto const& [name, component] : current->GetComponents())
                if (!fresh->FindComponent(name))
                    writer->RemoveItem(name);
        }
        writer->Commit();
    }
    Marked const m = MarkerOf(info);
    agent->SetSecuritySubsystemInfo(complete ? fresh : current, m.marker, m.strategy);
}

} // namespace VelixServer
