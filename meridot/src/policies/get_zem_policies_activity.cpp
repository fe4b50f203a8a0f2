// An agent's group policies: every source that reaches the agent, in the
// order the agent applies them (the servers first, then its directory
// containers from its own up to the top), each with its policy templates, as
// one ".vtgp" document in the server's temporary folder.

#include <algorithm>
#include <exception>
#include <list>
#include <set>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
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
#include "platform/format.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"

namespace VelixServer {

namespace {

// The bracketed form opens the trace of an exception caught in Execute; the plain form below marks
// the place of an exception thrown there.
char const kGetTracePrefix[] = "[VelixServer::CGetZemPoliciesActivity::Execute] ";
char const kGetExecute[] = "VelixServer::CGetZemPoliciesActivity::Execute";

// Every call registers a property of its own. The two activities below use the same names, such as
// "Message", but hold separate property objects, so a value set through one class's member is not
// the other's.
SmartPtr<Velix::CDependencyProperty> GetPoliciesProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// The service is looked up by the type T itself, so the template argument at the call decides both
// what is requested and what the result is converted to.
template <class T>
SmartPtr<T> GetPoliciesService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

// Fetched or refused: events 504 and 505, templates 874 and 875.
SmartPtr<CSessionActionWriter> GetPoliciesWriter()
{
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(504, 505, 874, 875));
}

// Control characters have no place in an attribute of XML 1.0.
std::wstring GetPoliciesPrintable(std::wstring const& text) { return replace_np_chars(text, L'?'); }

// Reads an optional object out of a property. A value that is unset, or that holds something other
// than SmartPtr<T>, gives a null pointer instead of an exception, so the caller tests the pointer
// alone.
template <class T>
SmartPtr<T> GetPoliciesObjectOf(_value_t const& value)
{
    try {
        return value.has_value() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
    } VELIX_CATCH_ALL {
        return {};
    }
}

void GetPoliciesPutNumber(xml::pnode& element, wchar_t const* name, long long value)
{
    element << xml::attribute(name) << std::to_wstring(value);
}

// Writes the value as it stands. Free text, such as display names and links, goes through
// GetPoliciesPrintable at the call; guid, type and link type are passed unchanged.
void GetPoliciesPutText(xml::pnode& element, wchar_t const* name, std::wstring const& value)
{
    element << xml::attribute(name) << value;
}

// The children of the root "Policies" of a Basic or Dacs text; a text that
// does not parse adds nothing.
void GetPoliciesSavePolicyContent(xml::pnode& element, std::wstring const& text)
{
    if (text.empty())
        return;
    xml::pdocument document;
    if (!document.put_xml_text(text) || !document.get_root().valid())
        return;
    // The path asks for a root named exactly "Policies" and takes element children only. From
    // <Policies><A/><B/></Policies> it adds A and B; a text with another root parses but adds
    // nothing.
    xml::pnodelist nodes = document.get_root() >> xml::nodelist(L"/Policies/*");
    for (xml::pnode node = nodes.nextnode(); node.valid(); node = nodes.nextnode())
        element.append(node);
}

// A component policy's root element, whole.
void GetPoliciesSavePolicyExContent(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& element, std::wstring const& text)
{
    if (text.empty())
        return;
    xml::pdocument document;
    // Unlike the Basic and Dacs texts, a component text that does not parse leaves a trace. The
    // template element keeps the attributes already written and simply has no child.
    if (!document.put_xml_text(text) || !document.get_root().valid()) {
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CGetZemPoliciesActivity::SavePolicyExContent] Can't find root "
                                    L"element(policy) for: %s",
                                    text.c_str());
        return;
    }
    element.append(document.get_root());
}

