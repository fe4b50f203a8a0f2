// The start of a console's report: its journal record, and the reading of
// the request into either the plug-in's request or the agents' message.

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/report_activities.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"
#include "report_steps.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kBuildReportExecute[] = "VelixServer::CBuildReportActivity::Execute";
wchar_t const kServerReportType[] = L"ZQServer";

SmartPtr<Velix::CDependencyProperty> RegisterBuildReportProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

xml::pdocument BuildReportBody(SmartPtr<IMessage> const& message, char const* function)
{
    xml::pdocument body;
    if (!body.put_xml_text(message->GetBody()) || !body.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return body;
}

// The attachment "/BuildReport/Reference" names; it must be a file.
SmartPtr<velix::data::IFileReadStream> BuildReportRequestStream(SmartPtr<IMessage> const& message,
                                                                xml::pdocument const& body)
{
    std::wstring const name = body.get_checked_node(L"/BuildReport/Reference").get_text().wstr();
    SmartPtr<velix::data::IReadStream> const stream = message->GetAttachments().GetAttachment(name);
    auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get());
    if (file == nullptr)
        throw EBadCastException(typeid(velix::data::IReadStream), typeid(velix::data::IFileReadStream));
    return SmartPtr<velix::data::IFileReadStream>(file);
}

xml::pdocument BuildReportLoadRequest(std::wstring const& path, char const* function)
{
    xml::pdocument request;
    if (!request.load_xml(as_string(path, 0)))
        qe::Guard::ThrowInvalidOperationException(L"docReport.load_xml(spFileReadStream->GetFileName())",
                                                  QE_THROW_PLACE(function));
    return request;
}

std::wstring BuildReportAttribute(xml::pdocument const& document, wchar_t const* path)
{
    return document.get_checked_node(path).get_text().wstr();
}

std::list<Rix::CObjectKey> BuildReportAgentKeys(xml::pnodelist agents)
{
    std::list<Rix::CObjectKey> keys;
    agents.reset();
    for (xml::pnode agent = agents.nextnode(); agent.valid(); agent = agents.nextnode())
        keys.push_back(Rix::MakeObjectKey(agent.get_checked_attribute(L"class").get_text().wstr(),
                                          agent.get_checked_attribute(L"type").get_text().wstr(),
                                          agent.get_checked_attribute(L"CSID").get_text().wstr()));
    return keys;
}

} // namespace

// ------------------------------------------------------------ the start

wchar_t const* const CBeginBuildReportActivity::m_name = L"BeginBuildReportActivity";
SmartPtr<Velix::CDependencyProperty> const CBeginBuildReportActivity::m_dpException = RegisterBuildReportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CBeginBuildReportActivity::m_dpMessage = RegisterBuildReportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CBeginBuildReportActivity::m_dpReportType = RegisterBuildReportProperty(L"ReportType");
SmartPtr<Velix::CDependencyProperty> const CBeginBuildReportActivity::m_dpAgents = RegisterBuildReportProperty(L"Agents");
SmartPtr<Velix::CDependencyProperty> const CBeginBuildReportActivity::m_dpSessionActionInfo =
    RegisterBuildReportProperty(L"SessionActionInfo");

CBeginBuildReportActivity::CBeginBuildReportActivity() : Velix::CActivity(153)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpReportType);
    RegisterProperty(m_dpAgents);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CBeginBuildReportActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(280, 281, 850, 851));
    if (SmartPtr<qe::CExceptionHolder> const earlier = report::ObjectOf<qe::CExceptionHolder>(GetValue(m_dpException))) {
        writer->SetError(earlier->GetException());
    } else {
        try {
            ko::CoInitializeEx const com;
            SmartPtr<IMessage> const message = report::ObjectOf<IMessage>(GetValue(m_dpMessage));
            if (!message)
                qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE("VelixServer::CBeginBuildReportActivity::Execute"));
            SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
            report::AddRequester(provider, message, *writer);
            xml::pdocument const body = BuildReportBody(message, "VelixServer::CBeginBuildReportActivity::Execute");
            xml::pdocument const request = BuildReportLoadRequest(BuildReportRequestStream(message, body)->GetFileName(),
                                                                  "VelixServer::CBeginBuildReportActivity::Execute");
            bool const serverReport =
                BuildReportAttribute(request, L"/Report/Header/Request/@type") == kServerReportType;
            std::wstring const type =
                GetReportTypeDisplayName(BuildReportAttribute(request, L"/Report/Header/Subsystem/@reportTitle"));
            writer->AddParameter(type);
            SetValue(m_dpReportType, _value_t(type));
            std::wstring agents;
            if (serverReport)
                agents = LoadResourceString(msg::ReportServerSource);
            else
                agents = report::HostNames(model->GetRix(),
                                           BuildReportAgentKeys(body >> xml::nodelist(L"//BuildReport/Agents/Agent")));
            writer->AddParameter(agents);
            SetValue(m_dpAgents, _value_t(agents));
        } VELIX_CATCH_ALL {
            CActivityHelper::WriteTrace(provider, L"[VelixServer::CBeginBuildReportActivity::Execute] An error occurred "
                                                  L"while data collect for write to server log");
        }
    }
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

