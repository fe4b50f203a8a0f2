// A console's "SetServersProperties" request: one property of this server
// (a directory, the trace settings or the alert filter) set on the running
// server, its configuration file and its model object, the answer, and the
// journal entry of the change or of a request that failed before it.

#include <exception>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/ua_filter.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/trace_settings_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kSetPropertiesExecute[] = "VelixServer::CSetServersPropertiesActivity::Execute";
char const kSetPropertiesPrefix[] = "[VelixServer::CSetServersPropertiesActivity::Execute] ";
char const kSetPropertiesErrorExecute[] = "VelixServer::CSetServersPropertiesErrorActivity::Execute";
wchar_t const kResponseAction[] = L"SetServersProperties.Response";

template <class T>
SmartPtr<T> ServerPropertiesService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

SmartPtr<qe::CExceptionHolder> ServerPropertiesHeld(_value_t const& value)
{
    if (!value.has_value() || !value.is_object() || !ko::detail::value_const_object(value))
        return {};
    return value_cast<SmartPtr<qe::CExceptionHolder>>(value);
}

xml::pdocument ServerPropertiesBody(SmartPtr<velix::messaging::IMessage> const& message, char const* function)
{
    xml::pdocument body;
    if (!message || !body.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function),
                                                  LoadResourceString(msg::ServerPropertiesBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return body;
}

// Parameters 1 to 4 of the entry: the session's user name and SID, this
// computer's DNS name and its SID, which is also the own server's id.
std::wstring AddServerPropertiesRequester(SmartPtr<qe::IServiceProvider> const& provider,
                                          std::wstring const& sessionId, CSessionActionWriter& writer)
{
    SmartPtr<IRixService> const model = ServerPropertiesService<IRixService>(provider);
    SmartPtr<CSession> const session(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    if (!session)
        qe::Guard::ThrowNullPointerException(L"session", QE_THROW_PLACE(kSetPropertiesExecute));
    writer.AddParameter(session->GetUserName());
    writer.AddParameter(session->GetUserSid());
    SmartPtr<qe::INtSystemService> const system = ServerPropertiesService<qe::INtSystemService>(provider);
    std::wstring const ownId = system->GetDomainComputerSID()->toString();
    writer.AddParameter(system->GetComputerNameW());
    writer.AddParameter(ownId);
    return ownId;
}

xml::pnode FirstProperty(xml::pdocument const& body)
{
    return body.get_node(L"/SetServersProperties/Properties/*");
}

xml::pnode ResponseServer(xml::pdocument& document, std::wstring const& ownId, wchar_t const* code)
{
    xml::pnode root = document << xml::element(kResponseAction);
    xml::pnode servers = root << xml::element(L"ResponseServers");
    xml::pnode server = servers << xml::element(L"Server");
    server << xml::attribute(L"type") << L"Vantorel";
    server << xml::attribute(L"class") << L"Server";
    server << xml::attribute(L"CSID") << ownId;
    server << xml::attribute(L"responseCode") << code;
    return server;
}

} // namespace

std::wstring CSetServersPropertiesActivity::ServersCondition(std::wstring const& ownId)
{
    return L"/SetServersProperties/Servers/Server[@type=\"Vantorel\" and @class=\"Server\" and @CSID=\"" + ownId +
           L"\"]";
}

xml::pnode CSetServersPropertiesActivity::SelectProperty(xml::pdocument const& body, std::wstring const& ownId)
{
    // The request must name this server: nothing is forwarded.
    if ((body >> xml::nodelist(ServersCondition(ownId).c_str())).length() == 0)
        qe::Guard::ThrowNullArgumentException(L"SetServersProperties/Servers", QE_THROW_PLACE(kSetPropertiesExecute));
    return FirstProperty(body);
}

Velix::CActivity::EStatus CSetServersPropertiesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    ko::CoInitializeEx const com;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server = ServerPropertiesService<Halcyra::IServerInfoService>(provider);
    CSessionActionWriter writer(500, 501, 870, 871);
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
    try {
        std::wstring const ownId =
            AddServerPropertiesRequester(provider, static_cast<std::wstring>(GetValue(m_dpSessionId)), writer);
        xml::pdocument const body = ServerPropertiesBody(message, kSetPropertiesExecute);
        CActivityHelper::WriteTrace(provider, L"XML Servers condition: %s", ServersCondition(ownId).c_str());
        xml::pnode const property = SelectProperty(body, ownId);
        SmartPtr<CHalcyra> const self(
            ServerPropertiesService<IRixService>(provider)->GetRix()->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", ownId)));
        if (!self)
            qe::Guard::ThrowNullPointerException(L"server", QE_THROW_PLACE(kSetPropertiesExecute));

        bool rebootRequired = false;
        try {
            if (!property.valid())
                qe::Guard::ThrowArgumentException(L"Properties", QE_THROW_PLACE(kSetPropertiesExecute));
            std::wstring const name = property.get_name().wstr();
            writer.AddParameter(GetServerPropertyDisplayName(name));
            if (name == L"ArchivesDirectory") {
                SetArchiveDirectory(context, self, property);
                rebootRequired = true;
            } else if (name == L"TempDirectory") {
                SetTempDirectory(context, self, property);
                rebootRequired = true;
            } else if (name == L"RepositoryDirectory") {
                SetRepositoryDirectory(context, self, property);
                rebootRequired = true;
            } else if (name == L"TraceSettings") {
                SetTraceSettings(context, self, property);
                rebootRequired = true;
            } else if (name == L"ServerSessionSettings") {
                SetServerSessionSettings(context, self, property);
                rebootRequired = false;
            } else {
                CActivityHelper::WriteTrace(provider, L"Unknown property: %s", name.c_str());
                qe::Guard::ThrowArgumentException(L"Properties", QE_THROW_PLACE(kSetPropertiesExecute));
            }
            CreateResponseMessage(provider, ownId, rebootRequired);
        } catch (EGeneric const& e) {
            // The console is answered with the failure; the entry stays the change's.
            CreateResponseMessage(provider, ownId, e);
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kSetPropertiesPrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        writer.SetError(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kSetPropertiesPrefix, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::RequestOperationFailed)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
        writer.SetError(failure);
    }
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

void CSetServersPropertiesActivity::SetArchiveDirectory(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                                        SmartPtr<CHalcyra> const& self, xml::pnode const& property)
{
    SmartPtr<Halcyra::IServerInfoService> const server =
        ServerPropertiesService<Halcyra::IServerInfoService>(SmartPtr<qe::IServiceProvider>(context));
    std::wstring const path = server->GetValidPath(property.get_text().wstr());
    server->SetArchiveDirectory(path);
    self->SetArchivesDirectory(path, true);
}

void CSetServersPropertiesActivity::SetTempDirectory(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                                     SmartPtr<CHalcyra> const& self, xml::pnode const& property)
{
    SmartPtr<Halcyra::IServerInfoService> const server =
        ServerPropertiesService<Halcyra::IServerInfoService>(SmartPtr<qe::IServiceProvider>(context));
    std::wstring const path = server->GetValidPath(property.get_text().wstr());
    server->SetTempDirectory(path);
    self->SetTempDirectory(path, true);
}

void CSetServersPropertiesActivity::SetRepositoryDirectory(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                                           SmartPtr<CHalcyra> const& self, xml::pnode const& property)
{
    SmartPtr<Halcyra::IServerInfoService> const server =
        ServerPropertiesService<Halcyra::IServerInfoService>(SmartPtr<qe::IServiceProvider>(context));
    std::wstring const path = server->GetValidPath(property.get_text().wstr());
    server->SetRepositoryDirectory(path);
    self->SetRepositoryDirectory(path, true);
}

void CSetServersPropertiesActivity::SetTraceSettings(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                                     SmartPtr<CHalcyra> const& self, xml::pnode const& property)
{
    SmartPtr<Tiberan::ITraceSettingsService> const traces =
        ServerPropertiesService<Tiberan::ITraceSettingsService>(SmartPtr<qe::IServiceProvider>(context));
    SmartPtr<Tiberan::CTraceSettings> const settings = CActivityHelper::LoadTraceSettings(property);
    if (!settings)
        return;
    traces->SetTraceSettings(settings);
    traces->ApplyTraceSettings(true);
    self->SetTraceSettings(traces->GetTraceSettings(), true);
}

void CSetServersPropertiesActivity::SetServerSessionSettings(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                                             SmartPtr<CHalcyra> const& self, xml::pnode const& property)
{
    xml::pnode const filterNode = property.get_node(L"UAFilter");
    std::wstring const filter = filterNode.valid() ? filterNode.get_xml_text() : std::wstring();
    self->SetUaFilter(SmartPtr<CUaFilter const>(new CUaFilter(filter)));
    std::shared_ptr<Yarrick2::IYarrick> const store =
        ServerPropertiesService<IYarrickService>(SmartPtr<qe::IServiceProvider>(context))->GetStore();
    // The setting is the server's own, written into its own record as the
    // server writes its directories: under the process's identity.
    platform::ScopedServiceIdentity const identity;
    store->SetServerProperties(Yarrick2::CServerId(self->GetKey().GetInstanceID()),
                               {{L"ServerUAFilter", _value_t(filter)}});
}

void CSetServersPropertiesActivity::CreateResponseMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                          std::wstring const& ownId, bool rebootRequired)
{
    xml::pdocument document;
    xml::pnode server = ResponseServer(document, ownId, L"OK");
    server << xml::attribute(L"rebootRequired") << (rebootRequired ? L"true" : L"false");
    SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, kResponseAction, std::move(document))));
}

void CSetServersPropertiesActivity::CreateResponseMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                          std::wstring const& ownId, EGeneric const& exception)
{
    xml::pdocument document;
    xml::pnode server = ResponseServer(document, ownId, L"Error");
    xml::pdocument formatted;
    if (formatted.put_xml_text(CActivityHelper::Exception2XmlString(exception)) && formatted.get_root().valid())
        server.append(formatted.get_root());
    SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, kResponseAction, std::move(document))));
}

Velix::CActivity::EStatus CSetServersPropertiesErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    ko::CoInitializeEx const com;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const held = ServerPropertiesHeld(GetValue(m_dpException));
    CSessionActionWriter writer(500, 501, 870, 871);
    AddServerPropertiesRequester(provider, static_cast<std::wstring>(GetValue(m_dpSessionId)), writer);
    try {
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        xml::pdocument const body = ServerPropertiesBody(message, kSetPropertiesErrorExecute);
        xml::pnode const property = FirstProperty(body);
        if (property.valid())
            writer.AddParameter(GetServerPropertyDisplayName(property.get_name().wstr()));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CSetServersPropertiesErrorActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }
    if (held)
        writer.SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer.GetValue());
    return Closed;
}

} // namespace VelixServer