// Writes one policy under its source. An empty m_type marks a Basic or Dacs policy, which gets a
// plain element; any other type gets an element in the protocol's namespace. The same test picks
// the content below, so the two choices must stay in step. The display name comes from the source,
// not the policy, so all templates of one source carry the same one.
void GetPoliciesSavePolicyTemplate(SmartPtr<qe::IServiceProvider> const& provider, CProtocolInfo const& protocol,
                        xml::pnode& source, std::wstring const& displayName, SmartPtr<CZemPolicy const> const& policy)
{
    xml::pnode element = policy->m_type.empty()
                             ? source << xml::element(L"PolicyTemplate")
                             : source << xml::element((protocol.prefix + L":PolicyTemplate").c_str(),
                                                      protocol.uri.c_str());
    GetPoliciesPutText(element, L"guid", policy->m_guid);
    GetPoliciesPutText(element, L"displayName", GetPoliciesPrintable(displayName));
    GetPoliciesPutText(element, L"type", policy->m_type);
    GetPoliciesPutNumber(element, L"revision", policy->m_revision);
    GetPoliciesPutNumber(element, L"version", policy->m_version);
    // An untyped policy may hold both texts, and their children then end up side by side in one
    // element, those of m_content first. For a typed policy only m_content is read.
    if (policy->m_type.empty()) {
        GetPoliciesSavePolicyContent(element, policy->m_content);
        GetPoliciesSavePolicyContent(element, policy->m_extendedContent);
    } else {
        GetPoliciesSavePolicyExContent(provider, element, policy->m_content);
    }
}

// Describes a server in the same shape as a directory container: name, link, link type, policies.
// The link type is the fixed "ZEM", where a container gives the type value of its key.
CGetZemPoliciesActivity::CPolicyObjectInfo GetPoliciesServerSource(SmartPtr<CHalcyra> const& server)
{
    return {server->GetHostName(), server->GetADPath(), L"ZEM", server->GetPolicyContainer()};
}

} // namespace

wchar_t const* const CGetZemPoliciesActivity::m_name = L"GetZemPoliciesActivity";
wchar_t const* const CGetZemPoliciesErrorActivity::m_name = L"GetZemPoliciesErrorActivity";

// ServiceKey, Message and ClientKey are read by Execute. Exception, SessionActionInfo,
// PoliciesFile and TempFiles are its results.
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpServiceKey = GetPoliciesProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpMessage = GetPoliciesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpException = GetPoliciesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpSessionActionInfo =
    GetPoliciesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpPoliciesFile = GetPoliciesProperty(L"PoliciesFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpTempFiles = GetPoliciesProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesActivity::m_dpClientKey = GetPoliciesProperty(L"ClientKey");

// Here Exception is an input: Execute reads the failure from it and sets SessionActionInfo as its
// only result.
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesErrorActivity::m_dpException = GetPoliciesProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesErrorActivity::m_dpMessage = GetPoliciesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesErrorActivity::m_dpServiceKey =
    GetPoliciesProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesErrorActivity::m_dpSessionActionInfo =
    GetPoliciesProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CGetZemPoliciesErrorActivity::m_dpClientKey =
    GetPoliciesProperty(L"ClientKey");

CGetZemPoliciesActivity::CGetZemPoliciesActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpPoliciesFile);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpClientKey);
    // Gives TempFiles an empty list from the start, so the property holds a value of the right
    // type even when Execute fails before any file is written.
    SetValue(m_dpTempFiles, _value_t(std::list<std::wstring>()));
}