// ------------------------------------------------------------ the request

wchar_t const* const CBuildReportActivity::m_name = L"BuildReportActivity";
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpMessage = RegisterBuildReportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpAgents = RegisterBuildReportProperty(L"Agents");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpServerReportType =
    RegisterBuildReportProperty(L"ServerReportType");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpReportDll = RegisterBuildReportProperty(L"ReportDll");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpRequestReportFile =
    RegisterBuildReportProperty(L"RequestReportFile");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpReportBalanceParameter =
    RegisterBuildReportProperty(L"ReportBalanceParameter");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpServicesList = RegisterBuildReportProperty(L"ServicesList");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpServiceMessage =
    RegisterBuildReportProperty(L"ServiceMessage");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpFormatSetting = RegisterBuildReportProperty(L"FormatSetting");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpException = RegisterBuildReportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CBuildReportActivity::m_dpTempFiles = RegisterBuildReportProperty(L"TempFiles");

CBuildReportActivity::CBuildReportActivity() : Velix::CActivity(147)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpAgents);
    RegisterProperty(m_dpServerReportType);
    RegisterProperty(m_dpReportDll);
    RegisterProperty(m_dpRequestReportFile);
    RegisterProperty(m_dpReportBalanceParameter);
    RegisterProperty(m_dpServicesList);
    RegisterProperty(m_dpServiceMessage);
    RegisterProperty(m_dpFormatSetting);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
}

Velix::CActivity::EStatus CBuildReportActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SetValue(m_dpReportBalanceParameter, _value_t(server->GetReportBalanceParameter()));
    ko::CoInitializeEx const com;
    SmartPtr<IMessage> const message = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
    if (!message)
        qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kBuildReportExecute));
    try {
        xml::pdocument const body = BuildReportBody(message, kBuildReportExecute);
        SetValue(m_dpFormatSetting, _value_t(body.get_checked_node(L"/BuildReport/FormatSettings").get_xml_text()));
        SmartPtr<velix::data::IFileReadStream> const stream = BuildReportRequestStream(message, body);
        std::wstring const path = stream->GetFileName();
        SmartPtr<Velix::CDependencyObject> const self(this);
        CActivityHelper::SetTempFiles(self, m_dpTempFiles, path);
        xml::pdocument request = BuildReportLoadRequest(path, kBuildReportExecute);
        bool const serverReport = BuildReportAttribute(request, L"/Report/Header/Request/@type") == kServerReportType;
        SetValue(m_dpServerReportType, _value_t(serverReport));
        SetServerReportType(provider, message, serverReport);
        // A refused request is still deleted at the end, never rewritten.
        bool const refused = report::ObjectOf<qe::CExceptionHolder>(GetValue(m_dpException)) != nullptr;
        if (refused) {
            // Nothing is built or sent for it.
        } else if (serverReport) {
            SetValue(m_dpRequestReportFile, _value_t(path));
            ModifyServerReportRequest(provider, request);
            // A failed save leaves the plug-in the unchanged request, which
            // then has no directory to read: that is its failure to report.
            (void)request.save_xml(as_string(path, 0));
        } else {
            SetServicesList(body >> xml::nodelist(L"//BuildReport/Agents/Agent"));
            SetServiceMessage(provider, stream);
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CBuildReportActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

void CBuildReportActivity::SetServerReportType(SmartPtr<qe::IServiceProvider> const& provider,
                                               SmartPtr<IMessage> const& message, bool serverReport)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    std::wstring const taskId = message->GetHeaders()->GetWellKnownHeaders().GetTaskID();
    SmartPtr<Rix::CRixObject> const object =
        model->GetRix()->Select(Rix::MakeObjectKey(L"TaskContext", L"TaskContext", taskId));
    auto* const found = dynamic_cast<CBuildReportTaskContext*>(object.get());
    if (found == nullptr)
        qe::Guard::ThrowNullPointerException(L"spTaskContext", QE_THROW_PLACE("VelixServer::CBuildReportActivity::SetServerReportType"));
    SmartPtr<CBuildReportTaskContext> const task(found);
    task->SetServerReport(serverReport);
    // Who may abort the report: the session user of the request, as the
    // model's session record (made at the session's authentication) names it.
    task->SetUserSid(report::RequesterSid(provider, message));
}

bool CBuildReportActivity::IsReportTitleName(std::wstring const& title)
{
    // An XML name without a colon: a letter, "_" or any character beyond
    // ASCII first, then also digits, "." and "-".
    if (title.empty())
        return false;
    auto const starts = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c >= 0x80;
    };
    if (!starts(title.front()))
        return false;
    for (wchar_t const c : title)
        if (!starts(c) && !(c >= L'0' && c <= L'9') && c != L'.' && c != L'-')
            return false;
    return true;
}