// Resolves the agent, collects its policy sources, builds the document and saves it, then
// publishes the path. Failures caught here do not show in the status, which is Closed either way:
// they are put in m_dpException and in the session action. Whoever runs the activity has to look
// at Exception, not at the return value.
Velix::CActivity::EStatus CGetZemPoliciesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // Declared ahead of the try block, so it outlives the XML document and the other objects
    // created inside.
    ko::CoInitializeEx const com;
    SmartPtr<CSessionActionWriter> const writer = GetPoliciesWriter();
    try {
        SmartPtr<IRixService> const model = GetPoliciesService<IRixService>(provider);
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        // The sender goes in before any of the policy work, so a later failure is still reported
        // with it. The parameters are positional: sender name, instance ID, then policy text. The
        // error activity uses the same events and templates and must add them in the same order.
        writer->AddParameter(GetSenderName(message));
        writer->AddParameter(GetSenderInstanceId(message));

        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        SmartPtr<Halcyra::IServerInfoService> const server = GetPoliciesService<Halcyra::IServerInfoService>(provider);
        // A fresh GUID gives each request its own file, so requests running side by side do not
        // write over each other. No separator is added: the directory text is used as the prefix
        // exactly as it comes.
        std::wstring const path = server->GetTempDirectory() + qe::CGuid::Generate()->toString() + L".vtgp";
        Halcyra::setting::CSystemSetting const& settings = server->GetSystemSetting();
        PolicyList const list =
            GetPolicyList(provider, self,
                          PolicyTarget(value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpClientKey)),
                                       value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServiceKey))),
                          settings);

        xml::pdocument const document = CreateZemPoliciesXml(provider, list);
        // The document carries the policies themselves and the names of the
        // servers and containers: hidden when the server hides them.
        if (settings.IsHidingConfigurationNames())
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CGetZemPoliciesActivity::Execute] Agent group policies: %s",
                                        L"*****");
        else
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CGetZemPoliciesActivity::Execute] Agent group policies: %s",
                                        document.get_xml_text().c_str());
        // Added before the save, so that when the file cannot be written the session action
        // already names the sources and policies concerned.
        writer->AddParameter(FormPolicyInfo(provider, list));
        if (!document.get_root().valid() || !document.save_xml(as_string(path)))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::PoliciesFileNotWritten),
                                                      L"The document could not be written to " + path,
                                                      QE_THROW_PLACE(kGetExecute));
        // Reached only after a successful save. When anything above throws, PoliciesFile stays
        // unset and this path is not added to TempFiles.
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, path);
        SetValue(m_dpPoliciesFile, _value_t(path));
    } catch (EGeneric const& e) {
        // An EGeneric is passed on as it is, with all the values it carries, both to the holder
        // and to the writer.
        CActivityHelper::WriteTraceEx(provider, kGetTracePrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        writer->SetError(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kGetTracePrefix, e);
        // The holder and the writer are given an EGeneric, so a standard exception is wrapped in
        // one: a general message from the resources as the operation name, and what() as the
        // detail.
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::PoliciesFetchFailed)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
        writer->SetError(failure);
    }
    // Stands after the handlers so that success and caught failure alike publish their session
    // action.
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

// Decides whose policies are wanted. Without a client key the ServiceKey counts. A client of class
// "Service" gets its own policies whatever ServiceKey says: client A with ServiceKey B gives A. A
// "Console" or "Server" asks on behalf of the agent in ServiceKey. Any other class gives a null
// key, which GetPolicyList turns into an exception.
SmartPtr<Rix::CObjectKey> CGetZemPoliciesActivity::PolicyTarget(SmartPtr<Rix::CObjectKey> const& clientKey,
                                                                 SmartPtr<Rix::CObjectKey> const& source)
{
    if (!clientKey)
        return source;
    std::wstring const sender = Rix::GetClassValue(*clientKey);
    if (sender == L"Service")
        return clientKey;
    if (sender == L"Console" || sender == L"Server")
        return source;
    return SmartPtr<Rix::CObjectKey>();
}

// Collects the sources in the order they are later numbered. For server S1 under S0 and an agent
// in OU1 under DC1, with the hierarchy enabled, the list is S1, S0, OU1, DC1, or S0, S1, OU1, DC1
// when the server order is reversed. Sources with an empty policy container are left out. The lock
// ends with this method, while the returned list still refers to the containers that the callers
// read afterwards.
CGetZemPoliciesActivity::PolicyList CGetZemPoliciesActivity::GetPolicyList(
    SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& self,
    SmartPtr<Rix::CObjectKey> const& agentKey, Halcyra::setting::CSystemSetting const& settings)
{
    SmartPtr<Rix::IRix> const rix = GetPoliciesService<IRixService>(provider)->GetRix();
    // The key is null when PolicyTarget refuses the sender's class or when the ServiceKey it falls
    // back on was not given.
    if (!agentKey)
        qe::Guard::ThrowNullArgumentException(L"ServiceKey", QE_THROW_PLACE("VelixServer::CGetZemPoliciesActivity::GetPolicyList"));
    // One state of the model for both walks: an apply replaces containers
    // under the same lock.
    TLock const lock(*rix);
    SmartPtr<CZemService> const agent(rix->Select(*agentKey));
    std::wstring const containerId = agent->GetADContainer();
    // The agent holds only the ID of its container, not the class, so an "OU" is tried first and a
    // "DC" second. TrySelect is used where a miss is expected and handled; the result of Select is
    // used without a test.
    SmartPtr<Rix::CRixObject> container = rix->TrySelect(MakeAdObjectKey(L"OU", containerId));
    if (!container)
        container = rix->Select(MakeAdObjectKey(L"DC", containerId));

    PolicyList list;
    // This setting governs the whole server part. When it is off, the hierarchy and order settings
    // have no effect and the list holds directory containers only.
    if (settings.IsServerPolicyEnabed()) {
        if (!self->GetPolicyContainer()->empty())
            list.push_back(GetPoliciesServerSource(self));
        if (settings.IsServerHierarchyEnabled()) {
            // Every server once: a longer ring of parents ends the walk too.
            std::set<std::wstring> seen{strupper(self->GetKey().GetInstanceID())};
            Rix::CObjectKey parent = self->GetParentKey();
            while (!(parent == Rix::g_NullKey)) {
                SmartPtr<Rix::CRixObject> const found = rix->TrySelect(parent);
                // A parent missing from the model ends the walk but not the request: the servers
                // found so far stay in the list and the directory containers still follow.
                if (!found) {
                    CActivityHelper::WriteTrace(provider,
                                                L"[VelixServer::CGetZemPoliciesActivity::GetPolicyList] Can't find "
                                                L"parent server '%s' in Rix for server '%s'",
                                                parent.GetInstanceID().c_str(), self->GetKey().GetInstanceID().c_str());
                    break;
                }
                SmartPtr<CHalcyra> const server(found);
                Rix::CObjectKey const next = server->GetParentKey();
                // The first test catches a server that is its own parent, the second a ring. With
                // S1 under S0 and S0 under S1, the walk from S1 adds S0, comes back to S1, fails
                // to insert it and stops, so S1 is not listed twice.
                if (next.GetInstanceID() == server->GetKey().GetInstanceID() ||
                    !seen.insert(strupper(server->GetKey().GetInstanceID())).second) {
                    CActivityHelper::WriteTrace(provider,
                                                L"[VelixServer::CGetZemPoliciesActivity::GetPolicyList] Subordinate "
                                                L"cycling detected: %s",
                                                next.GetInstanceID().c_str());
                    break;
                }
                if (!server->GetPolicyContainer()->empty())
                    list.push_back(GetPoliciesServerSource(server));
                parent = next;
            }
            // Must run before the directory containers are appended, because it turns round the
            // whole list as it is at this point. Moved further down, it would reverse the
            // containers too.
            if (settings.IsServerPolicyOrderReversed())
                list.reverse();
        }
    }

    // A new set for the containers, apart from the one used for servers.
    std::set<std::wstring> seen;
    for (;;) {
        SmartPtr<CAdObject> const directory(container);
        // Recorded before the parent is looked at. With OU1 under OU2 and OU2 under OU1, both are
        // listed once; at OU2 the parent OU1 is already in the set, so the walk stops without
        // loading it again.
        seen.insert(directory->GetKey().GetInstanceID());
        if (!directory->GetPolicyContainer()->empty())
            list.push_back({directory->GetName(), directory->GetADPath(), directory->GetKey().GetObjectType().GetTypeValue(),
                            directory->GetPolicyContainer()});
        Rix::CObjectKey const parent = directory->GetParentKey();
        // A null parent key marks the top of the directory and is the normal way out of the loop.
        if (parent == Rix::g_NullKey)
            break;
        if (parent.GetInstanceID() == directory->GetKey().GetInstanceID() || seen.count(parent.GetInstanceID())) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CGetZemPoliciesActivity::GetPolicyList] Ad container cycling "
                                        L"detected: %s, Id: %s",
                                        directory->GetADPath().c_str(), parent.GetInstanceID().c_str());
            break;
        }
        container = rix->Select(parent);
    }
    return list;
}