void CBuildReportActivity::ModifyServerReportRequest(SmartPtr<qe::IServiceProvider> const& provider,
                                                     xml::pdocument& request)
{
    std::wstring const name = BuildReportAttribute(request, L"/Report/Header/Subsystem/@name");
    // The library is named by the console: it must stay one plain file name
    // of the program's library folder.
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos || name.find(L"..") != std::wstring::npos)
        qe::Guard::ThrowInvalidOperationException(L"ReportDll", QE_THROW_PLACE("VelixServer::CBuildReportActivity::ModifyServerReportRequest"));
    SetValue(m_dpReportDll, _value_t(name + L".dll"));
    std::wstring const title = BuildReportAttribute(request, L"/Report/Header/Subsystem/@reportTitle");
    // The title becomes one step of a path: only an element name may stand
    // there, never a path or an expression of the console's making.
    if (!IsReportTitleName(title))
        qe::Guard::ThrowArgumentException(L"reportTitle", QE_THROW_PLACE("VelixServer::CBuildReportActivity::ModifyServerReportRequest"));
    xml::pnode target = request.get_checked_node(_bstr_t((L"/Report/Body/" + title).c_str()));
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    Halcyra::setting::CDirectoryServiceSetting const& directory = server->GetDirectoryServiceSetting();
    xml::pnode ldap = target << xml::element(L"LDAPServer");
    ldap << xml::attribute(L"name") << directory.GetServerName();
    ldap << xml::attribute(L"dn") << directory.GetDomainDN();
    ldap << xml::attribute(L"port") << std::to_wstring(directory.GetLocalPort());
}

void CBuildReportActivity::SetServicesList(xml::pnodelist const& agents)
{
    if (agents.length() == 0)
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::ReportAgentsMissing),
                                                  QE_THROW_PLACE("VelixServer::CBuildReportActivity::SetServicesList"));
    std::list<SmartPtr<SmartPtrObj>> list;
    for (Rix::CObjectKey const& key : BuildReportAgentKeys(agents))
        list.push_back(SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(key)));
    SetValue(m_dpServicesList, _value_t(list));
}

void CBuildReportActivity::SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                             SmartPtr<velix::data::IFileReadStream> const& request)
{
    std::wstring const reference = qe::CGuid::Generate()->toString();
    xml::pdocument body;
    xml::pnode top = body << xml::element(L"BuildReport");
    xml::pnode child = top << xml::element(L"Reference");
    child << reference;
    SmartPtr<IMessage> const message = CActivityHelper::CreateMessage(provider, L"BuildReport", body);
    message->GetAttachments().Add(reference, request->Clone());
    SetValue(m_dpServiceMessage, _value_t(message));
}

} // namespace VelixServer