// Builds the policy text for the session action, used by both activities. Each source gives one
// paragraph: its link set into the resource text, the names of its policy types, then a semicolon
// and a blank line. A source without a policy container still gets its paragraph, with no names;
// an empty list gives an empty text.
std::wstring CGetZemPoliciesActivity::FormPolicyInfo(SmartPtr<qe::IServiceProvider> const&, PolicyList const& list)
{
    std::wstring text;
    for (CPolicyObjectInfo const& source : list) {
        std::list<std::wstring> names;
        if (source.policies) {
            source.policies->ForEach([&names](CZemPolicyContainer::Key const&, SmartPtr<CZemPolicy> const& policy) {
                if (!policy->m_type.empty()) {
                    names.push_back(GetPolicyTypeDisplayName(policy->m_type));
                    // Ends the callback for this policy only; the remaining policies are still
                    // visited.
                    return;
                }
                // Two separate tests, not alternatives: an untyped policy with both texts gives
                // "Basic" and "Dacs", and one with neither gives no name.
                if (!policy->m_content.empty())
                    names.push_back(GetPolicyTypeDisplayName(L"Basic"));
                if (!policy->m_extendedContent.empty())
                    names.push_back(GetPolicyTypeDisplayName(L"Dacs"));
            });
        }
        text += platform::FormatW(LoadResourceString(msg::PoliciesSource).c_str(), GetPoliciesPrintable(source.link).c_str()) +
                JoinDistinctNames(std::move(names)) + L";\n\n";
    }
    return text;
}

// Builds ZemConfiguration/PolicySources with one PolicySource per list entry and the policy
// templates inside it. The list order is the only source of the "order" attribute, so any change
// of sequence belongs in GetPolicyList.
xml::pdocument CGetZemPoliciesActivity::CreateZemPoliciesXml(SmartPtr<qe::IServiceProvider> const& provider,
                                                            PolicyList const& list)
{
    CProtocolInfo const protocol = CActivityHelper::GetProtocolInfo();
    xml::pdocument document;
    document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
    xml::pnode root = document << xml::element(L"ZemConfiguration");
    xml::pnode sources = root << xml::element(L"PolicySources");
    long long order = 0;
    for (CPolicyObjectInfo const& source : list) {
        xml::pnode element = sources << xml::element(L"PolicySource");
        // Raised before it is written, so numbering starts at 1: three sources get 1, 2 and 3.
        // Sources that GetPolicyList left out leave no gap.
        GetPoliciesPutNumber(element, L"order", ++order);
        GetPoliciesPutText(element, L"link", GetPoliciesPrintable(source.link));
        GetPoliciesPutText(element, L"linkType", source.linkType);
        // The element and its number are already written, so a source without a container stays in
        // the document as an empty PolicySource.
        if (!source.policies)
            continue;
        source.policies->ForEach([&](CZemPolicyContainer::Key const&, SmartPtr<CZemPolicy> const& policy) {
            GetPoliciesSavePolicyTemplate(provider, protocol, element, source.name, policy);
        });
    }
    return document;
}

CGetZemPoliciesErrorActivity::CGetZemPoliciesErrorActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpClientKey);
}

// Reports a failure as a session action. It gathers the sender and the policy sources anew, as far
// as that works, and then attaches the exception it was given. Trouble while gathering is only
// traced, so it cannot take the place of the original error.
Velix::CActivity::EStatus CGetZemPoliciesErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    // Null when no exception was set or the value is of another type; the session action is then
    // published without SetError.
    SmartPtr<qe::CExceptionHolder> const held = GetPoliciesObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    SmartPtr<CSessionActionWriter> const writer = GetPoliciesWriter();
    try {
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        writer->AddParameter(GetSenderName(message));
        writer->AddParameter(GetSenderInstanceId(message));
        SmartPtr<Halcyra::IServerInfoService> const server = GetPoliciesService<Halcyra::IServerInfoService>(provider);
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        // Repeats the collection from the same keys. If that is what failed in the first place, it
        // may well fail again here, and the action then carries just the sender parameters added
        // above.
        CGetZemPoliciesActivity::PolicyList const list = CGetZemPoliciesActivity::GetPolicyList(
            provider, self,
            CGetZemPoliciesActivity::PolicyTarget(value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpClientKey)),
                                                  value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServiceKey))),
            server->GetSystemSetting());
        writer->AddParameter(CGetZemPoliciesActivity::FormPolicyInfo(provider, list));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CGetZemPoliciesErrorActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }
    // Outside the try block, so the original error is recorded however far the gathering got.
    if (held)
        writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
